// The GLM working-variate step inside the fit loop: working variates and weights of the first step,
// the partial iterations of a GLM cycle, retries, invalid data and predictors out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "doubles/r_callbacks_double.h"
#include "engine/fit/fit_loop.h"
#include "engine/fit/glm/glm_pass.h"
#include "engine/fit/iteration_seam.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/residual_record.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_var_store.h"
#include "engine/setup/workspace.h"
#include "test_context.h"

using namespace error_handler_type;

namespace {

struct Call {
  int64_t e5;
  std::vector<double> z, weight;  // the design's working variates and the record weights it saw
};

struct Script {
  std::vector<int32_t> faults;  // ifault of each call (0 once they run out)
  double slope_eta = 0.0;       // the intercept solution every call leaves
  std::vector<double> etas;     // when given, the intercept solution of each call (the last repeats)
  bool steady = false;          // a steady likelihood and a full step: the REML test is met
  std::vector<Call> calls;
};
Script* g_script = nullptr;

constexpr int32_t kRecords = 4;
constexpr int64_t kValues = 10;   // design values from word 11
constexpr int64_t kCodes = 60;    // equations from integer 61
constexpr int64_t kStarts = 100;  // row starts from integer 101

void scripted(iteration_seam::iteration_args& a) {
  Script& s = *g_script;
  // A loop that never ends its cycles fails the test instead of hanging it.
  if (s.calls.size() >= 60) {
    add(lumexa_test::context().einfo, Msg("script exhausted").type(kFatal));
    return;
  }
  Call c;
  c.e5 = a.work.ictl(5);
  for (int32_t r = 1; r <= kRecords; ++r) {
    c.z.push_back(a.work.wspace(kValues + 2 * r - 1));
    c.weight.push_back(a.known.ainv(a.known.locwts + r - 1));
  }
  const std::size_t i = s.calls.size();
  s.calls.push_back(c);
  class_model::model& m = *a.rs.mres;
  m.ifault = i < s.faults.size() ? s.faults[i] : 0;
  m.loglik = -100.0 - 50.0 * static_cast<double>(i);  // falling: no exception in a GLM fit
  m.sigma2 = 1.0;
  m.nedf = kRecords - 1;
  m.soln(2, 1) = s.etas.empty() ? s.slope_eta : s.etas[std::min(i, s.etas.size() - 1)];
  if (s.steady) {
    m.loglik = -100.0;
    a.work.ictl(37) = 1000;
  }
}

// An intercept-only binomial (or Poisson) fit of four records laid out as the design set-up lays
// them: per record the response (equation 1) and the intercept (equation 2).
class GlmStep : public ::testing::Test {
 protected:
  void SetUp() override {
    reset(lumexa_test::context().einfo, true);
    test_doubles::console().clear();
    ctl.maxit = 6;
    ctl.stepsz = 1.0;
    ctl.fail = 1;
    ctl.glmminloop = 1;
    rs.ctx = &lumexa_test::context();
    rs.control = &ctl;
    rs.mres = &mdl;
    rs.data = &data;
    rs.residual = &residual;
    mdl.nwv = 2;
    mdl.vparameters.allocate(1, 2, 1.0);
    mdl.nextvp.allocate(1, 2, 1.0);
    mdl.yssqu.allocate(1, 0);
    mdl.noeff.allocate(1, 0);
    mdl.aov.allocate(0, 7);
    mdl.soln.allocate(2, 1, 0.0);
    var.ngamma = 2;
    var.nfrstg = 1;
    var.tgamma.allocate(1, 2, 1);
    var.gmcstr.allocate(1, 2, 0);
    inter.neq = 2;
    inter.ntrait = 1;
    residual.family.allocate(1, 1);
    work.ictl.allocate(1, 80, 0);
    work.lenx = 200;
    work.wspace.allocate(work.lenx);
    work.kplusn.allocate(1, 1, 1);
    work.kyxz = static_cast<int32_t>(kValues);
    work.lyxz = 2 * kRecords;
    work.kdcopy = kCodes;
    work.key = kStarts;
    work.nrow_yxz = kRecords;
    const lumexa::IntView1 ints = work_arrays::lower_ints(work);
    for (int32_t r = 1; r <= kRecords; ++r) {
      ints.set(kStarts + r, 2 * (r - 1));
      ints.set(kCodes + 2 * r - 1, 1);
      ints.set(kCodes + 2 * r, 2);
      work.wspace(kValues + 2 * r) = 1.0;
    }
    known.ainv.allocate(1, 10, 0.0);
    known.locwts = 2;
    data.nrow = kRecords;
    data.ncol = 2;
    data.mvi = -1e37;
    previous = iteration_seam::set_iteration(scripted);
    g_script = &script;
  }
  void TearDown() override {
    iteration_seam::set_iteration(previous);
    g_script = nullptr;
    reset(lumexa_test::context().einfo, true);
  }

