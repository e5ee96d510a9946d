// The ordering's moves of full rows to the bottom set: a run of moves takes each moved column out
// of exactly the rows that were active when it moved, and the orders of seeded model-shaped
// systems (pool top included, which the capacity checks read) stay those of the row-by-row walk
// the moves replaced, recorded from that code; merging one elimination's rows on several threads
// changes none of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/equations/ordering_graph.h"
#include "engine/model/messages/fault_codes.h"
#include "ordering_fixture.h"

namespace {

using absorb_test::Full;
using order_test::Options;
using order_test::pattern_matrix;
using order_test::Ordered;
using order_test::run_order;

// Random mating over generations: sires from a few breeding males of the three generations
// before, dams from any female of them, some parents unknown; one record per animal with a
// fixed sex effect (dense).
Full randmate_model(int32_t animals, unsigned seed, int32_t& nd) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  nd = 3;
  const int32_t n = nd + animals;
  Full m(n);
  const int32_t per_gen = animals / 8;
  auto eq = [&](int32_t a) { return nd + 1 + a; };
  for (int32_t a = 0; a < animals; ++a) {
    const int32_t g = a / per_gen;
    int32_t s = -1, d = -1;
    if (g > 0) {
      const int32_t lo = std::max(0, g - 3) * per_gen, hi = g * per_gen;
      if (u(gen) > 0.08) {
        s = lo + static_cast<int32_t>(u(gen) * (hi - lo));
        s -= s % 7;  // few sires: every seventh animal breeds
        s = std::max(s, lo);
      }
      if (u(gen) > 0.08) d = lo + static_cast<int32_t>(u(gen) * (hi - lo));
      if (d == s) d = -1;
    }
    const double k = (s >= 0 && d >= 0) ? 2.0 : (s >= 0 || d >= 0) ? 4.0 / 3.0 : 1.0;
    std::vector<std::pair<int32_t, double>> c = {{eq(a), 1.0}};
    if (s >= 0) c.push_back({eq(s), -0.5});
    if (d >= 0) c.push_back({eq(d), -0.5});
    for (const auto& [i, x] : c)
      for (const auto& [j, y] : c) m(i, j) += k * x * y;
    order_test::add_record(m, {{1, u(gen)}, {2 + (a % 2), 1.0}, {eq(a), 1.0}});
  }
  return m;
}

uint64_t fingerprint(const Ordered& r) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (std::size_t p = 1; p < r.at.size(); ++p) mix(static_cast<uint32_t>(r.at[p]));
  mix(static_cast<uint64_t>(r.top));
  return h;
}

}  // namespace

TEST(OrderingRuns, ARunOfMovesLeavesTheRowsTheWalkWouldLeave) {
  // 5 is held by 6, 8, 9 and 10; 6 by 8. 10 stands in the middle set.
  const Full m = pattern_matrix(10, {{8, 5}, {8, 6}, {6, 5}, {9, 5}, {10, 5}});
  mme_test::StoreFixture f(m.n, 2, 20000);
  ASSERT_TRUE(absorb_test::load(f.s, m));
  order_test::Work work(m.n, 4000);
  std::vector<double> order_w(static_cast<std::size_t>(m.n) + 1, 0.0);
  mme::OrderPairs order(order_w.data(), m.n);
  for (int32_t p = 1; p <= m.n; ++p) order.set(p, p, p);
  mme::OrderingGraph g(work.w, order, 2, m.n);
  g.init_pairs({});
  ASSERT_TRUE(g.build(f.s.links, lumexa::View1<const double>(f.s.vals.data(), f.s.vals.size()), f.s.count));
  g.last = m.n;
  g.nebot = 3;
  g.nemid = 9;
  g.netop = m.n;
  std::vector<int32_t> before(11);
  for (int32_t e = 3; e <= 10; ++e) before[static_cast<std::size_t>(e)] = g.count(e);
  const int64_t top = g.top();
  g.to_bottom(g.pos(5));
  g.to_bottom(g.pos(6));  // moved after 5 while active: its row loses 5 too
  EXPECT_EQ(g.nebot, 5);
  EXPECT_EQ(g.row(8), (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(g.row(6), (std::vector<int32_t>{1, 6, 8}));
  EXPECT_EQ(g.row(9), (std::vector<int32_t>{1, 9}));
  EXPECT_EQ(g.row(10), (std::vector<int32_t>{1, 5, 10}));  // middle set: not searched
  EXPECT_EQ(g.row(5), (std::vector<int32_t>{1, 5, 6, 8, 9, 10}));
  EXPECT_EQ(g.count(8), before[8] - 2);
  EXPECT_EQ(g.count(6), before[6] - 1);
  EXPECT_EQ(g.count(9), before[9] - 1);
  EXPECT_EQ(g.count(10), before[10]);
  EXPECT_EQ(g.top(), top);
  EXPECT_EQ(g.check(), 0);
}

TEST(OrderingRuns, OrdersOfSeededModelsStayTheRecordedOnes) {
  struct Case {
    std::string name;
    Full m;
    int32_t nd;
    Options o;
    uint64_t want;
    int32_t fault = 0;
  };
  std::vector<Case> cases;
  int32_t nd = 0;
  const Full rm = randmate_model(1600, 21, nd);
  for (const auto& [method, want] : std::vector<std::pair<int32_t, uint64_t>>{
           {1, 0xfd3ad3b3602453d0ull}, {2, 0xfd12aa7d5ea9ebf6ull}, {3, 0xf6e7eb5ca6df6560ull}, {4, 0xf6e7eb5ca6df6560ull}}) {
    Options o;
    o.method = method;
    cases.push_back({"randmate 1600 method " + std::to_string(method), rm, nd, o, want});
  }
  {
    // A pool that runs out part-way: where the ordering stops depends on the cells counted in use.
    Options o;
    o.method = 3;
    o.capacity = 14000;
    cases.push_back({"randmate 1600, small pool", rm, nd, o, 0x916291ea0692530eull, fault_codes::kOrderingPool});
  }
  const Full an = order_test::animal_model(1200, 6, 12, nd);
  for (const auto& [method, want] : std::vector<std::pair<int32_t, uint64_t>>{{1, 0x47568e2954a6384cull}, {3, 0xfe7668d57ab9895dull}}) {
    Options o;
    o.method = method;
    cases.push_back({"animal 1200 method " + std::to_string(method), an, nd, o, want});
  }
  {
    Options o;
    o.method = 1;
    cases.push_back({"crossed 60 x 70", order_test::crossed_model(60, 70, 900, 13), 2, o, 0x5938c01081831df7ull});
    cases.push_back({"grid 30 x 30", order_test::grid_model(30, 30, 11), 2, o, 0x75ab6b42719e52a1ull});
    o.last = {40, 7, 300};
    cases.push_back({"crossed with a caller's list", order_test::crossed_model(50, 40, 700, 6), 2, o, 0xa7a0933970b723e0ull});
  }
  for (auto& c : cases)
    for (const int32_t threads : {1, 4}) {
      // On four threads every elimination that fills two rows or more merges them in a team.
      c.o.threads = threads;
      c.o.grain = threads > 1 ? 0 : thread_team::kGrain;
      const std::string name = c.name + ", " + std::to_string(threads) + " thread(s)";
      const Ordered r = run_order(c.m, c.nd, c.o);
      EXPECT_EQ(r.fault, c.fault) << name;
      EXPECT_GT(r.top, 0) << name;
      EXPECT_TRUE(order_test::is_permutation(r.at, c.m.n)) << name;
      EXPECT_EQ(fingerprint(r), c.want) << name << std::hex << " got 0x" << fingerprint(r);
    }
}
