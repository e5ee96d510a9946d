#include "engine/model/numerics/inplace_inversion.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/model/state/fit_context.h"
#include "unit/dense_symmetric_reference.h"
#include "test_context.h"

namespace {

using dense_ref::Matrix;

constexpr int32_t kUntouched = -31415;

struct Result {
  std::vector<double> v;     // the whole matrix vector after the call
  std::vector<int32_t> iv;   // the integer vector
  int32_t order = 0;         // argument 2 on return
  double logdet = -1.0;
  int32_t nneg = kUntouched;
  int32_t spare = kUntouched;
  int32_t marked_echo = kUntouched;
  int32_t not_pivoted = kUntouched;
  int32_t nneg_again = kUntouched;
  int n = 0;

  // The leading N-by-N result (the inverse).
  Matrix inverse() const { return dense_ref::unpacked(v.data(), n); }
  // Columns 1..N of the bordering row at position q (N < q <= order).
  std::vector<double> border(int q) const {
    std::vector<double> b(n);
    for (int c = 1; c <= n; ++c) b[c - 1] = v[static_cast<std::size_t>(q) * (q - 1) / 2 + (c - 1)];
    return b;
  }
  int32_t row_number(int q) const { return iv[static_cast<std::size_t>(q - 1)]; }
};

// The matrix vector holds exactly N(2N+1) values, as the routine needs.
Result run(const Matrix& a, int32_t marked = 0, double tol = 1e-7) {
  Result r;
  r.n = a.n;
  const std::vector<double> p = dense_ref::packed(a);
  r.v.assign(static_cast<std::size_t>(a.n) * (2 * a.n + 1), 777.0);
  std::copy(p.begin(), p.end(), r.v.begin());
  r.iv.assign(static_cast<std::size_t>(2 * a.n), 99);
  r.order = a.n;
  w6vsmisg(r.v.data(), r.order, r.iv.data(), r.logdet, r.nneg, r.spare, r.marked_echo, marked, tol, r.not_pivoted,
           r.nneg_again, lumexa_test::context().missing_value.stored_dpmv);
  return r;
}

Result run_with_threads(const Matrix& a, int threads) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  Result r = run(a);
  omp_set_num_threads(saved);
  return r;
}

double max_abs_of(const std::vector<double>& x) {
  double m = 0.0;
  for (double y : x) m = std::max(m, std::fabs(y));
  return m;
}

// A x, for x over the input rows.
std::vector<double> times(const Matrix& a, const std::vector<double>& x) {
  std::vector<double> y(a.n, 0.0);
  for (int i = 1; i <= a.n; ++i) {
    for (int j = 1; j <= a.n; ++j) y[i - 1] += a(i, j) * x[j - 1];
  }
  return y;
}

