// Chains of factor rows absorbed as blocks into the AI matrix: the same Q'PQ as the rows one at a
// time and as a dense Q'Q - T'C^-1 T, on crossed random factors whose fill leaves long chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/ai/ai_block.h"
#include "engine/ai/ai_matrix.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/linked_lists.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

// Intercept and a covariate in the dense block, then factors A and B with `la` and `lb` levels
// (G-inverses 1/0.8 and 1/1.5), `nrec` records; working variables Q with column 1 = y.
struct Products {
  Full m;
  int32_t nd = 3, nwv = 0;
  std::vector<std::vector<double>> t;  // t[e][k] = (W'Q)(e, k), row 1 y'Q
  std::vector<double> qq;              // Q'Q packed
};

Products crossed(int32_t la, int32_t lb, int32_t nrec, int32_t nwv, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Products p;
  const int32_t n = 3 + la + lb;
  p.m = Full(n);
  p.nwv = nwv;
  p.t.assign(static_cast<std::size_t>(n) + 1, std::vector<double>(static_cast<std::size_t>(nwv) + 1, 0.0));
  p.qq.assign(static_cast<std::size_t>(nwv) * (nwv + 1) / 2, 0.0);
  for (int32_t r = 0; r < nrec; ++r) {
    const double x = 4.0 * u(gen) - 2.0;
    const int32_t a = 4 + static_cast<int32_t>(u(gen) * la);
    const int32_t b = 4 + la + static_cast<int32_t>(u(gen) * lb);
    const double y = 1.0 + x + std::sin(a) + std::cos(b) + u(gen);
    const std::vector<std::pair<int32_t, double>> w = {{1, y}, {2, 1.0}, {3, x}, {a, 1.0}, {b, 1.0}};
    std::vector<double> q(static_cast<std::size_t>(nwv) + 1, 0.0);
    q[1] = y;
    for (int32_t k = 2; k <= nwv; ++k) q[static_cast<std::size_t>(k)] = 2.0 * u(gen) - 1.0;
    for (const auto& [i, vi] : w) {
      for (const auto& [j, vj] : w) p.m(i, j) += vi * vj;
      for (int32_t k = 1; k <= nwv; ++k) p.t[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] += vi * q[k];
    }
    for (int32_t l2 = 1; l2 <= nwv; ++l2)
      for (int32_t l1 = 1; l1 <= l2; ++l1) p.qq[static_cast<std::size_t>(l2 * (l2 - 1) / 2 + l1 - 1)] += q[l1] * q[l2];
  }
  for (int32_t e = 4; e <= n; ++e) p.m(e, e) += e < 4 + la ? 1.0 / 0.8 : 1.0 / 1.5;
  return p;
}

// Q'Q - T'C^-1 T over equations 2..n by long-double Gauss-Jordan elimination.
std::vector<double> dense_qpq(const Products& pr) {
  const std::size_t p = static_cast<std::size_t>(pr.m.n) - 1, nw = static_cast<std::size_t>(pr.nwv);
  std::vector<long double> a(p * (p + nw));
  auto at = [&](std::size_t r, std::size_t c) -> long double& { return a[r * (p + nw) + c]; };
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) at(i, j) = pr.m(static_cast<int32_t>(i) + 2, static_cast<int32_t>(j) + 2);
    for (std::size_t l = 0; l < nw; ++l) at(i, p + l) = pr.t[i + 2][l + 1];
  }
  for (std::size_t c = 0; c < p; ++c) {
    const long double d = at(c, c);
    for (std::size_t j = c; j < p + nw; ++j) at(c, j) /= d;
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c || at(r, c) == 0.0L) continue;
      const long double f = at(r, c);
      for (std::size_t j = c; j < p + nw; ++j) at(r, j) -= f * at(c, j);
    }
  }
  std::vector<double> out(pr.qq.size());
  for (std::size_t l2 = 1; l2 <= nw; ++l2)
    for (std::size_t l1 = 1; l1 <= l2; ++l1) {
      long double s = pr.qq[l2 * (l2 - 1) / 2 + l1 - 1];
      for (std::size_t i = 0; i < p; ++i) s -= static_cast<long double>(pr.t[i + 2][l1]) * at(i, p + l2 - 1);
      out[l2 * (l2 - 1) / 2 + l1 - 1] = static_cast<double>(s);
    }
  return out;
}

