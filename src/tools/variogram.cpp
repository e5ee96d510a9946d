// R entry point `variogram`: the empirical semivariogram of values at points, by distance class
// within direction sectors (scattered points) or by lag on a regular grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/api/lumexa_api.h"
#include "engine/model/arrays/owned_array.h"
#include "tools/r_list.h"

namespace {

using lumexa::View1;

// Direction of a point pair in degrees, folded into [0, 180].
double theta(double dx, double dy) {
  if (dx == 0.0) return dy == 0.0 ? 0.0 : 90.0;
  const double a = std::atan2(dy, dx) * 57.29577951308232;
  if (a < 0.0) return a + 180.0;
  if (a > 180.0) return a - 180.0;
  return a;
}

struct Accumulators {
  View1<double> first;   // angle, or x lag
  View1<double> second;  // distance sum, or y lag
  View1<double> gamma;
  View1<int> count;
};

Accumulators make_accumulators(int64_t cells) {
  using lumexa::tools::r_work;
  return {View1<double>(r_work<double>(cells), cells), View1<double>(r_work<double>(cells), cells),
          View1<double>(r_work<double>(cells), cells), View1<int>(r_work<int>(cells), cells)};
}

// A real vector element of exactly `need` values when `used` (R's NULL counts as empty); the
// caller protects the result.
SEXP real_vector(SEXP list, const char* name, R_xlen_t need, bool used) {
  SEXP v = lumexa::tools::coerced_elem(list, name, REALSXP);
  if (used && (v == R_NilValue ? 0 : XLENGTH(v)) != need)
    Rf_error("The length of parameter (%s) is incorrect\n", name);
  return v;
}

// Stops unless the first `n` values pass `ok`.
template <class Ok>
void check_values(SEXP v, R_xlen_t n, const char* name, Ok ok) {
  for (R_xlen_t k = 0; k < n; ++k)
    if (!ok(REAL(v)[k])) Rf_error("The value of parameter (%s) is incorrect\n", name);
}

bool is_finite_value(double v) { return std::isfinite(v); }

// Stops unless the spread (largest less smallest) of the first `n` values, NaN left out, times
// `factor` stays below `bound`: finite values far enough apart overflow their differences.
void check_spread(SEXP v, R_xlen_t n, const char* name, double factor, double bound) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (R_xlen_t k = 0; k < n; ++k) {
    const double a = REAL(v)[k];
    if (std::isnan(a)) continue;
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  if (hi > lo && !((hi - lo) * factor <= bound)) Rf_error("The value of parameter (%s) is incorrect\n", name);
}

}  // namespace

