// The absorber's bottom of the elimination tree run as subtrees on threads: every value the
// absorption leaves (factor rows, pivots, log-determinant, term sums, the dense block, solutions)
// the same bits as on one thread, and close to a long-double dense solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/equations/absorber.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;
using RowKind = absorb_test::RowKind;

// Leaves under a filled top: the top's rows (positions nd + 1 .. nd + top) couple to each other,
// the longest past 256 cells, so the cut falls at the top's end; above it blocks of four
// positions in shapes that give singles with targets in their own subtree, subtrees whose
// positions interleave, and pairs (a position whose largest column is the one below it), some
// with targets in their subtree. Each
// leaf also takes two top equations and now and then a dense one.
Full forest(int32_t nd, int32_t top, int32_t blocks, unsigned seed) {
  const int32_t n = nd + top + 4 * blocks;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int32_t> in_top(nd + 1, nd + top), shape(0, 5), dense(2, std::max(2, nd));
  std::vector<std::pair<int32_t, int32_t>> pattern;
  for (int32_t i = nd + 2; i <= nd + top; ++i) {
    for (int32_t j = nd + 1; j < i; ++j) pattern.emplace_back(i, j);
    if (nd >= 2) pattern.emplace_back(i, dense(gen));
  }
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t p = nd + top + 1 + 4 * b;
    switch (shape(gen)) {
      case 1:  // two interleaved subtrees
        pattern.emplace_back(p + 2, p);
        pattern.emplace_back(p + 3, p + 1);
        break;
      case 2:  // two pairs
        pattern.emplace_back(p + 1, p);
        pattern.emplace_back(p + 3, p + 2);
        break;
      case 3:  // a star: one pair and two singles into the same root
        pattern.emplace_back(p + 1, p);
        pattern.emplace_back(p + 2, p);
        pattern.emplace_back(p + 3, p);
        break;
      case 4:  // a single two above its parent, whose own parent is in the top
        pattern.emplace_back(p + 3, p + 1);
        break;
      case 5:  // a pair whose lower position has a parent of its own in the subtree
        pattern.emplace_back(p + 3, p + 2);
        pattern.emplace_back(p + 2, p);
        break;
      default:  // four lone leaves
        break;
    }
    for (int32_t q = p; q < p + 4; ++q) {
      const int32_t t1 = in_top(gen), t2 = in_top(gen);
      pattern.emplace_back(q, t1);
      if (t2 != t1) pattern.emplace_back(q, t2);
      if (nd >= 2 && u(gen) > 0.5) pattern.emplace_back(q, dense(gen));
    }
  }
  std::sort(pattern.begin(), pattern.end());
  pattern.erase(std::unique(pattern.begin(), pattern.end()), pattern.end());
  return absorb_test::random_spd(n, pattern, seed + 1);
}

struct BottomCase {
  std::string name;
  int32_t nd, top, blocks;
  unsigned seed;
  int32_t supernode_switch;
  bool lagrangian_test;
  std::vector<int32_t> never_started;  // leaves with no cells
  std::vector<int32_t> tiny;           // leaves whose pivot falls below the tolerance
  bool expect_cut;                     // the schedule runs (false: it must leave it to the loop)
};

Full case_matrix(const BottomCase& c, std::vector<RowKind>& kinds) {
  Full m = forest(c.nd, c.top, c.blocks, c.seed);
  kinds.assign(static_cast<std::size_t>(m.n) + 1, RowKind::normal);
  for (int32_t e : c.never_started) {
    for (int32_t j = 1; j <= m.n; ++j) m(e, j) = m(j, e) = 0.0;
    kinds[static_cast<std::size_t>(e)] = RowKind::never_started;
  }
  // The diagonal less what the couplings take leaves almost nothing: the pivot is singular.
  for (int32_t e : c.tiny) m(e, e) = 1e-13;
  // Left with one weak coupling to the top: three cells, so the constraint test would look.
  for (int32_t e : c.tiny) {
    for (int32_t j = 2; j <= m.n; ++j)
      if (j != e) m(e, j) = m(j, e) = 0.0;
    m(e, c.nd + 1) = m(c.nd + 1, e) = 1e-12;
  }
  return m;
}

void expect_same_bits(Absorb& x, Absorb& y, const std::string& what) {
  EXPECT_EQ(x.a.fault, y.a.fault) << what;
  EXPECT_EQ(x.a.logdet, y.a.logdet) << what;
  EXPECT_EQ(x.a.nsing, y.a.nsing) << what;
  EXPECT_EQ(x.a.lagrangian_swaps, y.a.lagrangian_swaps) << what;
  EXPECT_EQ(x.soln, y.soln) << what;
  EXPECT_EQ(x.pivots, y.pivots) << what;
  EXPECT_EQ(x.ends, y.ends) << what;
  EXPECT_EQ(x.term_ss, y.term_ss) << what;
  EXPECT_EQ(x.term_count, y.term_count) << what;
  for (int32_t e = 1; e <= x.n; ++e) EXPECT_EQ(x.term(e), y.term(e)) << what << " term mark of " << e;
  const mme::Store &sx = x.fx.s, &sy = y.fx.s;
  for (int64_t k = 1; k <= sx.dsize; ++k) EXPECT_EQ(sx.dense(k), sy.dense(k)) << what << " dense element " << k;
  ASSERT_EQ(x.a.free_pos, y.a.free_pos) << what;
  const int64_t cap = std::min(sx.capacity, sx.room());
  int64_t differ = 0;
  for (int64_t c = x.a.free_pos + 1; c <= cap; ++c)
    if (sx.links.col(c) != sy.links.col(c) || sx.vals(c) != sy.vals(c)) ++differ;
  EXPECT_EQ(differ, 0) << what << ": factor cells that differ";
}