// The AI pass over the absorbed factor of `r`, the list holding rows 1..n of W'Q.
struct AiRun {
  tylinklist::linklist_store list;
  int32_t inuse = 0, free_head = 0, free_count = 0, allocated = 0;
  std::vector<double> ai, w;
  std::vector<int32_t> marker, sig;
  ai::AiMatrix a;

  AiRun(const Products& pr, Absorb& r, bool blocks) {
    const int32_t n = pr.m.n, nwv = pr.nwv;
    ai = pr.qq;
    // Short on purpose: the pass has to grow the list.
    allocated = n * (nwv + 1) + 5;
    growll(lumexa_test::context().einfo, "XDWWLL", list, 0, allocated, allocated);
    inuse = n;
    for (int32_t e = 1; e <= n; ++e) {
      list(e) = {0, 0, 0.0};
      int32_t prev = 0;
      for (int32_t k = 1; k <= nwv; ++k) {
        const double s = pr.t[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)];
        if (s == 0.0) continue;
        const int32_t cell = prev == 0 ? e : ++inuse;
        list(cell) = {k, 0, s};
        if (prev != 0) list(prev).next = cell;
        prev = cell;
      }
    }
    free_head = inuse + 1;
    w.assign(static_cast<std::size_t>(nwv), 0.0);
    marker.assign(static_cast<std::size_t>(n), 0);
    sig.assign(static_cast<std::size_t>(pr.nd), 0);
    a.factor = r.a.factor();
    a.xdw = {&list, &inuse, &free_head, &free_count, &allocated, &lumexa_test::context().einfo};
    a.ctx = &lumexa_test::context();
    a.ai = lumexa::View1<double>(ai.data(), static_cast<int64_t>(ai.size()));
    a.nwv = nwv;
    a.w = lumexa::View1<double>(w.data(), nwv);
    a.marker = lumexa::View1<int32_t>(marker.data(), n);
    a.sig = lumexa::View1<int32_t>(sig.data(), pr.nd);
    a.blocks = blocks;
  }
};

TEST(AiBlocks, ChainsGiveTheAiMatrixOfTheRowsOneByOne) {
  struct Case {
    std::string name;
    int32_t la, lb, nrec, nwv;
  };
  // Factor A fills in densely when B is absorbed: its rows from 101 on chain, two at a time below
  // row 225 and up to the chain limit above.
  const std::vector<Case> cases = {
      {"short chains only", 150, 60, 900, 3},
      {"long chains", 260, 150, 1500, 4},
      {"chain limit from many working variables", 260, 150, 1500, 120},
  };
  for (const auto& c : cases) {
    const Products pr = crossed(c.la, c.lb, c.nrec, c.nwv, 41);
    const int32_t n = pr.m.n;
    const auto want = dense_qpq(pr);
    std::vector<std::vector<double>> got;
    // Chains as blocks or row by row, over the rows held densely or in the list.
    for (int32_t form = 0; form < 4; ++form) {
      const bool blocks = form < 2, dense = form % 2 == 0;
      error_handler_type::reset(lumexa_test::context().einfo, true);
      Absorb r(n, pr.nd, 3000000);
      ASSERT_EQ(r.absorb(pr.m), 0) << c.name;
      ASSERT_EQ(r.a.nsing, 0) << c.name;
      AiRun run(pr, r, blocks);
      run.a.dense_rows = dense;
      ASSERT_EQ(ai::w6vwva_ai(run.a), 0) << c.name;
      EXPECT_FALSE(lumexa_test::context().einfo.fatal) << c.name;
      if (blocks)
        EXPECT_GT(run.a.block_count, 0) << c.name;
      else
        EXPECT_EQ(run.a.block_count, 0) << c.name;
      for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(run.ai[k], want[k], 1e-8 * std::max(1.0, std::fabs(want[k])))
            << c.name << (blocks ? " blocks" : " rows") << (dense ? " dense" : " list") << " element " << k + 1;
      got.push_back(run.ai);
    }
    // The dense rows make the same sums as the list; blocks agree with single rows to rounding.
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[0][k], got[1][k]) << c.name << " element " << k + 1;
      EXPECT_EQ(got[2][k], got[3][k]) << c.name << " element " << k + 1;
      EXPECT_NEAR(got[0][k], got[2][k], 1e-10 * std::max(1.0, std::fabs(got[2][k]))) << c.name << " element " << k + 1;
    }
  }
}

