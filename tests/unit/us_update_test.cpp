#include "engine/update/us_adjustments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using lumexa::View1;
using lumexa::View2;

TEST(UsUpdate, PositiveDefinitenessOfPackedValues) {
  struct Case {
    const char* name;
    std::vector<double> packed;  // (1,1), (2,1), (2,2)
    bool doubled, expected;
  };
  const Case cases[] = {
      {"correlation 0.5", {1.0, 0.5, 1.0}, false, true},
      {"correlation above one", {1.0, 2.0, 1.0}, false, false},
      {"negative variance", {-1.0, 0.0, 1.0}, false, false},
      {"singular", {1.0, 1.0, 1.0}, false, false},
      {"singular, doubled", {1.0, 1.0, 1.0}, true, true},
      {"indefinite, doubled", {1.0, 2.0, 1.0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values sit after one unrelated parameter.
    std::vector<double> v = {7.0};
    v.insert(v.end(), c.packed.begin(), c.packed.end());
    EXPECT_EQ(update::us_values_positive_definite(View1<const double>(v.data(), 4), 2, 2, c.doubled), c.expected);
  }
}

struct Context {
  std::vector<double> gamma, gamprev;
  std::vector<int32_t> rgmstr, desc;
  update::UpdateContext c;
  Context(std::vector<double> g, std::vector<double> prev, std::vector<int32_t> codes) : gamma(g), gamprev(prev), rgmstr(codes) {
    desc.assign(15, 0);
    desc[0] = 2;   // order
    desc[1] = 3;   // parameters
    desc[2] = 9;   // unstructured
    desc[3] = 1;   // first parameter
    desc[14] = 1;  // not doubled
    c.n = 3;
    c.gamma = View1<double>(gamma.data(), 3);
    c.gamprev = View1<double>(gamprev.data(), 3);
    c.rgmstr = View1<int32_t>(rgmstr.data(), 3);
    c.structures = View2<int32_t>(desc.data(), 15, 1);
  }
};

// An indefinite matrix moves two thirds of the way back to the previous values until it passes.
TEST(UsUpdate, IndefiniteMatrixIsBackedOffTowardsThePreviousValues) {
  Context x({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  EXPECT_TRUE(update::us_back_off(x.c, 1));
  EXPECT_EQ(x.c.us_counter, 1);
  // Correlation 2 -> 2/3: one move suffices.
  EXPECT_DOUBLE_EQ(x.gamma[1], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(x.gamma[0], 1.0);
  EXPECT_DOUBLE_EQ(x.gamma[2], 1.0);

  // Correlation 10 needs three moves: 10/3, 10/9, 10/27.
  Context y({1.0, 10.0, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  EXPECT_TRUE(update::us_back_off(y.c, 1));
  EXPECT_NEAR(y.gamma[1], 10.0 / 27.0, 1e-15);
}

TEST(UsUpdate, PositiveDefiniteOrFixedMatricesAreLeftAlone) {
  Context pd({1.0, 0.5, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  EXPECT_FALSE(update::us_back_off(pd.c, 1));
  EXPECT_EQ(pd.gamma[1], 0.5);
  EXPECT_EQ(pd.c.us_counter, 0);
  Context fixed({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 4, 1});
  EXPECT_FALSE(update::us_back_off(fixed.c, 1));
  EXPECT_EQ(fixed.gamma[1], 2.0);
}

}  // namespace
