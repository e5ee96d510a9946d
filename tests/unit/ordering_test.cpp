// The fill-reducing equation ordering: its graph steps, groups and blocks, the validity of the
// orders it gives on model-shaped systems, their fill against an independent minimum-degree
// order, and the absorption results under them against a dense solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/ordering_graph.h"
#include "engine/equations/ordering_groups.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/text/diagnostic_output.h"
#include "ordering_fixture.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;
using absorb_test::RowKind;
using order_test::Options;
using order_test::pattern_matrix;
using order_test::Ordered;
using order_test::run_order;

// A graph built over a loaded store, for the step-level tests.
struct GraphFixture {
  mme_test::StoreFixture f;
  order_test::Work work;
  std::vector<double> order_w;
  mme::OrderPairs order;
  mme::OrderingGraph g;

  GraphFixture(const Full& m, int32_t nd, int64_t capacity = 4000, int64_t words = 20000)
      : f(m.n, nd, words), work(m.n, capacity), order_w(static_cast<std::size_t>(m.n) + 1, 0.0),
        order(order_w.data(), m.n), g(work.w, order, nd, m.n) {
    loaded = absorb_test::load(f.s, m);
    for (int32_t p = 1; p <= m.n; ++p) order.set(p, p, p);
    g.init_pairs({});
    built = g.build(f.s.links, lumexa::View1<const double>(f.s.vals.data(), f.s.vals.size()), f.s.count);
    g.last = m.n;
    g.nebot = nd + 1;
    g.nemid = m.n;
    g.netop = m.n;
  }
  bool loaded = false, built = false;
  std::vector<int32_t> row(int32_t e) const { return g.row(e); }
};

}  // namespace

TEST(OrderingGraph, BuildGivesSymmetricSortedRowsAndCounts) {
  const Full m = pattern_matrix(9, {{5, 3}, {6, 4}, {7, 4}, {7, 6}, {9, 5}, {9, 7}, {8, 2}});
  const int32_t nd = 3;
  GraphFixture gf(m, nd);
  ASSERT_TRUE(gf.loaded && gf.built);
  for (int32_t e = nd + 1; e <= 9; ++e) {
    std::vector<int32_t> want;
    for (int32_t j = 1; j <= 9; ++j)
      if (j == 1 || j == e || (m(e, j) != 0.0 && (j <= nd || j != e))) want.push_back(j);
    EXPECT_EQ(gf.row(e), want) << e;
    EXPECT_EQ(gf.g.count(e), static_cast<int32_t>(want.size())) << e;
  }
}

TEST(OrderingGraph, EliminationSteps) {
  // 4: only rhs and diagonal; 5 - 6 a single sparse neighbour; 7, 8, 9 a triangle with 5.
  const Full m = pattern_matrix(9, {{6, 5}, {7, 5}, {8, 7}, {9, 8}});
  GraphFixture gf(m, 3);
  auto& g = gf.g;
  const auto rows_before = [&] {
    std::vector<std::vector<int32_t>> r;
    for (int32_t e = 4; e <= 9; ++e) r.push_back(gf.row(e));
    return r;
  }();
  // Only the right-hand side and the diagonal: nothing else changes.
  ASSERT_EQ(g.eliminate(g.pos(4), g.netop, 1, g.netop - 1), 0);
  g.set_flag1(4, -1);
  --g.netop;
  for (int32_t e = 5; e <= 9; ++e) EXPECT_EQ(gf.row(e), rows_before[static_cast<std::size_t>(e - 4)]) << e;
  // 6 has the one sparse neighbour 5: 5's count falls by the weight, nothing merged.
  const int32_t c5 = g.count(5);
  const int64_t top = g.top();
  g.nemid = g.netop - 1;
  ASSERT_EQ(g.eliminate(g.pos(6), g.netop, 1, g.nemid), 0);
  g.set_flag1(6, -1);
  EXPECT_EQ(g.count(5), c5 - 1);
  EXPECT_EQ(g.top(), top);
  EXPECT_EQ(gf.row(5), rows_before[1]);
  EXPECT_EQ(g.check(), 0);
}

