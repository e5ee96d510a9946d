// The in-place reordering of the store (shuffled) and the reordering stage of the absorber:
// region patterns against an independent symbolic elimination, values against the assembled
// matrix, and the edge cases of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/absorber_reorder.h"
#include "engine/equations/reorder_store.h"
#include "engine/model/messages/fault_codes.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;
using RowKind = absorb_test::RowKind;

// Runs the reordering stage alone on `m` in the order `perm` of the sparse positions.
bool stage(Absorb& r, const Full& m, const std::vector<int32_t>& perm = {}, const std::vector<RowKind>& kinds = {}) {
  if (!perm.empty()) r.set_order(perm);
  if (!absorb_test::load(r.fx.s, m, kinds)) return false;
  r.a.t = mme::base_tolerance(0, 0, r.n, 1);
  r.a.fault = 0;
  return mme::absorber_reorder(r.a, r.fx.s.capacity);
}

std::vector<int32_t> positions_to_equations(Absorb& r) {
  std::vector<int32_t> at(static_cast<std::size_t>(r.n) + 1, 0);
  for (int32_t p = 1; p <= r.n; ++p) at[static_cast<std::size_t>(p)] = r.at(p);
  return at;
}

// Value of element (i, j) of the assembled matrix at positions (p, q).
double assembled(const Full& m, Absorb& r, int32_t p, int32_t q) { return m(r.at(p), r.at(q)); }

void expect_region_holds_matrix(Absorb& r, const Full& m, const std::string& name) {
  const auto want = absorb_test::expected_patterns(m, r.nd, positions_to_equations(r));
  for (int32_t p = r.nd + 1; p <= r.n; ++p) {
    EXPECT_EQ(absorb_test::region_row(r.a, p), want[static_cast<std::size_t>(p)]) << name << " row " << p;
    EXPECT_EQ(absorb_test::saved_row(r.a, p), want[static_cast<std::size_t>(p)]) << name << " saved row " << p;
    for (int64_t c = r.a.base + r.a.key(p - 1); c < r.a.base + r.a.key(p); ++c) {
      const int32_t col = r.fx.s.links.col(c);
      EXPECT_EQ(r.fx.s.vals(c), assembled(m, r, p, col)) << name << " value (" << p << ", " << col << ")";
    }
    const double d = std::fabs(assembled(m, r, p, p));
    EXPECT_EQ(r.pivots[static_cast<std::size_t>(p - 1)], std::max(r.a.t, r.a.t * d)) << name << " tolerance " << p;
  }
}

struct PatternCase {
  std::string name;
  int32_t n, nd;
  double density;
  unsigned seed;
  bool shuffle;
};

TEST(ReorderStore, RegionCarriesTheFullFillPatternAndTheAssembledValues) {
  const std::vector<PatternCase> cases = {
      {"identity order, sparse", 16, 1, 0.2, 1, false},
      {"identity order, mixed", 16, 4, 0.25, 2, false},
      {"random order, sparse", 20, 1, 0.15, 3, true},
      {"random order, mixed", 24, 5, 0.12, 4, true},
      {"random order, dense rows", 20, 3, 0.5, 5, true},
  };
  for (const auto& c : cases) {
    const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed);
    std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
    std::iota(perm.begin(), perm.end(), c.nd + 1);
    if (c.shuffle) std::shuffle(perm.begin(), perm.end(), std::mt19937(c.seed));
    Absorb r(c.n, c.nd, 6000);
    const int64_t count = [&] {
      absorb_test::load(r.fx.s, m);
      return r.fx.s.count;
    }();
    ASSERT_TRUE(stage(r, m, perm)) << c.name;
    EXPECT_EQ(r.keys[0], count) << c.name;
    EXPECT_EQ(r.a.base, count) << c.name;
    EXPECT_EQ(r.a.key(c.nd), 1) << c.name;
    expect_region_holds_matrix(r, m, c.name);
    // Heads now stand in position order; an identity order moves none.
    for (int32_t p = c.nd + 1; p <= c.n; ++p) EXPECT_EQ(r.fx.s.vals(p - c.nd), assembled(m, r, p, 1)) << c.name;
    EXPECT_TRUE(r.fx.guard_intact()) << c.name;
  }
}

