// The inverse pass's rows below the elimination tree's cut, formed as subtrees side by side on
// threads: the same bits as the rows formed in position order, and the elements of the dense
// inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "inverse_pass_fixture.h"
#include "engine/ai/inverse_elements.h"
#include "engine/ai/inverse_subtrees.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Forest;
using absorb_test::Full;
using absorb_test::PassWork;

// Rows e and e - 1 alike: one of the two is singular, and its row holds no Ci.
void repeat_equation(Full& m, int32_t e) {
  const int32_t f = e - 1;
  for (int32_t j = 1; j <= m.n; ++j) m(e, j) = m(j, e) = m(f, j);
  m(e, e) = m(f, f);
  m(e, f) = m(f, e) = m(f, f);
}

struct Pass {
  std::vector<double> bits;  // diag(Ci), then the rebuilt rows' cells
  ai::SubtreePlan plan;      // the cut the pass took (empty: none)
  std::vector<int64_t> cells;  // by position: the factor row's cells
  std::set<int32_t> removed;
};

// One pass; checked against `inv` (the dense inverse) when one is given.
Pass run(const Full& m, int32_t nd, int32_t threads, bool subtrees, lumexa::NodeBuffers* kept, const Full* inv = nullptr) {
  constexpr double rel = 1e-9;
  Pass out;
  Absorb r(m.n, nd, 400000);
  EXPECT_EQ(r.absorb(m), 0);
  out.removed = absorb_test::removed_equations(r);
  PassWork pw(r, threads);
  pw.x.kept = kept;
  pw.x.subtrees = subtrees;
  ai::plan_subtrees(pw.x, out.plan);
  out.cells.assign(static_cast<std::size_t>(m.n) + 1, 0);
  for (int32_t i = nd + 1; i <= m.n; ++i)
    out.cells[static_cast<std::size_t>(i)] = r.ends[static_cast<std::size_t>(i - 1)] - r.ends[static_cast<std::size_t>(i - 2)];
  EXPECT_EQ(ai::w6vwva_inverse(pw.x), 0);
  out.bits = r.pivots;
  const mme::Store& st = r.fx.s;
  auto near = [&](double got, double want) { return std::fabs(got - want) <= rel * std::max(1.0, std::fabs(want)); };
  for (int32_t e = 2; inv != nullptr && e <= m.n; ++e)
    EXPECT_TRUE(near(r.pivots[static_cast<std::size_t>(e - 1)], (*inv)(e, e))) << "vsoln " << e;
  for (int32_t e = nd + 1; e <= m.n; ++e)
    for (int64_t c = r.ends[static_cast<std::size_t>(e - 2)] + 1; c <= r.ends[static_cast<std::size_t>(e - 1)]; ++c) {
      const int32_t col = st.links.col(c);
      if (inv != nullptr) {
        EXPECT_TRUE(near(st.vals(c), col >= 2 ? (*inv)(e, col) : 0.0)) << "Ci(" << e << "," << col << ")";
      }
      out.bits.push_back(st.vals(c));
    }
  return out;
}