TEST(OrderingGraph, MergeOverwritesALastEliminatedCell) {
  const Full m = pattern_matrix(9, {{6, 4}, {8, 6}});
  GraphFixture gf(m, 2);
  auto& g = gf.g;
  // Row of 6: 1, 4, 6, 8. With 8 eliminated, merging (1, 6, 9) puts 9 into 8's cell.
  g.set_flag1(8, -1);
  const int64_t top = g.top();
  const int32_t c6 = g.count(6);
  const std::vector<int32_t> list = {1, 6, 9};
  for (std::size_t i = 0; i < list.size(); ++i) g.buckets().set(static_cast<int64_t>(i) + 1, list[i]);
  g.merge(6, 3);
  EXPECT_EQ(gf.row(6), (std::vector<int32_t>{1, 4, 6, 9}));
  EXPECT_EQ(g.top(), top);
  EXPECT_EQ(g.count(6), c6 + 1);
  // A column before the head's successor goes in behind the head; a new column at the end.
  g.buckets().set(1, 2);
  g.buckets().set(2, 5);
  g.merge(4, 2);
  EXPECT_EQ(gf.row(4), (std::vector<int32_t>{1, 2, 4, 5, 6}));
}

TEST(OrderingGraph, MergeFreesEliminatedColumnsItPassesAndReusesTheirCells) {
  // Row of 6: 1, 3, 4, 5, 6, 8, 10, 12 with 4, 5 and 10 eliminated. Columns of eliminated
  // equations before the last merged column leave and their cells take the new columns first;
  // those beyond it stay. The pool grows only by the new columns that found no freed cell.
  struct Case {
    std::vector<int32_t> list, row;
    int64_t grown;
    int32_t added;
  };
  const std::vector<Case> cases = {
      {{1, 7, 9}, {1, 3, 6, 7, 8, 9, 10, 12}, 0, 2},
      {{1, 7, 9, 11, 13}, {1, 3, 6, 7, 8, 9, 11, 12, 13}, 1, 4},
      {{2, 3}, {1, 2, 3, 4, 5, 6, 8, 10, 12}, 1, 1},
      {{1, 13}, {1, 3, 6, 8, 12, 13}, -2, 1},
  };
  const Full m = pattern_matrix(13, {{6, 3}, {6, 4}, {6, 5}, {8, 6}, {10, 6}, {12, 6}, {13, 7}});
  for (const auto& c : cases) {
    GraphFixture gf(m, 2);
    auto& g = gf.g;
    ASSERT_EQ(gf.row(6), (std::vector<int32_t>{1, 3, 4, 5, 6, 8, 10, 12}));
    for (int32_t e : {4, 5, 10}) g.set_flag1(e, -1);
    const int64_t top = g.top();
    const int32_t count = g.count(6);
    for (std::size_t i = 0; i < c.list.size(); ++i) g.buckets().set(static_cast<int64_t>(i) + 1, c.list[i]);
    g.merge(6, static_cast<int32_t>(c.list.size()));
    EXPECT_EQ(gf.row(6), c.row) << c.list.back();
    // A negative growth: the freed cells wait on the free list, the top stays.
    EXPECT_EQ(g.top(), top + std::max<int64_t>(c.grown, 0)) << c.list.back();
    EXPECT_EQ(g.count(6), count + c.added) << c.list.back();
  }
}

