#include "engine/fit/response_centre.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/setup/codes.h"
#include "engine/setup/missing_responses.h"

namespace response_centre {

namespace {

// Below this ratio of mean to spread the cancellation costs at most two digits.
constexpr double kFarFromZero = 10.0;

// The fixed term fitted first, as a candidate: its equations, when it has one per level. The
// fixed terms lead the equation order, the one fitted first last among them (the dense block is
// eliminated from its last equation down).
Constant first_term(const inter_arrays::inter_s& t) {
  for (int32_t k = std::min<int32_t>(t.nfixo, t.nfactp); k >= 1 && k <= t.neword.size(); --k) {
    const int32_t f = t.neword(k);
    if (f < 1 || f > t.nfact || f > t.equations.rows()) return {};
    if (t.hidden(f) != 0) continue;
    const int32_t lo = t.equations(f, 1), hi = t.equations(f, 2);
    if (lo < 2 || hi < lo || hi - lo + 1 != t.flevel(f)) return {};
    return {lo, hi, k};
  }
  return {};
}

// Whether every design row has exactly one entry of 1 among the equations lo..hi (and no other
// entry there): the columns then add up to the constant. `eq(p)` is the equation of word p.
template <typename Eq>
bool sums_to_one(work_arrays::work_s& w, const Constant& k, Eq eq) {
  const lumexa::View1<double> words = work_arrays::reals(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  const int64_t first = int64_t{w.kyxz} + 1, last = int64_t{w.kyxz} + w.lyxz;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    if (!lower.in_range(w.key + r)) return false;
    const int64_t p0 = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
    if (p0 < first || p0 > last) return false;
    int32_t n = 0;
    for (int64_t p = p0 + 1; p <= last && eq(p) > eq(p - 1); ++p) {
      if (eq(p) < k.lo || eq(p) > k.hi) continue;
      if (words(p) != 1.0) return false;
      ++n;
    }
    if (n != 1) return false;
  }
  return w.nrow_yxz > 0;
}

// Whether the table's sparse entries are the "mv" term alone (or none); its equations go to `k`.
// The missing records' columns hold the constant's share of those records, so "mv" takes up
// nothing of the constant from the intercept; any other sparse term could.
bool sparse_only_mv(const work_arrays::work_s& w, const inter_arrays::inter_s& t, Constant& k) {
  if (t.nspa == 0) return true;
  for (int32_t f = 1; f <= t.nfact && f <= t.equations.rows(); ++f) {
    if (std::abs(t.equations(f, 3)) != 3) continue;
    if (f != w.mvmeth) return false;
    k.mv_lo = t.equations(f, 1);
    k.mv_hi = t.equations(f, 2);
  }
  return k.mv_lo >= 2 && k.mv_hi >= k.mv_lo;
}

}  // namespace

int32_t intercept_equation(const inter_arrays::inter_s& t) {
  for (int32_t k = 1; k <= t.nfactp && k <= t.neword.size(); ++k) {
    const int32_t f = t.neword(k);
    if (f < 1 || f > t.nfact || f > t.equations.rows()) continue;
    if (inter_arrays::term(t, f).is(factor_kind::kIntercept) && t.flevel(f) == 1 && t.hidden(f) == 0 &&
        t.equations(f, 1) == t.equations(f, 2))
      return t.equations(f, 1);
  }
  return 0;
}

double centre_rows(work_arrays::work_s& w, const inter_arrays::inter_s& t, double mvi, bool plain, Constant& found) {
  found = {};
  Constant k;
  if (!plain || t.ntrait != 1 || !sparse_only_mv(w, t, k)) return 0.0;
  if (const int32_t ieq = intercept_equation(t); ieq != 0) {
    k.lo = k.hi = ieq;
    for (int32_t i = 1; i <= t.nfactp && i <= t.neword.size(); ++i)
      if (t.neword(i) >= 1 && t.neword(i) <= t.nfact && t.equations(t.neword(i), 1) == ieq) k.term = i;
  } else {
    // The equations of the design entries are still in the upper view, word for word.
    const lumexa::IntView1 upper = work_arrays::upper_ints(w);
    const Constant first = first_term(t);
    k.lo = first.lo;
    k.hi = first.hi;
    k.term = first.term;
    if (k.lo == 0 || !sums_to_one(w, k, [&](int64_t p) { return upper.in_range(p) ? upper.get(p) : 0; })) return 0.0;
  }
  const lumexa::View1<double> words = work_arrays::reals(w);
  auto word = [&](int32_t r) { return work_arrays::response_word(w, r, w.lyxz); };
  // Two passes: the mean, then the spread about it, so neither loses the digits at stake.
  double sum = 0.0;
  int64_t n = 0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = word(r);
    if (p == 0) return 0.0;
    if (words(p) == mvi || !std::isfinite(words(p))) continue;
    sum += words(p);
    ++n;
  }
  if (n < 2) return 0.0;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const double y = words(word(r));
    if (y == mvi || !std::isfinite(y)) continue;
    ss += (y - mean) * (y - mean);
  }
  const double spread = std::sqrt(ss / static_cast<double>(n - 1));
  if (!(std::fabs(mean) > kFarFromZero * spread)) return 0.0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = word(r);
    if (words(p) != mvi && std::isfinite(words(p))) words(p) -= mean;
  }
  found = k;
  return mean;
}

