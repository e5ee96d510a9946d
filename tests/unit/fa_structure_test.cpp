#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/varstruct/positive_definiteness.h"
#include "engine/varstruct/xfa_fixing_rows.h"
#include "varstruct_dense.h"

using vsd::Mat;

namespace {

constexpr int32_t kFacv = 13, kXfa = 15;

Mat packed_at(const vsd::Harness& h, int64_t pos, int d) {
  Mat m(d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = h.w(pos + i * (i - 1) / 2 + j - 1);
  return m;
}

// L L' + diag(psi) with L (p x k) column by column.
Mat fa_matrix(const std::vector<double>& L, const std::vector<double>& psi, int k) {
  const int p = static_cast<int>(psi.size());
  Mat m(p);
  for (int i = 1; i <= p; ++i)
    for (int j = 1; j <= p; ++j) {
      for (int f = 0; f < k; ++f) m(i, j) += L[f * p + i - 1] * L[f * p + j - 1];
      if (i == j) m(i, i) += psi[i - 1];
    }
  return m;
}

}  // namespace

// The worked example: loadings (1, 1, 1) and psi (1, 1, 1).
TEST(FactorAnalyticStructure, CovarianceFormWorkedExample) {
  vsd::Harness h(6, 1);
  h.describe(1, 3, 6, kFacv, 1, 1);
  h.entry(8, 1) = 1;
  h.gamma = {1, 1, 1, 1, 1, 1};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  const Mat S = packed_at(h, h.srec_w(3, 1), 3), Si = packed_at(h, h.srec_w(6, 1), 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_DOUBLE_EQ(S(i, j), i == j ? 2.0 : 1.0);
      EXPECT_NEAR(Si(i, j), i == j ? 0.75 : -0.25, 1e-14);
    }
  EXPECT_NEAR(h.sldet[0], std::log(4.0), 1e-13);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(h.gtrace[j], 0.5, 1e-14);
    EXPECT_NEAR(h.gtrace[3 + j], 0.75, 1e-14);
    EXPECT_EQ(h.prec_w(1, j + 1), 13001 + j);
    EXPECT_EQ(h.prec_w(6, j + 1), -h.srec_w(6, 1));
    EXPECT_EQ(h.prec_w(1, 4 + j), 101 + j);
    EXPECT_EQ(h.prec_w(4, 4 + j), 1000 + (j + 1) * (j + 2) / 2);
  }
  // The parameters follow the matrix, where the loading rows read them.
  for (int t = 0; t < 6; ++t) EXPECT_EQ(h.w(h.srec_w(3, 1) + 6 + t), 1.0);
  EXPECT_EQ(h.a.nfafix, 0);
}

// Two factors: the matrix, inverse and log-determinant against dense ones, and each trace
// against the derivative of log|Sigma|.
TEST(FactorAnalyticStructure, CovarianceFormTracesAreLogDeterminantDerivatives) {
  const std::vector<double> L = {0.9, -0.4, 1.2, 0.3, 0.0, 0.5, -0.7, 0.8};
  const std::vector<double> psi = {0.6, 0.9, 0.4, 1.1};
  std::vector<double> x = L;
  x.insert(x.end(), psi.begin(), psi.end());
  vsd::Harness h(12, 1);
  h.describe(1, 4, 12, kFacv, 1, 2);
  h.entry(8, 1) = 1;
  h.gamma = x;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  const Mat S = fa_matrix(L, psi, 2);
  EXPECT_LT(vsd::rel_diff(packed_at(h, h.srec_w(3, 1), 4), S), 1e-15);
  EXPECT_LT(vsd::rel_diff(packed_at(h, h.srec_w(6, 1), 4), vsd::inverse(S)), 1e-12);
  EXPECT_NEAR(h.sldet[0], vsd::logdet(S), 1e-12);
  EXPECT_EQ(h.a.nfafix, 1);
  for (int j = 0; j < 12; ++j) {
    std::vector<double> up = x, dn = x;
    up[j] += 1e-6;
    dn[j] -= 1e-6;
    const auto split = [](const std::vector<double>& v, std::vector<double>& l, std::vector<double>& s) {
      l.assign(v.begin(), v.begin() + 8);
      s.assign(v.begin() + 8, v.end());
    };
    std::vector<double> lu, su, ld, sd;
    split(up, lu, su);
    split(dn, ld, sd);
    const double dlog = (vsd::logdet(fa_matrix(lu, su, 2)) - vsd::logdet(fa_matrix(ld, sd, 2))) / 2e-6;
    EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(j)], dlog, 1e-7) << "parameter " << j + 1;
  }
}

