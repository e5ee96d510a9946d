// Pair elimination in the supernodal absorber (control entry 61 other than 1) against the
// single-pivot path and a dense solve, under natural and fill-reducing orders and 1, 2 and 8
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/elimination_kernels.h"
#include "ordering_fixture.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

void expect_rel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

struct Outcome {
  std::vector<double> soln, term_ss;
  std::vector<int32_t> term_count;
  double logdet = 0.0, rss = 0.0;
  int32_t nsing = 0, fault = 0;
};

Outcome absorb(const Full& m, int32_t nd, const std::vector<int32_t>& at, const std::vector<int32_t>& terms,
           int32_t switch61, int32_t threads) {
  Absorb a(m.n, nd, 600000, terms);
  if (!at.empty()) a.set_order(std::vector<int32_t>(at.begin() + nd + 1, at.end()));
  a.a.supernode_switch = switch61;
  a.a.threads = threads;
  a.a.grain = 0;  // every region that can split does, even on these small systems
  Outcome r;
  r.fault = a.absorb(m);
  r.soln = a.soln;
  r.term_ss = a.term_ss;
  r.term_count = a.term_count;
  r.logdet = a.a.logdet;
  r.rss = a.fx.s.d(1, 1);
  r.nsing = a.a.nsing;
  return r;
}

void expect_same(const Outcome& got, const Outcome& want, int32_t n, const std::string& what) {
  ASSERT_EQ(got.fault, 0) << what;
  for (int32_t e = 2; e <= n; ++e)
    expect_rel(got.soln[static_cast<std::size_t>(e - 1)], want.soln[static_cast<std::size_t>(e - 1)], 1e-10,
               what + " solution " + std::to_string(e));
  expect_rel(got.logdet, want.logdet, 1e-10, what + " log-determinant");
  expect_rel(got.rss, want.rss, 1e-10, what + " residual");
  for (std::size_t t = 0; t < want.term_ss.size(); ++t)
    expect_rel(got.term_ss[t], want.term_ss[t], 1e-9, what + " term sum of squares " + std::to_string(t + 1));
  EXPECT_EQ(got.term_count, want.term_count) << what;
  EXPECT_EQ(got.nsing, want.nsing) << what;
}

}  // namespace

TEST(PairElimination, AgreesWithSinglePivotsAcrossOrdersAndThreads) {
  struct Case {
    std::string name;
    Full m;
    int32_t nd;
    std::vector<int32_t> terms;
  };
  std::vector<Case> cases;
  cases.push_back({"grid", order_test::grid_model(16, 15, 1), 2, {1, 240}});
  int32_t nd = 0;
  Full an = order_test::animal_model(300, 4, 2, nd);
  cases.push_back({"animal", an, nd, {nd - 1, an.n - nd}});
  cases.push_back({"crossed", order_test::crossed_model(30, 40, 300, 3), 2, {1, 30, 40}});
  // Fill makes the lower part dense: supernodes of up to 96 rows with parallel target updates.
  cases.push_back({"filling random", absorb_test::random_spd(230, absorb_test::random_pattern(230, 0.04, 6), 7), 3,
                   {2, 227}});
  cases.push_back({"banded random", absorb_test::random_spd(120, absorb_test::random_pattern(120, 0.08, 4), 5), 3,
                   {2, 117}});
  for (const auto& c : cases) {
    const auto ref = absorb_test::dense_reference(c.m, {});
    order_test::Options o;
    const auto ordered = order_test::run_order(c.m, c.nd, o);
    ASSERT_EQ(ordered.fault, 0);
    const Outcome natural = absorb(c.m, c.nd, {}, c.terms, 1, 1);
    ASSERT_EQ(natural.fault, 0) << c.name;
    for (int32_t e = 2; e <= c.m.n; ++e)
      expect_rel(natural.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-8,
                 c.name + " dense reference " + std::to_string(e));
    expect_rel(natural.logdet, ref.logdet, 1e-8, c.name + " dense log-determinant");
    for (const auto& at : {std::vector<int32_t>{}, ordered.at}) {
      // Term sums of squares depend on the order; the rest does not.
      Outcome single = absorb(c.m, c.nd, at, c.terms, 1, 1);
      const std::string name = c.name + (at.empty() ? " natural" : " ordered");
      Outcome across = single;
      across.term_ss = natural.term_ss;
      expect_same(across, natural, c.m.n, name + " single pivots");
      const Outcome pairs = absorb(c.m, c.nd, at, c.terms, 0, 1);
      expect_same(pairs, single, c.m.n, name + " pairs");
      // Every target cell takes the same sums in the same order on any team: the same bits.
      for (int32_t threads : {2, 8}) {
        const Outcome team = absorb(c.m, c.nd, at, c.terms, 0, threads);
        const std::string what = name + " pairs, threads " + std::to_string(threads);
        ASSERT_EQ(team.fault, 0) << what;
        EXPECT_EQ(team.soln, pairs.soln) << what;
        EXPECT_EQ(team.term_ss, pairs.term_ss) << what;
        EXPECT_EQ(team.logdet, pairs.logdet) << what;
        EXPECT_EQ(team.rss, pairs.rss) << what;
      }
    }
  }
}

