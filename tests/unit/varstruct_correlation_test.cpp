/*
 * Checks the correlation model (code 5) of w6vvsf against dense references built here: a uniform,
 * banded or general correlation matrix made from the parameter vector. The harness is given only
 * the dimension and the parameter count, so each case's form must match its count. Each test
 * resets the shared message record in the test context before running the harness, then compares
 * the stored matrix, inverse, log-determinant, per-parameter records and traces. Further tests
 * cover heterogeneous variances, starting-value and boundary adjustments, shrinking of singular
 * matrices and invalid counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace eh = error_handler_type;
using vsd::Mat;

namespace {

// General correlation: parameter k is the k-th off-diagonal in the order (2,1), (3,1), (3,2), ...
Mat general(int d, const std::vector<double>& rho) {
  // Parameters are used in order, so exactly d(d-1)/2 of them are read; for d = 3 and {a, b, c},
  // (2,1) = a, (3,1) = b and (3,2) = c.
  Mat m = vsd::identity(d);
  std::size_t k = 0;
  for (int i = 2; i <= d; ++i)
    for (int j = 1; j < i; ++j) m(i, j) = m(j, i) = rho[k++];
  return m;
}
// The order is rho.size() + 1 and rho[s-1] is the lag-s correlation; {0.5, 0.2} gives a 3x3 matrix
// with 0.2 in its corners.
Mat banded(const std::vector<double>& rho) {
  std::vector<double> row = {1.0};
  row.insert(row.end(), rho.begin(), rho.end());
  return vsd::toeplitz(row);
}
// Mat(d) starts at zero, so every cell is written here: 1 on the diagonal and rho elsewhere.
Mat uniform(int d, double rho) {
  Mat m(d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) m(i, j) = i == j ? 1.0 : rho;
  return m;
}

// Form codes are 0 uniform, 1 banded and 2 general, as in Case::form below.
Mat build(int form, int d, const std::vector<double>& th) {
  return form == 0 ? uniform(d, th[0]) : form == 1 ? banded(th) : general(d, th);
}

}  // namespace

TEST(VarstructCorrelation, FormsMatchDenseReferences) {
  struct Case {
    int form;  // 0 uniform, 1 banded, 2 general
    int d;
    std::vector<double> th;
  };
  // With d = 1 the uniform parameter has no off-diagonal cell, so its derivative matrix and trace
  // are zero. With d = 2 all three forms give the same matrix.
  const Case cases[] = {
      {0, 1, {0.3}},  {0, 2, {-0.4}},           {0, 5, {0.6}},  {0, 4, {-0.2}},
      {1, 3, {0.5, 0.2}},                      {1, 5, {0.4, -0.1, 0.2, 0.05}},
      {2, 3, {0.5, 0.2, -0.3}},                {2, 4, {0.3, 0.1, 0.2, -0.2, 0.4, 0.25}},
      // Indefinite but nonsingular: the pivoted inverse is used as it is.
      {2, 3, {0.9, 0.9, -0.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("form " + std::to_string(c.form) + " d=" + std::to_string(c.d));
    // Reset the shared message record so that each case's message count starts at zero.
    lumexa_test::context().einfo = eh::error_handler();
    const int k = static_cast<int>(c.th.size());
    // k parameters and one structure. Structure 1 has dimension d, k parameters, model code 5 and
    // first parameter 1.
    vsd::Harness h(k, 1);
    h.describe(1, c.d, k, 5, 1);
    h.gamma = c.th;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(lumexa_test::context().einfo.count, 0);
    const Mat r = build(c.form, c.d, c.th);
    const Mat rinv = vsd::inverse(r);
    // srec_a is the structure matrix R and srec_b is its inverse.
    EXPECT_LT(vsd::rel_diff(h.srec_a(1, c.d), r), 1e-10);
    EXPECT_LT(vsd::rel_diff(h.srec_b(1, c.d), rinv), 1e-10);
    EXPECT_NEAR(h.sldet[0], vsd::logdet(r), 1e-10);
    for (int i = 0; i < k; ++i) {
      SCOPED_TRACE("parameter " + std::to_string(i + 1));
      EXPECT_EQ(h.gtype[static_cast<std::size_t>(i)], 3);
      // Each form is linear in every single parameter, so the central difference with step 1e-5 is
      // exact up to rounding. That is why a 1e-8 tolerance holds.
      const Mat dr = vsd::central(
          [&](double x) {
            std::vector<double> t = c.th;
            t[static_cast<std::size_t>(i)] = x;
            return build(c.form, c.d, t);
          },
          c.th[static_cast<std::size_t>(i)], 1e-5);
      EXPECT_LT(vsd::rel_diff(h.prec_a(i + 1, c.d), dr), 1e-8);
      // The B half of a parameter record must equal R^-1 dR R^-1.
      EXPECT_LT(vsd::rel_diff(h.prec_b(i + 1, c.d), vsd::mul(vsd::mul(rinv, dr), rinv)), 1e-8);
      // The trace of R^-1 dR is the derivative of log|R|. The tolerance grows with |tr| once it
      // exceeds 1.
      const double tr = vsd::trace(vsd::mul(rinv, dr));
      EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(i)], tr, 1e-8 * std::max(1.0, std::fabs(tr)));
    }
  }
}

// Heterogeneous variances: S R S with S = diag(sqrt(v)); log-determinant and traces of the
// variances from the tail.
TEST(VarstructCorrelation, HeterogeneousVariancesScaleTheMatrix) {
  const int d = 3;
  vsd::Harness h(4, 1);
  // The count d + 1 selects the heterogeneous uniform form. gamma[0] is the correlation and
  // gamma[1..3] are the variances.
  h.describe(1, d, 4, 5, 1);  // d + 1 parameters: uniform correlation and three variances
  h.gamma = {0.4, 2.0, 0.5, 3.0};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.entry(5, 1), 1);
  Mat s(d), sinv(d);
  for (int i = 1; i <= d; ++i) {
    // Here i is 1-based over the variances, which as a 0-based gamma index skips the correlation
    // in slot 0.
    s(i, i) = std::sqrt(h.gamma[static_cast<std::size_t>(i)]);
    sinv(i, i) = 1.0 / s(i, i);
  }
  const Mat v = vsd::mul(vsd::mul(s, uniform(d, 0.4)), s);
  EXPECT_LT(vsd::rel_diff(h.srec_a(1, d), v), 1e-12);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, d), vsd::inverse(v)), 1e-12);
  EXPECT_NEAR(h.sldet[0], vsd::logdet(v), 1e-12);
  for (int i = 1; i <= d; ++i) {
    // Variance i contributes a trace of 1/v_i, and its parameter record is the structure record
    // itself, so no separate derivative matrix is stored.
    EXPECT_DOUBLE_EQ(h.gtrace[static_cast<std::size_t>(i)], 1.0 / h.gamma[static_cast<std::size_t>(i)]);
    for (int w = 1; w <= 6; ++w) EXPECT_EQ(h.prec_w(w, i + 1), h.srec_w(w, 1));
  }
}

TEST(VarstructCorrelation, StartingValuesAndBoundaries) {
  struct Case {
    const char* name;
    int d;
    int kiter;
    std::vector<double> in;
    std::vector<int32_t> gcon_in;
    std::vector<double> out;
    std::vector<int32_t> gcon_out;
  };
  const double f001 = 0.009999999776482582, f01 = 0.10000000149011612;
  // Zero or near-zero starts behave differently by form and iteration. A uniform value of 0.99995
  // is pulled to 0.999. A general code-2 value in the first iteration becomes 0 with code 4. The
  // same value in a later iteration is left as it is. A banded later-lag zero becomes code 4.
  const Case cases[] = {
      {"uniform near 1", 4, 2, {0.99995}, {1}, {0.999}, {1}},
      {"uniform near -1", 4, 2, {-0.99995}, {1}, {-0.999}, {1}},
      {"general zero start", 3, 1, {0.0, 0.2, 0.0}, {1, 1, 4}, {f001, 0.2, 0.0}, {1, 1, 4}},
      {"general code 2", 3, 1, {0.3, 0.2, 0.1}, {2, 1, 1}, {0.0, 0.2, 0.1}, {4, 1, 1}},
      {"general later iteration", 3, 2, {0.0, 0.2, 0.1}, {2, 1, 1}, {0.0, 0.2, 0.1}, {2, 1, 1}},
      {"banded first zero", 3, 2, {0.0, 0.2}, {1, 1}, {f01, 0.2}, {1, 1}},
      {"banded later zero and code 2", 4, 2, {0.3, 0.0, 0.1}, {1, 1, 2}, {0.3, 0.0, 0.0}, {1, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vsd::Harness h(static_cast<int32_t>(c.in.size()), 1);
    h.describe(1, c.d, static_cast<int32_t>(c.in.size()), 5, 1);
    h.gamma = c.in;
    h.gcon = c.gcon_in;
    // The expected changes depend on the iteration number, so each case sets kiter itself.
    h.a.kiter = c.kiter;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_DOUBLE_EQ(h.gamma[i], c.out[i]);
      EXPECT_EQ(h.gcon[i], c.gcon_out[i]);
    }
  }
}

TEST(VarstructCorrelation, SingularGeneralCorrelationShrinks) {
  const std::string e = "Failed to invert CORR structure", w = "Negative Definite CORG structure modified",
                    n = "Model may not converge to best solution";
  // Singular once: one shrink by the single-precision 0.99, then it inverts.
  {
    lumexa_test::context().einfo = eh::error_handler();
    vsd::Harness h(3, 1);
    h.describe(1, 3, 3, 5, 1);
    // A general 3x3 matrix with every correlation 1 is all ones, which has rank 1.
    h.gamma = {1.0, 1.0, 1.0};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(vsd::messages(), (std::vector<std::string>{e, w, n}));
    EXPECT_EQ(lumexa_test::context().einfo.type(1), eh::kError);
    EXPECT_EQ(lumexa_test::context().einfo.type(2), eh::kWarning);
    EXPECT_EQ(lumexa_test::context().einfo.type(3), eh::kNotice);
    for (double g : h.gamma) EXPECT_DOUBLE_EQ(g, 0.9900000095367432);
    const Mat r = general(3, h.gamma);
    EXPECT_LT(vsd::rel_diff(h.srec_b(1, 3), vsd::inverse(r)), 1e-10);
    EXPECT_NEAR(h.sldet[0], vsd::logdet(r), 1e-10);
  }
  // Never invertible (a missing correlation): error, warning and notice on each of the ten
  // shrinks, the error once more, then fault 1005.
  {
    lumexa_test::context().einfo = eh::error_handler();
    vsd::Harness h(3, 1);
    h.describe(1, 3, 3, 5, 1);
    h.gamma = {0.2, std::nan(""), 0.1};
    h.run();
    EXPECT_EQ(h.a.ifault, 1005);
    // The record keeps at most 20 messages, evicting the least severe first.
    int errors = 0;
    // There are 31 messages in all (ten shrinks of three, plus one). The 20 that are kept are the
    // 11 errors and 9 less severe ones.
    for (const auto& m : vsd::messages()) errors += m == e;
    EXPECT_EQ(errors, 11);
    // The NaN correlation keeps the matrix singular, so the first parameter is multiplied by the
    // shrink factor ten times.
    EXPECT_DOUBLE_EQ(h.gamma[0], 0.2 * std::pow(0.9900000095367432, 10));
  }
  // The banded form takes fault 1005 at once.
  {
    lumexa_test::context().einfo = eh::error_handler();
    vsd::Harness h(2, 1);
    h.describe(1, 3, 2, 5, 1);
    // Two unit lags make an all-ones 3x3 matrix. The banded form reports one error and does not
    // shrink.
    h.gamma = {1.0, 1.0};
    h.run();
    EXPECT_EQ(h.a.ifault, 1005);
    EXPECT_EQ(vsd::messages(), (std::vector<std::string>{e}));
  }
}

TEST(VarstructCorrelation, ParameterCountsOutsideTheFormsAreFault1005) {
  // d = 4: 1, 3 or 6 correlations; heterogeneous counts d + 1, 2d - 1 or d(d+1)/2.
  for (int np : {2, 4, 8, 9}) {
    SCOPED_TRACE(np);
    vsd::Harness h(np, 1);
    h.describe(1, 4, np, 5, 1);
    for (double& g : h.gamma) g = 0.1;
    h.run();
    EXPECT_EQ(h.a.ifault, 1005);
  }
}