TEST(ReorderStore, RegionSharedAmongThreadsLeavesEveryCellAsOneThreadDoes) {
  // With no grain every region splits, even on these small systems: the whole store (values,
  // both link fields of every cell up to the capacity), the keys and the tolerances are the same
  // bits on one thread and on several, for orders that move the heads and dense columns.
  const std::vector<PatternCase> cases = {
      {"random order, sparse", 40, 1, 0.15, 11, true},
      {"random order, mixed", 48, 6, 0.12, 12, true},
      {"identity order, dense rows", 30, 3, 0.5, 13, false},
  };
  for (const auto& c : cases) {
    const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed);
    std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
    std::iota(perm.begin(), perm.end(), c.nd + 1);
    if (c.shuffle) std::shuffle(perm.begin(), perm.end(), std::mt19937(c.seed));
    std::vector<double> vals1;
    std::vector<int32_t> links1;
    std::vector<int64_t> keys1;
    std::vector<double> tol1;
    for (int32_t threads : {1, 3, 4}) {
      const std::string name = c.name + " threads " + std::to_string(threads);
      Absorb r(c.n, c.nd, 20000);
      r.a.threads = threads;
      r.a.grain = 0;
      ASSERT_TRUE(stage(r, m, perm)) << name;
      std::vector<double> vals;
      std::vector<int32_t> links;
      for (int64_t cell = 1; cell <= r.fx.s.capacity; ++cell) {
        vals.push_back(r.fx.s.vals(cell));
        links.push_back(r.fx.s.links.col(cell));
        links.push_back(r.fx.s.links.next(cell));
      }
      const std::vector<int64_t> keys(r.keys);
      if (threads == 1) {
        expect_region_holds_matrix(r, m, name);
        vals1 = vals;
        links1 = links;
        keys1 = keys;
        tol1 = r.pivots;
        continue;
      }
      EXPECT_EQ(std::memcmp(vals.data(), vals1.data(), vals.size() * sizeof(double)), 0) << name;
      EXPECT_EQ(links, links1) << name;
      EXPECT_EQ(keys, keys1) << name;
      EXPECT_EQ(std::memcmp(r.pivots.data(), tol1.data(), tol1.size() * sizeof(double)), 0) << name;
      EXPECT_TRUE(r.fx.guard_intact()) << name;
    }
  }
}

TEST(ReorderStore, NoSparseEquationWritesNoCell) {
  const Full m = absorb_test::random_spd(5, absorb_test::random_pattern(5, 1.0, 9), 9);
  Absorb r(5, 5, 400);
  absorb_test::load(r.fx.s, m);
  const std::vector<double> before(r.fx.words);
  mme::shuffled(lumexa_test::context().einfo, r.fx.s.links, r.fx.s.vals, 5, 5, r.fx.s.count, r.fx.s.capacity, r.a.key, r.a.pivots, 1e-9, r.a.order,
                r.a.iwork.ints(), r.a.fault);
  EXPECT_EQ(r.a.fault, 0);
  EXPECT_EQ(r.a.key(5), 1);
  EXPECT_EQ(r.a.key(0), r.fx.s.count);
  // Bytes, not doubles: integer pairs in the words may read as NaN.
  EXPECT_EQ(std::memcmp(before.data(), r.fx.words.data(), before.size() * sizeof(double)), 0);
}

TEST(ReorderStore, RowsWithoutCellsBecomeOneCellRows) {
  // Equation 5 never started, equation 7 a null equation; both in the middle of the order.
  const int32_t n = 9, nd = 2;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.4, 21), 21);
  std::vector<RowKind> kinds(static_cast<std::size_t>(n) + 1, RowKind::normal);
  for (int32_t e : {5, 7})
    for (int32_t j = 1; j <= n; ++j)
      if (j != e) m(e, j) = m(j, e) = 0.0;
  m(5, 5) = 0.0;
  kinds[5] = RowKind::never_started;
  kinds[7] = RowKind::null_equation;
  Absorb r(n, nd, 4000);
  ASSERT_TRUE(stage(r, m, {9, 8, 7, 6, 5, 4, 3}, kinds));
  const int32_t p5 = 7, p7 = 5;  // positions of equations 5 and 7
  ASSERT_EQ(r.at(p5), 5);
  ASSERT_EQ(r.at(p7), 7);
  EXPECT_EQ(absorb_test::region_row(r.a, p5), std::vector<int32_t>{1});
  EXPECT_EQ(absorb_test::region_row(r.a, p7), std::vector<int32_t>{-1});
  EXPECT_EQ(r.fx.s.vals(r.a.base + r.a.key(p5 - 1)), 0.0);
  EXPECT_EQ(r.fx.s.vals(r.a.base + r.a.key(p7 - 1)), 0.0);
  EXPECT_EQ(r.pivots[p5 - 1], r.a.t);
  EXPECT_EQ(r.pivots[p7 - 1], r.a.t);
}

