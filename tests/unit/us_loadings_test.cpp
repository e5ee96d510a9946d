#include "engine/update/us_loadings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

namespace ul = update::us_loadings;

std::size_t pk(int i, int j) { return i >= j ? static_cast<std::size_t>(i * (i + 1) / 2 + j) : pk(j, i); }

// Loadings of order q x r in the given row order, from a fixed list of values (column j zero at
// rows[0..j-1]).
ul::Loadings make(int q, int r, std::vector<int32_t> rows) {
  ul::Loadings f;
  f.q = q;
  f.r = r;
  f.rows = rows;
  f.L.assign(static_cast<std::size_t>(q * r), 0.0);
  const double values[] = {1.3, -0.7, 0.4, 0.9, -1.1, 0.25, 0.6, -0.35, 0.8, 0.15, -0.5, 0.45};
  std::vector<double> x(static_cast<std::size_t>(ul::free_count(q, r)));
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = values[k % 12];
  ul::set_free(f, x.data());
  return f;
}

// L L' element (i, j), straight from the definition.
double llt(const ul::Loadings& f, int i, int j) {
  double s = 0.0;
  for (int k = 0; k < f.r; ++k) s += f.L[static_cast<std::size_t>(k * f.q + i)] * f.L[static_cast<std::size_t>(k * f.q + j)];
  return s;
}

struct Shape {
  int q, r;
  std::vector<int32_t> rows;
};
const Shape kShapes[] = {{2, 1, {0, 1}}, {3, 1, {0, 1, 2}}, {3, 2, {0, 1, 2}}, {3, 2, {2, 0, 1}}, {4, 2, {1, 3, 0, 2}},
                         {4, 3, {0, 1, 2, 3}}};

TEST(UsLoadings, MatrixIsLLTransposedWithTheHairOutsideTheColumns) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.q << " x " << s.r);
    const ul::Loadings f = make(s.q, s.r, s.rows);
    // The trapezoid: column j is zero at the rows of the columns before it.
    for (int j = 0; j < s.r; ++j)
      for (int k = 0; k < j; ++k) EXPECT_EQ(f.L[static_cast<std::size_t>(j * s.q + s.rows[static_cast<std::size_t>(k)])], 0.0);
    const std::size_t np = static_cast<std::size_t>(s.q * (s.q + 1) / 2);
    std::vector<double> g0(np), g(np);
    ul::matrix_of(f, 0.0, g0.data());
    const double h = 1e-3;
    ul::matrix_of(f, h, g.data());
    double trace = 0.0;
    for (double l : f.L) trace += l * l;
    for (int i = 0; i < s.q; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(g0[pk(i, j)], llt(f, i, j), 1e-14);
    // The hair H = G - L L': H L = 0 and tr H = h tr(L'L) (q - r), so H is h tr(L'L) on the
    // complement of the columns.
    double htrace = 0.0;
    for (int i = 0; i < s.q; ++i) htrace += g[pk(i, i)] - g0[pk(i, i)];
    EXPECT_NEAR(htrace, h * trace * (s.q - s.r), 1e-13);
    for (int k = 0; k < s.r; ++k)
      for (int i = 0; i < s.q; ++i) {
        double hl = 0.0;
        for (int j = 0; j < s.q; ++j) hl += (g[pk(i, j)] - g0[pk(i, j)]) * f.L[static_cast<std::size_t>(k * s.q + j)];
        EXPECT_NEAR(hl, 0.0, 1e-14);
      }
  }
}

TEST(UsLoadings, JacobianMatchesCentralDifferences) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.q << " x " << s.r);
    ul::Loadings f = make(s.q, s.r, s.rows);
    const int nf = ul::free_count(s.q, s.r);
    ASSERT_EQ(nf, s.r * s.q - s.r * (s.r - 1) / 2);
    const std::size_t np = static_cast<std::size_t>(s.q * (s.q + 1) / 2);
    const std::vector<double> jac = ul::jacobian(f);
    ASSERT_EQ(jac.size(), np * static_cast<std::size_t>(nf));
    const std::vector<double> x = ul::free_of(f);
    const double e = 1e-6;
    for (int k = 0; k < nf; ++k) {
      std::vector<double> up = x, down = x, gu(np), gd(np);
      up[static_cast<std::size_t>(k)] += e;
      down[static_cast<std::size_t>(k)] -= e;
      ul::Loadings fu = f, fd = f;
      ul::set_free(fu, up.data());
      ul::set_free(fd, down.data());
      ul::matrix_of(fu, 0.0, gu.data());
      ul::matrix_of(fd, 0.0, gd.data());
      for (std::size_t p = 0; p < np; ++p)
        EXPECT_NEAR(jac[p * static_cast<std::size_t>(nf) + static_cast<std::size_t>(k)], (gu[p] - gd[p]) / (2 * e), 1e-8)
            << "element " << p << " by " << k;
    }
  }
}

