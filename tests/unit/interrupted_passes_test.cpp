// Each long pass of an iteration looks for the user's interrupt as it goes and, once R says stop,
// returns at once by its error path with the interrupt's fatal message on the fit's record: the
// ordering (its sweeps and the crossed block), the absorption (single pivots, pairs and
// supernodes, the dense block, the bottom of the tree on threads), the inverse pass (by rows and
// by subtrees on threads) and the prediction rows. R is asked at every poll here, and answers
// stop from its nth answer on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absorber_fixture.h"
#include "doubles/r_callbacks_double.h"
#include "engine/ai/inverse_elements.h"
#include "engine/ai/inverse_subtrees.h"
#include "engine/equations/absorber.h"
#include "engine/equations/dense_absorber.h"
#include "engine/equations/prediction_absorb.h"
#include "engine/model/state/fit_context.h"
#include "inverse_pass_fixture.h"
#include "ordering_fixture.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

// A fit context whose watch asks R at every poll, R answering stop from its nth answer on.
struct Interrupting {
  lumexa::FitContext ctx;
  test_doubles::InterruptAfter after;
  explicit Interrupting(int64_t nth) : after{nth} {
    ctx.interrupt.set_pace({1, std::chrono::nanoseconds(0)});
    test_doubles::interrupt_hook() = after;
  }
  int64_t asked() const { return *after.calls; }
};

constexpr int64_t kNever = int64_t{1} << 60;

// The pass stopped at R's nth answer: R was asked no more, and the record ends with the one
// fatal message of the interrupt.
void expect_stopped_at(const Interrupting& x, int64_t nth, const std::string& what) {
  EXPECT_EQ(x.asked(), nth) << what;
  EXPECT_TRUE(x.ctx.interrupt.stopped()) << what;
  EXPECT_TRUE(x.ctx.einfo.fatal) << what;
  ASSERT_GE(x.ctx.einfo.count, 1) << what;
  EXPECT_EQ(x.ctx.einfo.text(x.ctx.einfo.count), lumexa::kInterruptedText) << what;
  int32_t fatal = 0;
  for (int k = 1; k <= x.ctx.einfo.count; ++k) fatal += x.ctx.einfo.text(k) == lumexa::kInterruptedText;
  EXPECT_EQ(fatal, 1) << what;
}

// Calls of R by an uninterrupted run, and the same run stopped at the first, a middle and the
// last of them (on threads, at the first and the second). `run` takes the context and returns whether the pass finished as it should
// uninterrupted.
template <class Run>
void stops_at_every_point(const std::string& name, Run run, bool threaded = false) {
  int64_t calls = 0;
  {
    Interrupting never(kNever);
    EXPECT_TRUE(run(never.ctx)) << name;
    EXPECT_FALSE(never.ctx.einfo.fatal) << name;
    calls = never.asked();
  }
  ASSERT_GE(calls, 3) << name << ": the pass should look for an interrupt as it goes";
  // On threads the calling thread's share of the work, and so its count of calls, varies.
  const std::vector<int64_t> points =
      threaded ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{1, calls / 2, calls};
  for (const int64_t nth : points) {
    Interrupting x(nth);
    run(x.ctx);
    expect_stopped_at(x, nth, name + ", stopped at call " + std::to_string(nth) + " of " + std::to_string(calls));
  }
}

// A filled top (its rows coupled to each other, past 256 cells) under leaves that each meet two
// top equations and now and then a dense one: supernodes with tiles of targets at the top, a
// bottom of the tree that threads share.
Full forest(int32_t nd, int32_t top, int32_t leaves, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> in_top(nd + 1, nd + top), dense(2, std::max(2, nd));
  std::bernoulli_distribution coin(0.5);
  std::vector<std::pair<int32_t, int32_t>> pattern;
  for (int32_t i = nd + 2; i <= nd + top; ++i) {
    for (int32_t j = nd + 1; j < i; ++j) pattern.emplace_back(i, j);
    if (nd >= 2) pattern.emplace_back(i, dense(gen));
  }
  for (int32_t q = nd + top + 1; q <= nd + top + leaves; ++q) {
    const int32_t t1 = in_top(gen), t2 = in_top(gen);
    pattern.emplace_back(q, t1);
    if (t2 != t1) pattern.emplace_back(q, t2);
    if (nd >= 2 && coin(gen)) pattern.emplace_back(q, dense(gen));
  }
  std::sort(pattern.begin(), pattern.end());
  pattern.erase(std::unique(pattern.begin(), pattern.end()), pattern.end());
  return absorb_test::random_spd(nd + top + leaves, pattern, seed + 1);
}

