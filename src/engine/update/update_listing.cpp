/*
 * Writes diagnostic listings of the variance-parameter update to a stream. The entry line carries
 * the step size, the SLOW value, the loadings inflation and the per-parameter code vectors. The R
 * dump rebuilds the AI matrix from its packed triangle and forms the diagonal products of it and
 * its inverse. A fixed-width line records each rise of the largest relative change. Reals go
 * through one 15-significant-digit formatter.
 */
#include "engine/update/update_listing.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/update/newton_step.h"

namespace update {

namespace {

std::string real(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return buf;
}

void ints(std::ostream& out, const char* label, lumexa::View1<int32_t> v, int32_t n) {
  out << label;
  // Stops at the view's size as well as at n, so a view shorter than n lists only what it holds.
  for (int32_t k = 1; k <= n && k <= v.size(); ++k) out << ' ' << v(k);
  out << '\n';
}

// Values five to a line, separated by commas, the last without one.
template <class F>
void r_vector(std::ostream& out, int64_t n, F value) {
  for (int64_t k = 1; k <= n; ++k) {
    out << real(value(k));
    // A comma follows every value but the last, and the line breaks after each fifth: n = 7 gives
    // five values ending in a comma, then a line with the last two.
    if (k < n) out << (k % 5 == 0 ? ",\n" : ", ");
  }
}

}  // namespace

void list_update_entry(std::ostream& out, const UpdateContext& c, int32_t ifpct, double multiplier) {
  out << " StepSz " << real(c.stepsz) << " ; SLOW(Update)= " << c.slow << " Loadings IF% " << ifpct << ' '
      << real(multiplier) << '\n';
  ints(out, " tgamma", c.tgamma, c.n);
  ints(out, " rgmstr", c.rgmstr, c.n);
  // Links and constraint coefficients are listed only at iteration 1; later calls stop after the
  // two code vectors.
  if (c.iteration != 1) return;
  bool links = false;
  double coef = 0.0;
  for (int32_t k = 1; k <= c.n; ++k) {
    links = links || c.gamlink(k) != 0;
    if (k <= c.gamcoef.size()) coef += std::fabs(c.gamcoef(k));
  }
  if (links) ints(out, "  GEQUAL ", c.gamlink, c.n);
  // A sum of absolute values is nonzero exactly when some coefficient in range is nonzero.
  if (coef != 0.0) {
    out << " Constrnt";
    for (int32_t k = 1; k <= c.n && k <= c.gamcoef.size(); ++k) out << ' ' << real(c.gamcoef(k));
    out << '\n';
  }
}

void dump_update_r(std::ostream& out, const UpdateContext& c) {
  const int32_t m = c.m;
  out << "GAM <- c(";
  r_vector(out, m, [&](int64_t i) {
    const int32_t k = param_at(c, static_cast<int32_t>(i));
    // AI position i maps to a parameter; a position without a valid one prints 0, so GAM keeps m
    // entries.
    return k >= 1 && k <= c.n ? c.gamma(k) : 0.0;
  });
  out << "); SCR <- c(";
  r_vector(out, m, [&](int64_t i) { return c.score(i); });
  // The AI vector has m(m+1)/2 entries (5050 at m = 100), so it is written only for m below 100.
  if (m < 100) {
    out << "); AIV <- c(";
    r_vector(out, static_cast<int64_t>(m) * (m + 1) / 2, [&](int64_t e) { return c.ai(e); });
  }
  out << ");AIM <- matrix(0," << m << "," << m
      << ");AIM[t(lower.tri(AIM,T))] <- AIV ; AIM <- AIM+t(AIM)-diag(diag(AIM))\n";
  // For a positive-definite AIM each diagonal product is at least 1, and it grows as a parameter
  // nears collinearity with the others.
  out << "CN" << c.iteration << " <- diag(AIM)*diag(solve(AIM))\n";
}

void list_largest_change(std::ostream& out, int32_t k, int32_t pct, double before, double after, double inv_diag) {
  char buf[96];
  // Each value is narrowed to float first, so it prints at single precision.
  std::snprintf(buf, sizeof buf, " %6d %6d %14.7g %14.7g %14.7g\n", k, pct, static_cast<double>(static_cast<float>(before)),
                static_cast<double>(static_cast<float>(after)), static_cast<double>(static_cast<float>(inv_diag)));
  out << buf;
}

}  // namespace update
