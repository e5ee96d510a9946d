#include "engine/update/parameter_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_rows.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/iteration/centred_frame.h"
#include "engine/update/update_listing.h"
#include "engine/update/us_em.h"
#include "test_context.h"

namespace {

// Descriptor of a 2 x 2 US structure (model code 9, 3 parameters from parameter 1).
std::vector<int32_t> us2_descriptor() {
  std::vector<int32_t> desc(15, 0);
  desc[0] = 2;
  desc[1] = 3;
  desc[2] = 9;
  desc[3] = 1;
  desc[14] = 1;
  return desc;
}

using update::UpdateContext;

using dense_rows::Dense;
using dense_rows::inverse;

std::vector<double> times(const Dense& a, const std::vector<double>& x) {
  std::vector<double> y(a.size(), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < x.size(); ++j) y[i] += a[i][j] * x[j];
  return y;
}

// Owns every array of one update context; parameter k sits at AI position k.
struct Fixture {
  int32_t n, m;
  std::vector<double> gamma, gamcoef, gamlower, ai, score, work_ai, folded_ai, step, tol, gamold, gamentry,
      gamprev, forms, ai_copy, saved_ai, saved_vec;
  std::vector<int32_t> tgamma, rgmstr, gamlink, aimap, structures, updctl;
  UpdateContext c;

  Fixture(const Dense& a, std::vector<double> u, std::vector<double> g, std::vector<int32_t> types,
          std::vector<int32_t> codes, int32_t nstruc_rows = 15, std::vector<int32_t> struc = {})
      : n(static_cast<int32_t>(g.size())), m(static_cast<int32_t>(g.size())) {
    c.ctx = &lumexa_test::context();
    const std::size_t np = static_cast<std::size_t>(m) * (m + 1) / 2;
    gamma = g;
    gamcoef.assign(n, 1.0);
    gamlower.assign(n, 0.0);
    ai.assign(np, 0.0);
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= j; ++i) ai[lumexa::packed_index(i, j) - 1] = a[i - 1][j - 1];
    score = u;
    work_ai.assign(np + m, 0.0);
    folded_ai.assign(np, 0.0);
    step.assign(m, 0.0);
    tol.assign(2 * m + n, 0.0);
    gamold.assign(n, 0.0);
    gamentry.assign(n, 0.0);
    gamprev = g;
    ai_copy.assign(np, 0.0);
    saved_ai.assign(np, 0.0);
    saved_vec.assign(2 * n, 0.0);
    tgamma = types;
    rgmstr = codes;
    gamlink.assign(n, 0);
    aimap.assign(2 * n, 0);
    for (int32_t k = 1; k <= n; ++k) {
      aimap[2 * (k - 1)] = k;
      aimap[2 * (k - 1) + 1] = k;
    }
    structures = struc;
    forms.assign(struc.size() / nstruc_rows + 1, 0.0);
    updctl = {0, 0, 0, 0};
    const int64_t nstruc = static_cast<int64_t>(struc.size()) / nstruc_rows;
    c.n = n;
    c.m = m;
    c.gamma = {gamma.data(), n};
    c.tgamma = {tgamma.data(), n};
    c.rgmstr = {rgmstr.data(), n};
    c.gamlink = {gamlink.data(), n};
    c.gamcoef = {gamcoef.data(), n};
    c.gamlower = {gamlower.data(), n};
    c.aimap = {aimap.data(), 2, n};
    c.ai = {ai.data(), static_cast<int64_t>(np)};
    c.score = {score.data(), m};
    c.work_ai = {work_ai.data(), static_cast<int64_t>(np + m)};
    c.folded_ai = {folded_ai.data(), static_cast<int64_t>(np)};
    c.step = {step.data(), m};
    c.tol = {tol.data(), static_cast<int64_t>(tol.size())};
    c.gamold = {gamold.data(), n};
    c.gamentry = {gamentry.data(), n};
    c.gamprev = {gamprev.data(), n};
    c.structures = {structures.empty() ? nullptr : structures.data(), nstruc_rows, nstruc};
    c.forms = {forms.data(), nstruc};
    c.ai_copy = {ai_copy.data(), static_cast<int64_t>(np)};
    c.saved_ai = {saved_ai.data(), static_cast<int64_t>(np)};
    c.saved_vec = {saved_vec.data(), 2 * n};
    c.updctl = {updctl.data(), 4};
    c.iteration = 2;
    c.progress = 1.0;
  }
  double inv(int32_t i, int32_t j) const { return ai[lumexa::packed_index(i, j) - 1]; }
};

Dense kAi3 = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.25}, {0.5, 0.25, 2.0}};

TEST(ParameterUpdate, NewtonStepAndInverseMatchDenseSolve) {
  const std::vector<double> u = {0.4, -0.3, 0.2};
  Fixture f(kAi3, u, {5.0, 6.0, 7.0}, {1, 1, 1}, {1, 1, 1});
  update::w6vupd(f.c);
  const Dense vinv = inverse(kAi3);
  const std::vector<double> d = times(vinv, u);
  for (int32_t i = 1; i <= 3; ++i) {
    EXPECT_NEAR(f.gamma[i - 1], f.gamentry[i - 1] + d[i - 1], 1e-14) << i;
    EXPECT_NEAR(f.step[i - 1], d[i - 1], 1e-14) << i;
    for (int32_t j = 1; j <= 3; ++j) EXPECT_NEAR(f.inv(i, j), vinv[i - 1][j - 1], 1e-14) << i << j;
  }
  EXPECT_EQ(f.c.pass_count, 0);
  EXPECT_EQ(f.c.updctl(2), 1000);
  // Convergence measure: nearest integer to |change| * 100 / sqrt(inverse diagonal).
  int32_t largest = 0;
  for (int i = 0; i < 3; ++i)
    largest = std::max<int32_t>(largest, std::lround(std::fabs(d[i]) * 100.0 / std::sqrt(vinv[i][i])));
  EXPECT_EQ(f.c.largest_change, largest);
  EXPECT_DOUBLE_EQ(f.c.param_count, 3.0);
  for (int32_t k = 1; k <= 3; ++k) EXPECT_EQ(f.rgmstr[k - 1], 1);
}