TEST(ReorderStore, ElementsFallingIntoRowsWithoutCells) {
  // Row 6 (assembled) holds a cell in column 4 although row 4 never started (never-started
  // case) or was detached (null case); in the new order 4 stands above 6.
  struct Case {
    std::string name;
    RowKind kind;
    int messages;
  };
  for (const Case& c : {Case{"never started: reported", RowKind::never_started, 1},
                        Case{"null equation: dropped silently", RowKind::null_equation, 0}}) {
    const int32_t n = 7, nd = 1;
    Full m = absorb_test::random_spd(n, {}, 31);
    m(6, 4) = m(4, 6) = 0.25;
    std::vector<RowKind> kinds(static_cast<std::size_t>(n) + 1, RowKind::normal);
    kinds[4] = c.kind;
    Absorb r(n, nd, 4000);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    ASSERT_TRUE(stage(r, m, {2, 3, 5, 6, 4, 7}, kinds)) << c.name;
    EXPECT_EQ(mme_test::count_messages("XXAI PutXij remap error"), c.messages) << c.name;
    EXPECT_EQ(absorb_test::region_row(r.a, 6).size(), 1u) << c.name;
  }
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(ReorderStore, FillIsHandedToTheLargestLowerColumnOnly) {
  struct Case {
    std::string name;
    std::vector<std::pair<int32_t, int32_t>> pattern;  // off-diagonal cells (row, column)
    int32_t nd;
    int32_t row;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      // Row 8 has columns 3 (dense), 5 and 7: row 7 receives 3 and 5, and hands them on to 5.
      {"columns 3, a, q", {{8, 3}, {8, 5}, {8, 7}}, 3, 7, {1, 3, 5, 7}},
      {"... passed on", {{8, 3}, {8, 5}, {8, 7}}, 3, 5, {1, 3, 5}},
      // Row 8's largest lower column is dense: no fill.
      {"largest lower column dense", {{8, 2}, {8, 3}}, 3, 6, {1, 6}},
  };
  for (const auto& c : cases) {
    const Full m = absorb_test::random_spd(8, c.pattern, 41);
    Absorb r(8, c.nd, 4000);
    ASSERT_TRUE(stage(r, m)) << c.name;
    EXPECT_EQ(absorb_test::region_row(r.a, c.row), c.want) << c.name;
  }
}

TEST(ReorderStore, HeadInColumnZeroDropsTheEquationFromTheFill) {
  // Row 8 couples 4 and 6; equation 6's head is in column 0 (dropped): it takes no fill, so 4
  // is handed on to nobody above 4 but 6, and row 6 hands on nothing.
  const int32_t n = 8, nd = 1;
  const Full m = absorb_test::random_spd(n, {{8, 4}, {8, 6}, {6, 3}, {6, 2}}, 51);
  Absorb r(n, nd, 4000);
  absorb_test::load(r.fx.s, m);
  r.fx.s.links.set_col(r.fx.s.head(6), 0);
  r.a.t = 1e-9;
  ASSERT_TRUE(mme::absorber_reorder(r.a, r.fx.s.capacity));
  EXPECT_EQ(r.term(6), 0);
  EXPECT_EQ(absorb_test::region_row(r.a, 6), (std::vector<int32_t>{0, 2, 3, 6}));
  EXPECT_EQ(absorb_test::region_row(r.a, 4), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(absorb_test::region_row(r.a, 3), (std::vector<int32_t>{1, 3}));
}

TEST(ReorderStore, OrderThatRepeatsAnEquationFailsBeforeAnyKey) {
  const int32_t n = 7, nd = 1;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.3, 61), 61);
  Absorb r(n, nd, 4000);
  r.keys.assign(r.keys.size(), 77);
  r.keys[0] = -1;
  error_handler_type::reset(lumexa_test::context().einfo, true);
  EXPECT_FALSE(stage(r, m, {2, 3, 4, 4, 6, 7}));
  EXPECT_EQ(r.a.fault, fault_codes::kShuffleMapping);
  EXPECT_EQ(mme_test::count_messages("ShuffleD internal mapping error."), 1);
  for (int32_t k = 1; k <= n; ++k) EXPECT_EQ(r.keys[static_cast<std::size_t>(k)], 77);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(ReorderStore, ShortWorkspaceIsAFatalFault) {
  const int32_t n = 16, nd = 2;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.3, 71), 71);
  int faults = 0;
  for (int64_t words = 40; words <= 400; words += 2) {
    Absorb r(n, nd, words);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    if (!absorb_test::load(r.fx.s, m)) continue;
    if (stage(r, m)) {
      expect_region_holds_matrix(r, m, "fits in " + std::to_string(words));
    } else {
      ++faults;
      EXPECT_EQ(r.a.fault, fault_codes::kShuffleWorkspace);
      EXPECT_TRUE(lumexa_test::context().einfo.fatal);
      EXPECT_EQ(mme_test::count_messages("Insufficient workspace available when reordering matrices."), 1);
      EXPECT_EQ(r.keys[0], mme::kKeyBusy);
    }
    EXPECT_TRUE(r.fx.guard_intact()) << words;
  }
  EXPECT_GT(faults, 0);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(AbsorberReorder, PathsAgreeOnTheRegion) {
  // The in-place path, the key path (saved pattern disturbed) and the re-use path give the same
  // region and values for the same store.
  const int32_t n = 18, nd = 3;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.2, 81), 81);
  std::vector<int32_t> perm(static_cast<std::size_t>(n - nd));
  std::iota(perm.begin(), perm.end(), nd + 1);
  std::shuffle(perm.begin(), perm.end(), std::mt19937(81));

  Absorb in_place(n, nd, 6000);
  ASSERT_TRUE(stage(in_place, m, perm));

  Absorb reuse(n, nd, 6000);
  ASSERT_TRUE(stage(reuse, m, perm));
  ASSERT_TRUE(stage(reuse, m));  // same count, pattern intact
  EXPECT_EQ(reuse.a.base, reuse.fx.s.count);

  Absorb keyed(n, nd, 6000);
  ASSERT_TRUE(stage(keyed, m, perm));
  const int64_t cap = keyed.fx.s.capacity;
  keyed.fx.s.links.set_next(cap - (keyed.a.key(n) - 1) + 1, 5);  // disturb the saved pattern
  ASSERT_TRUE(stage(keyed, m));
  EXPECT_EQ(keyed.a.base, keyed.fx.s.count + nd);
  EXPECT_EQ(keyed.keys[0], keyed.fx.s.count);

  for (Absorb* r : {&reuse, &keyed}) {
    for (int32_t p = nd + 1; p <= n; ++p) {
      EXPECT_EQ(absorb_test::region_row(r->a, p), absorb_test::region_row(in_place.a, p)) << p;
      EXPECT_EQ(r->pivots[static_cast<std::size_t>(p - 1)], in_place.pivots[static_cast<std::size_t>(p - 1)]);
    }
    expect_region_holds_matrix(*r, m, r == &reuse ? "re-use path" : "key path");
  }
}

