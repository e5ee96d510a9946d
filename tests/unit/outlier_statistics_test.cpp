// Random-effect outlier statistics of a fit without variance structures (from the diagonal of
// C^-1 after the update) against G^-1 u and G^-1 (G - PEV) G^-1 with G = s gamma I and
// PEV = s diag(C^-1); and the term walk: terms of negative code belong to the term before them,
// a zero parameter and a term of another selector leave their rows alone.
#include "engine/inference/outlier_statistics.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Equations: response; fixed term (2); term of parameter 1 (3) with a follower of code -1 (2);
// term of parameter 2 = 0 (2); term of parameter 3 in selector 7 (2).
struct Fixture {
  std::vector<int32_t> size{2, 3, 2, 2, 2};
  std::vector<int32_t> code{0, 1, -1, 2, 3};
  std::vector<int32_t> group{0, 0, 0, 0, 7};
  std::vector<double> gamma{0.5, 0.0, 2.0};
  static constexpr int32_t kNeq = 12;
  std::vector<double> soln = std::vector<double>(3 * kNeq, -9.0);
  std::vector<double> vsoln;
  int32_t aom = 3;
  outliers::RandomArgs args;

  Fixture() {
    for (int32_t e = 1; e <= kNeq; ++e) {
      soln[e - 1] = 0.1 * e - 0.4;
      vsoln.push_back(0.05 + 0.01 * e);
    }
    args.terms.count = 5;
    args.terms.size = lumexa::View1<const int32_t>(size.data(), 5);
    args.terms.group = lumexa::View1<const int32_t>(group.data(), 5);
    args.terms.code = lumexa::View1<const int32_t>(code.data(), 5);
    args.gamma = lumexa::View1<const double>(gamma.data(), 3);
    args.vsoln = lumexa::View1<const double>(vsoln.data(), kNeq);
    args.soln = lumexa::View2<double>(soln.data(), kNeq, 3);
    args.s = 1.7;
    args.aom = &aom;
    args.err = &lumexa_test::context().einfo;
  }
  double col(int32_t e, int32_t c) const { return soln[(c - 1) * kNeq + e - 1]; }
};

TEST(OutlierStatistics, FitWithoutStructuresTakesTheInverseDiagonal) {
  Fixture f;
  outliers::w6vgiud(f.args);
  const double s = 1.7, gamma = 0.5, G = s * gamma;
  for (int32_t e = 1; e <= Fixture::kNeq; ++e) {
    if (e >= 4 && e <= 8) {
      const double pev = s * f.vsoln[e - 1];
      EXPECT_NEAR(f.col(e, 2), f.col(e, 1) / G, 1e-14) << e;
      EXPECT_NEAR(f.col(e, 3), (G - pev) / (G * G), 1e-14) << e;
    } else {
      // The response, the fixed term, the zero parameter's and the other selector's rows.
      EXPECT_EQ(f.col(e, 2), 0.0) << e;
      EXPECT_EQ(f.col(e, 3), 0.0) << e;
    }
  }
}

TEST(OutlierStatistics, NothingIsWrittenUnlessTheStatisticsAreAskedFor) {
  Fixture f;
  f.aom = 2;
  outliers::w6vgiud(f.args);
  outliers::w6vgiua(f.args);
  for (int32_t e = 1; e <= Fixture::kNeq; ++e) {
    EXPECT_EQ(f.col(e, 2), -9.0);
    EXPECT_EQ(f.col(e, 3), -9.0);
  }
}

}  // namespace
