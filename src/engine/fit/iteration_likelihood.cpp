/*
 * Computes the parts of one AI-REML iteration's likelihood step. These are how sigma2 enters, the
 * residual degrees of freedom, the log-likelihood itself, and the rescaling of the packed AI
 * matrix and scores around the scale parameter. The functions keep no state; callers pass views
 * and scalars and chain the results. scale_mode picks the mode used by reml_loglik, and
 * base_residual_df feeds adjust_residual_df, whose result is the nedf that reml_loglik takes.
 * Packed matrices are addressed with 1-based packed_index(i, j). adjust_around_scale,
 * scale_packed_row and remove_packed_row all edit one packed AI array in place.
 */
#include "engine/fit/iteration_likelihood.h"

#include <cmath>

#include "engine/model/messages/core_messages.h"
#include "engine/model/numerics/spread.h"
#include "engine/setup/known_structures.h"

namespace iteration_likelihood {

using lumexa::packed_index;

ScaleMode scale_mode(int32_t nsect, int32_t ntr, int32_t scale_constraint) {
  // Sections plus traits above two gives unit: one section with two traits (3) is unit, one with
  // one (2) is not.
  if (nsect + ntr > 2) return ScaleMode::unit;
  return scale_constraint == kFixed ? ScaleMode::fixed : ScaleMode::profiled;
}

int32_t base_residual_df(int32_t ndata, int32_t nmissing, int32_t q, int32_t ntr, bool weighted, double h1,
                         double weight_total) {
  // Plain count unless all three hold: ntr >= 2, q < 0 and weighted. For example ndata 100,
  // nmissing 4, q 2 gives 98.
  if (ntr < 2 || q >= 0 || !weighted) return ndata - nmissing + q;
  const double v = ntr * h1 + weight_total;
  // Rounds half away from zero: v = 12.5 gives 13, v = -12.5 gives -13.
  return static_cast<int32_t>(v < 0.0 ? v - 0.5 : v + 0.5);
}

namespace {

// Known matrix of structure column c, 0 when the column is not a known matrix.
int32_t known_of(const DfTerms& t, int32_t column) {
  if (column < 1 || column > t.struc_row3.size()) return 0;
  // A negative code -k marks known matrix k; any code that does not give k within
  // 1..locainv.cols() yields 0.
  const int32_t k = -t.struc_row3(column);
  return k >= 1 && k <= t.locainv.cols() ? k : 0;
}

}  // namespace

// Terms with tyfact 0 drop all their effects. Codes above 10000 name a structure column (ty %
// 10000); for codes of 20000 and up, column + 1 is tried when the first is not a known matrix.
int32_t adjust_residual_df(int32_t nedf, const DfTerms& terms) {
  for (int32_t t = 1; t <= terms.nfactp; ++t) {
    const int32_t ty = terms.tyfact(t);
    if (ty == 0) {
      nedf -= terms.noeff(t);
      continue;
    }
    if (ty <= 10000) continue;
    const int32_t column = ty % 10000;
    int32_t k = known_of(terms, column);
    if (k == 0 && ty >= 20000) k = known_of(terms, column + 1);
    if (k == 0) continue;
    const int64_t g = known_arrays::entry(terms.locainv, k).group_count();
    const int64_t size = known_arrays::entry(terms.locainv, k).size();
    if (g <= 0 || size <= 0) continue;
    int64_t n = terms.noeff(t), e = terms.flevel(t);
    // Following terms with negative tyfact are folded into this term's counts; the run stops at
    // the first non-negative code.
    for (int32_t u = t + 1; u <= terms.nfactp && terms.tyfact(u) < 0; ++u) {
      n += terms.noeff(u);
      e += terms.flevel(u);
    }
    // e / size is integer division. With g 2, size 10, e 20 and n 18, nedf falls by 2*2 and rises
    // by 2, a net change of -2.
    nedf = static_cast<int32_t>(nedf - g * (e / size) + (e - n));
  }
  return nedf;
}

double reml_loglik(error_handler_type::error_handler& err, double x, double ypy, int32_t nedf, ScaleMode mode,
                   double& sigma2) {
  // Only a notice; the computation goes on.
  if (ypy < 1e-10) w6verror(err, "There is no Residual variance: Job may fail.", 1);
  // In the fixed and unit modes sigma2 is left as passed.
  if (mode != ScaleMode::profiled) return -0.5 * (x + ypy);
  const double nu = nedf;
  // For example, ypy 50 and nedf 25 give sigma2 2 and loglik -0.5(x + 25 log 2 + 25).
  sigma2 = ypy / nu;
  return -0.5 * (x + nu * std::log(std::fabs(ypy / nu)) + nu);
}

void accept_loglik(double loglik, int32_t damp, double& previous_ll, double& progress, double& stepsz) {
  // The old value is captured before it is overwritten, because both progress and the damping test
  // need it.
  const double previous = previous_ll;
  progress = loglik - previous;
  previous_ll = loglik;
  // With stepsz 1 and a jump of 150, stepsz becomes 1/3. A second such jump gives 1/9, after which
  // no further cut applies.
  if (damp != 0 && stepsz > 0.25 && std::fabs(loglik - previous) > 100.0) stepsz /= 3.0;
}

void scale_ai(lumexa::View1<double> ai, int32_t nwv, bool scale_fixed, double sigma2) {
  const double f = scale_fixed ? 0.5 : 0.5 / sigma2;
  // Packed length in 64 bits: nwv 3 gives 6 entries.
  const int64_t n = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  for (int64_t k = 1; k <= n; ++k) ai(k) *= f;
}

void adjust_around_scale(lumexa::View1<double> ai, lumexa::View1<double> score, int32_t nwv, int32_t s,
                         double sigma2, int32_t scale_row, double factor) {
  // Each entry of the scale_row row is multiplied once, so its diagonal gets factor, not factor
  // squared (unlike scale_packed_row).
  if (scale_row > 0 && scale_row <= nwv && factor > 0.0)
    for (int32_t j = 1; j <= nwv; ++j) ai(packed_index(j, scale_row)) *= factor;
  if (s < 1 || s > nwv) return;
  // With the second division in the loop, the diagonal ends at 1/sigma2^2 and the off-diagonals at
  // 1/sigma2.
  ai(packed_index(s, s)) /= sigma2;
  // ai(s,s) takes the second division inside the loop, after its value joined score(s).
  for (int32_t j = 1; j <= nwv; ++j) {
    const int64_t p = packed_index(j, s);
    score(j) += ai(p);
    ai(p) /= sigma2;
  }
  // The scale's score is zeroed, which matches predicted_gain treating s as profiled out.
  score(s) = 0.0;
}

double scale_unit(double sigma2) { return numerics::nearest_power_of_two(sigma2); }

void scale_packed_row(lumexa::View1<double> a, int32_t n, int32_t s, double f) {
  if (f == 1.0 || s < 1 || s > n) return;
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t p = packed_index(j, s);
    // Positions beyond the view's size are skipped.
    if (p > a.size()) continue;
    // The diagonal lies in both the row and the column, so it takes f twice.
    a(p) *= j == s ? f * f : f;
  }
}