// An intercept-and-slope matrix (parameters 1..3) updated in the frame of its covariate about c
// in units of its spread s: the Newton step and the inverse AI matrix are those of the user's
// frame, the folded AI and the scores come back unchanged, whatever the shift and the spread.
TEST(ParameterUpdate, CentredSlopeFrameGivesTheUsersNewtonStepAndInverse) {
  const Dense a = {{4.0, 1.0, 0.5, 0.2}, {1.0, 3.0, 0.25, 0.1}, {0.5, 0.25, 2.0, 0.3}, {0.2, 0.1, 0.3, 5.0}};
  const std::vector<double> u = {0.04, -0.03, 0.02, 0.05};
  const Dense vinv = inverse(a);
  const std::vector<double> d = times(vinv, u);
  for (const auto& [c, s] : std::vector<std::pair<double, double>>{{3.0, 1.0}, {-2.5, 1.0}, {3.0, 0.5}, {-2.5, 4.0}}) {
    Fixture f(a, u, {5.0, 1.0, 2.0, 1.0}, {2, 4, 2, 1}, {1, 3, 1, 1});
    lumexa::CentredSlope b;
    b.k11 = 1;
    b.k21 = 2;
    b.k22 = 3;
    b.c = c;
    b.s = s;
    f.c.centred.push_back(b);
    update::w6vupd(f.c);
    for (int32_t i = 1; i <= 4; ++i) {
      EXPECT_NEAR(f.gamma[i - 1], f.gamentry[i - 1] + d[i - 1], 1e-12) << c << ' ' << i;
      EXPECT_NEAR(f.score[i - 1], u[i - 1], 1e-12) << c << ' ' << i;
      for (int32_t j = 1; j <= 4; ++j) {
        EXPECT_NEAR(f.inv(i, j), vinv[i - 1][j - 1], 1e-12) << c << ' ' << i << j;
        if (i <= j) {
          EXPECT_NEAR(f.folded_ai[lumexa::packed_index(i, j) - 1], a[i - 1][j - 1], 1e-12) << c << ' ' << i << j;
        }
      }
    }
    EXPECT_EQ(f.c.pass_count, 0) << c;
  }
}

// A 4 x 4 matrix over two intercept-and-slope pairs (parameters 1..10) and one other parameter,
// updated in the frame of the covariate about c in units of its spread s, one record per pair and
// one for the block between them: the user's Newton step and inverse AI, the folded AI and the
// scores back unchanged, with the intercepts leading or the slopes.
TEST(ParameterUpdate, PairsFrameGivesTheUsersNewtonStepAndInverse) {
  const int32_t n = 11;
  Dense a(n, std::vector<double>(n, 0.0));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) a[i][j] = (i == j ? 6.0 + i : 0.0) + 0.3 / (1.0 + i + j) * ((i * j) % 2 ? -1.0 : 1.0);
  std::vector<double> u(n);
  for (int32_t i = 0; i < n; ++i) u[i] = 0.01 * ((i % 3) - 1.0) + 0.002 * i;
  const Dense vinv = inverse(a);
  const std::vector<double> d = times(vinv, u);
  // Rows (i1, i2, s1, s2): variances at packed 1, 3, 6, 10; the rest covariances.
  std::vector<double> g = {5.0, 0.5, 4.0, 0.3, 0.2, 2.0, 0.1, 0.4, 0.3, 3.0, 1.0};
  std::vector<int32_t> types(n, 4), codes(n, 3);
  for (int32_t k : {1, 3, 6, 10, 11}) {
    types[k - 1] = 2;
    codes[k - 1] = 1;
  }
  for (const auto& [c, s] : std::vector<std::pair<double, double>>{{3.0, 1.0}, {-2.5, 0.5}, {1.5, 4.0}})
    for (const bool slope_first : {false, true}) {
      SCOPED_TRACE(std::to_string(c) + (slope_first ? " slope first" : " intercept first"));
      Fixture f(a, u, g, types, codes);
      f.c.centred = centred_frame::pair_records(1, 4, slope_first, c, s);
      update::w6vupd(f.c);
      for (int32_t i = 1; i <= n; ++i) {
        EXPECT_NEAR(f.gamma[i - 1], f.gamentry[i - 1] + d[i - 1], 1e-12) << i;
        EXPECT_NEAR(f.score[i - 1], u[i - 1], 1e-12) << i;
        for (int32_t j = i; j <= n; ++j) {
          EXPECT_NEAR(f.inv(i, j), vinv[i - 1][j - 1], 1e-12) << i << ' ' << j;
          EXPECT_NEAR(f.folded_ai[lumexa::packed_index(i, j) - 1], a[i - 1][j - 1], 1e-11) << i << ' ' << j;
        }
      }
      EXPECT_EQ(f.c.pass_count, 0);
    }
}

// The copies the EM updates read are the user's: a moved block's are taken into its frame,
// x <- T x and P <- T P T' with T = [[1, c], [0, s]] in the order (intercept, slope) and
// [[s, 0], [c, 1]] in the order (slope, intercept); a block the update did not move, or another
// structure, keeps them.
TEST(ParameterUpdate, EmCopiesMoveIntoTheCentredFrame) {
  const double c = 2005.0, s = 9.0;
  const double x0[2] = {0.3, -0.002}, p0[3] = {4.0, -0.001, 2e-6};
  for (const bool slope_first : {false, true}) {
    SCOPED_TRACE(slope_first ? "slope first" : "intercept first");
    UpdateContext u;
    u.ctx = &lumexa_test::context();
    u.n = 3;
    update::MovedBlock mb;
    mb.size = 3;
    mb.ks = slope_first ? std::array<int32_t, 4>{3, 2, 1, 0} : std::array<int32_t, 4>{1, 2, 3, 0};
    mb.c = c;
    mb.s = s;
    mb.slope_first = slope_first;
    u.moved.push_back(mb);
    const double T[2][2] = {{slope_first ? s : 1.0, slope_first ? 0.0 : c},
                            {slope_first ? c : 0.0, slope_first ? 1.0 : s}};
    const double P[2][2] = {{p0[0], p0[1]}, {p0[1], p0[2]}};
    double x[2] = {x0[0], x0[1]}, pev[3] = {p0[0], p0[1], p0[2]};
    update::copy_into_frame(u, 1, 2, x, pev);
    double TP[2][2] = {}, TPT[2][2] = {};
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(x[i], T[i][0] * x0[0] + T[i][1] * x0[1], 1e-12) << i;
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) TP[i][j] += T[i][k] * P[k][j];
    }
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) TPT[i][j] += TP[i][k] * T[j][k];
    const double scale = std::max(std::fabs(TPT[0][0]), std::fabs(TPT[1][1]));
    EXPECT_NEAR(pev[0], TPT[0][0], 1e-12 * scale);
    EXPECT_NEAR(pev[1], TPT[1][0], 1e-12 * scale);
    EXPECT_NEAR(pev[2], TPT[1][1], 1e-12 * scale);
    double y[2] = {x0[0], x0[1]}, q[3] = {p0[0], p0[1], p0[2]};
    update::copy_into_frame(u, 4, 2, y, q);
    u.moved.clear();
    update::copy_into_frame(u, 1, 2, y, q);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(y[i], x0[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q[i], p0[i]);
  }
}

