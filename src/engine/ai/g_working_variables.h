// Working-variable lists of one AI-REML iteration and the working variables of the G parameters.
//
// Lists are `tylinklist::linklist_store` (1-based cells of (column, next, value)). Cells 1..H are
// row heads (row h starts at cell h; an empty row is a head with column 0); further cells are
// appended at in-use + 1 and never move. Columns of a row strictly ascend along `next`; 0 ends a
// row. A column is a working-variable column (AI position) 1..nwv.
//   effect-space list  linklists.cnv, allocated ecode.ldggiu: row e = equation e (1..neq)
//   record list        ecode.lbwvll, in use ecode.lenwvs, allocated ecode.llbwvll: row r = record r
//   design-by-WV list  ecode.xdwwll, allocated ecode.lxdwwll: row e = equation e of W'R^-1 Q,
//                      row 1 = y'R^-1 Q; in-use count, free head and free count kept by the iteration
//                      (all three start at neq + 1, neq + 1, 0 in each iteration).
//
// Built for the G parameters: simple terms (scaled identity G = gamma I) and terms of direct
// products of structures: identity and known matrices, diagonal, unstructured and Cholesky
// factors (doubled or not) and every structure whose rows the structure-row reader gives.
// An extended factor-analytic structure X with specific variances of exactly zero, first or last
// in its term, is taken alone or beside any other structures M (identity, known relationship
// matrix, parametric): its working variables are dG/dtheta r, r = Z' P y in the extended
// coordinates (0 on the factors; on a dropped trait from its kept column of the equations, taken
// through M, solved with K^-1 for a known K). The other structures' working variables come from
// the solutions with the dropped traits recovered.
// A doubled structure other than a diagonal, unstructured or Cholesky one ends with fault
// fault_codes::kStructureNotYet and a level-3 message.
// A term table that points outside the solutions, parameters or structures gives
// fault_codes::kWorkingVariableTables.
#ifndef LUMEXA_ENGINE_AI_G_WORKING_VARIABLES_H
#define LUMEXA_ENGINE_AI_G_WORKING_VARIABLES_H

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/equations/model_terms.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/iteration/centred_frame.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/varstruct/structure_rows.h"

