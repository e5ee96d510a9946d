// The quadrature form of the GLM step against direct numerical integrals over the random effects.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/fit/glm/glm_families.h"
#include "engine/fit/glm/glm_quadrature.h"
#include "engine/fit/glm/glm_quadrature_step.h"
#include "engine/model/messages/error_handler.h"

namespace {

// The 20-point grid for q effects from the node tables.
void grid(int32_t q, std::vector<double>& zqa, std::vector<double>& zqw) {
  // Node count is 20^q. zqa holds q coordinates per node and zqw one weight per node.
  int64_t nodes = 1;
  for (int32_t k = 0; k < q; ++k) nodes *= 20;
  zqa.assign(static_cast<std::size_t>(q * nodes), 0.0);
  zqw.assign(static_cast<std::size_t>(nodes), 0.0);
  // The helper keeps only zqa and zqw. zval, values and the two integer views over words are
  // one-entry scratch for quinit.
  std::vector<double> zval(1, 0.0), values(1, 0.0), words(2, 0.0);
  work_arrays::QuadratureArgs a;
  a.zcol = q;
  a.actrow = 0;
  a.zval = lumexa::View1<double>(zval.data(), 1);
  a.values = lumexa::View1<double>(values.data(), 1);
  a.columns = lumexa::IntView1(words.data(), 1);
  a.starts = lumexa::IntView1(words.data() + 1, 1);
  a.zqa = lumexa::View1<double>(zqa.data(), static_cast<int64_t>(zqa.size()));
  a.zqw = lumexa::View1<double>(zqw.data(), nodes);
  // points is the full node count and third is the per-dimension rule size, 20.
  a.points = static_cast<int32_t>(nodes);
  a.third = 20;
  error_handler_type::error_handler err;
  // The ASSERT in a void helper ends it early on failure. The caller then sees zero nodes.
  ASSERT_EQ(glm::quinit(err, a), 0);
}

// A record: response y, total t, fixed predictor xb, offset off, group id, and the covariates z of
// the random effects.
struct Rec {
  double y, t, xb, off, group;
  std::vector<double> z;
};

// Direct posterior moments of one record by the trapezoid rule on a fine grid of the standard
// normal effects a (q = 1 or 2): weight E[w], response E[w v]/E[w], covariates E[w z_i a_j]/E[w],
// with the posterior of the record's group, and the group's log marginal likelihood.
struct Direct {
  double weight = 0, response = 0, loglik = 0;
  std::vector<double> cov;
};

Direct direct(int32_t family, int32_t link, bool counts, int32_t q, const std::vector<double>& L,
              const std::vector<Rec>& group, std::size_t which) {
  // Returns mu and sets dmu = dmu/deta. Poisson is always log here, and any binomial link other
  // than probit is treated as logit.
  auto mean = [&](double eta, double& dmu) {
    if (family == glm::kPoisson) return dmu = std::exp(eta);
    if (link == glm::kProbit) {
      dmu = std::exp(-eta * eta / 2) / std::sqrt(2 * M_PI);
      return 0.5 * std::erfc(-eta / std::sqrt(2.0));
    }
    const double mu = 1 / (1 + std::exp(-eta));
    dmu = mu * (1 - mu);
    return mu;
  };
  // q = 1 uses 10000 steps of 0.002 over [-10, 10]. q = 2 uses 500 by 500 steps of 0.03 over
  // [-7.5, 7.5].
  const double h = q == 1 ? 0.002 : 0.03, lim = q == 1 ? 10.0 : 7.5;
  const int n = static_cast<int>(std::lround(2 * lim / h));
  // With n2 = 0 the inner loop runs once, so q = 1 integrates a line.
  const int n2 = q == 1 ? 0 : n;
  // Number of lower-triangle elements: 3 for q = 2.
  const int32_t nl = q * (q + 1) / 2;
  double mass = 0, sw = 0, swv = 0;
  std::vector<double> swc(static_cast<std::size_t>(nl), 0.0);
  for (int i = 0; i <= n; ++i) {
    for (int j = 0; j <= n2; ++j) {
      const double a[2] = {-lim + i * h, q == 1 ? 0.0 : -lim + j * h};
      double dens = std::exp(-0.5 * (a[0] * a[0] + a[1] * a[1])) / std::pow(2 * M_PI, 0.5 * q);
      // Trapezoid rule: points on each edge get half weight.
      dens *= (i == 0 || i == n ? 0.5 : 1.0) * (q == 2 && (j == 0 || j == n2) ? 0.5 : 1.0);
      auto eta_of = [&](const Rec& r) {
        // L is a lower-triangular factor packed by rows. b0 = L0 a0 and b1 = L1 a0 + L2 a1.
        double b0 = L[0] * a[0], b1 = 0;
        if (q == 2) b1 = L[1] * a[0] + L[2] * a[1];
        return r.xb + r.off + r.z[0] * b0 + (q == 2 ? r.z[1] * b1 : 0.0);
      };
      double lik = 1;
      for (const Rec& r : group) {
        double d;
        const double mu = mean(eta_of(r), d);
        if (family == glm::kPoisson) {
          double d0;
          // Each Poisson factor is divided by mu0^y at zero effects, and the binomial coefficient
          // is left out. These record constants cancel in the moments. The deviance check below
          // expects aiquad to scale the likelihood the same way.
          lik *= std::pow(mu / mean(r.xb + r.off, d0), r.y) * std::exp(-mu);
        } else {
          // For proportions the success count is y t. For counts y is already the count.
          const double s = counts ? r.y : r.y * r.t;
          lik *= std::pow(mu, s) * std::pow(1 - mu, r.t - s);
        }
      }
      const double p = dens * lik;
      mass += p;
      const Rec& r = group[which];
      double dmu;
      const double eta = eta_of(r), mu = mean(eta, dmu);
      double w, v;
      if (family == glm::kPoisson) {
        w = dmu * dmu / mu;
        // The working variate excludes the offset. The linear predictor part is eta - off, and (y
        // - mu)/dmu is the adjustment.
        v = eta - r.off + (r.y - mu) / dmu;
      } else {
        w = r.t * dmu * dmu / (mu * (1 - mu));
        v = eta - r.off + ((counts ? r.y / r.t : r.y) - mu) / dmu;
      }
      sw += p * w;
      swv += p * w * v;
      int e = 0;
      // e walks the lower triangle row by row, pairing covariate z_ii with effect a_jj.
      for (int32_t ii = 0; ii < q; ++ii)
        for (int32_t jj = 0; jj <= ii; ++jj, ++e) swc[static_cast<std::size_t>(e)] += p * w * r.z[ii] * a[jj];
    }
  }
  // The step area turns the sum into an integral. It is needed only for loglik, since the moment
  // ratios cancel it.
  const double area = std::pow(h, q);
  Direct d;
  d.weight = sw / mass;
  d.response = swv / sw;
  for (double c : swc) d.cov.push_back(c / sw);
  d.loglik = std::log(mass * area);
  return d;
}

glm::QuadStepInput input(int32_t family, int32_t link, int32_t q, const std::vector<Rec>& recs) {
  glm::QuadStepInput in;
  in.family = family;
  in.link = link;
  // it = 2 means the step uses the given xb and L rather than starting values. -9999 marks a
  // missing response.
  in.it = 2;
  in.q = q;
  in.mvi = -9999.0;
  // The number of groups allowed; the refusal cases lower it.
  in.levels = 10;
  for (const Rec& r : recs) {
    in.y.push_back(r.y);
    in.total.push_back(r.t);
    in.xb.push_back(r.xb);
    in.offset.push_back(r.off);
    in.group.push_back(r.group);
    // zval is flattened with q values per record, in record order.
    for (double z : r.z) in.zval.push_back(z);
  }
  grid(q, in.zqa, in.zqw);
  return in;
}

bool has_message(const error_handler_type::error_handler& err, const std::string& text) {
  for (int i = 1; i <= err.count; ++i)
    if (err.text(i) == text) return true;
  return false;
}

TEST(GlmQuadratureStep, NodeAveragesEqualDirectIntegrals) {
  // Two groups each, records of a group sharing the effects; the second group's records follow the
  // first's. Each record's working weight, response and covariates and the marginal likelihood are
  // posterior integrals over the effects. The 20-point rule integrates these smooth but
  // non-polynomial integrands to about 1e-4; a wrong term misses by far more.
  struct Case {
    const char* name;
    int32_t family, link, q;
    bool counts;
    std::vector<double> L;
    std::vector<Rec> recs;
  };
  const std::vector<Case> cases = {
      {"binomial logit, proportions", glm::kBinomial, glm::kLogit, 1, false, {0.8},
       {{0.25, 4, -0.3, 0, 1, {1}}, {1.0, 2, 0.2, 0.1, 1, {1}}, {0.5, 6, 0.0, 0, 1, {1}},
        {0.0, 3, 0.4, 0, 2, {1}}, {0.4, 5, -0.2, 0, 2, {1}}}},
      {"binomial logit, counts", glm::kBinomial, glm::kLogit, 1, true, {1.1},
       {{3, 4, -0.3, 0, 1, {1}}, {0, 2, 0.5, 0, 1, {1}}, {2, 5, 0.1, 0, 2, {1}}}},
      {"binomial probit", glm::kBinomial, glm::kProbit, 1, false, {0.6},
       {{1, 1, -0.2, 0, 1, {1}}, {0, 1, 0.3, 0, 1, {1}}, {1, 1, 0.1, 0, 1, {1}}, {0, 1, -0.4, 0, 2, {1}}}},
      {"Poisson log, offset", glm::kPoisson, glm::kLog, 1, false, {0.5},
       {{3, 1, 0.5, 0.2, 1, {1}}, {0, 1, 0.1, -0.3, 1, {1}}, {7, 1, 1.2, 0, 2, {1}}}},
      {"Poisson log, intercept and slope", glm::kPoisson, glm::kLog, 2, false, {0.5, 0.2, 0.3},
       {{2, 1, 0.4, 0, 1, {1, -1}}, {4, 1, 0.6, 0, 1, {1, 0.5}}, {1, 1, 0.2, 0, 2, {1, 1.5}}}},
      {"binomial logit, intercept and slope", glm::kBinomial, glm::kLogit, 2, false, {0.7, -0.3, 0.4},
       {{0.5, 4, 0.0, 0, 1, {1, -1}}, {0.75, 4, 0.3, 0, 1, {1, 1}}, {0.2, 5, -0.1, 0, 2, {1, 0.5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_handler_type::error_handler err;
    glm::QuadStepInput in = input(c.family, c.link, c.q, c.recs);
    bool counts = c.counts;
    glm::QuadStepOutput out;
    // counts is passed by reference because aiquad can switch it on.
    ASSERT_EQ(glm::aiquad(err, in, c.L, counts, out), 0);
    double loglik = 0;
    for (std::size_t i = 0; i < c.recs.size(); ++i) {
      // Rebuilds the record's group in input order. which is the record's position in that group.
      std::vector<Rec> group;
      std::size_t which = 0;
      for (const Rec& r : c.recs) {
        if (r.group != c.recs[i].group) continue;
        if (&r == &c.recs[i]) which = group.size();
        group.push_back(r);
      }
      const Direct d = direct(c.family, c.link, c.counts, c.q, c.L, group, which);
      // Each group's log likelihood is added once, at its first record.
      if (which == 0) loglik += d.loglik;
      const double tol = 2e-4;
      EXPECT_NEAR(out.weight[i], d.weight, tol * d.weight) << "record " << i + 1;
      EXPECT_NEAR(out.response[i], d.response, tol * (1 + std::fabs(d.response))) << "record " << i + 1;
      for (std::size_t e = 0; e < d.cov.size(); ++e)
        EXPECT_NEAR(out.cov[i * d.cov.size() + e], d.cov[e], tol * (1 + std::fabs(d.cov[e])))
            << "record " << i + 1 << " element " << e + 1;
    }
    // The deviance is -2 times the summed log marginal likelihood of the groups.
    EXPECT_NEAR(out.deviance, -2 * loglik, 1e-5 * (1 + std::fabs(loglik)));
  }
}

TEST(GlmQuadratureStep, SpreadWithinNodesIsNonNegativeAndCountsEqualProportions) {
  error_handler_type::error_handler err;
  // Counts equal proportions times totals (0.75 * 4 = 3 and 0.2 * 5 = 1), so both runs describe
  // the same data.
  const std::vector<Rec> props = {{0.75, 4, 0.1, 0, 1, {1}}, {0.2, 5, -0.4, 0, 1, {1}}};
  const std::vector<Rec> counts = {{3, 4, 0.1, 0, 1, {1}}, {1, 5, -0.4, 0, 1, {1}}};
  glm::QuadStepOutput a, b;
  bool fa = false, fb = true;
  ASSERT_EQ(glm::aiquad(err, input(glm::kBinomial, glm::kLogit, 1, props), {0.9}, fa, a), 0);
  ASSERT_EQ(glm::aiquad(err, input(glm::kBinomial, glm::kLogit, 1, counts), {0.9}, fb, b), 0);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(a.weight[i], b.weight[i], 1e-12);
    EXPECT_NEAR(a.response[i], b.response[i], 1e-12);
  }
  EXPECT_NEAR(a.deviance, b.deviance, 1e-10);
  // Order 2: (working variate, covariate); the diagonal is a weighted variance over the nodes.
  ASSERT_EQ(a.qzz.size(), 3u);
  EXPECT_GT(a.qzz[0], 0.0);
  EXPECT_GT(a.qzz[2], 0.0);
  // Cauchy-Schwarz must hold for a non-negative spread matrix, with a small allowance for
  // rounding.
  EXPECT_LE(a.qzz[1] * a.qzz[1], a.qzz[0] * a.qzz[2] * (1 + 1e-12));
}

TEST(GlmQuadratureStep, FirstIterationStartsFromTheStartingPredictorAndDetectsCounts) {
  error_handler_type::error_handler err;
  // At iteration 1 every predictor is the starting value and L is 0.13: records in one group with
  // the same data get the same row; a binomial response above 1 switches the step to counts.
  glm::QuadStepInput in = input(glm::kBinomial, glm::kLogit, 1, {{2, 4, 9, 0, 1, {1}}, {2, 4, -9, 0, 1, {1}}});
  // At iteration 1, xb is cleared and eta_start is used instead. Records that differ only in xb, 9
  // against -9, therefore get identical rows.
  in.it = 1;
  in.eta_start = 0.0;
  in.xb.clear();
  bool counts = false;
  glm::QuadStepOutput out;
  ASSERT_EQ(glm::aiquad(err, in, {}, counts, out), 0);
  EXPECT_TRUE(counts);
  EXPECT_DOUBLE_EQ(out.weight[0], out.weight[1]);
  EXPECT_DOUBLE_EQ(out.response[0], out.response[1]);
  // The reference integral uses L = 0.13 rounded to single precision and a zero predictor for both
  // records.
  const Direct d = direct(glm::kBinomial, glm::kLogit, true, 1, {static_cast<double>(0.13f)},
                          {{2, 4, 0, 0, 1, {1}}, {2, 4, 0, 0, 1, {1}}}, 0);
  EXPECT_NEAR(out.weight[0], d.weight, 2e-4 * d.weight);
  EXPECT_NEAR(out.response[0], d.response, 2e-4);
}

TEST(GlmQuadratureStep, MissingResponsesTakeNoPart) {
  error_handler_type::error_handler err;
  // The second record's response equals the missing code mvi.
  std::vector<Rec> recs = {{3, 1, 0.2, 0, 1, {1}}, {-9999.0, 1, 0.0, 0, 1, {1}}, {1, 1, 0.4, 0, 1, {1}}};
  glm::QuadStepOutput with, without;
  bool f = false;
  ASSERT_EQ(glm::aiquad(err, input(glm::kPoisson, glm::kLog, 1, recs), {0.4}, f, with), 0);
  recs.erase(recs.begin() + 1);
  ASSERT_EQ(glm::aiquad(err, input(glm::kPoisson, glm::kLog, 1, recs), {0.4}, f, without), 0);
  // The missing record gets weight 1 and response 0.
  EXPECT_EQ(with.weight[1], 1.0);
  EXPECT_EQ(with.response[1], 0.0);
  // Dropping the missing record changes neither the next record's weight nor the deviance. Record
  // 3 with it equals record 2 without it.
  EXPECT_NEAR(with.weight[2], without.weight[1], 1e-14);
  EXPECT_NEAR(with.deviance, without.deviance, 1e-12);
}

TEST(GlmQuadratureStep, RefusalsAndBadDataStopTheStep) {
  struct Case {
    const char* name;
    std::function<void(glm::QuadStepInput&)> change;
    std::string message;
  };
  // The families without quadrature are refused by name, and Gaussian is reported as LogNormal.
  // Groups fail when they exceed levels or come back after another group. Bad data is checked with
  // it = 1. Unequal column lengths are refused as well.
  const std::vector<Case> cases = {
      {"gamma", [](glm::QuadStepInput& in) { in.family = glm::kGamma; }, "Gamma Quadrature not enabled"},
      {"negative binomial", [](glm::QuadStepInput& in) { in.family = glm::kNegativeBinomial; },
       "Negative Quadrature not enabled"},
      {"threshold", [](glm::QuadStepInput& in) { in.family = glm::kMultinomial; }, "Threshold Quadrature not enabled"},
      {"gaussian with a link", [](glm::QuadStepInput& in) { in.family = glm::kGaussian; },
       "LogNormal Quadrature not enabled"},
      {"more groups than levels", [](glm::QuadStepInput& in) { in.levels = 1; }, "Quadrature grouping factor invalid"},
      {"groups not in runs", [](glm::QuadStepInput& in) { in.group = {1, 2, 1}; in.levels = 2; },
       "Quadrature grouping factor invalid"},
      {"negative proportion", [](glm::QuadStepInput& in) { in.it = 1; in.y[1] = -0.5; },
       "1 INVALID data values for GLMM"},
      {"count above its total", [](glm::QuadStepInput& in) { in.it = 1; in.y[0] = 3; in.y[2] = 5; },
       "1 INVALID data values for GLMM"},
      {"short column", [](glm::QuadStepInput& in) { in.group.pop_back(); },
       "The quadrature step was given columns of unequal length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_handler_type::error_handler err;
    glm::QuadStepInput in =
        input(glm::kBinomial, glm::kLogit, 1, {{0.5, 4, 0, 0, 1, {1}}, {0.5, 4, 0, 0, 2, {1}}, {0.5, 4, 0, 0, 3, {1}}});
    c.change(in);
    bool counts = false;
    glm::QuadStepOutput out;
    // Every refusal returns 1 and marks the handler fatal.
    EXPECT_EQ(glm::aiquad(err, in, {0.5}, counts, out), 1);
    EXPECT_TRUE(err.fatal);
    EXPECT_TRUE(has_message(err, c.message)) << c.message;
  }
  // A negative Poisson count.
  error_handler_type::error_handler err;
  // The -1 count is the only invalid value. The 2 is valid.
  glm::QuadStepInput in = input(glm::kPoisson, glm::kLog, 1, {{-1, 1, 0, 0, 1, {1}}, {2, 1, 0, 0, 1, {1}}});
  in.it = 1;
  bool counts = false;
  glm::QuadStepOutput out;
  EXPECT_EQ(glm::aiquad(err, in, {}, counts, out), 1);
  EXPECT_TRUE(has_message(err, "1 INVALID data values for GLMM"));
}

TEST(GlmQuadratureStep, ProbitPredictorsPushedToTheirBoundsAreCounted) {
  error_handler_type::error_handler err;
  bool counts = false;
  glm::QuadStepOutput out;
  ASSERT_EQ(glm::aiquad(err, input(glm::kBinomial, glm::kProbit, 1, {{1, 1, 4.5, 0, 1, {1}}}), {1.0}, counts, out),
            0);
  // The nine nodes above 0.5 push 4.5 + a above 5.
  EXPECT_EQ(out.nmax, 9);
  EXPECT_EQ(out.nmin, 0);
  // smax over nmax exceeds 5, as every counted predictor did.
  EXPECT_GT(out.smax / out.nmax, 5.0);
}

}  // namespace
