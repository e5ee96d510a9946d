// Elements of the inverse coefficient matrix on the factor's pattern, checked against a dense
// long-double inverse of the same equations (singular equations: rows and columns 0), after the
// store has been rebuilt in the order of assembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "inverse_pass_fixture.h"
#include "engine/ai/inverse_elements.h"
#include "engine/equations/absorber.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;
using absorb_test::PassWork;
using RowKind = absorb_test::RowKind;
using absorb_test::dense_inverse;
using absorb_test::removed_equations;

void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// Runs the pass and compares every element it leaves (dense block, compacted sparse rows, vsoln)
// with the dense inverse. Returns the number of sparse cells checked.
// `kept`: node buffers carried over from earlier passes (none: the pass's own).
int64_t check_inverse(Absorb& r, const Full& m, int32_t threads, const std::string& name, double rel = 1e-10,
                      lumexa::NodeBuffers* kept = nullptr) {
  const auto removed = removed_equations(r);
  const Full inv = dense_inverse(m, removed);
  PassWork pw(r, threads);
  pw.x.kept = kept;
  EXPECT_EQ(ai::w6vwva_inverse(pw.x), 0) << name;
  const mme::Store& st = r.fx.s;
  const int32_t n = r.n, nd = r.nd;
  for (int32_t e = 2; e <= n; ++e)
    expect_close(r.pivots[static_cast<std::size_t>(e - 1)], inv(e, e), rel, name + " vsoln " + std::to_string(e));
  for (int32_t i = 1; i <= std::min(nd, n); ++i)
    for (int32_t j = 1; j <= i; ++j)
      expect_close(st.d(i, j), i >= 2 && j >= 2 ? inv(i, j) : 0.0, rel,
                   name + " dense " + std::to_string(i) + "," + std::to_string(j));
  int64_t cells = 0;
  for (int32_t e = nd + 1; e <= n; ++e) {
    const int64_t lo = r.ends[static_cast<std::size_t>(e - 2)] + 1, top = r.ends[static_cast<std::size_t>(e - 1)];
    EXPECT_LE(lo, top) << name << " row " << e;
    if (lo > top) continue;
    EXPECT_EQ(st.links.col(lo), e) << name << " diagonal of " << e;
    EXPECT_EQ(st.links.col(top), 1) << name << " top of " << e;
    for (int64_t c = top; c >= lo; --c) {
      const int32_t col = st.links.col(c);
      if (c < top) {
        EXPECT_GT(col, st.links.col(c + 1)) << name << " columns of " << e;
      }
      const double want = col >= 2 ? inv(e, col) : 0.0;
      expect_close(st.vals(c), want, rel, name + " Ci(" + std::to_string(e) + "," + std::to_string(col) + ")");
      ++cells;
    }
    // The reader that later stages use finds the diagonal.
    int64_t pos = top;
    int32_t fault = 0;
    expect_close(mme::w6vxij(st.vals, st.links, pos, e, fault), inv(e, e), rel, name + " w6vxij");
    EXPECT_EQ(fault, 0);
  }
  return cells;
}

struct Case {
  std::string name;
  int32_t n, nd;
  double density;
  unsigned seed;
  bool reverse_order;
};

TEST(InverseElements, EqualTheDenseInverseOnThePattern) {
  const std::vector<Case> cases = {
      {"dense only", 9, 9, 1.0, 21, false},
      {"sparse only", 16, 1, 0.25, 22, false},
      {"mixed", 20, 5, 0.2, 23, false},
      {"mixed, reversed order", 20, 5, 0.2, 24, true},
      {"one sparse equation", 2, 1, 0.0, 25, false},
      {"long rows split over threads", 70, 3, 0.5, 26, false},
      {"dense rows past 100", 130, 110, 0.05, 27, false},
  };
  for (const auto& c : cases)
    for (int32_t threads : {1, 4}) {
      const std::string name = c.name + " threads " + std::to_string(threads);
      const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed + 5);
      Absorb r(c.n, c.nd, 200000);
      r.a.threads = threads;
      if (c.reverse_order) {
        std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
        std::iota(perm.rbegin(), perm.rend(), c.nd + 1);
        r.set_order(perm);
      }
      ASSERT_EQ(r.absorb(m), 0) << name;
      const int64_t cells = check_inverse(r, m, threads, name);
      if (c.n > c.nd) {
        EXPECT_GT(cells, 0);
      }
    }
}

