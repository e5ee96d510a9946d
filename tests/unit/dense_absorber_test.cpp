// The all-dense absorber against a long-double dense solve and against the supernodal absorber
// run on the same equations: solutions, log-determinant, residual, singular equations, term
// statistics, inverse pivots and exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/equations/absorber.h"
#include "engine/equations/dense_absorber.h"
#include "engine/equations/random_draw.h"
#include "engine/model/messages/error_handler.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

int32_t dense_absorb(Absorb& r, const Full& m) {
  if (!absorb_test::load(r.fx.s, m)) return -1;
  std::fill(r.soln.begin(), r.soln.end(), 0.0);
  r.a.fault = 0;
  return mme::w6vxxa(r.a);
}

// Intercept, a three-level factor aliased with it, a covariate and a random factor whose
// equations carry a G-inverse: the whole model in the dense block.
Full aliased_model(int32_t nrand, unsigned seed) {
  const int32_t n = 1 + 5 + nrand;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Full m(n);
  for (int rec = 0; rec < 30; ++rec) {
    const int32_t level = 3 + rec % 3;
    const int32_t r1 = 7 + static_cast<int32_t>(u(gen) * nrand);
    const double cov = 4.0 * u(gen) - 2.0;
    const double y = 1.0 + 0.5 * level + cov + u(gen);
    const std::vector<std::pair<int32_t, double>> w = {{1, y}, {2, 1.0}, {level, 1.0}, {6, cov}, {r1, 1.0}};
    for (const auto& [i, a] : w)
      for (const auto& [j, b] : w) m(i, j) += a * b;
  }
  for (int32_t i = 7; i <= n; ++i) m(i, i) += 1.7;
  return m;
}

std::set<int32_t> removed(Absorb& r) {
  std::set<int32_t> s;
  for (int32_t p = 2; p <= r.n; ++p)
    if (r.pivots[static_cast<std::size_t>(p - 1)] == 0.0) s.insert(r.at(p));
  return s;
}

struct Case {
  std::string name;
  Full m;
  int32_t nd_extra;  // the dense block declared this much larger than the model
  std::set<int32_t> singular;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"positive definite", absorb_test::random_spd(12, absorb_test::random_pattern(12, 0.6, 3), 4), 0, {}});
  c.push_back({"aliased fixed level", aliased_model(6, 5), 0, {2}});
  c.push_back({"block declared larger than the model", aliased_model(6, 5), 3, {2}});
  c.push_back({"one equation", Full(1), 0, {}});
  return c;
}

TEST(DenseAbsorber, MatchesDenseSolveAndTheSupernodalAbsorber) {
  for (auto& c : cases()) {
    Full m = c.m;
    if (m.n == 1) m(1, 1) = 3.0;
    const int32_t n = m.n;
    Absorb dense(n, n + c.nd_extra, 4000);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    ASSERT_EQ(dense_absorb(dense, m), 0) << c.name;
    EXPECT_FALSE(lumexa_test::context().einfo.fatal) << c.name;
    EXPECT_EQ(removed(dense), c.singular) << c.name;
    EXPECT_EQ(dense.a.nsing, static_cast<int32_t>(c.singular.size())) << c.name;

    const auto ref = absorb_test::dense_reference(m, c.singular);
    for (int32_t e = 2; e <= n; ++e)
      expect_close(dense.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-9,
                   c.name + " solution " + std::to_string(e));
    expect_close(dense.a.logdet, ref.logdet, 1e-10, c.name + " log-determinant");
    expect_close(dense.fx.s.d(1, 1), ref.rss, 1e-9, c.name + " residual");
    for (int32_t e : c.singular) EXPECT_LT(dense.term(e), 0) << c.name << " singular term stays marked";

    if (c.nd_extra != 0) continue;
    Absorb sn(n, n, 4000);
    ASSERT_EQ(sn.absorb(m), 0) << c.name;
    for (int32_t p = 1; p <= n; ++p) {
      const auto k = static_cast<std::size_t>(p - 1);
      expect_close(dense.soln[k], sn.soln[k], 1e-12, c.name + " solution vs supernodal");
      expect_close(dense.pivots[k], sn.pivots[k], 1e-12, c.name + " inverse pivot vs supernodal");
      EXPECT_EQ(dense.term(p), sn.term(p)) << c.name;
    }
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j)
        expect_close(dense.fx.s.d(i, j), sn.fx.s.d(i, j), 1e-12, c.name + " factor element");
    for (std::size_t t = 0; t < dense.term_ss.size(); ++t) {
      expect_close(dense.term_ss[t], sn.term_ss[t], 1e-12, c.name + " term sum of squares");
      EXPECT_EQ(dense.term_count[t], sn.term_count[t]) << c.name;
    }
    EXPECT_EQ(dense.a.logdet, sn.a.logdet) << c.name;
  }
}

// Equation 6 has no diagonal but a strong coupling to equation 5 (a constraint equation): its
// position takes equation 5 by an exchange, and a later iteration replays the exchange from the
// order array without a test.
TEST(DenseAbsorber, ZeroPivotIsExchangedAndTheExchangeReplayed) {
  Full m = absorb_test::random_spd(6, absorb_test::random_pattern(6, 0.5, 7), 8);
  for (int32_t j = 2; j <= 6; ++j) m(6, j) = m(j, 6) = 0.0;
  m(6, 6) = 0.0;
  m(6, 5) = m(5, 6) = 1.0;
  m(6, 1) = m(1, 6) = 0.4;
  const auto ref = absorb_test::dense_reference(m, {});
  Absorb r(6, 6, 4000);
  for (int iteration = 1; iteration <= 2; ++iteration) {
    r.a.iteration = iteration;
    ASSERT_EQ(dense_absorb(r, m), 0);
    EXPECT_EQ(r.a.exchanges, 1);
    EXPECT_EQ(r.a.nsing, 0);
    EXPECT_EQ(r.at(6), 5);
    EXPECT_EQ(r.at(5), 6);
    for (int32_t e = 2; e <= 6; ++e)
      expect_close(r.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-10,
                   "iteration " + std::to_string(iteration) + " solution " + std::to_string(e));
    expect_close(r.a.logdet, ref.logdet, 1e-10, "log-determinant");
  }
}

