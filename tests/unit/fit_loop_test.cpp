#include <limits>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/error_handler.h"
#include "doubles/r_callbacks_double.h"
#include "engine/fit/iteration_seam.h"
#include "engine/fit/iteration_log.h"
#include "engine/fit/oscillation.h"
#include "engine/fit/fit_loop.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_var_store.h"
#include "engine/setup/workspace.h"
#include "test_context.h"

using namespace error_handler_type;

namespace {

// What the scripted iteration leaves after one call.
struct Step {
  double loglik;
  int32_t ifault = 0;
  int64_t e10 = 0;   // US modifications
  int64_t e23 = 0;   // first update status
  int64_t e25 = 0;   // restrained parameters
  int64_t e36 = 0;   // AI singularities
  int64_t e37 = 1000;
  double gain = -1.0;  // the update's predicted gain (negative: none formed)
  const char* refusal = nullptr;  // a refusal the iteration raises before it stops with its fault
  const char* warning = nullptr;  // a warning it adds after that
};

// What the loop handed to each call.
struct Seen {
  int32_t k;
  int64_t e52;
  double stepsz;
  double value;   // the first parameter the cycle is evaluated at
  double value2;  // and the second
  int32_t code1;  // the first parameter's constraint code
};

// The script lives for one test; the stand-in cannot take a closure.
struct Script {
  std::vector<Step> steps;
  std::size_t next = 0;
  std::vector<Seen> seen;
  bool moves_values = false;  // the parameters take their new values, as the update leaves them
  std::size_t zero_at = 0;    // the call that sets the second parameter to zero and holds it there
  std::size_t bound_at = 0;   // the call that holds the first parameter at its boundary
};
Script* g_script = nullptr;

void scripted(iteration_seam::iteration_args& a) {
  Script& s = *g_script;
  s.seen.push_back({a.k, a.work.ictl(52), a.rs.control->stepsz, a.rs.mres->vparameters(1), a.rs.mres->vparameters(2),
                    a.var.gmcstr(1)});
  if (s.next >= s.steps.size()) {
    add(a.rs.context().einfo, Msg("script exhausted").type(kFatal));
    return;
  }
  const Step& st = s.steps[s.next++];
  class_model::model& m = *a.rs.mres;
  if (st.refusal != nullptr) w6vrefuse(a.rs.context().einfo, st.refusal);
  if (st.warning != nullptr) add(a.rs.context().einfo, Msg(st.warning).type(kWarning));
  m.loglik = st.loglik;
  m.ifault = st.ifault;
  m.sigma2 = 2.0;
  m.nedf = 40;
  // The parameters move on every call, so a restore mixes distinct values.
  for (int i = 1; i <= 2; ++i) m.nextvp(i) = 1.0 + 0.1 * static_cast<double>(s.next);
  if (s.moves_values)
    for (int i = 1; i <= 2; ++i) m.vparameters(i) = m.nextvp(i);
  if (s.next == s.bound_at) a.var.gmcstr(1) = 7;
  if (s.next == s.zero_at) {
    m.vparameters(2) = m.nextvp(2) = 0.0;
    a.var.gmcstr(2) = 7;
  }
  a.work.ictl(10) = st.e10;
  a.work.ictl(23) = st.e23;
  a.work.ictl(25) = st.e25;
  a.work.ictl(36) = st.e36;
  a.work.ictl(37) = st.e37;
  a.work.keep.update.predicted_gain = st.gain;
}

// The records of a Gaussian fit with two variance parameters (nwv = 2).
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    // Tests call SetUp again for a second fit: the seam to restore is the one found first.
    const iteration_seam::iteration_fn found = iteration_seam::set_iteration(scripted);
    if (previous == nullptr) previous = found;
    g_script = &script;
  }
  // The records of a new fit, the iteration seam left as it is.
  void fresh() {
    reset(record(), true);
    ctl = options::control();
    mdl = class_model::model();
    var = var_arrays::var_s();
    work = work_arrays::work_s();
    state = tvk::loop_state();
    script = Script();
    // The bundle's context is not the installed one: what the loop says must reach the record
    // the bundle carries.
    rs.ctx = &own;
    rs.control = &ctl;
    rs.mres = &mdl;
    ctl.maxit = 30;
    ctl.stepsz = 1.0;
    ctl.fail = 1;
    mdl.nwv = 2;
    mdl.vparameters.allocate(1, 2, 1.0);
    mdl.nextvp.allocate(1, 2, 1.0);
    // The result arrays a fit's set-up sizes; the loop's post-fit steps read them.
    mdl.yssqu.allocate(1, 0);
    mdl.noeff.allocate(1, 0);
    mdl.aov.allocate(0, 7);
    var.ngamma = 2;
    var.nfrstg = 1;
    var.tgamma.allocate(1, 2, 1);
    var.gmcstr.allocate(1, 2, 0);
    work.ictl.allocate(1, 80, 0);
    work.kfam[0] = 1;
    work.klnk[0] = 1;
    work.lenx = 100;
  }
  void TearDown() override {
    iteration_seam::set_iteration(previous);
    g_script = nullptr;
    // The loop is handed `own` alone: the test's context stays as the test began.
    EXPECT_EQ(lumexa_test::context().einfo.count, 0) << lumexa_test::context().einfo.text(1);
  }

  error_handler& record() { return own.einfo; }
  const error_handler& record() const { return own.einfo; }

  tvk::loop_end run() {
    iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                     nullptr, store, 0, free_words};
    tvk::prepare_loop(a, state);
    const tvk::loop_end how = tvk::finish_loop(a, state, tvk::iteration_loop(a, state));
    tvk::post_fit(a, state, how);
    return how;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (int i = 1; i <= record().count; ++i) t.emplace_back(record().text(i));
    return t;
  }
  bool has_text(const std::string& x) const {
    for (const auto& t : texts())
      if (t == x) return true;
    return false;
  }

  lumexa::FitContext own;
  options::control ctl;
  class_model::model mdl;
  reml_struct::reml_s rs;
  known_arrays::known_s known;
  inter_arrays::inter_s inter;
  var_arrays::var_s var;
  work_arrays::work_s work;
  working_var_type::working_var store;
  int64_t free_words = 0;
  tvk::loop_state state;
  Script script;
  iteration_seam::iteration_fn previous = nullptr;
};

