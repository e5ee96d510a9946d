/*
 * Checks the log-determinant routines against dense references: w6vvsd on a packed dense matrix
 * and w6vld7 on a sparse row layout. Each test resets the shared error handler in the test context
 * first, so the message count and types reflect only that test's calls. Test matrices are positive
 * definite by construction and are then altered to plant negative, zero or misplaced entries.
 * Warnings, errors and fatal flags are read back through the handler and vsd::messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/varstruct/known_inverse.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace eh = error_handler_type;
using vsd::Mat;

namespace {

// The sparse layout of a symmetric matrix: its nonzero lower-triangle elements by rows, each row
// ending at its diagonal.
struct Sparse {
  std::vector<double> v;
  std::vector<int32_t> s, c;
};
// Row i starts at offset s[i-1] in v, and the columns in c are 1-based. The diagonal is stored
// even when zero, so each row ends at its diagonal. Example: a 2 by 2 matrix with diagonal 1, 2
// and m(2, 1) = 0.5 gives v = {1, 0.5, 2}, s = {0, 1}, c = {1, 1, 2}.
Sparse to_sparse(const Mat& m) {
  Sparse out;
  for (int i = 1; i <= m.n; ++i) {
    out.s.push_back(static_cast<int32_t>(out.v.size()));
    for (int j = 1; j <= i; ++j)
      if (m(i, j) != 0.0 || j == i) {
        out.v.push_back(m(i, j));
        out.c.push_back(j);
      }
  }
  return out;
}
// A banded positive-definite matrix (sparse enough for the elimination path).
Mat banded_pd(int n, int bw, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  Mat m(n);
  // Each diagonal is 2 + bw and each row has at most 2 bw off-diagonals in [-0.3, 0.3]. With bw =
  // 5 the off-diagonal sum is at most 3 against a diagonal of 7, and this strict diagonal
  // dominance gives positive definiteness.
  for (int i = 1; i <= n; ++i) {
    m(i, i) = 2.0 + bw;
    for (int j = std::max(1, i - bw); j < i; ++j) m(i, j) = m(j, i) = u(g);
  }
  return m;
}
// Builds X X' plus 0.5 on the diagonal, which is positive definite for any X.
Mat dense_pd(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat x(n);
  for (double& e : x.v) e = u(g);
  Mat m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = (i == j) ? 0.5 : 0.0;
      for (int k = 1; k <= n; ++k) s += x(i, k) * x(j, k);
      m(i, j) = s;
    }
  return m;
}
double run_ld7(const Mat& m, int64_t lw, int32_t& nsing, int32_t& nneg) {
  const Sparse sp = to_sparse(m);
  // At least one slot is allocated, so w.data() points at storage even when lw is 0; lw itself is
  // passed unchanged.
  std::vector<double> w(static_cast<std::size_t>(std::max<int64_t>(lw, 1)), 0.0);
  double ld = 0.0;
  w6vld7(lumexa_test::context().einfo, m.n, sp.v.data(), static_cast<int64_t>(sp.v.size()), sp.s.data(), sp.c.data(), w.data(), lw, ld, nsing, nneg);
  return ld;
}

}  // namespace

TEST(VarstructKnownInverse, DenseGivLogDeterminant) {
  lumexa_test::context().einfo = eh::error_handler();
  for (int n : {1, 4, 9}) {
    const Mat m = dense_pd(n, 3u + n);
    const auto packed = vsd::pack(m);
    // The workspace holds n + n(n+1)/2 + 2n doubles; for n = 4 that is 4 + 10 + 8 = 22.
    std::vector<double> w(static_cast<std::size_t>(n + n * (n + 1) / 2 + 2 * n), 0.0);
    std::vector<int32_t> iw(static_cast<std::size_t>(2 * n));
    double ld = 0.0;
    int32_t status = 5;
    // status starts at 5 so the check shows that the routine sets it to 0.
    w6vvsd(lumexa_test::context().einfo, n, packed.data(), w.data(), iw.data(), 9, ld, status);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(ld, vsd::logdet(m), 1e-10);
  }
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  // Indefinite: the negative-pivot warning.
  Mat m = vsd::identity(3);
  m(2, 2) = -2.0;
  const auto packed = vsd::pack(m);
  std::vector<double> w(20, 0.0);
  std::vector<int32_t> iw(6);
  double ld = 0.0;
  int32_t status = 0;
  w6vvsd(lumexa_test::context().einfo, 3, packed.data(), w.data(), iw.data(), 9, ld, status);
  // With a pivot of -2 the result is log 2, so the negative pivot counts by its magnitude, and
  // exactly one warning is raised.
  EXPECT_NEAR(ld, std::log(2.0), 1e-14);
  ASSERT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_EQ(vsd::messages()[0], "GIV matrix not positive definite: Negative pivots");  // stored without its trailing blank
  EXPECT_EQ(lumexa_test::context().einfo.type(1), eh::kWarning);
}

TEST(VarstructKnownInverse, OtherFormsOfTheDenseRoutine) {
  lumexa_test::context().einfo = eh::error_handler();
  double ld = 7.0;
  int32_t status = 3;
  // Null arrays are passed because with 7 the routine only reports an error and leaves ld at 7.0.
  // With 8 it raises nothing further, and both calls reset status to 0.
  w6vvsd(lumexa_test::context().einfo, 2, nullptr, nullptr, nullptr, 7, ld, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ld, 7.0);
  ASSERT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_EQ(vsd::messages()[0], "Unexpected call TO VVSD (aisub3_992). Report to QEM");  // stored trimmed
  EXPECT_EQ(lumexa_test::context().einfo.type(1), eh::kError);
  status = 3;
  w6vvsd(lumexa_test::context().einfo, 2, nullptr, nullptr, nullptr, 8, ld, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lumexa_test::context().einfo.count, 1);
}

TEST(VarstructKnownInverse, SparseGivPaths) {
  struct Case {
    const char* name;
    Mat m;
    int64_t lw;
  };
  // lw = 400 serves the dense order-12 case. The banded cases of order 40 and 60 run with lw of 0
  // and 10, as the case names say, on the elimination path.
  const Case cases[] = {
      {"dense path", dense_pd(12, 7u), 400},
      {"elimination of a banded matrix", banded_pd(40, 2, 8u), 0},
      {"elimination of a wider band", banded_pd(60, 5, 9u), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
    int32_t nsing = -1, nneg = -1;
    const double ld = run_ld7(c.m, c.lw, nsing, nneg);
    EXPECT_NEAR(ld, vsd::logdet(c.m), 1e-9);
    EXPECT_EQ(nsing, 0);
    EXPECT_EQ(nneg, 0);
    EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  }
}

// Equal diagonals a and off-diagonals b: rho = b / (2a) from the lower triangle alone.
TEST(VarstructKnownInverse, ApproximationWhenWorkIsShort) {
  lumexa_test::context().einfo = eh::error_handler();
  const int n = 6;
  const double a = 2.0, b = 0.3;
  Mat m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = i == j ? a : b;
  int32_t nsing = -1, nneg = -1;
  // With lw = 10 on a dense order-6 matrix the routine falls back to its approximation. The
  // expected value is the log-determinant of a times an equicorrelation matrix, with rho = 0.3 / 4
  // = 0.075.
  const double ld = run_ld7(m, 10, nsing, nneg);
  const double rho = b / (2 * a);
  EXPECT_NEAR(ld, (n - 1) * std::log(a) + (n - 1) * std::log(1 - rho) + std::log(1 + (n - 1) * rho), 1e-13);
  EXPECT_EQ(nsing, 0);
  EXPECT_EQ(vsd::messages(), (std::vector<std::string>{"Not enough workspace to calculate LogDet of GIV matrix",
                                                        "Using an approximation based on average (co)variances",
                                                        "The reported Log Likelihood value will not be correct"}));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(lumexa_test::context().einfo.type(k), eh::kWarning);
}

TEST(VarstructKnownInverse, SingularAndNegativePivotsOfTheElimination) {
  lumexa_test::context().einfo = eh::error_handler();
  // A block diagonal matrix of order 30: a zero pivot, a negative one, the rest positive.
  const int n = 30;
  // Starts from order 30 with bandwidth 1, then cuts rows and columns 10 and 20 loose so each
  // forms its own 1 by 1 block: 0 at 10 and -3 at 20.
  Mat m = banded_pd(n, 1, 4u);
  for (int j = 1; j <= n; ++j)
    if (j != 10) m(10, j) = m(j, 10) = 0.0;
  m(10, 10) = 0.0;
  for (int j = 1; j <= n; ++j)
    if (j != 20) m(20, j) = m(j, 20) = 0.0;
  m(20, 20) = -3.0;
  int32_t nsing = -1, nneg = -1;
  const double ld = run_ld7(m, 0, nsing, nneg);
  EXPECT_EQ(nsing, 1);
  EXPECT_EQ(nneg, 1);
  // Setting the zero block to 1 adds log 1 = 0, so the reference matches a routine that drops the
  // singular pivot.
  Mat rest = m;
  rest(10, 10) = 1.0;  // the singular pivot adds nothing
  EXPECT_NEAR(ld, vsd::logdet(rest), 1e-10);
}

TEST(VarstructKnownInverse, BrokenLayoutIsAFatalError) {
  lumexa_test::context().einfo = eh::error_handler();
  // Row 2 does not end at its diagonal.
  const std::vector<double> v = {1.0, 0.5, 0.2};
  // Row 2 holds columns 1 and 1, so its last entry is not on the diagonal.
  const std::vector<int32_t> s = {0, 1}, c = {1, 1, 1};
  double ld = 3.0;
  int32_t nsing = 0, nneg = 0;
  // No work array is given; the bad layout alone must mark the handler fatal and set ld to 0.
  w6vld7(lumexa_test::context().einfo, 2, v.data(), 3, s.data(), c.data(), nullptr, 0, ld, nsing, nneg);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  EXPECT_EQ(ld, 0.0);
  // Resets the handler so the fatal flag does not reach later tests.
  lumexa_test::context().einfo = eh::error_handler();
}