// The slope's variance of an uncorrelated intercept and slope (parameter 2) updated as q times
// itself: the user's Newton step and inverse AI, the folded AI and the scores unchanged.
TEST(ParameterUpdate, ScaledSlopeVarianceGivesTheUsersNewtonStepAndInverse) {
  const std::vector<double> u = {0.04, -0.03, 0.02};
  const Dense vinv = inverse(kAi3);
  const std::vector<double> d = times(vinv, u);
  for (double q : {4e6, 0.25}) {
    Fixture f(kAi3, u, {5.0, 6.0, 7.0}, {2, 2, 1}, {1, 1, 1});
    lumexa::CentredSlope b;
    b.k22 = 2;
    b.q = q;
    f.c.centred.push_back(b);
    update::w6vupd(f.c);
    for (int32_t i = 1; i <= 3; ++i) {
      EXPECT_NEAR(f.gamma[i - 1], f.gamentry[i - 1] + d[i - 1], 1e-12) << q << ' ' << i;
      EXPECT_NEAR(f.score[i - 1], u[i - 1], 1e-12) << q << ' ' << i;
      for (int32_t j = i; j <= 3; ++j) {
        EXPECT_NEAR(f.inv(i, j), vinv[i - 1][j - 1], 1e-12) << q << ' ' << i << j;
        EXPECT_NEAR(f.folded_ai[lumexa::packed_index(i, j) - 1], kAi3[i - 1][j - 1], 1e-12) << q << ' ' << i << j;
      }
    }
  }
}

// A slope variance of 1e-10 on years (q = 4e6) is a share of 4e-4 of a record's variance: not
// on the boundary; unscaled, the same value is held there.
TEST(ParameterUpdate, BoundaryFloorReadsTheScaledSlopeVariance) {
  for (double q : {4e6, 0.0}) {
    Fixture f({{4.0, 0.0}, {0.0, 1e16}}, {0.0, 0.0}, {1.0, 1e-10}, {2, 2}, {1, 1});
    lumexa::CentredSlope b;
    b.k22 = 2;
    b.q = q;
    if (q > 0.0) f.c.centred.push_back(b);
    update::w6vupd(f.c);
    EXPECT_EQ(f.rgmstr[1], q > 0.0 ? 1 : 7) << q;
  }
}

// A variance of 1e-10 is at zero beside the residual scale of 1, but not beside residual variances
// of 4e-9 in the response's own units (residual sections of a response in units of 1e-4). Without
// another free variance the limit stays absolute.
TEST(ParameterUpdate, VarianceNearZeroIsReadAgainstTheOtherFreeVariances) {
  struct Case {
    const char* what;
    double other;
    int32_t other_code;
    int32_t expected;
  } cases[] = {{"beside a free 1", 1.0, 1, 7}, {"beside a free 4e-9", 4e-9, 1, 1}, {"beside a held 4e-9", 4e-9, 4, 7}};
  for (const Case& k : cases) {
    Fixture f({{1e18, 0.0}, {0.0, 1e18}}, {0.0, 0.0}, {k.other, 1e-10}, {1, 2}, {k.other_code, 1});
    update::w6vupd(f.c);
    EXPECT_EQ(f.rgmstr[1], k.expected) << k.what;
  }
}

// An intercept variance (1) and a scaled slope variance (2) that trade almost one for one: the
// intercept's Newton step crosses zero and is restrained; the slope's step is then the one given
// that restrained change, (u2 - A21 d1) / A22, not the unrestrained step of the pair (+99.5, which
// the growth cap would hold at sqrt(250) times its value).
TEST(ParameterUpdate, ScaledSlopeStepsAgainstItsInterceptsRestrainedChange) {
  const Dense a = {{100.0, 99.9}, {99.9, 100.0}};
  const std::vector<double> u = {-10.0, 9.9};
  Fixture f(a, u, {0.5, 0.5}, {2, 2}, {1, 1});
  lumexa::CentredSlope b;
  b.k11 = 1;
  b.k22 = 2;
  b.q = 1.0;
  f.c.centred.push_back(b);
  update::w6vupd(f.c);
  const double d1 = f.gamma[0] - 0.5;
  EXPECT_LT(f.gamma[0], 0.5 / 10.0);
  EXPECT_GT(f.gamma[0], 0.0);
  EXPECT_NEAR(f.gamma[1], 0.5 + (u[1] - a[1][0] * d1) / a[1][1], 1e-12);
}

TEST(ParameterUpdate, StepSizeTwoScalesLikeHalfAndRecoversAboveOne) {
  const std::vector<double> u = {0.4, -0.3, 0.2};
  Fixture f(kAi3, u, {5.0, 6.0, 7.0}, {1, 1, 1}, {1, 1, 1});
  f.c.stepsz = 2.0;
  update::w6vupd(f.c);
  const std::vector<double> d = times(inverse(kAi3), u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.step[i], 0.5 * d[i], 1e-14);
  EXPECT_EQ(f.c.updctl(2), 500);
  EXPECT_DOUBLE_EQ(f.c.stepsz, 1.0 / std::sqrt(0.5));
}

TEST(ParameterUpdate, StepSizeRecovery) {
  struct Case {
    double stepsz;
    int32_t slow;
    double expected;
  } cases[] = {
      {0.75, 0, 1.0},                                           // t > 0.7
      {0.6, 0, 1.0},                                            // t >= 0.51, one pass, small change
      {0.5, 0, std::sqrt(0.5)},                                 // below 0.51
      {0.5, 2, 0.5 + static_cast<double>(0.1f / 2.0f)},         // slow recovery in single precision
      {4.0, 0, 1.0 / std::sqrt(0.25)},                          // keeps its side of 1
  };
  for (const Case& k : cases) {
    Fixture f({{1.0}}, {0.0}, {5.0}, {1}, {1});
    f.c.iteration = 3;
    f.c.progress = 1.0;
    f.c.updctl(4) = -1;
    f.c.stepsz = k.stepsz;
    f.c.slow = k.slow;
    update::w6vupd(f.c);
    EXPECT_DOUBLE_EQ(f.c.stepsz, k.expected) << k.stepsz << " slow " << k.slow;
  }
}