TEST_F(Loop, MaxitZeroRunsNoCycleAndKeepsOneTraceColumn) {
  ctl.maxit = 0;
  EXPECT_EQ(run(), tvk::loop_end::no_cycle);
  EXPECT_TRUE(script.seen.empty());
  EXPECT_EQ(mdl.nit, 0);
  ASSERT_EQ(mdl.trace.cols(), 1);
  EXPECT_EQ(mdl.trace.rows(), 6);
  EXPECT_EQ(mdl.trace(1, 1), -1e37);
  EXPECT_EQ(mdl.trace(5, 1), 1.0);
  EXPECT_FALSE(record().fatal);
}

TEST_F(Loop, ANonFiniteLikelihoodStopsTheLoopUnconvergedWithItsCause) {
  // NaN compares unequal in every convergence test, so the loop went on; an overflowed likelihood
  // held steady and converged.
  script.steps = {{-100.0}, {std::numeric_limits<double>::quiet_NaN()}, {-99.0}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_EQ(script.seen.size(), 2u);
  EXPECT_EQ(mdl.converge, 0);
  EXPECT_TRUE(record().fatal);
  EXPECT_TRUE(has_text("The fit was stopped in iteration 2: the log-likelihood is NaN"));
}

TEST_F(Loop, AnInfiniteLikelihoodInTheFirstCycleStopsIt) {
  script.steps = {{std::numeric_limits<double>::infinity()}, {-99.0}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_EQ(mdl.converge, 0);
  EXPECT_TRUE(record().fatal);
  EXPECT_TRUE(has_text("The fit was stopped in iteration 1: the log-likelihood is Infinity"));
}

TEST_F(Loop, ConvergesByTestAWhenNothingIsRestrained) {
  // |P - L| < 0.002 k and d^2 < 0.001 with e23 < 2 and e25 = 0 converges at once.
  script.steps = {{-100.0}, {-99.0}, {-98.999}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(mdl.converge, 1);
  EXPECT_EQ(mdl.nit, 3);
  ASSERT_EQ(mdl.trace.cols(), 4);
  EXPECT_EQ(mdl.trace(1, 2), -99.0);
  EXPECT_EQ(mdl.trace(3, 3), 40.0);
  EXPECT_EQ(record().count, 0);
}

TEST_F(Loop, TestAWithUpdateStatusOnlyResetsTheReferenceAndTestBConvergesLater) {
  // Cycle 2 passes test A but e23 = 2 sets R = L + e25 without converging; cycle 3 converges by
  // test B (|R' - R| < 0.001, e23 < 2, |d| < 0.01) although test A's step fails (e25 > 0).
  script.steps = {{-100.0}, {-99.9995, 0, 0, 2, 1}, {-99.9990, 0, 0, 0, 1}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(mdl.converge, 1);
}

TEST_F(Loop, TestBRejectsAChangeMeasureOfOneHundredth) {
  // d = 10/1000: |d| must stay below the single-precision 0.01.
  script.steps = {{-100.0, 0, 0, 0, 1, 0, 1010}, {-100.0, 0, 0, 0, 1, 0, 1010}, {-100.0, 0, 0, 0, 1, 0, 1009}};
  ctl.maxit = 3;
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(mdl.converge, 0);
  EXPECT_EQ(script.seen.back().e52, 1);
}

// A steady likelihood is not enough while the step just taken still promises a gain: the loop
// goes on until the predicted gain falls below 1e-6, also past a test A or test B that passes.
TEST_F(Loop, AStepThatStillGainsKeepsTheFitGoing) {
  auto steady = [](double ll, double gain, int64_t e25 = 0) {
    Step st{ll};
    st.e25 = e25;
    st.gain = gain;
    return st;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::size_t cycles;
    int32_t converge;
  };
  const std::vector<Case> cases = {
      {"test A passes with gain 1e-4, then the gain is small",
       {steady(-100.0, 1.0), steady(-99.0, 1e-2), steady(-98.999, 1e-4), steady(-98.998999, 1e-9)}, 4, 1},
      {"gains that shrink by a steady ratio of 0.1 go on until the rest of their series is below 1e-6",
       {steady(-100.0, 1.0), steady(-99.0, 1e-9), steady(-98.99, 1e-9), steady(-98.989, 1e-9),
        steady(-98.9889, 1e-9), steady(-98.98889, 1e-9), steady(-98.988889, 1e-9)}, 7, 1},
      {"test B passes with gain 2e-6 (just above the limit)",
       {steady(-100.0, 1.0, 1), steady(-99.9995, 2e-6, 1), steady(-99.9995, 5e-7, 1)}, 3, 1},
      {"a gain that never falls leaves the fit unconverged at maxit",
       {steady(-100.0, 1e-3), steady(-100.0, 1e-3), steady(-100.0, 1e-3), steady(-100.0, 1e-3)}, 4, 0},
      {"a step predicted to lose does not hold the fit back",
       {steady(-100.0, 1.0), steady(-99.0, 1e-2), steady(-98.999, -1e-3)}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ctl.maxit = c.converge == 1 ? 10 : static_cast<int32_t>(c.steps.size());
    script.steps = c.steps;
    EXPECT_EQ(run(), tvk::loop_end::normal);
    EXPECT_EQ(script.seen.size(), c.cycles);
    EXPECT_EQ(mdl.converge, c.converge);
  }
}

TEST_F(Loop, OneGaussianParameterConvergesInTheFirstCycle) {
  mdl.nwv = 1;
  script.steps = {{-50.0}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(mdl.converge, 1);
}

TEST_F(Loop, LoglikDropIsRetriedWithReducedUpdatesUnderTheSameNumber) {
  // 10 + 0.2 nwv = 10.4: a fall of 10.5 is an exception, the cycle number repeats with stepsz 0.1.
  script.steps = {{-100.0}, {-110.5}, {-100.0}, {-100.0}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  ASSERT_GE(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[1].k, 2);
  EXPECT_EQ(script.seen[2].k, 2);
  EXPECT_DOUBLE_EQ(script.seen[2].stepsz, 0.1);
  ASSERT_GE(record().count, 1);
  EXPECT_EQ(record().type(1), kWarning);
  EXPECT_EQ(record().text(1).substr(0, 40), "Log-likelihood decreased to -110.500; tr");
  EXPECT_NE(record().text(1).find("; trying with reduced updates "), std::string_view::npos);
}

TEST_F(Loop, LoglikDropIsRetriedFromTheLastSoundValues) {
  // Cycle 1 is sound at 1.0 and moves to 1.1; cycle 2 falls there and proposes 1.2. The retry
  // starts again from 1.0, not from 0.9 x 1.1 + 0.1 x 1.2 next to the values that fell; a second
  // fall goes back to the same sound values, and a sound retry becomes the next start.
  script.moves_values = true;
  script.steps = {{-100.0}, {-110.5}, {-111.0}, {-99.0}, {-98.0}, {-97.0}};
  run();
  ASSERT_GE(script.seen.size(), 5u);
  const double want[] = {1.0, 1.1, 1.0, 1.0, 1.4};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(script.seen[i].value, want[i]) << i;
  EXPECT_EQ(script.seen[3].k, 2);
  EXPECT_DOUBLE_EQ(script.seen[3].stepsz, 0.1);
}

TEST_F(Loop, ARetryKeepsAParameterHeldAtZeroSinceTheSoundValues) {
  // Cycle 2 falls and sets the second parameter to zero under a boundary code: the retry takes the
  // first back to its sound value and leaves the second where the update holds it.
  script.moves_values = true;
  script.zero_at = 2;
  script.steps = {{-100.0}, {-110.5}, {-100.0}, {-100.0}};
  run();
  ASSERT_GE(script.seen.size(), 3u);
  EXPECT_DOUBLE_EQ(script.seen[2].value, 1.0);
  EXPECT_EQ(script.seen[2].value2, 0.0);
}

TEST_F(Loop, ARetryRestoresTheSoundConstraintCodesWithTheValues) {
  // Cycle 2 falls and holds the first parameter at its boundary: the retry takes it back to its
  // sound value free, as it was there.
  script.moves_values = true;
  script.bound_at = 2;
  script.steps = {{-100.0}, {-110.5}, {-100.0}, {-100.0}};
  run();
  ASSERT_GE(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[1].code1, 0);
  EXPECT_DOUBLE_EQ(script.seen[2].value, 1.0);
  EXPECT_EQ(script.seen[2].code1, 0);
}

TEST_F(Loop, AReducedStepFromSoundValuesThatLosesIsAnException) {
  // After the retry at the sound values (1.0, call 3), the reduced step they lead to loses 0.5:
  // well inside the usual allowance, but the update heads downhill there, so the cycle is retried
  // from the same values. The next cycle's loss of 0.5 is allowed again.
  script.moves_values = true;
  // A change measure of 100 keeps every cycle from converging.
  for (double ll : {-100.0, -110.5, -100.0, -100.5, -100.0, -99.0, -99.5, -99.0, -98.0})
    script.steps.push_back(Step{ll, 0, 0, 0, 0, 0, 1100});
  run();
  ASSERT_GE(script.seen.size(), 8u);
  const int32_t ks[] = {1, 2, 2, 3, 3, 4, 5, 6};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(script.seen[i].k, ks[i]) << i;
  EXPECT_DOUBLE_EQ(script.seen[4].value, 1.0);
  int retries = 0;
  for (const auto& t : texts()) retries += t.find("; trying with reduced updates ") != std::string::npos;
  EXPECT_EQ(retries, 2);
}

TEST_F(Loop, ASoftFaultRetriesFromTheMixOfTheRecordedValues) {
  // An evaluation that failed with a fault keeps the restore of the recorded values.
  script.moves_values = true;
  script.steps = {{-100.0}, {-100.0, 1500}, {-100.0}, {-100.0}};
  run();
  ASSERT_GE(script.seen.size(), 3u);
  EXPECT_DOUBLE_EQ(script.seen[2].value, 0.9 * 1.1 + (1.0 - 0.9) * 1.2);
}

TEST_F(Loop, GlmFitWithoutRecordsStopsBeforeAnyIteration) {
  // Family x link above 1 asks for the GLM step, which has no data records to read here (the
  // falling log-likelihood of a GLM fit is tested with records in glm_step_test).
  work.kfam[0] = 2;
  work.klnk[0] = 2;
  script.steps = {{-100.0}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_TRUE(rs.context().einfo.fatal);
  EXPECT_TRUE(script.seen.empty());
}

TEST_F(Loop, FallNoExceptionWhenUsModified) {
  script.steps = {{-100.0}, {-120.0, 0, 1}, {-120.0}};
  ctl.maxit = 3;
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 3u);
  EXPECT_TRUE(has_text("US updates modified 1 times in iteration 2 to remain positive definite."));
}

TEST_F(Loop, FourthExceptionAbortsByFailOption) {
  for (int32_t fail : {2, 1}) {
    SetUp();
    ctl.fail = fail;
    ctl.maxit = 10;
    // Each fall repeats cycle 2; the fourth exception reports the abort.
    script.steps = {{-100.0}, {-200.0}, {-200.0}, {-200.0}, {-200.0}, {-100.0}, {-100.0}, {-100.0}};
    const tvk::loop_end how = run();
    EXPECT_TRUE(has_text("The estimation was aborted; too many exceptions.")) << fail;
    if (fail == 2) {
      EXPECT_EQ(how, tvk::loop_end::stopped);
      EXPECT_TRUE(record().fatal);
      EXPECT_EQ(script.seen.size(), 5u);
      EXPECT_EQ(record().text(record().count), "The estimation was aborted; too many exceptions.");
    } else {
      // The soft fail ends after one last cycle in place of a fifth repeat of cycle 2.
      EXPECT_EQ(how, tvk::loop_end::normal);
      EXPECT_FALSE(record().fatal);
      ASSERT_EQ(script.seen.size(), 6u);
      EXPECT_EQ(script.seen[5].k, 3);
      EXPECT_EQ(script.seen[5].e52, 1);
    }
    TearDown();
  }
}

TEST_F(Loop, CycleThatKeepsFailingEndsUnderSoftFail) {
  // Every repeat of cycle 2 fails the same way. The fourth exception makes the next cycle the
  // last, so the fit ends unconverged with the abort text, whichever exception row the failure
  // takes.
  const struct {
    Step step;
    int32_t aising;
    const char* row_text;  // the row's own text, nullptr when the row adds none
  } cases[] = {
      {{-200.0}, 0, nullptr},
      {{-100.0, 1500}, 0, "Variance structure is not positive definite"},
      {{-100.0, 2500}, 0, "Iteration failed; ifault: 2500"},
      {{-100.0, 50, 5}, 0, "Convergence failed: terminating with nfault 4"},
      {{-100.0, 5}, 0, "Inconsistent correlated factors"},
      {{-200.0, -1}, 1, "Singularity in the AI matrix."},
  };
  for (const auto& c : cases) {
    SetUp();
    ctl.aising = c.aising;
    // The restore measure stays far above its limit: the parameters keep moving.
    script.steps.assign(40, c.step);
    script.steps[0] = Step{-100.0};
    const tvk::loop_end how = run();
    const std::string label = std::to_string(c.step.ifault);
    EXPECT_EQ(how, tvk::loop_end::normal) << label;
    EXPECT_FALSE(record().fatal) << label;
    ASSERT_EQ(script.seen.size(), 6u) << label;
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(script.seen[i].k, 2) << label;
    EXPECT_EQ(script.seen[5].k, 3) << label;
    EXPECT_EQ(script.seen[5].e52, 1) << label;
    EXPECT_EQ(mdl.converge, 0) << label;
    EXPECT_EQ(mdl.nit, 3) << label;
    int aborts = 0;
    for (const auto& t : texts()) aborts += t == "The estimation was aborted; too many exceptions.";
    EXPECT_EQ(aborts, 1) << label;
    if (c.row_text != nullptr) {
      EXPECT_TRUE(has_text(c.row_text)) << label;
    }
    TearDown();
  }
}

TEST_F(Loop, FaultInOneToNineReportsTheCodeAndItsText) {
  ctl.fail = 2;
  script.steps = {{-100.0, 3}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  // ifault 3 takes the convergence row before the 1..9 row.
  EXPECT_TRUE(has_text("Convergence failed: terminating with nfault 1"));

  SetUp();
  ctl.fail = 2;
  script.steps = {{-100.0, 5}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  const auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "The estimation was aborted; ifault = 5");
  EXPECT_EQ(t[1], "Inconsistent correlated factors");
  EXPECT_EQ(record().routine(2), "tvk_work:errwarnmsg");
}

TEST_F(Loop, FirstMatchingExceptionRowUnderHardFail) {
  const struct {
    int32_t ifault;
    int64_t e10;
    const char* text;
  } cases[] = {
      {2500, 0, "Iteration failed; ifault: 2500"},
      {2500, 6, "Iteration failed; ifault: 2500"},
      {50, 5, "Convergence failed: terminating with nfault 1"},
      {3, 0, "Convergence failed: terminating with nfault 1"},
      {9, 0, "The estimation was aborted; ifault = 9"},
  };
  for (const auto& c : cases) {
    SetUp();
    ctl.fail = 2;
    script.steps = {{-100.0, c.ifault, c.e10}};
    EXPECT_EQ(run(), tvk::loop_end::stopped) << c.ifault;
    EXPECT_TRUE(has_text(c.text)) << c.ifault;
    EXPECT_TRUE(record().fatal);
    TearDown();
  }
}

TEST_F(Loop, SoftFaultRetriesWithItsWarningAndText) {
  script.steps = {{-100.0}, {-100.0, 1500}, {-100.0}, {-100.0}};
  run();
  const auto t = texts();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], "Likelihood evaluation failed with fault 1500; trying with reduced updates");
  EXPECT_EQ(t[1], "Variance structure is not positive definite");
  EXPECT_FALSE(record().fatal);
}

// A refusal in the first evaluation is the model's: the fit ends on its own reason under either
// fail, not on a retry whose fault text names a programming error. The reason may have messages
// after it; it still ends up the last, fatal one.
TEST_F(Loop, ARefusalInTheFirstEvaluationEndsTheFitWithItsReason) {
  const char* reason = " Residual structures of this kind are not yet available in this version of the engine";
  for (int32_t fail : {1, 2}) {
    for (bool later_note : {false, true}) {
      SCOPED_TRACE("fail " + std::to_string(fail) + (later_note ? ", a note after the reason" : ""));
      SetUp();
      ctl.fail = fail;
      Step refused{-100.0, 119};
      refused.refusal = reason;
      if (later_note) refused.warning = "a warning after the reason";
      script.steps = {refused, {-99.0}, {-98.999}};
      EXPECT_EQ(run(), tvk::loop_end::stopped);
      EXPECT_EQ(script.seen.size(), 1u);
      EXPECT_TRUE(record().fatal);
      EXPECT_EQ(mdl.converge, 0);
      const auto t = texts();
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(t.back(), reason);
      EXPECT_EQ(record().type(record().count), kError);
      int copies = 0;
      for (const auto& x : t) {
        copies += x == reason;
        EXPECT_EQ(x.find("reduced updates"), std::string::npos) << x;
        EXPECT_EQ(x.find("PROGRAMMING"), std::string::npos) << x;
      }
      EXPECT_EQ(copies, 1);
      EXPECT_EQ(t.size(), later_note ? 2u : 1u);
      TearDown();
    }
  }
}

TEST_F(Loop, FaultsWithoutARefusalOrAfterASoundCycleAreRetriedAsBefore) {
  // A fault without a refusal in the first evaluation, and a refusal once a cycle has ended
  // normally, keep the retry with reduced updates.
  Step refused{-100.0, 2019};
  refused.refusal = " W6VSCR scores of residual trait blocks not yet available";
  const struct {
    const char* what;
    std::vector<Step> steps;
    const char* warning;
    std::size_t calls;  // at least: up to the failed one, and one more
  } cases[] = {
      {"fault 1500 in the first evaluation", {{-100.0, 1500}, {-100.0}, {-100.0}},
       "Likelihood evaluation failed with fault 1500; trying with reduced updates", 2},
      {"a refusal in cycle 2", {{-100.0}, refused, {-100.0}, {-100.0}},
       "Likelihood evaluation failed with fault 2019; trying with reduced updates", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    script.steps = c.steps;
    EXPECT_NE(run(), tvk::loop_end::stopped);
    EXPECT_GE(script.seen.size(), c.calls);
    EXPECT_TRUE(has_text(c.warning));
    EXPECT_FALSE(record().fatal);
    TearDown();
  }
}

TEST_F(Loop, AiSingularityWithoutAisingIsFatalWithAdvice) {
  script.steps = {{-100.0, 0, 0, 0, 0, 2}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  const auto t = texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "2 singularities in the Average Information matrix.");
  EXPECT_EQ(record().type(1), kError);
  EXPECT_EQ(record().extra(1), 2);
  EXPECT_EQ(t[1], "To help identifying the issue, try running it again with argument ai.sing = TRUE;");
  EXPECT_EQ(t[2], "however, this does not ensure your model fit is correct, and the singularity needs to be addressed.");
  EXPECT_TRUE(record().fatal);
}

TEST_F(Loop, AiSingularityWithAisingIsAcceptedAndRepeatsShortly) {
  ctl.aising = 1;
  ctl.maxit = 3;
  script.steps = {{-100.0, 0, 0, 0, 0, 2}, {-100.0, 0, 0, 0, 0, 2}, {-100.0}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  const auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "2 singularities in the Average Information matrix.");
  EXPECT_EQ(record().type(1), kAcceptedSingularity);
  EXPECT_EQ(t[1], "Singularities in the Average Information matrix.");
  EXPECT_EQ(ctl.aising, 2);
  EXPECT_FALSE(record().fatal);
}

TEST_F(Loop, AiSingularityInAnExceptionWithAising) {
  ctl.aising = 1;
  script.steps = {{-100.0}, {-200.0, -1, 0, 0, 0, 3}, {-100.0}, {-100.0}};
  run();
  const auto t = texts();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], "3 singularities in the Average Information matrix.");
  EXPECT_EQ(record().extra(1), 1);
  EXPECT_EQ(t[1], "Singularity in the AI matrix.");
  EXPECT_FALSE(record().fatal);
}

TEST_F(Loop, NegativeFaultWithoutAisingEndsWithoutFatal) {
  // A negative fault counts only when the cycle is an exception (here a fall of the loglik).
  script.steps = {{-100.0}, {-200.0, -1}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  EXPECT_EQ(texts(), std::vector<std::string>{"Singularity in the AI matrix."});
  EXPECT_FALSE(record().fatal);
}

TEST_F(Loop, WorkspaceFaultsAreFatal) {
  script.steps = {{-100.0, 6}};
  work.lenx = 1250000;  // 10 Mb
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "Insufficient workspace; current workspace is approx 10.0000 Mb");
  EXPECT_EQ(t[1], "Please try increasing the amount available via the workspace option");

  SetUp();
  script.steps = {{-100.0, 66666}};
  EXPECT_EQ(run(), tvk::loop_end::stopped);
  t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "Insufficient workspace available when calculating predictions.");
  EXPECT_EQ(t[1], "Please try increasing the amount available via the pworkspace option");
  EXPECT_TRUE(record().fatal);
}

TEST_F(Loop, ExtraCyclesAfterConvergence) {
  // extra = 2: the cycle after the first convergence is ordinary; when it converges too, the
  // next one is the last (e52 = 1).
  ctl.extra = 2;
  script.steps = {{-100.0}, {-99.9999}, {-99.9999}, {-99.9999}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  ASSERT_EQ(script.seen.size(), 4u);
  EXPECT_EQ(script.seen[2].e52, 0);
  EXPECT_EQ(script.seen[3].e52, 1);
  EXPECT_EQ(ctl.extra, 0);
}

TEST_F(Loop, CyclesAfterConvergenceThatFallAreOrdinaryAndTheFitEndsAtItsBestPoint) {
  // Cycle 2 converges at 1.1 (-99.9999). The extra cycles after it fall (inside the exceptions'
  // allowance: ordinary cycles that converge again lower) or keep failing (until the exceptions
  // run out, which ends a converged fit without aborting it). Either way the fit ends below its
  // best: it goes back to 1.1 for one last cycle, returns that point with the likelihood taken
  // there, keeps the last update's move in nextvp and says so in a notice.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Step fall{-105.0}, fail{-99.9999, 1500};
  const std::vector<Case> cases = {
      {"falls", {{-100.0}, {-99.9999}, {-99.9999}, fall, fall, fall, fall, {-99.9999}}},
      {"fails", {{-100.0}, {-99.9999}, {-99.9999}, fail, fail, fail, fail, {-99.99995}, {-99.9999}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctl.extra = 4;
    script.moves_values = true;
    script.steps = c.steps;
    EXPECT_EQ(run(), tvk::loop_end::normal);
    ASSERT_EQ(script.seen.size(), c.steps.size());
    EXPECT_DOUBLE_EQ(script.seen.back().value, 1.1);
    EXPECT_EQ(script.seen.back().e52, 1);
    EXPECT_EQ(mdl.converge, 1);
    EXPECT_DOUBLE_EQ(mdl.vparameters(1), 1.1);
    EXPECT_DOUBLE_EQ(mdl.loglik, -99.9999);
    EXPECT_DOUBLE_EQ(mdl.nextvp(1), 1.0 + 0.1 * static_cast<double>(c.steps.size()));
    bool noted = false;
    for (int i = 1; i <= record().count; ++i) {
      EXPECT_EQ(record().text(i).find("aborted"), std::string_view::npos) << record().text(i);
      if (record().text(i).rfind("The last log-likelihood is ", 0) == 0) {
        noted = true;
        EXPECT_EQ(record().type(i), kNotice);
      }
    }
    EXPECT_TRUE(noted);
    // Every cycle that ran has its column, the last one the point returned.
    ASSERT_EQ(mdl.trace.cols(), state.k + 1);
    for (int32_t j = 1; j <= mdl.trace.cols(); ++j) EXPECT_NE(mdl.trace(1, j), 0.0) << j;
    EXPECT_DOUBLE_EQ(mdl.trace(1, state.k + 1), -99.9999);
    EXPECT_DOUBLE_EQ(mdl.trace(5, state.k + 1), 1.1);
  }
}

TEST_F(Loop, ReducedUpdatesThatNeverRegainTheBestGoBackToItUnconverged) {
  // Cycle 2 (at 1.1) is the best; cycle 3 loses a little, cycle 4 falls past the allowance and is
  // retried from cycle 3's values with reduced updates, which never regain the best before maxit.
  // The fit goes back to 1.1, not converged, with the notice. (A change measure of 100 keeps every
  // cycle from converging.)
  ctl.maxit = 5;
  script.moves_values = true;
  auto busy = [](double ll) { return Step{ll, 0, 0, 0, 0, 0, 1100}; };
  script.steps = {busy(-100.0), busy(-95.0), busy(-95.3), {-110.0}, busy(-95.3), busy(-95.2), {-95.0}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_DOUBLE_EQ(script.seen.back().value, 1.1);
  EXPECT_EQ(mdl.converge, 0);
  EXPECT_DOUBLE_EQ(mdl.vparameters(1), 1.1);
  EXPECT_DOUBLE_EQ(mdl.loglik, -95.0);
  bool noted = false;
  for (const auto& t : texts()) noted = noted || t.rfind("The last log-likelihood is ", 0) == 0;
  EXPECT_TRUE(noted);
}

TEST_F(Loop, AFitEndsAtTheValuesItsLastLikelihoodWasTakenAt) {
  // Each update moves the parameters on. Cycle 2 converges at 1.1 and its update moves to 1.2: one
  // more cycle is taken there, and the fit returns the values of that likelihood (1.2), not the
  // move beyond them (1.3), which stays in nextvp. Where the last move is below 1e-6 of the
  // values, the fit ends at once.
  script.moves_values = true;
  script.steps = {{-100.0}, {-99.9999}, {-99.99989}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[2].e52, 1);
  EXPECT_EQ(mdl.converge, 1);
  EXPECT_DOUBLE_EQ(mdl.vparameters(1), 1.2);
  EXPECT_DOUBLE_EQ(mdl.loglik, -99.99989);
  EXPECT_DOUBLE_EQ(mdl.nextvp(1), 1.3);
  EXPECT_EQ(record().count, 0) << record().text(1);
  fresh();
  script.steps = {{-100.0}, {-99.9999}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), 2u);
  EXPECT_EQ(mdl.converge, 1);
}

TEST_F(Loop, LikelihoodsThatDifferByTheirRoundingAtOnePointAreNoFall) {
  // The parameters stay where they are; the likelihood varies by 3e-6 between cycles, and the
  // last lies 3e-6 below the best: no way back, no notice.
  ctl.extra = 4;
  script.steps = {{-100.0}, {-99.9999}, {-99.999897}, {-99.9999}, {-99.999898}, {-99.9999}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  EXPECT_EQ(script.seen.size(), script.steps.size());
  EXPECT_EQ(mdl.converge, 1);
  EXPECT_EQ(record().count, 0) << record().text(1);
}

TEST_F(Loop, AnAbortedFitIsNotConvergedAndReturnsTheValuesOfItsLastLikelihood) {
  // The exceptions run out; the last cycle is evaluated at 1.0 (the sound values) and its update
  // leaves 1.6, which no likelihood has seen: the fit returns 1.0 and says so.
  script.moves_values = true;
  script.steps = {{-100.0}, {-200.0}, {-200.0}, {-200.0}, {-200.0}, {-100.0}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  ASSERT_EQ(script.seen.size(), 6u);
  EXPECT_EQ(script.seen[5].value, 1.0);
  EXPECT_EQ(mdl.vparameters(1), 1.0);
  EXPECT_EQ(mdl.converge, 0);
  EXPECT_TRUE(has_text("The estimation was aborted; too many exceptions."));
  EXPECT_TRUE(has_text("The estimation was aborted after 3 iterations: the results are those at the variance "
                       "parameters of the last log-likelihood evaluated, -100.000, which are no optimum"));
  for (const auto& t : texts()) EXPECT_EQ(t.find("increase maxit"), std::string::npos) << t;
}

TEST_F(Loop, KenwardRogerAsksForOneFinalCycle) {
  ctl.kenwrd = 6;
  state.kr_start = 0;
  script.steps = {{-100.0}, {-99.9999}, {-99.9999}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  ASSERT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[1].e52, 0);
  EXPECT_EQ(script.seen[2].e52, 1);
  EXPECT_EQ(ctl.maxit, 3);
}

TEST_F(Loop, UsWarningsStopOnceTheTotalReachesTen) {
  ctl.maxit = 4;
  script.steps = {{-100.0, 0, 4}, {-100.0, 0, 4}, {-100.0, 0, 4}, {-100.0, 0, 4}};
  run();
  int us = 0;
  for (const auto& t : texts()) us += t.rfind("US updates modified 4 times", 0) == 0;
  EXPECT_EQ(us, 2);
}

TEST_F(Loop, NegativePivotsWarning) {
  // The iteration adds to e49 after the loop cleared it.
  iteration_seam::set_iteration([](iteration_seam::iteration_args& a) {
    scripted(a);
    a.work.ictl(49) = 3;
  });
  ctl.maxit = 1;
  script.steps = {{-100.0}};
  run();
  EXPECT_TRUE(has_text("3 negative pivots treated as singularities."));
}

TEST_F(Loop, AilLoadingsCappedBelowMaxit) {
  iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                   nullptr, store, 0, free_words};
  ctl.maxit = 10;
  ctl.ailoadings = 20;
  tvk::prepare_loop(a, state);
  EXPECT_EQ(work.ictl(38), 7);
  EXPECT_EQ(work.ictl(39), 1);
  EXPECT_EQ(ctl.glmminloop, 1);
  EXPECT_EQ(work.nglmcyc, 4);
}

TEST_F(Loop, SanityCheckReportsOnlyTheFirstBadStructure) {
  var.nstruc = 3;
  var.struc.allocate(16, 3, 0);
  var.struc(13, 2) = 5;
  var.struc(13, 3) = 6;
  tvk::sanity_check_vstr(record(), var);
  ASSERT_EQ(record().count, 1);
  EXPECT_EQ(record().text(1), "Was expecting VSTR%STRUC(13, 2) <= VSTR%NGAMMA: i.e. 5 <= 2");
  EXPECT_TRUE(record().fatal);
}

TEST_F(Loop, RestoreMeasureBelowLimitMakesTheNextCycleTheLast) {
  // nextvp equal to the last recorded value: the restore measure is 0, so cycle 3 is the last.
  iteration_seam::set_iteration([](iteration_seam::iteration_args& a) {
    scripted(a);
    for (int i = 1; i <= 2; ++i) a.rs.mres->nextvp(i) = 1.0;
  });
  script.steps = {{-100.0}, {-200.0}, {-100.0}, {-100.0}};
  EXPECT_EQ(run(), tvk::loop_end::normal);
  ASSERT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[2].k, 3);
  EXPECT_EQ(script.seen[2].e52, 1);
  EXPECT_EQ(ctl.maxit, 3);
  EXPECT_EQ(mdl.nit, 3);
}

TEST_F(Loop, TraceOptionPrintsHeaderAndOneLinePerCycle) {
  test_doubles::console().clear();
  ctl.trace = 1;
  ctl.maxit = 2;
  script.steps = {{-1234.5678}, {-1234.0, 0, 0, 0, 2}};
  run();
  const std::string& out = test_doubles::console();
  const std::string header(iteration_log::kHeader);
  ASSERT_EQ(out.find(header), 0u) << out;
  EXPECT_NE(out.find(" 1     -1234.568      2.000000     40   "), std::string::npos) << out;
  EXPECT_NE(out.find("  (  2 restrained)"), std::string::npos) << out;
  EXPECT_EQ(out.find(header, 1), std::string::npos);
  test_doubles::console().clear();
}

TEST_F(Loop, DesignSingularityWarnings) {
  iteration_seam::set_iteration([](iteration_seam::iteration_args& a) {
    scripted(a);
    a.rs.mres->nsing = 3;
    a.rs.mres->nedf = 40 + static_cast<int32_t>(g_script->next);
  });
  ctl.maxit = 2;
  script.steps = {{-100.0}, {-100.0}};
  iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                   nullptr, store, 0, free_words};
  tvk::prepare_loop(a, state);
  state.hidden_eq = 1;
  work.ictl(40) = 5;
  work.ictl(41) = 2;
  tvk::iteration_loop(a, state);
  const auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "2 singularities detected; tolerance: 5 2");
  EXPECT_EQ(t[1], "2 more singularities detected in the design. Reset tol if the new df are correct.");
}

// Without a tolerance the first cycle's count is a debug line on the listing output, not a
// warning; later cycles warn only when the df moved.
TEST_F(Loop, DesignSingularityLineUnderDebug) {
  iteration_seam::set_iteration([](iteration_seam::iteration_args& a) {
    scripted(a);
    a.rs.mres->nsing = 3;
    a.rs.mres->nedf = 40;
  });
  ctl.maxit = 2;
  ctl.debug = 1;
  script.steps = {{-100.0}, {-100.0}};
  iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                   nullptr, store, 0, free_words};
  lumexa::DiagnosticCapture listing;
  tvk::prepare_loop(a, state);
  state.hidden_eq = 1;
  tvk::iteration_loop(a, state);
  EXPECT_TRUE(texts().empty());
  EXPECT_NE(listing.text().find("2 singularities detected in the design matrix.\n"), std::string::npos) << listing.text();
}

TEST_F(Loop, PostFitDevianceLinesAndFValues) {
  mdl.deviance = 123.456;
  mdl.nedf = 10;
  mdl.sigma2 = 2.0;
  mdl.yssqu.allocate(1, 3);
  mdl.noeff.allocate(1, 3);
  mdl.yssqu(1) = 8.0;
  mdl.noeff(1) = 2;
  mdl.yssqu(2) = 5.0;
  mdl.noeff(2) = 0;
  mdl.yssqu(3) = 9.0;
  mdl.noeff(3) = 3;
  ctl.kenwrd = -1;
  inter.nfixp = 3;  // the Wald rows: three fixed terms
  work.waov.allocate(3, 4, -1.0);
  iteration_seam::iteration_args a{rs, known, inter, var, work, lumexa::View1<double>(), lumexa::View1<double>(),
                                   nullptr, store, 0, free_words};
  state.k = 4;
  tvk::post_fit(a, state, tvk::loop_end::normal);
  const auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "Deviance from GLM fit: -123.46");
  EXPECT_EQ(record().type(1), kNotice);
  EXPECT_EQ(t[1], "Variance heterogenity factor (Deviance/df): -12.35 assuming 10 df.");
  EXPECT_EQ(work.waov(1, 2), 8.0 / 2.0 / 2.0);
  EXPECT_EQ(work.waov(2, 2), 0.0);
  EXPECT_EQ(work.waov(3, 2), 9.0 / 3.0 / 2.0);
  EXPECT_EQ(mdl.nit, 4);
  EXPECT_EQ(mdl.trace.cols(), 5);

  // After a retry at maxit neither the release nor the deviance lines run.
  reset(record(), true);
  tvk::post_fit(a, state, tvk::loop_end::retry_end);
  EXPECT_EQ(record().count, 0);
}

// keepgammas on one parameter of type R whose recorded values alternate 1, 2, 1, 2, ...
struct Osc {
  lumexa::OwnedArray1<double> nextvp, vp;
  lumexa::OwnedArray1<int32_t> types, cons;
  oscillation::history h;
  double stepsz = 1.0;
  double measure = -1.0;
  error_handler err;  // the record keepgammas is handed
  Osc() {
    nextvp.allocate(1, 1, 0.0);
    vp.allocate(1, 1, 2.0);
    types.allocate(1, 1, 3);
    cons.allocate(1, 1, 0);
  }
  // Record call `k` with the log-likelihoods -20, -20, -20, -20, -10, -5, -8 (turned at call 7).
  void record(int32_t k, int32_t oscillate) {
    const double ll[] = {-20, -20, -20, -20, -10, -5, -8};
    nextvp(1) = k % 2 == 1 ? 1.0 : 2.0;
    vp(1) = 2.0;
    oscillation::keepgammas(err, 1, nextvp, vp, types, k, ll[(k - 1) % 7], stepsz, oscillate, cons,
                            oscillation::kRecord, measure, h, -1e37);
  }
};

TEST(Oscillation, PeriodTwoResetOnlyAtTheWrapAndOnlyWhenSwitchedOn) {
  for (int32_t oscillate : {1, 0}) {
    Osc o;
    for (int32_t k = 1; k <= 6; ++k) {
      o.record(k, oscillate);
      EXPECT_EQ(o.vp(1), 2.0) << k;
    }
    EXPECT_EQ(o.err.count, 0);
    o.record(7, oscillate);
    if (oscillate != 0) {
      EXPECT_EQ(o.vp(1), 1.5);
      EXPECT_DOUBLE_EQ(o.stepsz, 0.4);
      ASSERT_EQ(o.err.count, 1);
      EXPECT_EQ(o.err.text(1), "Oscillating parameter(s) reset to average value (iteration 7)");
      EXPECT_EQ(o.err.routine(1), "KEEPGAMMAS");
      EXPECT_EQ(o.err.extra(1), 1);
      EXPECT_EQ(o.err.type(1), kWarning);
    } else {
      EXPECT_EQ(o.vp(1), 2.0);
      EXPECT_EQ(o.stepsz, 1.0);
      EXPECT_EQ(o.err.count, 0);
    }
    // Restore mixes 0.1 of nextvp with 0.9 of the last recorded value (1 in slot 2).
    o.nextvp(1) = 3.0;
    oscillation::keepgammas(o.err, 1, o.nextvp, o.vp, o.types, 8, -8.0, o.stepsz, oscillate, o.cons,
                            oscillation::kRestore, o.measure, o.h, -1e37);
    EXPECT_DOUBLE_EQ(o.vp(1), 0.1 * 3.0 + 0.9 * 1.0);
    EXPECT_DOUBLE_EQ(o.measure, 0.5);
    oscillation::keepgammas(o.err, 1, o.nextvp, o.vp, o.types, 8, -8.0, o.stepsz, oscillate, o.cons,
                            oscillation::kRelease, o.measure, o.h, -1e37);
    EXPECT_FALSE(o.h.values.allocated());
  }
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST(Oscillation, RestoreBeforeAnyRecordCopiesNonZeroNonMissingValues) {
  lumexa::OwnedArray1<double> nextvp, vp;
  lumexa::OwnedArray1<int32_t> types, cons;
  nextvp.allocate(1, 3);
  vp.allocate(1, 3, 9.0);
  types.allocate(1, 3, 1);
  cons.allocate(1, 3, 0);
  nextvp(1) = 2.0;
  nextvp(2) = 0.0;
  nextvp(3) = -1e37;
  oscillation::history h;
  double stepsz = 1.0, measure = -1.0;
  oscillation::keepgammas(lumexa_test::context().einfo, 3, nextvp, vp, types, 1, -1.0, stepsz, 1, cons, oscillation::kRestore, measure, h,
                          -1e37);
  EXPECT_EQ(vp(1), 2.0);
  EXPECT_EQ(vp(2), 9.0);
  EXPECT_EQ(vp(3), 9.0);
  EXPECT_EQ(measure, 0.0);
}

}  // namespace
