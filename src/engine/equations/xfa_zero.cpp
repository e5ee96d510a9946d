/*
 * Records, before an extended factor-analytic term is substituted, its dropped trait equations and
 * their full columns of the coefficient store. After the solve, those columns give each dropped
 * equation's solution and residual product. xfa_recover_solutions writes the dropped solutions
 * into soln, which xfa_residual_product then reads.
 */
#include "engine/equations/xfa_zero.h"

#include <new>

namespace mme {

bool xfa_capture_term(const Store& s, const XfaZeroTerm& t, lumexa::View1<const double> gamma, XfaZeroColumns& z) {
  // Inconsistent sizes capture nothing but still report success; the psi values and the loadings
  // need q(m + 1) entries of gamma starting at p1.
  if (t.q < 1 || t.L < 1 || t.p1 < 1 || t.p1 + static_cast<int64_t>(t.q) * (t.m + 1) - 1 > gamma.size()) return true;
  try {
    // This is the term's 1-based index once pushed; a term is pushed only when it drops an
    // equation, so later indices stay in step.
    const int32_t term = static_cast<int32_t>(z.terms.size()) + 1;
    const std::size_t e0 = z.eqs.size();
    // Which equations of the term are dropped: index into z.eqs by the term's equation order.
    const int64_t span = static_cast<int64_t>(t.q + t.m) * t.L;
    std::vector<int32_t> which(static_cast<std::size_t>(span), 0);
    int32_t lowest = 0;
    for (int32_t l = 1; l <= t.L; ++l)
      for (int32_t a = 1; a <= t.q; ++a) {
        if (gamma(t.p1 + a - 1) != 0.0) continue;
        XfaZeroEquation e;
        e.eq = t.eq(a, l);
        e.term = term;
        e.trait = a;
        e.level = l;
        z.eqs.push_back(e);
        which[static_cast<std::size_t>(e.eq - t.o - 1)] = static_cast<int32_t>(z.eqs.size());
        if (lowest == 0 || e.eq < lowest) lowest = e.eq;
      }
    if (z.eqs.size() == e0) return true;
    z.terms.push_back(t);
    auto dropped = [&](int32_t c) {
      const int64_t k = static_cast<int64_t>(c) - t.o - 1;
      return k >= 0 && k < span ? which[static_cast<std::size_t>(k)] : 0;
    };
    // Gather (dropped, other, value) triples, then lay them out by dropped equation.
    struct Triple {
      int32_t k, eq;
      double v;
    };
    std::vector<Triple> got;
    // Rows before the lowest dropped equation cannot hold a dropped column, because a row's chain
    // stops at its own equation.
    for (int32_t e = lowest; e <= s.n; ++e) {
      if (e <= s.ndense) continue;
      const int64_t h = s.head(e);
      if (s.links.next(h) < 0) continue;
      const int32_t own = dropped(e);
      for (int64_t c = h; c > 0; c = s.links.next(c)) {
        // The head cell is taken as column 1, the response.
        const int32_t col = c == h ? 1 : s.links.col(c);
        const double v = s.vals(c);
        // A dropped row gives its own column every nonzero cell, and it mirrors each off-diagonal
        // cell into a dropped column's list. Other rows feed only the dropped columns below their
        // diagonal.
        if (own != 0) {
          if (v != 0.0) got.push_back({own, col, v});
          if (col != e) {
            const int32_t other = dropped(col);
            if (other != 0 && v != 0.0) got.push_back({other, e, v});
          }
        } else if (col < e) {
          const int32_t other = dropped(col);
          if (other != 0 && v != 0.0) got.push_back({other, e, v});
        }
        if (col >= e) break;
      }
    }
    // This is a counting sort: each new dropped equation gets a run of cells appended after the
    // existing ones, from first to last - 1, in scan order.
    std::vector<int64_t> count(z.eqs.size() - e0 + 1, 0);
    for (const Triple& x : got) ++count[static_cast<std::size_t>(x.k - 1 - static_cast<int32_t>(e0))];
    int64_t at = static_cast<int64_t>(z.cells.size());
    for (std::size_t k = e0; k < z.eqs.size(); ++k) {
      z.eqs[k].first = z.eqs[k].last = at;
      at += count[k - e0];
    }
    z.cells.resize(static_cast<std::size_t>(at));
    for (const Triple& x : got) {
      XfaZeroEquation& e = z.eqs[static_cast<std::size_t>(x.k - 1)];
      z.cells[static_cast<std::size_t>(e.last++)] = XfaZeroCell{x.eq, x.v};
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void xfa_recover_solutions(const XfaZeroColumns& z, lumexa::View1<const double> gamma, lumexa::View1<double> soln) {
  for (const XfaZeroEquation& e : z.eqs) {
    const XfaZeroTerm& t = z.terms[static_cast<std::size_t>(e.term - 1)];
    double s = 0.0;
    for (int32_t f = 1; f <= t.m; ++f) {
      const int32_t phi = t.factor_eq(f, e.level);
      // Factor equations use indices past the q traits, so none of them is dropped and the order
      // of recovery does not matter.
      if (phi <= soln.size()) s += gamma(t.lambda_index(e.trait, f)) * soln(phi);
    }
    if (e.eq <= soln.size()) soln(e.eq) = s;
  }
}

double xfa_residual_product(const XfaZeroColumns& z, int32_t k, lumexa::View1<const double> soln) {
  const XfaZeroEquation& e = z.eqs[static_cast<std::size_t>(k - 1)];
  double r = 0.0;
  for (int64_t c = e.first; c < e.last; ++c) {
    const XfaZeroCell& x = z.cells[static_cast<std::size_t>(c)];
    // For example, cells (1, 5.0) and (7, 2.0) with soln(7) = 1.5 give 5 - 3 = 2.
    if (x.eq == 1)
      r += x.value;
    else if (x.eq <= soln.size())
      r -= x.value * soln(x.eq);
  }
  return r;
}

}  // namespace mme
