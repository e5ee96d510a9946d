// Row start keys, the symbolic factorisation of the key path and value placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/absorber_reorder.h"
#include "engine/equations/symbolic_factor.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

// Forces the key path: the store's count is taken as the pattern's, the saved pattern is absent.
void force_key_path(Absorb& r, const Full& m) {
  // load must succeed before any key is set, and ASSERT_TRUE here only leaves this helper, so
  // callers go on after a failed load.
  ASSERT_TRUE(absorb_test::load(r.fx.s, m));
  // keys[0] takes the loaded cell count, so the running key totals for each position start past
  // the cells already in the store.
  r.keys[0] = r.fx.s.count;
}

TEST(SymbolicFactor, StartKeysCountEveryCellInTheRowOfItsHigherPosition) {
  // Order: equation 4 first, then 2, then 3 (positions 2, 3, 4 hold 4, 2, 3). Row 3 holds
  // (3, 2); row 4 holds (4, 2) and (4, 3).
  const int32_t n = 4, nd = 1;
  Full m = absorb_test::random_spd(n, {{3, 2}, {4, 2}, {4, 3}}, 3);
  Absorb r(n, nd, 400);
  r.set_order({4, 2, 3});
  ASSERT_TRUE(absorb_test::load(r.fx.s, m));
  // Each position's equation is mapped back to that position, so startkeya can turn a cell's
  // column equation into a position and pick the higher one.
  for (int32_t p = 1; p <= n; ++p) r.a.invmap.set_first(r.at(p), p);
  // keys are running totals, with key(p) - key(p-1) as position p's cell count: counts 1, 2, 3, 4
  // give 0, 1, 3, 6, 10.
  mme::startkeya(r.fx.s.links, r.a.order, r.a.invmap, nd, n, r.a.key);
  // Position 2 (eq 4): 1, diag -> 2 cells (its cells with eq 2 and 3 go to higher positions).
  // Position 3 (eq 2): 1, (2,4)->col 2, diag -> 3. Position 4 (eq 3): 1, (3,2)->col 3,
  // (4,3)->col 2, diag -> 4.
  EXPECT_EQ(r.keys, (std::vector<int64_t>{0, 1, 3, 6, 10}));
}

TEST(SymbolicFactor, StartKeysWithoutSparseEquations) {
  const Full m = absorb_test::random_spd(4, absorb_test::random_pattern(4, 1.0, 5), 5);
  Absorb r(4, 4, 400);
  ASSERT_TRUE(absorb_test::load(r.fx.s, m));
  // With nd equal to n there is no sparse position to count; only the last key is checked, and it
  // must stay at 1.
  mme::startkeya(r.fx.s.links, r.a.order, r.a.invmap, 4, 4, r.a.key);
  EXPECT_EQ(r.keys[4], 1);
}

