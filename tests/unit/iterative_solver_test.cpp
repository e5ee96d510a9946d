// The iterative solution of the assembled equations against a long-double dense solve: conjugate
// gradients and Gauss-Seidel on a main-road model and on a larger crossed model, the solver
// codes, the singular dense equation of the start, the stop file and a diverging system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/equations/iterative_solver.h"
#include "engine/model/messages/error_handler.h"
#include "test_context.h"

namespace {

namespace eh = error_handler_type;
using absorb_test::Full;

// Mixed-model equations built from records: fixed columns (intercept, a factor with `aliased`
// levels summing to the intercept when true, a covariate) in the dense block, then random
// factors whose levels get the G-inverse `ginv` on their diagonals.
struct System {
  Full m;
  int32_t nd = 0;
  int32_t nrec = 0;
  std::vector<int32_t> terms;  // equations per term
  std::vector<int32_t> links;  // 0 fixed, 1 random
};

System build(int32_t nrec, bool aliased, const std::vector<int32_t>& random_levels, double ginv, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  System s;
  const int32_t nfix = aliased ? 5 : 2;
  s.nd = 1 + nfix;
  int32_t n = s.nd;
  s.terms = aliased ? std::vector<int32_t>{1, 3, 1} : std::vector<int32_t>{1, 1};
  s.links.assign(s.terms.size(), 0);
  std::vector<int32_t> first;
  for (int32_t lv : random_levels) {
    first.push_back(n + 1);
    n += lv;
    s.terms.push_back(lv);
    s.links.push_back(1);
  }
  s.m = Full(n);
  s.nrec = nrec;
  for (int32_t r = 0; r < nrec; ++r) {
    std::vector<std::pair<int32_t, double>> w;
    const double cov = 4.0 * u(gen) - 2.0;
    double y = 10.0 + cov + u(gen);
    w.push_back({2, 1.0});
    if (aliased) {
      w.push_back({3 + r % 3, 1.0});
      w.push_back({6, cov});
      y += 0.3 * (r % 3);
    } else {
      w.push_back({3, cov});
    }
    for (std::size_t f = 0; f < random_levels.size(); ++f) {
      const int32_t lv = static_cast<int32_t>(u(gen) * random_levels[f]);
      w.push_back({first[f] + lv, 1.0});
      y += std::sin(1.0 + lv + 3.0 * static_cast<double>(f));
    }
    w.insert(w.begin(), {1, y});
    for (const auto& [i, a] : w)
      for (const auto& [j, b] : w) s.m(i, j) += a * b;
  }
  for (int32_t e = s.nd + 1; e <= n; ++e) s.m(e, e) += ginv;
  return s;
}

// One solve's arrays; the store loaded from the system as assembly leaves it.
struct Solve {
  mme_test::StoreFixture fx;
  absorb_test::PairWords order;
  std::vector<double> soln, acc, work, precond, scratch, term_ss;
  std::vector<int32_t> term_count, terms, links, groups;
  mme::IterativeSolve s;