Absorb run(const BottomCase& c, const Full& m, const std::vector<RowKind>& kinds, int32_t threads, int rounds) {
  Absorb r(m.n, c.nd, 600000);
  r.a.supernode_switch = c.supernode_switch;
  r.a.lagrangian_test = c.lagrangian_test;
  r.a.threads = threads;
  r.a.grain = 0;
  for (int k = 1; k <= rounds; ++k) {
    r.a.iteration = k;
    r.absorb(m, kinds);
  }
  return r;
}

TEST(AbsorberSubtrees, SameBitsAsOneThreadOnAnyCount) {
  const int32_t nd = 4, top = 270;
  const int32_t leaf = nd + top + 1;  // the first position above the top
  const std::vector<BottomCase> cases = {
      {"pairs and supernodes on", nd, top, 60, 31, 0, false, {}, {}, true},
      {"single pivots only", nd, top, 60, 32, 1, false, {}, {}, true},
      {"singular and empty leaves", nd, top, 60, 33, 0, false, {leaf + 9, leaf + 130}, {leaf + 5, leaf + 201}, true},
      {"response and one dense equation", 1, top, 40, 34, 0, false, {}, {}, true},
      // A small pivot with the constraint test on reads rows of the top: all left to the loop
      // (on the second round its equation is marked singular and the test is not reached).
      {"constraint test of a small pivot", nd, top, 40, 35, 0, true, {}, {leaf + 17}, false},
  };
  for (const auto& c : cases) {
    std::vector<RowKind> kinds;
    const Full m = case_matrix(c, kinds);
    for (int rounds : {1, 2}) {
      Absorb one = run(c, m, kinds, 1, rounds);
      EXPECT_EQ(one.a.bottom_cut, 0) << c.name;
      if (!c.lagrangian_test) {
        // The one-thread result itself against the dense solve without the singular equations.
        std::set<int32_t> removed;
        for (int32_t p = 2; p <= one.n; ++p)
          if (one.pivots[static_cast<std::size_t>(p - 1)] == 0.0) removed.insert(one.at(p));
        const auto ref = absorb_test::dense_reference(m, removed);
        EXPECT_NEAR(one.a.logdet, ref.logdet, 1e-8 * std::fabs(ref.logdet)) << c.name;
        EXPECT_NEAR(one.fx.s.d(1, 1), ref.rss, 1e-8 * std::max(1.0, std::fabs(ref.rss))) << c.name;
        for (int32_t e = 2; e <= m.n; ++e)
          EXPECT_NEAR(one.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)],
                      1e-8 * std::max(1.0, std::fabs(ref.x[static_cast<std::size_t>(e)])))
              << c.name << " equation " << e;
      }
      for (int32_t threads : {3, 4}) {
        Absorb many = run(c, m, kinds, threads, rounds);
        const std::string what = c.name + ", " + std::to_string(threads) + " threads, round " + std::to_string(rounds);
        if (c.expect_cut) {
          EXPECT_GE(many.a.bottom_cut, nd + top - 20) << what;
          EXPECT_LT(many.a.bottom_cut, leaf + 8) << what;
        } else if (rounds == 1) {
          EXPECT_EQ(many.a.bottom_cut, 0) << what;
        }
        expect_same_bits(many, one, what);
      }
    }
  }
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(AbsorberSubtrees, WholeSparseSystemsWithoutALongRow) {
  // No row reaches the length that keeps a top: the cut falls low (pairs permitting) and the
  // subtrees hold nearly everything, the dense block the only target left for later.
  struct Small {
    std::string name;
    int32_t n, nd;
    double density;
    unsigned seed;
    int32_t supernode_switch;
  };
  const std::vector<Small> cases = {
      {"sparse, singles", 160, 3, 0.01, 41, 1},
      {"sparse, pairs on", 160, 3, 0.01, 42, 0},
      {"denser, pairs on", 120, 2, 0.04, 43, 0},
  };
  for (const auto& c : cases) {
    const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed + 5);
    auto go = [&](int32_t threads) {
      Absorb r(c.n, c.nd, 400000);
      r.a.supernode_switch = c.supernode_switch;
      r.a.threads = threads;
      r.a.grain = 0;
      r.absorb(m);
      return r;
    };
    Absorb one = go(1);
    for (int32_t threads : {3, 4}) {
      Absorb many = go(threads);
      EXPECT_GT(many.a.bottom_cut, 0) << c.name;
      expect_same_bits(many, one, c.name + ", " + std::to_string(threads) + " threads");
    }
  }
}

}  // namespace
