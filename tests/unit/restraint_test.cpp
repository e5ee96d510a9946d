/*
 * Tests update::restrain_parameter, which takes one parameter's proposed step (delta, by
 * reference) and its standard error and returns the restrained new value. It can also rewrite the
 * parameter's code in rgmstr, the context's step size and fields of a RestraintState. An
 * UpdateContext holds spans over per-parameter arrays (gamma, gamcoef, gamlower, gamold, gamprev,
 * tgamma, rgmstr, gamlink) plus stepsz and kept values. The rule applied is chosen by the
 * parameter's type in tgamma and its code in rgmstr, as the case names show for each type.
 */
#include "engine/update/restraint.h"
#include "test_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One parameter in a one-position context, enough for the rules.
struct One {
  // The context's spans point at these members, so a One must not be copied or moved once built;
  // each case builds its own.
  double gamma, gamcoef = 1.0, gamlower = 0.0, gamold, gamprev;
  int32_t tgamma, rgmstr, gamlink = 0;
  std::vector<int32_t> structures;
  update::UpdateContext c;
  // gamold starts equal to the current value, and gamcoef 1, gamlower 0 and gamlink 0 are the
  // defaults every case shares.
  One(double g, int32_t type, int32_t code, double gp) : gamma(g), gamold(g), gamprev(gp), tgamma(type), rgmstr(code) {
    c.ctx = &lumexa_test::context();
    // A single parameter, so the spans all have length 1.
    c.n = c.m = 1;
    c.gamma = {&gamma, 1};
    c.gamcoef = {&gamcoef, 1};
    c.gamlower = {&gamlower, 1};
    c.gamold = {&gamold, 1};
    c.gamprev = {&gamprev, 1};
    c.tgamma = {&tgamma, 1};
    c.rgmstr = {&rgmstr, 1};
    c.gamlink = {&gamlink, 1};
    // A full step; the sign-flip rule can lower it to kept.stepkeep.
    c.stepsz = 1.0;
  }
};

// type goes into tgamma, code into rgmstr, g and gp are the current and previous values, s0 seeds
// RestraintState and lower goes into gamlower; the last two fields are the value and code expected
// back.
struct Case {
  const char* what;
  int32_t type, code;
  double g, gp, delta, se, s0, lower;
  double expected;
  int32_t expected_code;
};

