#include "engine/update/us_rank_one.h"
#include "test_context.h"
#include "us_block_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

using lumexa::View1;
using lumexa::View2;

// A 2 x 2 US matrix (parameters 1..3) and one more variance.
struct Fixture : us_block_fixture::UsBlock {
  Fixture(std::vector<double> g, std::vector<double> s) : UsBlock(2, std::move(g), std::move(s)) {}
};

// G = l l' plus the hair along the unit vector orthogonal to l.
std::vector<double> rank_one(double l1, double l2) {
  const double h = update::kHair;
  return {l1 * l1 + h * l2 * l2, l1 * l2 - h * l1 * l2, l2 * l2 + h * l1 * l1};
}

using us_block_fixture::solve;

TEST(UsRankOne, StepOnTheLoadingsIsGaussNewtonOnGEqualsLLTransposed) {
  // Loadings (1.2, 0.5); the fourth parameter a variance of 0.8.
  const double l1 = 1.2, l2 = 0.5;
  std::vector<double> g = rank_one(l1, l2);
  g.push_back(0.8);
  // The score along the direction orthogonal to l is negative: the boundary stands.
  Fixture f(g, {0.05, -0.02, -0.03, 0.01});
  f.c.kept.rank_one = {1};
  ASSERT_TRUE(update::us_rank_one_update(f.c));
  // theta = (l1, l2, g4): dG/dl by element, then J' A J delta = J' s.
  const double J[4][3] = {{2 * l1, 0, 0}, {l2, l1, 0}, {0, 2 * l2, 0}, {0, 0, 1}};
  std::vector<double> M(9, 0.0), b(3, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 4; ++i) b[r] += J[i][r] * f.score[static_cast<std::size_t>(i)];
    for (int q = 0; q < 3; ++q)
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) M[static_cast<std::size_t>(r * 3 + q)] += J[i][r] * Fixture::a(i + 1, k + 1) * J[k][q];
  }
  const std::vector<double> d = solve(M, b);
  const std::vector<double> want = rank_one(l1 + d[0], l2 + d[1]);
  for (int e = 0; e < 3; ++e) EXPECT_NEAR(f.gamma[static_cast<std::size_t>(e)], want[static_cast<std::size_t>(e)], 1e-13) << e;
  EXPECT_NEAR(f.gamma[3], 0.8 + d[2], 1e-13);
  // Still at rank one, the step handed back as the change, and small enough to count as settled.
  EXPECT_EQ(f.c.kept.rank_one, std::vector<int32_t>{1});
  EXPECT_NEAR(f.step[3], d[2], 1e-13);
  EXPECT_EQ(f.gamprev[3], 0.8);
  EXPECT_EQ(f.c.pass_count, 0);
  EXPECT_EQ(f.c.stepsz, 1.0);
}

TEST(UsRankOne, TheCycleCountsOnlyOnceAStepGainsNoMoreThanTheTolerance) {
  // Steps far below 2 % of their standard errors either way: the first still promises some 1e-7
  // of log-likelihood, the second some 1e-11.
  struct Case {
    double s;
    bool counts;
  };
  for (const Case cs : {Case{1e-3, false}, Case{1e-5, true}}) {
    SCOPED_TRACE(cs.s);
    std::vector<double> g = rank_one(1.2, 0.5);
    g.push_back(0.8);
    Fixture f(g, {cs.s, 0.0, 0.0, cs.s});
    f.c.kept.rank_one = {1};
    ASSERT_TRUE(update::us_rank_one_update(f.c));
    EXPECT_EQ(f.c.largest_change < 2, cs.counts);
  }
}

TEST(UsRankOne, WhenTheMatrixJoinsAndLeaves) {
  struct Case {
    const char* name;
    std::vector<double> g;  // the matrix's elements
    bool listed;
    double progress;
    std::vector<double> score;
    bool taken;                 // the rank-one update ran
    bool stays;                 // and the matrix is still at rank one after it
  };
  const double r = 1.0 - 5e-4;  // a correlation past the entry
  const std::vector<double> inward = {0.0, 0.0, 2.0, 0.0};  // points into the interior along w
  const Case cases[] = {
      {"correlation at the boundary, settled", {1.0, r * 0.5, 0.25}, false, 1e-5, {0.01, 0.0, 0.0, 0.0}, true, true},
      {"correlation at the boundary, still moving", {1.0, r * 0.5, 0.25}, false, 0.05, {0.01, 0.0, 0.0, 0.0}, false, false},
      {"correlation 0.998, settled", {1.0, 0.998 * 0.5, 0.25}, false, 1e-5, {0.01, 0.0, 0.0, 0.0}, false, false},
      {"at rank one, score outwards", rank_one(1.0, 0.5), true, 1e-5, {0.0, 0.0, -2.0, 0.0}, true, true},
      {"at rank one, score inwards", rank_one(1.0, 0.5), true, 1e-5, inward, true, false},
      {"at rank one, score inwards, still moving", rank_one(1.0, 0.5), true, 0.05, inward, true, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<double> g = cs.g;
    g.push_back(0.8);
    Fixture f(g, cs.score);
    f.c.progress = cs.progress;
    if (cs.listed) f.c.kept.rank_one = {1};
    f.rgmstr[1] = 7;  // the variance structures mark a nearly singular matrix at its boundary
    EXPECT_EQ(update::us_rank_one_update(f.c), cs.taken);
    EXPECT_EQ(f.c.kept.rank_one == std::vector<int32_t>{1}, cs.stays);
    if (!cs.taken) {
      for (int e = 0; e < 3; ++e) EXPECT_EQ(f.gamma[static_cast<std::size_t>(e)], cs.g[static_cast<std::size_t>(e)]);
      continue;
    }
    if (cs.stays) continue;
    // Given back the direction w orthogonal to l, by its Newton length t = s_w / (v' A v),
    // v = (w1^2, w1 w2, w2^2): the matrix is inside, free, and the cycle does not count.
    const double n = std::hypot(1.0, 0.5), w1 = -0.5 / n, w2 = 1.0 / n;
    const double v[3] = {w1 * w1, w1 * w2, w2 * w2};
    double sw = 0.0, a = 0.0;
    for (int i = 0; i < 3; ++i) {
      sw += cs.score[static_cast<std::size_t>(i)] * v[i];
      for (int k = 0; k < 3; ++k) a += v[i] * Fixture::a(i + 1, k + 1) * v[k];
    }
    const std::vector<double> base = rank_one(1.0, 0.5);
    for (int e = 0; e < 3; ++e)
      EXPECT_NEAR(f.gamma[static_cast<std::size_t>(e)], base[static_cast<std::size_t>(e)] + sw / a * v[e], 1e-14);
    EXPECT_EQ(f.rgmstr[1], 3);
    EXPECT_EQ(f.c.kept.rank_one_releases, 1);
    EXPECT_GE(f.c.largest_change, 100);
    EXPECT_EQ(f.gamma[3], 0.8);
  }
}

}  // namespace