// A packed unstructured start of order 4 asking for 3 factors keeps one: four loadings, four
// variances, and the two slots left over fixed at 0.
TEST(FactorAnalyticStructure, UnstructuredStartIsReducedToOneFactor) {
  vsd::Harness h(10, 1);
  h.describe(1, 4, 10, kFacv, 1, 3);
  h.entry(8, 1) = 0;
  h.a.kiter = 1;
  h.gamma = {2.0, 0.8, 1.5, 0.6, 0.5, 1.8, 0.7, 0.4, 0.6, 1.2};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.entry(6, 1), 1);
  EXPECT_EQ(h.entry(2, 1), 8);
  for (int t = 8; t < 10; ++t) {
    EXPECT_EQ(h.gamma[t], 0.0);
    EXPECT_EQ(h.gcon[t], 4);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(h.gtype[4 + i], 1);
    EXPECT_GT(h.gamma[4 + i], 0.0);
  }
}

// The extended form of p = 3 variables and one factor: G = [L L' + Psi, L; L', 1] and its inverse
// in closed form, log|G| = sum log psi; a specific variance of exactly 0 adds no inverse or log
// term, is counted in entry 7, and its variable's loading rows are marked by a negative scaling.
TEST(FactorAnalyticStructure, ExtendedFormInverseAndZeroSpecificVariance) {
  const std::vector<double> lam = {0.8, -0.5, 1.1};
  for (const double psi1 : {0.7, 0.0}) {
    SCOPED_TRACE(psi1);
    const std::vector<double> psi = {psi1, 0.4, 0.9};
    vsd::Harness h(6, 1);
    h.describe(1, 4, 6, kXfa, 1, 1);
    h.entry(5, 1) = 6;
    h.gamma = {psi[0], psi[1], psi[2], lam[0], lam[1], lam[2]};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Mat G(4);
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) G(i, j) = lam[i - 1] * lam[j - 1] + (i == j ? psi[i - 1] : 0.0);
      G(i, 4) = G(4, i) = lam[i - 1];
    }
    G(4, 4) = 1.0;
    EXPECT_LT(vsd::rel_diff(packed_at(h, h.srec_w(3, 1), 4), G), 1e-15);
    const Mat Gi = packed_at(h, h.srec_w(6, 1), 4);
    double last = 1.0, ld = 0.0;
    for (int i = 0; i < 3; ++i)
      if (psi[i] != 0.0) {
        last += lam[i] * lam[i] / psi[i];
        ld += std::log(psi[i]);
      }
    EXPECT_NEAR(Gi(4, 4), last, 1e-14);
    EXPECT_NEAR(h.sldet[0], ld, 1e-14);
    if (psi1 != 0.0) {
      EXPECT_LT(vsd::rel_diff(Gi, vsd::inverse(G)), 1e-12);
      EXPECT_NEAR(h.sldet[0], vsd::logdet(G), 1e-12);
      EXPECT_EQ(h.entry(7, 1), 0);
      EXPECT_EQ(h.prec_w(1, 1), 101);
      EXPECT_EQ(h.prec_w(4, 1), 15001);
      EXPECT_EQ(h.prec_w(2, 4), 3);
    } else {
      EXPECT_EQ(Gi(1, 1), 0.0);
      EXPECT_EQ(Gi(1, 4), 0.0);
      EXPECT_EQ(h.entry(7, 1), 1);
      EXPECT_EQ(h.prec_w(1, 1), -1);
      EXPECT_EQ(h.prec_w(4, 1), -1);
      EXPECT_EQ(h.prec_w(2, 4), -3);
      EXPECT_EQ(h.gtrace[0], 0.0);
    }
    for (int i = 2; i <= 3; ++i) EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(i - 1)], 1.0 / psi[i - 1], 1e-15);
    for (int j = 3; j < 6; ++j) {
      EXPECT_EQ(h.gtrace[static_cast<std::size_t>(j)], 0.0);
      EXPECT_EQ(h.prec_w(1, j + 1), 15001 + j);
    }
  }
}

