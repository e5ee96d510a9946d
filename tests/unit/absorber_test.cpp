// The supernodal absorber on the single-pivot path, checked against a long-double dense solve of
// the same equations with the engine's singular equations removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/absorber_reorder.h"
#include "engine/equations/dense_absorber.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "test_context.h"

namespace {

using absorb_test::Full;
using absorb_test::Absorb;
using RowKind = absorb_test::RowKind;

constexpr double kRel = 1e-8;

void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// Equations the engine declared singular or left out: inverse pivot 0.
std::set<int32_t> removed_equations(Absorb& r) {
  std::set<int32_t> s;
  for (int32_t p = 2; p <= r.n; ++p)
    if (r.pivots[static_cast<std::size_t>(p - 1)] == 0.0) s.insert(r.at(p));
  return s;
}

void expect_matches_reference(Absorb& r, const Full& m, const std::set<int32_t>& removed, double rel,
                              const std::string& name) {
  const auto ref = absorb_test::dense_reference(m, removed);
  for (int32_t e = 2; e <= r.n; ++e)
    expect_close(r.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], rel,
                 name + " solution of equation " + std::to_string(e));
  expect_close(r.a.logdet, ref.logdet, rel, name + " log-determinant");
  expect_close(r.fx.s.d(1, 1), ref.rss, rel, name + " residual sum of squares");
}

// A model with a fixed part (intercept, a three-level factor that is aliased with it, a
// covariate) and two crossed random factors, built from records as assembly would.
Full aliased_model(int32_t nrand1, int32_t nrand2, unsigned seed) {
  const int32_t n = 1 + 5 + nrand1 + nrand2;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Full m(n);
  for (int rec = 0; rec < 40; ++rec) {
    std::vector<std::pair<int32_t, double>> w;
    const int32_t level = 3 + rec % 3;
    const int32_t r1 = 7 + static_cast<int32_t>(u(gen) * nrand1);
    const int32_t r2 = 7 + nrand1 + static_cast<int32_t>(u(gen) * nrand2);
    const double cov = u(gen) * 4.0 - 2.0;
    const double y = 1.0 + 0.5 * level + cov + u(gen);
    w = {{1, y}, {2, 1.0}, {level, 1.0}, {6, cov}, {r1, 1.0}, {r2, 1.0}};
    for (const auto& [i, a] : w)
      for (const auto& [j, b] : w) m(i, j) += a * b;
  }
  for (int32_t i = 7; i <= n; ++i) m(i, i) += 2.5;
  return m;
}

struct SystemCase {
  std::string name;
  int32_t n, nd;
  double density;
  unsigned seed;
  std::vector<int32_t> never_started;  // equations with no cells
  std::vector<int32_t> null_equations;
};

Full case_matrix(const SystemCase& c, std::vector<RowKind>& kinds) {
  Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed + 7);
  kinds.assign(static_cast<std::size_t>(c.n) + 1, RowKind::normal);
  auto isolate = [&](int32_t e, RowKind k) {
    for (int32_t j = 1; j <= c.n; ++j)
      if (j != e) m(e, j) = m(j, e) = 0.0;
    if (k == RowKind::never_started) m(e, e) = 0.0;
    kinds[static_cast<std::size_t>(e)] = k;
  };
  for (int32_t e : c.never_started) isolate(e, RowKind::never_started);
  for (int32_t e : c.null_equations) isolate(e, RowKind::null_equation);
  return m;
}

const std::vector<SystemCase>& system_cases() {
  static const std::vector<SystemCase> cases = {
      {"dense only", 7, 7, 1.0, 11, {}, {}},
      {"sparse only", 14, 1, 0.25, 12, {}, {}},
      {"mixed", 18, 4, 0.2, 13, {}, {}},
      {"one sparse equation", 2, 1, 0.0, 14, {}, {}},
      {"one dense equation", 2, 2, 0.0, 15, {}, {}},
      {"rows never started", 12, 2, 0.3, 16, {5, 12}, {}},
      {"null equation", 12, 3, 0.3, 17, {}, {7}},
      {"no dense equation but the response, no couplings", 6, 1, 0.0, 18, {}, {}},
  };
  return cases;
}

