// The fit driver: its set-up sequence and end sequence through fit_model, the denominator-df
// method and the listed-equation count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "doubles/r_callbacks_double.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/fit/fit_model.h"
#include "engine/fit/fit_driver.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "unit/variance_setup_helpers.h"
#include "test_context.h"

using namespace error_handler_type;

namespace {

// A main-road model: y ~ 1 with an iid residual over three records.
struct Fit {
  setup_test::SetupFixture fx;
  Fit(double workspace) {
    fx.set_data({{"y", {1, 2, 4}}});
    fx.set_fixed(setup_test::FixedFormula({1}));
    fx.set_residual(vsetup::residual_json({vsetup::iid_units(3)}));
    fx.set_model(vsetup::model_json());
    fx.set_options({{"workspace", workspace}, {"maxit", 5}});
  }
  error_handler run() {
    error_handler record;
    add(record, Msg("left over from an earlier call").type(kWarning));
    fit_model(record, fx.r);
    return record;
  }
};

TEST(FitDriver, WorkspaceThatCannotBeAllocatedGivesTheSingleFatalMessage) {
  Fit f(4.0e18);
  const error_handler r = f.run();
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.text(1), "Unable to allocate the requested amount of workspace");
  EXPECT_EQ(r.type(1), kError);
  EXPECT_EQ(r.routine(1), "");
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(f.fx.r.max_num_threads, 0);
}

TEST(FitDriver, TinyWorkspaceEndsInTheWorkspaceMessage) {
  Fit f(1.0);
  const error_handler r = f.run();
  ASSERT_GE(r.count, 2);
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.text(r.count - 1).rfind("Insufficient workspace; current workspace is approx ", 0), 0u)
      << r.text(r.count - 1);
  EXPECT_EQ(r.text(r.count), "Please try increasing the amount available via the workspace option");
  EXPECT_NE(r.text(1), "left over from an earlier call");
}

// Without random terms the fit converges in its first cycle to the REML fit of the linear model:
// L = -1/2 (log|X'X| + nu log(RSS/nu) + nu), sigma2 = RSS/nu (the constant nu/2 log 2 pi left out).
TEST(FitDriver, FixedOnlyModelIsTheLinearModelRemlFit) {
  Fit f(200000.0);
  const error_handler r = f.run();
  ASSERT_FALSE(r.fatal) << r.text(r.count);
  const class_model::model& m = *f.fx.r.mres;
  const double n = 3.0, mean = 7.0 / 3.0;
  const double rss = (1 - mean) * (1 - mean) + (2 - mean) * (2 - mean) + (4 - mean) * (4 - mean);
  const double nu = n - 1.0;
  EXPECT_EQ(m.ifault, 0);
  EXPECT_EQ(m.converge, 1);
  EXPECT_EQ(m.nedf, 2);
  EXPECT_NEAR(m.sigma2, rss / nu, 1e-12);
  EXPECT_NEAR(m.loglik, -0.5 * (std::log(n) + nu * std::log(rss / nu) + nu), 1e-10);
  // The intercept is the last equation.
  EXPECT_NEAR(m.soln(m.soln.rows(), 1), mean, 1e-12);
}

// Each fit runs in a context of its own: a failed fit's messages do not reach the next fit, and
// neither fit touches the caller's messages or module data.
TEST(FitDriver, EachFitRunsInAContextOfItsOwn) {
  Fit failing(1.0);
  Fit good(200000.0);
  lumexa::FitContext& caller = lumexa_test::context();
  add(lumexa_test::context().einfo, Msg("the caller's own message").type(kWarning));
  caller.ecode.lls_mult = 3.0;
  caller.glmmcm.mu = 0.25;
  const error_handler first = failing.run();
  ASSERT_TRUE(first.fatal);
  const error_handler second = good.run();
  EXPECT_FALSE(second.fatal);
  for (int k = 1; k <= second.count; ++k) {
    EXPECT_NE(second.type(k), kError) << second.text(k);
    EXPECT_EQ(second.text(k).find("workspace"), std::string_view::npos) << second.text(k);
  }
  EXPECT_EQ(good.fx.r.mres->converge, 1);
  ASSERT_EQ(&lumexa_test::context(), &caller);
  ASSERT_EQ(caller.einfo.count, 1);
  EXPECT_EQ(caller.einfo.text(1), "the caller's own message");
  EXPECT_FALSE(caller.einfo.fatal);
  // The fit set its own from the option record (1) and built its own lists.
  EXPECT_EQ(caller.ecode.lls_mult, 3.0);
  EXPECT_EQ(caller.glmmcm.mu, 0.25);
  EXPECT_FALSE(caller.linklists.cnv.allocated());
}

TEST(FitDriver, BannerOnlyWithTraceOne) {
  for (int trace : {1, 0, 2}) {
    test_doubles::console().clear();
    Fit f(4.0e18);
    f.fx.set_options({{"workspace", 4.0e18}, {"trace", trace}});
    f.run();
    const std::string out = test_doubles::console();
    if (trace == 1) {
      const std::string prefix = "Varoka Version 4.2 ";
      ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
      // dd/mm/yyyy hh:mm:ss
      const std::string date = out.substr(prefix.size(), 19);
      EXPECT_EQ(date[2], '/');
      EXPECT_EQ(date[5], '/');
      EXPECT_EQ(date[10], ' ');
      EXPECT_EQ(date[13], ':');
      EXPECT_EQ(date[16], ':');
    } else {
      EXPECT_EQ(out, "") << trace;
    }
  }
  test_doubles::console().clear();
}

