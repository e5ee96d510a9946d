// The AI-REML iteration: missing-pattern coding, the REML log-likelihood and the AI-matrix and
// score handling around the scale parameter; the likelihood of absorbed mixed-model equations is
// checked against a dense REML computation over V.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "dense_oracle.h"
#include "engine/model/messages/error_handler.h"
#include "engine/fit/ai_iteration.h"
#include "engine/fit/em_helpers.h"
#include "engine/fit/iteration_likelihood.h"
#include "test_context.h"

namespace {

using lumexa::View1;
using lumexa::View2;
namespace il = iteration_likelihood;

// Missing-value code shared by the pattern coder and number_working_variables. Only entries equal
// to it count as absent: the tests below expect a NaN to count as present.
constexpr double kMiss = -9999.0;

// ---------------------------------------------------------------- missing-value patterns

struct PatternRun {
  // Two rows per record, read as pairs: table[2k] is pattern k's code and table[2k+1] its key. The
  // -1 fill lets the tests see slots the coder never wrote.
  std::vector<int64_t> table;
  // One slot per record. The -7 fill shows records the coder left alone; a written 0 means every
  // trait is missing.
  std::vector<int32_t> index;
  // Starts at -1, so a call that never sets the count fails the checks on 0 and 3.
  int32_t count = -1;
};

// Splits `y` into records of `t` traits and runs the pattern coder over them. In the cases below,
// the first entry of each section triple is that section's number of y values and the third is its
// structure.
PatternRun code_patterns(const std::vector<double>& y, int32_t t, const std::vector<int32_t>& sections) {
  // Integer division, so a trailing partial triple is dropped; an empty `sections` gives nsect 0.
  const int32_t nsect = static_cast<int32_t>(sections.size() / 3);
  const int32_t records = static_cast<int32_t>(y.size()) / t;
  // Positions are the identity 1..size, so each y value sits at its own 1-based place.
  std::vector<int32_t> pos(y.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i) + 1;
  PatternRun r;
  r.table.assign(static_cast<std::size_t>(2 * records), -1);
  r.index.assign(static_cast<std::size_t>(records), -7);
  em_helpers::w6vemv(View1<const double>(y.data(), static_cast<int64_t>(y.size())),
                     View1<const int32_t>(pos.data(), static_cast<int64_t>(pos.size())),
                     static_cast<int32_t>(y.size()), t, View2<int64_t>(r.table.data(), 2, records), r.count,
                     View1<int32_t>(r.index.data(), records), kMiss, nsect,
                     View2<const int32_t>(sections.data(), 3, nsect));
  return r;
}

// With 15 values and t = 3 there are 5 records. Records 1-2 read 101 = 5, record 3 reads 000,
// record 4 reads 110 = 6, and record 5 reads 101 again in section 2.
TEST(MissingPatterns, ThreeTraitsCodesCountsAndIndex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Section 1 (structure 2): records 1..3; section 2 (structure 5): records 4..5.
  const std::vector<double> y = {1, kMiss, 3,  4, kMiss, 6,  kMiss, kMiss, kMiss,
                                 nan, 2, kMiss,  7, kMiss, 8};
  // Sections {9,1,2} and {6,1,5} cover the 9 values of records 1-3 and the 6 values of records
  // 4-5.
  const auto r = code_patterns(y, 3, {9, 1, 2, 6, 1, 5});
  // Three patterns are counted; the all-missing record 3 adds none.
  ASSERT_EQ(r.count, 3);
  // Code 5 (101): the second trait missing; the first trait is the most significant bit.
  EXPECT_EQ(r.table[0], 5);
  // The key is (structure + 1) * kKeyBase plus the pattern's record count: structure 2 gives 3 and
  // two records, hence 3 * kKeyBase + 2.
  EXPECT_EQ(r.table[1], 2 * em_helpers::kKeyBase + em_helpers::kKeyBase + 2);  // two records
  // A NaN is present: record 4 has code 110.
  EXPECT_EQ(r.table[2], 6);
  // Structure 5 plus 1 is 6, with the single record 4.
  EXPECT_EQ(r.table[3], 6 * em_helpers::kKeyBase + 1);
  // The same pattern as section 1 gets its own entry in section 2.
  EXPECT_EQ(r.table[4], 5);
  // Record 5 repeats code 5 but lies in structure 5's section, so the key is 6 * kKeyBase + 1, not
  // a second count on entry 1.
  EXPECT_EQ(r.table[5], 6 * em_helpers::kKeyBase + 1);
  // Each record holds the 1-based number of its pattern; record 3, missing everywhere, gets 0.
  EXPECT_EQ(r.index, (std::vector<int32_t>{1, 1, 0, 2, 3}));
}

// A single trait, or an empty section list, leaves count at 0 and every sentinel in place.
TEST(MissingPatterns, OneTraitOrNoSectionLeavesIndexAlone) {
  for (const auto& [t, sections] : std::vector<std::pair<int32_t, std::vector<int32_t>>>{
           {1, {4, 1, 1}}, {2, {}}}) {
    const auto r = code_patterns({1, 2, 3, 4}, t, sections);
    EXPECT_EQ(r.count, 0);
    for (int32_t v : r.index) EXPECT_EQ(v, -7);
    for (int64_t v : r.table) EXPECT_EQ(v, -1);
  }
}

TEST(MissingPatterns, KeysOfLateStructuresKeepTheirStructureAndCount) {
  // Structure 30 is past the 32-bit limit of (structure + 1) * 1e8; a section of 3 records with
  // one pattern must read back as structure 31 and 3 records.
  const auto r = code_patterns({1, 2, 3, 4, 5, 6}, 2, {6, 1, 30});
  ASSERT_EQ(r.count, 1);
  // Divided back, the key returns structure 30 + 1. It is held in the int64 table, so the product
  // above the 32-bit range survives.
  EXPECT_EQ(r.table[1] / em_helpers::kKeyBase, 31);
  EXPECT_EQ(r.table[1] % em_helpers::kKeyBase, 3);
}

// The block has stride 2, so only entries 0, 2, 4 and 6 are read: 1.5, 100, 2.0 and 4.0.
TEST(MissingPatterns, ScatterAddSkipsIndexZeroAndKeepsStride) {
  const std::vector<int32_t> index = {2, 0, 1, 2};
  const std::vector<double> block = {1.5, -9, 100, -9, 2.0, -9, 4.0, -9};
  std::vector<double> totals = {7, 7, 7};
  // The expected result shows totals restarting from zero rather than from 7. Slot 2 gets 1.5 +
  // 4.0 = 5.5, slot 1 gets 2.0, slot 3 gets nothing, and the 100 under index 0 is skipped.
  em_helpers::w6vemc(View1<const int32_t>(index.data(), 4), 4, View1<const double>(block.data(), 8), 2,
                     View1<double>(totals.data(), 3), 3);
  EXPECT_EQ(totals, (std::vector<double>{2.0, 5.5, 0.0}));
}

// ---------------------------------------------------------------- log-likelihood formulas

struct LoglikCase {
  std::string name;
  int32_t nsect, ntr, constraint;
  double x, ypy;
  int32_t nedf;
  double sigma2_in, want_l, want_sigma2;
  bool notice;
};

// Only the profiled mode sets sigma2 = y'Py / nedf (40 / 20 = 2) and adds nedf * (log sigma2 + 1).
// The fixed-scale, two-section and two-trait cases expect -0.5 * (x + y'Py) with sigma2 as given.
TEST(RemlLoglik, FormOfEachScaleMode) {
  const double x = 12.5;
  const std::vector<LoglikCase> cases = {
      {"profiled", 1, 1, 1, x, 40.0, 20, 9.0, -0.5 * (x + 20 * std::log(2.0) + 20), 2.0, false},
      // A slightly negative y'Py: the absolute value is logged, sigma2 turns negative.
      {"negative y'Py", 1, 1, 1, x, -1e-3, 10, 9.0, -0.5 * (x + 10 * std::log(1e-4) + 10), -1e-4, true},
      {"fixed scale", 1, 1, 4, x, 40.0, 20, 3.0, -0.5 * (x + 40.0), 3.0, false},
      {"two sections", 2, 1, 1, x, 40.0, 20, 1.0, -0.5 * (x + 40.0), 1.0, false},
      {"two traits", 1, 2, 1, x, 5e-11, 20, 1.0, -0.5 * (x + 5e-11), 1.0, true},
  };
  for (const auto& c : cases) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    // The mode is chosen from the section count, the trait count and the scale's constraint code;
    // 4 selects the fixed scale.
    const auto mode = il::scale_mode(c.nsect, c.ntr, c.constraint);
    double sigma2 = c.sigma2_in;
    const double l = il::reml_loglik(lumexa_test::context().einfo, c.x, c.ypy, c.nedf, mode, sigma2);
    EXPECT_NEAR(l, c.want_l, 1e-12 * std::fabs(c.want_l)) << c.name;
    EXPECT_NEAR(sigma2, c.want_sigma2, 1e-15) << c.name;
    // The notice is expected once for the negative y'Py of -1e-3 and for the two-trait y'Py of
    // 5e-11, and never in the other cases.
    EXPECT_EQ(mme_test::count_messages("There is no Residual variance: Job may fail."), c.notice ? 1 : 0) << c.name;
    EXPECT_FALSE(lumexa_test::context().einfo.fatal) << c.name;
  }
}