// A specific variance that has become a negligible share of its variable's variance (below 1e-5
// of lambda^2 + psi, or 1e-4 when the variance carries a mark) is set to exactly 0 during the
// iterations and the equations are asked to be reordered; the release mode frees a zeroed one.
TEST(FactorAnalyticStructure, ExtendedFormZeroesAndReleasesShrunkSpecificVariances) {
  constexpr int32_t kP = 1, kB = 7, kZeroed = 8, kF = 4;
  constexpr int32_t kReleased = 2;
  struct Case {
    const char* what;
    double psi1;
    int32_t con, xfa3, mark;
    double psi_after;
    int32_t con_after, nxfa, mark_after;
    int32_t kiter = 2;
  };
  const Case cases[] = {
      {"free, below the share", 0.5e-5, kP, 0, 0, 0.0, kZeroed, -1, 0},
      {"free, above the share", 2e-5, kP, 0, 0, 2e-5, kP, 0, 0},
      {"at the boundary", 0.5e-5, kB, 0, 0, 0.0, kB, -1, 0},
      {"fixed", 0.5e-5, kF, 0, 0, 0.5e-5, kF, 0, 0},
      {"marked, the looser share", 5e-5, kP, 0, 1, 0.0, kB, -1, 0},
      {"released", 0.0, kZeroed, 2, 0, 1.9999999494757503e-05, kP, -1, 0},
      {"fixed zero stays in release mode", 0.0, kF, 2, 0, 0.0, kF, 0, 0},
      // Near convergence a variance the update released from the boundary goes to 0 while it is
      // still negligible, and stays free once it has grown back.
      {"released by the update, still small", 5e-5, kReleased, 0, 0, 0.0, kB, -1, 0, 3},
      {"released by the update, grown back", 0.1, kReleased, 0, 0, 0.1, kReleased, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vsd::Harness h(6, 1);
    h.describe(1, 4, 6, kXfa, 1, 1);
    h.entry(5, 1) = 6;
    h.gamma = {c.psi1, 0.4, 0.9, 1.0, -0.5, 1.1};
    h.gcon[0] = c.con;
    h.gtype[0] = 1;
    std::vector<int32_t> marks = {c.mark, 0, 0, 0, 0, 0};
    h.a.xfa1 = lumexa::View1<int32_t>(marks.data(), 6);
    h.a.xfa3 = c.xfa3;
    h.a.kiter = c.kiter;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.gamma[0], c.psi_after);
    EXPECT_EQ(h.gcon[0], c.con_after);
    EXPECT_EQ(h.a.nxfa, c.nxfa);
    EXPECT_EQ(marks[0], c.mark_after);
    // The structure is formed with the settled value: a zero adds no inverse term.
    EXPECT_EQ(h.entry(7, 1), c.psi_after == 0.0 ? 1 : 0);
  }
}

// Faults: a parameter count that is not p(k + 1) on the first iteration, and a work vector too
// small for the two blocks.
TEST(FactorAnalyticStructure, Faults) {
  {
    vsd::Harness h(5, 1);
    h.describe(1, 4, 5, kXfa, 1, 1);
    h.a.kiter = 1;
    h.gamma = {0.5, 0.5, 0.5, 1, 1};
    h.run();
    EXPECT_EQ(h.a.ifault, 1015);
  }
  {
    vsd::Harness h(6, 1, 12);
    h.describe(1, 3, 6, kFacv, 1, 1);
    h.entry(8, 1) = 1;
    h.gamma = {1, 1, 1, 1, 1, 1};
    h.run();
    EXPECT_EQ(h.a.ifault, 6);
  }
}