TEST(InverseSubtrees, SubtreesOnThreadsGiveTheBitsOfThePositionOrder) {
  // Forests of many small subtrees under a top that fills into nodes: below the cut, nested
  // subtrees formed as nodes and trees of rows alone at interleaved positions, one of them
  // holding a singular equation (a row without Ci that its descendants read as zeros). On 3 and
  // 4 threads the subtrees give the bits of the same thread count with the subtrees off, and of
  // one thread (so the dense inverse checks one thread's pass alone). The node buffers are shared
  // by the passes, as a fit's are. A subtree started before the rows above the cut, or formed
  // out of position order, fails them.
  struct ForestCase {
    std::string name;
    int32_t nd, top, subtrees;
    unsigned seed;
    bool singular;
  };
  const std::vector<ForestCase> cases = {
      {"forest", 3, 24, 100, 11, false},
      {"forest with a singular equation", 2, 30, 110, 12, true},
      {"forest without dense equations", 1, 20, 90, 13, false},
  };
  lumexa::NodeBuffers kept;
  for (const auto& c : cases) {
    const Forest f = absorb_test::forest_pattern(c.nd, c.top, c.subtrees, c.seed);
    Full m = absorb_test::random_spd(f.n, f.pattern, c.seed + 100);
    int32_t singular = 0;
    if (c.singular) {
      // The second row of a tree of rows alone.
      for (std::size_t t = 1; t < f.rows.size() && singular == 0; ++t)
        if (t % 4 != 0 && f.rows[t].size() >= 3) singular = f.rows[t][1];
      ASSERT_GT(singular, 0);
      repeat_equation(m, singular);
    }
    Absorb probe(f.n, c.nd, 400000);
    ASSERT_EQ(probe.absorb(m), 0) << c.name;
    const Full inv = absorb_test::dense_inverse(m, absorb_test::removed_equations(probe));
    const Pass one = run(m, c.nd, 1, true, &kept, &inv);
    EXPECT_TRUE(one.plan.order.empty()) << c.name << ": one thread takes no cut";
    EXPECT_EQ(one.removed.size(), c.singular ? 1U : 0U) << c.name;
    for (const int32_t threads : {3, 4}) {
      const std::string name = c.name + " threads " + std::to_string(threads);
      const Pass old = run(m, c.nd, threads, false, &kept);
      const Pass got = run(m, c.nd, threads, true, &kept);
      EXPECT_TRUE(old.plan.order.empty()) << name;
      const ai::SubtreePlan& p = got.plan;
      ASSERT_GE(p.order.size(), std::size_t{4 * static_cast<std::size_t>(threads)}) << name;
      // Long rows (nodes) and short rows (rows alone) on both sides of the cut.
      bool long_below = false, short_below = false, long_above = false, short_above = false;
      for (int32_t i = c.nd + 1; i <= f.n; ++i) {
        const bool below = p.below[static_cast<std::size_t>(i)] != 0, wide = got.cells[i] >= 18;
        (below ? (wide ? long_below : short_below) : (wide ? long_above : short_above)) = true;
      }
      EXPECT_TRUE(long_below && short_below && long_above && short_above) << name;
      if (singular > 0) {
        EXPECT_TRUE(p.below[static_cast<std::size_t>(*got.removed.begin())] != 0) << name;
      }
      EXPECT_TRUE(got.bits == old.bits) << name << ": not the bits of the position order";
      EXPECT_TRUE(got.bits == one.bits) << name << ": not the bits of one thread";
    }
  }
}

TEST(InverseSubtrees, NoCutWhereThereIsNothingToDeal) {
  // A single chain has no subtrees side by side; a system of dense equations alone has no sparse
  // rows; turned off, there is no cut.
  std::vector<std::pair<int32_t, int32_t>> chain;
  for (int32_t i = 5; i <= 60; ++i) chain.emplace_back(i, i - 1);
  const Full m = absorb_test::random_spd(60, chain, 5);
  for (const int32_t nd : {3, 60}) {
    Absorb r(60, nd, 400000);
    ASSERT_EQ(r.absorb(m), 0);
    PassWork pw(r, 4);
    ai::SubtreePlan plan;
    EXPECT_FALSE(ai::plan_subtrees(pw.x, plan)) << nd;
    EXPECT_TRUE(plan.order.empty() && plan.below.empty()) << nd;
  }
  const Forest f = absorb_test::forest_pattern(3, 24, 160, 11);
  const Full fm = absorb_test::random_spd(f.n, f.pattern, 111);
  Absorb r(f.n, 3, 400000);
  ASSERT_EQ(r.absorb(fm), 0);
  PassWork pw(r, 4);
  ai::SubtreePlan plan;
  EXPECT_TRUE(ai::plan_subtrees(pw.x, plan));
  pw.x.subtrees = false;
  EXPECT_FALSE(ai::plan_subtrees(pw.x, plan));
  pw.x.subtrees = true;
  pw.x.grain = 1 << 30;  // the work below the cut does not pay for the threads
  EXPECT_FALSE(ai::plan_subtrees(pw.x, plan));
}

}  // namespace