TEST(Absorber, SystemsMatchDenseSolve) {
  for (const auto& c : system_cases()) {
    std::vector<RowKind> kinds;
    const Full m = case_matrix(c, kinds);
    Absorb r(c.n, c.nd, 4000);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    ASSERT_EQ(r.absorb(m, kinds), 0) << c.name;
    EXPECT_FALSE(lumexa_test::context().einfo.fatal) << c.name;
    std::set<int32_t> expected_removed(c.never_started.begin(), c.never_started.end());
    expected_removed.insert(c.null_equations.begin(), c.null_equations.end());
    EXPECT_EQ(removed_equations(r), expected_removed) << c.name;
    EXPECT_EQ(r.a.nsing, static_cast<int32_t>(expected_removed.size())) << c.name;
    for (int32_t e : expected_removed) EXPECT_EQ(r.soln[static_cast<std::size_t>(e - 1)], 0.0) << c.name;
    expect_matches_reference(r, m, expected_removed, kRel, c.name);
    // Every non-singular equation is counted in its term (one equation per term here).
    for (int32_t e = 2; e <= c.n; ++e)
      EXPECT_EQ(r.term_count[static_cast<std::size_t>(e - 2)], expected_removed.count(e) ? 0 : 1)
          << c.name << " term of " << e;
    EXPECT_TRUE(r.fx.guard_intact()) << c.name;
  }
}

TEST(Absorber, TermSumsOfSquaresAddUpToTheDropOfTheResidual) {
  const auto& c = system_cases()[2];
  std::vector<RowKind> kinds;
  const Full m = case_matrix(c, kinds);
  Absorb r(c.n, c.nd, 4000);
  ASSERT_EQ(r.absorb(m, kinds), 0);
  const double total = std::accumulate(r.term_ss.begin(), r.term_ss.end(), 0.0);
  expect_close(total, m(1, 1) - r.fx.s.d(1, 1), 1e-10, "sum of the term sums of squares");
  // The last equation is eliminated first: its drop is r_n^2 / c_nn.
  expect_close(r.term_ss.back(), m(c.n, 1) * m(c.n, 1) / m(c.n, c.n), 1e-12, "drop of the first pivot");
}

TEST(Absorber, AnyValidOrderGivesTheSameSolutions) {
  for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    const auto& c = system_cases()[k];
    std::vector<RowKind> kinds;
    const Full m = case_matrix(c, kinds);
    Absorb base(c.n, c.nd, 6000);
    ASSERT_EQ(base.absorb(m, kinds), 0);
    std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
    std::iota(perm.begin(), perm.end(), c.nd + 1);
    std::mt19937 gen(99 + static_cast<unsigned>(k));
    for (int trial = 0; trial < 5; ++trial) {
      std::shuffle(perm.begin(), perm.end(), gen);
      Absorb r(c.n, c.nd, 6000);
      r.set_order(perm);
      ASSERT_EQ(r.absorb(m, kinds), 0) << c.name;
      for (int32_t e = 2; e <= c.n; ++e)
        expect_close(r.soln[static_cast<std::size_t>(e - 1)], base.soln[static_cast<std::size_t>(e - 1)], 1e-10,
                     c.name + " permuted solution " + std::to_string(e));
      expect_close(r.a.logdet, base.a.logdet, 1e-10, c.name + " permuted log-determinant");
      expect_close(r.fx.s.d(1, 1), base.fx.s.d(1, 1), 1e-10, c.name + " permuted residual");
      EXPECT_EQ(r.a.nsing, base.a.nsing);
    }
  }
}

TEST(Absorber, SecondAbsorptionReusesThePatternWithIdenticalResults) {
  const auto& c = system_cases()[2];
  std::vector<RowKind> kinds;
  Full m = case_matrix(c, kinds);
  Absorb r(c.n, c.nd, 4000);
  std::vector<int32_t> perm(static_cast<std::size_t>(c.n - c.nd));
  std::iota(perm.rbegin(), perm.rend(), c.nd + 1);
  r.set_order(perm);
  ASSERT_EQ(r.absorb(m, kinds), 0);
  const auto soln1 = r.soln;
  const double det1 = r.a.logdet, rss1 = r.fx.s.d(1, 1);
  ASSERT_EQ(r.keys[0], r.fx.s.count);

  // Same structure: the values go into the saved pattern, the store's heads stay in place.
  load(r.fx.s, m, kinds);
  ASSERT_TRUE(mme::saved_pattern_intact(r.fx.s, r.a.key, r.fx.s.capacity));
  std::fill(r.soln.begin(), r.soln.end(), 0.0);
  ASSERT_EQ(mme::w6vxxail(r.a), 0);
  for (int32_t e = c.nd + 1; e <= c.n; ++e) EXPECT_EQ(r.fx.s.vals(r.fx.s.head(e)), m(e, 1));
  EXPECT_EQ(r.soln, soln1);
  EXPECT_EQ(r.a.logdet, det1);
  EXPECT_EQ(r.fx.s.d(1, 1), rss1);

  // New values on the same pattern are re-placed correctly.
  for (int32_t i = 2; i <= c.n; ++i) m(i, i) *= 1.5;
  ASSERT_EQ(r.absorb(m, kinds), 0);
  for (int32_t e = c.nd + 1; e <= c.n; ++e) EXPECT_EQ(r.fx.s.vals(r.fx.s.head(e)), m(e, 1));
  expect_matches_reference(r, m, {}, kRel, "re-used pattern, new values");
}