namespace {

// The derivative of the loadings of the fixed pattern (column f holds those of rows r_1 .. r_f)
// along each rotation L -> L R(g, h, t), by central differences of plane rotations.
Mat rotation_map(const std::vector<double>& L, int p, int k, const std::vector<int32_t>& rows) {
  const int n = k * (k - 1) / 2;
  Mat J(n);
  const double t = 1e-6;
  int col = 0;
  for (int g = 1; g <= k; ++g)
    for (int h = g + 1; h <= k; ++h) {
      ++col;
      auto rotated = [&](double s, int r, int f) {
        // Columns g and h of L R: R_gg = R_hh = cos s, R_gh = sin s, R_hg = -sin s.
        const double lg = L[(g - 1) * p + r - 1], lh = L[(h - 1) * p + r - 1];
        if (f == g) return lg * std::cos(s) - lh * std::sin(s);
        if (f == h) return lg * std::sin(s) + lh * std::cos(s);
        return L[(f - 1) * p + r - 1];
      };
      int row = 0;
      for (std::size_t j = 0; j < rows.size(); ++j)
        for (int f = static_cast<int>(j) + 1; f < k; ++f)
          J(++row, col) = (rotated(t, rows[j], f) - rotated(-t, rows[j], f)) / (2 * t);
    }
  return J;
}

double smallest_singular_value(const Mat& J) {
  const int n = J.n;
  std::vector<double> S(static_cast<std::size_t>(n) * n), lambda(n), Z(static_cast<std::size_t>(n) * n), w(4 * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int r = 1; r <= n; ++r) S[(j - 1) * n + i - 1] += J(r, i) * J(r, j);
  int32_t ierr = 0;
  varstruct::w6vvev(n, n, -n, S.data(), lambda.data(), Z.data(), w.data(), w.data() + n, w.data() + 2 * n,
                    w.data() + 3 * n, ierr);
  EXPECT_EQ(ierr, 0);
  return std::sqrt(std::max(lambda[0], 0.0));
}

// Five variables on three orthogonal columns of falling length (principal axes already, so the
// rotation leaves them in place); variable 1 has no loading on the third factor, which makes the
// plain pattern (variables 1 and 2) unreachable by any rotation.
std::vector<double> degenerate_axes() {
  return {2, 2, 2, 2, 2, 1.5, -1.5, 1.5, -1.5, 0, 0, 1, 1, 0, -2};
}

}  // namespace