namespace working_variables {

// Insert-or-add one entry into the row headed at `head`. A positive hint starts the walk at that
// cell when the column lies at or beyond it and ends at the cell holding the column; 0 stays 0.
// The caller guarantees room for one more cell (allocated is not read).
void w6vwvs(tylinklist::linklist_store& cells, int32_t& inuse, int32_t& hint, int32_t allocated, int32_t head,
            int32_t column, double value);

// Adds coef * values(k), k = 1..count, into column k of row `row`, products of magnitude at most
// 1e-15 skipped. Grows the list (doubling, tag "WVV_XW") when needed; on growth failure sets
// free_count to -1. Consistency faults add a fatal message under "W6VWVV" to `err` (callers test
// its fatal flag).
void w6vwvv(error_handler_type::error_handler& err, tylinklist::linklist_store& list, int32_t& inuse, int32_t& free_head, int32_t& free_count,
            int32_t& allocated, int32_t row, double coef, lumexa::View1<const double> values, int32_t count);

// The variance structures as the iteration holds them, read only, with the parameters.
struct Structures : structure_rows::Forms {
  lumexa::View1<const double> gamma;   // parameter values
  lumexa::View1<const int32_t> wvcol;  // working-variable column by parameter
};

// Scratch of one structure row: values and columns (order d) and sparse-known cursors.
struct RowScratch {
  lumexa::View1<double> values;
  lumexa::View1<int32_t> cols;
  lumexa::View1<int32_t> cursors;
};

// One Kronecker factor: out(i, j, o) = sum over k of S(k, j) x(i, k, o), x and out holding
// inner x dim x outer values (inner index fastest), S the matrix that `triple` describes for
// structure f (its derivative for a positive selector), read column by column through the
// structure-row reader; a zero (or absent) diagonal of S counts as `zero_diag`. 0, or 1 with the
// reader's fault.
int32_t w6vwvp(lumexa::View1<const double> x, int64_t inner, int32_t dim, int64_t outer, lumexa::View1<double> out,
               const Structures& s, int32_t f, const int64_t* triple, int32_t selector, double zero_diag,
               RowScratch& rs, int32_t& fault);

// Working variables of the parameters of a diagonal (8), unstructured (9) or Cholesky (11) factor
// from the prepared vector v: `reps` replicate blocks of t trait blocks of h values, trait block i
// of replicate b at rows offset + h (t (b - 1) + i - 1) + 1 .. + h. The parameters take
// consecutive columns from `col1` in packed order row by row; p1 is the first parameter (the
// Cholesky factor's values). Doubled: v negated, only the second half of the traits. A list that
// cannot grow says so on `err`. With `frame` (an unstructured or Cholesky 2 x 2, not doubled) the
// columns are those of the elements of Gc = A G A' (or of its factors), so that the AI matrix of an
// intercept and slope on a far covariate is formed where its terms are of one size.
int32_t w6vwvu(error_handler_type::error_handler& err, tylinklist::linklist_store& list, int64_t offset, int32_t& inuse,
               int32_t& allocated, int32_t col1, int64_t h, int32_t t, int64_t reps, lumexa::View1<double> v,
               int32_t code, lumexa::View1<const double> gamma, int32_t p1, bool doubled, int32_t& fault,
               const centred_frame::Frame* frame = nullptr);

// An unstructured matrix of order `order` over intercept-and-slope pairs (records of `centred` with
// that `first` and order) whose columns are those of its centred elements: one of its pair
// records, every record of it joining `framed`; null for any other structure.
const lumexa::CentredSlope* pairs_block(const std::vector<lumexa::CentredSlope>* centred, std::vector<int32_t>* framed,
                                        int32_t first, int32_t order);
// B = A^-1, row-major, of the frame A = I (x) T of the matrix of pair record b.
std::vector<double> pairs_inverse_frame(const lumexa::CentredSlope& b);
// w6vwvu of an unstructured matrix (not doubled) over pairs: the columns of the elements of
// Gc = A G A' in packed order, from v (overwritten) and `inv` = pairs_inverse_frame.
int32_t w6vwvu_pairs(error_handler_type::error_handler& err, tylinklist::linklist_store& list, int64_t offset,
                     int32_t& inuse, int32_t& allocated, int32_t col1, int64_t h, int32_t t, int64_t reps,
                     lumexa::View1<double> v, const std::vector<double>& inv, int32_t& fault);

// A Cholesky matrix of order `order` over intercept-and-slope pairs whose factors (in `gamma`) have
// a centred counterpart: its record of `centred` (joining `framed`) and the centred factors `fc`;
// null for any other structure.
const lumexa::CentredSlope* factors_block(const std::vector<lumexa::CentredSlope>* centred, std::vector<int32_t>* framed,
                                          int32_t first, int32_t order, lumexa::View1<const double> gamma,
                                          std::vector<double>& fc);
// w6vwvu of such a matrix (not doubled): the columns of the centred factors fc, from v (overwritten)
// and `inv` = B = A^-1 row-major; dG/dfc G^-1 u = B (dGc/dfc) B' G^-1 u.
int32_t w6vwvu_factors_frame(error_handler_type::error_handler& err, tylinklist::linklist_store& list, int64_t offset,
                             int32_t& inuse, int32_t& allocated, int32_t col1, int64_t h, int32_t t, int64_t reps,
                             lumexa::View1<double> v, const std::vector<double>& inv, const std::vector<double>& fc,
                             int32_t& fault);

// w6vwvu of a Cholesky 2 x 2 (not doubled) in the frame A: the columns of the factors fc of
// Gc = A G A' (fc as the frame has them), dG/dfc G^-1 u = B (dGc/dfc) B' G^-1 u with B = A^-1.
int32_t w6vwvu_cholesky_frame(error_handler_type::error_handler& err, tylinklist::linklist_store& list, int64_t offset,
                              int32_t& inuse, int32_t& allocated, int32_t col1, int64_t h, int64_t reps,
                              lumexa::View1<const double> v, const centred_frame::Frame& frame,
                              const centred_frame::Packed& fc, int32_t& fault);

// One structure pass: the working variables of the parameters of structures f0 .. f0 + nf - 1
// of a direct product (last structure fastest), from the n values of u, into rows offset + 1 ..
// offset + n of the list. G mode: u is a term's solutions and each structure's working variables
// are (dG_f/dtheta) G_f^-1 u in f's position. R mode: u is a block of residuals e of a residual
// section and the result (dR/dtheta) R^-1 e; the section's scale is the record step's, so
// columns `skip1`/`skip2` are not formed here. Scratch: v and out of n reals, a row scratch of the
// largest order.
struct WvrArgs {
  tylinklist::linklist_store* list = nullptr;
  int32_t* inuse = nullptr;
  int32_t* allocated = nullptr;
  int64_t offset = 0;
  int64_t n = 0;
  int32_t f0 = 0;
  int32_t nf = 0;
  int32_t first_order = 0;  // > 0: replaces the order of structure f0 (a block of its levels)
  lumexa::View1<const double> u;
  bool r_mode = false;
  int32_t skip1 = 0, skip2 = 0;
  Structures s;
  lumexa::View1<double> v;
  lumexa::View1<double> out;
  RowScratch rs;
  // An extended factor-analytic structure with dropped traits: after its inverse is applied, the
  // factor positions of v (1-based in the term) are cleared and the dropped traits' take r.
  const std::vector<int64_t>* xfa_factor_pos = nullptr;
  const std::vector<std::pair<int64_t, double>>* xfa_zero_r = nullptr;
  // Intercept-and-slope blocks on a far covariate: an unstructured one among the structures takes
  // the columns of its centred elements, and its index joins `framed`.
  const std::vector<lumexa::CentredSlope>* centred = nullptr;
  std::vector<int32_t>* framed = nullptr;
  int32_t fault = 0;
};
int32_t w6vwvr(WvrArgs& a);

// Helpers of extended factor-analytic terms (p components, k common factors, specific variances
// psi = the structure's first p parameter values, loading (i, j) at parameter p + (j - 1) p + i).
// In each of `groups` groups of b blocks of a values, zero the last c blocks.
void w6vwvn(lumexa::View1<double> x, int64_t a, int64_t b, int64_t groups, int64_t c);
// For each component i with psi(i) exactly 0, replace its values by the loading-weighted sum of
// the factors' values. Mode 1: p component blocks of b values, then k factor blocks of b values.
// Mode 2: `groups` groups of b values, each the p components and then the k factors.
void w6vwvf(lumexa::View1<const double> params, lumexa::View1<double> x, int32_t mode, int32_t k, int64_t groups,
            int64_t b, int32_t p);
// For each component i with psi(i) exactly 0 and each of g groups of a blocks of m values, copy
// block i of the group from `in` to `out`.
void w6vwvo(lumexa::View1<double> out, lumexa::View1<const double> in, int64_t m, int64_t a, int64_t g,
            lumexa::View1<const double> psi, int32_t p);

// Arguments of the G working-variable term loop.
struct WvgArgs {
  tylinklist::linklist_store* list = nullptr;  // effect-space list, heads 1..neq zeroed
  int32_t* inuse = nullptr;
  int32_t* allocated = nullptr;
  int32_t neq = 0;
  lumexa::View1<const int32_t> wvcol;  // working-variable column by parameter (AI position map)
  mme::ModelTerms terms;
  lumexa::View1<const int32_t> term_levels;  // level count for the log-determinant
  int32_t current_group = 0;
  lumexa::View1<const double> gamma;
  lumexa::View1<const double> solutions;  // by equation, 1 = response
  structure_rows::Forms forms;            // known location entry 5: the count z
  lumexa::View1<const double> sldet;      // log-determinant by structure
  double* logdet = nullptr;               // accumulator
  bool xfa = false;                       // the model has an extended factor-analytic structure
  const mme::XfaZeroColumns* xfa_zero = nullptr;  // the dropped trait equations of this iteration
  const std::vector<lumexa::CentredSlope>* centred = nullptr;  // as WvrArgs
  std::vector<int32_t>* framed = nullptr;
  // Scratch of structured terms: 2 x the largest term's size + 2 x the largest order reals and
  // 3 x the largest order integers. Taken once per call from the heap when shorter.
  lumexa::View1<double> scratch;
  lumexa::View1<int32_t> iscratch;
  int32_t fault = 0;
};

// The term loop over the G parameters: working variables into the effect-space list and the
// terms' log|G| into *logdet. 0, or 1 with a.fault set.
int32_t w6vwvg(WvgArgs& a);

}  // namespace working_variables

#endif