// The e12 flag, the previous likelihood r12, the change r18 and the step length are updated
// together on each accepted likelihood.
TEST(RemlLoglik, AcceptanceAndStepReduction) {
  struct Case {
    int32_t e12;
    double r12, l, step_in, step_out;
  };
  // Only the first case cuts the step from 0.9 to 0.3: e12 is 1, the rise is 200 and the step is
  // above 0.3. With e12 = 0, a rise of only 50, or a step already at 0.25, the step stays.
  for (const auto& c : std::vector<Case>{{1, -500.0, -300.0, 0.9, 0.3},
                                         {0, -500.0, -300.0, 0.9, 0.9},
                                         {1, -500.0, -450.0, 0.9, 0.9},
                                         {1, -500.0, -300.0, 0.25, 0.25}}) {
    double r12 = c.r12, r18 = 0.0, step = c.step_in;
    il::accept_loglik(c.l, c.e12, r12, r18, step);
    // Whatever happens to the step, r12 takes the new likelihood and r18 the rise from the old
    // one.
    EXPECT_EQ(r12, c.l);
    EXPECT_EQ(r18, c.l - c.r12);
    EXPECT_DOUBLE_EQ(step, c.step_out);
  }
}

TEST(ResidualDf, BaseAndTermAdjustments) {
  // With several traits the weighted total is rounded: 2 * 10.25 + 30 = 50.5 becomes 51, and -50.5
  // becomes -51.
  EXPECT_EQ(il::base_residual_df(100, 3, 2, 1, true, 0.0, 0.0), 99);
  // Several traits with weights and e9 < 0: NTR*r9 + total, halves away from zero.
  EXPECT_EQ(il::base_residual_df(100, 3, -1, 2, true, 10.25, 30.0), 51);
  EXPECT_EQ(il::base_residual_df(100, 3, -1, 2, true, -10.25, -30.0), -51);
  // With the weight flag cleared, the same inputs fall back to 96 and the 10.25 and 30 are
  // ignored.
  EXPECT_EQ(il::base_residual_df(100, 3, -1, 2, false, 10.25, 30.0), 96);

  // Terms: fixed (3 effects), a random term on known matrix 1 (structure column 2) joined by a
  // term with a negative code, an ordinary random term (structure column 1).
  const std::vector<int32_t> tyfact = {0, 10002, -10002, 10001};
  const std::vector<int32_t> noeff = {3, 9, 2, 4};
  const std::vector<int32_t> flevel = {4, 10, 2, 4};
  const std::vector<int32_t> row3 = {0, -1};
  // Read as a 5-by-1 column: entry 1 is the size 6 and entry 5 the group count 2.
  std::vector<int64_t> loc = {6, 0, 0, 0, 2};  // size 6, two groups
  il::DfTerms terms;
  terms.nfactp = 4;
  terms.tyfact = View1<const int32_t>(tyfact.data(), 4);
  terms.noeff = View1<const int32_t>(noeff.data(), 4);
  terms.flevel = View1<const int32_t>(flevel.data(), 4);
  terms.struc_row3 = View1<const int32_t>(row3.data(), 2);
  terms.locainv = View2<const int64_t>(loc.data(), 5, 1);
  // 50 - 3 - 2*(12 div 6) + (12 - 11)
  EXPECT_EQ(il::adjust_residual_df(50, terms), 44);
  // With no groups, the random terms' corrections drop out and only the fixed term's 3 effects are
  // taken from 50.
  loc[4] = 0;  // no groups: only the fixed term counts
  EXPECT_EQ(il::adjust_residual_df(50, terms), 47);
}