TEST(InterruptedPasses, Ordering) {
  using order_test::Options;
  struct Case {
    std::string name;
    Full m;
    Options o;
  };
  Options sweeps;
  sweeps.method = 1;
  Options block;
  block.method = 3;
  block.e28 = 2 + 30 + 20;
  block.e29 = 30;
  block.e30 = 20;
  const std::vector<Case> cases = {
      {"ordering sweeps", order_test::crossed_model(300, 200, 3000, 3), sweeps},
      {"ordering with a crossed block", order_test::interaction_model(30, 20, 1500, 4), block},
  };
  for (const Case& c : cases) {
    stops_at_every_point(c.name, [&](lumexa::FitContext& ctx) {
      Options o = c.o;
      o.interrupt = &ctx.interrupt;
      const order_test::Ordered r = order_test::run_order(c.m, 2, o);
      return r.fault == 0 && order_test::is_permutation(r.at, c.m.n);
    });
  }
}

TEST(InterruptedPasses, Absorption) {
  struct Case {
    std::string name;
    int32_t nd, threads, supernode_switch;
  };
  const Full m = forest(4, 270, 240, 17);
  const std::vector<Case> cases = {
      {"single pivots", 4, 1, 1},
      {"pairs and supernodes", 4, 1, 0},
      {"supernodes, bottom and tiles on threads", 4, 3, 0},
  };
  for (const Case& c : cases) {
    int32_t cut = -1;
    stops_at_every_point(c.name, [&](lumexa::FitContext& ctx) {
      Absorb r(m.n, c.nd, 1200000);
      r.a.ctx = &ctx;
      r.a.threads = c.threads;
      r.a.grain = 0;
      r.a.supernode_switch = c.supernode_switch;
      const int32_t fault = r.absorb(m);
      if (cut < 0) cut = r.a.bottom_cut;
      return fault == 0 && r.a.nsing == 0;
    }, c.threads > 1);
    if (c.threads > 1) {
      EXPECT_GT(cut, 0) << c.name << ": the bottom went on threads";
    }
  }
  // The dense block alone.
  const Full d = absorb_test::random_spd(160, absorb_test::random_pattern(160, 0.5, 5), 6);
  stops_at_every_point("dense absorption", [&](lumexa::FitContext& ctx) {
    Absorb r(d.n, d.n, 40000);
    r.a.ctx = &ctx;
    if (!absorb_test::load(r.fx.s, d)) return false;
    return mme::w6vxxa(r.a) == 0 && r.a.nsing == 0;
  });
}

TEST(InterruptedPasses, InversePass) {
  const absorb_test::Forest f = absorb_test::forest_pattern(3, 24, 100, 11);
  const Full m = absorb_test::random_spd(f.n, f.pattern, 111);
  int64_t above_cut = 0;
  auto pass = [&](int32_t threads) {
    return [&m, &above_cut, threads](lumexa::FitContext& ctx) {
      // The factor comes from an absorption that never asks R.
      lumexa::FitContext quiet;
      quiet.interrupt.set_pace({kNever, std::chrono::hours(1)});
      Absorb r(m.n, 3, 400000);
      r.a.ctx = &quiet;
      if (r.absorb(m) != 0) return false;
      absorb_test::PassWork pw(r, threads);
      pw.x.ctx = &ctx;
      ai::SubtreePlan plan;
      above_cut = ai::plan_subtrees(pw.x, plan) ? std::count(plan.below.begin() + 4, plan.below.end(), 0) : -1;
      return ai::w6vwva_inverse(pw.x) == 0;
    };
  };
  for (const int32_t threads : {1, 3}) stops_at_every_point("inverse pass on " + std::to_string(threads) + " threads", pass(threads), threads > 1);
  // The third dense row and every row above the cut ask once; the next call comes from the
  // subtrees on threads (or, should the calling thread have had none, right after them).
  ASSERT_GT(above_cut, 0);
  const int64_t serial = (3 - 2) + above_cut;
  Interrupting x(serial + 1);
  pass(3)(x.ctx);
  expect_stopped_at(x, serial + 1, "inverse pass stopped at its subtrees");
}

TEST(InterruptedPasses, PredictionRows) {
  const Full m = absorb_test::random_spd(220, absorb_test::random_pattern(220, 0.04, 7), 8);
  std::mt19937 gen(9);
  std::uniform_int_distribution<int32_t> eq(2, m.n);
  std::vector<std::vector<int32_t>> eqs(40);
  for (auto& row : eqs)
    for (int k = 0; k < 6; ++k) row.push_back(eq(gen));
  for (auto& row : eqs) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
  // The factor is formed before any answer of R is arranged.
  Absorb r(m.n, 3, 400000);
  ASSERT_EQ(r.absorb(m), 0);
  stops_at_every_point("prediction rows", [&](lumexa::FitContext& ctx) {
    mme::PredictionRows p = r.prediction_rows(1 << 20);
    p.interrupt = &ctx.interrupt;
    for (const auto& row : eqs) p.add_row(row, std::vector<double>(row.size(), 1.0), 1);
    return mme::w6vpra(p) == 0;
  });
}

}  // namespace
