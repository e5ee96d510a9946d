// GLM family arithmetic, the normal distribution function, the digamma function and the set-up
// report, checked against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/fit/glm/glm_families.h"
#include "engine/fit/glm/glm_setup.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"

namespace {

using glm::aiglms;

constexpr double kPi = 3.14159265358979323846;
constexpr double kEuler = 0.57721566490153286061;

// Standard normal distribution function written through erfc, so the tests have an independent
// reference.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double dnorm(double x) { return std::exp(-x * x / 2.0) / std::sqrt(2.0 * kPi); }

// Holds what run() reads back after one aiglms call. d is dmu/deta and weight is the single
// element A[0].
struct Value {
  double eta, mu, d, weight, dev;
};

// Each test hands its own context to the routines it calls.
class GlmFamilies : public ::testing::Test {
 protected:
  // Each test gets a fresh FitContext, so bounds, missing-value code and ybmin never carry over
  // between tests.
  lumexa::FitContext ctx;

  // One value through aiglms with prior weight w, response y, scale and shape.
  Value run(int32_t family, int32_t link, double eta, double y, double w, double scale = 1.0, double phi = 1.0) {
    // Resets the clamp counters before every call. Each check of nmin or nmax therefore sees only
    // that call, not a running total.
    glmmcm::reset_bounds(ctx.glmmcm);
    ctx.glmmcm.yobs = y;
    ctx.glmmcm.wt = w;
    double A[2] = {0.0, 0.0};
    double dev = 0.0;
    const double gfac[2] = {1.0, 1.0};
    // A is a 1x1 view and the value is record 1 of 1. dev is accumulated into, which is why it
    // starts at 0. phi is the shape argument used by Gamma and negative binomial. The two gfac
    // factors are 1.
    aiglms(ctx, family, link, eta, lumexa::View2<double>(A, 1, 1), 1, 1, scale, dev, phi, 0.0, gfac);
    return {eta, ctx.glmmcm.mu, ctx.glmmcm.dmudy, A[0], dev};
  }
};

TEST_F(GlmFamilies, MeansWeightsAndDevianceAgainstClosedForms) {
  // ybmin is small enough that no case below is clamped, which the last check confirms with nmin +
  // nmax = 0.
  ctx.glmmcm.ybmin = 1e-3;
  struct Case {
    const char* name;
    int32_t family, link;
    double eta, y, w, scale, phi;
    double mu, d, weight, half_dev;
  };
  // Means at eta 0.4 under logit, probit and cloglog.
  const double pl = 1.0 / (1.0 + std::exp(-0.4)), pp = Phi(0.4), pc = 1.0 - std::exp(-std::exp(0.4));
  const double e07 = std::exp(0.7);
  // Half the binomial deviance for a proportion y with prior weight w. The tests compare dev with
  // half deviances throughout.
  auto bdev = [](double y, double mu, double w) {
    return w * (y * std::log(y / mu) + (1 - y) * std::log((1 - y) / (1 - mu)));
  };
  // Weight is w d^2 / (scale V(mu)), and dev does not depend on scale. Example, Poisson sqrt: eta
  // 1.5 gives mu 2.25 and d = 2 eta = 3, so weight = 9 / 2.25 = 4. For negative binomial with
  // shape phi = 2, V = mu + mu^2/2, giving 2 mu^2 / V = 2 mu 2 / (mu + 2).
  const Case cases[] = {
      {"binomial logit", 2, 2, 0.4, 0.3, 8, 1, 1, pl, pl * (1 - pl), 8 * pl * (1 - pl), bdev(0.3, pl, 8)},
      {"binomial logit, scale 2", 2, 2, 0.4, 0.3, 8, 2, 1, pl, pl * (1 - pl), 4 * pl * (1 - pl), bdev(0.3, pl, 8)},
      {"binomial probit", 2, 3, 0.4, 0.3, 8, 1, 1, pp, dnorm(0.4), 8 * dnorm(0.4) * dnorm(0.4) / (pp * (1 - pp)),
       bdev(0.3, pp, 8)},
      {"binomial cloglog", 2, 4, 0.4, 0.3, 8, 1, 1, pc, std::exp(0.4) * (1 - pc),
       8 * std::pow(std::exp(0.4) * (1 - pc), 2) / (pc * (1 - pc)), bdev(0.3, pc, 8)},
      {"poisson log, prior weight 2", 3, 5, 0.7, 3, 2, 1, 1, e07, e07, 2 * e07, 2 * (e07 - 3 + 3 * std::log(3 / e07))},
      {"poisson sqrt", 3, 6, 1.5, 3, 1, 1, 1, 2.25, 3.0, 4.0, 2.25 - 3 + 3 * std::log(3 / 2.25)},
      {"poisson identity", 3, 1, 2.5, 3, 1, 1, 1, 2.5, 1.0, 1 / 2.5, 2.5 - 3 + 3 * std::log(3 / 2.5)},
      {"gamma log, shape 2", 4, 5, 0.7, 1.5, 1, 1, 2, e07, e07, 2.0,
       2 * ((1.5 - e07) / e07 - std::log(1.5 / e07))},
      {"gamma inverse", 4, 7, 0.5, 1.5, 1, 1, 1, 2.0, -4.0, 4.0, (1.5 - 2) / 2 - std::log(1.5 / 2)},
      {"negative binomial log, prior weight 2", 5, 5, 0.7, 3, 2, 1, 2, e07, e07, 2 * e07 * 2 / (e07 + 2),
       2 * (3 * std::log(3 / e07) + 5 * std::log((e07 + 2) / 5))},
      {"inverse gaussian 1/mu^2", 6, 9, 0.25, 1.5, 1, 1, 1, 2.0, -4.0, 2.0, 0.25 / (2 * 1.5 * 4)},
      {"inverse gaussian log", 6, 5, 0.7, 1.5, 2, 1, 1, e07, e07, 2 / e07, 2 * std::pow(1.5 - e07, 2) / (3 * e07 * e07)},
      {"gaussian log", 1, 5, 0.7, 1.5, 2, 1, 1, e07, e07, 2 * e07 * e07, std::pow(1.5 - e07, 2)},
      {"gaussian inverse", 1, 7, 0.5, 1.5, 1, 1, 1, 2.0, -4.0, 16.0, 0.125},
  };
  for (const Case& c : cases) {
    const Value v = run(c.family, c.link, c.eta, c.y, c.w, c.scale, c.phi);
    EXPECT_NEAR(v.mu, c.mu, 1e-7 * std::fabs(c.mu)) << c.name;
    EXPECT_NEAR(v.d, c.d, 1e-7 * std::fabs(c.d)) << c.name;
    EXPECT_NEAR(v.weight, c.weight, 1e-7 * std::fabs(c.weight)) << c.name;
    EXPECT_NEAR(v.dev, c.half_dev, 1e-7 * std::fabs(c.half_dev) + 1e-15) << c.name;
    // Predictors inside the bounds come back unchanged.
    EXPECT_EQ(v.eta, c.eta) << c.name;
    EXPECT_EQ(ctx.glmmcm.nmin + ctx.glmmcm.nmax, 0) << c.name;
  }
}

TEST_F(GlmFamilies, BoundsClampAndCount) {
  // ybmin doubles as the floor of the Poisson mean, which the eta = -20 case below reaches.
  ctx.glmmcm.ybmin = 0.02;
  // A logit predictor of 12 is cut to 10. The mean is also held at 1 - 5e-5 = 0.99995, not 1/(1 +
  // e^-10).
  Value v = run(2, 2, 12.0, 1.0, 1.0);
  EXPECT_EQ(v.eta, 10.0);
  EXPECT_EQ(v.mu, 0.99995);
  EXPECT_DOUBLE_EQ(v.d, 0.99995 * (1 - 0.99995));
  v = run(2, 2, -12.0, 0.0, 1.0);
  EXPECT_EQ(v.mu, 5.0e-5);

  // A probit predictor below -5 is counted with its value, clamped, and takes the response along.
  v = run(2, 3, -6.0, 0.2, 1.0);
  EXPECT_EQ(ctx.glmmcm.nmin, 1);
  EXPECT_EQ(ctx.glmmcm.smin, -6.0);
  EXPECT_EQ(v.eta, -5.0);
  EXPECT_EQ(v.mu, 1.0e-4);
  EXPECT_EQ(ctx.glmmcm.yobs, 1.0e-4);
  EXPECT_NEAR(v.dev, 0.0, 1e-15);

  // The mean stops at exp(15) = 3269017.37..., while smax keeps the given 20 and nmax counts one
  // value.
  v = run(3, 5, 20.0, 3.0, 1.0);
  EXPECT_EQ(v.mu, 3269017.3724721107);
  EXPECT_EQ(ctx.glmmcm.nmax, 1);
  EXPECT_EQ(ctx.glmmcm.smax, 20.0);
  v = run(3, 5, -20.0, 0.0, 1.0);
  EXPECT_EQ(v.mu, 0.02);
  EXPECT_EQ(ctx.glmmcm.nmin, 1);

  // The Gamma inverse link keeps its predictor but caps the mean.
  v = run(4, 7, 0.0, 1.0, 1.0);
  EXPECT_EQ(v.mu, 10000.0);
  EXPECT_EQ(v.d, -1.0e8);
  EXPECT_EQ(v.eta, 0.0);
  EXPECT_EQ(ctx.glmmcm.nmin, 1);

  // A cloglog predictor of 3 is cut to 2.3.
  v = run(2, 4, 3.0, 0.5, 1.0);
  EXPECT_EQ(v.eta, 2.3);
}

TEST_F(GlmFamilies, MissingResponseKeepsWeightButAddsNoDeviance) {
  // The missing-value code is the one of the context handed in: a response equal to it adds no
  // deviance, any other value (0 included, the code of a context left at its defaults) does.
  ctx.missing_value.stored_dpmv = -9.0;
  const double mu = std::exp(0.7);
  struct Case {
    double y, half_dev;
  };
  // y = 0 still adds mu, because the y log(y/mu) term vanishes but mu - y does not.
  const Case cases[] = {{-9.0, 0.0}, {0.0, mu}, {2.0, mu - 2.0 + 2.0 * std::log(2.0 / mu)}};
  for (const Case& c : cases) {
    const Value v = run(3, 5, 0.7, c.y, 1.0);
    EXPECT_NEAR(v.weight, mu, 1e-12) << c.y;
    EXPECT_NEAR(v.dev, c.half_dev, 1e-12) << c.y;
  }
}

TEST_F(GlmFamilies, UnhandledFamilyLeavesIdentityAndNoWeight) {
  // Family 7 has no branch. The mean is left equal to eta with d = 1, and A[0] keeps its zero.
  const Value v = run(7, 2, 0.7, 1.0, 1.0);
  EXPECT_EQ(v.mu, 0.7);
  EXPECT_EQ(v.d, 1.0);
  EXPECT_EQ(v.weight, 0.0);
}

TEST_F(GlmFamilies, CumulativeMultinomialWeights) {
  // One threshold: the weight is W d^2 / (p (1 - p)).
  ctx.glmmcm.yobs = 0.3;
  ctx.glmmcm.wt = 2.0;
  double A[2] = {0.0, 0.0};
  double dev = 0.0, eta = 0.2;
  const double g[2] = {1.0, 1.0};
  // A is a 2-row view: row 1 takes the diagonal and row 2 the off-diagonal of the threshold
  // matrix. With one threshold, row 2 stays 0.
  aiglms(ctx, 9, 2, eta, lumexa::View2<double>(A, 2, 1), 1, 1, 1.0, dev, 1.0, 0.0, g);
  const double p = 1.0 / (1.0 + std::exp(-0.2)), d = p * (1 - p);
  EXPECT_NEAR(A[0], 2.0 * d * d / (p * (1 - p)), 1e-12);
  EXPECT_EQ(A[1], 0.0);
  EXPECT_NEAR(dev, 2 * (0.3 * std::log(0.3 / p) + 0.7 * std::log(0.7 / (1 - p))), 1e-12);

  // Three thresholds of logit: the third bound is 9.75; a threshold below the previous one plus
  // 0.01 (single precision) is raised to it; the tridiagonal matrix follows the category
  // probabilities.
  double B[6] = {0, 0, 0, 0, 0, 0};
  lumexa::View2<double> M(B, 2, 3);
  const double ys[3] = {0.2, 0.3, 0.1};
  double etas[3] = {-0.5, -0.6, 12.0};
  dev = 0.0;
  ctx.glmmcm.wt = 1.0;
  // The calls go through k = 1..3 of 3 in order. aiglms changes etas[k-1] in place and adds to
  // dev, so each threshold depends on the one before.
  for (int32_t k = 1; k <= 3; ++k) {
    ctx.glmmcm.yobs = ys[k - 1];
    aiglms(ctx, 9, 2, etas[k - 1], M, k, 3, 1.0, dev, 1.0, 0.0, g);
  }
  // -0.6 is below -0.5 + 0.01, so it is raised to that sum, with 0.01 carried in single precision.
  EXPECT_DOUBLE_EQ(etas[1], -0.5 + 0.009999999776482582);
  EXPECT_EQ(etas[2], 9.75);
  double c[4], dd[4];
  for (int k = 0; k < 3; ++k) {
    c[k] = 1.0 / (1.0 + std::exp(-etas[k]));
    dd[k] = c[k] * (1 - c[k]);
  }
  // Category probabilities are differences of the cumulative values. The last category is 1 -
  // c[2].
  const double pi[4] = {c[0], c[1] - c[0], c[2] - c[1], 1 - c[2]};
  // The diagonal for threshold j is d_j^2 (pi_j + pi_{j+1}) / (pi_j pi_{j+1}).
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(M(1, j + 1), dd[j] * dd[j] * (pi[j] + pi[j + 1]) / (pi[j] * pi[j + 1]), 1e-9);
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(M(2, j + 1), -dd[j] * dd[j + 1] / pi[j + 1], 1e-9);
  // The last threshold has no following one, so its off-diagonal slot stays 0.
  EXPECT_EQ(M(2, 3), 0.0);
  // The fourth category's response is 1 - 0.2 - 0.3 - 0.1 = 0.4, so dev sums over all four
  // categories.
  const double expected = 0.2 * std::log(0.2 / pi[0]) + 0.3 * std::log(0.3 / pi[1]) + 0.1 * std::log(0.1 / pi[2]) +
                          0.4 * std::log(0.4 / pi[3]);
  EXPECT_NEAR(dev, expected, 1e-12);
}

TEST_F(GlmFamilies, NormalDistributionFunction) {
  // The second argument selects the upper tail, 1 - Phi.
  for (double x = -9.0; x <= 9.0; x += 0.173) {
    EXPECT_NEAR(glm::alnorm(x, false), Phi(x), 1e-7) << x;
    EXPECT_NEAR(glm::alnorm(x, true), 1.0 - Phi(x), 1e-7) << x;
  }
  // Relative accuracy of the tails where they are computed.
  for (double x : {-3.0, -5.5, -8.0, -12.0}) EXPECT_NEAR(glm::alnorm(x, false) / Phi(x), 1.0, 1e-6) << x;
  // At and beyond the extremes the function returns exact 0, 0.5 and 1 rather than approximations.
  EXPECT_EQ(glm::alnorm(0.0, false), 0.5);
  EXPECT_EQ(glm::alnorm(8.0, false), 1.0);
  EXPECT_EQ(glm::alnorm(-15.0, false), 0.0);
  EXPECT_EQ(glm::alnorm(15.0, true), 0.0);
}

TEST_F(GlmFamilies, DigammaAgainstClosedForms) {
  const double ln2 = std::log(2.0), ln3 = std::log(3.0);
  const double psi14 = -kEuler - kPi / 2 - 3 * ln2, psi34 = -kEuler + kPi / 2 - 3 * ln2;
  // Applies psi(x + 1) = psi(x) + 1/x n times.
  auto up = [](double psi, double x, int n) {  // psi(x + n) from psi(x)
    for (int k = 0; k < n; ++k) psi += 1.0 / (x + k);
    return psi;
  };
  struct Case {
    double x, psi;
  };
  const Case cases[] = {
      {1.0, -kEuler},
      {0.5, -kEuler - 2 * ln2},
      {0.25, psi14},
      {0.75, psi34},
      {1.0 / 3.0, -kEuler - kPi / (2 * std::sqrt(3.0)) - 1.5 * ln3},
      {2.0, 1 - kEuler},
      {5.0, 1 + 0.5 + 1.0 / 3 + 0.25 - kEuler},
      {3.25, up(psi14, 0.25, 3)},
      {10.25, up(psi14, 0.25, 10)},
      {40.75, up(psi34, 0.75, 40)},
      {-0.5, -kEuler - 2 * ln2 + 2.0},
      {-2.75, up(psi34, 0.75, 3) - kPi},
      // psi(x) = psi(1 - x) - pi cot(pi x) beyond the asymptotic cut-off.
      {-10.75, up(psi34, 0.75, 11) - kPi / std::tan(kPi * -10.75)},
      // Either side of the zero (values of R's digamma).
      {1.4716321449683623, 0.0096327030086222898},
      {1.4516321449683623, -0.0097212589214175082},
  };
  for (const Case& c : cases) EXPECT_NEAR(glm::w6cpsi(c.x), c.psi, 1e-13 * std::max(1.0, std::fabs(c.psi))) << c.x;
  // The positive root of digamma, near 1.4616.
  EXPECT_NEAR(glm::w6cpsi(1.4616321449683623), 0.0, 1e-15);
  // Zero and the negative integers are poles; the function returns 0 there.
  EXPECT_EQ(glm::w6cpsi(0.0), 0.0);
  EXPECT_EQ(glm::w6cpsi(-3.0), 0.0);
  EXPECT_EQ(glm::w6cpsi(-12.0), 0.0);
  const double c3[3] = {2.0, 3.0, 4.0};  // 1 + 3x + 4(2x^2 - 1) at x = 0.5
  EXPECT_DOUBLE_EQ(glm::w6csev(0.5, c3, 3), 1.0 + 1.5 + 4.0 * (2 * 0.25 - 1));
  // A series of length 0 sums to 0.
  EXPECT_EQ(glm::w6csev(0.5, c3, 0), 0.0);
}

TEST_F(GlmFamilies, ThresholdInformationTerms) {
  const double P[4] = {0.2, 0.5, 0.9, 1.0};
  const double D[3] = {0.1, 0.2, 0.3};
  double out[5] = {0, 0, 0, 0, 0};
  // P holds cumulative probabilities and D densities for 3 thresholds, with weight 2. The output
  // has 3 diagonal terms followed by 2 off-diagonal terms.
  glm::thrvar(3, lumexa::View1<const double>(P, 4), lumexa::View1<const double>(D, 3), 2.0,
              lumexa::View1<double>(out, 5));
  // The diagonal is W D_k^2 / (P_{k+1} - P_{k-1}) with P_0 = 0. Example, k = 2: 2 * 0.04 / (0.9 -
  // 0.2).
  EXPECT_DOUBLE_EQ(out[0], 0.01 * 2 / 0.5);
  EXPECT_DOUBLE_EQ(out[1], 2 * 0.04 / 0.7);
  EXPECT_DOUBLE_EQ(out[2], 2 * 0.09 / 0.5);
  // The off-diagonal is -W D_k D_{k+1} / (P_{k+1} - P_k). Example, k = 1: -2 * 0.02 / (0.5 - 0.2).
  EXPECT_DOUBLE_EQ(out[3], -2 * 0.02 / 0.3);
  EXPECT_DOUBLE_EQ(out[4], -2 * 0.06 / 0.4);
}

class GlmSetup : public ::testing::Test {
 protected:
  // Collects the messages initql writes. text(k) is 1-based.
  error_handler_type::error_handler err;
  std::string text(int k) const { return std::string(err.text(k)); }
};

TEST_F(GlmSetup, StartingValuesAndNormalisedLinks) {
  struct Case {
    const char* name;
    int32_t family, link, link_after;
    double mean, weight_mean, eta0;
    bool counts;
  };
  // The binomial start is 0.6 m + 0.2, with the mean divided by the mean weight and constants in
  // single precision. Example: 3.2 / 10 = 0.32.
  const double m = 0.6000000238418579 * 0.32 + 0.20000000298023224;
  const double m2 = 0.6000000238418579 * 0.3 + 0.20000000298023224;
  // A Gaussian mean of -5 is floored to 0.1. A link a family does not accept is replaced, for
  // example Poisson logit becomes log (5). Gamma takes inverse (7) and inverse Gaussian takes
  // 1/mu^2 (9). A binomial mean above 1 sets counts.
  const Case cases[] = {
      {"gaussian floor", 1, 1, 1, -5.0, 1.0, 0.10000000149011612, false},
      {"gaussian other link becomes log", 1, 3, 5, 2.0, 1.0, std::log(2.0), false},
      {"binomial counts", 2, 2, 2, 3.2, 10.0, std::log(m / (1 - m)), true},
      {"binomial probit", 2, 3, 3, 0.3, 1.0, std::log(m2 / (1 - m2)) / 3.299999952316284, false},
      {"binomial unknown link becomes logit", 2, 6, 2, 0.3, 1.0, std::log(m2 / (1 - m2)), false},
      {"poisson logit becomes log", 3, 2, 5, 4.0, 1.0, std::log(4.0), false},
      {"poisson sqrt", 3, 6, 6, 4.0, 1.0, 2.0, false},
      {"gamma default inverse", 4, 2, 7, 4.0, 1.0, 0.25, false},
      {"inverse gaussian default 1/mu^2", 6, 2, 9, 2.0, 1.0, 0.25, false},
      {"negative binomial other becomes INR", 5, 2, 17, 3.0, 1.0, 0.25, false},
  };
  for (const Case& c : cases) {
    glm::InitqlArgs a;
    a.family = c.family;
    a.link = c.link;
    a.start_mean = c.mean;
    a.weight_mean = c.weight_mean;
    // initql rewrites link and sets eta0 and counts in the same struct.
    glm::initql(err, a);
    EXPECT_EQ(a.link, c.link_after) << c.name;
    EXPECT_NEAR(a.eta0, c.eta0, 1e-12) << c.name;
    EXPECT_EQ(a.counts, c.counts) << c.name;
  }
}

TEST_F(GlmSetup, ReportLines) {
  glm::InitqlArgs a;
  a.family = 3;
  a.link = 2;
  a.start_mean = 4.0;
  a.weight_col = 3;
  glm::initql(err, a);
  // A Poisson run writes three lines: the family line, a blank continuation line, and the weights
  // line, because weight_col is set.
  ASSERT_EQ(err.count, 3);
  EXPECT_EQ(text(1), "Distribution and link: Poisson; Log   Mu=exp(XB) V=Mu");
  EXPECT_EQ(err.type(2), error_handler_type::kContinuation);
  EXPECT_EQ(text(2), "");
  EXPECT_EQ(text(3), "using weights from variable: 3");

  error_handler_type::reset(err, true);
  glm::InitqlArgs b;
  b.family = 2;
  b.start_mean = 0.4;
  glm::initql(err, b);
  // The second line carries the variance text when the family has one. For binomial it shows the
  // division by N.
  EXPECT_EQ(text(2), "V=Mu(1-Mu)/N");
}

TEST_F(GlmSetup, OverdispersionFloorAndMessage) {
  struct Case {
    double given, kept;
    const char* message;  // empty: none
  };
  // 1.0004 is close enough to 1 that no message is written. 1.002 is kept and reported. 0.05 is
  // raised to 0.1, single precision, and the message shows four decimals.
  const Case cases[] = {{1.0004, 1.0004, ""},
                        {1.002, 1.002, "Using Overdispersion factor of 1.0020"},
                        {0.05, 0.10000000149011612, "Using Overdispersion factor of 0.1000"}};
  for (const Case& c : cases) {
    error_handler_type::reset(err, true);
    glm::InitqlArgs a;
    a.family = 2;
    a.start_mean = 0.4;
    a.overdispersion = c.given;
    glm::initql(err, a);
    EXPECT_EQ(a.overdispersion, c.kept) << c.given;
    // Only the last message is checked. With no overdispersion message, the last line is whatever
    // initql wrote before it.
    const std::string last = text(err.count);
    if (*c.message != '\0') {
      EXPECT_EQ(last, c.message);
    } else {
      EXPECT_EQ(last.find("Overdispersion"), std::string::npos);
    }
  }
}

}  // namespace