// A missing-value code no test matrix holds on its diagonal unless it means to mark the row.
// The elimination runs a parallel loop per pivot; two threads keep the tests quick on a busy
// machine, and one test compares thread counts.
// What a result must be whatever rows were set aside: with P the pivoted input rows (those the
// row numbers after N do not name), the leading block is the inverse of A's block on P, zero
// elsewhere; the bordering row of an input row j not pivoted holds 1 at j, -(A_PP^-1 A_Pj) on P
// and 0 at the other rows not pivoted; the log-determinant is that of A_PP.
void expect_bordered_result(const Matrix& a, const Result& r, double tol) {
  const int n = a.n;
  std::vector<int> set_aside, pivoted;
  for (int q = n + 1; q <= r.order; ++q) set_aside.push_back(r.row_number(q));
  for (int i = 1; i <= n; ++i) {
    if (std::find(set_aside.begin(), set_aside.end(), i) == set_aside.end()) pivoted.push_back(i);
  }
  Matrix expected(n);
  Matrix sub_inv(0);
  if (!pivoted.empty()) {
    const dense_ref::Inverse sub = dense_ref::gauss_jordan(dense_ref::principal(a, pivoted));
    ASSERT_TRUE(sub.ok);
    sub_inv = sub.inv;
    for (std::size_t x = 0; x < pivoted.size(); ++x) {
      for (std::size_t y = 0; y < pivoted.size(); ++y) {
        expected(pivoted[x], pivoted[y]) = sub.inv(static_cast<int>(x) + 1, static_cast<int>(y) + 1);
      }
    }
    EXPECT_NEAR(r.logdet, static_cast<double>(sub.logabsdet), 1e-9 * n);
  } else {
    EXPECT_EQ(r.logdet, 0.0);
  }
  EXPECT_LE(dense_ref::max_rel_diff(r.inverse(), expected), tol);
  for (int q = n + 1; q <= r.order; ++q) {
    const int j = r.row_number(q);
    std::vector<double> want(n, 0.0);
    want[j - 1] = 1.0;
    for (std::size_t x = 0; x < pivoted.size(); ++x) {
      double sum = 0.0;
      for (std::size_t y = 0; y < pivoted.size(); ++y) {
        sum += sub_inv(static_cast<int>(x) + 1, static_cast<int>(y) + 1) * a(pivoted[y], j);
      }
      want[pivoted[x] - 1] = -sum;
    }
    const std::vector<double> got = r.border(q);
    for (int c = 0; c < n; ++c) EXPECT_NEAR(got[c], want[c], tol * std::max(1.0, max_abs_of(want))) << q << " " << c;
  }
}

class InplaceInversion : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_code_ = lumexa_test::context().missing_value.stored_dpmv;
    saved_threads_ = omp_get_max_threads();
    lumexa_test::context().missing_value.stored_dpmv = -9.0;
    omp_set_num_threads(2);
  }
  void TearDown() override {
    lumexa_test::context().missing_value.stored_dpmv = saved_code_;
    omp_set_num_threads(saved_threads_);
  }
  double saved_code_ = 0.0;
  int saved_threads_ = 1;
};

TEST_F(InplaceInversion, SingularTwoByTwoReturnsABorderingRow) {
  const Result r = run(dense_ref::from_rows({{1, 1}, {1, 1}}));
  EXPECT_EQ(std::vector<double>(r.v.begin(), r.v.begin() + 6), (std::vector<double>{0, 0, 1, 1, -1, 0}));
  EXPECT_EQ(r.logdet, 0.0);
  EXPECT_EQ(r.nneg, 0);
  EXPECT_EQ(r.not_pivoted, 1);
  EXPECT_EQ(r.nneg_again, 0);
  EXPECT_EQ(r.order, 3);
  EXPECT_EQ(r.marked_echo, kUntouched);
  EXPECT_EQ(r.spare, kUntouched);
  EXPECT_EQ(r.row_number(3), 1);
  EXPECT_EQ(r.row_number(4), 2);
}