// The dense rows' chains sum their updates below the chain by target row, shared among threads by
// ranges of columns: the AI matrix is the list's (which sums them in a map) to the bit, on any
// thread count; grain 0 splits every chain.
TEST(AiBlocks, ChainsSharedAmongThreadsGiveTheListsBits) {
  struct Case {
    std::string name;
    int32_t la, lb, nrec, nwv;
  };
  const std::vector<Case> cases = {
      {"short chains", 150, 60, 900, 3},
      {"long chains", 260, 150, 1500, 4},
      {"one working variable", 200, 120, 1200, 1},
  };
  for (const auto& c : cases) {
    const Products pr = crossed(c.la, c.lb, c.nrec, c.nwv, 47);
    const int32_t n = pr.m.n;
    Absorb r(n, pr.nd, 3000000);
    ASSERT_EQ(r.absorb(pr.m), 0) << c.name;
    std::vector<double> want;
    int32_t chains = 0;
    {
      AiRun run(pr, r, true);
      run.a.dense_rows = false;
      ASSERT_EQ(ai::w6vwva_ai(run.a), 0) << c.name;
      want = run.ai;
      chains = run.a.block_count;
      EXPECT_EQ(run.a.split_chains, 0) << c.name;
    }
    ASSERT_GT(chains, 0) << c.name;
    for (const int32_t threads : {1, 3, 4}) {
      lumexa::WorkingVariableRows kept;
      AiRun run(pr, r, true);
      run.a.threads = threads;
      run.a.grain = 0;
      run.a.kept_rows = &kept;
      ASSERT_EQ(ai::w6vwva_ai(run.a), 0) << c.name << " threads " << threads;
      EXPECT_EQ(run.a.split_chains, chains) << c.name << " threads " << threads;
      for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(run.ai[k], want[k]) << c.name << " threads " << threads << " element " << k + 1;
      // Nothing is left in the sums between chains.
      EXPECT_TRUE(std::all_of(kept.below.begin(), kept.below.end(), [](double x) { return x == 0.0; })) << c.name;
      EXPECT_TRUE(std::all_of(kept.held.begin(), kept.held.end(), [](unsigned char x) { return x == 0; })) << c.name;
    }
  }
}

// Control entry 3 asks for the dense re-absorption, which needs (nwv + nd)(nwv + nd + 1)/2 cells
// of the list: with three working variables the list has that room and the request stays; with
// 250 it needs 32131 cells, far beyond what the pass grows the list to, and is withdrawn.
TEST(AiBlocks, ReabsorptionRequestWithdrawnWhenTheListIsShort) {
  for (const auto& [nwv, kept] : {std::pair<int32_t, bool>{3, true}, {250, false}}) {
    const Products pr = crossed(6, 4, 40, nwv, 43);
    Absorb r(pr.m.n, pr.nd, 40000);
    ASSERT_EQ(r.absorb(pr.m), 0);
    AiRun run(pr, r, true);
    if (kept) growll(lumexa_test::context().einfo, "XDWWLL", run.list, run.inuse, run.allocated, run.allocated + 1000);
    run.a.reabsorption = 7;
    ASSERT_EQ(ai::w6vwva_ai(run.a), 0) << nwv;
    EXPECT_EQ(run.a.reabsorption, kept ? 7 : 0) << nwv;
  }
}

TEST(AiBlocks, ChainLimit) {
  EXPECT_EQ(ai::chain_limit(1000, 3), 81);
  EXPECT_EQ(ai::chain_limit(1000, 100), 50);  // at most 49 rows
  EXPECT_EQ(ai::chain_limit(20000, 100), 81);
  EXPECT_EQ(ai::chain_limit(1000, 5099), 1);
}

}  // namespace