  Solve(const System& sys, int32_t code, int64_t scratch_len = -1)
      : fx(sys.m.n, sys.nd, 4 * static_cast<int64_t>(sys.m.n) * sys.m.n + 4000), order(sys.m.n),
        terms(sys.terms), links(sys.links), groups(sys.terms.size(), 0) {
    const int32_t n = sys.m.n;
    s.ctx = &lumexa_test::context();
    EXPECT_TRUE(absorb_test::load(fx.s, sys.m));
    auto o = order.view();
    int32_t e = 1;
    for (std::size_t t = 0; t < terms.size(); ++t)
      for (int32_t k = 0; k < terms[t]; ++k) o.set_first(++e, static_cast<int32_t>(t) + 1);
    for (auto* v : {&soln, &acc, &work, &precond}) v->assign(static_cast<std::size_t>(n), -7.0);
    scratch.assign(static_cast<std::size_t>(scratch_len < 0 ? static_cast<int64_t>(n) * n + n : scratch_len), -7.0);
    term_ss.assign(terms.size(), -7.0);
    term_count.assign(terms.size(), -7);
    s.store = &fx.s;
    s.terms.size = lumexa::View1<const int32_t>(terms.data(), static_cast<int64_t>(terms.size()));
    s.terms.code = lumexa::View1<const int32_t>(links.data(), static_cast<int64_t>(links.size()));
    s.terms.group = lumexa::View1<const int32_t>(groups.data(), static_cast<int64_t>(groups.size()));
    s.order = o;
    s.term_ss = lumexa::View1<double>(term_ss.data(), static_cast<int64_t>(term_ss.size()));
    s.term_count = lumexa::View1<int32_t>(term_count.data(), static_cast<int64_t>(term_count.size()));
    s.soln = lumexa::View1<double>(soln.data(), n);
    s.acc = lumexa::View1<double>(acc.data(), n);
    s.work = lumexa::View1<double>(work.data(), n);
    s.precond = lumexa::View1<double>(precond.data(), n);
    s.scratch = lumexa::View1<double>(scratch.data(), static_cast<int64_t>(scratch.size()));
    s.code = code;
    s.nedf = sys.nrec;
    s.sigma2 = -1.0;
  }
  void run() {
    eh::reset(lumexa_test::context().einfo, true);
    mme::w6vslv(s);
  }
};

// Relative distance of the solutions from the direct ones.
double distance(const std::vector<double>& x, const absorb_test::Reference& ref) {
  double d = 0.0, z = 0.0;
  for (std::size_t e = 2; e < ref.x.size(); ++e) {
    d += (x[e - 1] - ref.x[e]) * (x[e - 1] - ref.x[e]);
    z += ref.x[e] * ref.x[e];
  }
  return std::sqrt(d / z);
}

bool has_message(std::string_view text, int32_t type) {
  for (int k = 1; k <= lumexa_test::context().einfo.count; ++k)
    if (lumexa_test::context().einfo.text(k) == text.substr(0, text.find_last_not_of(' ') + 1) && lumexa_test::context().einfo.type(k) == type)
      return true;
  return false;
}

// A crossed model of about 300 equations where Gauss-Seidel needs hundreds of sweeps.
const System& crossed() {
  static const System s = build(3000, false, {160, 140}, 0.4, 21);
  return s;
}

TEST(IterativeSolver, ReachesTheDirectSolution) {
  struct Case {
    std::string name;
    const System* sys;
    int32_t code;
    // Relative distance allowed: the stopping rules bound the last step (below 3e-5 of the
    // solutions for the gradients, 1e-5 for a sweep), and slow sweeps stop further away.
    double tolerance;
  };
  static const System main_road = build(60, true, {12}, 1.0 / 0.3, 5);
  const std::vector<Case> cases = {
      {"main road, conjugate gradients", &main_road, 4, 5e-5},
      {"main road, Gauss-Seidel", &main_road, 10, 1e-4},
      {"crossed, conjugate gradients", &crossed(), 4, 5e-5},
      {"crossed, Gauss-Seidel", &crossed(), 10, 2e-3},
  };
  for (const auto& c : cases) {
    Solve r(*c.sys, c.code);
    r.run();
    EXPECT_FALSE(lumexa_test::context().einfo.fatal) << c.name;
    EXPECT_FALSE(r.s.diverged) << c.name;
    // The intercept of the main road, aliased with the factor's levels, is found singular by the
    // dense start (the last equation it eliminates) and left at 0.
    std::set<int32_t> singular;
    if (c.sys == &main_road) singular = {2};
    const auto ref = absorb_test::dense_reference(c.sys->m, singular);
    EXPECT_LT(distance(r.soln, ref), c.tolerance) << c.name << " after " << r.s.rounds << " rounds";
    for (int32_t e : singular) {
      EXPECT_EQ(r.soln[static_cast<std::size_t>(e - 1)], 0.0) << c.name;
      EXPECT_EQ(r.order.view().first(e), 0) << c.name;
    }
    // Degrees of freedom: records less the non-singular fixed equations; sigma2 from the residual
    // sum of squares y'y - b'x of the direct solution.
    int32_t fixed = 0;
    for (std::size_t t = 0; t < c.sys->terms.size(); ++t)
      if (c.sys->links[t] == 0) fixed += c.sys->terms[t];
    const int32_t nedf = c.sys->nrec - fixed + static_cast<int32_t>(singular.size());
    EXPECT_EQ(r.s.nedf, nedf) << c.name;
    EXPECT_NEAR(r.s.sigma2, ref.rss / nedf, 2e-5 * ref.rss / nedf) << c.name;
    EXPECT_NEAR(r.work[0], ref.rss, 2e-5 * ref.rss) << c.name;
    double total = 0.0;
    for (double v : r.term_ss) total += v;
    EXPECT_NEAR(total, c.sys->m(1, 1) - r.work[0], 1e-10 * c.sys->m(1, 1)) << c.name;
    EXPECT_EQ(r.term_count[0], c.sys == &main_road ? 0 : 1) << c.name;
  }
}

TEST(IterativeSolver, DenseBlockTooLargeForTheScratchStartsFromOneSweep) {
  const System sys = build(60, false, {12}, 3.0, 8);
  Solve r(sys, 4, sys.m.n);  // holds the changes, not the dense block's copy
  r.run();
  const auto ref = absorb_test::dense_reference(sys.m, {});
  EXPECT_LT(distance(r.soln, ref), 1e-6);
}

TEST(IterativeSolver, EveryEquationDenseIsTheExactStartAlone) {
  System sys = build(40, false, {}, 0.0, 9);
  Solve r(sys, 4);
  r.run();
  const auto ref = absorb_test::dense_reference(sys.m, {});
  EXPECT_LT(distance(r.soln, ref), 1e-12);
  EXPECT_EQ(r.s.rounds, 0);
  EXPECT_EQ(r.s.nedf, 40);  // not reduced
  EXPECT_NEAR(r.s.sigma2, ref.rss / 40, 1e-10 * ref.rss);
}

TEST(IterativeSolver, SolverCodes) {
  struct Case {
    int32_t code;
    int32_t digit;
    bool gradients;
    std::string relaxation;  // the second start message, empty when none
    int32_t limit;           // 0: not reached here
  };
  const std::vector<Case> cases = {
      {4, 4, true, "", 0},
      {504, 4, true, "", 0},
      {5, 5, false, "   with relaxation factor 1.5", 0},
      {10, 0, false, "", 0},
      {100, 0, false, "", 0},
      {101, 1, false, "   with relaxation factor 1.1", 101},
      {14, 4, true, "", 0},
      {102, 2, false, "   with relaxation factor 1.2", 102},
  };
  Solve unlimited(crossed(), 10);
  unlimited.run();
  ASSERT_GT(unlimited.s.rounds, 102) << "the crossed model must need more sweeps than the limits below";
  for (const auto& c : cases) {
    Solve r(crossed(), c.code);
    r.run();
    EXPECT_EQ(r.s.code, c.digit) << c.code;
    const std::string start = c.gradients ? " Solving mixed model equations by PCG iteration method"
                                          : " Solving mixed model equations by Gauss Seidel iteration";
    EXPECT_TRUE(has_message(start, eh::kNotice)) << c.code;
    if (!c.relaxation.empty()) {
      EXPECT_TRUE(has_message(c.relaxation, eh::kNotice)) << c.code;
    } else {
      EXPECT_FALSE(has_message("   with relaxation factor", eh::kNotice)) << c.code;
    }
    if (c.limit > 0) {
      EXPECT_EQ(r.s.rounds, c.limit) << c.code;
    }
  }
}

// Progress lines: Gauss-Seidel every 10 sweeps below 100 and every 100 from there, the last
// sweep's line once more at the end; gradients on iterations 2 to 9 and every 10th.
TEST(IterativeSolver, ProgressLines) {
  for (int32_t code : {10, 4}) {
    Solve r(crossed(), code);
    r.run();
    std::vector<int32_t> rounds;
    for (int k = 1; k <= lumexa_test::context().einfo.count; ++k) {
      const std::string_view t = lumexa_test::context().einfo.text(k);
      if (t.rfind(" Round ", 0) != 0) continue;
      EXPECT_EQ(lumexa_test::context().einfo.type(k), eh::kNote);
      rounds.push_back(std::stoi(std::string(t.substr(7, 6))));
    }
    ASSERT_GE(rounds.size(), 2u) << code;
    EXPECT_EQ(rounds.back(), r.s.rounds) << code;
    for (std::size_t j = 0; j + 1 < rounds.size(); ++j) {
      const int32_t k = rounds[j];
      const bool due = code == 4 ? (k < 10 || k % 10 == 0) : (k < 100 ? k % 10 == 0 : k % 100 == 0);
      EXPECT_TRUE(due) << code << " line at " << k;
    }
    EXPECT_EQ(rounds.front(), code == 4 ? 2 : 10) << code;
  }
}

// The stop file ends Gauss-Seidel after the sweep that finds it, and is used up; conjugate
// gradients leave it where it is.
TEST(IterativeSolver, StopFile) {
  const auto here = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() / ("lumexa-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const System& sys = crossed();
  {
    std::ofstream(mme::kStopFile) << "stop\n";
    Solve r(sys, 10);
    r.run();
    EXPECT_TRUE(r.s.stopped);
    EXPECT_EQ(r.s.rounds, 1);
    EXPECT_FALSE(std::filesystem::exists(mme::kStopFile));
    for (int k = 1; k <= lumexa_test::context().einfo.count; ++k) EXPECT_NE(lumexa_test::context().einfo.text(k).rfind(" Round ", 0), 0u);
    // sigma2 from the solutions of that one sweep.
    double rss = sys.m(1, 1);
    for (int32_t e = 2; e <= sys.m.n; ++e) rss -= sys.m(e, 1) * r.soln[static_cast<std::size_t>(e - 1)];
    EXPECT_NEAR(r.s.sigma2, rss / r.s.nedf, 1e-9 * std::fabs(rss));
  }
  {
    std::ofstream(mme::kStopFile) << "stop\n";
    Solve r(sys, 4);
    r.run();
    EXPECT_FALSE(r.s.stopped);
    EXPECT_TRUE(std::filesystem::exists(mme::kStopFile));
    std::remove(mme::kStopFile);
  }
  std::filesystem::current_path(here);
  std::filesystem::remove_all(dir);
}

// Two sparse equations coupled far beyond their diagonals: the sweeps grow without bound. The
// sums overflow, which is a failure, not a convergence.
TEST(IterativeSolver, DivergingSweepsEndWithTheFailureMessage) {
  System sys;
  sys.m = Full(3);
  sys.nd = 1;
  sys.nrec = 10;
  sys.terms = {2};
  sys.links = {1};
  sys.m(1, 1) = 10.0;
  sys.m(2, 2) = sys.m(3, 3) = 1.0;
  sys.m(2, 3) = sys.m(3, 2) = 1000.0;
  sys.m(2, 1) = sys.m(1, 2) = sys.m(3, 1) = sys.m(1, 3) = 1.0;
  for (int32_t code : {10, 5}) {
    Solve r(sys, code);
    r.run();
    EXPECT_TRUE(r.s.diverged) << code;
    EXPECT_LT(r.s.rounds, 12000) << code;
    EXPECT_TRUE(has_message(" Convergence failure.", eh::kError)) << code;
    EXPECT_EQ(has_message(" Try reducing the acceleration factor.", eh::kNotice), code == 5) << code;
    EXPECT_FALSE(lumexa_test::context().einfo.fatal);
  }
}

}  // namespace
