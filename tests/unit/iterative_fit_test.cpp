// A whole fit whose first iteration solves the equations iteratively: that iteration gives the
// solutions, residuals, degrees of freedom and sigma2 of an ordinary first iteration (to the
// solver's tolerance) and updates nothing, and the fit then ends where the ordinary fit ends.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "doubles/r_callbacks_double.h"
#include "engine/fit/fit_model.h"
#include "engine/fit/iteration_seam.h"
#include "engine/fit/reml_iteration.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/workspace.h"
#include "unit/variance_setup_helpers.h"

namespace {

using vsetup::Group;
using vsetup::json;

// What the first iteration left, and the solver code it was given.
struct FirstPass {
  // The solver code is put into ictl(5) before iteration 1; 0 leaves the ordinary solve, and the
  // test uses 4 and 10.
  int32_t code = 0;
  std::vector<double> soln, resid;
  double sigma2 = 0.0;
  int32_t nedf = 0;
  // Starts at -1 so that an unrecorded value cannot pass the later check against 0.
  int64_t entry5_after = -1;
  std::vector<double> parameters_before, parameters_after;
};
// Shared by fit() and the iteration hook; fit resets it before each run so results of different
// runs don't mix.
FirstPass first_pass;

// Runs as the iteration through iteration_seam. On iteration 1 it sets the solver code and
// snapshots the parameters before w6vitr runs, then copies the results after it returns; later
// iterations pass straight through.
void iteration(iteration_seam::iteration_args& a) {
  class_model::model& m = *a.rs.mres;
  if (a.k == 1) {
    a.work.ictl(5) = first_pass.code;
    first_pass.parameters_before.assign(m.vparameters.begin(), m.vparameters.end());
  }
  reml_iteration::w6vitr(a);
  if (a.k != 1) return;
  first_pass.soln.assign(m.soln.data(), m.soln.data() + m.soln.rows());
  first_pass.resid.assign(m.resid.data(), m.resid.data() + m.resid.rows());
  first_pass.sigma2 = m.sigma2;
  first_pass.nedf = m.nedf;
  // Read back after the call; the test expects 0, so the code is used once and later iterations
  // solve the ordinary way.
  first_pass.entry5_after = a.work.ictl(5);
  first_pass.parameters_after.assign(m.vparameters.begin(), m.vparameters.end());
}

struct Result {
  FirstPass first;
  double loglik = 0.0, sigma2 = 0.0;
  std::vector<double> parameters, soln;
};

// y ~ 1 + random Block (8 levels), iid residual, 48 records.
Result fit(int32_t code) {
  test_doubles::console().clear();
  setup_test::SetupFixture fx;
  std::vector<double> y, block;
  // Blocks cycle through 1 to 8 over the 48 records, six records each, and y is a fixed function
  // of record and block, so every call to fit sees the same data.
  for (int r = 0; r < 48; ++r) {
    const int b = r % 8;
    block.push_back(b + 1);
    y.push_back(10.0 + 1.5 * std::sin(3.0 * b) + std::cos(1.7 * r));
  }
  fx.set_data({{"y", y}, {"Block", block}});
  fx.set_fixed(setup_test::FixedFormula({1}));
  json random = vsetup::random_json({Group{"Block", vsetup::idv("Block", 0.1), {vsetup::id("Block", 8)}, {{"Block", 8}}}});
  random["Block"]["Block"]["Block"]["dcol"] = 2;  // the data column
  fx.read_formula(*fx.random, random.dump());
  fx.set_residual(vsetup::residual_json({vsetup::iid_units(48)}));
  fx.set_model(vsetup::model_json());
  fx.set_options({{"workspace", 4.0e6}, {"maxit", 30}});
  first_pass = FirstPass();
  first_pass.code = code;
  // The hook that was installed before is restored once fit_model returns, so later tests run the
  // default iteration.
  const iteration_seam::iteration_fn previous = iteration_seam::set_iteration(iteration);
  error_handler_type::error_handler record;
  fit_model(record, fx.r);
  iteration_seam::set_iteration(previous);
  // On a fatal error, the text of the newest message is shown.
  EXPECT_FALSE(record.fatal) << (record.count > 0 ? std::string(record.text(record.count)) : "");
  const class_model::model& m = *fx.r.mres;
  EXPECT_EQ(m.ifault, 0);
  EXPECT_EQ(m.converge, 1);
  Result out;
  out.first = first_pass;
  out.loglik = m.loglik;
  out.sigma2 = m.sigma2;
  out.parameters.assign(m.vparameters.begin(), m.vparameters.end());
  out.soln.assign(m.soln.data(), m.soln.data() + m.soln.rows());
  return out;
}

TEST(IterativeFit, FirstIterationSolvesIterativelyThenTheFitGoesOn) {
  const Result plain = fit(0);
  // Each iterative code is compared with the plain fit: the first iteration to the solver's
  // tolerance, and the final results within small relative bounds.
  for (int32_t code : {4, 10}) {
    const Result it = fit(code);
    const FirstPass& a = it.first;
    const FirstPass& b = plain.first;
    ASSERT_EQ(a.soln.size(), b.soln.size());
    for (std::size_t e = 1; e < a.soln.size(); ++e) EXPECT_NEAR(a.soln[e], b.soln[e], 1e-4) << code << " solution " << e + 1;
    ASSERT_EQ(a.resid.size(), b.resid.size());
    for (std::size_t r = 0; r < a.resid.size(); ++r) EXPECT_NEAR(a.resid[r], b.resid[r], 1e-4) << code << " residual " << r + 1;
    EXPECT_EQ(a.nedf, b.nedf) << code;
    EXPECT_NEAR(a.sigma2, b.sigma2, 1e-5 * b.sigma2) << code;
    // Exact equality: the iterative pass must leave every variance parameter as it found it.
    EXPECT_EQ(a.parameters_after, a.parameters_before) << code << ": the iterative pass updates nothing";
    EXPECT_EQ(a.entry5_after, 0) << code;
    EXPECT_NEAR(it.loglik, plain.loglik, 1e-7 * std::fabs(plain.loglik)) << code;
    EXPECT_NEAR(it.sigma2, plain.sigma2, 1e-6 * plain.sigma2) << code;
    ASSERT_EQ(it.parameters.size(), plain.parameters.size());
    for (std::size_t p = 0; p < it.parameters.size(); ++p)
      EXPECT_NEAR(it.parameters[p], plain.parameters[p], 1e-5 * std::fabs(plain.parameters[p])) << code;
  }
}

}  // namespace