TEST(InverseElements, NestedRowsFormedTogetherEqualTheDenseInverse) {
  // Full patterns make every run of sparse rows nested: rows from 17 cells on are formed as
  // nodes (up to 64 rows), whose gathered blocks hold the dense columns 2..nd; nodes 128 wide
  // are split over threads. A singular equation inside the run stops a node and leaves a row of
  // S that holds no Ci. Where every long row is in a node, the thread count changes no bit. The
  // cases share node buffers, as the passes of a fit do, through wider and narrower nodes.
  struct NodeCase {
    std::string name;
    int32_t n, nd;
    double density;
    int32_t singular;  // equation that repeats the one before it, 0 for none
  };
  const std::vector<NodeCase> cases = {
      {"full pattern", 110, 3, 1.0, 0},
      {"full pattern, wide nodes", 200, 3, 1.0, 0},
      {"full pattern, singular equation inside", 90, 2, 1.0, 47},
      {"dense random pattern", 80, 4, 0.7, 0},
  };
  lumexa::NodeBuffers kept;
  for (const auto& c : cases) {
    std::vector<double> first;
    for (int32_t threads : {1, 4}) {
      const std::string name = c.name + " threads " + std::to_string(threads);
      Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, 71), 72);
      if (c.singular > 0) {
        const int32_t e = c.singular, f = e - 1;
        for (int32_t j = 1; j <= c.n; ++j) m(e, j) = m(j, e) = m(f, j);
        m(e, e) = m(f, f);
        m(e, f) = m(f, e) = m(f, f);
      }
      Absorb r(c.n, c.nd, 400000);
      ASSERT_EQ(r.absorb(m), 0) << name;
      ASSERT_EQ(removed_equations(r).size(), c.singular > 0 ? 1u : 0u) << name;
      check_inverse(r, m, threads, name, 1e-9, &kept);
      if (c.density < 1.0) continue;
      std::vector<double> got(r.pivots);
      const int64_t low = r.ends[static_cast<std::size_t>(c.nd - 1)], high = r.ends[static_cast<std::size_t>(c.n - 1)];
      for (int64_t cell = low + 1; cell <= high; ++cell) got.push_back(r.fx.s.vals(cell));
      if (first.empty()) first = got;
      else EXPECT_TRUE(got == first) << name;
    }
  }
}