TEST(Absorber, AliasedFixedLevelIsDeclaredSingularByTheRules) {
  struct AliasCase {
    std::string name;
    int32_t nd;
  };
  for (const AliasCase& c : {AliasCase{"in the dense block", 6}, AliasCase{"sparse", 1}}) {
    const Full m = aliased_model(5, 4, 21);
    Absorb r(m.n, c.nd, 4000);
    ASSERT_EQ(r.absorb(m), 0) << c.name;
    // Elimination runs from the last equation down: of the intercept and the three levels the
    // intercept comes last and takes the dependency.
    EXPECT_EQ(removed_equations(r), std::set<int32_t>{2}) << c.name;
    EXPECT_EQ(r.a.nsing, 1);
    EXPECT_EQ(r.term(2), -1) << c.name;
    EXPECT_EQ(r.term_count[0], 0);
    expect_matches_reference(r, m, {2}, kRel, "aliased " + c.name);

    // The mark lasts: a later absorption counts it singular without a test.
    r.a.iteration = 2;
    ASSERT_EQ(r.absorb(m), 0);
    EXPECT_EQ(removed_equations(r), std::set<int32_t>{2});
    EXPECT_EQ(r.a.nsing, 1);
  }
}

// Columns in other units (equation e scaled by a power of two s_e, exact in binary) give the
// same model: the same singular equation, solutions s_e times smaller, the log-determinant moved
// by 2 log s_e. A multiplier between a column in large units and one in small units is tiny and
// still carries whole units of the small column's right-hand side; a column in tiny units is
// sound, however small its diagonal.
TEST(Absorber, ColumnsInAnyUnitsSolveAsInTheirOwn) {
  struct UnitsCase {
    std::string name;
    std::vector<std::pair<int32_t, double>> scales;  // equation, scale
  };
  const std::vector<UnitsCase> cases = {
      {"covariate in large units", {{6, std::ldexp(1.0, 30)}}},
      {"covariate in small units", {{6, std::ldexp(1.0, -30)}}},
      {"two columns in units 2^34 apart", {{6, std::ldexp(1.0, 17)}, {5, std::ldexp(1.0, -17)}}},
      {"covariate in tiny units beside the random factors", {{6, std::ldexp(1.0, -60)}}},
  };
  const Full m = aliased_model(5, 4, 21);
  const auto ref = absorb_test::dense_reference(m, {2});
  for (const auto& c : cases) {
    std::vector<double> s(static_cast<std::size_t>(m.n) + 1, 1.0);
    double log_scale = 0.0;
    for (const auto& [e, k] : c.scales) {
      s[static_cast<std::size_t>(e)] = k;
      log_scale += 2.0 * std::log(k);
    }
    Full ms = m;
    for (int32_t i = 1; i <= m.n; ++i)
      for (int32_t j = 1; j <= m.n; ++j) ms(i, j) = m(i, j) * s[static_cast<std::size_t>(i)] * s[static_cast<std::size_t>(j)];
    for (const int32_t nd : {6, m.n, -1}) {
      const std::string name = c.name + (nd == 6 ? ", random factors sparse" : nd > 0 ? ", all dense" : ", all-dense absorber");
      Absorb r(m.n, nd > 0 ? nd : m.n, 4000);
      int32_t fault = 0;
      if (nd > 0) {
        fault = r.absorb(ms);
      } else {
        ASSERT_TRUE(absorb_test::load(r.fx.s, ms)) << name;
        fault = mme::w6vxxa(r.a);
      }
      ASSERT_EQ(fault, 0) << name;
      EXPECT_EQ(removed_equations(r), std::set<int32_t>{2}) << name;
      EXPECT_EQ(r.a.nsing, 1) << name;
      for (int32_t e = 2; e <= m.n; ++e)
        expect_close(r.soln[static_cast<std::size_t>(e - 1)] * s[static_cast<std::size_t>(e)],
                     ref.x[static_cast<std::size_t>(e)], kRel, name + " solution of equation " + std::to_string(e));
      expect_close(r.a.logdet - log_scale, ref.logdet, kRel, name + " log-determinant");
      expect_close(r.fx.s.d(1, 1), ref.rss, kRel, name + " residual sum of squares");
    }
  }
}