TEST(FactorAnalyticStructure, FixingMarginIsTheSmallestSingularValueOfTheRotationMap) {
  const std::vector<double> generic = {0.9, -0.4, 1.2, 0.3, 0.7, 0.2, 1.1, -0.6, 0.8, 0.5, -0.3, 0.6, 0.4, 1.0, -0.9};
  struct Case {
    const char* what;
    std::vector<double> L;
    std::vector<int32_t> rows;
  };
  const Case cases[] = {{"plain rows", generic, {1, 2}},
                        {"other rows", generic, {4, 2}},
                        {"rows out of order", generic, {3, 1}},
                        {"unreachable pattern", degenerate_axes(), {1, 2}},
                        {"reachable pattern of the same axes", degenerate_axes(), {2, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double want = smallest_singular_value(rotation_map(c.L, 5, 3, c.rows));
    // The reference eigenvalues come from the engine's bisection; near 0 their roots carry its error.
    EXPECT_NEAR(varstruct::fixing_margin(c.L, 5, 3, c.rows), want, 1e-6);
  }
  EXPECT_LT(varstruct::fixing_margin(degenerate_axes(), 5, 3, {1, 2}), 1e-12);
  // Two factors: the one angle moves the fixed loading of column 1 by the variable's second one.
  const std::vector<double> two = {0.5, 0.1, -0.7, 0.2, 0.05, -0.9, 0.3, 2.0};
  for (int32_t r = 1; r <= 4; ++r) EXPECT_NEAR(varstruct::fixing_margin(two, 4, 2, {r}), std::fabs(two[4 + r - 1]), 1e-14);
}

TEST(FactorAnalyticStructure, WidestFixingRowsAvoidUnreachablePatterns) {
  // Two factors: the largest second loading among all but the last variable (the last marks the
  // schedule's holds); ties to the lower variable.
  EXPECT_EQ(varstruct::widest_fixing_rows({0.5, 0.1, -0.7, 0.2, 0.05, -0.9, 0.3, 2.0}, 4, 2), std::vector<int32_t>{2});
  EXPECT_EQ(varstruct::widest_fixing_rows({1, 1, 1, 0.4, -0.4, 0.1}, 3, 2), std::vector<int32_t>{1});
  const std::vector<int32_t> rows = varstruct::widest_fixing_rows(degenerate_axes(), 5, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0], rows[1]);
  for (const int32_t r : rows) EXPECT_TRUE(r >= 1 && r <= 4);
  EXPECT_GT(varstruct::fixing_margin(degenerate_axes(), 5, 3, rows), 0.5);
  // Too few variables to spare the last one.
  EXPECT_TRUE(varstruct::widest_fixing_rows({1, 1, 1, 1, 1, 1}, 2, 3).empty());
}

// On the first iteration the rotated loadings get their fixed pattern; one that no rotation can
// reach moves to variables where it identifies, one that identifies stays where the plain
// pattern puts it.
TEST(FactorAnalyticStructure, RotatedLoadingsAreFixedWhereTheRotationsReachThem) {
  constexpr int32_t kF = 4;
  const std::vector<double> axes = degenerate_axes();
  // The same axes with variables 1 and 2 swapped: the plain pattern is reachable.
  std::vector<double> swapped = axes;
  for (int f = 0; f < 3; ++f) std::swap(swapped[f * 5], swapped[f * 5 + 1]);
  for (const bool degenerate : {true, false}) {
    SCOPED_TRACE(degenerate);
    const std::vector<double>& L = degenerate ? axes : swapped;
    vsd::Harness h(20, 1);
    h.describe(1, 8, 20, kXfa, 1, 3);
    h.entry(5, 1) = 15;
    h.gamma.assign(5, 0.5);
    h.gamma.insert(h.gamma.end(), L.begin(), L.end());
    h.a.kiter = 1;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    // The loadings are those given (principal axes already): the fixed ones hold their values.
    for (int t = 0; t < 15; ++t) EXPECT_NEAR(h.gamma[5 + t], L[t], 1e-12);
    std::vector<int32_t> fixed;
    for (int f = 1; f <= 3; ++f)
      for (int r = 1; r <= 5; ++r)
        if (h.gcon[5 + (f - 1) * 5 + r - 1] == kF) fixed.push_back(10 * f + r);
    ASSERT_EQ(fixed.size(), 3u);
    // Column 1 holds variable r1, column 2 variables r1 and r2, column 3 nothing.
    EXPECT_EQ(fixed[0] / 10, 1);
    EXPECT_EQ(fixed[1] / 10, 2);
    EXPECT_EQ(fixed[2] / 10, 2);
    const int32_t r1 = fixed[0] % 10, a = fixed[1] % 10, b = fixed[2] % 10;
    EXPECT_TRUE(a == r1 || b == r1);
    const int32_t r2 = a == r1 ? b : a;
    if (degenerate) {
      EXPECT_GT(varstruct::fixing_margin(L, 5, 3, {r1, r2}), 0.5);
    } else {
      EXPECT_EQ(r1, 1);
      EXPECT_EQ(r2, 2);
    }
  }
}