TEST(InverseElements, TreePathsWithMissingColumnsFormNodesWhereverTheirRowsLie) {
  // A clique S (positions 4..23, with the dense columns) and two chains of 20 rows each at
  // interleaved positions, A at 24, 26, ..., B at 25, 27, ...: each chain row meets the row before
  // it, the other earlier rows of its chain (B's last row only some of them) and part of S, a part
  // that shrinks along the chain (A drops low columns of S, B high ones), so the chains are paths of the elimination tree whose rows are neither adjacent
  // nor fully nested. The pass forms each chain with one node; B's rows are the last node's, and
  // B's block is cut from A's (B hangs from S, which A's node holds). The node buffers come
  // soiled, as from earlier passes over other nodes.
  const int32_t nd = 3, s_hi = 23, links = 20, n = s_hi + 2 * links;
  std::vector<std::pair<int32_t, int32_t>> pattern;
  for (int32_t i = 3; i <= s_hi; ++i)
    for (int32_t j = 2; j < i; ++j) pattern.emplace_back(i, j);
  std::vector<int32_t> b_rows;
  for (int32_t k = 0; k < links; ++k)
    for (const bool a : {true, false}) {
      const int32_t row = s_hi + 1 + 2 * k + (a ? 0 : 1);
      if (!a) b_rows.push_back(row);
      pattern.emplace_back(row, 2);
      pattern.emplace_back(row, 3);
      for (int32_t j = nd + 1 + (a ? k / 4 : 0); j <= s_hi - (a ? 0 : k / 4); ++j) pattern.emplace_back(row, j);
      for (int32_t e = 0; e < k; ++e)
        if (a || e == k - 1 || (k + e) % 3 != 0) pattern.emplace_back(row, s_hi + 1 + 2 * e + (a ? 0 : 1));
    }
  const Full m = absorb_test::random_spd(n, pattern, 81);
  for (const bool nodes : {true, false})
    for (int32_t threads : {1, 4}) {
      const std::string name = std::string(nodes ? "nodes" : "rows alone") + " threads " + std::to_string(threads);
      Absorb r(n, nd, 400000);
      ASSERT_EQ(r.absorb(m), 0) << name;
      const auto removed = removed_equations(r);
      ASSERT_TRUE(removed.empty()) << name;
      const Full inv = dense_inverse(m, removed);
      lumexa::NodeBuffers kept;
      for (auto* v : {&kept.y, &kept.w, &kept.p, &kept.zs, &kept.g, &kept.wj, &kept.zj, &kept.zd}) v->assign(4096, 7.0);
      PassWork pw(r, threads);
      pw.x.kept = &kept;
      pw.x.nodes = nodes;
      ASSERT_EQ(ai::w6vwva_inverse(pw.x), 0) << name;
      for (int32_t e = 2; e <= n; ++e)
        expect_close(r.pivots[static_cast<std::size_t>(e - 1)], inv(e, e), 1e-10, name + " vsoln " + std::to_string(e));
      for (int32_t e = nd + 1; e <= n; ++e)
        for (int64_t c = r.ends[static_cast<std::size_t>(e - 2)] + 1; c <= r.ends[static_cast<std::size_t>(e - 1)]; ++c) {
          const int32_t col = r.fx.s.links.col(c);
          expect_close(r.fx.s.vals(c), col >= 2 ? inv(e, col) : 0.0, 1e-10,
                       name + " Ci(" + std::to_string(e) + "," + std::to_string(col) + ")");
        }
      if (nodes) {
        EXPECT_EQ(kept.last_rows, b_rows) << name;
      } else {
        EXPECT_TRUE(kept.last_rows.empty()) << name;
      }
    }
}

TEST(InverseElements, NodeBuffersAreWrittenBeforeTheyAreRead) {
  // The node buffers grow without being cleared, so a node must write every element it reads.
  // Buffers soiled with NaN, large enough that nothing grows (a read of any unwritten element
  // would carry a NaN into Ci), against fresh buffers: the same bits, on one thread and on many.
  // A singular equation leaves a row of S that holds no Ci: its part of the gathered block is
  // zeros the gather must write.
  struct SoilCase {
    std::string name;
    int32_t n, nd;
    double density;
    int32_t singular;  // equation that repeats the one before it, 0 for none
  };
  const std::vector<SoilCase> cases = {
      {"full pattern, nodes cut from the last", 110, 3, 1.0, 0},
      {"full pattern, wide nodes", 200, 3, 1.0, 0},
      {"full pattern, singular equation inside", 90, 2, 1.0, 47},
      {"dense random pattern", 80, 4, 0.7, 0},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : cases) {
    Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, 73), 74);
    if (c.singular > 0) {
      const int32_t e = c.singular, f = e - 1;
      for (int32_t j = 1; j <= c.n; ++j) m(e, j) = m(j, e) = m(f, j);
      m(e, e) = m(f, f);
      m(e, f) = m(f, e) = m(f, f);
    }
    for (int32_t threads : {1, 3, 4}) {
      std::vector<double> fresh;
      for (const bool soiled : {false, true}) {
        const std::string name = c.name + (soiled ? " soiled" : " fresh") + " threads " + std::to_string(threads);
        Absorb r(c.n, c.nd, 400000);
        ASSERT_EQ(r.absorb(m), 0) << name;
        lumexa::NodeBuffers kept;
        if (soiled)
          for (auto* v : {&kept.y, &kept.w, &kept.p, &kept.zs, &kept.g, &kept.wj, &kept.zj, &kept.zd, &kept.panels,
                          &kept.last_y, &kept.last_zs, &kept.last_zj})
            v->assign(std::size_t{1} << 18, nan);
        PassWork pw(r, threads);
        pw.x.kept = &kept;
        ASSERT_EQ(ai::w6vwva_inverse(pw.x), 0) << name;
        std::vector<double> got(r.pivots);
        for (int64_t cell = r.ends[static_cast<std::size_t>(c.nd - 1)] + 1;
             cell <= r.ends[static_cast<std::size_t>(c.n - 1)]; ++cell)
          got.push_back(r.fx.s.vals(cell));
        ASSERT_TRUE(std::none_of(got.begin(), got.end(), [](double v) { return std::isnan(v); })) << name;
        if (soiled) {
          EXPECT_EQ(kept.y.size(), std::size_t{1} << 18) << name << ": a buffer grew, so it was not soiled";
        }
        if (fresh.empty()) fresh = got;
        else EXPECT_TRUE(got == fresh) << name;
      }
    }
  }
}