TEST(AbsorberReorder, RowWithoutCellsOnTheReuseAndKeyPaths) {
  // On both paths such a row gets tolerance 0 and a single zero cell: in its own column on the
  // re-use path, in column 1 once the key path has re-laid the region.
  const int32_t n = 8, nd = 2;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.4, 91), 91);
  for (int32_t j = 1; j <= n; ++j)
    if (j != 5) m(5, j) = m(j, 5) = 0.0;
  m(5, 5) = 0.0;
  std::vector<RowKind> kinds(static_cast<std::size_t>(n) + 1, RowKind::normal);
  kinds[5] = RowKind::never_started;
  for (bool key_path : {false, true}) {
    Absorb r(n, nd, 4000);
    ASSERT_TRUE(stage(r, m, {}, kinds));
    if (key_path) r.fx.s.links.set_next(r.fx.s.capacity - (r.a.key(n) - 1) + 1, 5);
    ASSERT_TRUE(stage(r, m, {}, kinds));
    EXPECT_EQ(absorb_test::region_row(r.a, 5), std::vector<int32_t>{key_path ? 1 : 5});
    EXPECT_EQ(r.fx.s.vals(r.a.base + r.a.key(4)), 0.0);
    EXPECT_EQ(r.pivots[4], 0.0);
  }
}

TEST(AbsorberReorder, TwoEquationsTakeTheKeyPath) {
  Full m(2);
  m(1, 1) = 9.0;
  m(2, 1) = m(1, 2) = 2.0;
  m(2, 2) = 4.0;
  Absorb r(2, 1, 200);
  ASSERT_TRUE(stage(r, m));
  EXPECT_EQ(r.a.base, r.fx.s.count + 1);
  EXPECT_EQ(r.keys[0], r.fx.s.count);
  EXPECT_EQ(absorb_test::region_row(r.a, 2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.fx.s.vals(r.a.base + 1), 2.0);
  EXPECT_EQ(r.fx.s.vals(r.a.base + 2), 4.0);
}

}  // namespace