// ---------------------------------------------------------------- AI matrix around the scale

TEST(ScaleParameter, AiScalingAndAdjustment) {
  // Packed order 3: (1,1) (1,2) (2,2) (1,3) (2,3) (3,3).
  std::vector<double> ai = {1, 2, 3, 4, 5, 6};
  // With the flag set, every packed element is halved here; the cleared flag in the next call
  // doubles them back.
  il::scale_ai(View1<double>(ai.data(), 6), 3, true, 7.0);
  EXPECT_EQ(ai, (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3}));
  il::scale_ai(View1<double>(ai.data(), 6), 3, false, 0.25);
  EXPECT_EQ(ai, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // Scale parameter s = 2, sigma2 = 2, row/column 3 scaled by 10 first.
  std::vector<double> score = {0.5, 0.25, -1.0};
  // The arguments are order 3, scale parameter 2, sigma2 2.0, and row/column 3 scaled by 10.
  il::adjust_around_scale(View1<double>(ai.data(), 6), View1<double>(score.data(), 3), 3, 2, 2.0, 3, 10.0);
  // After the e58 scaling: (1,3)=40 (2,3)=50 (3,3)=60; then ai(2,2) = 3/2/2, ai(1,2) = 2/2,
  // ai(2,3) = 50/2; score(j) += ai(j,2) with ai(2,2) already halved once.
  EXPECT_EQ(ai, (std::vector<double>{1, 1, 0.75, 40, 25, 60}));
  // Scores 1 and 3 add the off-diagonals before halving: 0.5 + 2 = 2.5 and -1 + 50 = 49. The scale
  // parameter's own score ends at zero.
  EXPECT_EQ(score, (std::vector<double>{2.5, 0.0, 49.0}));

  // Removing row and column 2 from order 3 leaves the packed order-2 triangle (1,1), (1,3), (3,3).
  il::remove_packed_row(View1<double>(ai.data(), 6), 3, 2);
  EXPECT_EQ(std::vector<double>(ai.begin(), ai.begin() + 3), (std::vector<double>{1, 40, 60}));
}

// Only with e20 and e24 both 2 and the scale free are entries 3 and 4 multiplied by the scale 2.0.
// A zero in either code, or a fixed scale, leaves the block as it was.
TEST(ScaleParameter, PredictionValuesRescaledOnlyWithFreeScale) {
  struct Case {
    int32_t e20, e24;
    bool fixed;
    std::vector<double> want;
  };
  for (const auto& c : std::vector<Case>{{2, 2, false, {1, 2, 6, 8, 5}},
                                         {2, 2, true, {1, 2, 3, 4, 5}},
                                         {0, 2, false, {1, 2, 3, 4, 5}},
                                         {2, 0, false, {1, 2, 3, 4, 5}}}) {
    std::vector<double> block = {1, 2, 3, 4, 5};
    il::scale_prediction_values(View1<double>(block.data(), 5), c.e20, c.e24, c.fixed, 2.0);
    EXPECT_EQ(block, c.want) << c.e20 << " " << c.e24 << " " << c.fixed;
  }
}