TEST(InverseElements, DenseBlockPastTwoHundredFiftyUsesTheBlockPass) {
  // Rows 250..289 go through dsnodebackpass, row 290 (= nd) through the parallel product.
  const int32_t n = 295, nd = 290;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.02, 31), 32);
  for (int32_t threads : {1, 3}) {
    Absorb r(n, nd, 400000);
    ASSERT_EQ(r.absorb(m), 0);
    // The absorber skips dense multipliers below its tolerance (about 1e-9), and this sparse
    // block has many: agreement is to that level.
    check_inverse(r, m, threads, "nd 290 threads " + std::to_string(threads), 1e-8);
  }
}

TEST(InverseElements, SingularEquationsHaveZeroRowsAndColumns) {
  // Dense equation 3 repeats equation 2; sparse equation 9 repeats equation 8.
  const int32_t n = 12, nd = 4;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.4, 41), 42);
  for (int32_t j = 1; j <= n; ++j) {
    m(3, j) = m(j, 3) = m(2, j);
    m(9, j) = m(j, 9) = m(8, j);
  }
  m(3, 3) = m(2, 2);
  m(3, 2) = m(2, 3) = m(2, 2);
  m(9, 9) = m(8, 8);
  m(9, 8) = m(8, 9) = m(8, 8);
  for (int32_t threads : {1, 4}) {
    Absorb r(n, nd, 20000);
    ASSERT_EQ(r.absorb(m), 0);
    const auto removed = removed_equations(r);
    ASSERT_EQ(removed.size(), 2u);
    check_inverse(r, m, threads, "singular threads " + std::to_string(threads), 1e-8);
  }
}

TEST(InverseElements, SingularSparseRowIsReadAsZero) {
  // Equation 4 loses its pivot exactly once 5 is absorbed, but its factor row keeps a value in
  // column 3: row 5, which names both 4 and 3, must take Ci(4, 3) as 0, not that value.
  Full m(5);
  const double rhs[] = {0.0, 0.0, 0.4, -0.7, 1.1, 0.9};
  for (int32_t e = 2; e <= 5; ++e) m(e, 1) = m(1, e) = rhs[e];
  m(1, 1) = 40.0;
  m(2, 2) = 3.0;
  m(3, 2) = m(2, 3) = 0.2;
  m(3, 3) = 2.0;
  m(4, 4) = 1.0;
  m(5, 5) = 1.0;
  m(5, 4) = m(4, 5) = 1.0;
  m(5, 3) = m(3, 5) = 0.3;
  m(4, 3) = m(3, 4) = 0.8;
  for (int32_t threads : {1, 4}) {
    Absorb r(5, 2, 2000);
    ASSERT_EQ(r.absorb(m), 0);
    ASSERT_EQ(removed_equations(r), std::set<int32_t>{4});
    check_inverse(r, m, threads, "singular sparse row threads " + std::to_string(threads));
  }
}

