#include "engine/fit/response_centre.h"

#include <cmath>
#include <vector>

#include "engine/setup/codes.h"

namespace response_centre {

namespace {

// Below this ratio of mean to spread the cancellation costs at most two digits.
constexpr double kFarFromZero = 10.0;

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

double centre_rows(work_arrays::work_s& w, const inter_arrays::inter_s& t, double mvi, bool plain) {
  // Sparse fixed terms are absorbed before the intercept and could take up the constant.
  if (!plain || t.ntrait != 1 || t.nspa > 0 || intercept_equation(t) == 0) return 0.0;
  const lumexa::View1<double> words = work_arrays::reals(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  auto response_word = [&](int32_t r) -> int64_t {
    if (!lower.in_range(w.key + r)) return 0;
    const int64_t p = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
    return p > w.kyxz && p <= w.lyxz && words.in_range(p) ? p : 0;
  };
  // Two passes: the mean, then the spread about it, so neither loses the digits at stake.
  double sum = 0.0;
  int64_t n = 0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = response_word(r);
    if (p == 0) return 0.0;
    if (words(p) == mvi || !std::isfinite(words(p))) continue;
    sum += words(p);
    ++n;
  }
  if (n < 2) return 0.0;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const double y = words(response_word(r));
    if (y == mvi || !std::isfinite(y)) continue;
    ss += (y - mean) * (y - mean);
  }
  const double spread = std::sqrt(ss / static_cast<double>(n - 1));
  if (!(std::fabs(mean) > kFarFromZero * spread)) return 0.0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = response_word(r);
    if (words(p) != mvi && std::isfinite(words(p))) words(p) -= mean;
  }
  return mean;
}

void restore_intercept(class_model::model& m, const inter_arrays::inter_s& t, const double* dense, int32_t ndense,
                       double shift) {
  const int32_t ieq = intercept_equation(t);
  if (shift == 0.0 || ieq < 2 || !m.soln.allocated() || m.soln.rows() < ieq) return;
  const double centred = m.soln(ieq, 1);
  // A singular intercept has no solution to shift (its 0 stays).
  if (m.vsoln.allocated() && ieq <= m.vsoln.ubound() && m.vsoln(ieq) == 0.0) return;
  m.soln(ieq, 1) += shift;
  int32_t k = 0;
  for (int32_t i = 1; i <= t.nfactp && i <= t.neword.size(); ++i)
    if (t.neword(i) >= 1 && t.neword(i) <= t.nfact && t.equations(t.neword(i), 1) == ieq) k = i;
  if (dense == nullptr || ieq > ndense || k < 1 || !m.yssqu.allocated() || k > m.yssqu.size()) return;
  auto ci = [&](int64_t i, int64_t j) { return i >= j ? dense[i * (i - 1) / 2 + j - 1] : dense[j * (j - 1) / 2 + i - 1]; };
  // The dense block is eliminated from its last equation down: S is the intercept and the dense
  // equations before it.
  std::vector<int32_t> eqs;
  for (int32_t e = ieq; e >= 2; --e)
    if (e <= m.soln.rows() && ci(e, e) > 0.0) eqs.push_back(e);
  if (eqs.empty() || eqs.front() != ieq) return;
  // Ci_SS v = e_1 by Cholesky: v = A e_1, so d = v(1) and r = v' b_S.
  const std::size_t q = eqs.size();
  std::vector<double> L(q * q, 0.0);
  for (std::size_t j = 0; j < q; ++j) {
    double s = ci(eqs[j], eqs[j]);
    for (std::size_t k2 = 0; k2 < j; ++k2) s -= L[j * q + k2] * L[j * q + k2];
    if (!(s > 0.0)) return;
    L[j * q + j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < q; ++i) {
      double u = ci(eqs[i], eqs[j]);
      for (std::size_t k2 = 0; k2 < j; ++k2) u -= L[i * q + k2] * L[j * q + k2];
      L[i * q + j] = u / L[j * q + j];
    }
  }
  std::vector<double> v(q, 0.0);
  for (std::size_t i = 0; i < q; ++i) {
    double u = i == 0 ? 1.0 : 0.0;
    for (std::size_t k2 = 0; k2 < i; ++k2) u -= L[i * q + k2] * v[k2];
    v[i] = u / L[i * q + i];
  }
  for (std::size_t i = q; i-- > 0;) {
    double u = v[i];
    for (std::size_t k2 = i + 1; k2 < q; ++k2) u -= L[k2 * q + i] * v[k2];
    v[i] = u / L[i * q + i];
  }
  const double d = v[0];
  double r = v[0] * centred;
  for (std::size_t i = 1; i < q; ++i) r += v[i] * m.soln(eqs[i], 1);
  if (!(d > 0.0)) return;
  const double z = (r + shift * d) / std::sqrt(d);
  m.yssqu(k) = z * z;
}

void restore_linear_predictors(class_model::model& m, double mvi, double shift) {
  if (shift == 0.0 || !m.linear_prd.allocated()) return;
  for (int64_t i = m.linear_prd.lbound(); i <= m.linear_prd.ubound(); ++i)
    if (m.linear_prd(i) != mvi && std::isfinite(m.linear_prd(i))) m.linear_prd(i) += shift;
}

void restore_predictions(predict_arrays::predict_s* table, const inter_arrays::inter_s& t, double shift) {
  const int32_t ieq = intercept_equation(t);
  if (shift == 0.0 || table == nullptr || ieq < 2) return;
  for (std::size_t r = 0; r < table->rows.size() && r < table->pv.size(); ++r) {
    const predict_arrays::design_row& row = table->rows[r];
    for (std::size_t i = 0; i < row.eq.size() && i < row.val.size(); ++i)
      if (row.eq[i] == ieq) table->pv[r] += shift * row.val[i];
  }
}

}  // namespace response_centre
