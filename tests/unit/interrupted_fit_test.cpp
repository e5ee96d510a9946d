// A whole fit that R tells to stop: wherever the interrupt is seen (between the set-up steps,
// between cycles and stages, inside the ordering, the absorption, the Kenward-Roger derivatives
// and the inverse pass of the final cycle), the fit ends with the one fatal message of the
// interrupt and no results, and the next fit in the same process gives the bits of a fit that was
// never interrupted. Looking for an interrupt at every chance changes no bit either.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "doubles/r_callbacks_double.h"
#include "engine/fit/fit_model.h"
#include "engine/fit/iteration_seam.h"
#include "engine/fit/reml_iteration.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/records/model_record.h"
#include "engine/model/state/interrupt_poller.h"
#include "engine/setup/workspace.h"
#include "unit/variance_setup_helpers.h"

namespace {

using vsetup::Group;
using vsetup::json;

constexpr int32_t kAnimals = 150, kTreat = 4, kRecords = 3 * kAnimals;
constexpr int64_t kNever = int64_t{1} << 60;

// R's answers so far when each iteration began and ended, and which was the final cycle's.
struct Passes {
  std::shared_ptr<int64_t> calls;
  std::vector<std::pair<int64_t, int64_t>> spans;
  int64_t final_index = -1;
};
Passes passes;

void watched_iteration(iteration_seam::iteration_args& a) {
  if (a.work.ictl(ctl::kFinalPass) == 1) passes.final_index = static_cast<int64_t>(passes.spans.size());
  const int64_t from = *passes.calls;
  reml_iteration::w6vitr(a);
  passes.spans.emplace_back(from, *passes.calls);
}

struct Outcome {
  error_handler_type::error_handler record;
  std::vector<double> bits;  // every result value a caller reads
  int32_t kenwrd = 0;
  int32_t threads = 0;
};

// y = treatment + animal + noise, y ~ Treat + random(Animal), algebraic Kenward-Roger df.
Outcome fit(const lumexa::InterruptPace& pace) {
  setup_test::SetupFixture fx;
  std::mt19937 gen(29);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> y, treat, animal, effect(kAnimals);
  for (double& u : effect) u = 0.8 * z(gen);
  for (int32_t r = 0; r < kRecords; ++r) {
    const int32_t a = r % kAnimals, t = (r / 7) % kTreat;
    treat.push_back(t + 1);
    animal.push_back(a + 1);
    y.push_back(10.0 + 0.5 * t + effect[static_cast<std::size_t>(a)] + z(gen));
  }
  fx.set_data({{"y", y}, {"Treat", treat}, {"Animal", animal}});
  setup_test::Fac t;
  t.name = "Treat";
  t.flev = t.dlev = kTreat;
  t.dcol = 2;
  fx.set_fixed(setup_test::FixedFormula({1}).term("Treat", {t}));
  json random =
      vsetup::random_json({Group{"Animal", vsetup::idv("Animal", 0.5), {vsetup::id("Animal", kAnimals)}, {{"Animal", kAnimals}}}});
  random["Animal"]["Animal"]["Animal"]["dcol"] = 3;
  fx.read_formula(*fx.random, random.dump());
  fx.set_residual(vsetup::residual_json({vsetup::iid_units(kRecords)}));
  fx.set_model(vsetup::model_json());
  fx.set_options({{"workspace", 4.0e6}, {"maxit", 30}, {"kenwrd", 6}});
  fx.r.interrupt_pace = pace;
  Outcome out;
  fit_model(out.record, fx.r);
  const class_model::model& m = *fx.r.mres;
  out.kenwrd = fx.control->kenwrd;
  out.threads = fx.r.max_num_threads;
  out.bits = {m.loglik, m.sigma2, m.det, static_cast<double>(m.nedf), static_cast<double>(m.nit)};
  auto take = [&](const auto& a) {
    if (a.allocated()) out.bits.insert(out.bits.end(), a.data(), a.data() + a.size());
  };
  take(m.vparameters);
  take(m.soln);
  take(m.vsoln);
  take(m.resid);
  take(m.ai);
  take(m.appstvar);
  take(m.aov);
  take(m.trace);
  return out;
}

const lumexa::InterruptPace kEveryChance{1, std::chrono::nanoseconds(0)};

TEST(InterruptedFit, EndsWithTheInterruptAndTheNextFitIsTheSame) {
  // The reference, its count of R's answers, and where its final cycle falls among them.
  test_doubles::InterruptAfter never{kNever};
  test_doubles::interrupt_hook() = never;
  passes = Passes{never.calls, {}, -1};
  const iteration_seam::iteration_fn previous = iteration_seam::set_iteration(watched_iteration);
  const Outcome ref = fit(kEveryChance);
  iteration_seam::set_iteration(previous);
  ASSERT_FALSE(ref.record.fatal) << ref.record.text(ref.record.count);
  ASSERT_EQ(ref.kenwrd, 6) << "the final cycle forms the Kenward-Roger derivatives";
  ASSERT_GE(ref.threads, 1);
  const int64_t calls = *never.calls;
  ASSERT_GE(passes.final_index, 1);
  const auto [final_from, final_to] = passes.spans[static_cast<std::size_t>(passes.final_index)];
  const auto [before_from, before_to] = passes.spans[static_cast<std::size_t>(passes.final_index - 1)];
  ASSERT_LT(final_to, calls);
  // The final cycle runs the ordinary cycle's passes and the Kenward-Roger derivatives, which
  // look as they go through each of the factor's rows, twice.
  EXPECT_GE((final_to - final_from) - (before_to - before_from), 2 * kAnimals);
  // Looking at every chance changes nothing; nor does an R that never says stop.
  test_doubles::interrupt_hook() = nullptr;
  EXPECT_EQ(fit(lumexa::InterruptPace{}).bits, ref.bits);

  // Interrupts spread over the whole fit, more densely over the final cycle.
  std::vector<int64_t> points;
  for (int64_t n = 1; n <= calls; n += calls / 40 + 1) points.push_back(n);
  for (int64_t n = final_from + 1; n <= final_to; n += (final_to - final_from) / 30 + 1) points.push_back(n);
  points.push_back(calls);
  for (const int64_t nth : points) {
    const std::string what = "interrupted at R's answer " + std::to_string(nth) + " of " + std::to_string(calls);
    test_doubles::InterruptAfter after{nth};
    test_doubles::interrupt_hook() = after;
    const Outcome stopped = fit(kEveryChance);
    EXPECT_EQ(*after.calls, nth) << what;
    const error_handler_type::error_handler& r = stopped.record;
    EXPECT_TRUE(r.fatal) << what;
    ASSERT_GE(r.count, 1) << what;
    EXPECT_EQ(r.text(r.count), lumexa::kInterruptedText) << what;
    int32_t told = 0;
    for (int k = 1; k <= r.count; ++k) told += r.text(k) == lumexa::kInterruptedText;
    EXPECT_EQ(told, 1) << what;
    EXPECT_EQ(stopped.threads, 0) << what << ": an interrupted fit hands back no results";
    test_doubles::interrupt_hook() = nullptr;
    EXPECT_EQ(fit(kEveryChance).bits, ref.bits) << what << ": the fit after it";
  }
}

}  // namespace