  // Family, link, responses and totals (column 2; 0 for none).
  void model(int32_t family, int32_t link, std::vector<double> y, std::vector<double> tot) {
    cells = y;
    cells.insert(cells.end(), tot.begin(), tot.end());
    data.dta = lumexa::View2<double>(cells.data(), kRecords, 2);
    work.kfam[0] = family;
    work.klnk[0] = link;
    work.kwtdc = tot.empty() ? 0 : 2;
    for (int32_t r = 1; r <= kRecords; ++r) work.wspace(kValues + 2 * r - 1) = y[r - 1];
  }

  tvk::loop_end run() {
    iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                     nullptr, store, 0, free_words};
    tvk::prepare_loop(a, state);
    return tvk::iteration_loop(a, state);
  }

  bool has_text(const std::string& x) const {
    for (int i = 1; i <= lumexa_test::context().einfo.count; ++i)
      if (lumexa_test::context().einfo.text(i) == x) return true;
    return false;
  }

  options::control ctl;
  class_model::model mdl;
  class_data::data data;
  class_residual::residual residual;
  reml_struct::reml_s rs;
  known_arrays::known_s known;
  inter_arrays::inter_s inter;
  var_arrays::var_s var;
  work_arrays::work_s work;
  working_var_type::working_var store;
  int64_t free_words = 0;
  tvk::loop_state state;
  Script script;
  std::vector<double> cells;
  iteration_seam::iteration_fn previous = nullptr;
};

TEST_F(GlmStep, FirstStepStartsFromTheMeanAndLaterStepsFromTheSolutions) {
  const std::vector<double> y = {0.2, 0.5, 0.7, 0.4}, tot = {10, 5, 10, 20};
  model(2, 2, y, tot);
  script.slope_eta = 0.3;
  ctl.maxit = 2;
  EXPECT_EQ(run(), tvk::loop_end::normal);
  // Starting mean 0.45, shrunk towards 1/2 in single precision, on the logit scale.
  const double m = 0.6000000238418579 * 0.45 + 0.20000000298023224;
  auto check = [&](const Call& c, double eta, const char* what) {
    const double mu = 1.0 / (1.0 + std::exp(-eta)), d = mu * (1 - mu);
    for (int r = 0; r < kRecords; ++r) {
      EXPECT_NEAR(c.z[r], eta + (y[r] - mu) / d, 1e-12) << what << r;
      EXPECT_NEAR(c.weight[r], tot[r] * d, 1e-12) << what << r;
    }
  };
  ASSERT_EQ(script.calls.size(), 6u);
  check(script.calls[0], std::log(m / (1 - m)), "first step ");
  check(script.calls[1], 0.3, "second step ");
  // Cycle 1 runs the partial iterations 3, 2, 1 and the full one; later cycles one partial and
  // the full one. The falling log-likelihood is no exception in a GLM fit.
  std::vector<int64_t> e5;
  for (const Call& c : script.calls) e5.push_back(c.e5);
  EXPECT_EQ(e5, (std::vector<int64_t>{3, 2, 1, 0, 1, 0}));
  EXPECT_TRUE(has_text("The LogL value is unsuitable for comparing GLM models"));
  EXPECT_TRUE(has_text("Distribution and link: Binomial; Logit  Mu=P=1/(1+exp(-XB))"));
  // The half deviance of the last step's means, times -2.
  const double mu = 1.0 / (1.0 + std::exp(-0.3));
  double dev = 0;
  for (int r = 0; r < kRecords; ++r)
    dev += tot[r] * (y[r] * std::log(y[r] / mu) + (1 - y[r]) * std::log((1 - y[r]) / (1 - mu)));
  EXPECT_NEAR(mdl.deviance, -2 * dev, 1e-12);
}