TEST(UsLoadings, LoadingsOfAMatrixAtRankRGiveItBack) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.q << " x " << s.r);
    const ul::Loadings f = make(s.q, s.r, s.rows);
    const std::size_t np = static_cast<std::size_t>(s.q * (s.q + 1) / 2);
    std::vector<double> g(np), back(np);
    ul::matrix_of(f, 0.0, g.data());
    ul::Loadings got;
    ASSERT_TRUE(ul::loadings_of(g.data(), s.q, s.r, got));
    ul::matrix_of(got, 0.0, back.data());
    for (std::size_t p = 0; p < np; ++p) EXPECT_NEAR(back[p], g[p], 1e-12) << p;
    // Pinned: one column, its largest element positive; more, lower-trapezoidal in the pivot
    // order with positive pivots.
    if (s.r == 1) {
      std::size_t big = 0;
      for (std::size_t i = 1; i < got.L.size(); ++i)
        if (std::fabs(got.L[i]) > std::fabs(got.L[big])) big = i;
      EXPECT_GT(got.L[big], 0.0);
      continue;
    }
    for (int j = 0; j < s.r; ++j) {
      EXPECT_GT(got.L[static_cast<std::size_t>(j * s.q + got.rows[static_cast<std::size_t>(j)])], 0.0);
      for (int k = 0; k < j; ++k) EXPECT_EQ(got.L[static_cast<std::size_t>(j * s.q + got.rows[static_cast<std::size_t>(k)])], 0.0);
    }
    // Asked for more columns than the matrix has: refused.
    if (s.r < s.q) {
      EXPECT_FALSE(ul::loadings_of(g.data(), s.q, s.r + 1, got));
    }
  }
}

TEST(UsLoadings, RanksAndLeadingPart) {
  // Correlation eigenvalues of [[1, c], [c, 1]] are 1 +- c; a third, independent row adds 1.
  struct Case {
    const char* name;
    std::vector<double> g;
    int32_t entry, held;
  };
  const Case cases[] = {
      {"interior", {1.0, 0.5, 1.0, 0.1, 0.2, 2.0}, 3, 3},
      {"one correlation eigenvalue at 5e-4", {1.0, 1.0 - 5e-4, 1.0, 0.0, 0.0, 2.0}, 2, 3},
      {"correlation eigenvalue 2e-3", {1.0, 1.0 - 2e-3, 1.0, 0.0, 0.0, 2.0}, 3, 3},
      {"rank one with a hair", {4.0, 2.0, 1.0 + 1e-6, 6.0, 3.0, 9.0 + 1e-6}, 1, 1},
      {"a variance at zero", {1.0, 0.0, 0.0, 0.3, 0.0, 2.0}, 0, 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(ul::entry_rank(cs.g.data(), 3), cs.entry);
    EXPECT_EQ(ul::held_rank(cs.g.data(), 3), cs.held);
  }
  // G = 3 a a' + 1 b b' + 1e-5 c c' with a, b, c orthonormal: its leading two are 3 a a' + b b'.
  const double a[3] = {2.0 / 3, 2.0 / 3, 1.0 / 3}, b[3] = {-2.0 / 3, 1.0 / 3, 2.0 / 3}, c[3] = {1.0 / 3, -2.0 / 3, 2.0 / 3};
  std::vector<double> g(6), out(6);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) g[pk(i, j)] = 3 * a[i] * a[j] + b[i] * b[j] + 1e-5 * c[i] * c[j];
  ul::leading_part(g.data(), 3, 2, out.data());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(out[pk(i, j)], 3 * a[i] * a[j] + b[i] * b[j], 1e-14);
}

TEST(UsLoadings, SteepestDirectionOutsideTheColumns) {
  // L = e1 (order 3): the complement is spanned by e2, e3, where the scores as a matrix read
  // [[s22, s32 / 2], [s32 / 2, s33]] (an off-diagonal score counts both triangles).
  ul::Loadings f;
  f.q = 3;
  f.r = 1;
  f.rows = {0, 1, 2};
  f.L = {2.0, 0.0, 0.0};
  struct Case {
    std::vector<double> scores;
    double want;
  };
  const Case cases[] = {
      {{5.0, 7.0, 1.0, 7.0, 0.6, 2.0}, 1.5 + std::sqrt(0.25 + 0.09)},  // eigenvalues 1.5 +- sqrt(0.5^2 + 0.3^2)
      {{5.0, 7.0, -1.0, 7.0, 0.0, -2.0}, 0.0},                         // falls every way outside
  };
  for (const Case& cs : cases) {
    std::vector<double> v;
    const double d = ul::steepest_outside(f, cs.scores.data(), v);
    EXPECT_NEAR(d, cs.want, 1e-13);
    if (!(cs.want > 0.0)) continue;
    EXPECT_NEAR(v[0], 0.0, 1e-14);
    EXPECT_NEAR(v[1] * v[1] + v[2] * v[2], 1.0, 1e-14);
    EXPECT_NEAR(cs.scores[2] * v[1] * v[1] + cs.scores[4] * v[1] * v[2] + cs.scores[5] * v[2] * v[2], d, 1e-13);
  }
}

}  // namespace
