#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/fit/iteration_likelihood.h"
#include "engine/model/arrays/owned_array.h"

namespace {

using Dense = std::vector<std::vector<double>>;

// x = A^-1 b by Gaussian elimination with partial pivoting.
std::vector<double> solve(Dense a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double t = b[i];
    for (std::size_t k = i + 1; k < n; ++k) t -= a[i][k] * x[k];
    x[i] = t / a[i][i];
  }
  return x;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double t = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) t += a[i] * b[i];
  return t;
}

std::vector<double> packed(const Dense& a) {
  const int64_t n = static_cast<int64_t>(a.size());
  std::vector<double> p(static_cast<std::size_t>(n * (n + 1) / 2));
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = 1; i <= j; ++i)
      p[static_cast<std::size_t>(lumexa::packed_index(i, j) - 1)] = a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  return p;
}

double gain(const Dense& a, const std::vector<double>& g, const std::vector<double>& d, int32_t s) {
  const std::vector<double> p = packed(a);
  const int32_t n = static_cast<int32_t>(g.size());
  return iteration_likelihood::predicted_gain(lumexa::View1<const double>(p.data(), static_cast<int64_t>(p.size())),
                                              lumexa::View1<const double>(g.data(), n),
                                              lumexa::View1<const double>(d.data(), n), n, s);
}

// An AI matrix of four working variables, the last a scale parameter strongly tied to the others.
const Dense kAi = {{4.0, 1.0, 0.5, 2.0}, {1.0, 3.0, -0.4, 1.5}, {0.5, -0.4, 2.0, 0.8}, {2.0, 1.5, 0.8, 5.0}};

}  // namespace

// For the full AI step d = A^-1 g the predicted gain is g'A^-1 g / 2. With a profiled scale (its
// score 0) the scale's own change is left out of d, and the gain is still that of the full system.
TEST(PredictedGain, AFullStepGainsHalfTheScoresQuadraticForm) {
  const std::vector<double> with_scale = {0.8, -0.3, 0.25, 0.0};
  const std::vector<double> plain = {0.8, -0.3, 0.25, -0.6};
  for (const auto& [g, s] : {std::pair{with_scale, 4}, std::pair{plain, 0}}) {
    SCOPED_TRACE(s);
    std::vector<double> d = solve(kAi, g);
    const double want = dot(g, d) / 2.0;
    if (s > 0) d[static_cast<std::size_t>(s - 1)] = 1e3;  // not read
    EXPECT_NEAR(gain(kAi, g, d, s), want, 1e-14);
  }
}

// A step that holds parameter 1 where it is and takes the AI step in the others gains what the
// Newton step of that smaller system gains; with the profiled scale among the others, its share
// comes in through the scale's row. A step scaled by t gains t g'd - t^2 d'Ad / 2.
TEST(PredictedGain, AHeldParameterAndAShortenedStep) {
  const std::vector<double> g = {0.8, -0.3, 0.25, 0.0};
  const Dense sub = {{3.0, -0.4, 1.5}, {-0.4, 2.0, 0.8}, {1.5, 0.8, 5.0}};
  const std::vector<double> gs = {-0.3, 0.25, 0.0};
  const std::vector<double> ds = solve(sub, gs);
  EXPECT_NEAR(gain(kAi, g, {0.0, ds[0], ds[1], 0.0}, 4), dot(gs, ds) / 2.0, 1e-14);

  const std::vector<double> full = solve(kAi, g);
  const double whole = dot(g, full) / 2.0;
  for (double t : {0.5, 0.1, -1.0}) {
    SCOPED_TRACE(t);
    std::vector<double> d = full;
    for (double& x : d) x *= t;
    EXPECT_NEAR(gain(kAi, g, d, 4), (2.0 * t - t * t) * whole, 1e-14);
  }
}
