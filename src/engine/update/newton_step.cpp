/*
 * Solves the update's Newton system on the packed AI matrix in work_ai and forms its inverse.
 * fold_constraints runs first and merges each linked parameter's score and AI row into its
 * target's. scale_and_condition scales the step, sets the pivot tolerances, and repairs or marks
 * weak positions. eliminate clears the couplings from the last position down. substitute_position,
 * called for positions 1..m in increasing order, finishes each step and turns the eliminated
 * matrix into its inverse in place. Positions with no parameter, or whose code is not below
 * kFixed, take no part.
 */
#include "engine/update/newton_step.h"

#include <algorithm>
#include <cmath>

#include "engine/model/messages/core_messages.h"

namespace update {

using lumexa::packed_index;
using lumexa::View1;

int32_t param_at(const UpdateContext& c, int32_t i) { return c.aimap(2, i); }

bool position_active(const UpdateContext& c, int32_t i) {
  const int32_t k = param_at(c, i);
  return k > 0 && c.rgmstr(k) < kFixed;
}

bool fold_constraints(UpdateContext& c) {
  View1<double> a = c.work_ai;
  bool folded = false;
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0) continue;
    if (c.rgmstr(k) == kFixed) c.step(i) = 0.0;
    const int32_t j = c.gamlink(k);
    if (j <= 0 || j == k) continue;  // VCM groups are refused before folding
    // The type check runs on the first iteration only; later calls fold without it.
    if (c.iteration == 1 && c.tgamma(k) != c.tgamma(j))
      w6verror(c.ctx->einfo, "Parameter constraints link parameters of different types!", 2);
    const int32_t p = c.aimap(1, j);
    const double cf = c.gamcoef(k);
    if (c.rgmstr(k) < kFixed) c.rgmstr(k) = kConstrained;
    if (p <= 0 || p == i) continue;
    folded = true;
    // With k = cf·j, the chain rule adds cf times k's score (step still holds the scores here) to
    // j's, and the loop below adds cf times row i to row p.
    c.step(p) += cf * c.step(i);
    const double aii = a(packed_index(i, i));
    const double api = a(packed_index(p, i));
    for (int32_t l = 1; l <= c.m; ++l) {
      if (l == p || l == i) continue;
      a(packed_index(l, p)) += cf * a(packed_index(l, i));
    }
    // aii and api are read before any change. The diagonal becomes A_pp + 2cf·A_pi + cf²·A_ii,
    // which is the curvature of j along the link.
    a(packed_index(p, p)) += cf * (cf * aii + 2.0 * api);
    // The diagonal (i,i) is zeroed too, so the linked position keeps no curvature of its own and
    // drops out of elimination.
    for (int32_t l = 1; l <= c.m; ++l) a(packed_index(l, i)) = 0.0;
  }
  return folded;
}

namespace {

// A variance whose AI row vanishes (its working variable is zero: the fitted effects are exactly
// nil at any value) while its score still falls carries no curvature, only the direction to its
// boundary. Marking it singular would end the fit; instead it gets the curvature that makes the
// Newton step twice its value downwards, so the restraint walks it to zero and fixes it there.
bool curvature_for_boundary(UpdateContext& c, int32_t i) {
  const int32_t k = param_at(c, i);
  if (k <= 0 || c.rgmstr(k) > kReleased || c.tgamma(k) < 0 || c.tgamma(k) > 2) return false;
  const double g = c.gamma(k), u = c.step(i);
  if (!(g > 0.0) || !(u < 0.0)) return false;
  // Newton step u/a becomes −2g. For example, g = 0.5 and u = −0.1 give a = 0.1, and the step is
  // −1.
  c.work_ai(packed_index(i, i)) = -u / (2.0 * g);
  return true;
}

}  // namespace

