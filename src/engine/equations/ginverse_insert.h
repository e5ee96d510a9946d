// Insertion of the G-inverses of the random terms into the coefficient-matrix store, after the
// sums of squares and products, and the product rows of direct products of variance structures
// that assembly, the working variables and the scores read.
//
// Scaled identities go straight onto the diagonal. A direct product with one component that is
// an identity or a known matrix, or two components whose last is an identity or a known matrix
// (neither with a model code from 1 to 5), is taken from the stored forms directly; everything
// else goes through product rows (w6vxxr), which give the same elements. Component rows come
// from the structure-row reader, so every form it reads (parametric rows, heterogeneous scaling,
// block patterns, doubled structures) is inserted alike. Extended factor-analytic components
// whose specific variances are zero have their traits replaced by the factors first (w6vxxf).
#ifndef LUMEXA_ENGINE_EQUATIONS_GINVERSE_INSERT_H
#define LUMEXA_ENGINE_EQUATIONS_GINVERSE_INSERT_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/model_terms.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/varstruct/structure_rows.h"

namespace mme {

struct GinvArgs {
  Store* store = nullptr;
  ModelTerms terms;
  int32_t current_group = 0;
  lumexa::View1<const double> gamma;
  structure_rows::Forms forms;  // the known indexes are the iteration's, for sparse known rows
  int32_t zero_diag_check = 0;  // 1: check the store where a known diagonal is 0
  int32_t* factor_flag = nullptr;
  // Receives the trait equations that extended factor-analytic substitutions drop (cleared first).
  XfaZeroColumns* xfa_zero = nullptr;
  bool print = false;
  // Scratch for one product row: P + d reals and P + d integers, P the largest term order and d
  // the largest component order; a pair whose first component (order q) is taken directly needs
  // q^2 + 2q + d + 1 reals and 2q + 2d + 2 integers. Cursors for sparse known rows: the sum of
  // the component orders of the term; without them that many more integers of iscratch.
  lumexa::View1<double> scratch;
  lumexa::View1<int32_t> iscratch;
  lumexa::View1<int32_t> cursors;
  int32_t status = 0;
};

// Adds every processed term's inverse variance matrix to its block of equations. The status
// tells failure (0 when none).
void w6vxxg(GinvArgs& a);

// The stored forms a product row is read from.
struct ProductForms {
  lumexa::View2<const int32_t> struc;  // 16 x structures
  lumexa::View2<const int64_t> srec;   // 6 x structures: words 4..6 the inverse form
  lumexa::View2<int64_t> prec;         // 6 x parameter records (derivative rows only)
  lumexa::View1<const double> work;
  structure_rows::KnownData known;
  lumexa::FitContext* ctx = nullptr;
};

// What to form: row p (from 1) of the direct product of `ncomp` components from descriptor
// column `first`, each value divided by `divisor`; `deriv_comp` (1..ncomp, 0 none) takes the
// inverse form of parameter record (first parameter + `param`) of that component instead, with the
// reversed-derivative selector; with weight_base >= 1 entry (p, j) is multiplied by w_p w_j,
// w_i = work(weight_base + weight_offset + i).
struct ProductRowSpec {
  int64_t p = 1;
  int32_t ncomp = 1;
  int32_t first = 1;
  double divisor = 1.0;
  int32_t deriv_comp = 0;
  int32_t param = 0;
  int64_t weight_base = 0;
  int64_t weight_offset = 0;
};

// Forms the row into `out` (values by column 1..P, P the product of the orders, columns listed
// ascending), using `comp` (d entries, d the largest component order) for one component's row
// and `cursors` (the sum of the orders; component k uses its own stretch) for sparse known rows.
// 0, or 1 with the structure-row reader's fault stored.
int32_t w6vxxr(const ProductRowSpec& spec, const ProductForms& forms, structure_rows::Row& out,
               structure_rows::Row& comp, lumexa::View1<int32_t> cursors, int32_t& fault);

// Factor equations of an extended factor-analytic component of a term at equation offset o:
// `params` holds its q specific variances then its loadings factor by factor; `position` 1 when
// the component is the first of the product (its index slowest), 2 when the last; m factors,
// `order` = q + m, L levels of the other component. Starts the term's rows; when a specific
// variance is exactly 0 sets `flag` to -1 and substitutes u(a, l) = sum_f lambda(a, f) phi(f, l)
// for each such trait in the lower triangle of the store (the trait equation is dropped: head
// column 0). 0, or 1 with fault fault_codes::kXfaFactors (more than 100 factors, a failed
// insertion, a term reaching into the dense equations: its message on `err`) or kSpace (the store
// is full).
int32_t w6vxxf(error_handler_type::error_handler& err, Store& s, int64_t o, lumexa::View1<const double> params,
               int32_t position, int32_t m, int32_t order, int32_t L, int32_t& q, int32_t& flag, int32_t& fault);

}  // namespace mme

#endif