// The working model's likelihood is steady from cycle 2 on, so the REML test alone would stop
// there; the fit is converged only once a pass leaves the linear predictors and the deviance
// where the pass before left them. Cycle 1 makes calls 0 to 3, cycle k calls 2k and 2k + 1; the
// step before call j compares the solutions of calls j - 1 and j - 2.
struct Settling {
  const char* what;
  std::vector<double> etas;  // intercept solution of each call; "never settles" alternates
  std::size_t calls;
  int32_t converge;
};

void PrintTo(const Settling& s, std::ostream* os) { *os << s.what; }

class GlmSettling : public GlmStep, public ::testing::WithParamInterface<Settling> {};

TEST_P(GlmSettling, ConvergedOnlyWhenTheWorkingVariatesStopMoving) {
  const Settling& c = GetParam();
  model(2, 2, {0.2, 0.5, 0.7, 0.4}, {10, 5, 10, 20});
  script.steady = true;
  script.etas = c.etas;
  if (c.converge == 0)
    for (int i = 0; i < 20; ++i) script.etas.push_back(script.etas[script.etas.size() - 2]);
  ctl.maxit = 6;
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.calls.size(), c.calls);
  EXPECT_EQ(mdl.converge, c.converge);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlmSettling,
    ::testing::Values(
        Settling{"below_tolerance", {0.3, 0.3 + 1e-10, 0.3 + 2e-10, 0.3 + 3e-10, 0.3 + 4e-10, 0.3 + 5e-10}, 6, 1},
        Settling{"moves_up_to_call_7", {0.1, 0.2, 0.3, 0.35, 0.38, 0.39, 0.395, 0.396}, 10, 1},
        Settling{"never_settles", {0.3, 0.301}, 14, 0}),
    [](const ::testing::TestParamInfo<Settling>& i) { return std::string(i.param.what); });

TEST_F(GlmStep, ExceptionInTheFullIterationRetriesAFullIteration) {
  model(3, 5, {1, 3, 0, 2}, {});
  ctl.maxit = 3;
  // The fourth call (cycle 1's full iteration) fails; the retry must not count on into partial
  // iterations below zero.
  script.faults = {0, 0, 0, 2001};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  std::vector<int64_t> e5;
  for (const Call& c : script.calls) e5.push_back(c.e5);
  ASSERT_GE(e5.size(), 5u);
  EXPECT_EQ(std::vector<int64_t>(e5.begin(), e5.begin() + 5), (std::vector<int64_t>{3, 2, 1, 0, 0}));
  for (int64_t v : e5) EXPECT_GE(v, 0);
  EXPECT_LE(e5.size(), 8u);
}

TEST_F(GlmStep, InvalidValuesEndTheFitBeforeAnyIteration) {
  model(3, 5, {1, -2, 0, -1}, {});
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  EXPECT_TRUE(script.calls.empty());
  EXPECT_TRUE(has_text(" Invalid Poisson data value-2.000 in record 2"));
  EXPECT_TRUE(has_text("2 INVALID data values for GLMM"));
  EXPECT_TRUE(has_text("NB. Express binomial data as proportions."));
}

TEST_F(GlmStep, ProportionsAboveOneWithoutTotalsAreInvalidCounts) {
  model(2, 2, {0.2, 1.5, 0.3, 0.0}, {});
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_TRUE(has_text("Assuming binomial/multinomial dataexpressed as counts"));
  EXPECT_TRUE(has_text(" Invalid Binomial/mltinomial proportion 1.500/1.000in record 2"));
  EXPECT_TRUE(has_text("1 INVALID data values for GLMM"));
}

