#include "engine/update/ridge_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "test_context.h"

namespace {

// One variance and two loadings at AI positions 1 to 3; the folded AI diagonal (1, 4, 1) puts the
// steps in standard units.
struct Ridge {
  std::vector<double> gamma, gamentry, folded_ai, step;
  std::vector<int32_t> tgamma{1, 6, 6}, rgmstr{1, 1, 1}, gamlink{0, 0, 0}, aimap;
  update::UpdateContext c;

  explicit Ridge(double variance) : gamma{variance, 0.5, -0.3}, gamentry(3, 0.0), folded_ai(6, 0.0), step(3, 0.0) {
    c.ctx = &lumexa_test::context();
    folded_ai[lumexa::packed_index(1, 1) - 1] = 1.0;
    folded_ai[lumexa::packed_index(2, 2) - 1] = 4.0;
    folded_ai[lumexa::packed_index(3, 3) - 1] = 1.0;
    for (int32_t k = 1; k <= 3; ++k) aimap.insert(aimap.end(), {k, k});
    c.n = c.m = 3;
    c.gamma = {gamma.data(), 3};
    c.gamentry = {gamentry.data(), 3};
    c.folded_ai = {folded_ai.data(), 6};
    c.step = {step.data(), 3};
    c.tgamma = {tgamma.data(), 3};
    c.rgmstr = {rgmstr.data(), 3};
    c.gamlink = {gamlink.data(), 3};
    c.aimap = {aimap.data(), 2, 3};
  }
  // One call whose update moved the parameters by `delta`; true when it extrapolated.
  bool call(const std::vector<double>& delta, bool steady = true) {
    for (int i = 0; i < 3; ++i) {
      gamentry[i] = gamma[i];
      gamma[i] += delta[i];
      step[i] = delta[i];
    }
    return update::ridge_extrapolation(c, steady);
  }
};

std::vector<double> scaled(const std::vector<double>& d, double s) { return {s * d[0], s * d[1], s * d[2]}; }

TEST(RidgeStep, ASteadyCrawlTakesTheRestOfItsGeometricSeries) {
  const std::vector<double> d{-0.01, 0.02, 0.03};
  Ridge r(2.0);
  EXPECT_FALSE(r.call(d));
  EXPECT_FALSE(r.call(scaled(d, 0.9)));
  const std::vector<double> at = r.gamma;
  const std::vector<double> last = scaled(d, 0.81);
  EXPECT_TRUE(r.call(last));
  // The ratio is 0.9 each time: 0.9 / 0.1 = 9 more of the last step on top of it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(r.gamma[i], at[i] + 10.0 * last[i], 1e-12) << i;
    EXPECT_NEAR(r.step[i], 10.0 * last[i], 1e-12) << i;  // the change the call reports
  }
  // The steps are forgotten: the next needs two steady steps of its own.
  EXPECT_FALSE(r.call(scaled(d, 0.5)));
}

TEST(RidgeStep, StepsThatAreNotACrawlAreTakenAsTheyAre) {
  const std::vector<double> d{-0.01, 0.02, 0.03};
  struct Case {
    const char* what;
    std::vector<double> second, third;
    bool steady;
    std::vector<int32_t> types;
  } cases[] = {
      {"the direction turns", scaled(d, 0.9), {-0.0081, 0.0162, -0.0243}, true, {1, 6, 6}},
      {"the ratio is not steady", scaled(d, 0.9), scaled(d, 0.45), true, {1, 6, 6}},
      {"the steps barely shrink", scaled(d, 0.99), scaled(d, 0.9801), true, {1, 6, 6}},
      {"a call was restrained", scaled(d, 0.9), scaled(d, 0.81), false, {1, 6, 6}},
      {"no loadings", scaled(d, 0.9), scaled(d, 0.81), true, {1, 1, 1}},
      {"a correlation", scaled(d, 0.9), scaled(d, 0.81), true, {3, 6, 6}},
  };
  for (const Case& cs : cases) {
    Ridge r(2.0);
    r.tgamma = cs.types;
    r.c.tgamma = {r.tgamma.data(), 3};
    r.gamma[2] = 0.3;  // positive, so that a run of variances is eligible but for the loadings
    EXPECT_FALSE(r.call(d)) << cs.what;
    EXPECT_FALSE(r.call(cs.second)) << cs.what;
    const std::vector<double> at = r.gamma;
    EXPECT_FALSE(r.call(cs.third, cs.steady)) << cs.what;
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(r.gamma[i], at[i] + cs.third[i]) << cs.what << " " << i;
  }
}

TEST(RidgeStep, AFallingVarianceKeepsHalfItsValue) {
  // The variance ends the third step at 0.05 - 0.01 - 0.009 - 0.0081 = 0.0229 after falling 0.0081;
  // nine more steps would take it below zero, so the factor stops at half its value.
  const std::vector<double> d{-0.01, 0.02, 0.03};
  Ridge r(0.05);
  r.call(d);
  r.call(scaled(d, 0.9));
  const std::vector<double> at = r.gamma;
  const std::vector<double> last = scaled(d, 0.81);
  EXPECT_TRUE(r.call(last));
  const double v = at[0] + last[0];
  const double f = 0.5 * v / -last[0];
  EXPECT_NEAR(r.gamma[0], v / 2.0, 1e-15);
  EXPECT_NEAR(r.gamma[1], at[1] + (1.0 + f) * last[1], 1e-12);
}

TEST(RidgeStep, StepsOfOneDirectionThatDoNotShrinkKeepTheFitFromConverging) {
  // In standard units the first step is about 0.05 long.
  const std::vector<double> d{-0.01, 0.02, 0.03};
  struct Case {
    const char* what;
    std::vector<double> first, second;
    bool steady;
    bool crawling;
  } cases[] = {
      {"barely shrinking", d, scaled(d, 0.99), true, true},
      {"growing (a saddle)", d, scaled(d, 1.05), true, true},
      {"shrinking as a crawl the extrapolation takes", d, scaled(d, 0.9), true, false},
      {"the direction turns", d, {-0.01, 0.02, -0.03}, true, false},
      {"too short to matter", scaled(d, 1e-5), scaled(d, 1e-5), true, false},
      {"a call was restrained", d, d, false, false},
  };
  for (const Case& cs : cases) {
    Ridge r(2.0);
    r.call(cs.first);
    EXPECT_FALSE(r.c.kept.crawling) << cs.what;  // nothing to compare with yet
    r.call(cs.second, cs.steady);
    EXPECT_EQ(r.c.kept.crawling, cs.crawling) << cs.what;
  }
}

}  // namespace