void scale_prediction_values(lumexa::View1<double> block, int32_t offset, int32_t count, bool scale_fixed,
                             double sigma2) {
  if (offset <= 0 || count <= 0 || scale_fixed) return;
  // Positions offset+1 .. offset+count are computed in 64 bits, so the sum cannot overflow int32.
  for (int64_t i = int64_t{offset} + 1; i <= int64_t{offset} + count; ++i) block(i) *= sigma2;
}

double predicted_gain(lumexa::View1<const double> ai, lumexa::View1<const double> score,
                      lumexa::View1<const double> delta, int32_t nwv, int32_t s) {
  // If s is out of range, no i matches it, and every variable enters the sums unprofiled.
  const bool profiled = s >= 1 && s <= nwv && ai(packed_index(s, s)) > 0.0;
  double linear = 0.0, quad = 0.0, cross = 0.0;
  for (int32_t i = 1; i <= nwv; ++i) {
    if (i == s) continue;
    const double di = delta(i);
    if (di == 0.0) continue;
    linear += score(i) * di;
    for (int32_t j = 1; j <= nwv; ++j)
      if (j != s) quad += di * ai(packed_index(i, j)) * delta(j);
    if (profiled) cross += ai(packed_index(i, s)) * di;
  }
  // Subtracting (a_s'd)^2 / a_ss gives the quadratic form once delta_s is chosen optimally.
  // Example: ai(1,1)=4, ai(1,2)=2, ai(2,2)=2, score(1)=3, d1=1, s=2 give linear 3, quad 4 - 2 = 2
  // and gain 2.
  if (profiled) quad -= cross * cross / ai(packed_index(s, s));
  return linear - 0.5 * quad;
}

void remove_packed_row(lumexa::View1<double> ai, int32_t n, int32_t s) {
  if (s < 1 || s > n) return;
  int64_t out = 0;
  // Compaction is done in place. The write index never passes the read index, so no source entry
  // is overwritten before it is read. The trailing n entries keep their old values.
  for (int32_t j = 1; j <= n; ++j) {
    if (j == s) continue;
    for (int32_t i = 1; i <= j; ++i)
      if (i != s) ai(++out) = ai(packed_index(i, j));
  }
}

}  // namespace iteration_likelihood
