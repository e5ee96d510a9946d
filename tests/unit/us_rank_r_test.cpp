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

// A 3 x 3 US matrix (parameters 1..6) and one more variance.
struct Order3 : us_block_fixture::UsBlock {
  Order3(std::vector<double> g, std::vector<double> s) : UsBlock(3, std::move(g), std::move(s)) {}
};

// The unit vector orthogonal to both columns of a 3 x 2 L (their cross product).
std::vector<double> normal(const double L[3][2]) {
  std::vector<double> w = {L[1][0] * L[2][1] - L[2][0] * L[1][1], L[2][0] * L[0][1] - L[0][0] * L[2][1],
                           L[0][0] * L[1][1] - L[1][0] * L[0][1]};
  const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  for (double& x : w) x /= n;
  return w;
}

// L L' + e w w', packed (1,1), (2,1), (2,2), (3,1), (3,2), (3,3), then the other variance.
std::vector<double> at_rank_two(const double L[3][2], double e, double other) {
  const std::vector<double> w = normal(L);
  std::vector<double> g;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) g.push_back(L[i][0] * L[j][0] + L[i][1] * L[j][1] + e * w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)]);
  g.push_back(other);
  return g;
}

double trace(const double L[3][2]) {
  double t = 0.0;
  for (int i = 0; i < 3; ++i) t += L[i][0] * L[i][0] + L[i][1] * L[i][1];
  return t;
}

using us_block_fixture::solve;

// Rows in the order the pivots take them (largest remaining variance first: 0, 1, 2).
const double kL[3][2] = {{1.2, 0.0}, {0.5, 0.4}, {0.3, -0.2}};

// A cycle repeated after the likelihood fell (the loop's step size 0.1) takes a tenth of the step:
// it used to take the same step again, which fell the same way until the exceptions ran out.
TEST(UsRankR, StepIsNewtonOnTheTrapezoidWithTheScoreCurvature) {
  for (const double stepsz : {1.0, 0.1}) {
    SCOPED_TRACE(stepsz);
    const std::vector<double> g = at_rank_two(kL, update::kHair * trace(kL), 0.8);
    const std::vector<double> s = {0.03, -0.02, 0.01, 0.015, -0.01, -0.02, 0.01};
    Order3 f(g, s);
    f.c.kept.rank_one = {1};
    f.c.progress = 0.05;  // not yet settled: the score along w w' is not judged for a release
    f.c.stepsz = stepsz;
    ASSERT_TRUE(update::us_rank_one_update(f.c));
    EXPECT_EQ(f.c.kept.rank_one, std::vector<int32_t>{1});
    // theta = (L11, L21, L31, L22, L32, g7). dG_ab / dL_ij = [a = i] L_bj + L_aj [b = i].
    const int ri[5] = {0, 1, 2, 1, 2}, cj[5] = {0, 0, 0, 1, 1};
    const int pa[6] = {0, 1, 1, 2, 2, 2}, pb[6] = {0, 0, 1, 0, 1, 2};
    double J[7][6] = {};
    for (int e = 0; e < 6; ++e)
      for (int k = 0; k < 5; ++k)
        J[e][k] = (pa[e] == ri[k] ? kL[pb[e]][cj[k]] : 0.0) + (pb[e] == ri[k] ? kL[pa[e]][cj[k]] : 0.0);
    J[6][5] = 1.0;
    // The scores as a symmetric matrix; the curvature of L L' along two elements of one column is 2 M.
    double M[3][3];
    for (int e = 0; e < 6; ++e) M[pa[e]][pb[e]] = M[pb[e]][pa[e]] = pa[e] == pb[e] ? s[e] : 0.5 * s[e];
    std::vector<double> H(36, 0.0), b(6, 0.0);
    for (int r = 0; r < 6; ++r) {
      for (int i = 0; i < 7; ++i) b[r] += J[i][r] * s[i];
      for (int q = 0; q < 6; ++q) {
        for (int i = 0; i < 7; ++i)
          for (int k = 0; k < 7; ++k) H[r * 6 + q] += J[i][r] * Order3::a(i + 1, k + 1) * J[k][q];
        if (r < 5 && q < 5 && cj[r] == cj[q]) H[r * 6 + q] -= 2.0 * M[ri[r]][ri[q]];
      }
    }
    std::vector<double> d = solve(H, b);
    for (double& x : d) x *= stepsz;
    double L[3][2] = {{kL[0][0] + d[0], 0.0}, {kL[1][0] + d[1], kL[1][1] + d[3]}, {kL[2][0] + d[2], kL[2][1] + d[4]}};
    const std::vector<double> want = at_rank_two(L, update::kHair * trace(L), 0.8 + d[5]);
    for (int e = 0; e < 7; ++e)
      EXPECT_NEAR(f.gamma[static_cast<std::size_t>(e)], want[static_cast<std::size_t>(e)], 1e-13) << e;
    EXPECT_NEAR(f.step[6], d[5], 1e-13);
    EXPECT_EQ(f.c.stepsz, 1.0);
  }
}