TEST(Restraint, RulesByTypeAndCode) {
  // sqrt(250) rounded to single precision. The expected values below also use 0.3 and 0.1 in
  // single precision (0.30000001192092896, 0.10000000149011612).
  const double r250 = 15.81138801574707;
  // Worked examples: variance 2 with step +100 stops at 2*r250 = 31.62; with step -3 it would
  // cross zero, so it shrinks to 2/r250. Correlation 0.5+0.4 has its step clipped to 0.3, giving
  // 0.8. 0.1-0.3 flips sign and is halved back to -0.1, while 0.2-0.25 = -0.05 stands. A
  // proportion of 0.5 stepping to -0.5 becomes 0.1*0.5. Bounded below at 1, value 2 with step -3
  // goes two thirds of the way to the limit: (2+2)/3.
  const Case cases[] = {
      {"variance grows at most sqrt(250)-fold", 1, 1, 2.0, 2.0, 100.0, 1.0, 1.0, 0, 31.62277603149414, 1},
      {"variance crossing zero with large se", 1, 1, 2.0, 2.0, -3.0, 10.0, 1.0, 0, 2.0 / r250, 1},
      {"variance shrinks at most sqrt(250)-fold", 1, 1, 2.0, 2.0, -1.99, 100.0, 1.0, 0, 2.0 / r250, 1},
      {"tiny variance fixed at boundary", 1, 1, 1e-7, 1e-7, -1.0, 1.0, 1.0, 0, 1e-7 / r250, 7},
      {"small variance held temporarily", 1, 1, 0.001, 0.001, -1.0, 1.0, 1.0, 0, 0.001 / r250, 77},
      {"released variance below 1e-5 fixed", 1, 2, 5e-6, 5e-6, -1.0, 1.0, 1.0, 0, 5e-6 / r250, 7},
      {"correlation step clipped to 0.3", 3, 1, 0.5, 0.5, 0.4, 1.0, 1.0, 0, 0.8, 1},
      {"correlation bounded by (|g|+2)/3", 3, 1, 0.8, 0.8, 0.3, 1.0, 1.0, 0, (2.0 + 0.8) / 3.0, 1},
      {"correlation sign flip halved back", 3, 1, 0.1, 0.1, -0.3, 1.0, 1.0, 0, -0.1, 1},
      {"correlation small sign change accepted", 3, 1, 0.2, 0.2, -0.25, 1.0, 1.0, 0, -0.05, 1},
      {"correlation at 0.995 held at boundary", 3, 1, 0.995, 0.995, 0.001, 1.0, 1.0, 0, 0.995, 7},
      {"proportion above 0.999", 5, 1, 0.9995, 0.9995, 0.01, 1.0, 1.0, 0,
       0.10000000149011612 * 0.9995 + 0.8999099761605263, 7},
      {"proportion below zero", 5, 1, 0.5, 0.5, -1.0, 1.0, 1.0, 0, 0.10000000149011612 * 0.5, 1},
      {"bounded below: two thirds to the limit", 8, 1, 2.0, 2.0, -3.0, 1.0, 1.0, 1.0, (2.0 + 2.0) / 3.0, 1},
      {"covariance crossing zero", 4, 1, 1.0, 1.0, -2.0, 1.0, 1.0, 0, -0.30000001192092896, 1},
      {"negative covariance step clamped", 4, 3, -0.01, -0.01, 5.0, 1.0, 1.0, 0, 0.99, 3},
      {"zero value takes a third", 0, 1, 0.0, 0.0, 0.3, 1.0, 1.0, 0, 0.1, 1},
      {"negative variance goes at most tenfold", 1, 3, -0.5, -0.5, -10.0, 1.0, 1.0, 0, -0.99, 3},
      {"unrestricted crossing zero under small se", 7, 3, 5e-5, 5e-5, -1.0, 1.0, 0.5, 0, -5e-5 * 0.5, 3},
      // A Cholesky or antedependence pivot kept positive: turning negative left its matrix indefinite.
      {"positive factor crossing zero under small se shrinks", 7, 1, 5e-5, 5e-5, -1.0, 1.0, 0.5, 0, 5e-5 / r250, 1},
      {"sqrt(250) shrink wins under a damped step", 7, 3, 0.01, 0.01, -1.0, 1.0, 0.5, 0, 0.01 / r250, 3},
      {"loading moves freely", 6, 1, 0.1, 0.1, 5.0, 1.0, 1.0, 0, 5.1, 1},
  };
  // Each case gets fresh parameter storage and fresh state, so no case sees another's codes or
  // step.
  for (const Case& k : cases) {
    One p(k.g, k.type, k.code, k.gp);
    p.gamlower = k.lower;
    update::RestraintState st;
    st.s0 = k.s0;
    double delta = k.delta;
    // delta is a named local because restrain_parameter may rewrite it.
    const double v = update::restrain_parameter(p.c, 1, 1, delta, k.se, st);
    EXPECT_DOUBLE_EQ(v, k.expected) << k.what;
    // The code is written back through the rgmstr span into the One's own member.
    EXPECT_EQ(p.rgmstr, k.expected_code) << k.what;
  }
}

