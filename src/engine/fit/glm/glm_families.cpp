/*
 * Computes, one value at a time, the mean, its derivative with respect to the linear predictor,
 * the iterative weight and the deviance contribution for each GLM family and link, along with the
 * normal tail function, the digamma function and the ordinal threshold information terms. aiglms
 * wraps the fit context's glmmcm record in an Exchange and dispatches on the family code. Each
 * family routine reads yobs and wt from glmmcm, writes mu and dmudy back into it, stores the
 * weight in A(1,k), and adds to dev unless yobs is the missing code. Some routines clamp eta and
 * tally clamped predictors in glmmcm's low and high counters, which reset_bounds clears. The
 * multinomial routine must be called for k = 1..ncat in order, because it carries state between
 * those calls in glmmcm.prevybar and in rows 1 and 2 of A.
 */
#include "engine/fit/glm/glm_families.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/fortran_format.h"

namespace glmmcm {
// Zeroes both the counts and the sums that count_low and count_high accumulate, so the tallies
// cover only the values processed since this call.
void reset_bounds(lumexa::FitContext::Glmmcm& g) {
  g.nmin = 0;
  g.nmax = 0;
  g.smin = 0.0;
  g.smax = 0.0;
}
}  // namespace glmmcm

namespace glm {

namespace {

// What one value's arithmetic reads and writes: the exchange with the step and the missing-value
// code the deviance skips.
struct Exchange {
  // A reference to the fit context's record, so every write to mu, dmudy, yobs and the counters is
  // what the caller reads after aiglms returns.
  lumexa::FitContext::Glmmcm& cm;
  double missing_code;
  // This is an exact equality test, so only a response stored as exactly the missing code is left
  // out of the deviance; its weight is still written.
  bool missing(double y) const { return y == missing_code; }
  // Called before eta is clamped, so smin accumulates the original predictors of the values that
  // fell below the link's bound, not the bound itself.
  void count_low(double eta) {
    ++cm.nmin;
    cm.smin += eta;
  }
  void count_high(double eta) {
    ++cm.nmax;
    cm.smax += eta;
  }
};

// The standard normal density, using the single-precision constant rather than normal_density's
// double-precision one.
double phi0(double z) { return std::exp(-z * z / 2.0) * kInvSqrt2Pi; }

void gaussian(Exchange& x, int32_t link, double& eta, lumexa::View2<double> A, int32_t k, double scale, double& dev,
              double phi, double c, const double gfac[2]) {
  const double y = x.cm.yobs, w = x.cm.wt;
  if (link == kCensored) {
    if (c == 0.0) {
      x.cm.mu = eta;
      A(1, k) = 1.0;
    } else if (phi == 1.0) {
      x.cm.mu = eta;
      A(1, k) = 0.5;
    } else {
      const double s = phi;
      double z = (y - eta) / s;
      if (std::fabs(z) > 5.0) z = std::copysign(5.0, z);
      const double t = c * z;
      const double h = t > 12.0 ? t + c / z : phi0(z) / alnorm(-t, false);
      A(1, k) = h * (h - c * z);
      x.cm.mu = y + s * (z - c * h);
    }
  } else {
    // Link codes are compared with <=, so code 1 takes the identity form, codes 2 to 5 the log
    // form, and every higher code the reciprocal form.
    if (link <= kIdentity) {
      x.cm.mu = eta;
      x.cm.dmudy = 1.0;
    } else if (link <= kLog) {
      x.cm.mu = std::exp(eta);
      x.cm.dmudy = x.cm.mu;
    } else {
      // The floor is written back through eta, so mu never exceeds 1e4 and the caller sees the
      // bounded predictor.
      if (eta < 1.0e-4) eta = 1.0e-4;
      x.cm.mu = 1.0 / eta;
      x.cm.dmudy = -x.cm.mu * x.cm.mu;
    }
    // The first factor of gfac applies when k is below 2 and the second applies from k = 2 on.
    // Example: log link, eta = 0 gives mu = dmudy = 1 and a weight of w·gfac/scale.
    A(1, k) = w / scale * x.cm.dmudy * x.cm.dmudy * gfac[k >= 2 ? 1 : 0];
  }
  if (!x.missing(y)) dev += w / 2.0 * (y - x.cm.mu) * (y - x.cm.mu);
}

// Under logit, eta is bounded to ±10 and p to [5e-5, 0.99995], so the weight's denominator
// mu(1-mu) and both deviance logs stay finite. For example, eta = 12 becomes 10, giving p ≈
// 0.9999546, which is then cut to 0.99995.
void binomial(Exchange& x, int32_t link, double& eta, lumexa::View2<double> A, int32_t k, double scale, double& dev) {
  if (link == kLogit) {
    if (std::fabs(eta) > 10.0) eta = std::copysign(10.0, eta);
    double p = 1.0 / (1.0 + std::exp(-eta));
    if (p > 0.99995) p = 0.99995;
    if (p < 5.0e-5) p = 5.0e-5;
    x.cm.mu = p;
    x.cm.dmudy = p * (1.0 - p);
  } else if (link == kProbit) {
    // Beyond ±5 the value is counted, eta is clamped, and mu and yobs are both set to the same
    // bound. Both deviance logs then become log 1, so the value adds no deviance, and the caller
    // sees the changed yobs.
    if (eta < -5.0) {
      x.count_low(eta);
      eta = -5.0;
      x.cm.mu = 1.0e-4;
      x.cm.yobs = 1.0e-4;
    } else if (eta > 5.0) {
      x.count_high(eta);
      eta = 5.0;
      x.cm.mu = 0.9999;
      x.cm.yobs = 0.9999;
    } else {
      x.cm.mu = std::min(std::max(normal_cdf(eta), 1.0e-4), 0.9999);
    }
    // The derivative is taken at the clamped eta, using the double-precision density.
    x.cm.dmudy = normal_density(eta);
  } else if (link == kCloglog) {
    // eta is bounded to [-10, 2.3]. At 2.3, e ≈ 9.97 and mu ≈ 0.99995, so 1 - mu stays positive in
    // the weight below.
    if (eta > 2.3) eta = 2.3;
    if (eta < -10.0) eta = -10.0;
    const double e = std::exp(eta);
    x.cm.mu = 1.0 - std::exp(-e);
    x.cm.dmudy = e * (1.0 - x.cm.mu);
  } else {
    x.cm.mu = eta;
    x.cm.dmudy = 1.0;
  }
  const double w = x.cm.wt, y = x.cm.yobs;
  // Example: logit with eta = 0 gives p = 0.5 and dmudy = 0.25, so the weight is 0.0625 w / 0.25 /
  // scale = 0.25 w / scale.
  A(1, k) = x.cm.dmudy * x.cm.dmudy * w / ((1.0 - x.cm.mu) * x.cm.mu) / scale;
  if (!x.missing(y)) {
    // Each log term is skipped when its factor is zero (y of 0 or 1), which treats 0·log 0 as 0.
    if (y > 0.0) dev += w * y * std::log(y / x.cm.mu);
    if (y < 1.0) dev += w * (1.0 - y) * std::log((1.0 - y) / (1.0 - x.cm.mu));
  }
}

// eta is passed by value here, so none of the bounds below reach the caller; only the counters
// record them.
void poisson(Exchange& x, int32_t link, double eta, lumexa::View2<double> A, int32_t k, double scale, double& dev) {
  if (link <= kIdentity) {
    if (eta < x.cm.ybmin) {
      x.count_low(eta);
      x.cm.mu = x.cm.ybmin;
    } else {
      x.cm.mu = eta;
    }
    x.cm.dmudy = 1.0;
  } else if (link <= kLog) {
    // Outside ±15 the mean is replaced: by ybmin below and by a fixed large constant above. Either
    // way the value is counted.
    if (eta < -15.0) {
      x.count_low(eta);
      x.cm.mu = x.cm.ybmin;
    } else if (eta > 15.0) {
      x.count_high(eta);
      x.cm.mu = 3269017.3724721107;
    } else {
      x.cm.mu = std::exp(eta);
    }
    x.cm.dmudy = x.cm.mu;
  } else {
    // Every link code above 5 takes this square-root form. Below sqrt(ybmin) the mean stays at
    // ybmin and the derivative is 2·sqrt(ybmin), which is the value the unclamped branch gives at
    // that boundary.
    const double r = std::sqrt(x.cm.ybmin);
    if (eta < r) {
      x.count_low(eta);
      x.cm.mu = x.cm.ybmin;
      x.cm.dmudy = 2.0 * r;
    } else {
      x.cm.mu = eta * eta;
      x.cm.dmudy = 2.0 * eta;
    }
  }
  const double w = x.cm.wt, y = x.cm.yobs;
  // With the log link, dmudy equals mu, so the weight reduces to w·mu/scale.
  A(1, k) = w * x.cm.dmudy * x.cm.dmudy / x.cm.mu / scale;
  // Prior weights enter the deviance as they enter the weights: the deviance is the fitted model's.
  if (!x.missing(y)) {
    // Both terms vanish when mu equals y, so an exactly fitted value adds no deviance.
    dev += w * (x.cm.mu - y);
    if (y > 0.0) dev += w * y * std::log(y / x.cm.mu);
  }
}

// Here eta is taken by value: under the reciprocal link a predictor below 1e-4 is counted and its
// mean is set to 10000, the same value a predictor of exactly 1e-4 would give.
void gamma(Exchange& x, int32_t link, double eta, lumexa::View2<double> A, int32_t k, double scale, double& dev,
           double phi) {
  if (link <= kIdentity) {
    x.cm.mu = eta;
    x.cm.dmudy = 1.0;
  } else if (link <= kLog) {
    x.cm.mu = std::exp(eta);
    x.cm.dmudy = x.cm.mu;
  } else {
    if (eta < 1.0e-4) {
      x.count_low(eta);
      x.cm.mu = 10000.0;
    } else {
      x.cm.mu = 1.0 / eta;
    }
    x.cm.dmudy = -x.cm.mu * x.cm.mu;
  }
  const double w = x.cm.wt, y = x.cm.yobs;
  // The variance is mu²/phi, so phi scales the weight directly.
  A(1, k) = x.cm.dmudy * x.cm.dmudy * w / (x.cm.mu * x.cm.mu / phi) / scale;
  // Values with a non-positive mean, which only the identity link can produce, are left out of the
  // deviance.
  if (!x.missing(y) && x.cm.mu > 0.0) {
    dev += (y - x.cm.mu) / x.cm.mu * phi * w;
    if (y > 0.0) dev -= phi * w * std::log(y / x.cm.mu);
  }
}

// Variance mu^3; the canonical link is 1/mu^2. Predictors are kept positive where the link needs it
// so that the mean stays finite.
void inverse_gaussian(Exchange& x, int32_t link, double& eta, lumexa::View2<double> A, int32_t k, double scale,
                      double& dev) {
  // Both the identity and inverse-square predictors are floored at 1e-8 and written back through
  // eta. The log link is left unbounded.
  if (link <= kIdentity) {
    if (eta < 1.0e-8) {
      x.count_low(eta);
      eta = 1.0e-8;
    }
    x.cm.mu = eta;
    x.cm.dmudy = 1.0;
  } else if (link <= kLog) {
    x.cm.mu = std::exp(eta);
    x.cm.dmudy = x.cm.mu;
  } else if (link == kInverseSquare) {
    if (eta < 1.0e-8) {
      x.count_low(eta);
      eta = 1.0e-8;
    }
    x.cm.mu = 1.0 / std::sqrt(eta);
    // mu = eta^(-1/2), so its derivative is -mu³/2. Example: eta = 1 gives mu = 1, dmudy = -0.5
    // and a weight of 0.25 w / scale.
    x.cm.dmudy = -0.5 * x.cm.mu * x.cm.mu * x.cm.mu;
  } else {
    if (eta < 1.0e-4) {
      x.count_low(eta);
      eta = 1.0e-4;
    }
    x.cm.mu = 1.0 / eta;
    x.cm.dmudy = -x.cm.mu * x.cm.mu;
  }
  const double w = x.cm.wt, y = x.cm.yobs;
  A(1, k) = w * x.cm.dmudy * x.cm.dmudy / (x.cm.mu * x.cm.mu * x.cm.mu) / scale;
  if (!x.missing(y)) dev += w * (y - x.cm.mu) * (y - x.cm.mu) / (2.0 * y * x.cm.mu * x.cm.mu);
}

void negative_binomial(Exchange& x, int32_t link, double& eta, lumexa::View2<double> A, int32_t k, double scale,
                       double& dev, double phi) {
  if (link <= kIdentity) {
    x.cm.mu = eta;
    x.cm.dmudy = 1.0;
  } else if (link <= kLog) {
    x.cm.mu = std::exp(eta);
    x.cm.dmudy = x.cm.mu;
  } else if (link == kSqrt || link == kInverse) {
    if (eta < 1.0e-4) eta = 1.0e-4;
    x.cm.mu = 1.0 / eta;
    x.cm.dmudy = -x.cm.mu * x.cm.mu;
  } else if (link == kLnr || link >= 18) {
    const double e = std::exp(eta);
    x.cm.mu = e / (1.0 - e);
    x.cm.dmudy = x.cm.mu / (1.0 - e);
  } else {
    x.cm.mu = 1.0 / eta - 1.0;
    x.cm.dmudy = -1.0 / (eta * eta);
  }
  const double w = x.cm.wt, y = x.cm.yobs;
  // The variance is mu(mu+phi)/phi, so as phi grows the weight approaches the Poisson weight.
  A(1, k) = w * x.cm.dmudy * x.cm.dmudy / (x.cm.mu * (x.cm.mu + phi) / phi) / scale;
  if (!x.missing(y)) {
    if (y > 0.0) dev += w * y * std::log(y / x.cm.mu);
    dev += w * (y + phi) * std::log((x.cm.mu + phi) / (y + phi));
  }
}

void multinomial(Exchange& x, int32_t link, double& eta, lumexa::View2<double> A, int32_t k, int32_t ncat, double scale,
                 double& dev) {
  // From the second threshold on, eta is raised to at least the previous threshold's predictor
  // plus a small margin (held in prevybar). This keeps the cumulative probabilities non-decreasing
  // in k, so p - before below stays non-negative.
  if (k > 1 && eta < x.cm.prevybar) eta = x.cm.prevybar;
  x.cm.prevybar = eta + 0.009999999776482582;
  double p = 0.0;
  if (link == kLogit) {
    // The logit bound widens with k: 9.25 at k = 1 and 10 at k = 4. The probit bound below is 4.6
    // at k = 1.
    const double b = (k + 36) * 0.25;
    if (std::fabs(eta) > b) eta = std::copysign(b, eta);
    p = 1.0 / (1.0 + std::exp(-eta));
    x.cm.dmudy = (1.0 - p) * p;
  } else if (link == kProbit) {
    const double b = (k + 45) / 10.0;
    if (std::fabs(eta) > b) eta = std::copysign(b, eta);
    p = alnorm(eta, false);
    x.cm.dmudy = phi0(eta);
  } else {
    if (std::fabs(eta) > 10.0) eta = std::copysign(10.0, eta);
    const double e = std::exp(eta);
    p = 1.0 - std::exp(-e);
    x.cm.dmudy = e * std::exp(-e);
  }
  x.cm.mu = p;
  const double w = x.cm.wt, y = x.cm.yobs;
  // A(2,ncat) holds the observed share not yet used; it is reset to 1 at k = 1. Example: shares
  // 0.2 and 0.5 leave rem at 0.8 then 0.3, so the cumulative yobs becomes 0.2 then 0.7.
  if (k == 1) A(2, ncat) = 1.0;
  double rem = A(2, ncat);
  if (y > 0.0) {
    rem -= y;
    A(2, ncat) = rem;
    // A(1,k-1) still holds the previous threshold's cumulative probability, stored below, so p -
    // before is this category's probability.
    const double before = k > 1 ? A(1, k - 1) : 0.0;
    dev += w * y * std::log(y / (p - before));
  }
  // The last category gets whatever share remains after all thresholds, set against 1 - p.
  if (k == ncat && rem > 0.0) dev += rem * w * std::log(rem / (1.0 - p));
  x.cm.yobs = 1.0 - rem;
  // Until the last call, rows 1 and 2 hold each threshold's cumulative probability and derivative;
  // the k = ncat call then overwrites both rows with the weight matrix.
  A(1, k) = p;
  A(2, k) = x.cm.dmudy;
  if (k != ncat) return;
  // The record's tridiagonal weight matrix from the cumulative probabilities and derivatives.
  const double sw = std::sqrt(w);
  // Category j's probability is the difference of adjacent cumulative probabilities, taking 0
  // below the first threshold and 1 above the last.
  auto pr = [&](int32_t j) {  // probability of category j, 1..ncat+1
    const double hi = j <= ncat ? A(1, j) : 1.0;
    const double lo = j >= 2 ? A(1, j - 1) : 0.0;
    return hi - lo;
  };
  double pi[64];
  double d[64];
  const int32_t n = ncat < 63 ? ncat : 63;
  for (int32_t j = 1; j <= n + 1; ++j) pi[j] = pr(j);
  for (int32_t j = 1; j <= n; ++j) d[j] = A(2, j);
  // Diagonal entries are w d_j² (π_j + π_{j+1}) / (π_j π_{j+1}) / scale. Example: π_j = π_{j+1} =
  // 0.25, d_j = 0.1, w = scale = 1 gives 0.01 · 0.5 / 0.0625 = 0.08.
  for (int32_t j = 1; j <= n; ++j)
    A(1, j) = w / scale * d[j] * d[j] * (pi[j] + pi[j + 1]) / (pi[j] * pi[j + 1]);
  for (int32_t j = 1; j < n; ++j) A(2, j) = -((d[j] * sw) * (d[j + 1] * sw)) / pi[j + 1] / scale;
  // The last threshold has no following neighbour, so its off-diagonal entry is zero.
  A(2, n) = 0.0;
}

}  // namespace

// The probit link in full double precision: the single-precision normal function and density
// would hold probit fits about 3e-8 (relative) away from their optimum.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
double normal_density(double z) { return std::exp(-z * z / 2.0) / std::sqrt(2.0 * 3.14159265358979323846); }

// mu and dmudy are preset to eta and 1, so an unrecognised family code leaves those values and
// touches neither A nor dev.
void aiglms(lumexa::FitContext& ctx, int32_t family, int32_t link, double& eta, lumexa::View2<double> A, int32_t k,
            int32_t ncat, double scale, double& dev, double phi, double c, const double gfac[2]) {
  Exchange x{ctx.glmmcm, ctx.missing_value.stored_dpmv};
  x.cm.mu = eta;
  x.cm.dmudy = 1.0;
  switch (family) {
    case kGaussian: gaussian(x, link, eta, A, k, scale, dev, phi, c, gfac); break;
    case kBinomial: binomial(x, link, eta, A, k, scale, dev); break;
    case kPoisson: poisson(x, link, eta, A, k, scale, dev); break;
    case kGamma: gamma(x, link, eta, A, k, scale, dev, phi); break;
    case kNegativeBinomial: negative_binomial(x, link, eta, A, k, scale, dev, phi); break;
    case kInverseGaussian: inverse_gaussian(x, link, eta, A, k, scale, dev); break;
    case kMultinomial: multinomial(x, link, eta, A, k, ncat, scale, dev); break;
    default: break;
  }
}

// The function works with |x|: a negative argument flips which tail is wanted. The tail is
// evaluated only for z up to 7, or up to 14.66 for an upper tail; beyond that it stays 0, so the
// result is exactly 0 or 1. Up to 1.28 a rational form in y = z²/2 gives 0.5 minus the central
// area; above that a continued fraction is multiplied by exp(-y). Example: alnorm(0, false) = 1 -
// 0.5 = 0.5.
double alnorm(double x, bool upper) {
  constexpr double P = 0.3989422917366028, Q = 0.39990344643592834, R = 0.3989422917366028;
  constexpr double A1 = 5.758854866027832, A2 = 2.62433123588562, A3 = 5.928857326507568;
  constexpr double B1 = -29.82135581970215, B2 = 48.69599151611328;
  constexpr double C1 = -3.805200066153702e-08, C2 = 0.00039806478889659047, C3 = -0.1516791135072708,
                   C4 = 4.8385910987854, C5 = 0.7423809170722961, C6 = 3.990194082260132;
  constexpr double D1 = 1.0000061988830566, D2 = 1.9861538410186768, D3 = 5.2933030128479,
                   D4 = -15.150897026062012, D5 = 30.789932250976562;
  double z = x;
  if (z < 0.0 || std::isnan(z)) {
    upper = !upper;
    z = -z;
  }
  double tail = 0.0;
  if (z <= 7.0 || (upper && z <= 14.66)) {
    const double y = z * z / 2.0;
    if (z <= 1.28) {
      tail = 0.5 - z * (P - Q * y / (y + A1 + B1 / (y + A2 + B2 / (y + A3))));
    } else {
      tail = R * std::exp(-y) /
             (z + C1 + D1 / (z + C2 + D2 / (z + C3 + D3 / (z + C4 + D4 / (z + C5 + D5 / (z + C6))))));
    }
  }
  // A negative tail is reported on the diagnostic output and replaced by 0.
  if (tail < 0.0) {
    lumexa::diagnostic_output() << " ALNORM ERROR" << lumexa::fortran::edit_g(tail, 14, 6) << '\n';
    tail = 0.0;
  }
  return upper ? tail : 1.0 - tail;
}

namespace {

// Chebyshev coefficients of psi(1 + y), y in [0, 1], in T_k(2y - 1) (first one halved by w6csev).
constexpr double kPsiCheb[30] = {
    -0.03805708083521792,    0.49141539302938714,    -0.05681574782124473,  0.008357821225914313,
    -0.0013332328579942871,  0.00022031328706923183, -3.7040238178354546e-05, 6.2837936548298771e-06,
    -1.0712639085114694e-06, 1.831283946611504e-07,  -3.1353509336307096e-08, 5.3728087106956478e-09,
    -9.2116810164553226e-10, 1.5798119846815658e-10, -2.709858857056699e-11, 4.6486056150263354e-12,
    -7.9741127329696624e-13, 1.3669728109871883e-13, -2.3447147001753877e-14, 3.9865159784380214e-15,
    -7.1216687061448346e-16, 1.2164e-16,             -2.0776e-17,           3.5486e-18,
    -6.0610e-19,             1.0352e-19,             -1.7682e-20,           3.024322801815692e-21,
    0.0,                     0.0};

// Taylor coefficients of psi at its positive zero x0, divided by u = x - x0.
constexpr double kPsiZero[20] = {
    0.9676722454476212,      -0.4427631689835921,    0.258499760955651,      -0.16394270544240652,
    0.1078240506912624,      -0.072199561256454742,  0.048804288164143138,   -0.033161126474847376,
    0.022597648232218118,    -0.015424765904948968,  0.010538791616612182,   -0.007204534386356873,
    0.0049267813957298576,   -0.0033698016554393308, 0.0023051263267349306,  -0.0015769367714301979,
    0.0010788252019162969,   -0.00073807093899600623, 0.00050495326583460253, -0.0003454680251063077};

// Bernoulli terms of the asymptotic series in f = (10/z)^2.
constexpr double kPsiAsym[15] = {0.0008333333333333334,  -8.333333333333333e-07, 3.968253968253968e-09,
                                 -4.166666666666666e-11, 7.575757575756541e-13,  -2.1092796092061607e-14,
                                 8.333333297193566e-16,  -4.432596765047844e-17, 3.0539214557896794e-18,
                                 -2.644993268106606e-19, 2.805689325357446e-20,  -3.513881958691e-21,
                                 4.762334020672116e-22,  -5.750245699531448e-23, 4.161801257976572e-24};

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// Clenshaw's recurrence runs from the highest coefficient down. Returning (b0 - b2)/2 counts the
// first coefficient at half weight. An n below 1 yields 0.
double w6csev(double x, const double* c, int32_t n) {
  if (n < 1) return 0.0;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  const double twox = 2.0 * x;
  for (int32_t i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + c[i - 1];
  }
  return (b0 - b2) / 2.0;
}

// The zero is subtracted in four parts so that u keeps precision beyond a single double
// subtraction. The series is multiplied by u, so the result is exactly 0 at the zero.
double w6cps0(double x) {
  double u = x - 1.461632144957548;
  u -= 1.0814333893452229e-11;
  u -= 1.6587028681465423e-22;
  u -= 2.89392992820415e-33;
  double p = 0.0;
  for (int32_t i = 19; i >= 0; --i) p = p * u + kPsiZero[i];
  return u * p;
}

// For |x| ≥ 10 the asymptotic series log z - 1/(2z) - f·series is used. A negative x is reflected
// to z = 1 - x, and pi/tan(pi t) is subtracted, with t taken from x's fractional part. A negative
// integer (r = 0) or a magnitude beyond the int32 range returns 0.
double w6cpsi(double x) {
  const double ax = std::fabs(x);
  if (ax >= 10.0) {
    double z = x, correction = 0.0;
    if (x <= -10.0) {
      if (ax >= 2147483647.0) return 0.0;
      const double r = x + std::trunc(ax);
      if (r == 0.0) return 0.0;
      const double t = r <= -0.5 ? r + 1.0 : r;
      correction = kPi / std::tan(kPi * t);
      z = 1.0 - x;
    }
    const double f = (10.0 / z) * (10.0 / z);
    double series = 0.0;
    for (int32_t i = 14; i >= 0; --i) series = series * f + kPsiAsym[i];
    double psi = std::log(z) - 0.5 / z - f * series;
    if (x < 0.0) psi -= correction;
    return psi;
  }
  // For |x| < 10, x ≥ 1 is stepped down to y in [0,1) using psi(x) = psi(x-1) + 1/(x-1). Example:
  // x = 3.25 gives S = 1/2.25 + 1/1.25 ≈ 1.244 and y = 0.25, then adds psi(1.25).
  double S = 0.0, y = 0.0;
  if (x >= 1.0) {
    const int32_t n = static_cast<int32_t>(std::trunc(x));
    for (int32_t i = 1; i <= n - 1; ++i) S += 1.0 / (x - i);
    y = x - n;
  } else {
    if (ax < 1.0e-35 && ax * std::numeric_limits<double>::max() <= 1.000000001) return 0.0;
    // psi(x) = psi(1+x) - 1/x. A negative x is stepped up m times, subtracting each new 1/x.
    // Reaching exactly 0 returns 0. Example: x = -0.5 gives S = 2 - 2 = 0 and y = 0.5.
    S = -1.0 / x;
    if (x > 0.0) {
      y = x;
    } else {
      const int32_t m = static_cast<int32_t>(std::trunc(-x)) + 1;
      for (int32_t i = 1; i <= m; ++i) {
        x += 1.0;
        if (x == 0.0) return 0.0;
        S -= 1.0 / x;
      }
      y = x;
    }
  }
  // Near psi's positive zero (1 + y within 0.02 of it) the Taylor form is used; elsewhere the
  // 28-term Chebyshev series is evaluated at 2y - 1.
  if (std::fabs(y - 0.46163214496836236) <= 0.02) return S + w6cps0(1.0 + y);
  return S + w6csev(2.0 * y - 1.0, kPsiCheb, 28);
}

// An n below 1 writes nothing. P is read at indices 1..n+1. The diagonal denominators from j = 2
// are floored at 2e-4 and the off-diagonal ones at 1e-4, so equal neighbouring probabilities
// cannot divide by zero.
void thrvar(int32_t n, lumexa::View1<const double> P, lumexa::View1<const double> D, double w,
            lumexa::View1<double> out) {
  if (n < 1) return;
  out(1) = D(1) * D(1) * w / P(2);
  for (int32_t j = 2; j <= n; ++j) out(j) = w * D(j) * D(j) / std::max(P(j + 1) - P(j - 1), 2.0e-4);
  for (int32_t j = 1; j <= n - 1; ++j) out(n + j) = -w * D(j) * D(j + 1) / std::max(P(j + 1) - P(j), 1.0e-4);
}

}  // namespace glm