// The pivot test at the base tolerance t = 1e-9 of a first iteration, against t times the
// equation's own diagonal as assembled: equation `pos` is 1 + delta times equation 6 in its
// diagonal, so its pivot is delta once 6 is eliminated (all exact in binary), whatever the scale
// s of its column. A failing pivot takes an exchange partner only in the upper half of the block.
TEST(DenseAbsorber, PivotTestAgainstTheEquationsOwnDiagonal) {
  struct Case {
    std::string name;
    int32_t pos;       // equation whose pivot is tested, coupled to 6
    double delta;      // its pivot before scaling
    double scale;      // of its column
    int32_t partner;   // equation coupled to it by 0.5, 0 for none
    bool singular;
    int32_t exchanges;
  };
  const double below = std::ldexp(1.0, -30), above = std::ldexp(1.0, -29);  // t / 1.07, t * 1.86
  const double small = std::ldexp(1.0, -20), large = std::ldexp(1.0, 20);
  const std::vector<Case> cases = {
      {"pivot below t times the diagonal", 4, below, 1.0, 0, true, 0},
      {"pivot above t times the diagonal", 4, above, 1.0, 0, false, 0},
      {"column in small units, pivot above", 4, above, small, 0, false, 0},
      {"column in small units, pivot below", 4, below, small, 0, true, 0},
      {"column in large units, pivot below", 4, below, large, 0, true, 0},
      {"zero pivot in the upper half takes a partner", 5, 0.0, 1.0, 4, false, 1},
      {"zero pivot in the lower half is singular", 3, 0.0, 1.0, 2, true, 0},
  };
  for (const auto& c : cases) {
    Full m(6);
    m(1, 1) = 50.0;
    for (int32_t i = 2; i <= 6; ++i) {
      m(i, i) = 2.0 + i;
      m(i, 1) = m(1, i) = 0.3 * i;
    }
    m(6, 6) = 1.0;
    m(c.pos, 6) = m(6, c.pos) = c.scale;
    m(c.pos, c.pos) = c.scale * c.scale * (1.0 + c.delta);
    m(c.pos, 1) = m(1, c.pos) = 0.0;
    if (c.partner > 0) m(c.pos, c.partner) = m(c.partner, c.pos) = 0.5;
    for (const bool dense : {true, false}) {
      const std::string name = c.name + (dense ? "" : ", supernodal absorber");
      Absorb r(6, 6, 4000);
      ASSERT_EQ(dense ? dense_absorb(r, m) : r.absorb(m), 0) << name;
      EXPECT_EQ(r.a.exchanges, c.exchanges) << name;
      EXPECT_EQ(r.a.nsing, c.singular ? 1 : 0) << name;
      EXPECT_EQ(r.term(c.pos) < 0, c.singular) << name;
      if (c.singular) {
        EXPECT_EQ(r.soln[static_cast<std::size_t>(c.pos - 1)], 0.0) << name;
      }
    }
  }
}

// The draw over a range of equations: the same deviates on the same factor as the supernodal
// absorber draws them, nothing outside the range.
TEST(DenseAbsorber, RandomDrawAsTheSupernodalAbsorberDrawsIt) {
  const Full m = absorb_test::random_spd(9, absorb_test::random_pattern(9, 0.7, 12), 13);
  std::vector<std::vector<double>> draws;
  for (bool dense : {true, false}) {
    Absorb r(9, 9, 4000);
    std::vector<double> draw(9, -5.0);
    r.a.draw_low = 3;
    r.a.draw_high = 7;
    r.a.draw_variance = 2.0;
    r.a.draw = lumexa::View1<double>(draw.data(), 9);
    mme::seed_draw_stream(lumexa_test::context(), 12345);
    ASSERT_EQ(dense ? dense_absorb(r, m) : r.absorb(m), 0);
    draws.push_back(draw);
  }
  for (int32_t e = 1; e <= 9; ++e) {
    const auto k = static_cast<std::size_t>(e - 1);
    if (e <= 3 || e > 7) {
      EXPECT_EQ(draws[0][k], 0.0) << e;
    } else {
      EXPECT_NE(draws[0][k], 0.0) << e;
    }
    EXPECT_NEAR(draws[0][k], draws[1][k], 1e-12) << e;
  }
}

TEST(DenseAbsorber, ChosenOnlyWhenEveryEquationIsDense) {
  mme::Store st;
  st.n = 10;
  st.ndense = 10;
  st.count = 0;
  EXPECT_TRUE(mme::all_dense(st, true));
  EXPECT_FALSE(mme::all_dense(st, false));  // fixed terms only: the supernodal absorber
  st.ndense = 12;
  st.count = -2;
  EXPECT_TRUE(mme::all_dense(st, false));
  st.ndense = 4;
  st.count = 6;
  EXPECT_FALSE(mme::all_dense(st, true));
}

}  // namespace