TEST(Absorber, DensePivotExchangeIsRecordedAndReappliedInTheNextIteration) {
  // Dense equation 6 has a zero diagonal but couples to 5; sparse rows couple to 5, so the
  // forward pass must name it by its place before the exchange.
  const int32_t n = 10, nd = 6;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.5, 31), 32);
  m(6, 6) = 0.0;
  m(6, 5) = m(5, 6) = 1.5;
  m(9, 5) = m(5, 9) = -0.4;
  // No sparse row reaches equation 6, so its diagonal is still 0 when its turn comes.
  for (int32_t j = nd + 1; j <= n; ++j) m(6, j) = m(j, 6) = 0.0;
  Absorb r(n, nd, 4000);
  ASSERT_EQ(r.absorb(m), 0);
  EXPECT_EQ(r.a.exchanges, 1);
  EXPECT_EQ(r.at(6), 5);
  EXPECT_EQ(r.at(5), 6);
  EXPECT_EQ(r.a.nsing, 0);
  expect_matches_reference(r, m, {}, kRel, "dense exchange");

  r.a.iteration = 2;
  ASSERT_EQ(r.absorb(m), 0);
  EXPECT_EQ(r.a.exchanges, 1);
  EXPECT_EQ(r.at(6), 5);
  EXPECT_EQ(r.at(5), 6);
  expect_matches_reference(r, m, {}, kRel, "dense exchange re-applied");
}

TEST(Absorber, RecordedExchangeOntoAZeroDiagonalIsSingularNotNaN) {
  const int32_t n = 8, nd = 6;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.5, 33), 34);
  for (int32_t j = nd + 1; j <= n; ++j)
    for (int32_t e : {5, 6}) m(e, j) = m(j, e) = 0.0;
  m(6, 6) = 0.0;
  m(6, 5) = m(5, 6) = 1.5;
  Absorb r(n, nd, 4000);
  ASSERT_EQ(r.absorb(m), 0);
  ASSERT_EQ(r.at(6), 5);
  // Next iteration equation 5 has lost its diagonal: the recorded exchange brings a zero pivot.
  m(5, 5) = 0.0;
  r.a.iteration = 2;
  ASSERT_EQ(r.absorb(m), 0);
  EXPECT_LT(r.term(5), 0);
  EXPECT_TRUE(std::isfinite(r.a.logdet));
  for (int32_t e = 2; e <= n; ++e) EXPECT_TRUE(std::isfinite(r.soln[static_cast<std::size_t>(e - 1)])) << e;
  expect_matches_reference(r, m, removed_equations(r), kRel, "zero pivot after a recorded exchange");
}

TEST(Absorber, DensePivotFailingInTheLowerHalfIsSingular) {
  const int32_t n = 7, nd = 7;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 1.0, 41), 42);
  // Equation 3 (position 3 <= nd / 2) a copy of equation 4 plus equation 5: rank deficient.
  for (int32_t j = 1; j <= n; ++j) m(3, j) = m(j, 3) = m(4, j) + m(5, j);
  m(3, 3) = m(4, 4) + 2 * m(4, 5) + m(5, 5);
  Absorb r(n, nd, 1000);
  ASSERT_EQ(r.absorb(m), 0);
  EXPECT_EQ(r.a.exchanges, 0);
  EXPECT_EQ(removed_equations(r), std::set<int32_t>{3});
  expect_matches_reference(r, m, {3}, 1e-7, "dense singular");
}

TEST(Absorber, ConstraintEquationMovesItsCoupledEquationAboveIt) {
  // Sparse equation 9 is a constraint (zero diagonal) coupled to equation 4, placed below it.
  const int32_t n = 10, nd = 1;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.2, 51), 52);
  for (int32_t j = 2; j <= n; ++j) m(9, j) = m(j, 9) = 0.0;
  m(9, 9) = 0.0;
  m(9, 4) = m(4, 9) = 1.0;
  m(9, 1) = m(1, 9) = 0.3;
  Absorb r(n, nd, 4000);
  ASSERT_EQ(r.absorb(m), 0);
  // Equation 4 now stands at 9's old position; 5..9 moved down one place.
  EXPECT_EQ(r.at(9), 4);
  EXPECT_EQ(r.at(8), 9);
  EXPECT_EQ(r.at(4), 5);
  EXPECT_EQ(r.a.nsing, 0);
  expect_matches_reference(r, m, {}, kRel, "constraint equation");
}

