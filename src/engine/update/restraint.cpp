#include "engine/update/restraint.h"

#include <algorithm>
#include <cmath>

#include "engine/model/text/diagnostic_output.h"
#include "engine/update/restraint_listing.h"

using lumexa::packed_index;

namespace update {

namespace {

double sign_of(double x) { return x < 0.0 ? -1.0 : 1.0; }

// new/g without dividing by zero: a zero g gives an infinite ratio of the sign of new.
double ratio(double v, double g) {
  if (g != 0.0) return v / g;
  if (v == 0.0) return 0.0;
  return (v < 0.0) != std::signbit(g) ? -HUGE_VAL : HUGE_VAL;
}

bool starts_bounded_structure(const UpdateContext& c, int32_t k) {
  const auto& s = c.structures;
  if (s.rows() < 4) return false;
  for (int64_t j = 1; j <= s.cols(); ++j)
    if (s(4, j) == k && s(3, j) == 3) return true;
  return false;
}

}  // namespace

double variance_unit(const UpdateContext& c, int32_t k) {
  double largest = 0.0;
  for (int32_t j = 1; j <= c.n; ++j)
    if (j != k && c.tgamma(j) >= 1 && c.tgamma(j) <= 2 && c.rgmstr(j) != kFixed && c.gamma(j) > largest)
      largest = c.gamma(j);
  return largest > 0.0 && largest < 1.0 ? largest : 1.0;
}

double restrain_parameter(UpdateContext& c, int32_t i, int32_t k, double& delta, double se,
                          RestraintState& st) {
  (void)i;
  const double g = c.gamma(k);
  const double new0 = g + delta;
  const int32_t type = c.tgamma(k);
  const int32_t link = c.gamlink(k);
  const double gp = link == 0 ? c.gamprev(k) : kF08 * g;
  int32_t& code = c.rgmstr(k);
  double nv = new0;

  if (link < 0) return new0;

  if (type == 3 && link <= 99990) {
    if (starts_bounded_structure(c, k)) st.bounded = true;
    double d;
    if (st.bounded) {
      delta = std::clamp(delta, -kF03, kF03);
      d = delta;
    } else {
      d = sign_of(delta) * std::min(std::fabs(delta), 0.3);
    }
    nv = g + d;
    if (std::fabs(nv) < kF1em5) nv = kF01 * g;
    if (ratio(nv, g) < -0.5) {
      c.stepsz = c.kept.stepkeep;
      nv = -g;
    } else if (std::fabs(nv) > std::fabs(g) && std::fabs(g) >= std::fabs(gp) && std::fabs(gp) >= kF0994) {
      nv = g;
      code = kBoundary;
    } else if (std::fabs(nv) > (std::fabs(g) + 2.0) / 3.0) {
      nv = (2.0 * sign_of(nv) + g) / 3.0;
    }
    if (std::fabs(nv) >= std::fabs(g) && std::fabs(g) == 0.995) code = kBoundary;
    return nv;
  }
  if (type == 3) {
    const double d = sign_of(delta) * std::min(std::fabs(delta), 0.3);
    nv = g + d;
    if (g == 0.0) return nv;
    if (nv / g < -0.5) {
      c.stepsz = c.kept.stepkeep;
      nv = (nv + g) / 2.0;
    } else if (std::fabs(nv) > (std::fabs(g) + 2.0) / 3.0) {
      nv = (2.0 * sign_of(nv) + g) / 3.0;
    }
    return nv;
  }
  if (type == 5) {
    if (nv > 0.999) {
      nv = kF01 * g + 0.8999099761605263;
      if (g > 0.999) code = kBoundary;
    } else if (nv < 0.0) {
      nv = kF01 * g;
      if (g < 2e-07) code = kBoundary;
    }
    return nv;
  }
  if (type == 6) {
    const double den = std::max(kF03 * se, std::fabs(g));
    if (den > 0.0) st.rho = std::max(st.rho, std::fabs(delta) / den);
    return new0;
  }
  if (type == 8) {
    const double lower = c.gamlower(k);
    return new0 < lower ? (2.0 * lower + g) / 3.0 : new0;
  }

  if (g == 0.0) return delta / 3.0;
  if (g < 0.0 && type <= 3) {
    if (g <= -0.99) return delta < 0.0 ? std::max(g + kF07 * delta, 10.0 * g) : new0;
    if (delta > g) return new0;
    return new0 < -0.99 ? std::max(g + 0.5 * delta, -0.99) : std::max(g + 0.5 * delta, 10.0 * g);
  }
  if (g < 0.0) return delta >= 0.0 ? g + std::min(delta, -100.0 * g) : g + std::max(delta, 100.0 * g);
  if (delta > 0.0) {
    // From a value near zero the growth cap takes many updates to cover the step, and the
    // likelihood barely moves on the way: the fit is not converged while the cap holds it back.
    nv = std::min(new0, kRootOf250 * g);
    if (new0 - nv > kF01 * se) st.held_back = true;
    return nv;
  }
  if (new0 > 0.0) return std::max(new0, g / kRootOf250);

  // g > 0 and the step would cross zero.
  if (type == 4) return std::max(new0, -kF03 * g);
  if (g > kF01 * se || (g > kF1em4 && st.s0 < kF099)) return g / kRootOf250;
  // A Cholesky or antedependence diagonal factor the user kept positive is a (conditional)
  // variance: crossing zero would leave its matrix indefinite, so it shrinks towards the hold its
  // structure puts on a factor near zero.
  if (type == 7 && code == kPositive) return g / kRootOf250;
  if (g < se && (type == 7 || code == kUnrestricted)) return -g * st.s0;
  if (code > 2 || type >= 3) return g + kF02 * std::max(delta, -0.5);
  // A variance heading for zero: fixed at the boundary or held for this call. Here se > 10 g > 0.
  const double unit = variance_unit(c, k);
  nv = g > 1e-9 * unit ? g / kRootOf250 : g;
  const bool z_zero = std::round((gp / kRootOf250 - g) / se * 10000.0) == 0.0;
  if ((z_zero && g < kF1em4 * se) || g < 1e-06 * unit || (code == kReleased && g < kF1em5 * unit)) {
    code = kBoundary;
    c.gamold(k) = nv;
  } else if (code == kReleased) {
    // Held in the last call and heading for zero again: held once more it would stay where it is
    // for as long as its step crosses zero, the likelihood steady short of the boundary.
  } else {
    code = kTempFix;
    if (c.debug & 1) list_temp_fix(lumexa::diagnostic_output(), k, code, c.gamprev(k), g, nv);
  }
  return nv;
}

}  // namespace update
