// The absorber's random draw: u = M'^-1 D^-1/2 z over the factor C = M D M' must have variance
// v C^-1 (checked by the sample covariance of many draws against a LAPACK inverse), come back
// in the order of assembly whatever the elimination order, touch only the equations of its range
// and repeat exactly from the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "dense_oracle.h"
#include "engine/equations/absorber.h"
#include "engine/equations/random_draw.h"
#include "engine/model/numerics/random_numbers.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

struct DrawRun {
  Absorb r;
  std::vector<double> draw;
  DrawRun(int32_t n, int32_t nd, int32_t low, int32_t high, double variance, int32_t supernodes)
      : r(n, nd, 6000), draw(static_cast<std::size_t>(n), -99.0) {
    r.a.draw_low = low;
    r.a.draw_high = high;
    r.a.draw_variance = variance;
    r.a.draw = lumexa::View1<double>(draw.data(), n);
    r.a.supernode_switch = supernodes;
  }
  // One absorption; the draw of equation e is draw[e - 1].
  void absorb(const Full& m) {
    ASSERT_EQ(r.absorb(m), 0);
  }
};

// A chain of sparse equations (so the pair path has rows to join) on a small dense block.
Full chain_system(int32_t n, int32_t nd, unsigned seed) {
  std::vector<std::pair<int32_t, int32_t>> pattern;
  for (int32_t i = nd + 2; i <= n; ++i) pattern.emplace_back(i, i - 1);
  for (int32_t i = nd + 1; i <= n; i += 2) pattern.emplace_back(i, 2);
  pattern.emplace_back(n, nd + 1);
  return absorb_test::random_spd(n, pattern, seed);
}

struct CovarianceCase {
  std::string name;
  int32_t supernodes;
  bool reversed;  // sparse equations eliminated in reverse order
};

TEST(RandomDraw, SampleCovarianceOfManyDrawsIsVarianceTimesInverseOfC) {
  const int32_t n = 8, nd = 3;
  const double v = 2.5;
  const Full m = chain_system(n, nd, 11u);
  oracle::Dense c(n - 1);
  for (int32_t i = 2; i <= n; ++i)
    for (int32_t j = 2; j <= n; ++j) c(i - 1, j - 1) = m(i, j);
  const oracle::Dense cinv = oracle::inverse(c);
  ASSERT_EQ(cinv.n, n - 1);

  for (const CovarianceCase& k : {CovarianceCase{"single pivots", 1, false}, CovarianceCase{"pairs", 0, false},
                                  CovarianceCase{"single pivots, reversed order", 1, true}}) {
    SCOPED_TRACE(k.name);
    mme::seed_draw_stream(lumexa_test::context(), 4242);
    DrawRun d(n, nd, 1, n, v, k.supernodes);
    if (k.reversed) {
      std::vector<int32_t> perm;
      for (int32_t e = n; e > nd; --e) perm.push_back(e);
      d.r.set_order(perm);
    }
    const int draws = 6000;
    std::vector<double> sum(static_cast<std::size_t>(n), 0.0);
    oracle::Dense cross(n - 1);
    for (int s = 0; s < draws; ++s) {
      d.absorb(m);
      for (int32_t i = 2; i <= n; ++i) {
        sum[static_cast<std::size_t>(i - 1)] += d.draw[static_cast<std::size_t>(i - 1)];
        for (int32_t j = 2; j <= n; ++j)
          cross(i - 1, j - 1) += d.draw[static_cast<std::size_t>(i - 1)] * d.draw[static_cast<std::size_t>(j - 1)];
      }
    }
    for (int32_t i = 2; i <= n; ++i) {
      const double sd = std::sqrt(v * cinv(i - 1, i - 1));
      // Mean 0: five standard errors of the mean.
      EXPECT_LT(std::fabs(sum[static_cast<std::size_t>(i - 1)] / draws), 5.0 * sd / std::sqrt(draws)) << "mean " << i;
      for (int32_t j = 2; j <= n; ++j) {
        const double want = v * cinv(i - 1, j - 1);
        const double scale = v * std::sqrt(cinv(i - 1, i - 1) * cinv(j - 1, j - 1));
        // The standard error of a sample covariance is at most sqrt(2/N) times this scale.
        EXPECT_NEAR(cross(i - 1, j - 1) / draws, want, 5.0 * std::sqrt(2.0 / draws) * scale) << i << "," << j;
      }
    }
  }
}

TEST(RandomDraw, SameSeedGivesTheSameDrawAndOnlyTheRangeIsDrawn) {
  const int32_t n = 9, nd = 2;
  const Full m = chain_system(n, nd, 5u);
  auto draw_with = [&](int32_t seed, int32_t low, int32_t high) {
    mme::seed_draw_stream(lumexa_test::context(), seed);
    DrawRun d(n, nd, low, high, 1.0, 0);
    d.absorb(m);
    return d.draw;
  };
  const auto a = draw_with(123, 3, 7);
  const auto b = draw_with(123, 3, 7);
  const auto c = draw_with(124, 3, 7);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (int32_t e = 1; e <= n; ++e) {
    const double x = a[static_cast<std::size_t>(e - 1)];
    if (e > 3 && e <= 7)
      EXPECT_NE(x, 0.0) << e;
    else
      EXPECT_EQ(x, 0.0) << e;
  }

  // The solutions do not depend on the draw.
  DrawRun off(n, nd, 0, 0, 1.0, 0);
  off.absorb(m);
  mme::seed_draw_stream(lumexa_test::context(), 123);
  DrawRun on(n, nd, 1, n, 1.0, 0);
  on.absorb(m);
  EXPECT_EQ(off.r.soln, on.r.soln);
  EXPECT_TRUE(std::all_of(off.draw.begin(), off.draw.end(), [](double x) { return x == -99.0; }));
}

}  // namespace