// ---------------------------------------------------------------- likelihood of absorbed equations

// y = X b + Z u + e with a three-level fixed factor (no intercept) and a covariate; Z the
// incidence of `q` random levels (0 for none). Equation 1 is the response.
struct MainRoad {
  // There are 24 records and 4 fixed columns (three factor levels plus the covariate); q random
  // levels are added on top.
  int32_t n = 24, p = 4, q = 0;
  std::vector<double> y, cov;
  std::vector<int32_t> fac, rnd;
};

// Each random level draws one effect from 1.5 * N(0, 1). The fixed factor has no intercept, so its
// three levels absorb the 10 in the mean.
MainRoad main_road(int32_t q, unsigned seed) {
  MainRoad m;
  m.q = q;
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> u(static_cast<std::size_t>(q));
  for (auto& v : u) v = 1.5 * z(gen);
  for (int32_t r = 0; r < m.n; ++r) {
    m.fac.push_back(1 + r % 3);
    // Records are spread over levels by (7r + r/5) mod q. For q = 5 and r = 6 this gives (42 + 1)
    // mod 5 + 1 = level 4.
    m.rnd.push_back(q > 0 ? 1 + (r * 7 + r / 5) % q : 0);
    m.cov.push_back(0.3 * r - 2.0 + 0.5 * z(gen));
    double v = 10.0 + 2.0 * m.fac.back() + 0.8 * m.cov.back() + z(gen);
    if (q > 0) v += u[static_cast<std::size_t>(m.rnd.back() - 1)];
    m.y.push_back(v);
  }
  return m;
}

// The augmented coefficient matrix with R = I and G = gamma I.
absorb_test::Full mme_matrix(const MainRoad& m, double gamma) {
  // Equation 1 is y, equations 2-4 are the factor levels and 5 is the covariate, so random levels
  // start at 6; the fixed 5 relies on p being 4.
  absorb_test::Full c(1 + m.p + m.q);
  for (int32_t r = 0; r < m.n; ++r) {
    std::vector<std::pair<int32_t, double>> w = {
        {1, m.y[r]}, {1 + m.fac[r], 1.0}, {5, m.cov[r]}};
    if (m.q > 0) w.push_back({5 + m.rnd[r], 1.0});
    for (const auto& [i, a] : w)
      for (const auto& [j, b] : w) c(i, j) += a * b;
  }
  // Adding 1/gamma to each random diagonal gives G^-1 with R = I; with q = 0 the loop is empty.
  for (int32_t i = 6; i <= 5 + m.q; ++i) c(i, i) += 1.0 / gamma;
  return c;
}

struct DenseReml {
  double loglik = 0.0, sigma2 = 0.0;
  std::vector<double> beta, blup;
};

// Standard REML over V = sigma2 (I + gamma Z Z') at the REML sigma2 for this gamma, with the
// (n - p)/2 log(2 pi) constant.
DenseReml dense_reml(const MainRoad& m, double gamma) {
  // H = I + gamma ZZ' is V / sigma2. Two records share an off-diagonal gamma exactly when they
  // fall in the same random level.
  const int32_t n = m.n, p = m.p;
  oracle::Dense h(n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j)
      h(i, j) = (i == j ? 1.0 : 0.0) + (m.q > 0 && m.rnd[i - 1] == m.rnd[j - 1] ? gamma : 0.0);
  // Columns 1-3 of X are level indicators and column 4 is the covariate.
  auto xrow = [&](int32_t i, int32_t k) {
    return k <= 3 ? (m.fac[i - 1] == k ? 1.0 : 0.0) : m.cov[i - 1];
  };
  const oracle::Dense hi = oracle::inverse(h);
  oracle::Dense xhx(p);
  std::vector<double> xhy(static_cast<std::size_t>(p), 0.0);
  for (int32_t a = 1; a <= p; ++a)
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) {
        xhy[a - 1] += xrow(i, a) * hi(i, j) * m.y[j - 1];
        for (int32_t b = 1; b <= p; ++b) xhx(a, b) += xrow(i, a) * hi(i, j) * xrow(j, b);
      }
  // The GLS estimate beta = (X'H^-1 X)^-1 X'H^-1 y; sigma2 cancels out of it.
  const oracle::Dense xhxi = oracle::inverse(xhx);
  DenseReml d;
  d.beta.assign(static_cast<std::size_t>(p), 0.0);
  for (int32_t a = 1; a <= p; ++a)
    for (int32_t b = 1; b <= p; ++b) d.beta[a - 1] += xhxi(a, b) * xhy[b - 1];
  std::vector<double> e(static_cast<std::size_t>(n));
  for (int32_t i = 1; i <= n; ++i) {
    e[i - 1] = m.y[i - 1];
    for (int32_t a = 1; a <= p; ++a) e[i - 1] -= xrow(i, a) * d.beta[a - 1];
  }
  std::vector<double> he(static_cast<std::size_t>(n), 0.0);
  // Accumulates e'H^-1 e with e = y - X beta. This equals y'P y for P built from H, so sigma2
  // times this is the y'Py on V's scale.
  double ypy_h = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = 1; j <= n; ++j) he[i - 1] += hi(i, j) * e[j - 1];
    ypy_h += e[i - 1] * he[i - 1];
  }
  // nu = 24 - 4 = 20 residual degrees of freedom. At the REML sigma2 the last term of the
  // likelihood is nu itself.
  const int32_t nu = n - p;
  d.sigma2 = ypy_h / nu;
  // V = sigma2 H, and X'V^-1 X = X'H^-1 X / sigma2; both enter the likelihood through their log
  // determinants.
  oracle::Dense v = h;
  for (double& x : v.v) x *= d.sigma2;
  oracle::Dense xvx = xhx;
  for (double& x : xvx.v) x /= d.sigma2;
  const double two_pi = 2.0 * std::acos(-1.0);
  d.loglik = -0.5 * (nu * std::log(two_pi) + oracle::log_abs_det(v) + oracle::log_abs_det(xvx) +
                     ypy_h / d.sigma2);
  // The BLUP is gamma Z'H^-1 e, which is G Z'V^-1 (y - X beta) with sigma2 cancelled.
  d.blup.assign(static_cast<std::size_t>(m.q), 0.0);
  for (int32_t i = 1; i <= n; ++i)
    if (m.q > 0) d.blup[m.rnd[i - 1] - 1] += gamma * he[i - 1];
  return d;
}

