// Metric structures through the structure driver: the layout is found in the known store by its
// size and form, and the structure, its variance and its correlation parameter come back scaled,
// inverted and differentiated as the dense formulas give them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "varstruct_dense.h"
#include "test_context.h"

using vsd::Mat;

namespace {

const std::vector<double> kPos = {0.0, 0.4, 1.5, 1.7, 3.0};

Mat exp_corr(double rho) {
  const int n = static_cast<int>(kPos.size());
  Mat m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = std::pow(rho, std::fabs(kPos[i - 1] - kPos[j - 1]));
  return m;
}

// Structure 1: exponential over kPos with rho and an overall variance (parameters 1, 2); the
// layout is entry `entry` of a known store of two entries, the other one a decoy of another size.
struct Fixture {
  vsd::Harness h{2, 1};
  std::vector<double> dgwk = {0.0, 0.0};
  Fixture(int64_t size, int64_t form) {
    lumexa_test::context().einfo = error_handler_type::error_handler();
    h.describe(1, 5, 2, 6, 1, 1, 2);
    h.gamma = {0.6, 2.5};
    h.gcon = {3, 3};
    h.ainv = {9.0};  // the decoy's value
    h.ainv.insert(h.ainv.end(), kPos.begin(), kPos.end());
    h.llainv = {0, 0, 1, 1, 0, 0};  // the decoy's words, then the header: exponential, stride 1
    h.known({{3, 6001, 1, 1, 1}, {size, form, 2, 3, 1}});
    h.a.dgwk = lumexa::View1<double>(dgwk.data(), 2);
  }
};

}  // namespace

TEST(SpatialDispatch, ExponentialLayoutFormsTheScaledStructure) {
  Fixture f(5, 6001);
  f.h.run();
  ASSERT_EQ(f.h.a.ifault, 0);
  const double rho = 0.6, s2 = 2.5;
  const Mat r = exp_corr(rho);
  const Mat v = vsd::lin(s2, r, 0.0, r);
  EXPECT_LT(vsd::rel_diff(f.h.srec_a(1, 5), v), 1e-12);
  EXPECT_LT(vsd::rel_diff(f.h.srec_b(1, 5), vsd::inverse(v)), 1e-12);
  EXPECT_NEAR(f.h.sldet[0], vsd::logdet(v), 1e-12);
  // The correlation parameter: dV/drho and V^-1 dV/drho V^-1, trace of R^-1 dR/drho.
  const Mat dr = vsd::central(exp_corr, rho, 1e-5);
  const Mat dv = vsd::lin(s2, dr, 0.0, dr);
  EXPECT_LT(vsd::rel_diff(f.h.prec_a(1, 5), dv), 1e-8);
  const Mat vi = vsd::inverse(v);
  EXPECT_LT(vsd::rel_diff(f.h.prec_b(1, 5), vsd::mul(vsd::mul(vi, dv), vi)), 1e-8);
  EXPECT_NEAR(f.h.gtrace[0], vsd::trace(vsd::mul(vsd::inverse(r), dr)), 1e-8);
  EXPECT_EQ(f.h.gtype[0], 5);
  // The variance carries the structure's record and its trace d / sigma^2.
  for (int w = 1; w <= 6; ++w) EXPECT_EQ(f.h.prec_w(w, 2), f.h.srec_w(w, 1));
  EXPECT_DOUBLE_EQ(f.h.gtrace[1], 5 / s2);
}

TEST(SpatialDispatch, LayoutOfAnotherSizeOrStructureIsFault1006) {
  struct Case {
    int64_t size, form;
  };
  for (const Case c : {Case{4, 6001}, Case{5, 6002}, Case{5, 7001}}) {
    SCOPED_TRACE(c.size * 10000 + c.form);
    Fixture f(c.size, c.form);
    f.h.run();
    EXPECT_EQ(f.h.a.ifault, 1006);
  }
}