void scale_and_condition(UpdateContext& c, double multiplier) {
  View1<double> a = c.work_ai;
  const int32_t m = c.m;
  // stepsz is kept on either side of 1, so 2 and 0.5 both scale by 0.5. updctl(2) records the
  // scale in thousandths, so 0.6 gives 600.
  const double s = std::min(c.stepsz, 1.0 / c.stepsz);
  c.kept.multkeep = multiplier;
  if (s < 1.0) {
    for (int32_t i = 1; i <= m; ++i) c.step(i) *= s;
    c.updctl(2) = static_cast<int32_t>(s * 1000.0);
  }
  if (m < 1) return;
  if (std::fabs(a(1)) < 1e-18 && position_active(c, 1)) curvature_for_boundary(c, 1);
  const double a11 = a(1);
  // Each tolerance is relative to its own diagonal; a diagonal of 4 gives about 4e-9. tol(m+i)
  // keeps the diagonal before any multiplier inflation below, and run_pass later pairs it with the
  // inverse diagonal.
  c.tol(1) = (std::fabs(a11) + 1e-9) * 1e-9;
  c.tol(m + 1) = a11;
  // Position 1 has no earlier position to pair with, so only the zero test applies.
  if (std::fabs(a11) < 1e-18 && position_active(c, 1)) c.rgmstr(param_at(c, 1)) = kSingular;
  for (int32_t i = 2; i <= m; ++i) {
    const int64_t ii = packed_index(i, i);
    if (std::fabs(a(ii)) < 1e-18 && position_active(c, i)) curvature_for_boundary(c, i);
    c.tol(i) = (std::fabs(a(ii)) + 1e-9) * 1e-9;
    c.tol(m + i) = a(ii);
    const int32_t k = param_at(c, i);
    if (!position_active(c, i)) continue;
    if (std::fabs(a(ii)) < 1e-18) {
      c.rgmstr(k) = kSingular;
      continue;
    }
    for (int32_t l = 1; l < i; ++l) {
      if (!position_active(c, l)) continue;
      const int64_t ll = packed_index(l, l);
      const double ali = a(packed_index(l, i));
      // r is the squared correlation of positions l and i. Above 1, their 2×2 minor is not
      // positive definite, so both diagonals are inflated by multiplier. Within 1e-9 of 1, the
      // pair is treated as exactly collinear, and i is marked singular.
      const double r = std::fabs(ali * ali / a(ii) / a(ll));
      if (r > 1.000000001) {
        a(ii) *= multiplier;
        a(ll) *= multiplier;
        w6verror(c.ctx->einfo, "AI matrix negative definite! diag increased!", 2);
      } else if (r > 0.999999999) {
        c.ifault -= 1;
        c.rgmstr(k) = kSingular;
      }
    }
  }
}

void eliminate(UpdateContext& c, double multiplier) {
  View1<double> a = c.work_ai;
  // Each usable pivot's column is subtracted from the leading block (entries j ≤ l) and from the
  // step. Active couplings a(l,i) are left in place as the multipliers substitution needs, while
  // inactive ones are zeroed. Pivots below tolerance or inactive eliminate nothing.
  for (int32_t i = c.m; i >= 1; --i) {
    const int64_t ii = packed_index(i, i);
    if (std::fabs(a(ii)) < c.tol(i) || !position_active(c, i)) continue;
    if (c.tgamma(param_at(c, i)) == 6) a(ii) *= multiplier;
    const double piv = a(ii);
    for (int32_t l = 1; l < i; ++l) {
      const int64_t li = packed_index(l, i);
      if (!position_active(c, l)) {
        a(li) = 0.0;
        continue;
      }
      const double f = a(li) / piv;
      for (int32_t j = 1; j <= l; ++j) a(packed_index(j, l)) -= f * a(packed_index(j, i));
      c.step(l) -= f * c.step(i);
    }
  }
}

// Must run for i = 1..m ascending: row i uses the final steps of positions below it, and the
// leading block must already hold the inverse of positions 1..i−1.
void substitute_position(UpdateContext& c, View1<double> a, View1<double> w, double* u, int32_t i) {
  const int64_t ii = packed_index(i, i);
  const int32_t k = param_at(c, i);
  bool active = position_active(c, i);
  if (active && std::fabs(a(ii)) < c.tol(i)) {
    c.ifault -= 1;
    c.rgmstr(k) = kSingular;
    active = false;
  }
  if (active) {
    const double piv = a(ii);
    if (u != nullptr) {
      double s = u[i - 1];
      // Pivot row of the eliminated system: u_i = (b_i − Σ u_l·a_li)/piv.
      for (int32_t l = 1; l < i; ++l) s -= u[l - 1] * a(packed_index(l, i));
      u[i - 1] = s / piv;
    }
    for (int32_t l = 1; l < i; ++l) w(l) = a(packed_index(l, i)) / piv;
    // Column i of the inverse: -(V w) over the leading block already inverted.
    for (int32_t l = 1; l < i; ++l) {
      double s = 0.0;
      for (int32_t j = 1; j < i; ++j) s += a(packed_index(l, j)) * w(j);
      a(packed_index(l, i)) = -s;
    }
  } else {
    if (u != nullptr) u[i - 1] = 0.0;
    for (int32_t l = 1; l <= i; ++l) a(packed_index(l, i)) = 0.0;
    for (int32_t l = 1; l < i; ++l) w(l) = 0.0;
  }
  if (k > 0) {
    // Column i now holds −Vw, so the diagonal becomes 1/piv + w'Vw. An inactive, zeroed diagonal
    // stays zero.
    if (a(ii) != 0.0) a(ii) = 1.0 / a(ii);
    double s = 0.0;
    for (int32_t l = 1; l < i; ++l) s += w(l) * a(packed_index(l, i));
    a(ii) -= s;
  }
}

void invert_into_ai(UpdateContext& c) {
  const int64_t np = static_cast<int64_t>(c.m) * (c.m + 1) / 2;
  for (int64_t e = 1; e <= np; ++e) c.ai(e) = c.work_ai(e);
  // The scratch row w uses the m doubles past the packed matrix, so work_ai must hold np + m
  // values.
  View1<double> w(c.work_ai.data() + np, c.m);
  // ai receives the inverse only. work_ai keeps the eliminated matrix for the step substitution in
  // run_pass.
  for (int32_t i = 1; i <= c.m; ++i) substitute_position(c, c.ai, w, nullptr, i);
}

}  // namespace update
