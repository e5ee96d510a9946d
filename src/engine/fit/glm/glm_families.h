// Per-value arithmetic of the GLM working-variate step: mean, derivative, iterative weight and
// deviance of every family and link (`aiglms`), the normal distribution function (`alnorm`) and the
// digamma function (`w6cpsi` with `w6cps0` and `w6csev`), plus the threshold information terms
// (`thrvar`, `thrqvr`). The fit context's `glmmcm` carries what passes between the step and `aiglms`.
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_FAMILIES_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_FAMILIES_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

// The per-value exchange itself lives in the fit context (lumexa::FitContext::glmmcm).
namespace glmmcm {
// Clears the bound counters (start of every pass).
void reset_bounds(lumexa::FitContext::Glmmcm& g);
}  // namespace glmmcm

namespace glm {

// Family codes.
constexpr int32_t kGaussian = 1;
constexpr int32_t kBinomial = 2;
constexpr int32_t kPoisson = 3;
constexpr int32_t kGamma = 4;
constexpr int32_t kNegativeBinomial = 5;
constexpr int32_t kInverseGaussian = 6;
constexpr int32_t kMultinomial = 9;

// Link codes.
constexpr int32_t kIdentity = 1;
constexpr int32_t kLogit = 2;
constexpr int32_t kProbit = 3;
constexpr int32_t kCloglog = 4;
constexpr int32_t kLog = 5;
constexpr int32_t kSqrt = 6;
constexpr int32_t kInverse = 7;
constexpr int32_t kCensored = 8;
constexpr int32_t kInverseSquare = 9;
constexpr int32_t kLnr = 15;
constexpr int32_t kInr = 17;

// 1/sqrt(2 pi) as the single-precision value it was held in.
constexpr double kInvSqrt2Pi = 0.3989422917366028;

// Mean, derivative and weight of one value: writes ctx.glmmcm.mu, .dmudy, A(1,k) (rows 1 and 2
// of columns 1..ncat for the cumulative multinomial), adds half the unit deviance to `dev` unless
// glmmcm.yobs is the context's missing-value code, and clamps `eta` where its link bounds it. A has
// `ld` rows; gfac(1..2) are the gaussian weight factors.
void aiglms(lumexa::FitContext& ctx, int32_t family, int32_t link, double& eta, lumexa::View2<double> A, int32_t k,
            int32_t ncat, double scale, double& dev, double phi, double c, const double gfac[2]);

// Standard normal distribution function (upper tail when `upper`).
double alnorm(double x, bool upper);

// The standard normal distribution function and density in double precision.
double normal_cdf(double z);
double normal_density(double z);

// Digamma function; w6cps0 near its positive zero; w6csev a Chebyshev series of n terms.
double w6cpsi(double x);
double w6cps0(double x);
double w6csev(double x, const double* c, int32_t n);

// Tridiagonal information terms of n ordinal thresholds: out(1..n) the diagonal, out(n+1..2n-1)
// the off-diagonal, from the n + 1 probabilities P, derivatives D and weight w.
void thrvar(int32_t n, lumexa::View1<const double> P, lumexa::View1<const double> D, double w,
            lumexa::View1<double> out);
inline void thrqvr(int32_t n, lumexa::View1<const double> P, lumexa::View1<const double> D, double w,
                   lumexa::View1<double> out) {
  thrvar(n, P, D, w, out);
}

}  // namespace glm

#endif
