// Shared pieces of the score routines: the inverse coefficient matrix (Ci) as the inverse-element
// pass leaves it, the structure tables the rows are read from, the row buffers, the fault codes,
// and the contraction of a term's block of Ci over a first factor (`w6vscf`).
//
// Ci layout (after `ai::w6vwva_inverse`): the packed dense block of equations 1..nd (element
// (i, j), j <= i, at i(i-1)/2 + j), then one compacted row per sparse equation i located by the
// row ends: cells ends(i-1) + 1 (the diagonal) .. ends(i) (column 1), columns falling as the cell
// index rises; equation 1 (the response) has row and column 0; absent elements count 0.
//
// Built: `w6vscf` for an identity, a known matrix (storage forms 7, 8, 9, also + 10) or a
// structure (rows of its inverse through `w6vvrw`) as first factor; the contractions of general
// direct products (`w6vscb`, `w6vsca`), read through the dense block and the sparse rows alike.
// Extended factor-analytic structures with dropped traits are contracted like any other: their
// inverse has no entries at the dropped traits, so the other structures' contractions never weigh
// a dropped equation; the term loop clears the dropped rows of their own P (scores_xfa.h).
#ifndef LUMEXA_ENGINE_UPDATE_SCORE_CONTRACTIONS_H
#define LUMEXA_ENGINE_UPDATE_SCORE_CONTRACTIONS_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/varstruct/structure_rows.h"

namespace scores {

// Ci on the factor's pattern. Reading never changes it.
struct InverseStore {
  const mme::Store* store = nullptr;  // dense block and cell values/columns of Ci
  lumexa::View1<const int64_t> ends;  // 1..n row ends by equation; ends(nd) below the first sparse row

  int32_t nd() const { return store->ndense; }
  int32_t n() const { return store->n; }
  // Cursor that starts a walk along sparse row i (its top cell); 0 for an empty row.
  int64_t row_top(int32_t i) const;
  // Element (i, j), 1 <= j <= i <= n. A sparse row is searched down from `cursor`, which must
  // start at row_top(i) and then only move on to larger columns; a dense row ignores it. Absent
  // elements give 0. An inconsistent row sets fault fault_codes::kXijMissing when unset.
  double lower(int32_t i, int32_t j, int64_t& cursor, int32_t& fault) const;
  // Element (i, j) in either order, from a fresh search.
  double element(int32_t i, int32_t j, int32_t& fault) const;
  // Checks that the store and ends describe n equations; false otherwise.
  bool usable() const;
};

using Structures = structure_rows::Forms;

// Buffers for one structure row at a time: `values`, `cols` and `cursors` at least the largest
// dimension of a structure read through `w6vvrw`.
struct RowWork {
  lumexa::View1<double> values;
  lumexa::View1<int32_t> cols;
  lumexa::View1<int32_t> cursors;
};

// One row r (1-based) of the matrix described by `triple` (copied, so the record stays as it
// is) for the structure in descriptor column `col`, through `w6vvrw`. 0, or 1 with fault set.
int32_t structure_row(const Structures& st, int32_t col, const int64_t triple[3], int32_t r, int32_t selector,
                      RowWork& rw, structure_rows::Row& row, int32_t& fault);

// Contraction of a term's block of Ci over its first factor. Equation of (o, i, c):
// offset + 1 + ((o - 1) d1 + (i - 1)) inner + c, for o = 1..outer, i = 1..d1, c = 1..inner.
struct ScfArgs {
  int32_t code1 = 0;    // first factor: 0 identity, < 0 known matrix -code1, > 0 a structure
  int32_t d1 = 0;       // its dimension
  int32_t col1 = 0;     // its descriptor column (read when code1 > 0)
  int64_t outer = 1;    // size of the scored side outside the first factor
  int64_t inner = 1;    // size of the scored side inside it
  int64_t offset = 0;   // the term's equations start at offset + 2
  lumexa::View1<double> p;  // out: packed m x m, m = outer * inner; its size is the capacity
  double scale = 1.0;       // value of an identity first factor
  const InverseStore* ci = nullptr;
  const Structures* st = nullptr;
  RowWork rows;
  int32_t fault = 0;  // set only when still 0, except 3123 which is always stored
};

// P(a, b) = sum over the stored first-factor values w(i, j) of w(i, j) Ci(r(o, i, c),
// r(o', j, c')), the full symmetric block contracted. 0, or 1 with the fault set.
int32_t w6vscf(ScfArgs& a);

// Buffers of a product walk: one row of each of up to five structures, slice j (0-based) from
// j * stride + 1 with `stride` at least the largest structure dimension.
struct ProductWork {
  lumexa::View1<double> values;    // 5 * stride
  lumexa::View1<int32_t> cols;     // 5 * stride
  lumexa::View1<int32_t> cursors;  // 5 * stride
  int64_t stride = 0;
};

// The most structures a direct product may have.
constexpr int32_t kMaxProduct = 5;

// A structure k (position 1..nf) of a direct product of the structures in descriptor columns
// f0 .. f0 + nf - 1 (f0 outermost) whose equations start at offset + 2.
struct ProductArgs {
  int32_t f0 = 0;
  int32_t nf = 0;
  int32_t k = 0;
  int64_t offset = 0;
  lumexa::View1<double> p;  // w6vscb: out, packed d_k x d_k; its size is the capacity
  const InverseStore* ci = nullptr;
  const Structures* st = nullptr;
  ProductWork work;
  bool debug = false;
  int32_t unit = 19;
  int32_t fault = 0;  // set only when still 0
};

// P(a, b) = sum over the other structures' level tuples r, c of the product of their inverses'
// elements times Ci(e(a, r), e(b, c)), the full symmetric block contracted; for a structure of
// model code other than 9 only on the pattern of its own inverse. 0, or 1 with fault fault_codes::product_rows(d_k)
// (kContraction when P is too small).
int32_t w6vscb(ProductArgs& a);

// Q = 1/2 tr(C^uu K) with K the product whose factor k is G_k^-1 (dG_k/dtheta) G_k^-1 (the
// inverse triple of parameter `param`'s record, derivative selector `selector`; the matrix
// triple for the scale of an identity or known matrix, whose record holds them the other way
// round) and whose other factors are their inverses. 0, or 1 with fault fault_codes::kContraction.
int32_t w6vsca(ProductArgs& a, int32_t param, int32_t selector, double& q);

}  // namespace scores

#endif