extern "C" LUMEXA_EXPORT SEXP variogram(SEXP list) {
  using lumexa::tools::first_int;
  using lumexa::tools::first_real;
  using lumexa::tools::r_work;
  const int n = first_int(list, "n");
  const int type = first_int(list, "type");
  if (n == NA_INTEGER || n < 0) Rf_error("The value of parameter (%s) is incorrect\n", "n");
  // Any other whole number asks for the empty layout; a missing one asks for nothing.
  if (type == NA_INTEGER) Rf_error("The value of parameter (%s) is incorrect\n", "type");
  const bool polar = type == 0;
  const bool grid = type == 1 || type == 2;
  const R_xlen_t npts = polar || grid ? n : 0;
  const R_xlen_t npairs = polar ? static_cast<R_xlen_t>(n) * (n - 1) / 2 : 0;
  SEXP x_r = PROTECT(real_vector(list, "x", npts, polar || grid));
  SEXP y_r = PROTECT(real_vector(list, "y", npts, polar || grid));
  SEXP z_r = PROTECT(real_vector(list, "z", npts, polar || grid));
  SEXP u_r = PROTECT(real_vector(list, "u", npairs, polar));
  SEXP angle_r = PROTECT(real_vector(list, "angle", 0, false));
  const R_xlen_t nsect = polar && angle_r != R_NilValue ? XLENGTH(angle_r) : 0;
  SEXP tol_r = PROTECT(real_vector(list, "angle.tol", nsect, polar));
  double xlag = 0.0, lagtol = 0.0;
  int nlag = 0;
  if (polar || grid) {
    // Coordinates place every pair; a missing value (NA or NaN) drops a point's pairs, an
    // infinite one would make its squared differences meaningless.
    check_values(x_r, npts, "x", is_finite_value);
    check_values(y_r, npts, "y", is_finite_value);
    check_values(z_r, npts, "z", [](double v) { return std::isnan(v) || std::isfinite(v); });
    // A class sums at most n^2 squared differences of z.
    const double big = std::numeric_limits<double>::max();
    check_spread(x_r, npts, "x", 1.0, big);
    check_spread(y_r, npts, "y", 1.0, big);
    check_spread(z_r, npts, "z", static_cast<double>(npts), std::sqrt(big));
  }
  if (polar) {
    xlag = first_real(list, "xlag");
    nlag = first_int(list, "nlag");
    lagtol = first_real(list, "lag.tol");
    if (!(xlag > 0.0) || !std::isfinite(xlag))
      Rf_error("The value of parameter (%s) is incorrect\n", "xlag");
    if (nlag == NA_INTEGER || nlag < 0) Rf_error("The value of parameter (%s) is incorrect\n", "nlag");
    if (std::isnan(lagtol)) Rf_error("The value of parameter (%s) is incorrect\n", "lag.tol");
    check_values(u_r, npairs, "u", [](double v) { return std::isfinite(v) && v >= 0.0; });
    check_values(angle_r, nsect, "angle", is_finite_value);
    check_values(tol_r, nsect, "angle.tol", [](double v) { return std::isfinite(v) && v >= 0.0; });
  }

  const View1<const double> x(x_r == R_NilValue ? nullptr : REAL(x_r), npts);
  const View1<const double> y(y_r == R_NilValue ? nullptr : REAL(y_r), npts);
  const View1<const double> z(z_r == R_NilValue ? nullptr : REAL(z_r), npts);
  Accumulators acc;
  int64_t rows = 0;

  if (polar) {
    // The pairs that fall in a distance class, in pair order, with their class and direction;
    // the sectors then only test directions. Classes are numbered over those that occur, so the
    // work memory follows the pairs, not `nlag`.
    const View1<const double> u(npairs > 0 ? REAL(u_r) : nullptr, npairs);
    const View1<const double> angle(nsect > 0 ? REAL(angle_r) : nullptr, nsect);
    const View1<const double> tol(nsect > 0 ? REAL(tol_r) : nullptr, nsect);
    const View1<int64_t> cls(r_work<int64_t>(npairs), npairs);
    const View1<double> dist(r_work<double>(npairs), npairs);
    const View1<double> sq(r_work<double>(npairs), npairs);
    const View1<double> phi(r_work<double>(npairs), npairs);
    int64_t kept = 0;
    for (int64_t i = 1; i < n; ++i) {
      if (std::isnan(z(i))) continue;
      for (int64_t j = i + 1; j <= n; ++j) {
        if (std::isnan(z(j))) continue;
        const double d = u((i - 1) * (2 * n - i) / 2 + (j - i));
        if (d < 1e-10) continue;
        const double c = std::trunc(d / xlag);
        if (!(c < nlag)) continue;
        const double centre = (c + 0.5) * xlag;
        if (!(d >= centre - lagtol && d < centre + lagtol)) continue;
        ++kept;
        cls(kept) = static_cast<int64_t>(c);
        dist(kept) = d;
        sq(kept) = (z(i) - z(j)) * (z(i) - z(j));
        phi(kept) = theta(x(j) - x(i), y(j) - y(i));
      }
    }
    const View1<int64_t> classes(r_work<int64_t>(kept), kept);
    for (int64_t k = 1; k <= kept; ++k) classes(k) = cls(k);
    int64_t* first = classes.data();
    std::sort(first, first + kept);
    const int64_t nclass = std::unique(first, first + kept) - first;
    const View1<int64_t> slot(r_work<int64_t>(kept), kept);
    for (int64_t k = 1; k <= kept; ++k) slot(k) = std::lower_bound(first, first + nclass, cls(k)) - first + 1;

    acc = make_accumulators(nclass * nsect);
    const View1<double> dsum(r_work<double>(nclass), nclass);
    const View1<double> gsum(r_work<double>(nclass), nclass);
    const View1<int> cnt(r_work<int>(nclass), nclass);
    for (int64_t s = 1; s <= nsect; ++s) {
      const double half = (tol(s) + 1e-8) * 0.5;
      bool all = half >= 90.0;
      double lo = 0.0, hi = 180.0;
      if (!all) {
        lo = std::fmod(angle(s) - half, 180.0);
        hi = std::fmod(angle(s) + half, 180.0);
        if (lo < 0.0) lo += 180.0;
        if (hi < 0.0) hi += 180.0;
      }
      const bool wraps = !all && lo > hi;
      for (int64_t c = 1; c <= nclass; ++c) {
        dsum(c) = gsum(c) = 0.0;
        cnt(c) = 0;
      }
      for (int64_t k = 1; k <= kept; ++k) {
        const bool inside = wraps ? (phi(k) <= hi || phi(k) >= lo) : (lo <= phi(k) && phi(k) <= hi);
        if (!inside) continue;
        const int64_t c = slot(k);
        cnt(c) += 1;
        dsum(c) += dist(k);
        gsum(c) += sq(k);
      }
      for (int64_t c = 1; c <= nclass; ++c) {
        if (cnt(c) <= 0) continue;
        ++rows;
        acc.first(rows) = angle(s);
        acc.second(rows) = dsum(c) / cnt(c);
        acc.gamma(rows) = gsum(c) / (2.0 * cnt(c));
        acc.count(rows) = cnt(c);
      }
    }
  } else if (grid && n > 0) {
    const int64_t cells = type == 2 ? 2 * static_cast<int64_t>(n) : n;
    acc = make_accumulators(cells);
    int64_t nx = 1;
    if (n >= 2 && x(2) > x(1)) {
      nx = 2;
      while (nx < n && x(nx + 1) > x(nx)) ++nx;
    }
    const int64_t ny = n / nx;
    const double dx = nx > 1 ? (x(n) - x(1)) / static_cast<double>(nx - 1) : x(n) - x(1);
    const double dy = ny > 1 ? (y(n) - y(1)) / static_cast<double>(ny - 1) : y(n) - y(1);
    auto zv = [&](int64_t r, int64_t k) { return z(r * nx + k + 1); };
    // Cell (lx, ly) at index ly nx + lx from 1; the second half of the full layout holds -ly.
    auto cell = [&](int64_t lx, int64_t ly) { return ly * nx + lx + 1; };
    rows = cells;
    for (int64_t c = 1; c <= cells; ++c) {
      const int64_t idx = (c - 1) % n;
      acc.first(c) = static_cast<double>(idx % nx) * dx;
      acc.second(c) = static_cast<double>(idx / nx) * dy * (c > n ? -1.0 : 1.0);
      acc.gamma(c) = 0.0;
      acc.count(c) = 0;
    }
    auto pair = [&](int64_t at, double a, double b) {
      if (std::isnan(a) || std::isnan(b)) return;
      acc.gamma(at) += (a - b) * (a - b);
      acc.count(at) += 1;
    };
    if (type == 1) {
      for (int64_t r = 0; r < ny; ++r)
        for (int64_t k = 0; k < nx; ++k)
          for (int64_t t = 0; r + t < ny; ++t)
            for (int64_t k2 = t == 0 ? k : 0; k2 < nx; ++k2)
              pair(cell(k2 > k ? k2 - k : k - k2, t), zv(r, k), zv(r + t, k2));
    } else {
      for (int64_t ly = 0; ly < ny; ++ly)
        for (int64_t lx = 0; lx < nx; ++lx)
          for (int64_t t = 0; t + ly < ny; ++t)
            for (int64_t k = 0; k + lx < nx; ++k) {
              pair(cell(lx, ly), zv(t, k), zv(t + ly, k + lx));
              pair(n + cell(lx, ly), zv(t + ly, k), zv(t, k + lx));
            }
    }
    for (int64_t c = 1; c <= cells; ++c)
      if (acc.count(c) > 0) acc.gamma(c) /= 2.0 * acc.count(c);
  }

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[4] = {polar ? "angle" : "x", polar ? "distance" : "y", "gamma", "np"};
  for (int k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  SEXP v1 = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(out, 0, v1);
  SEXP v2 = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(out, 1, v2);
  SEXP v3 = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(out, 2, v3);
  SEXP v4 = Rf_allocVector(INTSXP, rows);
  SET_VECTOR_ELT(out, 3, v4);
  for (int64_t r = 1; r <= rows; ++r) {
    REAL(v1)[r - 1] = acc.first(r);
    REAL(v2)[r - 1] = acc.second(r);
    REAL(v3)[r - 1] = acc.gamma(r);
    INTEGER(v4)[r - 1] = acc.count(r);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(8);
  return out;
}
