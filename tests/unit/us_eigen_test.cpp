/*
 * Checks the eigen and positive-definiteness routines against independent arithmetic. A cyclic
 * Jacobi solver gives reference eigenvalues for a fixed symmetric matrix. Against these, w6vvev's
 * eigenvalues, eigenvectors and scaled vectors are compared in the two orders its sign argument
 * selects. The helper run wraps w6vvus with a zeroed workspace sized from the order, so that its
 * correlation test and its two shrink modes can be checked on packed lower triangles.
 */
#include "engine/varstruct/positive_definiteness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using varstruct::w6vvev;
using varstruct::w6vvpd;
using varstruct::w6vvus;

// Cyclic Jacobi eigenvalues of a full symmetric matrix (column-major), ascending.
std::vector<double> jacobi(std::vector<double> a, int n) {
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j * n + i)]; };
  // A fixed number of sweeps with no convergence test.
  for (int sweep = 0; sweep < 100; ++sweep)
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        // A zero off-diagonal needs no rotation, and skipping it keeps theta from dividing by
        // zero.
        if (std::fabs(at(p, q)) < 1e-300) continue;
        const double theta = (at(q, q) - at(p, p)) / (2 * at(p, q));
        // t is the smaller-magnitude root of t^2 + 2 theta t - 1 = 0, which keeps the rotation
        // angle within pi/4 and avoids cancellation.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        // Rotating columns here and rows below applies J' A J, so the matrix stays symmetric and
        // its eigenvalues are kept.
        for (int k = 0; k < n; ++k) {
          const double akp = at(k, p), akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {
          const double apk = at(p, k), aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
  std::vector<double> ev(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ev[static_cast<std::size_t>(i)] = at(i, i);
  std::sort(ev.begin(), ev.end());
  return ev;
}

std::vector<double> example(int n) {
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j * n + i)] = 1.0 / (1 + i + j) + (i == j ? 0.5 * (i + 1) : 0.0) + (i + j == 3 ? -0.7 : 0.0);
  return a;
}

TEST(UsEigen, EigenvaluesAndVectorsAgreeWithJacobi) {
  for (int n : {2, 3, 5}) {
    SCOPED_TRACE(n);
    const std::vector<double> a0 = example(n);
    const std::vector<double> ref = jacobi(a0, n);
    // A positive nvec expects eigenvalues in descending order; a negative one expects ascending
    // order.
    for (int nvec : {n, -n}) {
      std::vector<double> A = a0, lam(static_cast<std::size_t>(n)), Z(static_cast<std::size_t>(n * n)), d(n), e(n), u(n), w(n);
      int32_t ierr = -5;
      w6vvev(n, n, nvec, A.data(), lam.data(), Z.data(), d.data(), e.data(), u.data(), w.data(), ierr);
      ASSERT_EQ(ierr, 0);
      for (int i = 0; i < n; ++i) {
        const double want = nvec > 0 ? ref[static_cast<std::size_t>(n - 1 - i)] : ref[static_cast<std::size_t>(i)];
        EXPECT_NEAR(lam[static_cast<std::size_t>(i)], want, 1e-5 * (1 + std::fabs(want)));
        // A v = lambda v, unit length, more than n/2 components non-negative, Z = v sqrt|lambda|.
        double len = 0.0, res = 0.0;
        int nonneg = 0;
        for (int r = 0; r < n; ++r) {
          // The eigenvectors come back in A, one column per eigenvalue.
          const double vr = A[static_cast<std::size_t>(i * n + r)];
          len += vr * vr;
          nonneg += vr >= 0 ? 1 : 0;
          double av = 0.0;
          for (int c = 0; c < n; ++c) av += a0[static_cast<std::size_t>(c * n + r)] * A[static_cast<std::size_t>(i * n + c)];
          res = std::max(res, std::fabs(av - lam[static_cast<std::size_t>(i)] * vr));
          EXPECT_NEAR(Z[static_cast<std::size_t>(i * n + r)], vr * std::sqrt(std::fabs(lam[static_cast<std::size_t>(i)])), 1e-12);
        }
        EXPECT_NEAR(len, 1.0, 1e-12);
        EXPECT_LT(res, 1e-5);
        // The sign of each vector is fixed so that at least half of its components are
        // non-negative.
        EXPECT_GE(2 * nonneg, n);
      }
    }
  }
  // A column already reduced: no result.
  std::vector<double> D = {1, 0, 0, 0, 2, 0, 0, 0, 3}, lam(3), Z(9), d(3), e(3), u(3), w(3);
  int32_t ierr = 0;
  w6vvev(3, 3, 3, D.data(), lam.data(), Z.data(), d.data(), e.data(), u.data(), w.data(), ierr);
  EXPECT_EQ(ierr, 1);
}

