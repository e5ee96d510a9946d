#include "engine/fit/scales_back.h"
#include "engine/fit/trait_scales.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(TraitScales, APowerOfTwoNearTheSpread) {
  // Sample standard deviation 1.135: unit 1 keeps 1; the same values in other units take the
  // power of two nearest their spread, so the division is exact.
  const std::vector<double> base = {21.3, 22.8, 20.6, 20.7, 19.9, 23.1, 21.0, 22.2};
  auto scaled = [&](double c) {
    std::vector<double> v = base;
    for (double& x : v) x *= c;
    return v;
  };
  struct Case {
    double unit, scale;
  } cases[] = {{1.0, 1.0}, {1e-3, std::ldexp(1.0, -10)}, {1e4, std::ldexp(1.0, 13)}, {1.5, 2.0}, {0.4, 0.5}};
  for (const Case& c : cases) EXPECT_EQ(trait_scales::scale_of(scaled(c.unit)), c.scale) << c.unit;
  EXPECT_EQ(trait_scales::scale_of({}), 1.0);
  EXPECT_EQ(trait_scales::scale_of({5.0}), 1.0);
  EXPECT_EQ(trait_scales::scale_of({3.0, 3.0, 3.0}), 1.0);
}

// Dense symmetric positive definite algebra for the REML check below.
using Mat = std::vector<std::vector<double>>;

Mat cholesky(const Mat& a) {
  const std::size_t n = a.size();
  Mat l(n, std::vector<double>(n, 0.0));
  for (std::size_t j = 0; j < n; ++j) {
    double s = a[j][j];
    for (std::size_t k = 0; k < j; ++k) s -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < n; ++i) {
      double u = a[i][j];
      for (std::size_t k = 0; k < j; ++k) u -= l[i][k] * l[j][k];
      l[i][j] = u / l[j][j];
    }
  }
  return l;
}

std::vector<double> solve(const Mat& l, std::vector<double> b) {
  const std::size_t n = l.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] -= l[i][k] * b[k];
    b[i] /= l[i][i];
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) b[i] -= l[k][i] * b[k];
    b[i] /= l[i][i];
  }
  return b;
}

double log_det(const Mat& l) {
  double s = 0.0;
  for (std::size_t i = 0; i < l.size(); ++i) s += 2.0 * std::log(l[i][i]);
  return s;
}

// -2 REML log-likelihood less its constant: log|V| + log|X'V^-1 X| + y'Py, X of full rank.
double reml(const std::vector<double>& y, const Mat& X, const Mat& V) {
  const Mat L = cholesky(V);
  const std::size_t n = y.size(), p = X.empty() ? 0 : X[0].size();
  std::vector<std::vector<double>> vx(p);
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = X[i][j];
    vx[j] = solve(L, col);
  }
  const std::vector<double> vy = solve(L, y);
  Mat xvx(p, std::vector<double>(p, 0.0));
  std::vector<double> xvy(p, 0.0);
  double yvy = 0.0;
  for (std::size_t i = 0; i < n; ++i) yvy += y[i] * vy[i];
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t i = 0; i < n; ++i) xvy[a] += X[i][a] * vy[i];
    for (std::size_t b = 0; b < p; ++b)
      for (std::size_t i = 0; i < n; ++i) xvx[a][b] += X[i][a] * vx[b][i];
  }
  const Mat lx = cholesky(xvx);
  const std::vector<double> beta = solve(lx, xvy);
  double fitted = 0.0;
  for (std::size_t a = 0; a < p; ++a) fitted += xvy[a] * beta[a];
  return log_det(L) + log_det(lx) + yvy - fitted;
}

TEST(TraitScales, LoglikShiftIsTheRemlJacobianWithMissingTraitsAndAnAliasedColumn) {
  // Six units of two traits, unit u's residual R across its present traits. Trait 2 is missing on
  // units 2 and 5 and unit 4 has neither; trait 2's second column (a covariate) is nonzero only on
  // unit 5, whose trait 2 is missing, so it is aliased: p_2 is 1, not 2. Trait 1 has an intercept
  // and a covariate. The user's data are the fit's with trait t times c_t.
  const double R[2][2] = {{1.3, 0.4}, {0.4, 0.9}};
  const double y1[6] = {1.2, 0.3, -0.7, 0.0, 2.1, 0.8}, y2[6] = {0.5, 0.0, 1.4, 0.0, 0.0, -0.6};
  const double x[6] = {0.1, -1.2, 0.4, 0.0, 0.9, 2.0};
  const bool has1[6] = {true, true, true, false, true, true}, has2[6] = {true, false, true, false, false, true};
  const double c[2] = {std::ldexp(1.0, 3), 1e-3};
  auto stacked = [&](bool user, std::vector<double>& y, Mat& X, Mat& V) {
    struct Rec { int unit, trait; };
    std::vector<Rec> recs;
    for (int u = 0; u < 6; ++u) {
      if (has1[u]) recs.push_back({u, 0});
      if (has2[u]) recs.push_back({u, 1});
    }
    const std::size_t n = recs.size();
    y.assign(n, 0.0);
    X.assign(n, std::vector<double>(3, 0.0));  // trait 1 intercept and x, trait 2 intercept
    V.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
      const Rec& a = recs[i];
      const double s = user ? c[a.trait] : 1.0;
      y[i] = s * (a.trait == 0 ? y1[a.unit] : y2[a.unit]);
      if (a.trait == 0) {
        X[i][0] = 1.0;
        X[i][1] = x[a.unit];
      } else {
        X[i][2] = 1.0;  // trait 2's covariate column is all zero here: left out of the rank
      }
      for (std::size_t j = 0; j < n; ++j) {
        const Rec& b = recs[j];
        if (a.unit == b.unit) V[i][j] = R[a.trait][b.trait] * (user ? c[a.trait] * c[b.trait] : 1.0);
      }
    }
  };
  std::vector<double> y, yu;
  Mat X, Xu, V, Vu;
  stacked(false, y, X, V);
  stacked(true, yu, Xu, Vu);
  const double fit = -0.5 * reml(y, X, V), user = -0.5 * reml(yu, Xu, Vu);
  const double shift = scales_back::loglik_shift({c[0], c[1]}, {5, 3}, {2, 1});
  EXPECT_NEAR(user, fit - shift, 1e-10);
  // Counting trait 2's aliased column would miss by log c_2.
  EXPECT_GT(std::fabs(user - (fit - scales_back::loglik_shift({c[0], c[1]}, {5, 3}, {2, 2}))), 1.0);
}

}  // namespace