TEST_F(InplaceInversion, EmptyOrderWritesOnlyTheTwoResults) {
  for (int32_t n : {0, -3}) {
    std::vector<double> v = {5.0, 6.0};
    std::vector<int32_t> iv = {7, 8};
    int32_t order = n, nneg = 4, spare = 4, echo = 4, notp = 4, again = 4;
    double logdet = 2.0;
    w6vsmisg(v.data(), order, iv.data(), logdet, nneg, spare, echo, 0, 1e-7, notp, again, 0.0);
    EXPECT_EQ(logdet, 0.0);
    EXPECT_EQ(nneg, 0);
    EXPECT_EQ(order, n);
    EXPECT_EQ(v, (std::vector<double>{5.0, 6.0}));
    EXPECT_EQ(iv, (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(spare + echo + notp + again, 16);
  }
}

enum class Kind { kPositiveDefinite, kNegativeDefinite, kIndefinite };

// Non-singular matrices: the inverse against a dense Gauss-Jordan inverse, the log-determinant,
// and the negative pivots, which by the law of inertia number the negative pivots of U D U'.
TEST_F(InplaceInversion, NonSingularMatricesAgreeWithADenseInverse) {
  std::mt19937_64 gen(31);
  std::uniform_real_distribution<double> mag(0.5, 2.0);
  std::uniform_int_distribution<int> coin(0, 2);
  for (int n : {1, 2, 3, 7, 10, 33, 100, 257}) {
    for (Kind kind : {Kind::kPositiveDefinite, Kind::kNegativeDefinite, Kind::kIndefinite}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " kind=" + std::to_string(int(kind)));
      std::vector<double> d(n);
      int negatives = 0;
      for (auto& x : d) {
        x = mag(gen);
        if (kind == Kind::kNegativeDefinite || (kind == Kind::kIndefinite && coin(gen) == 0)) x = -x;
        negatives += x < 0;
      }
      const Matrix a = dense_ref::udu(d, gen);
      const dense_ref::Inverse inv = dense_ref::gauss_jordan(a);
      const Result r = run(a);
      EXPECT_LT(dense_ref::max_rel_diff(r.inverse(), inv.inv), 1e-11);
      EXPECT_NEAR(r.logdet, static_cast<double>(inv.logabsdet), 1e-10 * n);
      EXPECT_EQ(r.nneg, negatives);
      EXPECT_EQ(r.order, n);
      if (negatives > 0) {
        EXPECT_EQ(r.not_pivoted, 0);
        EXPECT_EQ(r.nneg_again, negatives);
      } else {
        EXPECT_EQ(r.not_pivoted, kUntouched);
        EXPECT_EQ(r.nneg_again, kUntouched);
      }
      EXPECT_EQ(r.marked_echo, kUntouched);
      if (kind == Kind::kPositiveDefinite) {
        for (int q = n + 1; q <= 2 * n; ++q) EXPECT_EQ(r.row_number(q), q - n);
      }
    }
  }
}

// Singular positive semi-definite matrices of known rank: the rows not pivoted come back as
// bordering rows that are null vectors of A with a 1 at their own row; the leading block is the
// inverse of the pivoted rows, a generalised inverse (A G A = A); the log-determinant is that of
// the pivoted block.
TEST_F(InplaceInversion, SemiDefiniteMatricesGiveAGeneralisedInverseAndNullVectors) {
  std::mt19937_64 gen(8);
  std::uniform_real_distribution<double> mag(0.5, 2.0);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int n : {2, 3, 5, 9, 24, 60, 150}) {
    for (int rep = 0; rep < 3; ++rep) {
      SCOPED_TRACE("n=" + std::to_string(n) + " rep=" + std::to_string(rep));
      std::vector<double> d(n);
      int zeros = 0;
      for (auto& x : d) {
        x = coin(gen) == 0 ? 0.0 : mag(gen);
        zeros += x == 0.0;
      }
      const Matrix a = dense_ref::udu(d, gen);
      const Result r = run(a);
      ASSERT_EQ(r.order, n + zeros);
      EXPECT_EQ(r.nneg, 0);
      if (zeros > 0) {
        EXPECT_EQ(r.not_pivoted, zeros);
        EXPECT_EQ(r.nneg_again, 0);
      }
      expect_bordered_result(a, r, 1e-9);
      const Matrix g = r.inverse();
      EXPECT_LT(dense_ref::max_rel_diff(dense_ref::multiply(dense_ref::multiply(a, g), a), a), 1e-9);

      // The bordering rows carry A's null directions.
      for (int q = n + 1; q <= r.order; ++q) {
        const std::vector<double> b = r.border(q);
        EXPECT_LT(max_abs_of(times(a, b)), 1e-6 * std::max(1.0, max_abs_of(b))) << q;
      }
    }
  }
}