TEST(Absorber, WaldMarkerSetsUpTheTermTable) {
  const int32_t n = 9, nd = 5;
  const Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.4, 61), 62);
  Absorb r(n, nd, 4000, {2, 2, 2, 2});
  r.wald.assign(16, 7);
  r.wald[0] = -113;
  r.bind();
  ASSERT_EQ(r.absorb(m), 0);
  // The last term with equations in the dense block is the second (equations 4 and 5); the
  // table's entries are checked in the term-capture tests.
  EXPECT_EQ(r.wald[1], 2);
  expect_matches_reference(r, m, {}, kRel, "with the Wald marker");
}

TEST(Absorber, TooLittleWorkspaceEndsInAFaultNotACrash) {
  const auto& c = system_cases()[2];
  std::vector<RowKind> kinds;
  const Full m = case_matrix(c, kinds);
  int faults = 0, successes = 0;
  for (int64_t words = 40; words <= 1200; words += 3) {
    Absorb r(c.n, c.nd, words);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    const int32_t f = r.absorb(m, kinds);
    if (f < 0) continue;  // assembly itself would not fit
    EXPECT_TRUE(r.fx.guard_intact()) << words;
    if (f == 0 && !lumexa_test::context().einfo.fatal) {
      ++successes;
      expect_matches_reference(r, m, {}, kRel, "workspace " + std::to_string(words));
    } else {
      ++faults;
    }
  }
  EXPECT_GT(faults, 0);
  EXPECT_GT(successes, 0);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(Absorber, ParallelUpdatesGiveTheSerialResults) {
  // Every update that can be split shared among three or four threads: each target cell takes the
  // same sums in the same order, so the same bits. The first system has long sparse rows beside a
  // dense block; the second fills to rows of 256 cells and more above the subtrees, single pivots
  // whose targets are split.
  struct Case {
    std::string name;
    int32_t n, nd;
    double density;
    unsigned seed;
  };
  const std::vector<Case> cases = {
      {"dense block of 110", 180, 110, 0.35, 71},
      {"filled top", 420, 3, 0.05, 81},
  };
  for (const auto& c : cases) {
    const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed + 1);
    Absorb serial(c.n, c.nd, 400000);
    ASSERT_EQ(serial.absorb(m), 0) << c.name;
    for (int32_t threads : {3, 4}) {
      const std::string what = c.name + ", " + std::to_string(threads) + " threads";
      Absorb parallel(c.n, c.nd, 400000);
      parallel.a.threads = threads;
      parallel.a.grain = 0;
      ASSERT_EQ(parallel.absorb(m), 0) << what;
      EXPECT_EQ(parallel.soln, serial.soln) << what;
      EXPECT_EQ(parallel.a.logdet, serial.a.logdet) << what;
      EXPECT_EQ(parallel.fx.s.d(1, 1), serial.fx.s.d(1, 1)) << what;
      expect_matches_reference(parallel, m, {}, kRel, what);
    }
  }
}

TEST(EliminationKernels, RowCopyIntoTheFactorArea) {
  struct Case {
    std::string name;
    int64_t free_pos;  // the row lies at cells 11..14 (columns 1, 3, 4, 6; diagonal 6)
    int32_t fault;
    int64_t new_free;
  };
  const std::vector<Case> cases = {
      {"apart", 40, 0, 36},
      {"overlapping its own cells", 16, 0, 12},
      {"reaching the rows below", 13, fault_codes::kFactorOverlap, 13},
      {"below the row", 9, fault_codes::kFactorOverlap, 9},
  };
  for (const auto& c : cases) {
    absorb_test::PairWords pairs(48);
    std::vector<double> vals(48, 0.0);
    mme::CellLinks links(pairs.w.data(), 48);
    lumexa::View1<double> v(vals.data(), 48);
    const int32_t cols[] = {1, 3, 4, 6};
    for (int k = 0; k < 4; ++k) {
      links.set(11 + k, cols[k], 900 + k);
      v(11 + k) = 10.0 + k;
    }
    std::vector<int64_t> keys = {0, 0, 0, 0, 0, 1, 5};  // row 6 at base + 1 .. base + 4, base 10
    mme::RowKeys key(keys.data(), 7, 0);
    int64_t free_pos = c.free_pos, end6 = 0;
    int32_t fault = 0;
    const double d = mme::w6vxilbll(v, links, 14, 10, free_pos, 1, 6, key, 6, end6, false, fault, 19);
    EXPECT_EQ(fault, c.fault) << c.name;
    EXPECT_EQ(free_pos, c.new_free) << c.name;
    if (c.fault != 0) continue;
    EXPECT_EQ(d, 13.0) << c.name;
    EXPECT_EQ(end6, c.free_pos);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(links.col(c.free_pos - k), cols[k]) << c.name;
      EXPECT_EQ(v(c.free_pos - k), 10.0 + k) << c.name;
    }
    // Next fields (the saved pattern) are never touched.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(links.next(11 + k), 900 + k);
  }
}

