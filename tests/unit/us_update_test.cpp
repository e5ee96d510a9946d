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
  std::vector<double> gamma, gamprev, gamold, gamentry, score, folded_ai;
  std::vector<int32_t> rgmstr, desc, aimap;
  update::UpdateContext c;
  // A 2 x 2 matrix (parameters 1..3) paired with an identity of order 4, then one more parameter.
  Context(std::vector<double> g, std::vector<double> prev, std::vector<int32_t> codes)
      : gamma(g), gamprev(prev), gamold(g), gamentry(prev), rgmstr(codes) {
    gamma.push_back(0.5);
    gamprev.push_back(0.5);
    gamold.push_back(0.5);
    gamentry.push_back(0.5);
    rgmstr.push_back(1);
    desc.assign(30, 0);
    desc[0] = 2;   // order
    desc[1] = 3;   // parameters
    desc[2] = 9;   // unstructured
    desc[3] = 1;   // first parameter
    desc[14] = 1;  // not doubled
    desc[15] = 4;  // the partner's order
    desc[14 + 15] = 1;
    score = {0.3, -0.2, 0.1, 0.4};
    folded_ai.assign(10, 0.0);
    for (int64_t i = 1; i <= 4; ++i)
      for (int64_t j = 1; j <= i; ++j) folded_ai[static_cast<std::size_t>(lumexa::packed_index(i, j) - 1)] = i == j ? 2.0 : 0.1 * (i + j);
    aimap.assign(8, 0);
    for (int32_t k = 1; k <= 4; ++k) {
      aimap[static_cast<std::size_t>(2 * (k - 1))] = k;
      aimap[static_cast<std::size_t>(2 * (k - 1) + 1)] = k;
    }
    c.n = 4;
    c.m = 4;
    c.gamma = View1<double>(gamma.data(), 4);
    c.gamprev = View1<double>(gamprev.data(), 4);
    c.gamold = View1<double>(gamold.data(), 4);
    c.gamentry = View1<double>(gamentry.data(), 4);
    c.score = View1<double>(score.data(), 4);
    c.folded_ai = View1<double>(folded_ai.data(), 10);
    c.rgmstr = View1<int32_t>(rgmstr.data(), 4);
    c.aimap = View2<int32_t>(aimap.data(), 2, 4);
    c.structures = View2<int32_t>(desc.data(), 15, 2);
  }
};

// Not positive definite after the step: the EM update B + B S B / n from the entry values B.
TEST(UsUpdate, IndefiniteMatrixGetsTheEmUpdate) {
  Context x({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  x.gamentry = {1.0, 0.5, 2.0, 0.5};
  int32_t changes = 0;
  EXPECT_EQ(update::us_after_step(x.c, 1, changes), update::UsOutcome::kUpdated);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(x.c.us_counter, 1);
  // B = [1 .5; .5 2], S = [2*.3 -.2; -.2 2*.1].
  const double B[2][2] = {{1.0, 0.5}, {0.5, 2.0}}, S[2][2] = {{0.6, -0.2}, {-0.2, 0.2}};
  double BSB[2][2] = {};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) BSB[i][j] += B[i][k] * S[k][l] * B[l][j];
  EXPECT_NEAR(x.gamma[0], 1.0 + BSB[0][0] / 4, 1e-15);
  EXPECT_NEAR(x.gamma[1], 0.5 + BSB[1][0] / 4, 1e-15);
  EXPECT_NEAR(x.gamma[2], 2.0 + BSB[1][1] / 4, 1e-15);
  EXPECT_EQ(x.gamold[1], x.gamma[1]);
  // Held for the second pass; the free parameter's score sees the change.
  EXPECT_EQ(x.rgmstr[0], 51);
  EXPECT_EQ(x.rgmstr[1], 53);
  double corr = 0.0;
  const double before[3] = {1.0, 2.0, 1.0};  // gamold: the values after the step
  for (int e = 0; e < 3; ++e)
    corr += x.folded_ai[static_cast<std::size_t>(lumexa::packed_index(4, e + 1) - 1)] * (x.gamma[static_cast<std::size_t>(e)] - before[e]);
  EXPECT_NEAR(x.score[3], 0.4 - corr, 1e-15);

  // An update that stays indefinite after four halvings is not taken: the matrix is backed off.
  Context y({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  y.gamentry = {1.0, 0.0, 1.0, 0.5};
  y.score = {0.0, 400.0, 0.0, 0.4};
  changes = 0;
  EXPECT_EQ(update::us_after_step(y.c, 1, changes), update::UsOutcome::kBackedOff);
  EXPECT_EQ(changes, 0);
  EXPECT_DOUBLE_EQ(y.gamma[1], 2.0 / 3.0);
  EXPECT_EQ(y.rgmstr[0], 1);
}

// A matrix at a bound (code 7) moves two thirds of the way back until it passes.
TEST(UsUpdate, IndefiniteMatrixAtABoundIsBackedOff) {
  Context x({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 7, 1});
  int32_t changes = 0;
  EXPECT_EQ(update::us_after_step(x.c, 1, changes), update::UsOutcome::kBackedOff);
  EXPECT_EQ(x.c.us_counter, 1);
  EXPECT_DOUBLE_EQ(x.gamma[1], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(x.gamma[0], 1.0);
  EXPECT_DOUBLE_EQ(x.gamma[2], 1.0);
  // Correlation 10 needs three moves: 10/3, 10/9, 10/27.
  Context y({1.0, 10.0, 1.0}, {1.0, 0.0, 1.0}, {1, 7, 1});
  EXPECT_EQ(update::us_after_step(y.c, 1, changes), update::UsOutcome::kBackedOff);
  EXPECT_NEAR(y.gamma[1], 10.0 / 27.0, 1e-15);
}

TEST(UsUpdate, PositiveDefiniteOrFixedMatricesAreLeftAlone) {
  int32_t changes = 0;
  Context pd({1.0, 0.5, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  EXPECT_EQ(update::us_after_step(pd.c, 1, changes), update::UsOutcome::kAccepted);
  EXPECT_EQ(pd.gamma[1], 0.5);
  EXPECT_EQ(pd.c.us_counter, 0);
  Context fixed({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 4, 1});
  EXPECT_EQ(update::us_after_step(fixed.c, 1, changes), update::UsOutcome::kAccepted);
  EXPECT_EQ(fixed.gamma[1], 2.0);
  EXPECT_EQ(changes, 0);
}

}  // namespace