TEST(AbsorbedLikelihood, MatchesDenseReml) {
  struct Case {
    std::string name;
    int32_t q;
    double gamma;
  };
  for (const auto& c : std::vector<Case>{{"one random factor", 5, 1.3}, {"small gamma", 4, 0.05},
                                         {"no random terms", 0, 1.0}}) {
    // The seed depends on q, so each case draws different data.
    const MainRoad m = main_road(c.q, 42u + static_cast<unsigned>(c.q));
    const absorb_test::Full full = mme_matrix(m, c.gamma);
    // The terms are the 3-level fixed factor, the covariate, and then the random factor when
    // present.
    std::vector<int32_t> terms = {3, 1};
    if (c.q > 0) terms.push_back(c.q);
    absorb_test::Absorb r(full.n, 5, 4000, terms);
    ASSERT_EQ(r.absorb(full), 0) << c.name;
    ASSERT_EQ(r.a.nsing, 0) << c.name;

    // X: log|C| plus log|G| = q log(gamma), the random term's contribution; the identity
    // residual with the scale profiled out contributes nothing.
    const double x = r.a.logdet + c.q * std::log(c.gamma);
    // The engine's residual count less the 4 fixed columns, compared below with the dense nu.
    const int32_t nedf = il::base_residual_df(m.n, 0, 0, 1, false, 0.0, 0.0) - m.p;
    double sigma2 = 0.0;
    // After every other equation is absorbed, the response's (1,1) element is y'y - y'W C^-1 W'y,
    // which is passed as y'Py.
    const double l =
        il::reml_loglik(lumexa_test::context().einfo, x, r.fx.s.d(1, 1), nedf, il::ScaleMode::profiled, sigma2);

    const DenseReml d = dense_reml(m, c.gamma);
    // The engine leaves out the -nedf/2 log(2 pi) term, so the dense likelihood is matched after
    // taking it off.
    const double constant = 0.5 * nedf * std::log(2.0 * std::acos(-1.0));
    EXPECT_NEAR(l - constant, d.loglik, 1e-9 * std::fabs(d.loglik)) << c.name;
    EXPECT_NEAR(sigma2, d.sigma2, 1e-10 * d.sigma2) << c.name;
    // soln is indexed one below the equation number because equation 1 is the response. Fixed
    // effects are at 1-4 and random levels at 5 onward.
    for (int32_t a = 1; a <= m.p; ++a)
      EXPECT_NEAR(r.soln[static_cast<std::size_t>(a)], d.beta[a - 1], 1e-9 * (1.0 + std::fabs(d.beta[a - 1])))
          << c.name << " fixed effect " << a;
    for (int32_t k = 1; k <= m.q; ++k)
      EXPECT_NEAR(r.soln[static_cast<std::size_t>(4 + k)], d.blup[k - 1], 1e-9 * (1.0 + std::fabs(d.blup[k - 1])))
          << c.name << " random effect " << k;
  }
}

// ---------------------------------------------------------------- iteration steps

namespace ai = ai_iteration;

