#include "engine/model/iteration/centred_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using centred_frame::Packed;

// A 2 x 2 block on years: c the covariate's mean, s its spread; in the structure's order
// (intercept, slope), or (slope, intercept) when the slope leads.
lumexa::CentredSlope block(bool slope_first, double c, double s) {
  lumexa::CentredSlope b;
  b.k11 = slope_first ? 3 : 1;
  b.k21 = 2;
  b.k22 = slope_first ? 1 : 3;
  b.c = c;
  b.s = s;
  b.cholesky = true;
  return b;
}

// A M A' of the symmetric 2 x 2 M, by the full products.
Packed dense_congruence(const double (&a)[2][2], const Packed& m) {
  const double M[2][2] = {{m[0], m[1]}, {m[1], m[2]}};
  double am[2][2] = {}, r[2][2] = {};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) am[i][j] += a[i][k] * M[k][j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) r[i][j] += am[i][k] * a[j][k];
  return {r[0][0], r[1][0], r[1][1]};
}

}  // namespace

// The frame is the covariate taken about its mean in units of its spread, in the structure's own
// order; the factors carried through it stand for A M A', and back through the inverse for M.
TEST(CentredFrame, FactorsStandForTheCentredMatrixBothWays) {
  const double c = 2002.5, s = 4.6;
  // A user's matrix on raw years: intercept variance at year 0 some 4e4, its correlation with
  // the slope within 1e-4 of -1 (the second pivot some 1e-6).
  const Packed user = {40408.0, -20.26, 0.01016};
  for (const bool slope_first : {false, true}) {
    SCOPED_TRACE(slope_first ? "slope first" : "intercept first");
    const Packed m = slope_first ? Packed{user[2], user[1], user[0]} : user;
    const double a[2][2] = {{slope_first ? s : 1.0, slope_first ? 0.0 : c}, {slope_first ? c : 0.0, slope_first ? 1.0 : s}};
    const centred_frame::Frame f = centred_frame::frame_of(block(slope_first, c, s));
    const Packed want = dense_congruence(a, m);
    const Packed got = centred_frame::congruent(f, m);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * std::fabs(want[0] + want[2])) << i;

    const Packed factors = centred_frame::factors_of(m);
    const Packed fc = centred_frame::factors_through(f, factors);
    const Packed mc = centred_frame::matrix_of(fc);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(mc[i], want[i], 1e-9 * std::fabs(want[0] + want[2])) << i;
    EXPECT_GT(fc[0], 0.0);
    EXPECT_GT(fc[2], 0.0);
    const Packed back = centred_frame::factors_through(centred_frame::inverse(f), fc);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], factors[i], 1e-7 * std::fabs(factors[i])) << i;
  }
}

// The factors of A M A' from those of M, by full products in long double: the reference the
// Jacobian is differenced on (on years the map cancels some eight digits).
using Wide = std::array<long double, 3>;
Wide wide_through(const long double (&a)[2][2], const Wide& f) {
  const long double L[2][2] = {{1.0L, 0.0L}, {f[1], 1.0L}};
  long double m[2][2] = {}, al[2][2] = {};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) al[i][j] += a[i][k] * L[k][j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) m[i][j] = al[i][0] * f[0] * al[j][0] + al[i][1] * f[2] * al[j][1];
  const long double l = m[1][0] / m[0][0];
  return {m[0][0], l, m[1][1] - l * m[1][0]};
}