TEST(ParameterUpdate, LoadingsInflationTransitions) {
  struct Case {
    int32_t iteration;
    int32_t ifpct;
    double progress;
    int32_t expected;
    bool damped;
  } cases[] = {
      {1, 9, -10.0, 9, false}, {2, 0, -0.5, 7, false}, {2, 0, -5.0, 3, true},  {2, 8, -5.0, 10, true},
      {2, 0, 0.0, 7, false},   {2, 3, 5.0, 2, false},  {2, 4, 5.0, 2, false},  {2, 3, 5.1, 2, false},
      {2, 50, -6.0, 50, true}, {2, 48, -6.0, 50, true}, {2, -1, -10.0, -1, false},
  };
  for (const Case& k : cases) {
    Fixture f({{1.0}}, {0.0}, {5.0}, {1}, {1});
    f.c.iteration = k.iteration;
    f.c.updctl(4) = k.ifpct;
    f.c.progress = k.progress;
    f.c.stepsz = 1.0;
    update::w6vupd(f.c);
    EXPECT_EQ(f.c.updctl(4), k.expected) << k.ifpct << " at " << k.progress;
    // A damped step (0.5) recovers to sqrt(0.5); an undamped one stays at 1.
    EXPECT_DOUBLE_EQ(f.c.stepsz, k.damped ? std::sqrt(0.5) : 1.0) << k.ifpct << " at " << k.progress;
    if (k.iteration == 1) {
      EXPECT_DOUBLE_EQ(f.c.kept.stepkeep, 1.0);
    }
  }
}

TEST(ParameterUpdate, MultiplierAtUnchangedOnePercentTendsToOne) {
  lumexa::UpdateKeep kept;
  kept.multkeep = 1.1;
  double expected = 1.1;
  for (int it = 0; it < 12; ++it) {
    Fixture f({{1.0}}, {0.0}, {5.0}, {1}, {1});
    f.c.kept = kept;
    f.c.updctl(4) = 1;
    f.c.progress = 10.0;  // (3*1 + 1)/4 = 1: unchanged
    update::w6vupd(f.c);
    kept = f.c.kept;
    expected = expected > 1.0019999742507935 ? (expected + 1.001) * 0.5 : (expected + 1.0001) * 0.5;
    EXPECT_DOUBLE_EQ(kept.multkeep, expected) << it;
  }
  EXPECT_LT(kept.multkeep, 1.0019999742507935);
}

TEST(ParameterUpdate, KeptValuesBelongToTheCallersContext) {
  // Two contexts: what one call leaves in its context never reaches the other.
  Fixture a({{1.0}}, {0.0}, {5.0}, {1}, {1});
  Fixture b({{1.0}}, {0.0}, {5.0}, {1}, {1});
  a.c.kept.multkeep = 1.5;
  a.c.updctl(4) = 1;
  a.c.progress = 10.0;
  b.c.updctl(4) = 1;
  b.c.progress = 10.0;
  update::w6vupd(a.c);
  update::w6vupd(b.c);
  EXPECT_DOUBLE_EQ(a.c.kept.multkeep, (1.5 + 1.001) * 0.5);
  EXPECT_DOUBLE_EQ(b.c.kept.multkeep, (1.0 + 1.0001) * 0.5);
}