TEST(InverseElements, DensePivotExchangeIsUndone) {
  // As in the absorber's exchange case: dense equation 6 has a zero diagonal and is exchanged
  // with 5; sparse rows name 5 by its place before the exchange.
  const int32_t n = 10, nd = 6;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.5, 31), 32);
  m(6, 6) = 0.0;
  m(6, 5) = m(5, 6) = 1.5;
  m(9, 5) = m(5, 9) = -0.4;
  for (int32_t j = nd + 1; j <= n; ++j) m(6, j) = m(j, 6) = 0.0;
  Absorb r(n, nd, 4000);
  ASSERT_EQ(r.absorb(m), 0);
  ASSERT_EQ(r.a.exchanges, 1);
  check_inverse(r, m, 1, "dense exchange");
}

TEST(InverseElements, DiagonalLostToCancellationIsZero) {
  // Positions 2 and 3 sparse, C = [[delta, 1], [1, 1]]: Ci(3, 3) = delta / (delta - 1), about
  // -delta times d_3 = 1. Below the single-precision 1e-10 of d_3 it is set to 0.
  struct Row {
    double delta;
    bool zeroed;
  };
  for (const Row& c : {Row{1e-11, true}, Row{1e-9, false}}) {
    Full m(3);
    m(1, 1) = 50.0;
    m(2, 1) = m(1, 2) = 0.5;
    m(3, 1) = m(1, 3) = -1.0;
    m(2, 2) = c.delta;
    m(3, 2) = m(2, 3) = 1.0;
    m(3, 3) = 1.0;
    Absorb r(3, 1, 400);
    ASSERT_EQ(r.absorb(m), 0);
    ASSERT_TRUE(removed_equations(r).empty());
    PassWork pw(r, 1);
    ASSERT_EQ(ai::w6vwva_inverse(pw.x), 0);
    const double want = c.zeroed ? 0.0 : c.delta / (c.delta - 1.0);
    EXPECT_NEAR(r.pivots[2], want, 1e-6 * c.delta) << c.delta;
    if (c.zeroed) {
      EXPECT_EQ(r.pivots[2], 0.0);
    }
    // The compacted row of equation 3 holds the same diagonal at its lowest cell.
    EXPECT_EQ(r.fx.s.vals(r.ends[1] + 1), r.pivots[2]);
  }
}

TEST(InverseElements, NeverStartedAndNullEquations) {
  const int32_t n = 14, nd = 3;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.3, 51), 52);
  std::vector<RowKind> kinds(static_cast<std::size_t>(n) + 1, RowKind::normal);
  for (auto [e, k] : {std::pair{8, RowKind::never_started}, std::pair{11, RowKind::null_equation}}) {
    for (int32_t j = 1; j <= n; ++j)
      if (j != e) m(e, j) = m(j, e) = 0.0;
    if (k == RowKind::never_started) m(e, e) = 0.0;
    kinds[static_cast<std::size_t>(e)] = k;
  }
  Absorb r(n, nd, 8000);
  ASSERT_EQ(r.absorb(m, kinds), 0);
  const auto removed = removed_equations(r);
  const Full inv = dense_inverse(m, removed);
  PassWork pw(r, 1);
  EXPECT_EQ(ai::w6vwva_inverse(pw.x), 0);
  for (int32_t e = 2; e <= n; ++e)
    expect_close(r.pivots[static_cast<std::size_t>(e - 1)], inv(e, e), 1e-10, "vsoln " + std::to_string(e));
}

