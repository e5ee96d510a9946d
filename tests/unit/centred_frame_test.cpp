#include "engine/model/iteration/centred_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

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
