// The frame of an intercept-and-slope block in the Kenward-Roger refits: its maps against the
// matrix taken about the covariate's mean, and the information moved into it against a dense
// product when the block's candidates sit at scattered positions of the selection list.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/inference/kr_frame.h"

namespace {

int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

lumexa::CentredSlope block(int32_t k11, int32_t k21, int32_t k22, double c, double s) {
  lumexa::CentredSlope b;
  b.k11 = k11;
  b.k21 = k21;
  b.k22 = k22;
  b.c = c;
  b.s = s;
  return b;
}

TEST(KrFrame, MapsTheMatrixAboutTheMeanAndBack) {
  // G over (intercept, slope) in the user's frame; Gc = T G T', T = [[1, c], [0, s]].
  const double c = 2005.5, s = 8.5;
  const std::array<double, 3> g{41000.0, -20.4, 0.0102};
  const std::vector<inference::kr_frame> f = inference::kr_frames({block(5, 6, 7, c, s)}, 5, 4);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].size, 3);
  EXPECT_EQ(f[0].cand, (std::vector<int32_t>{1, 2, 3}));
  const double gc11 = g[0] + 2 * c * g[1] + c * c * g[2], gc21 = s * (g[1] + c * g[2]), gc22 = s * s * g[2];
  std::array<double, 3> phi{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) phi[i] += f[0].m(i, k) * g[k];
  EXPECT_NEAR(phi[0], gc11, 1e-9 * g[0]);
  EXPECT_NEAR(phi[1], gc21, 1e-12 * std::abs(s * c * g[2]));
  EXPECT_DOUBLE_EQ(phi[2], gc22);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double p = 0.0;
      for (int k = 0; k < 3; ++k) p += f[0].b(i, k) * f[0].m(k, j);
      EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-9) << i << ", " << j;
    }
}

// Two traits' pairs: the block C between them (rows one pair's intercept and slope, columns the
// other's) is a frame of its own, C -> T C T'. Its refits used to step it in the user's frame, where
// a relative step of one element leaves the positive-definite matrices, and the Kenward-Roger df
// of the whole model came out NA.
TEST(KrFrame, TheBlockBetweenTwoPairsMapsToTCTransposedT) {
  const double c = 2003.2, s = 4.6;
  lumexa::CentredSlope b = block(11, 13, 14, c, s);
  b.k12 = 12;
  const std::vector<inference::kr_frame> f = inference::kr_frames({b}, 11, 4);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].size, 4);
  EXPECT_EQ(f[0].cand, (std::vector<int32_t>{1, 2, 3, 4}));
  const double C[2][2] = {{3.1, -0.0016}, {-0.0013, 8.1e-7}}, T[2][2] = {{1.0, c}, {0.0, s}};
  double want[2][2] = {};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) want[i][j] += T[i][k] * C[k][l] * T[j][l];
  const std::array<double, 4> g{C[0][0], C[0][1], C[1][0], C[1][1]};
  for (int i = 0; i < 4; ++i) {
    double phi = 0.0;
    for (int k = 0; k < 4; ++k) phi += f[0].m(i, k) * g[k];
    EXPECT_NEAR(phi, want[i / 2][i % 2], 1e-12 * C[0][0]) << i;
    for (int j = 0; j < 4; ++j) {
      double p = 0.0;
      for (int k = 0; k < 4; ++k) p += f[0].b(i, k) * f[0].m(k, j);
      EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-9) << i << ", " << j;
    }
  }
}

TEST(KrFrame, BlocksOutsideTheCandidatesOrScaledAloneHaveNone) {
  lumexa::CentredSlope scaled = block(2, 0, 3, 0.0, 1.0);
  scaled.q = 4.0e6;
  const struct {
    lumexa::CentredSlope b;
    const char* what;
  } cases[] = {{block(1, 2, 3, 2000.0, 1.0), "an element before the first candidate"},
               {block(4, 5, 6, 2000.0, 1.0), "an element past the last"},
               {scaled, "a slope's variance scaled alone"},
               {block(2, 3, 4, 2000.0, 0.0), "no spread"}};
  for (const auto& cs : cases) EXPECT_TRUE(inference::kr_frames({cs.b}, 2, 4).empty()) << cs.what;
}