TEST(InverseElements, RebuildOnThreadsPutsEveryCellWhereOneThreadDoes) {
  // The rebuild moves cells only: run on the absorbed factor, split into runs of rows and of
  // columns, it must leave the same store, cell for cell, as on one thread. Runs may be empty
  // (more threads than rows), rows may lack their diagonal (never started, null) and singular
  // equations' cells become 0.
  struct RebuildCase {
    std::string name;
    int32_t n, nd;
    double density;
    unsigned seed;
    bool reverse_order, odd_rows;
  };
  const std::vector<RebuildCase> cases = {
      {"mixed", 40, 4, 0.2, 81, false, false},
      {"reversed order", 40, 4, 0.3, 82, true, false},
      {"more threads than rows", 5, 2, 0.8, 83, false, false},
      {"singular, never started and null rows", 30, 3, 0.3, 84, false, true},
  };
  for (const auto& c : cases) {
    Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed + 5);
    std::vector<RowKind> kinds(static_cast<std::size_t>(c.n) + 1, RowKind::normal);
    if (c.odd_rows) {
      for (int32_t j = 1; j <= c.n; ++j) m(13, j) = m(j, 13) = m(12, j);
      m(13, 13) = m(13, 12) = m(12, 13) = m(12, 12);
      for (auto [e, k] : {std::pair{8, RowKind::never_started}, std::pair{20, RowKind::null_equation}}) {
        for (int32_t j = 1; j <= c.n; ++j)
          if (j != e) m(e, j) = m(j, e) = 0.0;
        if (k == RowKind::never_started) m(e, e) = 0.0;
        kinds[static_cast<std::size_t>(e)] = k;
      }
    }
    auto rebuilt = [&](int32_t threads, int32_t& result) {
      auto r = std::make_unique<Absorb>(c.n, c.nd, 40000);
      if (c.reverse_order) {
        std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
        std::iota(perm.rbegin(), perm.rend(), c.nd + 1);
        r->set_order(perm);
      }
      EXPECT_EQ(r->absorb(m, kinds), 0) << c.name;
      PassWork pw(*r, threads);
      // As the pass leaves them: diag(Ci) by equation, which each rebuilt row's lowest cell holds.
      const auto& f = pw.x.factor;
      for (int32_t k = c.nd + 1; k <= c.n; ++k) {
        const int32_t e = f.order.second(k);
        f.pivots(e) = 0.0;
        for (int64_t q = f.ends(k - 1) + 1; q <= f.ends(k); ++q)
          if (f.store->links.col(q) == k && f.order.first(e) >= 0) f.pivots(e) = f.store->vals(q);
      }
      std::vector<int32_t> sig(static_cast<std::size_t>(c.nd));
      std::iota(sig.begin(), sig.end(), 1);
      result = ai::w6vwvi(pw.x, lumexa::View1<const int32_t>(sig.data(), c.nd));
      return r;
    };
    int32_t want_result = 0;
    const auto one = rebuilt(1, want_result);
    EXPECT_EQ(want_result, 0) << c.name;
    const mme::Store& s1 = one->fx.s;
    for (int32_t threads : {2, 3, 4}) {
      const std::string name = c.name + " threads " + std::to_string(threads);
      int32_t result = -5;
      const auto many = rebuilt(threads, result);
      const mme::Store& s = many->fx.s;
      EXPECT_EQ(result, want_result) << name;
      ASSERT_EQ(many->ends, one->ends) << name;
      ASSERT_EQ(s.count, s1.count) << name;
      int64_t differ = 0;
      for (int64_t q = one->ends[static_cast<std::size_t>(c.nd - 1)] + 1; q <= one->ends.back(); ++q)
        differ += s.links.col(q) != s1.links.col(q) || s.vals(q) != s1.vals(q);
      for (int32_t e = c.nd + 1; e <= c.n; ++e)
        differ += s.links.col(s.head(e)) != s1.links.col(s1.head(e)) || s.vals(s.head(e)) != s1.vals(s1.head(e));
      EXPECT_EQ(differ, 0) << name;
    }
  }
}

TEST(InverseElements, RebuildFailsCleanlyWhenTheRowsDoNotFitBelowTheFactor) {
  // The linked rows of Ci must stay below the factor still to be read: pretend the factor starts
  // right above the heads. The rebuild split over threads refuses the store as one thread does.
  const int32_t n = 16, nd = 2;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.4, 61), 62);
  for (int32_t threads : {1, 4}) {
    Absorb r(n, nd, 20000);
    ASSERT_EQ(r.absorb(m), 0);
    PassWork pw(r, threads);
    const int64_t lowest = r.ends[static_cast<std::size_t>(nd - 1)];
    // Move the factor down so that it begins just above the heads.
    mme::Store& st = r.fx.s;
    const int64_t shift = lowest - (n - nd);
    for (int64_t c = lowest + 1; c <= r.ends[static_cast<std::size_t>(n - 1)]; ++c) {
      st.links.set_col(c - shift, st.links.col(c));
      st.vals(c - shift) = st.vals(c);
    }
    for (int32_t p = nd; p <= n; ++p) r.ends[static_cast<std::size_t>(p - 1)] -= shift;
    EXPECT_EQ(ai::w6vwva_inverse(pw.x), fault_codes::kInverseRebuild) << threads;
    EXPECT_TRUE(r.fx.guard_intact()) << threads;
  }
}

