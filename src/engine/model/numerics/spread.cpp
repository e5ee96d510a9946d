/*
 * Rounds a scale to its nearest power of two on a log scale, and computes a two-pass sample mean
 * and standard deviation.
 */
#include "engine/model/numerics/spread.h"

#include <cmath>

namespace numerics {

double nearest_power_of_two(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
  // x = 3: log2 gives 1.585, which rounds to 2, so the result is 4.
  return std::ldexp(1.0, static_cast<int>(std::lround(std::log2(x))));
}

bool sample_spread(const std::vector<double>& xs, double& mean, double& spread) {
  if (xs.size() < 2) return false;
  double sum = 0.0;
  for (double x : xs) sum += x;
  mean = sum / static_cast<double>(xs.size());
  double ss = 0.0;
  for (double x : xs) ss += (x - mean) * (x - mean);
  spread = std::sqrt(ss / static_cast<double>(xs.size() - 1));
  return true;
}

}  // namespace numerics