TEST(KrFrame, WeightsMoveByTheMapOnTheCandidatesListPositions) {
  // Five list positions; a pair's candidates 3, 4, 5 sit at positions 5, 2, 4, the four elements
  // of a block between two pairs (candidates 3, 4, 5, 1) at positions 5, 2, 4, 1.
  lumexa::CentredSlope cross = block(13, 15, 11, 30.0, 2.0);
  cross.k12 = 14;
  const struct {
    lumexa::CentredSlope b;
    std::vector<int> p;
  } cases[] = {{block(13, 14, 15, 30.0, 2.0), {4, 1, 3}}, {cross, {4, 1, 3, 0}}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.p.size());
    const int32_t q = 5;
    const std::vector<int32_t> list{1, 4, 6, 5, 3};
    std::vector<inference::kr_frame> frames = inference::kr_frames({cs.b}, 11, 6);
    ASSERT_EQ(frames.size(), 1u);
    std::vector<double> dense(q * q);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) dense[i * q + j] = dense[j * q + i] = (i == j ? 10.0 + i : 0.5 + 0.1 * i - 0.3 * j);
    std::vector<double> w(at(q, q));
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= i; ++j) w[at(i, j) - 1] = dense[(i - 1) * q + (j - 1)];
    inference::kr_frame_weights(w, q, list, frames);
    // L: the identity but on the block's positions, where it is the frame's map.
    std::vector<double> L(q * q, 0.0);
    for (int i = 0; i < q; ++i) L[i * q + i] = 1.0;
    const int n = static_cast<int>(cs.p.size());
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) L[cs.p[i] * q + cs.p[k]] = frames[0].m(i, k);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) {
        double e = 0.0;
        for (int k = 0; k < q; ++k)
          for (int l = 0; l < q; ++l) e += L[i * q + k] * dense[k * q + l] * L[j * q + l];
        EXPECT_NEAR(w[at(i + 1, j + 1) - 1], e, 1e-9 * std::max(1.0, std::abs(e))) << i + 1 << ", " << j + 1;
      }
    // A candidate missing from the list leaves the weights alone.
    std::vector<double> before = w;
    inference::kr_frame_weights(w, q, {2, 4, 6, 2, 3}, frames);
    EXPECT_EQ(w, before);
  }
}

TEST(KrFrame, WeightsMoveByAFrameWiderThanFour) {
  // The factors of a Cholesky matrix over two pairs are one frame of ten; here five candidates at
  // scattered positions of a list of six, the map a dense non-symmetric matrix.
  const int32_t q = 6;
  const std::vector<int32_t> list{7, 2, 9, 4, 8, 3};
  inference::kr_frame f;
  f.size = 5;
  f.cand = {3, 9, 4, 8, 2};
  const std::vector<int> p{5, 2, 3, 4, 1};  // 0-based list positions of the candidates
  f.map.assign(25, 0.0);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 5; ++k) f.map[i * 5 + k] = (i == k ? 2.0 + i : 0.0) + 0.1 * (i + 1) - 0.07 * (k + 2) * (i % 2 ? 1 : -1);
  std::vector<double> dense(q * q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) dense[i * q + j] = dense[j * q + i] = (i == j ? 10.0 + i : 0.5 + 0.1 * i - 0.3 * j);
  std::vector<double> w(at(q, q));
  for (int i = 1; i <= q; ++i)
    for (int j = 1; j <= i; ++j) w[at(i, j) - 1] = dense[(i - 1) * q + (j - 1)];
  inference::kr_frame_weights(w, q, list, {f});
  std::vector<double> L(q * q, 0.0);
  for (int i = 0; i < q; ++i) L[i * q + i] = 1.0;
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 5; ++k) L[p[i] * q + p[k]] = f.m(i, k);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) {
      double e = 0.0;
      for (int k = 0; k < q; ++k)
        for (int l = 0; l < q; ++l) e += L[i * q + k] * dense[k * q + l] * L[j * q + l];
      EXPECT_NEAR(w[at(i + 1, j + 1) - 1], e, 1e-9 * std::max(1.0, std::abs(e))) << i + 1 << ", " << j + 1;
    }
}

}  // namespace
