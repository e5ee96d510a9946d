#include "engine/update/us_adjustments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "engine/update/us_em.h"
#include "test_context.h"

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
    c.ctx = &lumexa_test::context();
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
  int32_t changes = 0, em = -1;
  EXPECT_EQ(update::us_after_step(x.c, 1, changes, em), update::UsOutcome::kUpdated);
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
  EXPECT_EQ(update::us_after_step(y.c, 1, changes, em), update::UsOutcome::kBackedOff);
  EXPECT_EQ(changes, 0);
  EXPECT_DOUBLE_EQ(y.gamma[1], 2.0 / 3.0);
  EXPECT_EQ(y.rgmstr[0], 1);
}

// A matrix at a bound (code 7) moves two thirds of the way back until it passes.
TEST(UsUpdate, IndefiniteMatrixAtABoundIsBackedOff) {
  Context x({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 7, 1});
  int32_t changes = 0, em = -1;
  EXPECT_EQ(update::us_after_step(x.c, 1, changes, em), update::UsOutcome::kBackedOff);
  EXPECT_EQ(x.c.us_counter, 1);
  EXPECT_DOUBLE_EQ(x.gamma[1], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(x.gamma[0], 1.0);
  EXPECT_DOUBLE_EQ(x.gamma[2], 1.0);
  // Correlation 10 needs three moves: 10/3, 10/9, 10/27.
  Context y({1.0, 10.0, 1.0}, {1.0, 0.0, 1.0}, {1, 7, 1});
  EXPECT_EQ(update::us_after_step(y.c, 1, changes, em), update::UsOutcome::kBackedOff);
  EXPECT_NEAR(y.gamma[1], 10.0 / 27.0, 1e-15);
}

TEST(UsUpdate, PositiveDefiniteOrFixedMatricesAreLeftAlone) {
  int32_t changes = 0, em = -1;
  Context pd({1.0, 0.5, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
  EXPECT_EQ(update::us_after_step(pd.c, 1, changes, em), update::UsOutcome::kAccepted);
  EXPECT_EQ(pd.gamma[1], 0.5);
  EXPECT_EQ(pd.c.us_counter, 0);
  Context fixed({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 4, 1});
  EXPECT_EQ(update::us_after_step(fixed.c, 1, changes, em), update::UsOutcome::kAccepted);
  EXPECT_EQ(fixed.gamma[1], 2.0);
  EXPECT_EQ(changes, 0);
}

// After a restrained first pass: a held US element sends its matrix through the test before the
// second pass; what happens depends on the step, the codes and the EM setting.
TEST(UsUpdate, RestrainedFirstPassDecidesBetweenHalvingBackOffAndEm) {
  using update::RestrainedOutcome;
  error_handler_type::reset(lumexa_test::context().einfo, true);
  struct Case {
    const char* name;
    std::vector<double> gamma;
    std::vector<int32_t> codes;
    double stepsz;
    int32_t emctl, iteration;
    RestrainedOutcome outcome;
    const char* expect;  // "none", "halved", "backoff", "em", "constrained"
  };
  const Case cases[] = {
      {"positive definite", {1.0, 0.5, 1.0}, {51, 3, 1}, 1.0, 0, 2, RestrainedOutcome::kGoOn, "none"},
      {"indefinite, full step", {1.0, 2.0, 1.0}, {51, 3, 1}, 1.0, 0, 2, RestrainedOutcome::kHalved, "halved"},
      {"indefinite, at 0.8 already", {1.0, 2.0, 1.0}, {51, 3, 1}, 0.5, 0, 2, RestrainedOutcome::kGoOn, "em"},
      {"indefinite, a variance held near zero", {1.0, 2.0, 1.0}, {1, 3, 77}, 0.5, 0, 2, RestrainedOutcome::kGoOn,
       "backoff"},
      {"indefinite, an element fixed", {1.0, 2.0, 1.0}, {51, 4, 1}, 1.0, 0, 2, RestrainedOutcome::kGoOn,
       "constrained"},
      // No update was due: nothing to say.
      {"positive definite, an element fixed", {1.0, 0.5, 1.0}, {51, 4, 1}, 1.0, 0, 2, RestrainedOutcome::kGoOn,
       "none"},
      // Nothing held and no EM setting: the matrix waits for the structure stage.
      {"indefinite, nothing held", {1.0, 2.0, 1.0}, {1, 3, 1}, 0.5, 0, 2, RestrainedOutcome::kGoOn, "none"},
      // During an EM phase every position counts, and a matrix drifting towards singularity
      // (here 1 / (1 - 0.9995^2) ~ 1000.25) fails as an indefinite one does.
      {"EM phase, near singular", {1.0, 0.9995, 1.0}, {1, 3, 1}, 0.5, 30, 2, RestrainedOutcome::kGoOn, "em"},
      {"EM phase, well inside", {1.0, 0.9, 1.0}, {1, 3, 1}, 0.5, 30, 2, RestrainedOutcome::kGoOn, "none"},
      {"after the EM phase, nothing held", {1.0, 0.9995, 1.0}, {1, 3, 1}, 0.5, 30, 4, RestrainedOutcome::kGoOn,
       "none"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    Context x(k.gamma, {1.0, 0.0, 1.0}, k.codes);
    x.gamentry = {1.0, 0.5, 2.0, 0.5};
    x.c.stepsz = k.stepsz;
    x.c.emctl = k.emctl;
    x.c.iteration = k.iteration;
    int32_t em_count = -1;
    EXPECT_EQ(update::us_after_restrained_pass(x.c, em_count), k.outcome);
    const std::string what = k.expect;
    EXPECT_DOUBLE_EQ(x.c.stepsz, what == "halved" ? 0.5 * k.stepsz : k.stepsz);
    EXPECT_EQ(lumexa_test::context().einfo.count, what == "constrained" ? 1 : 0);
    if (what == "constrained") {
      EXPECT_EQ(lumexa_test::context().einfo.text(1), "No EM update of constrained US structure");
      EXPECT_EQ(lumexa_test::context().einfo.type(1), error_handler_type::kWarning);
    }
    if (what == "none" || what == "halved" || what == "constrained") {
      for (int e = 0; e < 3; ++e) EXPECT_EQ(x.gamma[e], k.gamma[e]) << e;
      for (int e = 0; e < 3; ++e) EXPECT_EQ(x.rgmstr[e], k.codes[e]) << e;
      EXPECT_EQ(em_count, -1);
      EXPECT_EQ(x.c.us_counter, 0);
    } else if (what == "backoff") {
      // Two thirds of the way back to the previous values, the free codes held.
      const double prev[3] = {1.0, 0.0, 1.0};
      for (int e = 0; e < 3; ++e) EXPECT_DOUBLE_EQ(x.gamma[e], (2.0 * prev[e] + k.gamma[e]) / 3.0) << e;
      EXPECT_EQ(x.rgmstr[0], 51);
      EXPECT_EQ(x.rgmstr[1], 53);
      EXPECT_EQ(x.rgmstr[2], 77);
      EXPECT_EQ(em_count, -1);
    } else {
      // The single step B + B S~ B / 4 from the entry values B (the same numbers as the EM test
      // above), the structure held by codes raised by 60 and counted once.
      const double B[2][2] = {{1.0, 0.5}, {0.5, 2.0}}, S[2][2] = {{0.6, -0.2}, {-0.2, 0.2}};
      double BSB[2][2] = {};
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) BSB[i][j] += B[i][a] * S[a][b] * B[b][j];
      EXPECT_NEAR(x.gamma[0], 1.0 + BSB[0][0] / 4, 1e-15);
      EXPECT_NEAR(x.gamma[1], 0.5 + BSB[1][0] / 4, 1e-15);
      EXPECT_NEAR(x.gamma[2], 2.0 + BSB[1][1] / 4, 1e-15);
      for (int e = 0; e < 3; ++e) EXPECT_EQ(x.rgmstr[e], k.codes[e] + 60) << e;
      EXPECT_EQ(em_count, 1);
      EXPECT_EQ(x.c.us_counter, 1);
    }
  }
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

// A slope variance that grew by the cap (sqrt(250)) from 1e-6 while the step gave the covariance
// 0.5: the covariance is halved until the correlation is below 0.995 (1 / (1 - r^2) < 100), the
// variances keep their values, and the matrix is held with the free parameter's score corrected
// for the change. On the restrained first pass this comes before halving the step (an EM step
// from 1e-6 could not follow the variance); after the step it replaces the EM update.
TEST(UsUpdate, VarianceGrownByTheCapHoldsTheCovarianceBack) {
  const double grown = 15.81138801574707e-6;
  double want = 0.5;
  while (want * want / (2.0 * grown) >= 0.99) want *= 0.5;
  for (const bool restrained : {true, false}) {
    SCOPED_TRACE(restrained ? "restrained first pass" : "after the step");
    error_handler_type::reset(lumexa_test::context().einfo, true);
    Context x({2.0, 0.5, grown}, {1.0, 0.0, 1e-6}, {restrained ? 51 : 1, 3, restrained ? 51 : 1});
    x.gamentry = {1.0, 0.0, 1e-6, 0.5};
    x.gamold = {1.0, 0.0, 1e-6, 0.5};
    x.c.stepsz = 1.0;
    x.c.iteration = 3;
    int32_t em_count = -1, changes = 0;
    if (restrained) {
      EXPECT_EQ(update::us_after_restrained_pass(x.c, em_count), update::RestrainedOutcome::kGoOn);
      EXPECT_DOUBLE_EQ(x.c.stepsz, 1.0);
    } else {
      EXPECT_EQ(update::us_after_step(x.c, 1, changes, em_count), update::UsOutcome::kUpdated);
      EXPECT_EQ(changes, 3);
    }
    EXPECT_EQ(x.gamma[0], 2.0);
    EXPECT_EQ(x.gamma[1], want);
    EXPECT_EQ(x.gamma[2], grown);
    EXPECT_EQ(x.rgmstr[0], 51);
    EXPECT_EQ(x.rgmstr[1], 53);
    EXPECT_EQ(x.rgmstr[2], 51);
    for (int e = 0; e < 3; ++e) EXPECT_EQ(x.gamold[e], x.gamma[e]) << e;
    // The score of parameter 4 sees every element's move from its entry value.
    const double from[3] = {1.0, 0.0, 1e-6};
    double corr = 0.0;
    for (int e = 0; e < 3; ++e)
      corr += x.folded_ai[static_cast<std::size_t>(lumexa::packed_index(e + 1, 4) - 1)] * (x.gamma[e] - from[e]);
    EXPECT_NEAR(x.score[3], 0.4 - corr, 1e-15);
    EXPECT_EQ(em_count, -1);
    EXPECT_EQ(x.c.us_counter, 0);
    EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  }
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

// The test of a US matrix of order 12: the inversion's work area is larger than 2q from order 10
// on.
TEST(UsUpdate, PivotsOfALargeMatrix) {
  const int32_t q = 12;
  std::vector<double> v;
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = 1; j <= i; ++j) v.push_back(i == j ? 2.0 : 0.5);
  update::UsPivots p = update::us_pivots(View1<const double>(v.data(), static_cast<int64_t>(v.size())), 1, q);
  EXPECT_TRUE(p.ok());
  // (1, 1) of the inverse of 1.5 I + 0.5 J: (1 - 0.5 / (1.5 + 0.5 q)) / 1.5.
  EXPECT_NEAR(p.drift, 2.0 * (1.0 - 0.5 / (1.5 + 0.5 * q)) / 1.5, 1e-13);
  v[v.size() - 1] = -1.0;
  p = update::us_pivots(View1<const double>(v.data(), static_cast<int64_t>(v.size())), 1, q);
  EXPECT_FALSE(p.ok());
  EXPECT_GE(p.nneg, 1);
}

// A residual section's matrix gets the single step alone; the listing says so.
TEST(UsUpdate, ResidualMatrixListsItsSingleStep) {
  struct Residual final : update::EmCopies {
    bool is_residual;
    explicit Residual(bool r) : is_residual(r) {}
    int32_t copies(int64_t) const override { return 0; }
    int32_t partner_order(int64_t) const override { return 4; }
    bool gather(int64_t, int32_t, double*, double*) const override { return false; }
    bool residual(int64_t) const override { return is_residual; }
  };
  for (bool residual : {true, false}) {
    SCOPED_TRACE(residual);
    Context x({1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, {1, 3, 1});
    x.gamentry = {1.0, 0.5, 2.0, 0.5};
    const Residual em(residual);
    x.c.em = &em;
    x.c.debug = 1;
    lumexa::DiagnosticCapture capture;
    int32_t count = -1;
    EXPECT_EQ(update::w6vemu(x.c, 1, 2, count), 3);
    EXPECT_EQ(count, 0);
    const std::string out = capture.text();
    for (const char* s : {" USprevR", " USScore", " USem00R", "Single step EM update of R structure done;",
                          "Iterated (PX)EM is not available for R structures"})
      EXPECT_EQ(out.find(s) != std::string::npos, residual) << s;
    EXPECT_EQ(out.find(" USem00 ") != std::string::npos || out.find(" USem00\n") != std::string::npos, !residual) << out;
    // The single step either way: B + B S~ B / 4.
    EXPECT_NEAR(x.gamma[0], 1.0 + (0.6 + 2 * 0.5 * -0.2 + 0.25 * 0.2) / 4, 1e-15);
  }
}

}  // namespace