TEST(UsRankR, WhenTheMatrixJoinsAndLeaves) {
  // The score along w w', w normal to the columns: s' vec(w w'), the off-diagonal scores once.
  const std::vector<double> w = normal(kL);
  std::vector<double> inward(7, 0.0);
  for (int i = 0, e = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j, ++e) inward[static_cast<std::size_t>(e)] = (i == j ? 2.0 : 4.0) * w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)];
  std::vector<double> outward = inward;
  for (double& x : outward) x = -x;
  const double hair = update::kHair * trace(kL);
  struct Case {
    const char* name;
    std::vector<double> g;
    bool listed;
    double progress;
    std::vector<double> score;
    bool taken, stays;
    // The share of each element the last update moved it by (0: held where it was).
    double moved = 0.0;
  };
  // The Newton step of `outward` takes 0.45 off along w w', where the matrix of the 1.3e-2 cases
  // has its eigenvalue of 5e-3: the stepped matrix has an eigenvalue of -0.46, a step a full update
  // held inside positive definiteness cannot follow.
  const Case cases[] = {
      // Correlation eigenvalues 2.7e-5 and 1.3e-2.
      {"correlation eigenvalue at the boundary, settled", at_rank_two(kL, 1e-5, 0.8), false, 1e-5, outward, true, true},
      {"correlation eigenvalue at the boundary, still moving", at_rank_two(kL, 1e-5, 0.8), false, 0.05, outward, false, false},
      // 2.7e-9: the full update's steps from there are not to be trusted, settled or not.
      {"correlation eigenvalue all but 0, still moving", at_rank_two(kL, 1e-9, 0.8), false, 0.05, outward, true, true},
      {"correlation eigenvalue 1.3e-2, settled, moving", at_rank_two(kL, 5e-3, 0.8), false, 1e-5, outward, false, false, 0.3},
      {"correlation eigenvalue 1.3e-2, held short of the boundary", at_rank_two(kL, 5e-3, 0.8), false, 1e-5, outward, true, true},
      {"correlation eigenvalue 1.3e-2, held, the step inwards", at_rank_two(kL, 5e-3, 0.8), false, 1e-5, inward, false, false},
      {"correlation eigenvalue 1.3e-2, held, still moving", at_rank_two(kL, 5e-3, 0.8), false, 0.05, outward, false, false},
      {"at rank two, score outwards", at_rank_two(kL, hair, 0.8), true, 1e-5, outward, true, true},
      {"at rank two, score inwards", at_rank_two(kL, hair, 0.8), true, 1e-5, inward, true, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Order3 f(cs.g, cs.score);
    for (int e = 0; e < 6; ++e) f.gamprev[static_cast<std::size_t>(e)] = cs.g[static_cast<std::size_t>(e)] * (1.0 - cs.moved);
    f.c.progress = cs.progress;
    if (cs.listed) f.c.kept.rank_one = {1};
    f.rgmstr[4] = 7;  // the variance structures mark a nearly singular matrix at its boundary
    EXPECT_EQ(update::us_rank_one_update(f.c), cs.taken);
    EXPECT_EQ(f.c.kept.rank_one == std::vector<int32_t>{1}, cs.stays);
    if (!cs.taken) {
      for (int e = 0; e < 6; ++e) EXPECT_EQ(f.gamma[static_cast<std::size_t>(e)], cs.g[static_cast<std::size_t>(e)]);
      continue;
    }
    if (cs.stays) {
      EXPECT_EQ(f.c.kept.rank_one_forms, (std::vector<int32_t>{2, 0, 1, 2}));
      if (cs.listed) continue;
      // Joining, the matrix only moves onto its form: the AI matrix and scores of the full form
      // describe the barrier it met, and a step from them went far off. The other variance waits
      // too, and the cycle does not count.
      const std::vector<double> want = at_rank_two(kL, hair, 0.8);
      for (int e = 0; e < 7; ++e)
        EXPECT_NEAR(f.gamma[static_cast<std::size_t>(e)], want[static_cast<std::size_t>(e)], 1e-12) << e;
      EXPECT_GE(f.c.largest_change, 2);
      continue;
    }
    // Given back w w' by its Newton length t = s_w / (v' A v), v = vec(w w'): inside, free, and
    // the cycle does not count.
    std::vector<double> v;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) v.push_back(w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)]);
    double sw = 0.0, a = 0.0;
    for (int i = 0; i < 6; ++i) {
      sw += cs.score[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
      for (int k = 0; k < 6; ++k) a += v[static_cast<std::size_t>(i)] * Order3::a(i + 1, k + 1) * v[static_cast<std::size_t>(k)];
    }
    for (int e = 0; e < 6; ++e)
      EXPECT_NEAR(f.gamma[static_cast<std::size_t>(e)], cs.g[static_cast<std::size_t>(e)] + sw / a * v[static_cast<std::size_t>(e)], 1e-13);
    EXPECT_EQ(f.rgmstr[4], 3);
    EXPECT_EQ(f.c.kept.rank_one_releases, 1);
    EXPECT_GE(f.c.largest_change, 100);
    EXPECT_EQ(f.gamma[6], 0.8);
  }
}

}  // namespace