TEST(InverseElements, RowsThatOnlyJustFitBelowTheFactorAreRebuiltAllTheSame) {
  // The rebuild first copies Ci by column into the free cells between the heads and the factor;
  // with less room than that copy needs it links the rows there instead. Both must leave the same
  // compacted rows: here the factor is moved down to leave the linked rows just their room.
  const int32_t n = 30, nd = 3;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.3, 71), 72);
  int64_t cells = 0;
  {
    Absorb probe(n, nd, 20000);
    ASSERT_EQ(probe.absorb(m), 0);
    PassWork pw(probe, 1);
    ASSERT_EQ(ai::w6vwva_inverse(pw.x), 0);
    cells = probe.fx.s.count;
  }
  for (const int64_t spare : {int64_t{1}, int64_t{n - nd}}) {
    Absorb r(n, nd, 20000);
    ASSERT_EQ(r.absorb(m), 0);
    const int64_t lowest = r.ends[static_cast<std::size_t>(nd - 1)];
    const int64_t shift = lowest - (cells + spare);
    ASSERT_GT(shift, 0);
    mme::Store& st = r.fx.s;
    for (int64_t c = lowest + 1; c <= r.ends[static_cast<std::size_t>(n - 1)]; ++c) {
      st.links.set_col(c - shift, st.links.col(c));
      st.vals(c - shift) = st.vals(c);
    }
    for (int32_t p = nd; p <= n; ++p) r.ends[static_cast<std::size_t>(p - 1)] -= shift;
    check_inverse(r, m, 1, "factor moved down, spare " + std::to_string(spare));
    EXPECT_TRUE(r.fx.guard_intact());
  }
}

}  // namespace

TEST(InverseElements, NodalBlocksLineCountsTheNodesAndTheirAverageRows) {
  // Dense blocks of b sparse equations over nd - 1 dense columns. A block's factor rows (in the
  // pass's order) hold 0, 1, ..., b - 1 later block columns besides the dense ones; rows from 16
  // off-diagonal columns on (16 - (nd - 1) later block columns) nest and form one node per block:
  // b - 17 + nd rows each. The line is
  // written with the diagnostic flag from 20 nodes on and never without nodes.
  struct LineCase {
    int32_t blocks, b;
    bool nodes;
    bool line;
  };
  const int32_t nd = 3;
  for (const LineCase& c : {LineCase{21, 24, true, true}, LineCase{19, 24, true, false},
                            LineCase{21, 24, false, false}}) {
    const int32_t n = nd + c.blocks * c.b;
    std::vector<std::pair<int32_t, int32_t>> pattern;
    for (int32_t i = 3; i <= n; ++i)
      for (int32_t j = 2; j < i; ++j)
        if (j <= nd || (i - nd - 1) / c.b == (j - nd - 1) / c.b) pattern.emplace_back(i, j);
    const Full m = absorb_test::random_spd(n, pattern, 91);
    Absorb r(n, nd, 400000);
    ASSERT_EQ(r.absorb(m), 0);
    std::ostringstream out;
    {
      lumexa::DiagnosticRedirect to(out);
      PassWork pw(r, 1);
      pw.x.diagnostic = true;
      pw.x.nodes = c.nodes;
      ASSERT_EQ(ai::w6vwva_inverse(pw.x), 0);
    }
    const std::string text = out.str();
    const std::size_t at = text.find(" >> Ci nodal blocks; average ");
    ASSERT_EQ(at != std::string::npos, c.line) << text;
    if (!c.line) continue;
    const std::size_t bol = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    EXPECT_EQ(std::stoi(text.substr(bol, at - bol)), c.blocks) << text;
    EXPECT_NEAR(std::stod(text.substr(at + 29)), c.b - 17 + nd, 1e-5) << text;
  }
}
