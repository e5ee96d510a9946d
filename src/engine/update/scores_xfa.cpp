/*
 * Carries the zero-psi substitution of an extended factor-analytic term into the scores.
 * xfa_clear_dropped zeroes the dropped traits' rows and columns of a packed P.
 * xfa_dropped_loadings adds the loadings' trace parts from inverse elements and the term's stored
 * data cells. xfa_design_rows rewrites design rows so that dropped equations appear as their
 * factor equations. All three reach loadings through the term's lambda_index and factor_eq, and
 * treat a dropped equation as one listed in z.eqs.
 */
#include "engine/update/scores_xfa.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "engine/setup/codes.h"

namespace scores {

namespace {

// Lower-triangle packed position, 1-based and symmetric in i and j: (3, 2) and (2, 3) both give 3
// + 2 = 5.
int64_t packed(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

}  // namespace

void xfa_clear_dropped(lumexa::View1<double> p, int32_t d, const Structures& st, int32_t s,
                       lumexa::View1<const double> gamma) {
  // Only factor-analytic structures are touched; for any other s, P is left as it is.
  if (s < 1 || s > st.struc.cols() || structure(st.struc, s).model() != model_code::kFa) return;
  const int32_t m = structure(st.struc, s).factors(), p1 = structure(st.struc, s).first_param(), q = d - m;
  // The first q = d - m parameters are read as the specific variances, so d = 4 with m = 1 gives q
  // = 3. Inputs too short for that return without change.
  if (q < 1 || p1 < 1 || p1 + q - 1 > gamma.size() || p.size() < packed(d, d)) return;
  for (int32_t a = 1; a <= q; ++a) {
    if (gamma(p1 + a - 1) != 0.0) continue;
    // packed(i, a) is symmetric, so this one loop clears both row a and column a.
    for (int32_t i = 1; i <= d; ++i) p(packed(i, a)) = 0.0;
  }
}

int32_t xfa_dropped_loadings(const mme::XfaZeroColumns& z, int64_t o, const InverseStore& ci,
                             lumexa::View1<const double> gamma, lumexa::View1<const int32_t> wvcol,
                             lumexa::View1<double> score, int32_t& fault) {
  const int32_t t = z.term_at(o);
  // No term at this offset, so there is nothing to add.
  if (t == 0) return 0;
  const mme::XfaZeroTerm& zt = z.terms[static_cast<std::size_t>(t - 1)];
  // Reduced position of a kept-column entry: a dropped equation stands for its factors.
  std::vector<int32_t> dropped_at(static_cast<std::size_t>(zt.q + zt.m) * zt.L, 0);
  for (std::size_t k = 0; k < z.eqs.size(); ++k)
    if (z.eqs[k].term == t) dropped_at[static_cast<std::size_t>(z.eqs[k].eq - zt.o - 1)] = static_cast<int32_t>(k) + 1;
  auto dropped = [&](int32_t e) {
    const int64_t k = static_cast<int64_t>(e) - zt.o - 1;
    return k >= 0 && k < static_cast<int64_t>(dropped_at.size()) ? dropped_at[static_cast<std::size_t>(k)] : 0;
  };
  int32_t read_fault = 0;
  for (const mme::XfaZeroEquation& e : z.eqs) {
    if (e.term != t) continue;
    for (int32_t f = 1; f <= zt.m; ++f) {
      const int64_t li = zt.lambda_index(e.trait, f);
      // Loadings outside gamma, or with no score position, are not estimated and receive nothing.
      if (li < 1 || li > gamma.size() || li > wvcol.size()) continue;
      const int32_t pos = wvcol(static_cast<int32_t>(li));
      if (pos < 1 || pos > score.size()) continue;
      const int32_t phi = zt.factor_eq(f, e.level);
      double sum = 0.0;
      for (int64_t c = e.first; c < e.last; ++c) {
        const mme::XfaZeroCell& x = z.cells[static_cast<std::size_t>(c)];
        // Equation 1 holds the response, not a design entry.
        if (x.eq == 1) continue;
        const int32_t k = dropped(x.eq);
        if (k == 0) {
          sum += x.value * ci.element(phi, x.eq, read_fault);
          continue;
        }
        // A dropped column stands for its factors at its level, weighted by its own loadings, so
        // its inverse elements are read on the factor equations.
        const mme::XfaZeroEquation& b = z.eqs[static_cast<std::size_t>(k - 1)];
        for (int32_t g = 1; g <= zt.m; ++g)
          sum += x.value * gamma(zt.lambda_index(b.trait, g)) * ci.element(phi, zt.factor_eq(g, b.level), read_fault);
      }
      score(pos) -= sum;
    }
  }
  // Read faults do not stop the sums; the first nonzero code is kept and 1 is returned.
  if (read_fault != 0) {
    if (fault == 0) fault = read_fault;
    return 1;
  }
  return 0;
}

bool xfa_design_rows(const mme::XfaZeroColumns& z, lumexa::View1<const double> gamma, lumexa::View1<const double> x,
                     lumexa::View1<const int32_t> ix, lumexa::View1<const int64_t> start, XfaDesign& out) {
  try {
    int32_t top = 0;
    for (const mme::XfaZeroEquation& e : z.eqs) top = std::max(top, e.eq);
    // Maps an equation number to its 1-based position in z.eqs; 0 marks a kept equation.
    std::vector<int32_t> which(static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t k = 0; k < z.eqs.size(); ++k) which[static_cast<std::size_t>(z.eqs[k].eq)] = static_cast<int32_t>(k) + 1;
    const int64_t n = std::min(x.size(), ix.size());
    out.x.clear();
    out.ix.clear();
    // Records whose start lies outside the rows keep start 0.
    out.start.assign(static_cast<std::size_t>(start.size()), 0);
    out.x.reserve(static_cast<std::size_t>(n));
    out.ix.reserve(static_cast<std::size_t>(n));
    std::vector<std::pair<int32_t, double>> row;
    for (int64_t r = 1; r <= start.size(); ++r) {
      const int64_t p = start(r);
      if (p < 1 || p > n) continue;
      out.start[static_cast<std::size_t>(r - 1)] = static_cast<int64_t>(out.x.size()) + 1;
      out.ix.push_back(ix(p));
      out.x.push_back(x(p));
      row.clear();
      int32_t prev = ix(p);
      // A row ends where the equation number stops rising, as in the input layout.
      for (int64_t i = p + 1; i <= n && ix(i) > prev; ++i) {
        prev = ix(i);
        const int32_t e = ix(i);
        const int32_t k = e >= 0 && e <= top ? which[static_cast<std::size_t>(e)] : 0;
        if (k == 0) {
          row.emplace_back(e, x(i));
          continue;
        }
        const mme::XfaZeroEquation& d = z.eqs[static_cast<std::size_t>(k - 1)];
        const mme::XfaZeroTerm& t = z.terms[static_cast<std::size_t>(d.term - 1)];
        for (int32_t f = 1; f <= t.m; ++f) {
          const int64_t li = t.lambda_index(d.trait, f);
          if (li >= 1 && li <= gamma.size()) row.emplace_back(t.factor_eq(f, d.level), x(i) * gamma(li));
        }
      }
      // Two dropped traits of one level land on the same factor equations; sorting puts them side
      // by side for the merge below.
      std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Equal equations are summed into one entry, e.g. x_a lambda(a, f) + x_b lambda(b, f). The
        // i > 0 test keeps the row's first entry from merging into the response.
        if (!out.ix.empty() && i > 0 && row[i].first == out.ix.back()) {
          out.x.back() += row[i].second;
          continue;
        }
        out.ix.push_back(row[i].first);
        out.x.push_back(row[i].second);
      }
    }
  } catch (const std::bad_alloc&) {
    // out may be left partly filled.
    return false;
  }
  return true;
}

}  // namespace scores
