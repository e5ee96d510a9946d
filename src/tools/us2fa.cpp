// R entry point `us2fa`: approximates an unstructured p x p variance matrix by a factor-analytic
// one, one factor at a time, each from the log-linear one-factor estimate on the correlations
// left by the factors before it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/api/lumexa_api.h"
#include "engine/model/arrays/owned_array.h"
#include "tools/r_list.h"

namespace {

// |a| with the sign of b, -0.0 counting as positive.
double sign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

}  // namespace

// Returns p specific variances followed by k loading columns of p values each, or R's NULL when
// the factors need too many parameters.
extern "C" LUMEXA_EXPORT SEXP us2fa(SEXP matrix, SEXP factors, SEXP scale_in) {
  using lumexa::packed_index;
  using lumexa::View1;
  SEXP dim = Rf_getAttrib(matrix, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1])
    Rf_error("The matrix must be square\n");
  SEXP k_r = PROTECT(Rf_coerceVector(factors, INTSXP));
  SEXP scale_r = PROTECT(Rf_coerceVector(scale_in, INTSXP));
  if (XLENGTH(k_r) < 1 || INTEGER(k_r)[0] == NA_INTEGER || INTEGER(k_r)[0] < 0)
    Rf_error("The number of factors must be a non-negative integer\n");
  if (XLENGTH(scale_r) < 1 || INTEGER(scale_r)[0] == NA_INTEGER) Rf_error("The scale switch is missing\n");
  const int64_t p = INTEGER(dim)[0];
  const int64_t k = INTEGER(k_r)[0];
  const bool scale = INTEGER(scale_r)[0] != 0;

  // There must be no more parameters, p(k + 1), than the p(p + 1)/2 distinct entries; p = 3 with k
  // = 2 needs 9 > 6 and returns NULL. This also forces k = 0 for p below 3, so the divisions by p
  // - 2 below are never reached.
  if (p * (p + 1) / 2 < p * k + p) {
    UNPROTECT(2);
    return R_NilValue;
  }
  SEXP A_r = PROTECT(Rf_coerceVector(matrix, REALSXP));
  const lumexa::View2<const double> A(REAL(A_r), p, p);
  const int64_t npacked = p * (p + 1) / 2;
  const View1<double> sd(lumexa::tools::r_work<double>(p), p);
  const View1<double> logsum(lumexa::tools::r_work<double>(p), p);
  const View1<double> lambda(lumexa::tools::r_work<double>(p), p);
  // Packed upper triangle of the working correlations, entry (m, i) with m ≤ i, indexed from 1.
  const View1<double> R(lumexa::tools::r_work<double>(npacked), npacked);

  for (int64_t i = 1; i <= p; ++i) {
    if (!(A(i, i) > 0.0)) Rf_error("Diagonal elements must be positive.");
    if (!std::isfinite(A(i, i))) Rf_error("Matrix elements must be finite.");
    sd(i) = std::sqrt(A(i, i));
  }
  // A missing or infinite correlation would turn every loading into NaN.
  for (int64_t i = 1; i <= p; ++i)
    for (int64_t m = 1; m < i; ++m)
      if (!std::isfinite(A(i, m))) Rf_error("Matrix elements must be finite.");
  for (int64_t i = 1; i <= p; ++i)
    for (int64_t m = 1; m <= i; ++m) {
      R(packed_index(m, i)) = A(i, m) / sd(i) / sd(m);
      // Far off-scale entries against tiny variances overflow.
      if (!std::isfinite(R(packed_index(m, i)))) Rf_error("Correlations must be finite.");
    }

  SEXP out_r = PROTECT(Rf_allocVector(REALSXP, p + p * k));
  const View1<double> out(REAL(out_r), p + p * k);
  for (int64_t f = 1; f <= k; ++f) {
    for (int64_t x = 1; x <= p; ++x) logsum(x) = 0.0;
    for (int64_t i = 2; i <= p; ++i) {
      for (int64_t m = 1; m < i; ++m) {
        // The floor of 0.001 keeps a zero correlation from giving log 0.
        const double v = std::log(std::max(std::fabs(R(packed_index(m, i))), 0.001));
        logsum(i) += v;
        logsum(m) += v;
      }
    }
    double S = 0.0;
    for (int64_t x = 1; x <= p; ++x) S += logsum(x);
    int64_t u = 1;
    for (int64_t x = 1; x <= p; ++x) {
      // S/2 sums the logs over all pairs, so log lambda_x = (sum over m of log|r_xm| - S/(2(p -
      // 1)))/(p - 2), which solves r_xm ≈ lambda_x lambda_m in log terms.
      double lx = std::exp((logsum(x) - (S / 2.0) / static_cast<double>(p - 1)) / static_cast<double>(p - 2));
      const double rxx = R(packed_index(x, x));
      // Keeps the loading squared within what the residual diagonal still holds.
      if (lx * lx > rxx) lx = 0.99 * std::sqrt(rxx);
      lambda(x) = lx;
      // u becomes the index of the largest loading.
      if (lx > lambda(u)) u = x;
    }
    const View1<double> loading(&out(p + (f - 1) * p + 1), p);
    for (int64_t x = 1; x <= p; ++x)
      loading(x) = sign(std::min(lambda(x), 0.99), R(packed_index(std::min(x, u), std::max(x, u))));
    for (int64_t a = 1; a <= p; ++a)
      for (int64_t b = 1; b <= a; ++b) R(packed_index(b, a)) -= loading(a) * loading(b);
    if (scale)
      for (int64_t x = 1; x <= p; ++x) loading(x) *= sd(x);
  }
  for (int64_t x = 1; x <= p; ++x)
    out(x) = scale ? sd(x) * sd(x) * R(packed_index(x, x)) : sd(x) * sd(x);
  // Releases k_r, scale_r, A_r and out_r.
  UNPROTECT(4);
  return out_r;
}