TEST(ParameterUpdate, CollinearPairMakesLaterParameterSingular) {
  Fixture f({{1.0, 1.0}, {1.0, 1.0}}, {0.5, 0.2}, {5.0, 5.0}, {1, 1}, {1, 1});
  update::w6vupd(f.c);
  EXPECT_EQ(f.rgmstr[1], 6);
  EXPECT_EQ(f.c.ifault, -1);
  EXPECT_EQ(f.c.updctl(1), 1);
  EXPECT_DOUBLE_EQ(f.gamma[0], 5.5);
  EXPECT_DOUBLE_EQ(f.gamma[1], 5.0);
  EXPECT_DOUBLE_EQ(f.inv(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(f.inv(1, 2), 0.0);
  EXPECT_DOUBLE_EQ(f.inv(2, 2), 0.0);
}

TEST(ParameterUpdate, VarianceWithoutCurvatureFallingTowardZeroMovesToItsBoundary) {
  // The ratio's AI row is zero (its fitted effects are nil at any value) and its score falls: it
  // is not singular but moves down by the restraint while the residual variance takes its step.
  Fixture f({{2.0, 0.0}, {0.0, 0.0}}, {0.5, -3.0}, {1.0, 0.1}, {1, 2}, {1, 1});
  update::w6vupd(f.c);
  EXPECT_NE(f.rgmstr[1], 6);
  EXPECT_EQ(f.c.ifault, 0);
  EXPECT_EQ(f.c.updctl(1), 0);
  EXPECT_DOUBLE_EQ(f.gamma[0], 1.25);
  EXPECT_DOUBLE_EQ(f.gamma[1], 0.1 / 15.81138801574707);
}

TEST(ParameterUpdate, ZeroCurvatureStaysSingularUnlessAVarianceFalls) {
  struct Case {
    const char* what;
    double score;
    int32_t type;
    double value;
  };
  const Case cases[] = {{"rising score", 3.0, 2, 0.1}, {"correlation", -3.0, 3, 0.1}};
  for (const Case& k : cases) {
    Fixture f({{2.0, 0.0}, {0.0, 0.0}}, {0.5, k.score}, {1.0, k.value}, {1, k.type}, {1, 1});
    update::w6vupd(f.c);
    EXPECT_EQ(f.rgmstr[1], 6) << k.what;
    EXPECT_EQ(f.c.updctl(1), 1) << k.what;
    EXPECT_DOUBLE_EQ(f.gamma[1], k.value) << k.what;
  }
}

TEST(ParameterUpdate, IndefinitePairWarnsAndStaysWithoutInflation) {
  error_handler_type::reset(lumexa_test::context().einfo, true);
  const Dense a = {{1.0, 2.0}, {2.0, 1.0}};
  Fixture f(a, {0.01, 0.02}, {5.0, 5.0}, {1, 1}, {1, 1});
  f.c.updctl(4) = -1;
  update::w6vupd(f.c);
  const std::vector<double> d = times(inverse(a), {0.01, 0.02});
  EXPECT_NEAR(f.gamma[0], 5.0 + d[0], 1e-14);
  EXPECT_NEAR(f.gamma[1], 5.0 + d[1], 1e-14);
  ASSERT_GE(lumexa_test::context().einfo.count, 1);
  EXPECT_EQ(lumexa_test::context().einfo.text(1), "AI matrix negative definite! diag increased!");
  EXPECT_EQ(lumexa_test::context().einfo.type(1), error_handler_type::kWarning);
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

TEST(ParameterUpdate, FixedParameterHasNoStepAndNoInverse) {
  Fixture f(kAi3, {0.4, -0.3, 0.2}, {5.0, 6.0, 7.0}, {1, 1, 1}, {1, 4, 1});
  update::w6vupd(f.c);
  const Dense sub = {{4.0, 0.5}, {0.5, 2.0}};
  const std::vector<double> d = times(inverse(sub), {0.4, 0.2});
  EXPECT_NEAR(f.gamma[0], 5.0 + d[0], 1e-14);
  EXPECT_DOUBLE_EQ(f.gamma[1], 6.0);
  EXPECT_NEAR(f.gamma[2], 7.0 + d[1], 1e-14);
  EXPECT_DOUBLE_EQ(f.score[1], 0.0);
  for (int32_t j = 1; j <= 3; ++j) EXPECT_DOUBLE_EQ(f.inv(2, j), 0.0);
  EXPECT_NEAR(f.inv(1, 3), inverse(sub)[0][1], 1e-14);
}

TEST(ParameterUpdate, LinkedParameterFoldsIntoItsPartner) {
  // gamma2 = 2 gamma1: the free direction is t = (1, 2) with AI t'At and score t'U.
  const Dense a = {{4.0, 1.0}, {1.0, 3.0}};
  Fixture f(a, {0.4, 0.1}, {5.0, 10.0}, {1, 1}, {1, 1});
  f.gamlink[1] = 1;
  f.gamcoef[1] = 2.0;
  update::w6vupd(f.c);
  const double ait = 4.0 + 2.0 * 2.0 * 1.0 + 4.0 * 3.0;
  const double delta = (0.4 + 2.0 * 0.1) / ait;
  EXPECT_NEAR(f.gamma[0], 5.0 + delta, 1e-14);
  EXPECT_NEAR(f.gamma[1], 2.0 * f.gamma[0], 1e-14);
  EXPECT_EQ(f.rgmstr[1], 5);
  EXPECT_NEAR(f.inv(1, 1), 1.0 / ait, 1e-14);
  EXPECT_NEAR(f.inv(1, 2), 2.0 / ait, 1e-14);
  EXPECT_NEAR(f.inv(2, 2), 4.0 / ait, 1e-14);
}

TEST(ParameterUpdate, RestrainedParameterIsHeldAndOthersSolveAgain) {
  // Parameter 1 wants +100 from 2.0 and stops at 2 * sqrt(250); parameter 2 is re-solved with 1
  // held at that value.
  const Dense a = {{0.01, -0.002}, {-0.002, 0.05}};
  const std::vector<double> u = {1.0, 0.01};
  Fixture f(a, u, {2.0, 3.0}, {1, 1}, {1, 1});
  update::w6vupd(f.c);
  EXPECT_DOUBLE_EQ(f.gamma[0], 31.62277603149414);
  const double d1 = f.gamma[0] - 2.0;
  EXPECT_NEAR(f.gamma[1], 3.0 + (u[1] - a[1][0] * d1) / a[1][1], 1e-12);
  EXPECT_EQ(f.c.pass_count, 1);
  EXPECT_EQ(f.rgmstr[0], 51);  // held; the driver decides when to bring it back
  // The inverse returned is that of the first pass.
  const Dense vinv = inverse(a);
  EXPECT_NEAR(f.inv(1, 2), vinv[0][1], 1e-10);
}

TEST(ParameterUpdate, TemporaryFixGoesTo2ThenTo1) {
  Fixture f({{1.0}}, {-1.0}, {0.001}, {1}, {1});
  update::w6vupd(f.c);
  EXPECT_DOUBLE_EQ(f.gamma[0], 0.001 / 15.81138801574707);
  EXPECT_EQ(f.rgmstr[0], 2);
  EXPECT_GE(f.c.largest_change, 100);
  // Next iteration: free again, and code 2 becomes 1 at the end of that call.
  Fixture g({{1.0}}, {0.0001}, {f.gamma[0]}, {1}, {2});
  g.c.iteration = 3;
  update::w6vupd(g.c);
  EXPECT_EQ(g.rgmstr[0], 1);
  EXPECT_NEAR(g.gamma[0], f.gamma[0] + 0.0001, 1e-15);
}

TEST(ParameterUpdate, TinyPositiveValueBecomesBoundaryBeforeUpdate) {
  // With a score pointing out of the parameter space the variance stays on the boundary (its
  // share of the likelihood, 1e-10, is already negligible).
  Fixture f({{1.0}}, {-1.0}, {1e-10}, {1}, {1});
  update::w6vupd(f.c);
  EXPECT_EQ(f.rgmstr[0], 7);
  EXPECT_DOUBLE_EQ(f.gamma[0], 1e-10);
}

TEST(ParameterUpdate, BoundaryVarianceIsHeldCloserToZeroByAnOutwardScore) {
  // Pointing outwards, the value is brought down until score times value is 1e-10, but not below
  // 1e-10, where the score would be the rounding of its terms. A negligible inward score and a
  // value not far inside its standard error leave it where it is.
  struct Case {
    double gamma, score, out;
  };
  for (const Case& cs : {Case{1e-8, -50.0, 1e-10}, Case{1e-9, -0.5, 2e-10}, Case{1e-10, -1e3, 1e-10},
                         Case{1e-10, 1e-5, 1e-10}, Case{0.5, 2.0, 0.5}}) {
    SCOPED_TRACE(cs.gamma);
    Fixture f({{1.0}}, {cs.score}, {cs.gamma}, {1}, {7});
    update::w6vupd(f.c);
    EXPECT_EQ(f.rgmstr[0], 7);
    EXPECT_DOUBLE_EQ(f.gamma[0], cs.out);
  }
}

// A free variance, a held one whose score points inwards and a held one whose score points
// outwards, in a fit that has settled: the last step was predicted to gain, and gained, 1e-5.
struct Held3 : Fixture {
  Held3() : Fixture({{2.0, 0.1, 0.0}, {0.1, 1.0, 0.0}, {0.0, 0.0, 1.0}}, {0.0, 1.0, -1.0}, {2.0, 1e-10, 1e-10},
                    {1, 1, 1}, {1, 7, 7}) {
    c.iteration = 5;
    c.progress = 1e-5;
    c.kept.predicted_gain = 1e-5;
    c.loglik = -100.0;
  }
  // The next call, from what this one left, at log-likelihood `loglik`.
  void next(const Fixture& from, double loglik) {
    std::copy(from.gamma.begin(), from.gamma.end(), gamma.begin());
    std::copy(from.rgmstr.begin(), from.rgmstr.end(), rgmstr.begin());
    std::copy(from.gamprev.begin(), from.gamprev.end(), gamprev.begin());
    c.kept = from.c.kept;
    c.iteration = from.c.iteration + 1;
    c.loglik = loglik;
  }
};

TEST(ParameterUpdate, AHeldVarianceIsFreedOnTrialOnlyOnceTheOthersHaveSettled) {
  // On trial it moves a third of its own Newton step (1/3) and nothing else moves.
  Held3 f;
  update::w6vupd(f.c);
  EXPECT_EQ(f.c.kept.trial.param, 2);
  EXPECT_EQ(f.rgmstr, (std::vector<int32_t>{1, 1, 7}));
  EXPECT_EQ(f.gamma[0], 2.0);
  EXPECT_DOUBLE_EQ(f.gamma[1], 1.0 / 3.0);
  EXPECT_GE(f.c.largest_change, 2);

  // Not settled (the last step still gained much), or too late in the fit for a likelihood to
  // judge it: held, and while it waits the fit is not converged.
  for (int way : {0, 1}) {
    SCOPED_TRACE(way);
    Held3 g;
    if (way == 0) g.c.progress = 0.5;
    if (way == 1) g.c.may_free = false;
    update::w6vupd(g.c);
    EXPECT_EQ(g.c.kept.trial.param, 0);
    EXPECT_EQ(g.rgmstr[1], 7);
    EXPECT_EQ(g.gamma[1], 1e-10);
    EXPECT_EQ(g.c.largest_change >= 2, way == 0);
  }
}

TEST(ParameterUpdate, ATrialThatRaisesTheLikelihoodStandsAndOneThatDoesNotIsUndone) {
  Held3 f;
  update::w6vupd(f.c);
  ASSERT_EQ(f.c.kept.trial.param, 2);

  Held3 up;
  up.next(f, -99.99);
  update::w6vupd(up.c);
  EXPECT_EQ(up.c.kept.trial.param, 0);
  EXPECT_EQ(up.rgmstr[1], 1);
  EXPECT_TRUE(up.c.kept.refused.empty());

  // The trial's likelihood no higher: every value, code and previous value as before the trial,
  // and the variance stays held while the same variances are held.
  Held3 down;
  down.next(f, -100.0);
  update::w6vupd(down.c);
  EXPECT_EQ(down.c.kept.trial.param, 0);
  EXPECT_EQ(down.gamma, (std::vector<double>{2.0, 1e-10, 1e-10}));
  EXPECT_EQ(down.rgmstr, (std::vector<int32_t>{1, 7, 7}));
  EXPECT_EQ(down.gamprev, (std::vector<double>{2.0, 1e-10, 1e-10}));
  EXPECT_EQ(down.c.kept.refused, (std::vector<int32_t>{2}));
  EXPECT_GE(down.c.largest_change, 2);

  Held3 again;
  again.next(down, -100.0);
  update::w6vupd(again.c);
  EXPECT_EQ(again.c.kept.trial.param, 0);
  EXPECT_EQ(again.rgmstr[1], 7);
  EXPECT_EQ(again.gamma[1], 1e-10);
  EXPECT_LT(again.c.largest_change, 2);

  // Once the set of held variances changes, it may be tried again.
  Held3 changed;
  changed.next(down, -100.0);
  changed.rgmstr[2] = 1;
  changed.gamma[2] = 0.5;
  update::w6vupd(changed.c);
  EXPECT_EQ(changed.c.kept.trial.param, 2);
  EXPECT_TRUE(changed.c.kept.refused.empty());
}

TEST(ParameterUpdate, RescaledRestartPenalisesTheDiagonalOnce) {
  // A nearly collinear pair: q = d(2) * inverse(2,2) is about 5000 and parameter 2 is restrained.
  const Dense a = {{1.0, 0.9999}, {0.9999, 1.0}};
  Fixture f(a, {0.0, 1.0}, {5.0, 0.01}, {1, 1}, {1, 1});
  const Dense vinv = inverse(a);
  const double q = 1.0 * vinv[1][1];
  ASSERT_GT(q, 1000.0);
  update::w6vupd(f.c);
  EXPECT_DOUBLE_EQ(f.folded_ai[0], 1.0 + 1.0 / q);
  EXPECT_DOUBLE_EQ(f.folded_ai[2], 1.0 + 1.0 / q);
  for (int32_t i = 1; i <= 2; ++i)
    for (int32_t j = i; j <= 2; ++j) EXPECT_NEAR(f.inv(i, j), vinv[i - 1][j - 1], 1e-6 * std::fabs(vinv[0][0]));
  // 0.6 s0 recovers to 1 after a call without a second restraint.
  EXPECT_DOUBLE_EQ(f.c.stepsz, 1.0);
}

TEST(ParameterUpdate, MalformedConstraintBlockIsRefusedAndEmPhaseReplacesTheStep) {
  error_handler_type::reset(lumexa_test::context().einfo, true);
  Fixture f({{1.0}}, {1.0}, {5.0}, {1}, {1});
  f.gamlink[0] = -1;
  update::w6vupd(f.c);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  EXPECT_DOUBLE_EQ(f.gamma[0], 5.0);
  error_handler_type::reset(lumexa_test::context().einfo, true);

  // A 2x2 US structure (model code 9) whose first parameter is free, in an iterated EM phase
  // without the equations' copies: the single step G0 + G0 S~ G0 replaces the AI step and holds
  // the structure. G0 = [1 .2; .2 1], S~ = [.2 .1; .1 .2]: element (1, 1) 1 + 0.248.
  const std::vector<int32_t> desc = us2_descriptor();
  Fixture g({{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, {0.1, 0.1, 0.1}, {1.0, 0.2, 1.0}, {2, 2, 2},
            {1, 1, 1}, 15, desc);
  g.c.emctl = 31;
  update::w6vupd(g.c);
  EXPECT_FALSE(lumexa_test::context().einfo.fatal);
  EXPECT_NEAR(g.gamma[0], 1.248, 1e-14);
  EXPECT_EQ(g.rgmstr, (std::vector<int32_t>{61, 61, 61}));
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

// Three copies of a 2 x 2 unstructured matrix, their solutions x and prediction-error blocks.
class ThreeCopies : public update::EmCopies {
 public:
  int32_t copies(int64_t j) const override { return j == 1 ? 3 : 0; }
  int32_t partner_order(int64_t) const override { return 3; }
  bool gather(int64_t, int32_t c, double* x, double* pev) const override {
    const double xs[3][2] = {{1.0, 0.5}, {-0.5, 1.0}, {0.3, -0.8}};
    x[0] = xs[c - 1][0];
    x[1] = xs[c - 1][1];
    pev[0] = pev[2] = 0.3;
    pev[1] = 0.0;
    return true;
  }
};

// A US matrix (parameters 1..3) that the AI step leaves indefinite after a second pass (a
// variance, parameter 4, was restrained in the first), and a variance (parameter 5) tied to the
// matrix in the AI matrix. The matrix takes the iterated EM update. Under an EM setting below 11
// the passes run again with it held, so parameter 5 takes its own step given the EM values;
// from 11 on the second pass stands, parameter 5 with the step it took beside the free matrix.
TEST(ParameterUpdate, EmUpdateUnderAnEmSettingBelowElevenRunsThePassesAgain) {
  const std::vector<int32_t> desc = us2_descriptor();
  const Dense a = {{2.0, 0.0, 0.0, 0.0, 0.2},
                   {0.0, 2.0, 0.0, 0.0, 0.2},
                   {0.0, 0.0, 2.0, 0.0, 0.2},
                   {0.0, 0.0, 0.0, 1.0, 0.0},
                   {0.2, 0.2, 0.2, 0.0, 2.0}};
  const std::vector<double> u = {0.0, 6.0, 0.0, -1.0, 0.5};
  const std::vector<double> g0 = {1.0, 0.5, 1.0, 0.2, 1.0};
  const ThreeCopies copies;
  auto run = [&](int32_t emctl) {
    auto f = std::make_unique<Fixture>(a, u, g0, std::vector<int32_t>{2, 4, 2, 1, 1},
                                       std::vector<int32_t>{1, 3, 1, 1, 1}, 15, desc);
    f->c.iteration = 3;
    f->c.emctl = emctl;
    f->c.em = &copies;
    update::w6vupd(f->c);
    return f;
  };
  error_handler_type::reset(lumexa_test::context().einfo, true);
  const auto below = run(1);
  const auto above = run(11);
  error_handler_type::reset(lumexa_test::context().einfo, true);
  for (const Fixture* f : {below.get(), above.get()}) {
    // The matrix was replaced by its EM update and held; the variance stayed restrained.
    EXPECT_EQ(std::vector<int32_t>(f->rgmstr.begin(), f->rgmstr.begin() + 3), (std::vector<int32_t>{61, 63, 61}));
    EXPECT_GT(f->gamma[0] * f->gamma[2] - f->gamma[1] * f->gamma[1], 0.0);
    EXPECT_NEAR(f->gamma[3], 0.2 / std::sqrt(250.0), 1e-6);
  }
  // Below 11: parameter 5's score corrected for the matrix's change, over its own curvature.
  double moved = 0.0;
  for (int t = 0; t < 3; ++t) moved += a[4][t] * (below->gamma[static_cast<std::size_t>(t)] - g0[static_cast<std::size_t>(t)]);
  EXPECT_NEAR(below->gamma[4], g0[4] + (u[4] - moved) / a[4][4], 1e-12);
  EXPECT_GE(below->c.pass_count, 1 + 3);
  // From 11: the Newton step over the matrix and parameter 5 together.
  const Dense a5 = {{2.0, 0.0, 0.0, 0.2}, {0.0, 2.0, 0.0, 0.2}, {0.0, 0.0, 2.0, 0.2}, {0.2, 0.2, 0.2, 2.0}};
  const std::vector<double> d = times(inverse(a5), {u[0], u[1], u[2], u[4]});
  EXPECT_NEAR(above->gamma[4], g0[4] + d[3], 1e-12);
  EXPECT_GT(std::fabs(below->gamma[4] - above->gamma[4]), 1e-3);
}

TEST(ParameterUpdate, FactorAnalyticInflationRaisesPercentOnce) {
  // K = 2, one factor: 1 specific parameter then 1 loading (np = 2? f(K-f) >= np-K+f: 1 >= np-1).
  std::vector<int32_t> desc(15, 0);
  desc[0] = 2;   // K
  desc[1] = 4;   // np: 2 specifics + 2 loadings (f = 1: 1*1 >= 4-2+1? no; f = 2: 0 >= 4? no)
  desc[2] = 15;
  desc[3] = 1;
  desc[1] = 2;  // f = 1: 1 >= 1; p = 1 specific, 1 loading at parameter 2
  Fixture f({{1.0, 0.0}, {0.0, 1.0}}, {0.0, 0.5}, {1.0, 0.1}, {1, 6}, {1, 1}, 15, desc);
  f.c.updctl(4) = 20;
  f.c.progress = 1.0;  // 0 < x <= 5 halves: (20+1)/2 = 10, multiplier 1.1
  update::w6vupd(f.c);
  // |step| 0.5 / 1.1 > |loading| 0.1: IF% = trunc(0.1*100.0999984741211 + 10) = 20, raised once.
  EXPECT_EQ(f.c.updctl(4), static_cast<int32_t>((1.1 - 1.0) * 100.0999984741211 + 10.0));
  EXPECT_EQ(f.c.pass_count, 1);
}


TEST(ParameterUpdate, OscillationControlHalvesTheStepAndSolvesAgain) {
  // Both values were falling (previous 1.5, now 1.0) and the full step overshoots to 2.0.
  struct Case {
    int32_t iteration;
    double expected_gamma, expected_stepsz;
  } cases[] = {{2, 1.5, std::sqrt(0.5)}, {3, 2.0, 1.0}};  // only on even iterations
  for (const Case& k : cases) {
    Fixture f({{1.0, 0.0}, {0.0, 1.0}}, {1.0, 1.0}, {1.0, 1.0}, {1, 1}, {1, 1});
    f.gamprev = {1.5, 1.5};
    f.c.iteration = k.iteration;
    f.c.updctl(4) = -1;
    update::w6vupd(f.c);
    EXPECT_DOUBLE_EQ(f.gamma[0], k.expected_gamma) << k.iteration;
    EXPECT_DOUBLE_EQ(f.gamma[1], k.expected_gamma) << k.iteration;
    EXPECT_DOUBLE_EQ(f.c.stepsz, k.expected_stepsz) << k.iteration;
    EXPECT_DOUBLE_EQ(f.gamprev[0], 1.0) << k.iteration;
  }
}

TEST(ParameterUpdate, IterationOneDampsLoadingsThatMoveFar) {
  // A loading ratio above 5 * stepsz on a restrained first pass of iteration 1 sets IF% to at
  // least 40, the multiplier to 1.4 in single precision and the step to 0.3 of itself.
  const Dense a = {{1.0, 0.0}, {0.0, 1.0}};
  Fixture f(a, {100.0, 10.0}, {2.0, 0.1}, {1, 6}, {1, 1});
  f.c.iteration = 1;
  update::w6vupd(f.c);
  EXPECT_EQ(f.c.updctl(4), 40);
  EXPECT_DOUBLE_EQ(f.c.kept.multkeep, static_cast<double>(140.0f * 0.01f));
}

// The closing stage lists a line each time the largest relative change rises, and only with the
// listing on and the listing unit the diagnostic one.
TEST(ParameterUpdate, ClosingStageListsEachRiseOfTheLargestChange) {
  const std::vector<double> u = {0.1, -0.6, 0.2};
  const Dense vinv = inverse(kAi3);
  const std::vector<double> d = times(vinv, u);
  std::string expected;
  int32_t largest = 0;
  for (int32_t k = 1; k <= 3; ++k) {
    const double v = vinv[k - 1][k - 1];
    const int32_t pct = static_cast<int32_t>(std::lround(std::fabs(d[k - 1]) * 100.0 / std::sqrt(v)));
    if (pct <= largest) continue;
    largest = pct;
    std::ostringstream line;
    update::list_largest_change(line, k, pct, 4.0 + k, 4.0 + k + d[k - 1], v);
    expected += line.str();
  }
  for (int32_t unit : {lumexa::kDiagnosticUnit, 6}) {
    Fixture f(kAi3, u, {5.0, 6.0, 7.0}, {1, 1, 1}, {1, 1, 1});
    f.c.debug = 1;
    f.c.unit = unit;
    lumexa::DiagnosticCapture capture;
    update::w6vupd(f.c);
    const std::string out = capture.text();
    EXPECT_EQ(out.find(expected) != std::string::npos, unit == lumexa::kDiagnosticUnit) << out;
    EXPECT_EQ(f.c.largest_change, largest);
  }
  // The line: parameter, percentage, the three reals in single precision.
  std::ostringstream one;
  update::list_largest_change(one, 2, 37, 1.0 / 3.0, 2.5, 1e-3);
  EXPECT_EQ(one.str(), "      2     37      0.3333333            2.5          0.001\n");
}

}  // namespace

namespace {

std::vector<std::string> lines_starting(const std::string& text, const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(head, 0) == 0) out.push_back(l);
  return out;
}

std::vector<double> numbers_after(const std::string& line, const std::string& head) {
  std::istringstream in(line.substr(head.size()));
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// The restraint's listing: every position's step under debug bit 1, the moved parameter and the
// penalised restart only on the diagnostic unit.
TEST(ParameterUpdate, RestraintListsTheStepsAndTheMovedParameter) {
  const Dense a = {{0.01, -0.002}, {-0.002, 0.05}};
  const std::vector<double> u = {1.0, 0.01};
  const std::vector<double> step = times(inverse(a), u);
  for (int32_t unit : {lumexa::kDiagnosticUnit, 6}) {
    SCOPED_TRACE(unit);
    Fixture f(a, u, {2.0, 3.0}, {1, 1}, {1, 1});
    f.c.debug = 1;
    f.c.unit = unit;
    lumexa::DiagnosticCapture capture;
    update::w6vupd(f.c);
    const std::string out = capture.text();
    EXPECT_EQ(lines_starting(out, "  I II TGAM RGMSTR GAMMA_I    UPDATE    GAMMA_I+1    SQRT(AI(K+I))").size(), 2u);
    // First pass: position 1 with the joint Newton step.
    const auto rows = lines_starting(out, " 1 1 1 1 ");
    ASSERT_FALSE(rows.empty());
    const auto r = numbers_after(rows.front(), " 1 1 1 1 ");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NEAR(r[0], 2.0, 1e-6);
    EXPECT_NEAR(r[1], step[0], 1e-6 * std::fabs(step[0]));
    EXPECT_NEAR(r[2], 2.0 + step[0], 1e-6 * std::fabs(step[0]));
    EXPECT_NEAR(r[3], std::sqrt(inverse(a)[0][0]), 1e-6);

    const auto smod = lines_starting(out, " SMod ");
    const auto header = lines_starting(out, " SMOD II CH TG RG PrevG        Gamfix       Gamrej       Gammod");
    if (unit != lumexa::kDiagnosticUnit) {
      EXPECT_TRUE(smod.empty());
      EXPECT_TRUE(header.empty());
      continue;
    }
    ASSERT_EQ(header.size(), 1u);
    ASSERT_EQ(smod.size(), 1u);
    const auto s = numbers_after(smod[0], " SMod ");
    ASSERT_EQ(s.size(), 14u);
    EXPECT_EQ(s[0], 1);  // parameter
    EXPECT_EQ(s[1], 1);  // first moved in the pass
    EXPECT_NEAR(s[5], 2.0, 1e-6);
    EXPECT_NEAR(s[6], 2.0 + step[0], 1e-6 * std::fabs(step[0]));
    EXPECT_NEAR(s[7], 31.62277603149414, 1e-6);
    EXPECT_NEAR(s[10], std::sqrt(inverse(a)[0][0]), 1e-6);
    EXPECT_NEAR(s[11], a[0][0], 1e-9);
  }
}

TEST(ParameterUpdate, TemporaryFixAndPenalisedRestartAreListed) {
  {
    Fixture f({{1.0}}, {-1.0}, {0.001}, {1}, {1});
    f.c.debug = 1;
    lumexa::DiagnosticCapture capture;
    update::w6vupd(f.c);
    const auto fix = lines_starting(capture.text(), " Update Temp Fix ");
    ASSERT_EQ(fix.size(), 1u);
    const auto v = numbers_after(fix[0], " Update Temp Fix ");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 77);
    EXPECT_NEAR(v[4], 0.001 / 15.81138801574707, 1e-12);
  }
  {
    const Dense a = {{1.0, 0.9999}, {0.9999, 1.0}};
    Fixture f(a, {0.0, 1.0}, {5.0, 0.01}, {1, 1}, {1, 1});
    f.c.unit = lumexa::kDiagnosticUnit;
    f.c.progress = 2.5;
    const double q = inverse(a)[1][1];
    lumexa::DiagnosticCapture capture;
    update::w6vupd(f.c);
    const auto pen = lines_starting(capture.text(), " Applying AI matrix penalty ");
    ASSERT_EQ(pen.size(), 1u);
    EXPECT_NE(pen[0].find(" DeltaLL  2.5"), std::string::npos) << pen[0];
    EXPECT_NEAR(std::stod(pen[0].substr(std::string(" Applying AI matrix penalty ").size())), 1.0 + 1.0 / q, 1e-7);
  }
}

}  // namespace