TEST_F(InplaceInversion, ZeroRowsMarkedOrNot) {
  Matrix a = dense_ref::from_rows({{4, 1, 0, 0.5}, {1, 3, 0, 0.2}, {0, 0, 0, 0}, {0.5, 0.2, 0, 2}});
  const Matrix expected = [&] {
    const dense_ref::Inverse sub = dense_ref::gauss_jordan(dense_ref::principal(a, {1, 2, 4}));
    Matrix e(4);
    const int keep[] = {1, 2, 4};
    for (int x = 0; x < 3; ++x) {
      for (int y = 0; y < 3; ++y) e(keep[x], keep[y]) = sub.inv(x + 1, y + 1);
    }
    return e;
  }();

  // Not marked: set aside by the search, returned as the single bordering row.
  const Result plain = run(a);
  EXPECT_EQ(plain.order, 5);
  EXPECT_EQ(plain.not_pivoted, 1);
  EXPECT_EQ(plain.row_number(5), 3);
  EXPECT_EQ(plain.border(5), (std::vector<double>{0, 0, 1, 0}));
  EXPECT_LT(dense_ref::max_rel_diff(plain.inverse(), expected), 1e-14);

  // Marked with the missing-value code: the same bordering row, and 1 on the result's diagonal.
  a(3, 3) = -9.0;
  const Result marked = run(a, 1);
  EXPECT_EQ(marked.order, 5);
  EXPECT_EQ(marked.not_pivoted, 1);
  EXPECT_EQ(marked.nneg_again, 0);
  EXPECT_EQ(marked.marked_echo, kUntouched);
  EXPECT_EQ(marked.row_number(5), 3);
  EXPECT_EQ(marked.border(5), (std::vector<double>{0, 0, 1, 0}));
  Matrix expected_marked = expected;
  expected_marked(3, 3) = 1.0;
  EXPECT_LT(dense_ref::max_rel_diff(marked.inverse(), expected_marked), 1e-14);
  const dense_ref::Inverse sub = dense_ref::gauss_jordan(dense_ref::principal(a, {1, 2, 4}));
  EXPECT_NEAR(marked.logdet, static_cast<double>(sub.logabsdet), 1e-14);
}