// A variance of 1e-7 (a twentieth of its standard error) heading for zero is fixed at the boundary
// beside a free variance of 1; beside free variances of 1e-8 (a response in small units) it is held
// for one call only and may turn.
TEST(Restraint, VarianceHeadingForZeroIsReadAgainstTheOtherFreeVariances) {
  // The other parameter's code 4 in the third case keeps it out of the comparison, so 1e-7 is
  // fixed as beside a free 1.
  struct Case {
    const char* what;
    double other;
    int32_t other_code, expected_code;
  } cases[] = {{"beside a free 1", 1.0, 1, 7}, {"beside a free 1e-8", 1e-8, 1, 77}, {"beside a held 1e-8", 1e-8, 4, 7}};
  for (const Case& k : cases) {
    double gamma[2] = {1e-7, k.other}, gamcoef[2] = {1.0, 1.0}, gamlower[2] = {0.0, 0.0}, gamold[2] = {1e-7, k.other},
           gamprev[2] = {1e-7, k.other};
    int32_t tgamma[2] = {1, 1}, rgmstr[2] = {1, k.other_code}, gamlink[2] = {0, 0};
    update::UpdateContext c;
    c.ctx = &lumexa_test::context();
    c.n = c.m = 2;
    c.gamma = {gamma, 2};
    c.gamcoef = {gamcoef, 2};
    c.gamlower = {gamlower, 2};
    c.gamold = {gamold, 2};
    c.gamprev = {gamprev, 2};
    c.tgamma = {tgamma, 2};
    c.rgmstr = {rgmstr, 2};
    c.gamlink = {gamlink, 2};
    c.stepsz = 1.0;
    update::RestraintState st;
    double delta = -1.0;
    // In every case the value shrinks by the same sqrt(250) factor; only the code left in rgmstr
    // differs.
    EXPECT_DOUBLE_EQ(update::restrain_parameter(c, 1, 1, delta, 2e-6, st), 1e-7 / 15.81138801574707) << k.what;
    EXPECT_EQ(rgmstr[0], k.expected_code) << k.what;
  }
}

// When a variance is fixed at the boundary, gamold is set to the returned value.
TEST(Restraint, BoundaryFixKeepsValueForSecondPass) {
  One p(1e-7, 1, 1, 1e-7);
  update::RestraintState st;
  double delta = -1.0;
  const double v = update::restrain_parameter(p.c, 1, 1, delta, 1.0, st);
  EXPECT_DOUBLE_EQ(p.gamold, v);
}

// A correlation whose step flips its sign sets the context's step size to kept.stepkeep.
TEST(Restraint, CorrelationSignFlipFallsBackToStepKeep) {
  One p(0.1, 3, 1, 0.1);
  p.c.kept.stepkeep = 0.37;
  p.c.stepsz = 1.0;
  update::RestraintState st;
  double delta = -0.3;
  update::restrain_parameter(p.c, 1, 1, delta, 1.0, st);
  EXPECT_DOUBLE_EQ(p.c.stepsz, 0.37);
}

// With a structure descriptor marking this parameter as the first of model code 3, st.bounded is
// set and delta itself is clipped to single-precision 0.3.
TEST(Restraint, BoundedCorrelationStructureClampsTheStepItself) {
  One p(0.2, 3, 1, 0.2);
  std::vector<int32_t> desc(15, 0);
  desc[2] = 3;  // model code 3
  desc[3] = 1;  // first parameter
  p.c.structures = {desc.data(), 15, 1};
  update::RestraintState st;
  double delta = 0.5;
  update::restrain_parameter(p.c, 1, 1, delta, 1.0, st);
  EXPECT_TRUE(st.bounded);
  EXPECT_DOUBLE_EQ(delta, 0.30000001192092896);
  // Without the structure the step itself is left as it was.
  One q(0.2, 3, 1, 0.2);
  update::RestraintState st2;
  double d2 = 0.5;
  update::restrain_parameter(q.c, 1, 1, d2, 1.0, st2);
  EXPECT_DOUBLE_EQ(d2, 0.5);
}

// For a loading, st.rho records the step against the 0.3 limit: 0.9 / 0.3 = 3.
TEST(Restraint, LoadingRatioTracksLargestMove) {
  One p(0.1, 6, 1, 0.1);
  update::RestraintState st;
  double delta = 0.9;
  update::restrain_parameter(p.c, 1, 1, delta, 1.0, st);
  EXPECT_DOUBLE_EQ(st.rho, 0.9 / 0.30000001192092896);
}

}  // namespace