// The Jacobian of the factors' map against central differences at the user's factors of sound
// centred matrices (strongly correlated, uncorrelated, correlated the other way), and its inverse.
TEST(CentredFrame, FactorJacobianMatchesDifferencesAndInverts) {
  const long double c = 2002.5L, s = 4.6L;
  // Centred matrices in the structure's order, on the covariate in units of its spread.
  const Wide centred[] = {{4.0L, -1.38L, 0.21L}, {4.0L, 0.0L, 0.2L}, {0.5L, 0.6L, 1.0L}};
  for (const bool slope_first : {false, true}) {
    const long double a[2][2] = {{slope_first ? s : 1.0L, slope_first ? 0.0L : c},
                                 {slope_first ? c : 0.0L, slope_first ? 1.0L : s}};
    const long double ai[2][2] = {{a[1][1] / s, -a[0][1] / s}, {-a[1][0] / s, a[0][0] / s}};
    const centred_frame::Frame f = centred_frame::frame_of(block(slope_first, static_cast<double>(c), static_cast<double>(s)));
    for (const Wide& g : centred) {
      SCOPED_TRACE(testing::Message() << (slope_first ? "slope first " : "intercept first ") << static_cast<double>(g[1]));
      const long double l = g[1] / g[0];
      const Wide x = wide_through(ai, {g[0], l, g[2] - l * g[1]});
      const Packed xd = {static_cast<double>(x[0]), static_cast<double>(x[1]), static_cast<double>(x[2])};
      const centred_frame::Square3 j = centred_frame::factor_jacobian(f, xd);
      double d[3][3] = {};
      for (int col = 0; col < 3; ++col) {
        const long double h = 1e-7L * std::fabs(x[col]);
        Wide up = x, down = x;
        up[col] += h;
        down[col] -= h;
        const Wide fu = wide_through(a, up), fd = wide_through(a, down);
        for (int row = 0; row < 3; ++row) d[row][col] = static_cast<double>((fu[row] - fd[row]) / (2.0L * h));
      }
      // Each entry against the largest term of its row's linear change, d_rk x_k, taken back to
      // column c's units: an entry far below it is a rounding residue of no weight in the step.
      for (int row = 0; row < 3; ++row) {
        double term = 0.0;
        for (int k = 0; k < 3; ++k) term = std::max(term, std::fabs(d[row][k] * xd[k]));
        for (int col = 0; col < 3; ++col)
          EXPECT_NEAR(j[row][col], d[row][col], std::max(1e-6 * std::fabs(d[row][col]), 1e-8 * term / std::fabs(xd[col])))
              << row << col;
      }
      centred_frame::Square3 ji{};
      ASSERT_TRUE(centred_frame::invert3(j, ji));
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
          double e = 0.0, scale = 0.0;
          for (int m = 0; m < 3; ++m) {
            e += j[r][m] * ji[m][k];
            scale += std::fabs(j[r][m] * ji[m][k]);
          }
          EXPECT_NEAR(e, r == k ? 1.0 : 0.0, 1e-9 * scale) << r << k;
        }
    }
  }
  centred_frame::Square3 out{};
  EXPECT_FALSE(centred_frame::invert3({{{1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, {0.0, 1.0, 1.0}}}, out));
}

namespace {

// A of Gc = A G A' for a matrix over n intercept-and-slope pairs on one covariate (mean c, spread
// s): the intercepts' rows 1..n then the slopes' (or the slopes' first), pair a in rows a, n + a.
std::vector<std::vector<double>> pairs_frame(int n, bool slope_first, double c, double s) {
  std::vector<std::vector<double>> a(2 * n, std::vector<double>(2 * n, 0.0));
  for (int p = 0; p < n; ++p) {
    const int ri = slope_first ? n + p : p, rs = slope_first ? p : n + p;
    a[ri][ri] = 1.0;
    a[ri][rs] = c;
    a[rs][rs] = s;
  }
  return a;
}

// A symmetric q x q matrix with entries of the sizes a matrix on raw years has: intercepts' some
// 1e5, slopes' some 0.01, their covariances the product's square root, each entry distinct.
std::vector<std::vector<double>> year_sized(int q, bool slope_first) {
  std::vector<std::vector<double>> g(q, std::vector<double>(q, 0.0));
  auto size_of = [&](int i) { return (i < q / 2) != slope_first ? 400.0 : 0.1; };
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = size_of(i) * size_of(j) * (i == j ? 1.0 : 0.3 + 0.07 * (i + 2 * j)) * (((i + j) % 3 == 1) ? -1.0 : 1.0);
      g[i][j] = g[j][i] = v;
    }
  return g;
}

std::vector<double> packed_of(const std::vector<std::vector<double>>& g) {
  std::vector<double> p;
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) p.push_back(g[i][j]);
  return p;
}

}  // namespace

