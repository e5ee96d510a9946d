// Trait equations that the substitution of an extended factor-analytic term drops when a
// specific variance is exactly zero (u(a, l) = sum_f lambda(a, f) phi(f, l)), and their columns
// of the sums of squares and products, taken before they go.
//
// The reduced equations hold the data of a dropped trait only through the factor equations, so
// what the later stages need of it comes from these columns: its solution (the factors'
// combination), r(a, l) = z' R^-1 (y - W s) for its working variables, and the data products
// that give the trace part of its loadings' scores.
#ifndef LUMEXA_ENGINE_EQUATIONS_XFA_ZERO_H
#define LUMEXA_ENGINE_EQUATIONS_XFA_ZERO_H

#include <cstdint>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"

namespace mme {

struct XfaZeroTerm {
  int64_t o = 0;         // equation offset: the term's equations are o + 1 ..
  int32_t position = 1;  // 1: the structure is the first of the product (index slowest), 2: the last
  int32_t q = 0, m = 0;  // traits and factors
  int32_t L = 1;         // levels of the other structure
  int32_t p1 = 0;        // parameter index of psi(1); the loadings follow factor by factor
  int32_t col = 0;       // the structure's descriptor column
  int32_t eq(int32_t idx, int32_t l) const {
    return static_cast<int32_t>(position == 1 ? o + static_cast<int64_t>(idx - 1) * L + l
                                              : o + static_cast<int64_t>(l - 1) * (q + m) + idx);
  }
  int32_t factor_eq(int32_t f, int32_t l) const { return eq(q + f, l); }
  int64_t lambda_index(int32_t a, int32_t f) const { return p1 + q + static_cast<int64_t>(f - 1) * q + a - 1; }
};

struct XfaZeroEquation {
  int32_t eq = 0;
  int32_t term = 0;  // index into terms
  int32_t trait = 0, level = 0;
  int64_t first = 0, last = 0;  // its column's cells: cells[first .. last - 1]
};

struct XfaZeroCell {
  int32_t eq;  // the other equation (1: the response)
  double value;
};

struct XfaZeroColumns {
  std::vector<XfaZeroTerm> terms;
  std::vector<XfaZeroEquation> eqs;
  std::vector<XfaZeroCell> cells;
  void clear() {
    terms.clear();
    eqs.clear();
    cells.clear();
  }
  bool empty() const { return eqs.empty(); }
  // The dropped equations of the term at offset o (nullptr and 0 when none).
  int32_t term_at(int64_t o) const {
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (terms[t].o == o) return static_cast<int32_t>(t) + 1;
    return 0;
  }
};

// Before the substitution of the term: records the dropped equations of `t` (the traits whose
// psi, gamma(t.p1 + a - 1), is exactly 0) and their full columns of the store (their own rows and
// the cells at their columns in the later rows). False when memory runs out.
bool xfa_capture_term(const Store& s, const XfaZeroTerm& t, lumexa::View1<const double> gamma, XfaZeroColumns& z);

// After the solution: a dropped equation's solution is its factors' combination.
void xfa_recover_solutions(const XfaZeroColumns& z, lumexa::View1<const double> gamma, lumexa::View1<double> soln);

// r = z' R^-1 (y - W s) of dropped equation k (1-based in z.eqs), from its column and the
// solutions (the dropped ones recovered).
double xfa_residual_product(const XfaZeroColumns& z, int32_t k, lumexa::View1<const double> soln);

}  // namespace mme

#endif