// The records that dfltknwd reads, for one case of its table.
struct Kr {
  int32_t kenwrd, kenadj, maxit, neq, ntrait = 1;
  int32_t want_kenwrd, want_kenadj;
  const char* warning;
};

TEST(FitDriver, DenominatorDfMethod) {
  const Kr cases[] = {
      {-1, 1, 10, 50000, 1, -1, 1, nullptr},
      {0, 0, 10, 10000, 1, 1, 0, nullptr},
      {0, 0, 10, 9999, 1, 6, 0, nullptr},
      {0, 1, 1, 100, 1, 1, 2, nullptr},
      {6, 0, 10, 10000, 1, 6, 0, nullptr},
      {6, 1, 10, 10001, 1, 1, 2, nullptr},
      {3, 1, 1, 100, 1, 1, 2, "Algebraic derivatives for denominator df not available."},
      {3, 0, 10, 100, 2, 1, 0, "Algebraic derivatives for denominator df not available."},
      {3, 1, 10, 100, 1, 6, 1, nullptr},
      {1, 1, 10, 100, 1, 1, 2, nullptr},
  };
  for (const Kr& c : cases) {
    lumexa::FitContext own;  // the bundle's, apart from the installed one
    options::control ctl;
    class_model::model mdl;
    reml_struct::reml_s rs;
    rs.ctx = &own;
    rs.control = &ctl;
    rs.mres = &mdl;
    ctl.kenwrd = c.kenwrd;
    ctl.kenadj = c.kenadj;
    ctl.maxit = c.maxit;
    inter_arrays::inter_s inter;
    inter.neq = c.neq;
    inter.ntrait = c.ntrait;
    var_arrays::var_s var;
    var.nfrstg = 1;
    var.ngamma = 1;
    mdl.vparameters.allocate(1, 1, 1.0);
    fit_driver::dfltknwd(inter, var, rs);
    EXPECT_EQ(ctl.kenwrd, c.want_kenwrd) << c.kenwrd << " " << c.neq;
    EXPECT_EQ(ctl.kenadj, c.want_kenadj) << c.kenwrd << " " << c.neq;
    if (c.warning != nullptr) {
      ASSERT_EQ(own.einfo.count, 1);
      EXPECT_EQ(own.einfo.text(1), c.warning);
      EXPECT_EQ(own.einfo.type(1), kWarning);
    } else {
      EXPECT_EQ(own.einfo.count, 0) << c.kenwrd << " " << c.neq;
    }
  }
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST(FitDriver, FactorAnalyticWithZeroPsiDropsTheAdjustment) {
  lumexa::FitContext own;
  options::control ctl;
  class_model::model mdl;
  reml_struct::reml_s rs;
  rs.ctx = &own;
  rs.control = &ctl;
  rs.mres = &mdl;
  ctl.kenwrd = 6;
  ctl.maxit = 10;
  inter_arrays::inter_s inter;
  inter.neq = 100;
  inter.ntrait = 1;
  var_arrays::var_s var;
  var.nfrstg = 1;
  var.ngamma = 6;
  var.nstruc = 2;
  var.struc.allocate(16, 2, 0);
  for (int s = 1; s <= 2; ++s) {
    var.struc(3, s) = 15;
    var.struc(2, s) = 1;  // positions 4 + ... : both ends included
  }
  var.struc(4, 1) = 2;
  var.struc(4, 2) = 4;
  mdl.vparameters.allocate(1, 6, 1.0);
  mdl.vparameters(3) = 0.0;  // in the first structure's range 2..3
  mdl.vparameters(5) = 0.0;  // in the second structure's range 4..5
  fit_driver::dfltknwd(inter, var, rs);
  EXPECT_EQ(ctl.kenwrd, 0);
  ASSERT_EQ(own.einfo.count, 2);
  EXPECT_EQ(own.einfo.text(1), "Kenward adjustments not done for FA with zero psi.");
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST(FitDriver, ListedEquations) {
  // Terms in equation order: 2 (fixed, 3 equations), 3 (factor, 5 equations, same inter(3) as
  // term 2), 4 (factor, 2 equations); the response is equation 1.
  inter_arrays::inter_s t;
  t.nfactp = 3;
  t.neword.allocate(1, 3);
  t.neword(1) = 2;
  t.neword(2) = 3;
  t.neword(3) = 4;
  t.flevel.allocate(1, 4, 0);
  t.nlev.allocate(1, 4, 0);
  t.inter.allocate(4, 4, 0);
  t.flevel(2) = 3;
  t.flevel(3) = 5;
  t.flevel(4) = 2;
  t.nlev(2) = 3;
  t.nlev(3) = 5;
  t.nlev(4) = 2;
  t.inter(3, 2) = 7;
  t.inter(3, 3) = 7;
  t.inter(3, 4) = 8;
  t.lastterm.allocate(2, 3, 0);
  // Pair (2, 2): term 2 gives equations 2, 3; term 3 (more levels, same group) 5, 6.
  t.lastterm(1, 1) = 2;
  t.lastterm(2, 1) = 2;
  EXPECT_EQ(fit_driver::counthigh(t), 4);
  std::vector<int32_t> area(10, 0);
  int32_t pos = 0;
  fit_driver::sethigh(pos, lumexa::View1<int32_t>(area.data(), 10), t);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(std::vector<int32_t>(area.begin(), area.begin() + 4), (std::vector<int32_t>{2, 3, 5, 6}));
  // Without pairs nothing is listed.
  t.lastterm.allocate(2, 3, 0);
  EXPECT_EQ(fit_driver::counthigh(t), 0);
}

}  // namespace
