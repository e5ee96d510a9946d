#include "engine/update/ridge_step.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/model/arrays/owned_array.h"
#include "engine/update/newton_step.h"

namespace update {

namespace {

constexpr int32_t kVariance = 1;
constexpr int32_t kGStructure = 2;
constexpr int32_t kLoading = 6;
// Successive steps this close in direction (cosine in standard units) belong to one ridge.
constexpr double kSameDirection = 0.995;
// Shrink ratios that make a crawl, and how far two successive ones may differ to be steady.
constexpr double kShortestRatio = 0.3;
constexpr double kLongestRatio = 0.98;
constexpr double kSteadyRatio = 0.1;
// A step shorter than this (in standard units; its gain about half its square) does not keep a fit
// from converging however steady its direction.
constexpr double kCrawlStep = 1e-3;
// At most this many further steps at once; a variance keeps at least this share of its value.
constexpr double kMostSteps = 30.0;
constexpr double kKeptShare = 0.5;

bool active(const UpdateContext& c, int32_t k) { return c.rgmstr(k) == kPositive || c.rgmstr(k) == kUnrestricted; }

void forget(UpdateContext& c) {
  c.kept.ridge_step.clear();
  c.kept.ridge_ratio = 0.0;
  c.kept.crawling = false;
}

}  // namespace

bool ridge_extrapolation(UpdateContext& c, bool steady) {
  if (!steady || c.m < 1) {
    forget(c);
    return false;
  }
  const double absent = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> z(static_cast<std::size_t>(c.m), absent);
  bool loadings = false;
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0 || c.rgmstr(k) >= kFixed || k == c.excluded) continue;
    const int32_t t = c.tgamma(k);
    const double a = c.folded_ai(lumexa::packed_index(i, i));
    const bool variance = (t == kVariance || t == kGStructure) && c.gamma(k) > 0.0;
    if (!active(c, k) || c.gamlink(k) != 0 || !(variance || t == kLoading) || !(a > 0.0)) {
    forget(c);
      return false;
    }
    loadings = loadings || t == kLoading;
    z[static_cast<std::size_t>(i - 1)] = (c.gamma(k) - c.gamentry(k)) * std::sqrt(a);
  }
  if (!loadings) {
    forget(c);
    return false;
  }
  const std::vector<double>& before = c.kept.ridge_step;
  double dot = 0.0, now2 = 0.0, then2 = 0.0;
  bool comparable = before.size() == z.size();
  for (std::size_t i = 0; comparable && i < z.size(); ++i) {
    if (std::isnan(z[i]) != std::isnan(before[i])) comparable = false;
    if (std::isnan(z[i])) continue;
    dot += z[i] * before[i];
    now2 += z[i] * z[i];
    then2 += before[i] * before[i];
  }
  double ratio = 0.0;
  c.kept.crawling = false;
  if (comparable && now2 > 0.0 && then2 > 0.0 && dot / std::sqrt(now2 * then2) > kSameDirection) {
    const double r = std::sqrt(now2 / then2);
    if (r >= kShortestRatio && r <= kLongestRatio) ratio = r;
    c.kept.crawling = r > kLongestRatio && std::sqrt(now2) > kCrawlStep;
  }
  if (ratio > 0.0 && c.kept.ridge_ratio > 0.0 && std::fabs(ratio - c.kept.ridge_ratio) < kSteadyRatio) {
    double f = std::min(ratio / (1.0 - ratio), kMostSteps);
    for (int32_t i = 1; i <= c.m; ++i) {
      const int32_t k = param_at(c, i);
      if (k <= 0 || std::isnan(z[static_cast<std::size_t>(i - 1)]) || c.tgamma(k) == kLoading) continue;
      const double d = c.gamma(k) - c.gamentry(k);
      if (d < 0.0) f = std::min(f, kKeptShare * c.gamma(k) / -d);
    }
    forget(c);
    if (!(f >= 1.0)) return false;
    for (int32_t i = 1; i <= c.m; ++i) {
      const int32_t k = param_at(c, i);
      if (k <= 0 || std::isnan(z[static_cast<std::size_t>(i - 1)])) continue;
      const double more = f * (c.gamma(k) - c.gamentry(k));
      c.gamma(k) += more;
      if (i <= c.step.size()) c.step(i) += more;
    }
    return true;
  }
  c.kept.ridge_step = std::move(z);
  c.kept.ridge_ratio = ratio;
  return false;
}

}  // namespace update