TEST(PairElimination, SecondPivotFailingAfterTheUpdateIsSingularInBothPaths) {
  // Equations 3 and 4 are identical apart from the response: after 4 is eliminated, 3 has a zero
  // pivot, so 4 is eliminated alone and 3 is singular.
  Full m(5);
  m(1, 1) = 50.0;
  const double rows[3][3] = {{4.0, 1.0, 0.5}, {1.0, 2.0, 2.0}, {0.5, 2.0, 2.0}};
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 3; ++j) m(i + 2, j + 2) = rows[i][j];
  m(5, 5) = 3.0;
  m(5, 2) = m(2, 5) = 1.0;
  for (int32_t i = 2; i <= 5; ++i) m(i, 1) = m(1, i) = 1.0 + i;
  m(3, 1) = m(1, 3) = 1.0;
  m(4, 1) = m(1, 4) = 1.0;
  const std::vector<int32_t> terms = {1, 3};
  const Outcome single = absorb(m, 2, {}, terms, 1, 1);
  const Outcome pair = absorb(m, 2, {}, terms, 0, 1);
  EXPECT_EQ(single.nsing, 1);
  expect_same(pair, single, 5, "rejected pair");
  // The singular equation removed, the rest matches a dense solve.
  const auto ref = absorb_test::dense_reference(m, {3});
  for (int32_t e : {2, 4, 5})
    expect_rel(pair.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-8,
               "solution " + std::to_string(e));
}

TEST(DenseNode, LargeDenseBlockMatchesTheDenseSolve) {
  // 524 dense equations: positions from 500 up go in dense nodes.
  const int32_t n = 530, nd = 524;
  for (bool negative : {false, true}) {
    Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.02, 21), 22);
    // A strongly negative diagonal at 515 ends the node there; the driver accepts it by magnitude.
    if (negative) m(515, 515) = -500.0;
    const auto ref = absorb_test::dense_reference(m, {});
    std::vector<Outcome> runs;
    // Thread counts are checked on the kernel below: hundreds of parallel regions per run would
    // make a loaded machine crawl.
    for (int32_t threads : {1}) {
      runs.push_back(absorb(m, nd, {}, {nd - 1, n - nd}, 1, threads));
      const Outcome& r = runs.back();
      const std::string what = std::string(negative ? "indefinite" : "definite") + " threads " +
                               std::to_string(threads);
      ASSERT_EQ(r.fault, 0) << what;
      EXPECT_EQ(r.nsing, 0) << what;
      EXPECT_EQ(r.term_count, (std::vector<int32_t>{nd - 1, n - nd})) << what;
      for (int32_t e = 2; e <= n; ++e)
        expect_rel(r.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-8,
                   what + " solution " + std::to_string(e));
      expect_rel(r.logdet, ref.logdet, 1e-8, what + " log-determinant");
      expect_rel(r.rss, ref.rss, 1e-8, what + " residual");
      expect_rel(r.term_ss[0] + r.term_ss[1], m(1, 1) - ref.rss, 1e-8, what + " term sums of squares");
    }
  }
}

TEST(DenseNode, KernelMatchesSinglePivotsOnAnyThreadCount) {
  const int32_t nd = 300;
  const Full m = absorb_test::random_spd(nd, absorb_test::random_pattern(nd, 0.3, 31), 32);
  std::vector<double> tol(nd, 1e-9);
  auto fresh = [&](mme_test::StoreFixture& f) {
    for (int32_t i = 1; i <= nd; ++i)
      for (int32_t j = 1; j <= i; ++j) f.s.d(i, j) = m(i, j);
  };
  // Reference: single pivots from 300 down to 221 (the node's width).
  mme_test::StoreFixture ref(nd, nd, 50000);
  fresh(ref);
  for (int32_t i = nd; i > nd - mme::kDenseNodeWidth; --i) {
    const double q = 1.0 / ref.s.d(i, i);
    ref.s.d(1, 1) -= q * ref.s.d(i, 1) * ref.s.d(i, 1);
    mme::dense_pivot_update(ref.s, i, q, 1);
  }
  for (int32_t threads : {1, 2, 8}) {
    mme_test::StoreFixture f(nd, nd, 50000);
    fresh(f);
    std::vector<double> inv(nd, 0.0), order_w(nd + 1, 0.0);
    mme::OrderPairs order(order_w.data(), nd);
    for (int32_t p = 1; p <= nd; ++p) order.set(p, 1, p);
    inv[nd - 1] = 1.0 / f.s.d(nd, nd);
    double logdet = 0.0;
    const int32_t limit = mme::dsminodeabs(f.s, nd, mme::kDenseNodeWidth, lumexa::View1<const double>(tol.data(), nd),
                                           lumexa::View1<double>(inv.data(), nd), order, logdet, threads, 0);
    EXPECT_EQ(limit, nd - mme::kDenseNodeWidth);
    double want_logdet = 0.0;
    for (int32_t k = nd - 1; k > limit; --k) want_logdet += std::log(std::fabs(ref.s.d(k, k)));
    expect_rel(logdet, want_logdet, 1e-12, "log-pivots, threads " + std::to_string(threads));
    for (int32_t i = 1; i <= nd; ++i)
      for (int32_t j = 1; j <= i; ++j)
        expect_rel(f.s.d(i, j), ref.s.d(i, j), 1e-11,
                   "element " + std::to_string(i) + "," + std::to_string(j) + " threads " + std::to_string(threads));
  }
}