TEST(EliminationKernels, OneCellRowGivesAColumnOneFactorCell) {
  absorb_test::PairWords pairs(16);
  std::vector<double> vals(16, 0.0);
  mme::CellLinks links(pairs.w.data(), 16);
  std::vector<int64_t> keys = {0, 1, 2};
  int64_t free_pos = 12, end2 = 0;
  int32_t fault = 0;
  const double d = mme::w6vxilbll(lumexa::View1<double>(vals.data(), 16), links, 3, 3, free_pos, 1, 2,
                                  mme::RowKeys(keys.data(), 3, 0), 2, end2, false, fault, 19);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(links.col(12), 1);
  EXPECT_EQ(free_pos, 11);
  EXPECT_EQ(end2, 12);
}

TEST(EliminationKernels, SwapdenseIsASymmetricExchangeOfTheLeadingBlock) {
  const int32_t nd = 6;
  Full m = absorb_test::random_spd(nd, absorb_test::random_pattern(nd, 1.0, 81), 82);
  mme_test::StoreFixture fx(nd, nd, 200);
  absorb_test::load(fx.s, m);
  std::vector<double> tol = {0, 1, 2, 3, 4, 5};
  mme::swapdense(fx.s, 5, 2, lumexa::View1<double>(tol.data(), nd));
  auto swapped = [](int32_t k) { return k == 5 ? 2 : (k == 2 ? 5 : k); };
  for (int32_t r = 1; r <= 5; ++r) {
    for (int32_t c = 1; c <= r; ++c) {
      if (r == 5 && c == 2) continue;
      EXPECT_EQ(fx.s.d(r, c), m(swapped(r), swapped(c))) << r << "," << c;
    }
  }
  EXPECT_EQ(fx.s.d(5, 2), m(5, 2));
  for (int32_t c = 1; c <= 6; ++c) EXPECT_EQ(fx.s.d(6, c), m(6, c));
  EXPECT_EQ(tol[1], 4.0);
  EXPECT_EQ(tol[4], 1.0);
}

TEST(EliminationKernels, ScatterrowSkipsColumnsTheTargetLacks) {
  absorb_test::PairWords pairs(16);
  std::vector<double> vals(16, 0.0);
  mme::CellLinks links(pairs.w.data(), 16);
  lumexa::View1<double> v(vals.data(), 16);
  // Target row at cells 1..3 (columns 1, 4, 7); source run at cells 12 (column 1) down to 9.
  const int32_t tcols[] = {1, 4, 7}, scols[] = {1, 2, 4, 7};
  for (int k = 0; k < 3; ++k) links.set(1 + k, tcols[k], 0);
  for (int k = 0; k < 4; ++k) {
    links.set(12 - k, scols[k], 0);
    v(12 - k) = k + 1.0;
  }
  int64_t cursor = 1;
  EXPECT_EQ(mme::scatterrow(v, links, cursor, 3, 12, 9, -2.0), 1);
  EXPECT_EQ(v(1), -2.0);
  EXPECT_EQ(v(2), -6.0);
  EXPECT_EQ(v(3), -8.0);
}

TEST(EliminationKernels, SeekColumnStopsWhereTheWalkCellByCellStops) {
  // A long target row (odd columns 1..399 at cells 1..200) searched from every start for present,
  // absent, lower and higher columns, with the end anywhere: the strides past the first steps
  // must land on the cell the plain walk reaches.
  const int64_t cells = 200;
  absorb_test::PairWords pairs(cells + 1);
  mme::CellLinks links(pairs.w.data(), cells + 1);
  for (int64_t c = 1; c <= cells; ++c) links.set(c, static_cast<int32_t>(2 * c - 1), 0);
  for (const int64_t end : {int64_t{1}, int64_t{9}, int64_t{17}, int64_t{150}, cells})
    for (int64_t start = 1; start <= end; start += 3)
      for (int32_t col = 0; col <= 402; ++col) {
        int64_t walk = start;
        while (walk < end && links.col(walk) < col) ++walk;
        ASSERT_EQ(mme::seek_column(links, start, end, col), walk) << "start " << start << " end " << end << " col " << col;
      }
  // Downwards through a factor row (columns rising as the cell falls: cells 201..400 hold 399..1).
  absorb_test::PairWords down_pairs(2 * cells + 1);
  mme::CellLinks down(down_pairs.w.data(), 2 * cells + 1);
  for (int64_t c = cells + 1; c <= 2 * cells; ++c) down.set(c, static_cast<int32_t>(2 * (2 * cells - c) + 1), 0);
  for (const int64_t lo : {int64_t{cells + 1}, int64_t{cells + 60}, int64_t{2 * cells}})
    for (int64_t start = lo; start <= 2 * cells; start += 3)
      for (int32_t col = 0; col <= 402; ++col) {
        int64_t walk = start;
        while (walk > lo && down.col(walk) < col) --walk;
        ASSERT_EQ(mme::seek_column_down(down, start, lo, col), walk) << "start " << start << " low " << lo << " col " << col;
      }
}