namespace {

// Cholesky factor (lower, row-major q x q) of a symmetric matrix given by `at`; false when it is
// not positive definite.
template <typename At>
bool cholesky(std::size_t q, At at, std::vector<double>& L) {
  L.assign(q * q, 0.0);
  for (std::size_t j = 0; j < q; ++j) {
    double s = at(j, j);
    for (std::size_t k = 0; k < j; ++k) s -= L[j * q + k] * L[j * q + k];
    if (!(s > 0.0)) return false;
    L[j * q + j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < q; ++i) {
      double u = at(i, j);
      for (std::size_t k = 0; k < j; ++k) u -= L[i * q + k] * L[j * q + k];
      L[i * q + j] = u / L[j * q + j];
    }
  }
  return true;
}

// Solves (L L') x = b in place.
void solve(std::size_t q, const std::vector<double>& L, std::vector<double>& x) {
  for (std::size_t i = 0; i < q; ++i) {
    double u = x[i];
    for (std::size_t k = 0; k < i; ++k) u -= L[i * q + k] * x[k];
    x[i] = u / L[i * q + i];
  }
  for (std::size_t i = q; i-- > 0;) {
    double u = x[i];
    for (std::size_t k = i + 1; k < q; ++k) u -= L[k * q + i] * x[k];
    x[i] = u / L[i * q + i];
  }
}

}  // namespace

void restore_constant(class_model::model& m, const Constant& k, const double* dense, int32_t ndense, double shift) {
  if (shift == 0.0 || k.lo < 2 || k.hi < k.lo || !m.soln.allocated() || m.soln.rows() < k.hi) return;
  // A singular equation has no solution to shift (its 0 stays).
  auto singular = [&](int32_t e) { return m.vsoln.allocated() && e <= m.vsoln.ubound() && m.vsoln(e) == 0.0; };
  std::vector<double> centred(static_cast<std::size_t>(k.hi) + 1, 0.0);
  for (int32_t e = 2; e <= k.hi; ++e) centred[static_cast<std::size_t>(e)] = m.soln(e, 1);
  for (int32_t e = k.lo; e <= k.hi; ++e)
    if (!singular(e)) m.soln(e, 1) += shift;
  // The missing records' own equations hold their predictions.
  for (int32_t e = k.mv_lo; k.mv_lo >= 2 && e <= k.mv_hi && e <= m.soln.rows(); ++e)
    if (!singular(e)) m.soln(e, 1) += shift;
  if (dense == nullptr || k.hi > ndense || k.term < 1 || !m.yssqu.allocated() || k.term > m.yssqu.size()) return;
  auto ci = [&](int64_t i, int64_t j) { return i >= j ? dense[i * (i - 1) / 2 + j - 1] : dense[j * (j - 1) / 2 + i - 1]; };
  // The dense block is eliminated from its last equation down: S is the term's equations and the
  // dense equations before it, T its own (the first of S).
  std::vector<int32_t> eqs;
  for (int32_t e = k.hi; e >= 2; --e)
    if (ci(e, e) > 0.0) eqs.push_back(e);
  std::size_t nt = 0;
  while (nt < eqs.size() && eqs[nt] >= k.lo) ++nt;
  if (nt == 0) return;
  const std::size_t q = eqs.size();
  std::vector<double> L;
  if (!cholesky(q, [&](std::size_t i, std::size_t j) { return ci(eqs[i], eqs[j]); }, L)) return;
  // M's first nt columns, M = (Ci_SS)^-1, give M_TT and (M (b + c a))_T = M_T. (b + c a).
  std::vector<double> mtt(nt * nt), r(nt, 0.0);
  for (std::size_t j = 0; j < nt; ++j) {
    std::vector<double> col(q, 0.0);
    col[j] = 1.0;
    solve(q, L, col);
    for (std::size_t i = 0; i < nt; ++i) mtt[i * nt + j] = col[i];
    double u = 0.0;
    for (std::size_t i = 0; i < q; ++i)
      u += col[i] * (centred[static_cast<std::size_t>(eqs[i])] + (i < nt ? shift : 0.0));
    r[j] = u;
  }
  std::vector<double> Lt;
  if (!cholesky(nt, [&](std::size_t i, std::size_t j) { return mtt[i * nt + j]; }, Lt)) return;
  std::vector<double> x = r;
  solve(nt, Lt, x);
  double share = 0.0;
  for (std::size_t i = 0; i < nt; ++i) share += r[i] * x[i];
  m.yssqu(k.term) = share;
}

void restore_linear_predictors(class_model::model& m, double mvi, double shift) {
  if (shift == 0.0 || !m.linear_prd.allocated()) return;
  for (int64_t i = m.linear_prd.lbound(); i <= m.linear_prd.ubound(); ++i)
    if (m.linear_prd(i) != mvi && std::isfinite(m.linear_prd(i))) m.linear_prd(i) += shift;
}

void restore_rows(work_arrays::work_s& w, double mvi, double shift) {
  if (shift == 0.0) return;
  const lumexa::View1<double> words = work_arrays::reals(w);
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = work_arrays::response_word(w, r, words.ubound());
    if (p == 0 || work_arrays::response_absent(w, r)) continue;
    if (words(p) != mvi && std::isfinite(words(p))) words(p) += shift;
  }
}

void restore_predictions(predict_arrays::predict_s* table, const Constant& k, double shift) {
  if (shift == 0.0 || table == nullptr || k.lo < 2) return;
  for (std::size_t r = 0; r < table->rows.size() && r < table->pv.size(); ++r) {
    const predict_arrays::design_row& row = table->rows[r];
    for (std::size_t i = 0; i < row.eq.size() && i < row.val.size(); ++i)
      if (row.eq[i] >= k.lo && row.eq[i] <= k.hi) table->pv[r] += shift * row.val[i];
  }
}

}  // namespace response_centre
