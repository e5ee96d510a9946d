// Kenward-Roger denominator degrees of freedom after the fit: cleaning of the derivative array
// (`w6vkzr`), the statistics of one test (scale factor lambda and df m), the variance-parameter
// precision table, and `w6vkwd`, which runs the tests of every fixed term of the inverse
// fixed-effect block in incremental (2) or conditional (1) mode.
//
// Packed matrices are lower triangles by rows, element (r, c), c <= r, at r(r-1)/2 + c from 1; in
// the inverse block Phi row and column 1 belong to the response and effect j is row j + 1.
#ifndef LUMEXA_ENGINE_INFERENCE_KR_STATISTICS_H
#define LUMEXA_ENGINE_INFERENCE_KR_STATISTICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/inference/conditional_tests.h"
#include "engine/inference/kr_frame.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace inference {

constexpr int32_t kKrMaxParameters = 100;

// Clears, in each of the nwv + 1 packed columns of order n (length a), element (1,1), every row
// of an equation whose marker is 0, and the elements of other rows in columns whose marker is 0.
void w6vkzr(lumexa::View1<const double> markers, lumexa::View1<double> array, int64_t a, int32_t nwv, int32_t n);

// Block rows and columns f0 + 2 .. f0 + t + 1 of the packed `source` (order >= f0 + t + 1) into the
// packed `target` of order t.
void kwd_sub_block(lumexa::View1<const double> source, int32_t f0, int32_t t, lumexa::View1<double> target);

// The tested block (rows f0 + 2 .. f0 + t + 1) of Phi' P Phi' written into the same rows of `d`
// (packed, order n); the rest of `d` is not touched.
void kwd_block_product(lumexa::View1<double> d, lumexa::View1<const double> p, lumexa::View1<const double> phi,
                       int32_t f0, int32_t n, int32_t t);

// One test. `blocks`: the tested blocks (packed, order t) of the q derivative products in
// selection order; `phi_block`: the tested block of Phi; `w`: packed order q; `scale_pos`: the
// selection position of the scale parameter (0 none). Returns false with `rounding` set when the
// test fails numerically (lambda 1, m = nedf - q, message added); `joint` skips the singularity
// check of a term's own block. With `debug` the diagnostic output receives the record of a
// tiny one-effect block ("KNWD296 ") and, per parameter, its trace and row of W.
struct kr_result {
  double lambda = 1.0;
  double m = 0.0;
};
kr_result kr_term_statistics(error_handler_type::error_handler& err, const std::vector<double>& phi_block, const std::vector<std::vector<double>>& blocks,
                             lumexa::View1<const double> w, double sigma2, int32_t scale_pos, int32_t t, int32_t df,
                             int32_t nedf, bool joint, const std::string& label, bool debug = false);

struct kwd_inputs {
  int32_t method = 6;                  // 6 algebraic, 1 refitted
  // method 6: P of candidate j at (j - 1) a + 1 .. j a; method 1: the inverse block refitted with
  // candidate j stepped up there and stepped down as block c + 1 + j (first words the excluded
  // marker when it was not refitted), the unperturbed one as block c + 1.
  lumexa::View1<const double> deriv;
  lumexa::View1<const double> steps;   // method 1: each candidate's step in the refits (0 none)
  std::vector<kr_frame> frames;        // method 1: blocks refitted in their frame (W moved there)
  int64_t a = 0;
  int32_t c = 0;                       // candidate variance parameters
  lumexa::View1<const double> values;  // their values, 1..c
  int32_t mode = 2;                    // 2 incremental, 1 conditional
  lumexa::View1<const double> phi;     // order n, packed
  int32_t n = 0;
  int32_t nterms = 0;                  // fixed terms in block order
  lumexa::View1<const int32_t> df;     // numerator df per term
  lumexa::View1<const int32_t> effects;
  std::vector<std::string> labels;     // per term
  lumexa::View1<const double> ai;      // W, packed over selection positions
  // W with exactly the blocks of `frames` in their frames, as the update formed it (empty: none);
  // taken in place of moving `ai`.
  lumexa::View1<const double> framed_ai;
  int32_t nwv = 0;
  double sigma2 = 1.0;
  int32_t nedf = 0;
  int32_t table_rows = 0;
  int32_t thr_levels = 0;
  double excluded = 0.0;
  int32_t scale_index = 0;             // the scale among the candidates (< 1 none)
  pair_table T;                        // conditioning table (mode 1)
  int32_t first_slot = 0;              // parameter slot of candidate 1 (named rows of appstvar)
  bool fill_appstvar = false;
  bool debug = false;                  // the fit's "debug" option: the statistics' records
  error_handler_type::error_handler* err = nullptr;  // the fit's message record
  lumexa::View1<const int32_t> row_kind;  // per Wald work table row: its structure code
  lumexa::View1<const double> slots;      // every parameter slot's value
  int32_t wald_rows = 0;                  // slots of the Wald rows' own terms
};

// Runs the tests; `pairs` receives (lambda, m) per term (2 nterms reals), column 3 and 4 of `table`
// rows 1 .. nterms receive m. Returns false when the method must be switched off (no pairs then).
bool w6vkwd(const kwd_inputs& in, lumexa::View1<double> pairs, lumexa::OwnedArray2<double>& table,
            lumexa::OwnedArray2<double>& appstvar);

// The variance-parameter rows of the Wald work table: rows mT + 1 .. L stand for the parameter
// slots after the r Wald rows' own, row mT + j for slot r + j (the random terms' slots, then the
// variance parameters); a row takes a figure when its slot's value is not 0 and its kind (the
// term position's structure code) is at least 1.
struct appstvar_rows {
  lumexa::OwnedArray2<double>* table = nullptr;
  int32_t mT = 0;
  int32_t L = 0;
  int32_t r = 0;
  std::vector<int32_t> slot;           // the slot of list position k
  lumexa::View1<const double> values;  // every slot's value, 1..ngamma
  lumexa::View1<const int32_t> kind;   // per table row
};

// The precision table of the variance parameters: N = nwv rows, N + 3 columns. `ai` the inverse
// AI (packed, order N, the scale last), `v` the parameter values in list order. Column 1: with
// `rows`, the Wald work table row that took the figures (or where the search for one stopped),
// else slot(k).
void kr_appstvar(lumexa::View1<const double> ai, const std::vector<double>& v, const std::vector<int32_t>& slot,
                 double sigma2, lumexa::OwnedArray2<double>& appstvar, const appstvar_rows* rows = nullptr);

}  // namespace inference

#endif