TEST(EliminationKernels, SeekColumnOverDenseStretchesGapsAndRepeats) {
  // Rows the filled top and the leaves give: long runs of every column, gaps of any size, and
  // (in a row left inconsistent) a column twice, where a look ahead by the difference in columns
  // lands on the later copy. Both searches, from every start, must stop where the plain walk does.
  std::vector<std::vector<int32_t>> rows;
  std::vector<int32_t> dense(60);
  std::iota(dense.begin(), dense.end(), 1);
  rows.push_back(dense);
  rows.push_back({1, 2, 3, 4, 9, 10, 11, 12, 13, 40, 41, 42, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210});
  rows.push_back({1, 3, 3, 4, 5, 6, 8, 8, 8, 9, 12, 13, 14, 14, 15});
  std::mt19937 rng(41);
  std::vector<int32_t> mixed;
  for (int32_t c = 1; mixed.size() < 150;) {
    mixed.push_back(c);
    const uint32_t r = rng() % 10;
    c += r < 6 ? 1 : r < 8 ? 2 : r < 9 ? 7 : 0;
  }
  rows.push_back(mixed);
  for (const auto& cols : rows) {
    const auto len = static_cast<int64_t>(cols.size());
    const int32_t top_col = cols.back() + 2;
    // Upwards: cells 1..len ascending.
    absorb_test::PairWords up_pairs(len + 1);
    mme::CellLinks up(up_pairs.w.data(), len + 1);
    for (int64_t c = 1; c <= len; ++c) up.set(c, cols[static_cast<std::size_t>(c - 1)], 0);
    for (const int64_t end : {int64_t{2}, len / 2, len})
      for (int64_t start = 1; start <= end; ++start)
        for (int32_t col = 0; col <= top_col; ++col) {
          int64_t walk = start;
          while (walk < end && up.col(walk) < col) ++walk;
          ASSERT_EQ(mme::seek_column(up, start, end, col), walk) << "start " << start << " end " << end << " col " << col;
        }
    // Downwards: cells len+1..2 len, the columns rising as the cell falls.
    absorb_test::PairWords down_pairs(2 * len + 1);
    mme::CellLinks down(down_pairs.w.data(), 2 * len + 1);
    for (int64_t c = len + 1; c <= 2 * len; ++c) down.set(c, cols[static_cast<std::size_t>(2 * len - c)], 0);
    for (const int64_t lo : {len + 1, len + len / 2, 2 * len - 1})
      for (int64_t start = lo; start <= 2 * len; ++start)
        for (int32_t col = 0; col <= top_col; ++col) {
          int64_t walk = start;
          while (walk > lo && down.col(walk) < col) --walk;
          ASSERT_EQ(mme::seek_column_down(down, start, lo, col), walk) << "start " << start << " low " << lo << " col " << col;
        }
  }
}

TEST(Absorber, BaseToleranceUsesSinglePrecisionPowersOfTen) {
  EXPECT_EQ(mme::base_tolerance(0, 0, 10, 1), 1e-9);
  EXPECT_EQ(mme::base_tolerance(0, 0, 10, 2), 1e-9 * static_cast<double>(0.1f));
  EXPECT_EQ(mme::base_tolerance(2, 0, 10, 1), 100.0 * 1e-9);
  EXPECT_EQ(mme::base_tolerance(-1, 3, 2000000, 3), static_cast<double>(0.1f) * 1e-9 * 5.0 * 100.0);
  // Exponents past the single-precision range give its limits, at once (a user's tolerance of
  // 2^31 - 1 used to walk two billion products on every call).
  EXPECT_EQ(mme::base_tolerance(39, 0, 10, 1), HUGE_VAL);
  EXPECT_EQ(mme::base_tolerance(INT32_MAX, 0, 10, 1), HUGE_VAL);
  EXPECT_EQ(mme::base_tolerance(-46, 0, 10, 1), 0.0);
  EXPECT_EQ(mme::base_tolerance(INT32_MIN, 0, 10, 1), 0.0);
}

}  // namespace

