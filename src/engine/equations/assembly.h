// Assembly of the weighted sums of squares and products of design and response, W'R^-1 W with
// the response as equation 1, into the coefficient-matrix store, with the residual structure's
// share of the log-determinant.
//
// Univariate sections take R^-1 as a multiple of the identity, a known diagonal, or row by row
// from the direct product of the section's structures (w6vxxr); multivariate sections take, per
// unit of d trait records, the inverse of the residual block of the unit's pattern of present
// traits (w6vxxm).
#ifndef LUMEXA_ENGINE_EQUATIONS_ASSEMBLY_H
#define LUMEXA_ENGINE_EQUATIONS_ASSEMBLY_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/arrays/owned_array.h"

namespace mme {

// Design rows of the records, in the layout of the design set-up: the entries of row r are the
// positions p = base + start(r) + 1 .. base + start(r + 1) (the last row ends at `end`), with
// equation eq(p) (ascending, the first being equation 1 with the response) and value val(p).
struct DesignRows {
  lumexa::IntView1 start;  // 32-bit row starts, relative to base
  int64_t base = 0;        // kyxz
  int64_t end = 0;         // lyxz: the position of the last entry
  int32_t nrows = 0;
  lumexa::IntView1 eq;     // equations by entry position
  lumexa::View1<const double> val;

  int64_t first(int32_t r) const { return base + start.get(r) + 1; }
  int64_t last(int32_t r) const { return r < nrows ? base + start.get(r + 1) : end; }
};

struct AssemblyArgs {
  Store* store = nullptr;
  DesignRows rows;
  // Per equation, second part >= 1 excludes the equation; no pairs: nothing excluded.
  PairArray exclusion;
  // Residual section: records first_record .. first_record + nrec - 1 of `rows`.
  int32_t nrec = 0;
  int32_t first_record = 1;
  int32_t struc_col = 0;   // descriptor column of the section's first structure
  int32_t ncomp = 1;       // component structures
  int32_t ntraits = 0;     // d > 0 selects the multivariate path
  double sigma2 = 1.0;
  lumexa::View1<const double> gamma;
  lumexa::View1<const double> sldet;     // stored log-determinant per structure
  bool print = false;
  // General form and multivariate path: the stored forms (structure records: words 4..6 the
  // inverse form; the known indexes are the iteration's, for sparse known rows) and the record
  // weights (weight_base >= 1: record i weighs forms.work(weight_base + weight_offset + i)).
  structure_rows::Forms forms;
  int64_t weight_base = 0;
  int64_t weight_offset = 0;
  // Multivariate: records (u - 1)d + t, trait t fastest; the trait structure's descriptor column
  // (0: the one after struc_col), each unit's pattern code and the inverse form (words 4..6) of
  // every pattern code; a response equal to `missing` is missing.
  int32_t trait_col = 0;
  lumexa::View1<const int32_t> unit_pattern;
  lumexa::View2<const int64_t> pattern_forms;  // 6 x pattern codes
  double missing = 0.0;
  // Scratch of the general form and the multivariate path: n + P + d reals and 2n + 1 + P + d + c
  // integers; general form: P = nrec, d the largest component order, c the sum of the orders;
  // multivariate: P = d = c = ntraits.
  lumexa::View1<double> scratch;
  lumexa::View1<int32_t> iscratch;
  // Record-row store: row o + n + i of the packed lower triangle `rrs` (o = rrs_offset).
  bool store_rows = false;
  lumexa::View1<double> rrs;
  int64_t rrs_offset = 0;
  // Outputs.
  double* logdet = nullptr;  // accumulator, added to
  int32_t skipped = 0;
  int32_t status = 0;
};

// sigma^2 at or below this adds no N ln sigma^2 (0.000000001 as stored in single precision).
constexpr double kSigmaFloor = 9.999999717180685e-10;

// Adds one section's records to the store; see AssemblyArgs for inputs and outputs. The
// log-determinant accumulator receives log|R| of the section: univariate, N L_c / d_c per
// component plus N ln sigma^2; multivariate, the section's stored log-determinant (its patterns'
// blocks) less ln of the multiplier of every record present, so that scaling by 1/sigma^2 adds
// +ln sigma^2 per record as in the univariate path.
void w6vxxs(AssemblyArgs& a);

// Where w6vxxm reads the rows of the residual blocks of multivariate units.
struct UnitForms {
  lumexa::View2<const int32_t> struc;          // 16 x structures
  int32_t trait_col = 0;                       // the trait structure (order d)
  int32_t section_col = 0;                     // the section's structure
  lumexa::View1<const int32_t> unit_pattern;   // pattern code per unit (0: no trait present)
  lumexa::View2<const int64_t> pattern_forms;  // 6 x pattern codes
  lumexa::View1<const double> work;
  int64_t weight_base = 0;
  int64_t weight_offset = 0;
  structure_rows::KnownData known;
  lumexa::FitContext* ctx = nullptr;
};

// Row t of B_u, the inverse of unit u's residual block, into column u of `block` (d x units),
// for units 1..units. `row`: d reals and d integers for the structure-row reader; `cursors`: d
// integers. 0, or 1 with the reader's fault.
int32_t w6vxxm(lumexa::View2<double> block, int32_t t, int32_t units, const UnitForms& f, structure_rows::Row& row,
               lumexa::View1<int32_t> cursors, int32_t& fault);

// Adds mult * v_e * v_m to element (e, m) for every pair of listed entries m <= e (entries
// k = first .. last of `rows`, excluded equations passed over), starting sparse rows as needed,
// with the store-full test of assembly after every entry. Returns 0 or the status to add.
int32_t add_design_products(error_handler_type::error_handler& err, Store& s, const DesignRows& rows,
                            const PairArray& exclusion, int64_t first, int64_t last, double mult,
                            const char* full_message);

}  // namespace mme

#endif