TEST(OrderingGraph, AbsorbableStackHoldsAtMost500) {
  // A clique of 602 sparse equations: eliminating one leaves 601 neighbours that are absorbable.
  const int32_t n = 603;
  Full m(n);
  for (int32_t i = 1; i <= n; ++i) m(i, i) = 1000.0;
  for (int32_t i = 2; i <= n; ++i) {
    m(i, 1) = m(1, i) = 1.0;
    for (int32_t j = 2; j < i; ++j) m(i, j) = m(j, i) = -1.0;
  }
  GraphFixture gf(m, 1, 2000000, 1000000);
  ASSERT_TRUE(gf.loaded && gf.built);
  auto& g = gf.g;
  g.nemid = g.netop - 1;
  g.set_flag1(g.at(g.netop), -1);
  ASSERT_EQ(g.eliminate(g.netop, g.netop, 1, g.nemid), 0);
  EXPECT_EQ(g.stack_count, mme::kAbsorbableStackMax);
  --g.netop;
  g.place_stack();
  EXPECT_EQ(g.stack_count, 0);
  EXPECT_EQ(g.netop, n - 1 - mme::kAbsorbableStackMax);
  EXPECT_EQ(g.check(), 0);
}

TEST(OrderingGraph, MoveToBottomAndPermutationTest) {
  const Full m = pattern_matrix(8, {{6, 5}, {7, 5}});
  GraphFixture gf(m, 2);
  auto& g = gf.g;
  // Equation 4 (count 2: rhs and diagonal) leaves every other row alone.
  std::vector<std::vector<int32_t>> before;
  for (int32_t e = 3; e <= 8; ++e) before.push_back(gf.row(e));
  g.to_bottom(g.pos(4));
  EXPECT_EQ(g.nebot, 4);
  EXPECT_EQ(g.at(3), 4);
  for (int32_t e = 5; e <= 8; ++e) EXPECT_EQ(gf.row(e), before[static_cast<std::size_t>(e - 3)]) << e;
  // Equation 5 leaves the rows of 6 and 7, whose counts fall by one.
  const int32_t c6 = g.count(6);
  g.to_bottom(g.pos(5));
  EXPECT_EQ(gf.row(6), (std::vector<int32_t>{1, 6}));
  EXPECT_EQ(g.count(6), c6 - 1);
  EXPECT_EQ(g.check(), 0);
  gf.order.set_second(7, 3);
  EXPECT_EQ(g.check(), 1);
}

TEST(OrderingGroups, IdenticalRowsFormOneGroup) {
  // 5 and 6 hold each other and the same neighbours 7, 8: one group of weight 2.
  const Full m = pattern_matrix(9, {{6, 5}, {7, 5}, {8, 5}, {7, 6}, {8, 6}, {9, 7}, {9, 8}});
  GraphFixture gf(m, 2);
  auto& g = gf.g;
  EXPECT_EQ(mme::identical_row_groups(g), 1);
  const int32_t leader = g.gsize(5) == 1 ? 5 : 6, member = 11 - leader;
  EXPECT_EQ(g.gsize(leader), 1);
  EXPECT_EQ(g.gsize(member), -leader);
  EXPECT_EQ(std::abs(g.link(leader)), member);
  EXPECT_EQ(g.link(member), leader);
  EXPECT_EQ(g.pending, 1);
  EXPECT_EQ(g.nemid, g.netop - 1);
  EXPECT_EQ(g.at(g.netop), member);
  // Member columns leave the rows of the active equations.
  for (int32_t e : {7, 8}) {
    const auto r = gf.row(e);
    EXPECT_EQ(std::count(r.begin(), r.end(), member), 0) << e;
  }
}