TEST_F(GlmStep, ProbitPredictorsOutOfBoundsAbortAfterTheTenthStep) {
  model(2, 3, {1, 1, 1, 0}, {});
  script.slope_eta = 6.0;
  ctl.maxit = 30;
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  EXPECT_TRUE(has_text("Errors in GLM"));
  // Steps numbered up to 10 warn and go on; cycle 1 carries the numbers 1, 4, 3, 2 and cycle k
  // the numbers k and k + 1, so step 11 comes second in cycle 10, after 4 + 8 * 2 + 1 iterations.
  EXPECT_EQ(script.calls.size(), 21u);
  EXPECT_TRUE(has_text("Aborting GLM fit because predicted values are out of bounds") ||
              lumexa_test::context().einfo.count == kMaxMessages);
}


// A response factor that is an at() level or a grouping of levels makes each record's observation
// the indicator of its category; a missing value stays missing.
struct Coded {
  const char* what;
  int32_t kind;   // term-table kind of the response factor
  int32_t k;      // trait value
  bool shared;    // one category column for every trait value
  std::vector<double> in, out;
};

void PrintTo(const Coded& c, std::ostream* os) { *os << c.what; }

class GlmCoding : public GlmStep, public ::testing::WithParamInterface<Coded> {};

constexpr double kMissing = -1e37;
constexpr int64_t kGroups = 150;  // groups of the "gpf" levels 1..4 from word 151

TEST_P(GlmCoding, ObservationOfEachValue) {
  const Coded& c = GetParam();
  inter.inter.allocate(4, 1, 0);
  inter.inter(1, 1) = c.kind;
  inter.inter(4, 1) = c.kind == -15 ? 2 : 4;  // the at() level, the number of grouped levels
  inter.inter(2, 1) = static_cast<int32_t>(kGroups);
  const double groups[4] = {1, 2, 1, 3};
  for (int i = 0; i < 4; ++i) work.wspace(kGroups + 1 + i) = groups[i];
  work.kplusf.allocate(1, 3, 1);
  iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                   nullptr, store, 0, free_words};
  const glm::CategoryCoding coding = glm::category_coding(a, c.k, c.shared);
  std::vector<double> got;
  for (double y : c.in) got.push_back(coding.code(y, kMissing));
  EXPECT_EQ(got, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlmCoding,
    ::testing::Values(Coded{"at_level_2", -15, 1, false, {2, 1, 3, kMissing}, {1, 0, 0, kMissing}},
                      Coded{"gpf_group_1", -37, 1, false, {1, 2, 3, 4, kMissing}, {1, 0, 1, 0, kMissing}},
                      Coded{"gpf_group_2", -37, 2, true, {1, 2, 3, 4, 5}, {0, 1, 0, 0, 0}},
                      Coded{"shared_column", 5, 2, true, {1, 2, 3, kMissing}, {0, 1, 0, kMissing}},
                      Coded{"read", 5, 1, false, {0.25, 3}, {0.25, 3}}),
    [](const ::testing::TestParamInfo<Coded>& i) { return std::string(i.param.what); });

TEST_F(GlmStep, AnAtLevelResponseIsFittedAsTheIndicatorOfItsLevel) {
  // Levels 2, 1, 2, 3 of an at(., 2) response: a binomial of observations 1, 0, 1, 0, not counts.
  model(2, 2, {2, 1, 2, 3}, {});
  inter.inter.allocate(4, 1, 0);
  inter.inter(1, 1) = -15;
  inter.inter(4, 1) = 2;
  work.kplusf.allocate(1, 1, 1);
  ctl.maxit = 1;
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_FALSE(has_text("Assuming binomial/multinomial dataexpressed as counts"));
  ASSERT_FALSE(script.calls.empty());
  // Starting mean 1/2, shrunk in single precision, on the logit scale.
  const double m = 0.6000000238418579 * 0.5 + 0.20000000298023224;
  const double eta = std::log(m / (1 - m)), d = m * (1 - m);
  const std::vector<double> obs = {1, 0, 1, 0};
  for (int r = 0; r < kRecords; ++r) EXPECT_NEAR(script.calls[0].z[r], eta + (obs[r] - m) / d, 1e-12) << r;
}

}  // namespace