// The copy holds the first 80 entries as int32, keeping the low 32 bits, and sign-extends them on
// the way back.
TEST(IterationControl, WorkingCopyTruncatesAndSignExtends) {
  std::vector<int64_t> control(90, 0);
  control[0] = -5;
  control[1] = (int64_t{1} << 32) + 7;        // truncated to 7
  // The low 32 bits are 0x80000001, which read as a signed value is INT32_MIN + 1.
  control[2] = (int64_t{1} << 31) + 1;        // truncated to INT32_MIN + 1
  control[80] = 123;                         // beyond entry 80: neither read nor written
  ai::ControlCopy c;
  c.fill(View1<const int64_t>(control.data(), 90));
  EXPECT_EQ(c.copied(), 80);
  EXPECT_EQ(c(1), -5);
  EXPECT_EQ(c(2), 7);
  EXPECT_EQ(c(3), std::numeric_limits<int32_t>::min() + 1);
  // Entry 80 is the last one copied, so it lands in control[79]; control[80] keeps its 123.
  c(80) = -2;
  c.copy_back(View1<int64_t>(control.data(), 90));
  EXPECT_EQ(control[1], 7);
  EXPECT_EQ(control[2], int64_t{std::numeric_limits<int32_t>::min()} + 1);
  EXPECT_EQ(control[79], -2);
  EXPECT_EQ(control[80], 123);

  // A short control vector: the rest of the copy is 0 and only the short part goes back.
  std::vector<int64_t> shortv = {3, 4};
  c.fill(View1<const int64_t>(shortv.data(), 2));
  EXPECT_EQ(c.copied(), 2);
  // Entries past the short vector read 0 after fill.
  EXPECT_EQ(c(19), 0);
  c(2) = 9;
  c(3) = 11;
  // Only entries 1-2 go back, so the 11 set in entry 3 is lost.
  c.copy_back(View1<int64_t>(shortv.data(), 2));
  EXPECT_EQ(shortv, (std::vector<int64_t>{3, 9}));
}

TEST(IterationControl, DetailAndTimingFlags) {
  struct Case {
    int32_t e1, k, e52;
    bool detail, timing;
  };
  // In these cases e1 = 0 sets neither flag and timing comes only with e1 = 3. Detail holds for k
  // = 1, 7 and 3, and fails for k = 2 and 4.
  for (const auto& c : std::vector<Case>{{0, 1, 1, false, false},
                                         {1, 1, 0, true, false},
                                         {1, 2, 0, false, false},
                                         {1, 7, 1, true, false},
                                         {3, 3, 0, true, true},
                                         {3, 4, 0, false, true}}) {
    const auto f = ai::derive_flags(c.e1, c.k, c.e52);
    EXPECT_EQ(f.detail, c.detail) << c.e1 << " " << c.k << " " << c.e52;
    EXPECT_EQ(f.timing, c.timing) << c.e1 << " " << c.k << " " << c.e52;
  }
}

TEST(IterationSetup, ScaleParameterAndWorkingVariables) {
  // Parameters 1..3 term-level (nfactp = 3), 4 the section scale of section 1.
  const std::vector<int32_t> type = {1, 0, 0, 0};
  const std::vector<double> value = {0.5, 0.0, 0.0, 1.0};
  std::vector<int32_t> con = {1, 1, 1, 1};
  View1<int32_t> cv(con.data(), 4);
  // With first argument 1, parameter 4 (nfactp 3 + section 1) is returned and no constraint
  // changes.
  EXPECT_EQ(ai::scale_parameter(1, 4, 3, View1<const int32_t>(type.data(), 4), View1<const double>(value.data(), 4), cv), 4);
  EXPECT_EQ(con, (std::vector<int32_t>{1, 1, 1, 1}));
  const int32_t s = ai::scale_parameter(2, 4, 3, View1<const int32_t>(type.data(), 4),
                                        View1<const double>(value.data(), 4), cv);
  EXPECT_EQ(s, 2);
  // With 2, parameter 2 is returned and only its constraint is recoded from 1 to 5.
  EXPECT_EQ(con, (std::vector<int32_t>{1, 5, 1, 1}));

  std::vector<double> v2 = {0.5, 0.0, 0.0, kMiss, 2.0};
  std::vector<int32_t> wv(5, -1), par(5, -1);
  // Parameters 3 (0.0) and 4 (missing) get no working variable here. Parameters 1, 2 and 5 are
  // numbered 1-3, and par maps each number back to its parameter.
  const int32_t nwv = ai::number_working_variables(5, View1<const double>(v2.data(), 5), kMiss, 3, 2,
                                                   View1<int32_t>(wv.data(), 5), View1<int32_t>(par.data(), 5));
  EXPECT_EQ(nwv, 3);
  EXPECT_EQ(wv, (std::vector<int32_t>{1, 2, 0, 0, 3}));
  EXPECT_EQ(std::vector<int32_t>(par.begin(), par.begin() + 3), (std::vector<int32_t>{1, 2, 5}));

  // Three sections with scales 10, 0.1, 20 (mean 10.033..): the second rises unless fixed.
  const std::vector<int32_t> sections = {5, 1, 1, 5, 2, 1, 5, 3, 1};
  for (int32_t fixed : {1, 4}) {
    std::vector<double> sv = {10.0, 0.1, 20.0};
    std::vector<int32_t> sc = {1, fixed, 1};
    ai::floor_sections(View2<const int32_t>(sections.data(), 3, 3), 3, View1<double>(sv.data(), 3),
                       View1<int32_t>(sc.data(), 3));
    // The mean of 10, 0.1 and 20 is 30.1 / 3. With constraint 1 the 0.1 is raised to a tenth of
    // that, about 1.0033, and recoded 7; code 4 keeps it.
    EXPECT_DOUBLE_EQ(sv[1], fixed == 4 ? 0.1 : 30.1 / 3.0 / 10.0);
    EXPECT_EQ(sc[1], fixed == 4 ? 4 : 7);
  }
}

