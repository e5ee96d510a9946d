// R entry point `aimatrix`: moves a packed symmetric matrix over the variance parameters from the
// ratio scale (parameters of type "G" and "C" as multiples of sigma^2) to the variance-component
// scale by first-order propagation.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/api/lumexa_api.h"
#include "engine/model/arrays/owned_array.h"
#include "tools/r_list.h"

namespace {

// A type counts as ratio-scaled only when, after trailing blanks are dropped, it is exactly "G" or
// "C"; NA, "" and longer codes such as "GC" stay on their own scale.
bool ratio_scale(SEXP type) {
  if (type == NA_STRING) return false;
  const char* t = R_CHAR(type);
  std::size_t len = std::strlen(t);
  while (len > 0 && t[len - 1] == ' ') --len;
  return len == 1 && (t[0] == 'G' || t[0] == 'C');
}

bool all_finite(const double* v, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

// Each parameter of ratio type is read as s times sigma2, and each output entry is the first-order
// (delta-method) covariance of those products, with sigma2 itself at position c; the output has
// the packed input's length.
extern "C" LUMEXA_EXPORT SEXP aimatrix(SEXP fit, SEXP packed, SEXP position) {
  using lumexa::packed_index;
  SEXP vp = PROTECT(lumexa::tools::coerced_elem(fit, "vparameters", REALSXP));
  if (vp == R_NilValue) Rf_error("Parameter (%s) missing\n", "vparameters");
  SEXP types = lumexa::tools::elem(fit, "vparameters.type");
  if (types == R_NilValue) Rf_error("Parameter (%s) missing\n", "vparameters.type");
  if (TYPEOF(types) != STRSXP)
    Rf_error("The type of parameter (%s) is incorrect\n", "vparameters.type");
  const double q = lumexa::tools::first_real(fit, "sigma2");
  const R_xlen_t n = XLENGTH(vp);
  if (XLENGTH(types) != n) Rf_error("The length of parameter (%s) is incorrect\n", "vparameters.type");

  SEXP C_r = PROTECT(Rf_coerceVector(packed, REALSXP));
  const R_xlen_t len = XLENGTH(C_r);
  if (len < n * (n + 1) / 2)
    Rf_error("The matrix holds %lld values; %lld parameters need %lld\n", static_cast<long long>(len),
             static_cast<long long>(n), static_cast<long long>(n * (n + 1) / 2));
  SEXP pos_r = PROTECT(Rf_coerceVector(position, INTSXP));
  // An empty position vector becomes NA, which the range check below rejects along with 0 and
  // values past n.
  const int c = XLENGTH(pos_r) > 0 ? INTEGER(pos_r)[0] : NA_INTEGER;
  if (c == NA_INTEGER || c < 1 || c > n)
    Rf_error("The position of sigma2 must lie between 1 and the number of parameters (%lld)\n",
             static_cast<long long>(n));

  // The propagation mixes every value into the others: one non-finite value spoils the whole result.
  if (!all_finite(REAL(vp), n)) Rf_error("Parameter (%s) holds an NA, NaN or infinite value\n", "vparameters");
  if (!std::isfinite(q)) Rf_error("Parameter (%s) must be a finite number\n", "sigma2");
  if (!all_finite(REAL(C_r), n * (n + 1) / 2)) Rf_error("The matrix holds an NA, NaN or infinite value\n");

  const lumexa::View1<const double> s(REAL(vp), n);
  const lumexa::View1<const double> C(REAL(C_r), len);
  SEXP out_r = PROTECT(Rf_allocVector(REALSXP, len));
  const lumexa::View1<double> out(REAL(out_r), len);
  // Entries past the parameters' triangle are carried over unchanged.
  for (R_xlen_t k = n * (n + 1) / 2 + 1; k <= len; ++k) out(k) = C(k);
  auto Cx = [&](int64_t a, int64_t b) { return C(packed_index(a, b)); };
  // Ccc, the variance of sigma2, enters every ratio-scaled term, so it is read once.
  const double Ccc = Cx(c, c);
  for (int64_t j = 1; j <= n; ++j) {
    const bool rj = ratio_scale(STRING_ELT(types, j - 1));
    for (int64_t i = 1; i <= j; ++i) {
      const bool ri = ratio_scale(STRING_ELT(types, i - 1));
      const double sj = s(j);
      const double si = s(i);
      double v;
      if (i == j) {
        // For q = 2, s_j = 0.5, C_jj = 0.1, C_cj = 0.02 and Ccc = 0.04 the variance becomes 4·0.1
        // + 2·2·0.5·0.02 + 0.25·0.04 = 0.45.
        v = rj ? q * q * Cx(j, j) + 2.0 * q * sj * Cx(c, j) + sj * sj * Ccc : Cx(j, j);
      } else if (j == c) {
        v = ri ? q * Cx(c, i) + si * Ccc : Cx(c, i);
      } else if (rj && ri) {
        v = q * q * Cx(j, i) + q * sj * Cx(c, i) + q * si * Cx(c, j) + sj * si * Ccc;
      } else if (rj) {
        v = q * Cx(j, i) + sj * Cx(c, i);
      } else if (ri) {
        v = q * Cx(j, i) + si * Cx(c, j);
      } else {
        v = Cx(j, i);
      }
      out(packed_index(i, j)) = v;
    }
  }
  // Releases vp, C_r, pos_r and out_r; out_r stays live because it is returned.
  UNPROTECT(4);
  return out_r;
}