TEST(Absorber, ConstraintBeforeItsPartnerIsMovedAndSolvedOnTheNextCall) {
  // Equation 3 is a constraint (zero diagonal) coupled to 2; placed above it, its pivot is 0.
  Full m(4);
  m(1, 1) = 30.0;
  m(2, 2) = 4.0;
  m(3, 2) = m(2, 3) = 1.0;
  m(4, 4) = 2.0;
  m(4, 2) = m(2, 4) = 0.5;
  m(2, 1) = m(1, 2) = 1.0;
  m(3, 1) = m(1, 3) = 2.0;
  m(4, 1) = m(1, 4) = 3.0;
  Absorb r(4, 1, 4000);
  // A later call of the iteration: the zero-diagonal pass does not run.
  r.a.lagrangian_swaps = 1;
  r.a.lagrangian_test = true;
  lumexa::DiagnosticCapture cap;
  ASSERT_EQ(r.absorb(m), 0);
  EXPECT_EQ(r.a.lagrangian_swaps, 1);
  EXPECT_EQ(r.keys[0], 0);
  EXPECT_EQ(r.at(2), 3);
  EXPECT_EQ(r.at(3), 2);
  EXPECT_EQ(r.at(4), 4);
  for (double x : r.soln) EXPECT_EQ(x, 0.0);
  const std::string out = cap.text();
  // Without the test the constraint's pivot is singular.
  Absorb plain(4, 1, 4000);
  plain.a.lagrangian_swaps = 1;
  ASSERT_EQ(plain.absorb(m), 0);
  EXPECT_EQ(plain.a.lagrangian_swaps, 0);
  EXPECT_EQ(plain.a.nsing, 1);
  EXPECT_EQ(out, " Move         3 [3] to         2 [2]   0.000       1.000       3.875    \n");
  // The caller assembles again and forces a new analysis.
  r.keys[0] = -1;
  ASSERT_EQ(r.absorb(m), 0);
  EXPECT_EQ(r.a.lagrangian_swaps, 0);
  expect_matches_reference(r, m, {}, kRel, "after the move");
}

// A doubled structure's equations: effects a (in the records) and partners l with the inverse
// block [[0, I], [I, -M]], that of G = [[M, I], [I, 0]]; M may be singular. The iteration calls
// the absorber again while its moves fall; the last call must solve the whole system.
TEST(Absorber, DoubledStructureWithASingularMatrixSolvesAfterTheMoves) {
  struct Case {
    const char* name;
    std::vector<double> M;  // 3 x 3, by rows
  };
  const Case cases[] = {
      {"rank one", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
      {"a zero row", {2.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5, 0.0, 1.0}},
      {"full rank", {2.0, 0.3, 0.5, 0.3, 1.0, -0.2, 0.5, -0.2, 1.5}},
  };
  const int32_t h = 3, n = 2 + 2 * h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Full m(n);
    std::mt19937 gen(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int rec = 0; rec < 24; ++rec) {
      const int32_t a = 3 + rec % h;
      const double y = 1.0 + 0.5 * (a - 3) + u(gen);
      const std::vector<std::pair<int32_t, double>> w = {{1, y}, {2, 1.0}, {a, 1.0}};
      for (const auto& [i, vi] : w)
        for (const auto& [j, vj] : w) m(i, j) += vi * vj;
    }
    for (int32_t i = 0; i < h; ++i) {
      m(3 + i, 3 + h + i) = m(3 + h + i, 3 + i) = 1.0;
      for (int32_t j = 0; j < h; ++j) m(3 + h + i, 3 + h + j) = -c.M[static_cast<std::size_t>(i * h + j)];
    }
    Absorb r(n, 2, 4000);
    r.a.lagrangian_test = true;
    lumexa::DiagnosticCapture moves;  // the " Move" lines
    ASSERT_EQ(r.absorb(m), 0);
    for (int32_t previous = -1, calls = 1; r.a.lagrangian_swaps > 0; ++calls) {
      ASSERT_TRUE(previous < 0 || r.a.lagrangian_swaps < previous) << "moves did not fall";
      ASSERT_LT(calls, 10);
      previous = r.a.lagrangian_swaps;
      r.keys[0] = -1;
      ASSERT_EQ(r.absorb(m), 0);
    }
    EXPECT_EQ(r.a.nsing, 0);
    expect_matches_reference(r, m, {}, kRel, c.name);
  }
}