TEST(OrderingGroups, NestedGroupTable) {
  // Structure columns: (dimension, -, model code, -, -, k).
  auto col = [](int32_t dim, int32_t code, int32_t k) {
    std::vector<int32_t> c(16, 0);
    c[0] = dim;
    c[2] = code;
    c[5] = k;
    return c;
  };
  std::vector<int32_t> struc;
  for (const auto& c : {col(4, 15, 1), col(5, 0, 0), col(3, 0, 0), col(4, 15, 2), col(4, 15, 1), col(4, 15, 1)})
    struc.insert(struc.end(), c.begin(), c.end());
  const lumexa::View2<const int32_t> s(struc.data(), 16, 6);
  struct Case {
    std::string name;
    std::vector<int32_t> sizes, codes;
    std::vector<std::array<int32_t, 4>> rows;
  };
  const std::vector<Case> cases = {
      {"factor-analytic first", {2, 20}, {0, 20001}, {{-3, 4, 5, 1}}},
      {"factor-analytic last", {12}, {20003}, {{1, 3, 4, 2}}},
      {"both factor-analytic", {16}, {20005}, {}},
      {"neither an identity", {12}, {20002}, {}},
  };
  for (const auto& c : cases) {
    mme::NestedGroups t;
    mme::nested_table(t, lumexa::View1<const int32_t>(c.sizes.data(), static_cast<int64_t>(c.sizes.size())),
                      lumexa::View1<const int32_t>(c.codes.data(), static_cast<int64_t>(c.codes.size())), s);
    ASSERT_EQ(t.rows, static_cast<int32_t>(c.rows.size())) << c.name;
    for (std::size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(t.row[r], c.rows[r]) << c.name;
  }
  // Only the first 40 qualifying terms.
  std::vector<int32_t> sizes(45, 20), codes(45, 20001);
  mme::NestedGroups t;
  mme::nested_table(t, lumexa::View1<const int32_t>(sizes.data(), 45), lumexa::View1<const int32_t>(codes.data(), 45),
                    s);
  EXPECT_EQ(t.rows, 40);
  EXPECT_EQ(t.row[39][0], -(1 + 39 * 20));
}

TEST(OrderingGroups, NestedLevelsAreDelayedAndChained) {
  // A factor-analytic last term, q = 3 levels of d = 4 with k factors, dense neighbourhoods.
  for (int32_t k : {1, 2}) {
    const int32_t n = 1 + 12;
    std::vector<std::pair<int32_t, int32_t>> edges;
    for (int32_t i = 2; i <= n; ++i)
      for (int32_t j = 2; j < i; ++j)
        if ((i + j) % 3 != 0) edges.push_back({i, j});
    GraphFixture gf(pattern_matrix(n, edges), 1);
    mme::NestedGroups t;
    t.rows = 1;
    t.row[0] = {1, 3, 4, k};
    mme::delay_nested(gf.g, t);
    for (int32_t level = 1; level <= 3; ++level) {
      const int32_t b = 1 + (level - 1) * 4 + 4 - k + 1;
      EXPECT_EQ(gf.g.flag2(b), 1) << k << ' ' << level;
      EXPECT_EQ(gf.g.gsize(b), k - 1) << k << ' ' << level;
      if (k == 2) {
        EXPECT_EQ(gf.g.gsize(b + 1), -b);
      }
    }
    EXPECT_EQ(gf.g.pending, 3 * (k - 1));
  }
}

TEST(OrderingGroups, BlockStageVariants) {
  // Interaction block of 3 x 4 cells (4 fastest) after 2 + 3 + 4 equations.
  const Full m = order_test::interaction_model(3, 4, 60, 5);
  const int32_t nd = 2, e28 = 2 + 3 + 4;
  {
    GraphFixture gf(m, nd, 200000);
    const auto blk = mme::crossed_block(e28, 3, 4, nd, m.n);
    int32_t top = gf.g.last;
    std::vector<int32_t> before(gf.order_w.size());
    for (int32_t p = 1; p <= m.n; ++p) before[static_cast<std::size_t>(p)] = gf.g.at(p);
    EXPECT_EQ(mme::w6veorb_block(gf.g, blk, 6, top), 1);
    EXPECT_EQ(top, gf.g.last);
    for (int32_t p = 1; p <= m.n; ++p) EXPECT_EQ(gf.g.at(p), before[static_cast<std::size_t>(p)]);
  }
  {
    // Digit 3: larger-factor levels from the last, smaller from the last: the first eliminated
    // (highest position) is the last cell.
    GraphFixture gf(m, nd, 200000);
    const auto blk = mme::crossed_block(e28, 3, 4, nd, m.n);
    int32_t top = gf.g.last;
    EXPECT_EQ(mme::w6veorb_block(gf.g, blk, 3, top), 1);
    EXPECT_EQ(top, gf.g.last - 12);
    EXPECT_EQ(gf.g.at(gf.g.last), blk.member(blk.big, blk.small));
    EXPECT_EQ(gf.g.at(top + 1), blk.member(1, 1));
    EXPECT_EQ(gf.g.check(), 0);
  }
  {
    // Digit 4 with equal counts: the level of the first block equation goes first.
    const Full flat = pattern_matrix(1 + 6, {});
    GraphFixture gf(flat, 1);
    const auto blk = mme::crossed_block(1, 2, 3, 1, 7);
    int32_t top = gf.g.last;
    EXPECT_EQ(mme::w6veorb_block(gf.g, blk, 4, top), 1);
    EXPECT_EQ(top, 1);
    // Larger factor: e30 = 3 levels, the level group of equation 2 is {2, 5}, highest first.
    EXPECT_EQ(gf.g.at(7), 5);
    EXPECT_EQ(gf.g.at(6), 2);
  }
}

namespace {

struct Model {
  std::string name;
  Full m;
  int32_t nd;
  Options base;
};

std::vector<Model> models() {
  std::vector<Model> v;
  v.push_back({"grid 14 x 13", order_test::grid_model(14, 13, 1), 2, {}});
  int32_t nd = 0;
  Full an = order_test::animal_model(160, 4, 2, nd);
  v.push_back({"animal", an, nd, {}});
  v.push_back({"crossed", order_test::crossed_model(25, 30, 200, 3), 2, {}});
  Options blk;
  blk.e28 = 2 + 6 + 8;
  blk.e29 = 6;
  blk.e30 = 8;
  v.push_back({"interaction block", order_test::interaction_model(6, 8, 150, 4), 2, blk});
  Options last;
  last.last = {7, 3, 40};
  v.push_back({"caller's list", order_test::crossed_model(20, 25, 150, 6), 2, last});
  // A factor-analytic x identity term (d = 4 with k = 2 factors, q = 10 levels): the factor
  // equations of each level are chained and delayed.
  Options nested;
  nested.term_sizes = {1, 40};
  nested.term_codes = {0, 20001};
  nested.struc.assign(32, 0);
  nested.struc[0] = 4;
  nested.struc[2] = 15;
  nested.struc[5] = 2;
  nested.struc[16] = 10;
  v.push_back({"nested groups", absorb_test::random_spd(42, absorb_test::random_pattern(42, 0.3, 9), 10), 2, nested});
  // Identical rows: a random effect whose levels always occur in pairs.
  Full pairs(2 + 60);
  std::mt19937 gen(8);
  std::uniform_int_distribution<int32_t> lv(0, 19);
  for (int r = 0; r < 90; ++r) {
    const int32_t a = lv(gen), b = lv(gen);
    order_test::add_record(pairs, {{1, 0.0}, {2, 1.0}, {3 + 2 * a, 1.0}, {4 + 2 * a, 1.0}, {43 + b, 1.0}});
  }
  for (int32_t i = 3; i <= 62; ++i) pairs(i, i) += 1.0;
  v.push_back({"paired levels, zero right-hand sides", pairs, 2, {}});
  return v;
}

void expect_rel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace

TEST(Ordering, EveryMethodGivesAValidPermutation) {
  for (const auto& md : models()) {
    for (int32_t method : {0, 1, 2, 3, 4, 5, 6, 11, -4}) {
      for (bool with_block : {false, true}) {
        if (with_block && md.base.e29 == 0) continue;
        Options o = md.base;
        o.method = method;
        if (!with_block) o.e28 = o.e29 = o.e30 = 0;
        const Ordered r = run_order(md.m, md.nd, o);
        const std::string what = md.name + " method " + std::to_string(method) + (with_block ? " block" : "");
        EXPECT_EQ(r.fault, 0) << what;
        EXPECT_TRUE(order_test::is_permutation(r.at, md.m.n)) << what;
        EXPECT_TRUE(r.inverse_ok) << what;
        for (int32_t p = 1; p <= md.nd; ++p) EXPECT_EQ(r.at[static_cast<std::size_t>(p)], p) << what;
        // The caller's list keeps the bottom positions in list order.
        int32_t p = md.nd;
        for (int32_t e : o.last)
          if (e > md.nd) {
            EXPECT_EQ(r.at[static_cast<std::size_t>(++p)], e) << what;
          }
      }
    }
  }
}

TEST(Ordering, FillAgainstAnIndependentMinimumDegreeOrder) {
  // The passes re-sort only after the range has shrunk by 5000 equations or a tenth, so on small
  // models the method is a threshold sweep; pedigree-shaped and crossed systems still come close
  // to an exact minimum-degree order, and a grid at least beats its natural band.
  struct Case {
    std::string name;
    Full m;
    int32_t nd;
    double bound;  // of the minimum-degree fill; 0: below the natural order's fill
  };
  std::vector<Case> cases;
  int32_t nd = 0;
  Full an = order_test::animal_model(900, 6, 12, nd);
  cases.push_back({"animal", an, nd, 1.3});
  cases.push_back({"crossed", order_test::crossed_model(40, 50, 400, 13), 2, 1.3});
  cases.push_back({"grid 24 x 24", order_test::grid_model(24, 24, 11), 2, 0.0});
  for (const auto& c : cases) {
    std::vector<int32_t> natural(static_cast<std::size_t>(c.m.n) + 1);
    std::iota(natural.begin(), natural.end(), 0);
    const int64_t fill_md = order_test::factor_cells(c.m, c.nd, order_test::min_degree_order(c.m, c.nd));
    const int64_t fill_nat = order_test::factor_cells(c.m, c.nd, natural);
    for (int32_t method : {1, 2, 3, 4}) {
      Options o;
      o.method = method;
      const Ordered r = run_order(c.m, c.nd, o);
      const int64_t fill = order_test::factor_cells(c.m, c.nd, r.at);
      const std::string what = c.name + " method " + std::to_string(method) + ": natural " +
                               std::to_string(fill_nat) + ", minimum degree " + std::to_string(fill_md);
      if (c.bound > 0.0)
        EXPECT_LE(static_cast<double>(fill), c.bound * static_cast<double>(fill_md)) << what;
      else
        EXPECT_LT(fill, fill_nat) << what;
    }
  }
}

TEST(Ordering, AbsorptionAgreesAcrossOrdersAndThreads) {
  for (const auto& md : models()) {
    const int32_t n = md.m.n;
    std::vector<int32_t> terms(static_cast<std::size_t>(n - 1), 1);
    const auto ref = absorb_test::dense_reference(md.m, {});
    Absorb base(n, md.nd, 400000, terms);
    ASSERT_EQ(base.absorb(md.m), 0) << md.name;
    for (int32_t e = 2; e <= n; ++e)
      expect_rel(base.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-8,
                 md.name + " natural order solution " + std::to_string(e));
    expect_rel(base.a.logdet, ref.logdet, 1e-8, md.name + " natural order log-determinant");
    for (int32_t method : {1, 3, 5}) {
      Options o = md.base;
      o.method = method;
      const Ordered r = run_order(md.m, md.nd, o);
      ASSERT_EQ(r.fault, 0);
      for (int32_t threads : {1, 2, 8}) {
        Absorb a(n, md.nd, 400000, terms);
        a.set_order(std::vector<int32_t>(r.at.begin() + md.nd + 1, r.at.end()));
        a.a.threads = threads;
        const std::string what = md.name + " method " + std::to_string(method) + " threads " + std::to_string(threads);
        ASSERT_EQ(a.absorb(md.m), 0) << what;
        for (int32_t e = 2; e <= n; ++e)
          expect_rel(a.soln[static_cast<std::size_t>(e - 1)], base.soln[static_cast<std::size_t>(e - 1)], 1e-10,
                     what + " solution " + std::to_string(e));
        expect_rel(a.a.logdet, base.a.logdet, 1e-10, what + " log-determinant");
        expect_rel(a.fx.s.d(1, 1), base.fx.s.d(1, 1), 1e-10, what + " residual");
        EXPECT_EQ(a.term_count, base.term_count) << what;
        EXPECT_EQ(a.a.nsing, base.a.nsing) << what;
      }
    }
  }
}

TEST(Ordering, EdgeCases) {
  {
    // Every row holds only its right-hand side and diagonal: all short rows, order unchanged.
    const Full m = pattern_matrix(40, {});
    Options o;
    const Ordered r = run_order(m, 3, o);
    EXPECT_EQ(r.fault, 0);
    for (int32_t p = 1; p <= 40; ++p) EXPECT_EQ(r.at[static_cast<std::size_t>(p)], p);
  }
  {
    // A pool that holds the graph but not the passes: the placement stands, no fault.
    const Full m = order_test::grid_model(12, 12, 9);
    int64_t graph_top = 1;
    for (int32_t i = 3; i <= m.n; ++i)
      for (int32_t j = 1; j <= i; ++j)
        if (m(i, j) != 0.0) graph_top += (j > 2 && j < i) ? 2 : 1;
    Options o;
    o.capacity = graph_top + 10;
    const Ordered r = run_order(m, 2, o);
    EXPECT_EQ(r.top, graph_top);
    EXPECT_EQ(r.fault, 0);
    EXPECT_TRUE(order_test::is_permutation(r.at, m.n));
    EXPECT_TRUE(r.inverse_ok);
    // A pool that cannot take the graph: the initial placement, no fault.
    o.capacity = graph_top - 1;
    const Ordered small = run_order(m, 2, o);
    EXPECT_EQ(small.fault, 0);
    for (int32_t p = 1; p <= m.n; ++p) EXPECT_EQ(small.at[static_cast<std::size_t>(p)], p);
  }
  {
    // A fault present on entry: 7 is added and the order is still a permutation.
    Options o;
    o.fault_in = 5;
    const Ordered r = run_order(order_test::crossed_model(10, 12, 60, 3), 2, o);
    EXPECT_EQ(r.fault, 12);
    EXPECT_TRUE(order_test::is_permutation(r.at, r.at.size() - 1 > 0 ? static_cast<int32_t>(r.at.size() - 1) : 0));
  }
  {
    // Rows never started stand at the end, ascending for a positive digit.
    std::vector<RowKind> kinds(31, RowKind::normal);
    Full m = order_test::crossed_model(12, 16, 80, 4);
    for (int32_t e : {9, 20}) {
      for (int32_t j = 1; j <= m.n; ++j)
        if (j != e) m(e, j) = m(j, e) = 0.0;
      m(e, e) = 0.0;
      kinds[static_cast<std::size_t>(e)] = RowKind::never_started;
    }
    const Ordered r = run_order(m, 2, Options{}, kinds);
    EXPECT_EQ(r.fault, 0);
    EXPECT_EQ(r.at[29], 9);
    EXPECT_EQ(r.at[30], 20);
    EXPECT_TRUE(order_test::is_permutation(r.at, 30));
  }
}

TEST(Ordering, NestedGroupsAreDelayedInTheFirstPass) {
  for (const auto& md : models()) {
    if (md.name != "nested groups") continue;
    Options o = md.base;
    o.diagnostic = true;
    lumexa::DiagnosticCapture cap;
    const Ordered r = run_order(md.m, md.nd, o);
    EXPECT_EQ(r.fault, 0);
    EXPECT_TRUE(order_test::is_permutation(r.at, md.m.n));
    // One leader per level is delayed; in the first pass level 1 loses its delay, since one of its
    // two ordinary equations (equation 3) stands at the bottom of the range and does not count.
    EXPECT_NE(cap.text().find("\n 9 delayed\n"), std::string::npos) << cap.text();
  }
}
