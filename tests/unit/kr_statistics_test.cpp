// Kenward-Roger steps after the fit: cleaning of the derivative array, the tested block of
// Phi P Phi, the numerical edge rules of one test, the guards of the driver and the precision
// table of one parameter, against dense or closed-form values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_symmetric_reference.h"
#include "engine/inference/kr_statistics.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "test_context.h"

namespace {

using dense_ref::Matrix;

int64_t at(int64_t i, int64_t j) { return i * (i - 1) / 2 + j; }

TEST(KrClean, AliasedEquationsLeaveEveryColumn) {
  // Two columns of order 4; equation 3 is out of the model.
  std::vector<double> v(20);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + static_cast<double>(i);
  const std::vector<double> markers{0.0, 1.0, 0.0, 2.0};
  inference::w6vkzr(lumexa::View1<const double>(markers.data(), 4), lumexa::View1<double>(v.data(), 20), 10, 1, 4);
  for (int c = 0; c < 2; ++c) {
    auto e = [&](int i, int j) { return v[static_cast<std::size_t>(c * 10 + at(i, j) - 1)]; };
    EXPECT_EQ(e(1, 1), 0.0);
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(e(3, j), 0.0);
    EXPECT_EQ(e(4, 3), 0.0);
    // Column 1 and the diagonal of a row in the model stay, whatever equation 1's marker.
    EXPECT_EQ(e(2, 1), 2.0 + c * 10);
    EXPECT_EQ(e(4, 1), 7.0 + c * 10);
    EXPECT_EQ(e(4, 4), 10.0 + c * 10);
    EXPECT_EQ(e(4, 2), 8.0 + c * 10);
  }
}

TEST(KrBlockProduct, TestedBlockOfPhiPPhi) {
  const int n = 5;
  Matrix phi(n), p(n);
  for (int i = 2; i <= n; ++i)
    for (int j = 2; j <= i; ++j) {
      phi(i, j) = phi(j, i) = (i == j ? 3.0 : 0.4) + 0.1 * i * j;
      p(i, j) = p(j, i) = std::sin(1.0 * i + 2.0 * j);
    }
  const std::vector<double> pp = dense_ref::packed(p), php = dense_ref::packed(phi);
  std::vector<double> d(static_cast<std::size_t>(at(n, n)), -5.0);
  // Effects 2 and 3 (rows 3 and 4): one effect before them.
  inference::kwd_block_product(lumexa::View1<double>(d.data(), at(n, n)), lumexa::View1<const double>(pp.data(), at(n, n)),
                               lumexa::View1<const double>(php.data(), at(n, n)), 1, n, 2);
  for (int r = 3; r <= 4; ++r)
    for (int c = 3; c <= r; ++c) {
      double s = 0.0;
      for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= n; ++k) s += phi(r, i) * p(i, k) * phi(k, c);
      EXPECT_NEAR(d[static_cast<std::size_t>(at(r, c) - 1)], s, 1e-12) << r << " " << c;
    }
  EXPECT_EQ(d[static_cast<std::size_t>(at(2, 2) - 1)], -5.0);  // outside the block: untouched
  EXPECT_EQ(d[static_cast<std::size_t>(at(5, 3) - 1)], -5.0);
}

