/*
 * Checks the time-series variance structures run through vsd::Harness against dense matrices built
 * from ARMA autocovariances. A Model maps parameters to the dense correlation or covariance
 * matrix. check_against_dense compares the harness's matrix, inverse, log-determinant,
 * per-parameter derivatives and traces against dense inverses and central differences. Further
 * tests pin how out-of-range parameters are moved, which forms fall back to AR1, the fault for an
 * unsupported SAR order, and how section codes split an AR1 chain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace eh = error_handler_type;
using vsd::Mat;

namespace {

// The dense matrix of a structure at parameters th, built from autocovariances of the series.
using Model = std::function<Mat(const std::vector<double>&)>;

// With correlation set, every autocovariance is divided by the lag-0 value, so the diagonal
// becomes 1; otherwise the covariances are used as they are.
Mat corr_toeplitz(const std::vector<double>& g, bool correlation) {
  std::vector<double> row = g;
  if (correlation)
    for (double& x : row) x /= g[0];
  return vsd::toeplitz(row);
}

// y_t = sum phi y + e - sum theta e, the series generators of the structures.
Model ar_model(int n, bool corr) {
  return [=](const std::vector<double>& th) { return corr_toeplitz(vsd::arma_autocov(th, {}, n), corr); };
}
// One parameter gives phi = {th, -th^2/4}, the expansion of (1 - th B/2)^2 in the lag operator B,
// so th = 0.4 gives {0.4, -0.04}. Two parameters give the expansion of (1 - r1 B)(1 - r2 B)^2, so
// r1 = 0.3, r2 = 0.5 gives {1.3, -0.55, 0.075}.
Model sar_model(int n, bool corr) {
  return [=](const std::vector<double>& th) {
    std::vector<double> phi;
    if (th.size() == 1) {
      phi = {th[0], -th[0] * th[0] / 4.0};
    } else {
      const double r1 = th[0], r2 = th[1];
      phi = {r1 + 2 * r2, -(2 * r1 + r2) * r2, r1 * r2 * r2};
    }
    return corr_toeplitz(vsd::arma_autocov(phi, {}, n), corr);
  };
}
Model ma_model(int n, bool corr) {
  return [=](const std::vector<double>& th) { return corr_toeplitz(vsd::arma_autocov({}, th, n), corr); };
}
// th[0] is the AR coefficient and th[1] the MA one.
Model arma_model(int n, bool corr) {
  return [=](const std::vector<double>& th) { return corr_toeplitz(vsd::arma_autocov({th[0]}, {th[1]}, n), corr); };
}

struct Case {
  const char* name;
  int32_t code;
  int n;
  std::vector<double> theta;
  bool corr;
};

// The harness is set up for one structure of order n with k parameters, rhomax 0.99 and the
// correlation flag. The run must raise no fault or message and must leave each parameter in place
// with type 3.
void check_against_dense(const Case& c, const Model& model) {
  SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(c.n) + (c.corr ? " corr" : " cov"));
  lumexa_test::context().einfo = eh::error_handler();
  const int k = static_cast<int>(c.theta.size());
  vsd::Harness h(k, 1);
  h.describe(1, c.n, k, c.code, 1, c.corr ? 1 : 0);
  h.a.rhomax = 0.99;
  for (int i = 0; i < k; ++i) h.gamma[static_cast<std::size_t>(i)] = c.theta[static_cast<std::size_t>(i)];
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  ASSERT_EQ(lumexa_test::context().einfo.count, 0);
  for (int i = 0; i < k; ++i) {
    ASSERT_EQ(h.gamma[static_cast<std::size_t>(i)], c.theta[static_cast<std::size_t>(i)]) << "parameter moved";
    EXPECT_EQ(h.gtype[static_cast<std::size_t>(i)], 3);
  }
  const Mat r = model(c.theta);
  const Mat rinv = vsd::inverse(r);
  EXPECT_LT(vsd::rel_diff(h.srec_a(1, c.n), r), 1e-10);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, c.n), rinv), 1e-10);
  // The log-determinant tolerance scales with |log|R|| once that exceeds 1.
  EXPECT_NEAR(h.sldet[0], vsd::logdet(r), 1e-10 * std::max(1.0, std::fabs(vsd::logdet(r))));
  for (int i = 0; i < k; ++i) {
    SCOPED_TRACE("parameter " + std::to_string(i + 1));
    // Takes dR/d theta_i by central difference with step 1e-5, which is why the derivative checks
    // use 1e-7 rather than 1e-10.
    const Mat dr = vsd::central(
        [&](double x) {
          std::vector<double> t = c.theta;
          t[static_cast<std::size_t>(i)] = x;
          return model(t);
        },
        c.theta[static_cast<std::size_t>(i)], 1e-5);
    // prec_b is checked against R^-1 dR R^-1, the derivative of the inverse up to sign, and gtrace
    // against tr(R^-1 dR), the derivative of log|R|.
    const Mat b = vsd::mul(vsd::mul(rinv, dr), rinv);
    EXPECT_LT(vsd::rel_diff(h.prec_a(i + 1, c.n), dr), 1e-7);
    EXPECT_LT(vsd::rel_diff(h.prec_b(i + 1, c.n), b), 1e-7);
    const double tr = vsd::trace(vsd::mul(rinv, dr));
    EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(i)], tr, 1e-7 * std::max(1.0, std::fabs(tr)));
  }
}

}  // namespace

TEST(VarstructTimeSeries, MatricesInversesDerivativesAndLogdetsMatchDenseReferences) {
  // The cases cover orders 1 and 2, zero parameters, values near the bounds, and both the
  // correlation and covariance forms.
  const Case cases[] = {
      {"AR1", 1, 1, {0.5}, true},           {"AR1", 1, 2, {-0.3}, true},         {"AR1", 1, 7, {0.8}, true},
      {"AR1", 1, 6, {-0.95}, true},         {"AR1", 1, 5, {0.0}, true},          {"AR1", 1, 6, {0.6}, false},
      {"AR2", 1, 3, {0.5, 0.2}, true},      {"AR2", 1, 4, {0.5, -0.3}, true},    {"AR2", 1, 9, {-0.4, 0.3}, true},
      {"AR2", 1, 8, {0.6, 0.3}, true},     {"AR2", 1, 6, {0.3, 0.4}, false},    {"AR3", 1, 4, {0.4, 0.2, -0.1}, true},
      {"AR3", 1, 8, {0.5, -0.2, 0.3}, true}, {"AR3", 1, 7, {-0.3, 0.1, 0.2}, false},
      {"SAR1", 14, 3, {0.4}, true},         {"SAR1", 14, 4, {-0.7}, true},       {"SAR1", 14, 9, {0.9}, true},
      {"SAR1", 14, 6, {0.5}, false},        {"SAR2", 14, 4, {0.3, 0.5}, true},   {"SAR2", 14, 8, {-0.4, 0.2}, true},
      {"SAR2", 14, 6, {0.2, -0.3}, false},  {"MA1", 2, 1, {0.4}, true},          {"MA1", 2, 2, {-0.6}, true},
      {"MA1", 2, 8, {0.9}, true},           {"MA1", 2, 6, {0.0}, true},          {"MA1", 2, 5, {-0.5}, false},
      {"MA2", 2, 3, {0.4, 0.3}, true},      {"MA2", 2, 7, {-0.5, 0.2}, true},    {"MA2", 2, 6, {0.3, -0.4}, false},
      {"ARMA", 3, 3, {0.6, 0.3}, true},     {"ARMA", 3, 8, {-0.5, 0.4}, true},   {"ARMA", 3, 7, {0.9, -0.6}, true},
      {"ARMA", 3, 6, {0.4, -0.2}, false},
  };
  for (const Case& c : cases) {
    Model m;
    // ARMA also starts with "AR" but has code 3, so it fails this test and the later code checks
    // choose its model.
    if (std::string(c.name).rfind("AR", 0) == 0 && c.code == 1) m = ar_model(c.n, c.corr);
    if (c.code == 14) m = sar_model(c.n, c.corr);
    if (c.code == 2) m = ma_model(c.n, c.corr);
    if (c.code == 3) m = arma_model(c.n, c.corr);
    check_against_dense(c, m);
  }
}

// Long series with a small theta: the terms of the three-term recurrence grow like
// (1 + theta^2)/theta per step and overflow long before n = 400; the inverse must stay finite.
TEST(VarstructTimeSeries, LongMa1StaysFinite) {
  const int n = 400;
  vsd::Harness h(1, 1, 1000000);
  h.describe(1, n, 1, 2, 1, 1);
  // theta = 0.1 gives a growth of 1.01 / 0.1 = 10.1 per step, and 10.1^400 is about 10^402, far
  // past the largest double.
  h.gamma[0] = 0.1;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  const Mat r = h.srec_a(1, n);
  const Mat rinv = h.srec_b(1, n);
  ASSERT_TRUE(std::isfinite(h.sldet[0]));
  EXPECT_NEAR(h.sldet[0], vsd::logdet(r), 1e-8 * std::fabs(vsd::logdet(r)));
  // R R^-1 = I on a few rows.
  for (int i : {1, 2, 200, n}) {
    for (int j : {1, 199, 200, 201, n}) {
      double s = 0.0;
      for (int k = 1; k <= n; ++k) s += r(i, k) * rinv(k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9);
    }
  }
}

TEST(VarstructTimeSeries, ParameterAdjustments) {
  struct Adj {
    const char* name;
    int32_t code;
    int n;
    std::vector<double> in;
    std::vector<double> out;
    std::vector<int32_t> gcon_out;  // empty: not checked
  };
  const double f001 = 0.009999999776482582;
  // An AR2 pair whose sum exceeds 0.99 is divided by that sum plus f001: 0.8 + 0.5 = 1.3, so each
  // becomes phi / (1.3 + f001). In the difference case 0.5 - (-0.6) = 1.1 gives the divisor 1.1 +
  // f001.
  const double ar2d = 1.3 + f001;
  const double p1 = 0.8 / ar2d, p2 = 0.5 / ar2d;
  // gcon is expected to be 4 for a clamped AR1 and 1 for one left inside, and an empty list skips
  // the check. SAR1 above 0.995 is divided by itself plus f001. Equal SAR2 or MA2 pairs have the
  // second parameter scaled down. A zero first MA2 parameter becomes f001. MA1 at -0.992 moves to
  // -0.995.
  const Adj cases[] = {
      {"AR1 above rhomax", 1, 5, {0.9999}, {0.99}, {4}},
      {"AR1 below -rhomax", 1, 5, {-0.9999}, {-0.99}, {4}},
      {"AR1 inside", 1, 5, {0.5}, {0.5}, {1}},
      {"AR2 sum above 0.99", 1, 5, {0.8, 0.5}, {p1, p2}, {}},
      {"AR2 difference above 0.99", 1, 5, {-0.6, 0.5}, {-0.6 / (1.1 + f001), 0.5 / (1.1 + f001)}, {}},
      {"SAR1 above 0.995", 14, 5, {0.999}, {0.999 / (0.999 + f001)}, {}},
      {"SAR2 equal", 14, 6, {0.5, 0.5}, {0.5, 0.5 * 0.9800000190734863}, {}},
      {"MA1 above 0.99", 2, 5, {-0.992}, {-0.995}, {}},
      {"MA2 zeros", 2, 5, {0.0, 0.3}, {f001, 0.3}, {}},
      {"MA2 equal", 2, 5, {0.3, 0.3}, {0.3, 0.3 * 0.8999999761581421}, {}},
      {"ARMA bounds", 3, 5, {0.9995, -0.999}, {0.999, -0.995}, {}},
  };
  for (const Adj& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
    const int k = static_cast<int>(c.in.size());
    vsd::Harness h(k, 1);
    h.describe(1, c.n, k, c.code, 1, 1);
    h.a.rhomax = 0.99;
    for (int i = 0; i < k; ++i) h.gamma[static_cast<std::size_t>(i)] = c.in[static_cast<std::size_t>(i)];
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    for (int i = 0; i < k; ++i) EXPECT_DOUBLE_EQ(h.gamma[static_cast<std::size_t>(i)], c.out[static_cast<std::size_t>(i)]);
    for (std::size_t i = 0; i < c.gcon_out.size(); ++i) EXPECT_EQ(h.gcon[i], c.gcon_out[i]);
  }
}

// With the seventh describe argument set to 2 and a second parameter of 2.0, the AR1 parameter
// ends with gcon 4, the same code a clamped one gets, even though 0.3 lies inside the bounds.
TEST(VarstructTimeSeries, Ar1WithFollowingBoundaryVarianceIsFixed) {
  vsd::Harness h(2, 1);
  h.describe(1, 4, 2, 1, 1, 1, 2);
  h.gamma = {0.3, 2.0};
  h.gcon = {1, 7};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.gcon[0], 4);
}

// Each of these forms is rewritten as AR1: entries (2, 1) and (3, 1) of the description become 1,
// and the matrices match an AR1 correlation at theta[0], with the other parameters ignored.
TEST(VarstructTimeSeries, ShortOrUnsupportedFormsFallBackToAr1) {
  struct Fb {
    const char* name;
    int32_t code;
    int n;
    std::vector<double> theta;
  };
  const Fb cases[] = {{"AR2 n=2", 1, 2, {0.4, 0.2}}, {"AR3 n=3", 1, 3, {0.4, 0.2, 0.1}},
                      {"AR4", 1, 6, {0.4, 0.1, 0.1, 0.1}}, {"MA2 n=2", 2, 2, {0.4, 0.3}},
                      {"MA3", 2, 5, {0.4, 0.3, 0.1}},      {"ARMA n=2", 3, 2, {0.4, 0.3}},
                      {"SAR1 n=2", 14, 2, {0.4}},          {"SAR2 n=3", 14, 3, {0.4, 0.3}}};
  for (const Fb& c : cases) {
    SCOPED_TRACE(c.name);
    const int k = static_cast<int>(c.theta.size());
    vsd::Harness h(k, 1);
    h.describe(1, c.n, k, c.code, 1, 1);
    h.gamma = c.theta;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.entry(2, 1), 1);
    EXPECT_EQ(h.entry(3, 1), 1);
    const Mat r = ar_model(c.n, true)({c.theta[0]});
    EXPECT_LT(vsd::rel_diff(h.srec_a(1, c.n), r), 1e-10);
    EXPECT_LT(vsd::rel_diff(h.srec_b(1, c.n), vsd::inverse(r)), 1e-10);
  }
}

TEST(VarstructTimeSeries, SarWithThreeParametersIsFault1014) {
  vsd::Harness h(3, 1);
  h.describe(1, 6, 3, 14, 1, 1);
  h.gamma = {0.1, 0.1, 0.1};
  // ifault starts at 77 so the check shows that the run overwrites it with 1014.
  h.a.ifault = 77;
  h.run();
  EXPECT_EQ(h.a.ifault, 1014);
}

// Sections restart the chain: the inverse is block diagonal over runs of equal codes, the
// log-determinant (n - s) log(1 - rho^2).
TEST(VarstructTimeSeries, Ar1SectionsAndTheSubsectionWarning) {
  struct Sec {
    std::vector<int32_t> codes;
    bool warns;
  };
  // Codes {1,1,1,2,2,2,2} give two sections at order 7, so log|R| = 5 log 0.64. Codes
  // {1,2,3,3,4,5} give five sections at order 6, so log|R| = log 0.64, and only this case must
  // warn.
  const Sec cases[] = {{{1, 1, 1, 2, 2, 2, 2}, false}, {{1, 2, 3, 3, 4, 5}, true}};
  for (const Sec& c : cases) {
    lumexa_test::context().einfo = eh::error_handler();
    const int n = static_cast<int>(c.codes.size());
    const double rho = 0.6;
    vsd::Harness h(1, 1);
    h.describe(1, n, 1, 1, 1, 1);
    h.entry(9, 1) = -1;
    h.gamma = {rho};
    // Known-store entry 1: an empty entry whose row 4 locates the section codes (stride 2).
    h.known({{0, 10, 0, 3, 0}});
    // The section codes sit at llainv offsets 2, 4, 6 and so on, one per record, with zeros
    // between them.
    h.llainv.assign(static_cast<std::size_t>(2 + 2 * n), 0);
    for (int i = 0; i < n; ++i) h.llainv[static_cast<std::size_t>(2 + 2 * i)] = c.codes[static_cast<std::size_t>(i)];
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Mat r(n);
    int sections = 1;
    // The reference entry is rho^|i-j| when no code change lies between i and j and 0 otherwise,
    // which gives one AR1 block per section.
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        bool same = true;
        for (int k = std::min(i, j); k < std::max(i, j); ++k)
          if (c.codes[static_cast<std::size_t>(k - 1)] != c.codes[static_cast<std::size_t>(k)]) same = false;
        r(i, j) = same ? std::pow(rho, std::abs(i - j)) : 0.0;
      }
    // Each change of code between neighbours starts a new section.
    for (int i = 1; i < n; ++i) sections += c.codes[static_cast<std::size_t>(i - 1)] != c.codes[static_cast<std::size_t>(i)];
    EXPECT_LT(vsd::rel_diff(h.srec_b(1, n), vsd::inverse(r)), 1e-10);
    EXPECT_NEAR(h.sldet[0], vsd::logdet(r), 1e-10);
    EXPECT_NEAR(h.sldet[0], (n - sections) * std::log(1 - rho * rho), 1e-12);
    // d log|R| / d rho by differencing the block matrices.
    auto ld = [&](double x) {
      Mat m(n);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) m(i, j) = r(i, j) == 0.0 ? 0.0 : std::pow(x, std::abs(i - j));
      return vsd::logdet(m);
    };
    // ld keeps the block pattern of r and varies only rho, so differencing log|R| with step 1e-6
    // checks gtrace as d log|R| / d rho.
    EXPECT_NEAR(h.gtrace[0], (ld(rho + 1e-6) - ld(rho - 1e-6)) / 2e-6, 1e-6);
    const auto msgs = vsd::messages();
    EXPECT_EQ(msgs.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(msgs[0], "Possible !SUBSECTION error: Check order of data");
      EXPECT_EQ(lumexa_test::context().einfo.type(1), eh::kWarning);
    }
  }
}