struct Outcome {
  std::vector<double> packed;
  int32_t status, count;
};

Outcome run(std::vector<double> packed, int n) {
  // The workspace holds 2 n^2 + 6 n + 2 doubles, which is 60 for n = 5.
  std::vector<double> work(static_cast<std::size_t>(2 * n * n + 6 * n + 2), 0.0);
  Outcome t{packed, 0, 0};
  w6vvus(t.packed.data(), work.data(), n, t.status, 0, 0.99, t.count);
  return t;
}

TEST(UsEigen, TestOfCorrelationEigenvalues) {
  // Order 1 and a correlation of 0.9999 pass unchanged.
  Outcome t = run({2.0}, 1);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.packed, std::vector<double>{2.0});
  // Packed order is (1,1), (2,1), (2,2), so the covariance is the correlation times sqrt(4 * 1) =
  // 2.
  t = run({4.0, 0.9999 * 2.0, 1.0}, 2);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.count, 0);
  // Correlation 0.999999: eigenvalues 1.999999 and 1e-6 become 1.99 and 0.01, correlation 0.99,
  // variances kept (to the bisection's relative tolerance of 1e-6).
  t = run({4.0, 0.999999 * 2.0, 1.0}, 2);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.count, 1);
  EXPECT_NEAR(t.packed[0], 4.0, 4e-6);
  EXPECT_NEAR(t.packed[2], 1.0, 1e-6);
  // The correlation is packed[1] / sqrt(4 * 1).
  EXPECT_NEAR(t.packed[1] / 2.0, 0.99, 1e-6);
  // A diagonal 3 x 3 matrix: no test, unchanged.
  t = run({1.0, 0.0, 2.0, 0.0, 0.0, 3.0}, 3);
  // A status of -1 marks that no test was made.
  EXPECT_EQ(t.status, -1);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.packed, (std::vector<double>{1.0, 0.0, 2.0, 0.0, 0.0, 3.0}));
  // The variance floor: 1e-8 is tested, just below it is not.
  EXPECT_EQ(run({1e-8, 0.0, 1.0}, 2).status, 0);
  EXPECT_EQ(run({0.99999999e-8, 0.0, 1.0}, 2).status, -1);
}

TEST(UsEigen, ShrinkModes) {
  // Pair shrink of rows 1 and 2 of a 3 x 3 matrix: g = 0.999 sqrt(a11 a22) / a12; (1, 2) twice.
  std::vector<double> m = {4.0, 3.0, 1.0, 0.5, 0.2, 2.0};
  std::vector<double> work(60, 0.0);
  int32_t status = 2, count = 0;
  // Status 2 with mode 1 selects the pair shrink, and status stays 2 afterwards.
  w6vvus(m.data(), work.data(), 3, status, 1, 0.99, count);
  const double g = 0.9990000128746033 * std::sqrt(4.0 * 1.0) / 3.0;
  // Element (2,1) lies in both shrunk rows, so it takes g twice, while (3,1) and (3,2) take it
  // once.
  EXPECT_NEAR(m[1], 3.0 * g * g, 1e-15);
  EXPECT_NEAR(m[3], 0.5 * g, 1e-15);
  EXPECT_NEAR(m[4], 0.2 * g, 1e-15);
  EXPECT_EQ(m[0], 4.0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(count, 1);
  // Single-row shrink: f_i = 1 / (inverse_ii a_ii); the most negative row is shrunk.
  std::vector<double> a = {1.0, 0.5, 1.0, 0.1, 0.2, 1.0};
  std::vector<double> inv = {1.0, 0.0, -2.0, 0.0, 0.0, 4.0};  // an indefinite stand-in
  inv.resize(60, 0.0);
  status = 1;
  // Here the work array carries the packed inverse, whose diagonal -2 in row 2 is the most
  // negative. So f = 1 / (-2 * 1) = -0.5, and gr = 0.99 / 1.5 ≈ 0.66 lies inside the [0.05, 0.95]
  // clamp.
  w6vvus(a.data(), inv.data(), 3, status, 0, 0.99, count);
  const double f = 1.0 / (-2.0 * 1.0);
  const double gr = std::min(std::max(0.9900000095367432 / (1 + std::fabs(f)), 0.05), 0.95);
  EXPECT_NEAR(a[1], 0.5 * gr, 1e-15);
  EXPECT_NEAR(a[4], 0.2 * gr, 1e-15);
  // Element (3,1) touches neither row 2 nor column 2, so it is unchanged.
  EXPECT_EQ(a[3], 0.1);
  // The count accumulates across calls: 1 from the pair shrink plus 1 here.
  EXPECT_EQ(count, 2);
}

}  // namespace