TEST(SymbolicFactor, PutxijPlacesOrDropsValues) {
  struct Case {
    std::string name;
    int32_t column;
    double value;
    int messages;
    std::vector<double> want;
  };
  // Cells 3 to 6 hold columns 1, 3, 5, 7, so column 5 lands in the third of them; an absent column
  // drops the value, with one remap message for 1e-9 or a column past the row, and none for 1e-11.
  const std::vector<Case> cases = {
      {"present column", 5, 2.5, 0, {0, 0, 2.5, 0}},
      {"first column", 1, -1.0, 0, {-1.0, 0, 0, 0}},
      {"absent, 1e-11", 4, 1e-11, 0, {0, 0, 0, 0}},
      {"absent, 1e-9", 4, 1e-9, 1, {0, 0, 0, 0}},
      {"absent, beyond the row", 9, -3.0, 1, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    absorb_test::PairWords pairs(8);
    std::vector<double> vals(8, 0.0);
    mme::CellLinks links(pairs.w.data(), 8);
    const int32_t cols[] = {1, 3, 5, 7};
    for (int k = 0; k < 4; ++k) links.set(3 + k, cols[k], 0);
    // Clearing the handler first makes count_messages see only this case's messages.
    error_handler_type::reset(lumexa_test::context().einfo, true);
    mme::putxij(lumexa_test::context().einfo, c.column, c.value, links, lumexa::View1<double>(vals.data(), 8), 3, 4);
    EXPECT_EQ(std::vector<double>(vals.begin() + 2, vals.begin() + 6), c.want) << c.name;
    EXPECT_EQ(mme_test::count_messages("XXAI PutXij remap error"), c.messages) << c.name;
  }
  // Cleared again so later tests start without this test's messages.
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(SymbolicFactor, KeyPathPatternMatchesAnIndependentEliminationAndAbsorbs) {
  struct Case {
    std::string name;
    int32_t n, nd;
    double density;
    unsigned seed;
  };
  for (const Case& c : {Case{"sparse", 22, 1, 0.15, 1}, Case{"mixed", 22, 4, 0.15, 2}, Case{"denser", 16, 2, 0.4, 3}}) {
    const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed);
    std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
    std::iota(perm.begin(), perm.end(), c.nd + 1);
    // The sparse equations nd+1..n are shuffled with the case's seed, so each case's order repeats
    // run to run.
    std::shuffle(perm.begin(), perm.end(), std::mt19937(c.seed));
    Absorb r(c.n, c.nd, 6000);
    r.set_order(perm);
    force_key_path(r, m);
    r.a.t = 1e-9;
    ASSERT_TRUE(mme::absorber_reorder(r.a, r.fx.s.capacity)) << c.name;
    // Placed values start after the loaded cells plus nd words.
    EXPECT_EQ(r.a.base, r.fx.s.count + c.nd);
    std::vector<int32_t> at(static_cast<std::size_t>(c.n) + 1);
    for (int32_t p = 1; p <= c.n; ++p) at[static_cast<std::size_t>(p)] = r.at(p);
    const auto want = absorb_test::expected_patterns(m, c.nd, at);
    for (int32_t p = c.nd + 1; p <= c.n; ++p) {
      EXPECT_EQ(absorb_test::region_row(r.a, p), want[static_cast<std::size_t>(p)]) << c.name << " row " << p;
      EXPECT_EQ(absorb_test::saved_row(r.a, p), want[static_cast<std::size_t>(p)]) << c.name << " saved " << p;
      // A position's end is the last word of its row, one before the next position's start.
      EXPECT_EQ(r.ends[static_cast<std::size_t>(p - 1)], r.a.base + r.a.key(p) - 1);
      // Each placed value must be the original entry for the equations at position p and at the
      // cell's column position.
      for (int64_t x = r.a.base + r.a.key(p - 1); x < r.a.base + r.a.key(p); ++x)
        EXPECT_EQ(r.fx.s.vals(x), m(r.at(p), r.at(r.fx.s.links.col(x)))) << c.name;
    }
    EXPECT_TRUE(mme::saved_pattern_intact(r.fx.s, r.a.key, r.fx.s.capacity));

    // The whole absorption on the key path gives the dense answers.
    Absorb full(c.n, c.nd, 6000);
    full.set_order(perm);
    force_key_path(full, m);
    ASSERT_EQ(mme::w6vxxail(full.a), 0) << c.name;
    const auto ref = absorb_test::dense_reference(m, {});
    // Equation 1 holds the response, so solutions start at 2; soln is 0-based, while ref.x is
    // indexed by equation.
    for (int32_t e = 2; e <= c.n; ++e)
      EXPECT_NEAR(full.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)],
                  1e-8 * std::max(1.0, std::fabs(ref.x[static_cast<std::size_t>(e)])))
          << c.name;
    EXPECT_NEAR(full.a.logdet, ref.logdet, 1e-8 * std::fabs(ref.logdet));
    EXPECT_NEAR(full.fx.s.d(1, 1), ref.rss, 1e-8 * ref.rss);
  }
}

TEST(SymbolicFactor, KeyPathShortOfRoomIsAWorkspaceFault) {
  const int32_t n = 20, nd = 2;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.3, 9), 9);
  int faults = 0;
  // Sizes too small even to load are skipped; every other size either reorders or fails.
  for (int64_t words = 60; words <= 600; words += 3) {
    Absorb r(n, nd, words);
    if (!absorb_test::load(r.fx.s, m)) continue;
    r.keys[0] = r.fx.s.count;
    r.a.t = 1e-9;
    error_handler_type::reset(lumexa_test::context().einfo, true);
    // A failed reorder must report a space fault, not some other code.
    if (!mme::absorber_reorder(r.a, r.fx.s.capacity)) {
      ++faults;
      EXPECT_EQ(r.a.fault, fault_codes::kSpace) << words;
    }
    // The guard must hold whether the reorder failed or not.
    EXPECT_TRUE(r.fx.guard_intact()) << words;
  }
  // At least one size must fail, or the fault path went untested.
  EXPECT_GT(faults, 0);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

}  // namespace