TEST(KrTermStatistics, VanishingDerivativesGiveTheRoundingDefaultOnce) {
  error_handler_type::reset(lumexa_test::context().einfo, true);
  const std::vector<double> phi{2.0, 0.5, 1.0};
  const std::vector<std::vector<double>> zero{std::vector<double>(3, 0.0), std::vector<double>(3, 0.0)};
  const std::vector<double> w{1.0, 0.1, 2.0};
  for (int pass = 0; pass < 2; ++pass) {
    const inference::kr_result r = inference::kr_term_statistics(
        lumexa_test::context().einfo, phi, zero, lumexa::View1<const double>(w.data(), 3), 1.5, 0, 2, 2, 30, false, "A");
    EXPECT_EQ(r.lambda, 1.0);
    EXPECT_EQ(r.m, 28.0);  // nedf - q
  }
  EXPECT_EQ(lumexa_test::context().einfo.count, 1);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(KrTermStatistics, OneScaleParameterAndASingularBlock) {
  // Only the scale: M = I / sigma2, A1 = A2 = W t^2 / sigma2^2 ... a closed form for t = 1:
  // A1 = A2 = w / s^2; g = ((l+1) - (l+4)) / (l+2) = -1; d = 3 + 4 = 7; E = 1 - A2; B = 7 A2 / 2.
  error_handler_type::reset(lumexa_test::context().einfo, true);
  const double s2 = 2.0, wv = 0.5;
  const double A2 = wv / (s2 * s2);
  const double C1 = -1.0 / 7, C2 = 2.0 / 7, C3 = 4.0 / 7, E = 1 - A2, B = 3.5 * A2;
  const double V2 = 1 - C2 * B, V3 = 1 - C3 * B;
  const double rho = E * E * (1 + C1 * B) / (V2 * V2) / V3;
  const double m = 3.0 / (rho - 1) + 4;
  const std::vector<double> phi{0.7};
  const std::vector<double> w{wv};
  const inference::kr_result r = inference::kr_term_statistics(
      lumexa_test::context().einfo, phi, {phi}, lumexa::View1<const double>(w.data(), 1), s2, 1, 1, 1, 1000, false, "x");
  EXPECT_NEAR(r.m, m, 1e-10 * m);
  EXPECT_NEAR(r.lambda, E * m / (m - 2), 1e-12);
  // A block with one more singular direction than aliased effects fails the test.
  const std::vector<double> singular{1.0, 1.0, 1.0};
  const std::vector<double> w2{wv};
  const inference::kr_result f = inference::kr_term_statistics(
      lumexa_test::context().einfo, singular, {singular}, lumexa::View1<const double>(w2.data(), 1), s2, 1, 2, 2, 40, false, "B");
  EXPECT_EQ(f.lambda, 1.0);
  EXPECT_EQ(f.m, 39.0);
  // ... while the joint test does not check it.
  const inference::kr_result j = inference::kr_term_statistics(
      lumexa_test::context().einfo, singular, {singular}, lumexa::View1<const double>(w2.data(), 1), s2, 1, 2, 1, 40, true, "B");
  EXPECT_NE(j.m, 39.0);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(KrTermStatistics, ANonPositiveOneEffectBlockIsWarnedAboutAndListedWithDebug) {
  // The statistics go on from the raw element; with debug the record names it, and each
  // parameter's trace is listed with its row of W.
  const std::vector<double> phi{-0.25};
  const std::vector<double> w{0.5};
  for (bool debug : {false, true}) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    lumexa::DiagnosticCapture out;
    const inference::kr_result r = inference::kr_term_statistics(
        lumexa_test::context().einfo, phi, {phi}, lumexa::View1<const double>(w.data(), 1), 2.0, 1, 1, 1, 50, false, "T", debug);
    EXPECT_TRUE(std::isfinite(r.m));
    EXPECT_EQ(out.text().find("KNWD296") != std::string::npos, debug);
    // trace(M) = x x / sigma2 = -0.25 * -0.25 / 2 is listed next to W(1,1).
    EXPECT_EQ(out.text().find("0.312500E-01") != std::string::npos, debug) << out.text();
    EXPECT_EQ(lumexa_test::context().einfo.count, 1);
  }
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(KrDriver, GuardsOnTheParameterCount) {
  const int n = 3;
  std::vector<double> phi(static_cast<std::size_t>(at(n, n)), 0.0);
  phi[at(2, 2) - 1] = 1.0;
  phi[at(3, 3) - 1] = 2.0;
  const std::vector<int32_t> df{1, 1}, eff{1, 1};
  const std::vector<double> values{0.5, 1.0};
  inference::kwd_inputs in;
  in.err = &lumexa_test::context().einfo;
  in.a = at(n, n);
  in.c = 2;
  in.values = lumexa::View1<const double>(values.data(), 2);
  in.phi = lumexa::View1<const double>(phi.data(), in.a);
  in.n = n;
  in.nterms = 2;
  in.df = lumexa::View1<const int32_t>(df.data(), 2);
  in.effects = lumexa::View1<const int32_t>(eff.data(), 2);
  in.nedf = 17;
  std::vector<double> pairs(4, -1.0);
  lumexa::OwnedArray2<double> table, appstvar;
  table.allocate(2, 4, 0.0);
  in.nwv = 1;
  ASSERT_TRUE(inference::w6vkwd(in, lumexa::View1<double>(pairs.data(), 4), table, appstvar));
  EXPECT_EQ(pairs, (std::vector<double>{1.0, 17.0, 1.0, 17.0}));
  in.nwv = 101;
  EXPECT_FALSE(inference::w6vkwd(in, lumexa::View1<double>(pairs.data(), 4), table, appstvar));
}

TEST(KrPrecisionTable, OneParameterGivesTwiceTheSquaredValueOverItsVariance) {
  // df = 2 x^2 / var(x), x = sigma2 v, whether or not the variance is scaled down first.
  for (double var : {4.0, 4000.0}) {
    lumexa::OwnedArray2<double> tab;
    tab.allocate(1, 4, 0.0);
    const std::vector<double> ai{var};
    inference::kr_appstvar(lumexa::View1<const double>(ai.data(), 1), {3.0}, {7}, 2.0, tab);
    EXPECT_EQ(tab(1, 1), 7.0);
    EXPECT_NEAR(tab(1, 2), 2.0 * 36.0 / var, 1e-12) << var;
    EXPECT_NEAR(tab(1, 3), 6.0, 1e-12);
  }
}

}  // namespace
