#include "engine/update/boundary_variances.h"

#include <algorithm>
#include <cmath>

#include "engine/update/restraint.h"

using lumexa::packed_index;

namespace update {

namespace {

// A held variance contributes about |score| x value to the likelihood; below this it is lost in
// the likelihood's own rounding.
constexpr double kHeldShare = 1e-10;
// Likelihood a trial must be expected to gain, at the least.
constexpr double kReleaseGain = 1e-9;
// A held value below this many standard errors (1/sqrt of its information) is at the boundary.
constexpr double kOnBoundary = 1e-3;
// The others have settled when the last step was predicted to gain, and gained, less than this.
constexpr double kSettled = 1e-3;

// The gain of a step of a third of the variance's own Newton step, u / (3a), on the quadratic.
double trial_gain(double u, double a) { return u * u / a * (5.0 / 18.0); }

bool settled(const UpdateContext& c) {
  const double predicted = c.kept.predicted_gain;
  return c.iteration >= 3 && std::fabs(c.progress) <= kSettled && predicted >= 0.0 && predicted < kSettled;
}

// Copies the values and codes of every parameter, and their previous values, into the trial.
void keep_base(const UpdateContext& c, lumexa::UpdateKeep::BoundaryTrial& t) {
  const auto n = static_cast<std::size_t>(c.n);
  t.gamma.assign(c.gamma.data(), c.gamma.data() + n);
  t.codes.assign(c.rgmstr.data(), c.rgmstr.data() + n);
  t.gamprev.assign(c.gamprev.data(), c.gamprev.data() + n);
}

// The covariate's mean square q when variance k is an uncorrelated slope's, read as its share of a
// record's variance (q times it); 1 otherwise.
double slope_share_factor(const UpdateContext& c, int32_t k) {
  for (const CentredBlock& b : c.centred)
    if (b.q > 0.0 && b.k22 == k) return b.q;
  return 1.0;
}

}  // namespace

double likelihood_rounding(double loglik) { return 1e-12 * std::max(1.0, std::fabs(loglik)); }

bool boundary_variance(const UpdateContext& c, int32_t k) {
  return c.rgmstr(k) == kBoundary && k != c.excluded && c.gamlink(k) == 0 && c.tgamma(k) >= 1 && c.tgamma(k) <= 2 &&
         c.gamma(k) > 0.0 && c.aimap(1, k) >= 1 && c.aimap(1, k) <= c.m;
}

BoundaryOutcome boundary_variances(UpdateContext& c) {
  BoundaryOutcome out;
  if (c.iteration < 2) return out;
  auto& trial = c.kept.trial;
  if (trial.param != 0) {
    out.moved = true;
    if (c.loglik - trial.loglik > likelihood_rounding(trial.loglik)) {
      trial = {};
    } else {
      out.refused = true;
      c.kept.refused.push_back(trial.param);
      c.kept.refused_among = trial.held;
      return out;
    }
  }
  std::vector<int32_t> held;
  for (int32_t k = 1; k <= c.n; ++k)
    if (boundary_variance(c, k)) held.push_back(k);
  if (held != c.kept.refused_among) {
    c.kept.refused.clear();
    c.kept.refused_among.clear();
  }
  // The value a call starts from, as the passes read it.
  auto start_at = [&](int32_t k, double v) {
    c.gamma(k) = v;
    c.gamentry(k) = v;
    c.gamold(k) = v;
  };
  int32_t best = 0;
  double best_gain = std::max(kReleaseGain, 10.0 * likelihood_rounding(c.loglik));
  for (int32_t k : held) {
    const double g = c.gamma(k);
    const int32_t i = c.aimap(1, k);
    const double u = c.score(i), a = c.ai(packed_index(i, i));
    // Only a value far inside its own standard error is on the boundary: a variance held
    // elsewhere (a floor, a matrix kept positive definite) stays where it is. A slope's variance
    // read as its share of a record's variance is held at the boundary where that share is small,
    // which on a covariate far from zero can be more than its own standard error allows.
    if (!(a > 0.0) || (g * std::sqrt(a) > kOnBoundary && slope_share_factor(c, k) == 1.0)) continue;
    if (u > 0.0) {
      const bool refused = std::find(c.kept.refused.begin(), c.kept.refused.end(), k) != c.kept.refused.end();
      if (!refused && trial_gain(u, a) > best_gain) {
        best = k;
        best_gain = trial_gain(u, a);
      }
    } else if (u < 0.0) {
      // The floor is a share of the variances' size: a slope's variance is read as its share.
      const double floor = kHeldFloor * variance_unit(c, k) / slope_share_factor(c, k);
      const double held_value = std::min(g, std::max(kHeldShare / -u, floor));
      if (held_value == g) continue;
      start_at(k, held_value);
      out.moved = out.moved || -u * (g - held_value) > kHeldShare;
    }
  }
  if (best == 0 || c.kept.trials >= kMaxBoundaryTrials || !c.may_free) return out;
  if (!settled(c)) {
    out.waiting = true;
    return out;
  }
  const int32_t i = c.aimap(1, best);
  keep_base(c, trial);
  trial.param = best;
  trial.value = std::max(c.gamma(best), c.score(i) / c.ai(packed_index(i, i)) / 3.0);
  trial.loglik = c.loglik;
  trial.held = held;
  c.kept.trials += 1;
  c.rgmstr(best) = kPositive;
  start_at(best, trial.value);
  out.freed = best;
  out.moved = true;
  return out;
}

void end_boundary_trial(UpdateContext& c, const BoundaryOutcome& b) {
  auto& trial = c.kept.trial;
  if (b.freed == 0 && !b.refused) return;
  const auto n = static_cast<std::size_t>(c.n);
  if (trial.gamma.size() != n || trial.codes.size() != n || trial.gamprev.size() != n) return;
  for (int32_t k = 1; k <= c.n; ++k) {
    const auto j = static_cast<std::size_t>(k - 1);
    c.gamma(k) = trial.gamma[j];
    c.rgmstr(k) = trial.codes[j];
    if (b.refused) c.gamprev(k) = trial.gamprev[j];
  }
  if (b.freed != 0) {
    c.gamma(b.freed) = trial.value;
    c.rgmstr(b.freed) = kPositive;
  }
  for (int32_t k = 1; k <= c.n; ++k) {
    const int32_t j = c.gamlink(k);
    if (j > 0 && j != k && j <= c.n) c.gamma(k) = c.gamma(j) * c.gamcoef(k);
  }
  for (int32_t i = 1; i <= c.m && i <= c.step.size(); ++i) {
    const int32_t k = c.aimap(2, i);
    if (k >= 1 && k <= c.n) c.step(i) = c.gamma(k) - c.gamprev(k);
  }
  if (b.refused) trial = {};
}

}  // namespace update
