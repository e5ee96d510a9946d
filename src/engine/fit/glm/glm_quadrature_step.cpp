/*
 * Gauss-Hermite quadrature step for binomial and Poisson GLMMs with up to three random effects per
 * group, scaled by the lower-triangular factor L. aiquad walks the records in runs of equal group
 * code. For each run it forms the posterior over the fixed node grid from the node weights times
 * the run's likelihood. It then gives each record its posterior-weighted working weight, working
 * variate and covariates for the elements of L, and adds their weighted cross-product deviations
 * to qzz. Data checks run only at iteration 1 and may set `counts` for all later calls. Node means
 * that hit the probit bounds are counted in the output and listed at the end.
 */
#include "engine/fit/glm/glm_quadrature_step.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "engine/fit/glm/glm_families.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/text/fortran_format.h"

namespace glm {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// `extra` is attached only when nonzero.
void stop(error_handler_type::error_handler& err, const std::string& text, int32_t extra = 0) {
  Msg m(text);
  m.type(error_handler_type::kError).fatal(true).routine("AIQUAD");
  if (extra != 0) m.extra(extra);
  add(err, m);
}

struct NodeMean {
  double mu = 0.0;
  double dmu = 1.0;
  bool clamped = false;  // probit predictor pushed to a bound: the node's response is its mean
};

// Mean and derivative at one node's predictor; `eta0` stands in for links the step has no form of.
NodeMean node_mean(int32_t family, int32_t link, double eta, double eta0, QuadStepOutput& out) {
  // The default dmu of 1 stands for identity links and for a binomial link with no form here.
  NodeMean m;
  if (family == kBinomial) {
    if (link == kIdentity) {
      m.mu = eta;
    } else if (link == kLogit) {
      // Logit clamps eta to ±10 and then the mean to [1e-4, 0.9999].
      eta = std::clamp(eta, -10.0, 10.0);
      m.mu = std::clamp(1.0 / (1.0 + std::exp(-eta)), 1.0e-4, 0.9999);
      m.dmu = m.mu * (1.0 - m.mu);
    } else if (link == kProbit) {
      // Only probit counts bound hits. Outside ±5 it adds the raw eta to the sums and flags the
      // node, so its response becomes its mean.
      if (eta < -5.0) {
        ++out.nmin;
        out.smin += eta;
        eta = -5.0;
        m.mu = 1.0e-4;
        m.clamped = true;
      } else if (eta > 5.0) {
        ++out.nmax;
        out.smax += eta;
        eta = 5.0;
        m.mu = 0.9999;
        m.clamped = true;
      } else {
        m.mu = std::clamp(normal_cdf(eta), 1.0e-4, 0.9999);
      }
      // The density in double precision: a single-precision constant would bias the weights.
      m.dmu = normal_density(eta);
    } else if (link == kCloglog) {
      eta = std::clamp(eta, -10.0, 10.0);
      const double e = std::exp(eta);
      m.mu = 1.0 - std::exp(-e);
      m.dmu = e * (1.0 - m.mu);
    } else {
      m.mu = eta0;
    }
    // The final clamp to [1e-6, 1 - 1e-6] keeps both logs in log_lik finite.
    m.mu = std::clamp(m.mu, 1.0e-6, 0.999999);
  } else {  // Poisson
    if (link == kIdentity) {
      m.mu = eta;
    } else if (link >= kLogit && link <= kLog) {
      eta = std::clamp(eta, -15.0, 15.0);
      m.mu = m.dmu = std::exp(eta);
    } else {
      m.mu = eta * eta;
      m.dmu = 2.0 * eta;
    }
  }
  return m;
}

// Log of one record's likelihood at mean mu (Poisson relative to its mean mu0 without the random
// part, so that the node products stay in range).
double log_lik(int32_t family, bool counts, double y, double t, double mu, double mu0) {
  if (family == kBinomial) {
    // With counts y is the success count, else a proportion of t. For example, y = 0.25, t = 4
    // gives s = 1 and f = 3.
    const double s = counts ? y : y * t;
    const double f = t - s;
    return (s != 0.0 ? s * std::log(mu) : 0.0) + (f != 0.0 ? f * std::log(1.0 - mu) : 0.0);
  }
  // Dividing by mu0 drops y·log(mu0), which is the same at every node of a record.
  return (y != 0.0 ? y * std::log(mu / mu0) : 0.0) - mu;
}

std::string plain(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The text that refuses a family the quadrature step does not take, null for binomial and Poisson.
const char* refused_family(int32_t family) {
  const char* refused = nullptr;
  switch (family) {
    case kBinomial:
    case kPoisson:
      break;
    case kGaussian:
      refused = "LogNormal Quadrature not enabled";
      break;
    case kMultinomial:
      refused = "Threshold Quadrature not enabled";
      break;
    case kGamma:
      refused = "Gamma Quadrature not enabled";
      break;
    case kNegativeBinomial:
      refused = "Negative Quadrature not enabled";
      break;
    // Any family code not listed above is refused with this text.
    default:
      refused = "Inverse Gaussian Quadrature not enabled";
  }
  return refused;
}

// A record's binomial total; a missing one counts as 0.
double record_total(const QuadStepInput& in, int64_t r) {
  // Without a totals column every record has total 1.
  if (in.total.empty()) return 1.0;
  const double t = in.total[static_cast<std::size_t>(r)];
  return t == in.mvi ? 0.0 : t;
}

// Data checks at the first iteration; a proportion above 1 means the data are counts.
int32_t check_data(error_handler_type::error_handler& err, const QuadStepInput& in, bool& counts) {
  const int64_t nrec = static_cast<int64_t>(in.y.size());
  auto total = [&](int64_t r) { return record_total(in, r); };
  int32_t invalid = 0;
  for (bool restart = true; restart;) {
    restart = false;
    invalid = 0;
    auto& log = lumexa::diagnostic_output();
    for (int64_t r = 0; r < nrec && !restart; ++r) {
      const double y = in.y[static_cast<std::size_t>(r)];
      if (y == in.mvi) continue;
      if (in.family == kBinomial) {
        const double t = total(r);
        // The first proportion above 1 turns counts on and rescans from the first record, so
        // earlier records are checked against their totals. Because counts stays true, there is at
        // most one rescan.
        if (!counts && y > 1.0) {
          counts = true;
          restart = true;
        } else if (y < 0.0 || y > (counts ? t : 1.0)) {
          log << " Invalid Binomial/Threshold proportion " << plain(y) << "/" << plain(t) << " in record " << r + 1
              << '\n';
          ++invalid;
        }
      } else if (y < 0.0) {
        log << " Invalid Poisson count " << plain(y) << " in record " << r + 1 << '\n';
        ++invalid;
      }
    }
  }
  // Invalid records are all listed first, then one fatal message gives their count.
  if (invalid > 0) {
    stop(err, std::to_string(invalid) + " INVALID data values for GLMM");
    add(err, Msg("NB. Express binomial data as proportions.").type(error_handler_type::kContinuation));
    return 1;
  }
  return 0;
}

void list_bounds(const QuadStepInput& in, const QuadStepOutput& out) {
  // Only probit nodes pushed past ±5 produce this line.
  if (out.nmin + out.nmax >= 1) {
    lumexa::diagnostic_output() << " Bounds" << lumexa::fortran::edit_i(in.it, 4) << lumexa::fortran::edit_i(out.nmin, 6)
                                << lumexa::fortran::edit_f(out.smin / std::max(out.nmin, 1), 12, 2)
                                << lumexa::fortran::edit_i(out.nmax, 6)
                                << lumexa::fortran::edit_f(out.smax / std::max(out.nmax, 1), 12, 2) << '\n';
  }
}

}  // namespace

int32_t aiquad(error_handler_type::error_handler& err, const QuadStepInput& in, const std::vector<double>& Lin,
               bool& counts, QuadStepOutput& out) {
  const int32_t q = in.q;
  const int32_t n = quad_factor_size(q);
  const int64_t nrec = static_cast<int64_t>(in.y.size());
  const int64_t nodes = static_cast<int64_t>(in.zqw.size());
  out = QuadStepOutput();
  // xb and Lin are required only after the first iteration, when eta0 and L read them.
  if (q < 1 || q > 3 || nodes < 1 || static_cast<int64_t>(in.zqa.size()) != q * nodes ||
      static_cast<int64_t>(in.zval.size()) != q * nrec || static_cast<int64_t>(in.group.size()) != nrec ||
      (!in.total.empty() && static_cast<int64_t>(in.total.size()) != nrec) ||
      (!in.offset.empty() && static_cast<int64_t>(in.offset.size()) != nrec) ||
      (in.it > 1 && (static_cast<int64_t>(in.xb.size()) != nrec || static_cast<int64_t>(Lin.size()) != n))) {
    stop(err, "The quadrature step was given columns of unequal length");
    return 1;
  }
  const char* refused = refused_family(in.family);
  // A refused family fails only if some record has a value; with all values missing it returns 0
  // with the reset, empty output.
  if (refused != nullptr) {
    for (int64_t r = 0; r < nrec; ++r) {
      if (in.y[static_cast<std::size_t>(r)] != in.mvi) {
        stop(err, refused, 1);
        return 1;
      }
    }
    return 0;
  }

  // At the first iteration every element of L starts at 0.13 held in single precision.
  std::vector<double> L(static_cast<std::size_t>(n), static_cast<double>(0.13f));
  // Lin must already have n elements, checked above.
  if (in.it > 1) L = Lin;

  auto total = [&](int64_t r) { return record_total(in, r); };
  auto offset = [&](int64_t r) { return in.offset.empty() ? 0.0 : in.offset[static_cast<std::size_t>(r)]; };
  // At iteration 1 every record starts from the single value eta_start, without its offset; later
  // passes use xb plus offset.
  auto eta0 = [&](int64_t r) { return in.it == 1 ? in.eta_start : in.xb[static_cast<std::size_t>(r)] + offset(r); };
  // The random part of the predictor at node k: z' L a_k.
  auto random_part = [&](int64_t r, int64_t k) {
    // L is walked row by row of its lower triangle. For q = 2, s = z1·(L0·a1) + z2·(L1·a1 +
    // L2·a2).
    double s = 0.0;
    int32_t e = 0;
    for (int32_t i = 0; i < q; ++i) {
      double li = 0.0;
      for (int32_t j = 0; j <= i; ++j, ++e) li += L[static_cast<std::size_t>(e)] * in.zqa[static_cast<std::size_t>(k * q + j)];
      s += in.zval[static_cast<std::size_t>(r * q + i)] * li;
    }
    return s;
  };

  if (in.it == 1 && check_data(err, in, counts) != 0) return 1;

  out.weight.assign(static_cast<std::size_t>(nrec), 1.0);
  out.response.assign(static_cast<std::size_t>(nrec), 0.0);
  out.cov.assign(static_cast<std::size_t>(n * nrec), 0.0);
  // qzz is a packed lower triangle of order n + 1: index 0 is the working variate and indices 1 to
  // n are the elements of L.
  out.qzz.assign(static_cast<std::size_t>((n + 1) * (n + 2) / 2), 0.0);
  std::vector<double> logw(static_cast<std::size_t>(nodes)), post(static_cast<std::size_t>(nodes));
  std::vector<double> u(static_cast<std::size_t>(n + 1)), su(static_cast<std::size_t>(n + 1));
  std::vector<double> suu(static_cast<std::size_t>((n + 1) * (n + 2) / 2));
  int32_t groups = 0;
  double loglik = 0.0;

  // A group is a run of consecutive equal codes, so records must be sorted by group. A code that
  // reappears later forms a new run and counts again against `levels`.
  for (int64_t first = 0; first < nrec;) {
    int64_t last = first;
    while (last + 1 < nrec && in.group[static_cast<std::size_t>(last + 1)] == in.group[static_cast<std::size_t>(first)])
      ++last;
    if (++groups > in.levels) {
      stop(err, "Quadrature grouping factor invalid");
      return 1;
    }
    // Node weights times the group's likelihood, in logs so that long groups cannot underflow.
    for (int64_t k = 0; k < nodes; ++k) logw[static_cast<std::size_t>(k)] = std::log(in.zqw[static_cast<std::size_t>(k)]);
    for (int64_t r = first; r <= last; ++r) {
      const double y = in.y[static_cast<std::size_t>(r)];
      if (y == in.mvi) continue;
      const double e0 = eta0(r), t = total(r);
      QuadStepOutput scratch;
      // mu0 is the mean without the random part. The scratch output keeps this likelihood pass out
      // of the bound counters, which only the second pass fills.
      const double mu0 = node_mean(in.family, in.link, e0, e0, scratch).mu;
      for (int64_t k = 0; k < nodes; ++k) {
        const NodeMean m = node_mean(in.family, in.link, e0 + random_part(r, k), e0, scratch);
        logw[static_cast<std::size_t>(k)] += log_lik(in.family, counts, y, t, m.mu, mu0);
      }
    }
    // Subtracting the largest log before exponentiating keeps one term at 1, and the posterior
    // sums to 1. top + log(sum) is the log of the group's marginal likelihood.
    const double top = *std::max_element(logw.begin(), logw.end());
    double sum = 0.0;
    for (int64_t k = 0; k < nodes; ++k) sum += post[static_cast<std::size_t>(k)] = std::exp(logw[static_cast<std::size_t>(k)] - top);
    for (double& p : post) p /= sum;
    loglik += top + std::log(sum);

    for (int64_t r = first; r <= last; ++r) {
      const double y = in.y[static_cast<std::size_t>(r)];
      if (y == in.mvi) continue;
      const double e0 = eta0(r), t = total(r);
      double S = 0.0;
      std::fill(su.begin(), su.end(), 0.0);
      std::fill(suu.begin(), suu.end(), 0.0);
      for (int64_t k = 0; k < nodes; ++k) {
        const double eta = e0 + random_part(r, k);
        const NodeMean m = node_mean(in.family, in.link, eta, e0, out);
        // A flagged node's residual is 0 because its response is its mean.
        const double yk = m.clamped ? m.mu : y;
        double d, res, wk;
        if (in.family == kBinomial) {
          d = m.dmu * t;
          res = counts ? yk - t * m.mu : (yk - m.mu) * t;
          // This equals dmu²·t / (mu(1 − mu)). A zero total gives weight 0, and the node is
          // skipped below before res / d could divide by d = 0.
          wk = t > 0.0 ? d * d / ((1.0 - m.mu) * m.mu * t) : 0.0;
        } else {
          d = m.dmu;
          res = yk - m.mu;
          wk = d * d / m.mu;
        }
        const double pw = post[static_cast<std::size_t>(k)] * wk;
        if (pw == 0.0) continue;
        // The node's working variate keeps the random part in eta and removes the offset.
        u[0] = eta - offset(r) + res / d;
        int32_t e = 1;
        for (int32_t i = 0; i < q; ++i)
          for (int32_t j = 0; j <= i; ++j, ++e)
            u[static_cast<std::size_t>(e)] =
                in.zval[static_cast<std::size_t>(r * q + i)] * in.zqa[static_cast<std::size_t>(k * q + j)];
        S += pw;
        for (int32_t a = 0, p = 0; a <= n; ++a) {
          su[static_cast<std::size_t>(a)] += pw * u[static_cast<std::size_t>(a)];
          for (int32_t b = 0; b <= a; ++b, ++p)
            suu[static_cast<std::size_t>(p)] += pw * u[static_cast<std::size_t>(a)] * u[static_cast<std::size_t>(b)];
        }
      }
      out.weight[static_cast<std::size_t>(r)] = S;
      // A record with zero weight keeps response and covariates at 0 and adds nothing to qzz.
      if (S <= 0.0) continue;
      out.response[static_cast<std::size_t>(r)] = su[0] / S;
      for (int32_t e = 1; e <= n; ++e) out.cov[static_cast<std::size_t>(r * n + e - 1)] = su[static_cast<std::size_t>(e)] / S;
      for (int32_t a = 0, p = 0; a <= n; ++a)
        for (int32_t b = 0; b <= a; ++b, ++p)
          out.qzz[static_cast<std::size_t>(p)] +=
              suu[static_cast<std::size_t>(p)] - su[static_cast<std::size_t>(a)] * su[static_cast<std::size_t>(b)] / S;
    }
    first = last + 1;
  }
  // For Poisson the deviance is relative to each record's mu0, as in log_lik.
  out.deviance = -2.0 * loglik;

  list_bounds(in, out);
  return 0;
}

}  // namespace glm