TEST(IterationSetup, StoredOrderAndTermTags) {
  struct Case {
    std::string name;
    int32_t e27, neq, ndense;
    std::vector<int32_t> second;  // the stored order
    int32_t want_e27;
    bool identity;
  };
  // The order is kept when pair 1 or pair ndense maps to itself. Otherwise, with 12 equations the
  // result is 0 and the order is left as stored; with 11 it is reset to the identity and e27
  // stays.
  const std::vector<Case> cases = {
      {"kept: pair 1 maps to itself", 12, 12, 2, {1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12, false},
      {"kept: pair ndense maps to itself", 12, 12, 2, {2, 2, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12, false},
      {"dropped, large model: no order", 12, 12, 2, {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, false},
      {"dropped, small model: identity", 11, 11, 2, {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 11, true},
  };
  for (const auto& c : cases) {
    // PairArray lays its pairs over plain double words, one word per equation.
    std::vector<double> words(c.second.size(), 0.0);
    mme::PairArray order(words.data(), static_cast<int64_t>(words.size()));
    for (std::size_t q = 0; q < c.second.size(); ++q) order.set_second(static_cast<int64_t>(q) + 1, c.second[q]);
    EXPECT_EQ(ai::check_stored_order(order, c.e27, c.neq, c.ndense), c.want_e27) << c.name;
    for (int32_t q = 1; q <= c.neq; ++q)
      EXPECT_EQ(order.second(q), c.identity ? q : c.second[static_cast<std::size_t>(q - 1)]) << c.name;
  }

  std::vector<double> words(7, 0.0);
  mme::PairArray order(words.data(), 7);
  const std::vector<int32_t> flevel = {2, 1, 3};
  const std::vector<int32_t> tyfact = {0, -999, 10001};
  // Equation 1 keeps tag 0. Each term's levels then carry the term's number, and term 2, the one
  // with a negative tyfact, is tagged -2.
  ai::tag_equations_by_term(order, 3, View1<const int32_t>(flevel.data(), 3), View1<const int32_t>(tyfact.data(), 3));
  std::vector<int32_t> tags;
  for (int32_t q = 1; q <= 7; ++q) tags.push_back(order.first(q));
  EXPECT_EQ(tags, (std::vector<int32_t>{0, 1, 1, -2, 3, 3, 3}));
}

TEST(IterationSetup, SizesAndListLengths) {
  EXPECT_EQ(ai::work_size(3, 100, 50, 4), 5100);
  EXPECT_EQ(ai::work_size(200, 100, 50, 4), 20100);
  // The triangle 200 * 201 / 2 = 20100 wins whether 200 comes in the first or the last argument.
  EXPECT_EQ(ai::work_size(3, 100, 50, 200), 20100);   // 200 * 201 / 2
  EXPECT_EQ(ai::work_size(3, 100, 50, 3000), 5100);   // large dimensions count as they are
  EXPECT_EQ(ai::work_size(3, 9000, 50, 0), 9000);
  // int(float(100 + 2*50) * sqrtf(4)) and int(int(sqrtf(11)) * 50 * 1.5)
  EXPECT_EQ(ai::xdww_length(100, 50, 1), 400);
  // sqrtf(11) ≈ 3.317 truncates to 3, and 3 * 50 * 1.5 = 225.
  EXPECT_EQ(ai::dggiu_length(1, 50, 1.5), 225);
  // Values of 0 and above 0.98 come back as 0.98 rounded to single precision, widened to double;
  // 0.98 itself and 0.3 pass unchanged.
  EXPECT_EQ(ai::confine_r7(0.0), 0.9800000190734863);
  EXPECT_EQ(ai::confine_r7(0.99), 0.9800000190734863);
  EXPECT_EQ(ai::confine_r7(0.98), 0.98);
  EXPECT_EQ(ai::confine_r7(0.3), 0.3);
  // A fixed scale (code 4) takes the given 3.5 and code 1 takes 2.0; two sections give 1.0.
  EXPECT_EQ(ai::preset_sigma2(1, 1, 4, 3.5, 2.0), 3.5);
  EXPECT_EQ(ai::preset_sigma2(1, 1, 1, 3.5, 2.0), 2.0);
  EXPECT_EQ(ai::preset_sigma2(2, 1, 4, 3.5, 2.0), 1.0);
}

TEST(IterationSpace, StoreLayoutBoundary) {
  // neq 20, ndense 4 (dense 10 words), nfactp 0: the test needs avail > 30 + int(20 * 10) = 230.
  const auto fits = ai::store_layout(20 + 231, 20, 4, 0);
  // The dense triangle for ndense 4 is 4 * 5 / 2 = 10 words. Sparse storage starts at 10 + 1 +
  // (231 - 11) / 2 = 121, leaving capacity 110.
  EXPECT_TRUE(fits.fits);
  EXPECT_EQ(fits.dense, 10);
  EXPECT_EQ(fits.sparse_start, 10 + 1 + (231 - 11) / 2);
  EXPECT_EQ(fits.capacity, fits.sparse_start - 11);
  // One word less, 230, no longer beats the bound of 230, so the layout does not fit.
  EXPECT_FALSE(ai::store_layout(20 + 230, 20, 4, 0).fits);
}

TEST(IterationSpace, WorkingVariableSpaceFaults) {
  struct Case {
    std::string name;
    int64_t rowptr_nd, rowptr_neq, key_end, capacity, sparse_start;
    int64_t want_w;
    int32_t fault;
    const char* text;
  };
  // m = 10 and 3 dense words are shared by every case; the last argument, 5, is the divisor in W =
  // 1000 / 5 - 10.
  const int64_t m = 10, dense = 3;
  const std::vector<Case> cases = {
      // W = 1000/5 - 10 = 190; room 1000 is enough.
      {"enough room", 1000, 1200, 100, 600, 510, 190, 0, nullptr},
      // room = 400 + 300 - 100 - 5 = 595 < 10+1+4+760: W shrinks 190 -> 161 -> 140 (575 > 595? no).
      {"shrinks", 1000, 1200, 100, 400, 300, 140, 0, nullptr},
      // W shrinks to 0: the equations need more than dense + 1 words: set-up text.
      {"no room for equations", 1000, 1200, 100, 10, 20, 0, 6, ai::kSetupSpaceText},
      // The equations fit but W < 3m: reordering text.
      {"too little for working variables", 180, 190, 100, 600, 510, 26, 6, ai::kReorderSpaceText},
  };
  for (const auto& c : cases) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    const auto r = ai::working_variable_space(lumexa_test::context().einfo, c.rowptr_nd, c.rowptr_neq, c.key_end, m,
                                              dense, c.capacity, c.sparse_start, 5);
    EXPECT_EQ(r.w, c.want_w) << c.name;
    EXPECT_EQ(r.fault, c.fault) << c.name;
    // Exactly one message is expected when a text is named and none otherwise.
    EXPECT_EQ(lumexa_test::context().einfo.count, c.text ? 1 : 0) << c.name;
    if (c.text) {
      EXPECT_EQ(mme_test::count_messages(c.text), 1) << c.name;
    }
  }
}

TEST(WorkingVariableStore, AidwvrCollectsNonzeroCellsAndTranslatesColumns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  tylinklist::linklist_store list;
  // Cells 1-3 are row heads, whose column 0 only links to the row's first cell. Row 3's link of -1
  // marks it empty.
  list.allocate(1, 8);
  // Row heads 1..3; row 1: columns 2 (1.5) and 3 (0.0); row 2: column 1 (NaN); row 3 empty.
  list(1) = {0, 4, 0.0};
  list(4) = {2, 5, 1.5};
  list(5) = {3, 0, 0.0};
  list(2) = {0, 6, 0.0};
  list(6) = {1, 0, nan};
  list(3) = {0, -1, 0.0};
  working_var_type::working_var store;
  store.nused = 5;  // the first call of an iteration starts afresh
  // Rows 1-2 are collected. The stored 0.0 in column 3 is skipped, while NaN, which never compares
  // equal to zero, is kept.
  ai::aidwvr(1, 1, 2, store, list);
  ASSERT_TRUE(store.keep);
  ASSERT_EQ(store.nused, 2);
  EXPECT_EQ(store.col(1), 2);
  EXPECT_EQ(store.row(1), 1);
  EXPECT_EQ(store.val(1), 1.5);
  EXPECT_EQ(store.col(2), 1);
  EXPECT_EQ(store.row(2), 2);
  EXPECT_TRUE(std::isnan(store.val(2)));
  // Appending to the same store continues after the two cells rather than starting over.
  ai::aidwvr(1, 3, 3, store, list);  // an empty row adds nothing
  EXPECT_EQ(store.nused, 2);

  // At the exit, columns become the equation before reordering less nfactp.
  std::vector<double> words(4, 0.0);
  mme::PairArray order(words.data(), 4);
  for (int32_t q = 1; q <= 4; ++q) order.set(q, 0, q + 10);
  // Each column c becomes order.second(c) - 3: column 2 gives 12 - 3 = 9 and column 1 gives 11 - 3
  // = 8.
  ai::translate_stored_columns(store, order, 3);
  EXPECT_EQ(store.col(1), 9);
  EXPECT_EQ(store.col(2), 8);

  // Without the keep flag a later call does nothing.
  working_var_type::wvt_reset(store, false);
  ai::aidwvr(2, 1, 2, store, list);
  EXPECT_EQ(store.nused, 0);
  EXPECT_FALSE(store.keep);
}

TEST(IterationExit, PredictionOutOfRoomTurnsSixInto66666) {
  // Only fault 6 together with the prediction flag becomes 66666; any other fault, including 0,
  // passes through.
  EXPECT_EQ(ai::exit_fault(6, ai::kPredictionOutOfRoom), 66666);
  EXPECT_EQ(ai::exit_fault(6, 0), 6);
  EXPECT_EQ(ai::exit_fault(9, ai::kPredictionOutOfRoom), 9);
  EXPECT_EQ(ai::exit_fault(0, ai::kPredictionOutOfRoom), 0);
}

}  // namespace