// The records of a matrix over two or three pairs cover each of its elements once, and their maps
// (a pair's three elements, the four of the block between two pairs) give A G A' and back.
TEST(CentredFrame, PairRecordsMoveAMatrixOverSeveralPairsToItsCongruence) {
  const double c = 2002.4, s = 4.3;
  for (const int q : {4, 6})
    for (const bool slope_first : {false, true}) {
      SCOPED_TRACE(std::to_string(q) + (slope_first ? " slope first" : " intercept first"));
      const int first = 5;
      const auto g = year_sized(q, slope_first);
      const auto a = pairs_frame(q / 2, slope_first, c, s);
      std::vector<std::vector<double>> want(q, std::vector<double>(q, 0.0));
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j)
          for (int k = 0; k < q; ++k)
            for (int l = 0; l < q; ++l) want[i][j] += a[i][k] * g[k][l] * a[j][l];
      const std::vector<double> user = packed_of(g), centred = packed_of(want);
      std::vector<double> got(user.size(), 0.0), back(user.size(), 0.0);
      std::vector<int> covered(user.size(), 0);
      const auto records = centred_frame::pair_records(first, q, slope_first, c, s);
      ASSERT_EQ(records.size(), static_cast<std::size_t>(q / 2 + (q / 2) * (q / 2 - 1) / 2));
      for (const lumexa::CentredSlope& b : records) {
        EXPECT_EQ(b.first, first);
        EXPECT_EQ(b.order, q);
        const bool cross = b.k12 != 0;
        const std::vector<int32_t> ks = cross ? std::vector<int32_t>{b.k11, b.k12, b.k21, b.k22}
                                              : std::vector<int32_t>{b.k11, b.k21, b.k22};
        const centred_frame::Square4 map = cross ? centred_frame::cross_map(c, s)
                                                 : centred_frame::widened(centred_frame::role_map(c, s));
        const centred_frame::Square4 inv = cross ? centred_frame::cross_map_inverse(c, s)
                                                 : centred_frame::widened(centred_frame::role_map_inverse(c, s));
        for (std::size_t i = 0; i < ks.size(); ++i) {
          const std::size_t e = static_cast<std::size_t>(ks[i] - first);
          ASSERT_LT(e, user.size());
          ++covered[e];
          for (std::size_t j = 0; j < ks.size(); ++j) {
            got[e] += map[i][j] * user[static_cast<std::size_t>(ks[j] - first)];
            back[e] += inv[i][j] * centred[static_cast<std::size_t>(ks[j] - first)];
          }
        }
      }
      for (std::size_t e = 0; e < user.size(); ++e) {
        EXPECT_EQ(covered[e], 1) << e;
        EXPECT_NEAR(got[e], centred[e], 1e-9 * std::fabs(want[0][0])) << e;
        EXPECT_NEAR(back[e], user[e], 1e-9 * std::max(std::fabs(user[e]), 1.0)) << e;
      }
    }
}

// The EM updates' copies of such a matrix: x <- A x and P <- A P A' by the full products.
TEST(CentredFrame, CopiesOfAMatrixOverPairsMoveByTheFullProducts) {
  const double c = -1998.0, s = 0.7;
  for (const bool slope_first : {false, true}) {
    SCOPED_TRACE(slope_first ? "slope first" : "intercept first");
    const int q = 6;
    const auto p = year_sized(q, slope_first);
    const auto a = pairs_frame(q / 2, slope_first, c, s);
    std::vector<double> x0 = {0.3, -0.002, 1.5, 0.01, -0.7, 0.004};
    std::vector<double> x = x0, pev = packed_of(p);
    centred_frame::into_pairs_frame(q, slope_first, c, s, x.data(), pev.data());
    std::vector<std::vector<double>> want(q, std::vector<double>(q, 0.0));
    for (int i = 0; i < q; ++i) {
      double ax = 0.0;
      for (int k = 0; k < q; ++k) ax += a[i][k] * x0[k];
      EXPECT_NEAR(x[i], ax, 1e-12 * std::fabs(c)) << i;
      for (int j = 0; j < q; ++j)
        for (int k = 0; k < q; ++k)
          for (int l = 0; l < q; ++l) want[i][j] += a[i][k] * p[k][l] * a[j][l];
    }
    const std::vector<double> w = packed_of(want);
    double scale = 0.0;
    for (double v : w) scale = std::max(scale, std::fabs(v));
    for (std::size_t e = 0; e < w.size(); ++e) EXPECT_NEAR(pev[e], w[e], 1e-13 * scale) << e;
  }
}