// The caller passes fewer marked rows than the matrix has: the pivot position reaches a marked
// row with no unmarked row left below it, and pivoting ends there.
TEST_F(InplaceInversion, MoreMarkedRowsThanPassedEndsPivoting) {
  const Matrix a = dense_ref::from_rows({{-9, 0, 0}, {0, -9, 0}, {0, 0, 2}});
  const Result r = run(a, 1);
  EXPECT_EQ(r.order, 5);
  EXPECT_EQ(r.not_pivoted, 2);
  EXPECT_DOUBLE_EQ(r.logdet, std::log(2.0));
  EXPECT_EQ(r.v[5], 0.5);  // (3, 3)
  EXPECT_EQ(r.v[0], 1.0);
  EXPECT_EQ(r.v[2], 1.0);
  EXPECT_EQ(r.border(4), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(r.border(5), (std::vector<double>{0, 1, 0}));

  // A negative count of marked rows pivots every row as usual.
  const Result all = run(dense_ref::from_rows({{2, 1}, {1, 3}}), -4);
  EXPECT_EQ(all.order, 2);
  EXPECT_NEAR(all.logdet, std::log(5.0), 1e-15);
}

// Rows set aside by the search whose diagonal later grows are taken back by the rescan; the
// frontier must then stay below the next pivot position so the next search sees only rows not
// yet pivoted.
TEST_F(InplaceInversion, RescannedRowsArePivotedAndSearchesStayInRange) {
  // Variable 3 null; variable 1 has a zero diagonal but couples to 2, so it grows once 2 is pivoted.
  const Matrix a = dense_ref::from_rows({{0, 1, 0, 0}, {1, 4, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  const Result r = run(a);
  // Rank 2: two rows not pivoted, pivots -4 and 0.25 of -A (A's 4 and -0.25).
  EXPECT_EQ(r.order, 6);
  EXPECT_EQ(r.nneg, 1);
  EXPECT_EQ(r.not_pivoted, 2);
  EXPECT_NEAR(r.logdet, std::log(4.0 * 0.25), 1e-15);
  const Matrix g = r.inverse();
  EXPECT_LT(dense_ref::max_rel_diff(dense_ref::multiply(dense_ref::multiply(a, g), a), a), 1e-15);

  std::mt19937_64 gen(13);
  for (int n : {6, 20, 45}) {
    // Zero diagonals with couplings: every pivot of the natural order is zero at first.
    Matrix b(n);
    std::uniform_real_distribution<double> off(-1.0, 1.0);
    for (int j = 1; j <= n; ++j) {
      for (int i = 1; i < j; ++i) {
        const double x = (i + j) % 3 == 0 ? off(gen) : 0.0;
        b(i, j) = x;
        b(j, i) = x;
      }
    }
    // One-variable pivots cannot take a block like [[0, 1], [1, 0]], so rows may remain set aside
    // though A is not singular; what comes back must still be the bordered form.
    const Result s = run(b);
    ASSERT_GE(s.order, n);
    ASSERT_LE(s.order, 2 * n);
    SCOPED_TRACE(n);
    EXPECT_GT(s.order, n);
    expect_bordered_result(b, s, 1e-9);
  }
}

TEST_F(InplaceInversion, PivotsAtTheTolerance) {
  // d = t is within the tolerance, but the search takes a diagonal of exactly t: accepted, not
  // counted as negative; 2t is accepted and counted at once.
  const Result at = run(dense_ref::from_rows({{-0.25}}), 0, 0.25);
  EXPECT_EQ(at.order, 1);
  EXPECT_EQ(at.nneg, 0);
  EXPECT_EQ(at.v[0], -4.0);
  const Result above = run(dense_ref::from_rows({{-0.5}}), 0, 0.25);
  EXPECT_EQ(above.nneg, 1);
  EXPECT_EQ(above.v[0], -2.0);

  // The search takes a set-aside candidate of exactly t...
  const Result search = run(dense_ref::from_rows({{0.25, 0}, {0, 0}}), 0, 0.25);
  EXPECT_EQ(search.order, 3);
  EXPECT_EQ(search.v[0], 4.0);
  // ...the rescan needs more than t: variable 1's diagonal grows to exactly t once 2 is pivoted,
  // and is left out.
  const Result rescan = run(dense_ref::from_rows({{0, 1, 0}, {1, 4, 0}, {0, 0, 0}}), 0, 0.25);
  EXPECT_EQ(rescan.order, 5);
  EXPECT_EQ(rescan.not_pivoted, 2);
  EXPECT_DOUBLE_EQ(rescan.logdet, std::log(4.0));
}

TEST_F(InplaceInversion, ResultDoesNotDependOnTheThreadCount) {
  std::mt19937_64 gen(64);
  std::uniform_real_distribution<double> mag(0.5, 2.0);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int n : {50, 160}) {
    std::vector<double> d(n);
    for (auto& x : d) {
      const int c = coin(gen);
      x = c == 0 ? 0.0 : (c == 1 ? -mag(gen) : mag(gen));
    }
    const Matrix a = dense_ref::udu(d, gen);
    const Result one = run_with_threads(a, 1);
    for (int threads : {3, 8}) {
      const Result many = run_with_threads(a, threads);
      EXPECT_EQ(one.order, many.order);
      EXPECT_EQ(std::memcmp(one.v.data(), many.v.data(), one.v.size() * sizeof(double)), 0) << n;
      EXPECT_EQ(one.iv, many.iv);
      EXPECT_EQ(one.logdet, many.logdet);
      EXPECT_EQ(one.nneg, many.nneg);
    }
  }
}

TEST_F(InplaceInversion, NonFiniteInputEndsNormally) {
  Matrix a = dense_ref::from_rows({{1, 2, 3}, {2, std::nan(""), 1}, {3, 1, INFINITY}});
  const Result r = run(a);
  EXPECT_GE(r.order, 3);
  EXPECT_LE(r.order, 6);
}

}  // namespace
