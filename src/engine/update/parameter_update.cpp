/*
 * Drives one update of the variance parameters from the AI matrix and scores. w6vupd sets the step
 * size and inflation through step_control, copies ai into work_ai and folded_ai, then loops over
 * run_pass. The first pass folds links, moves free blocks into their frames and inverts into ai. A
 * restrained first pass leads to a second pass from gamold and folded_ai with corrected scores. A
 * near-collinear restraint penalises the diagonal and restarts at pass one. structure_stage and
 * oscillation_control may ask for further passes. from_centred, closing_stage and the boundary and
 * ridge checks then settle gamma, step, stepsz and largest_change.
 */
#include "engine/update/parameter_update.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/state/fit_context.h"
#include "engine/update/boundary_variances.h"
#include "engine/update/newton_step.h"
#include "engine/update/restraint.h"
#include "engine/update/restraint_listing.h"
#include "engine/update/ridge_step.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/update/structure_adjustments.h"
#include "engine/update/update_listing.h"
#include "engine/update/us_adjustments.h"
#include "engine/update/us_rank_one.h"
#include "engine/update/vcm_transform.h"

namespace update {

using lumexa::packed_index;
using lumexa::View1;

namespace {

enum class PassOutcome { kDone, kSecond, kRestart, kAbort };

double single_precision_multiplier(int32_t ifpct) {
  // The product is formed in float, so 40 gives 1.4 with single-precision rounding.
  return static_cast<double>(static_cast<float>(ifpct + 100) * 0.01f);
}

// Adjusts the inflation percent ifp from the last progress. Below −5 it adds 5 (capped at 50);
// below −0.5 it adds 3, or 2 when that would pass 10; up to 0 it adds 7. Up to 5 it halves,
// rounding up (7 becomes 4); above 5 it takes three quarters (8 becomes 6). Falling progress also
// caps stepsz at 0.5. Both shrinking rules keep 1 at 1.
void step_control(UpdateContext& c, InflationState& inf) {
  lumexa::UpdateKeep& mem = c.kept;
  const int32_t entry = c.updctl(4);
  int32_t ifp = entry;
  if (c.iteration == 1) {
    mem.stepkeep = c.stepsz;
  } else if (c.iteration >= 2) {
    // −1 switches inflation off for good: updctl(4) stays −1 and the multiplier is 1.
    if (ifp == -1) {
      inf.ifpct = -1;
      inf.multiplier = 1.0;
      return;
    }
    const double x = c.progress;
    if (x < -5.0) {
      ifp = std::min(ifp + 5, 50);
      c.stepsz = std::min(0.6 * c.stepsz, 0.5);
    } else if (x < -0.5) {
      ifp = ifp + 3 <= 10 ? ifp + 3 : ifp + 2;
      c.stepsz = std::min(0.6 * c.stepsz, 0.5);
    } else if (x <= 0.0) {
      ifp += 7;
    } else if (x <= 5.0) {
      ifp = (ifp + 1) / 2;
    } else {
      ifp = (3 * ifp + 1) / 4;
    }
  }
  inf.ifpct = ifp;
  c.updctl(4) = ifp;
  if (ifp <= 0) {
    inf.multiplier = 1.0;
  } else if (ifp == entry && ifp == 1) {
    // With ifp held at 1, the multiplier decays by averaging the last one with 1.001 (or 1.0001
    // once it is near 1.002); 1.01 gives 1.0055.
    inf.multiplier = mem.multkeep > 1.0019999742507935 ? (mem.multkeep + 1.001) * 0.5 : (mem.multkeep + 1.0001) * 0.5;
  } else {
    inf.multiplier = 1.0 + 0.01 * ifp;
  }
}

void count_parameters(UpdateContext& c) {
  double count = -static_cast<double>(c.count_to_subtract);
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0 || c.rgmstr(k) == kConstrained || c.gamma(k) == 0.0) continue;
    // Fixed parameters of type 6, or fixed at 1, are not counted; neither are zero or constrained
    // ones.
    if (c.rgmstr(k) == kFixed && (c.tgamma(k) == 6 || c.gamma(k) == 1.0)) continue;
    count += 1.0;
  }
  c.param_count = count;
}

// Loadings that moved more than three times their size damp the next pass.
void far_loadings_rule(UpdateContext& c, double rho, InflationState& inf) {
  if (rho > 3.0 && inf.ifpct > 0) {
    inf.multiplier = std::max(inf.multiplier, 1.1);
    c.stepsz = std::min(c.stepsz, 0.75);
  }
}

// The two rules that close a restrained (or structure-changed) first pass.
void close_first_pass_rules(UpdateContext& c, double rho, int32_t changes, int32_t em_count, InflationState& inf) {
  far_loadings_rule(c, rho, inf);
  if (em_count <= 0 && changes > 2 && c.progress > 1.0) c.stepsz = std::min(c.stepsz, 0.74);
}

// partner is 0 when a block has none, and AI positions start at 1, so that test never matches
// spuriously.
bool in_moved_block(const std::vector<MovedBlock>& moved, int32_t i) {
  for (const MovedBlock& mb : moved) {
    if (mb.partner == i) return true;
    for (int j = 0; j < mb.size; ++j)
      if (mb.at[j] == i) return true;
    for (const int32_t p : mb.wide_at)
      if (p == i) return true;
  }
  return false;
}

// Per-call state: folded and inverted make folding, centring and inversion happen once per call,
// even across restarts.
struct CallState {
  bool first_of_call = true;
  bool folded = false;
  bool inverted = false;
  int32_t pass_index = 1;
  int32_t em_count = -1;
  int32_t release = 1;  // r of the XFA release bookkeeping
  double scaled_with = 1.0;
  RestraintState st;
  VcmBlock vcm;
  std::vector<MovedBlock> centred;
};

PassOutcome run_pass(UpdateContext& c, CallState& cs, InflationState& inf) {
  const int32_t m = c.m;
  const int64_t np = static_cast<int64_t>(m) * (m + 1) / 2;
  // Every later pass starts again from gamold and the folded, unscaled matrix; the scores may have
  // been corrected by the first pass.
  if (!cs.first_of_call) {
    for (int32_t k = 1; k <= c.n; ++k) c.gamma(k) = c.gamold(k);
    for (int64_t e = 1; e <= np; ++e) c.work_ai(e) = c.folded_ai(e);
  }
  cs.first_of_call = false;
  for (int32_t i = 1; i <= m; ++i) c.step(i) = c.score(i);

  int32_t r = c.updctl(3);
  // A release due now is postponed one iteration while progress is still above 1.
  if (r >= 6 && r == c.iteration && c.progress > 1.0) {
    c.updctl(3) += 1;
    r += 1;
  }
  cs.release = r == 0 ? 1 : r;
  // updctl(1) counts singular positions (closing_stage increments it), and updctl(2) is the step
  // scale in thousandths, lowered by scale_and_condition.
  c.updctl(1) = 0;
  c.updctl(2) = 1000;
  count_parameters(c);

  if (!cs.folded) {
    for (int32_t i = 1; i <= m; ++i) {
      const int32_t k = param_at(c, i);
      if (k <= 0 || c.gamlink(k) != -k) continue;
      // One constraint block per update: the first group's parameter triggers it.
      if (!w6vupd_vcm(c, cs.vcm)) return PassOutcome::kAbort;
      break;
    }
    fold_constraints(c);
    // folded_ai and score now hold the folded system that every pass and restart starts from. The
    // saved copies are bounded by their sizes, with scores at 1..m and gamma at n+1..2n.
    for (int64_t e = 1; e <= np; ++e) c.folded_ai(e) = c.work_ai(e);
    for (int32_t i = 1; i <= m; ++i) c.score(i) = c.step(i);
    if (c.save_request > 0) {
      for (int64_t e = 1; e <= np && e <= c.saved_ai.size(); ++e) c.saved_ai(e) = c.folded_ai(e);
      for (int32_t i = 1; i <= m && i <= c.saved_vec.size(); ++i) c.saved_vec(i) = c.score(i);
      for (int32_t k = 1; k <= c.n && c.n + k <= c.saved_vec.size(); ++k) c.saved_vec(c.n + k) = c.gamma(k);
    }
    cs.folded = true;
    cs.centred = to_centred(c);
    c.moved = cs.centred;
  }

  RestraintState& st = cs.st;
  st.s0 = c.stepsz;
  st.rho = 0.0;
  st.restrained = 0;
  st.any = false;
  scale_and_condition(c, inf.multiplier);
  cs.scaled_with = inf.multiplier;
  eliminate(c, inf.multiplier);
  // ai gets the inverse of the first pass's conditioned matrix only, not of a restart's penalised
  // one.
  if (!cs.inverted) {
    invert_into_ai(c);
    cs.inverted = true;
  }

  View1<double> w(c.work_ai.data() + np, m);
  auto& out = lumexa::diagnostic_output();
  const bool unit19 = c.unit == lumexa::kDiagnosticUnit;
  bool step_header = false;
  // Positions are solved in ascending order, so a restrained change written into step(i) below
  // feeds the steps of all later positions.
  for (int32_t i = 1; i <= m; ++i) {
    substitute_position(c, c.work_ai, w, c.step.data(), i);
    const int32_t k = param_at(c, i);
    if (k <= 0 || c.rgmstr(k) >= kFixed || k == c.excluded) continue;
    const double inv_diag = c.work_ai(packed_index(i, i));
    const double se = std::sqrt(std::fabs(inv_diag));
    double delta = c.step(i);
    const double g = c.gamma(k);
    const double new0 = g + delta;
    if (c.debug & 1) {
      if (!step_header) list_step_header(out);
      step_header = true;
      list_step_row(out, i, k, c.tgamma(k), c.rgmstr(k), g, delta, new0, se);
    }
    const double nv = restrain_parameter(c, i, k, delta, se, st);
    c.step(i) = delta;
    c.gamma(k) = nv;
    // Steps the restraint left within 1e-10 of unchanged count as unrestrained.
    if (std::fabs(nv - new0) <= 1e-10) continue;
    // An intercept and slope on a covariate far from zero trade their variances almost one for
    // one: the later positions of the block take their steps given this one's restrained change,
    // not the unrestrained one (which would send the partner as far the other way).
    if (in_moved_block(cs.centred, i)) c.step(i) = nv - g;
    st.restrained += 1;
    st.any = true;
    c.largest_change = st.restrained;
    // q is the conditioned diagonal times the inverse diagonal. It is at least 1 for a positive
    // definite matrix and grows as position i nears a combination of the others.
    const double q = c.tol(m + i) * inv_diag;
    if (unit19) {
      if (st.restrained == 1) list_smod_header(out, c.stepsz, c.iteration);
      SmodLine s;
      s.k = k;
      s.count = st.restrained;
      s.type = c.tgamma(k);
      s.code = c.rgmstr(k);
      s.previous = c.gamlink(k) == 0 ? c.gamprev(k) : kF08 * g;
      s.g = g;
      s.rejected = new0;
      s.modified = nv;
      s.delta = delta;
      const double aii = c.folded_ai(packed_index(i, i));
      s.own_step = aii != 0.0 ? c.score(i) / aii : 0.0;
      s.se = se;
      s.aii = aii;
      s.a1i = c.folded_ai(packed_index(1, i));
      s.q = q;
      list_smod(out, s);
    }
    // Adding 50 marks the parameter as restrained this pass. Codes 50..59 are undone on restart;
    // codes above 50 drive the score correction.
    if (q <= 1000.0 || st.restarted) {
      if (c.rgmstr(k) < kFixed) c.rgmstr(k) += 50;
      continue;
    }
    // Nearly a linear combination of the others: penalise the AI diagonal once and start again.
    st.restarted = true;
    const double pen = 1.0 + 1.0 / q;
    if (unit19) list_penalty(out, pen, c.progress);
    // The penalty is applied once per call. For example, q = 2000 gives a factor of 1.0005 on
    // every diagonal of folded_ai.
    for (int32_t t = 1; t <= m; ++t) c.folded_ai(packed_index(t, t)) *= pen;
    for (int32_t kk = 1; kk <= c.n; ++kk)
      if (c.rgmstr(kk) >= 50 && c.rgmstr(kk) <= 59) c.rgmstr(kk) %= 10;
    c.pass_count = 0;
    c.largest_change = 0;
    c.stepsz = kF06 * st.s0;
    return PassOutcome::kRestart;
  }

  if (cs.pass_index == 1) free_partners(c, cs.centred);
  if (cs.pass_index >= 2 || !st.any) return PassOutcome::kDone;

  // On the first iteration, a restrained change far above the step size raises inflation to at
  // least 40 percent and shrinks stepsz.
  if (c.iteration == 1 && 5.0 * c.stepsz < st.rho) {
    inf.ifpct = std::max(inf.ifpct + 10, 40);
    c.updctl(4) = inf.ifpct;
    inf.multiplier = single_precision_multiplier(inf.ifpct);
    c.stepsz *= kF03;
  }
  // Unstructured matrices the restraints left indefinite: EM, back-off or a halved step.
  const bool halved = us_after_restrained_pass(c, cs.em_count) == RestrainedOutcome::kHalved;
  if (!halved && cs.em_count <= 0) {
    for (int32_t i = 1; i <= m; ++i) {
      const int32_t k = param_at(c, i);
      if (k <= 0 || c.rgmstr(k) <= 50) continue;
      // Parameters with codes above 50 start the second pass at their restrained value. Scores at
      // positions with codes below 10 are moved by −A_li·d, so their second-pass steps are taken
      // given that change.
      const double d = c.gamma(k) - c.gamold(k);
      c.gamold(k) = c.gamma(k);
      for (int32_t l = 1; l <= m; ++l) {
        const int32_t kl = param_at(c, l);
        if (l == i || kl <= 0 || c.rgmstr(kl) >= 10) continue;
        c.score(l) -= c.folded_ai(packed_index(l, i)) * d;
      }
    }
  }
  close_first_pass_rules(c, st.rho, st.restrained, cs.em_count, inf);
  c.pass_count = st.restrained;
  return PassOutcome::kSecond;
}

// Oscillation control of the closing stage; true when a second pass is to run.
bool oscillation_control(UpdateContext& c, const CallState& cs, double stepkeep_on_entry, InflationState& inf) {
  // Oscillation control is off when any structure is unstructured, or when any parameter is
  // linked.
  for (int64_t j = 1; j <= c.structures.cols(); ++j)
    if (c.structures.rows() >= struc_entry::kModel && structure(c.structures, j).model() == model_code::kUs) return false;
  // It runs only at full step, with a full step kept on entry, and on even iterations.
  if (c.stepsz != 1.0 || stepkeep_on_entry != 1.0 || c.iteration % 2 != 0) return false;
  int32_t reversals = 0, overshoots = 0;
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0 || !(c.gamold(k) > 0.0) || c.tgamma(k) == 6) continue;
    if (c.gamlink(k) != 0) return false;
    const double p = c.gamprev(k), o = c.gamold(k), g = c.gamma(k);
    // A reversal means the parameter moved past its old value by the kF101/kF099 margin in the
    // direction opposite to the last move. An overshoot goes past the previous value too, and that
    // value is averaged with the old one as soon as it is found.
    if ((p > o && g > kF101 * o) || (p < o && g < kF099 * o)) {
      ++reversals;
      if ((p > o && g > p) || (p < o && g < p)) {
        ++overshoots;
        c.gamma(k) = (g + o) / 2.0;
      }
    }
  }
  // A single overshoot stops control here, but its averaging stays.
  if (overshoots < 2) return false;
  if (c.pass_count == 0) {
    c.stepsz = 0.5;
    if (cs.st.rho > 3.0 && inf.ifpct > 0) inf.multiplier = std::max(inf.multiplier, 1.1);
    return true;
  }
  // When passes were already restrained, no rerun happens; only a mix of plain reversals quarters
  // the next step size.
  if (overshoots < reversals) c.stepsz = 0.25;
  return false;
}

void closing_stage(UpdateContext& c, CallState& cs) {
  const int32_t m = c.m;
  // Any restraint makes the change at least 100.
  if (cs.st.any) c.largest_change = 100;
  for (int32_t k = 1; k <= c.n; ++k) {
    const int32_t pos = c.aimap(1, k);
    const double o = c.gamold(k), g = c.gamma(k);
    if (pos > 0 && o != 0.0 && o != c.ctx->missing_value.stored_dpmv) {
      const double v = c.work_ai(packed_index(pos, pos));
      if (v > 0.0) {
        const double r = 1.0 / std::sqrt(v);
        // The change is measured in percent of the standard error, taken from the inverse
        // diagonal. For example, o = 1.0, g = 1.2 and v = 0.04 give r = 5 and pct = 100. It is
        // capped at 10000 and is 0 when g·r is at most kF09.
        const int32_t pct =
            g * r <= kF09 ? 0 : static_cast<int32_t>(std::lround(std::min(std::fabs((o - g) * 100.0 * r), 10000.0)));
        if (pct > c.largest_change) {
          c.largest_change = pct;
          if ((c.debug & 1) && c.unit == lumexa::kDiagnosticUnit)
            list_largest_change(lumexa::diagnostic_output(), k, pct, o, g, v);
        }
      }
    }
    // gamprev becomes the value at entry to this call, which the next call's oscillation test
    // compares against.
    c.gamprev(k) = c.gamentry(k);
    const int32_t j = c.gamlink(k);
    if (j > 0 && j != k && j <= c.n) c.gamma(k) = c.gamma(j) * c.gamcoef(k);
    // kTempFix takes two calls to free: first to kReleased (forcing a change of 100), then to
    // kPositive.
    if (c.rgmstr(k) == kReleased) {
      c.rgmstr(k) = kPositive;
    } else if (c.rgmstr(k) == kTempFix) {
      c.rgmstr(k) = kReleased;
      c.largest_change = std::max(c.largest_change, 100);
    }
  }
  for (int32_t i = 1; i <= m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0) continue;
    if (cs.vcm.active && i == cs.vcm.Q.front()) c.pass_count += w6vupd_vcmb(c, cs.vcm);
    // step becomes the whole change over the call, measured from the entry value.
    c.step(i) = c.gamma(k) - c.gamprev(k);
    if (c.rgmstr(k) == kSingular) c.updctl(1) += 1;
    const int32_t j = c.gamlink(k);
    if (j > 0 && j != k && j <= c.n) {
      const int32_t p = c.aimap(1, j);
      if (p <= 0 || p == i) continue;
      const double cf = c.gamcoef(k);
      // k = cf·j gives Cov(k,l) = cf·Cov(j,l) and Var(k) = cf²·Var(j) in the inverse; the loop
      // includes l = p.
      for (int32_t l = 1; l <= m; ++l)
        if (l != i) c.ai(packed_index(l, i)) = cf * c.ai(packed_index(l, p));
      c.ai(packed_index(i, i)) = cf * cf * c.ai(packed_index(p, p));
    }
  }
  if (cs.release == c.iteration) {
    bool changed = false;
    for (int32_t k = 1; k <= c.n; ++k)
      if (c.rgmstr(k) == kXfaHeld) {
        c.rgmstr(k) = kPositive;
        changed = true;
      }
    if (changed) w6vcormsg(c.ctx->einfo, "XFA model; all loadings now updated each iteration.", 1);
  }
  const double s = c.stepsz;
  double t = std::min(s, 1.0 / s);
  if (c.slow < 1) {
    // Without slow, the step returns to 1 when close enough, or when at least about 0.51 with
    // fewer than two restrained passes and changes up to 100 percent. Otherwise it takes the
    // square root, so 0.25 becomes 0.5.
    if (t > kF07 || (t >= 0.5099999904632568 && c.pass_count < 2 && c.largest_change < 101))
      t = 1.0;
    else
      t = std::sqrt(t);
  } else {
    // With slow, the step grows by 0.1/slow, so slow = 2 turns 0.5 into 0.55, capped at 1.
    t = std::min(1.0, t + static_cast<double>(0.1f / static_cast<float>(c.slow)));
  }
  // The result is stored on the same side of 1 as before.
  c.stepsz = s <= 1.0 ? t : 1.0 / t;
}

}  // namespace

void w6vupd(UpdateContext& c) {
  c.largest_change = 0;
  c.pass_count = 0;
  if (us_rank_one_update(c)) return;

  InflationState inf;
  step_control(c, inf);
  // Read after step_control, which on the first iteration overwrites stepkeep with stepsz.
  const double stepkeep_on_entry = c.kept.stepkeep;
  if (c.debug & 1) list_update_entry(lumexa::diagnostic_output(), c, inf.ifpct, inf.multiplier);

  const int64_t np = static_cast<int64_t>(c.m) * (c.m + 1) / 2;
  for (int64_t e = 1; e <= np; ++e) {
    c.work_ai(e) = c.ai(e);
    c.folded_ai(e) = c.ai(e);
    if (e <= c.ai_copy.size()) c.ai_copy(e) = c.ai(e);
  }
  for (int32_t k = 1; k <= c.n; ++k) {
    // After the first iteration, a positive variance within 1e-9 of its unit, measured in its
    // frame, is moved to kBoundary.
    if (c.rgmstr(k) == kPositive && c.iteration > 1 && std::fabs(value_in_frame(c, k)) < 1e-9 * variance_unit(c, k))
      c.rgmstr(k) = kBoundary;
    c.gamentry(k) = c.gamma(k);
    c.gamold(k) = c.gamma(k);
    // A missing previous value starts at 0.975 of the current one, so the oscillation test has a
    // direction.
    if (c.gamprev(k) == 0.0 && c.gamma(k) != 0.0) c.gamprev(k) = 0.9750000238418579 * c.gamma(k);
  }
  // A variance freed from, moved along or newly fixed at the boundary changes the likelihood the
  // next cycle reports: the fit must not end on this one.
  const BoundaryOutcome boundary = boundary_variances(c);
  bool boundary_moved = boundary.moved;
  std::vector<char> was_held(static_cast<std::size_t>(c.n) + 1, 0);
  for (int32_t k = 1; k <= c.n; ++k) was_held[static_cast<std::size_t>(k)] = c.rgmstr(k) == kBoundary;
  if ((c.debug & 1) && c.unit == lumexa::kDiagnosticUnit) dump_update_r(lumexa::diagnostic_output(), c);

  CallState cs;
  bool inflated = false;
  bool oscillation_done = false;
  for (;;) {
    const PassOutcome o = run_pass(c, cs, inf);
    // An abort returns straight away, skipping from_centred and closing_stage.
    if (o == PassOutcome::kAbort) return;
    if (o == PassOutcome::kRestart) {
      cs.pass_index = 1;
      continue;
    }
    if (o == PassOutcome::kSecond) {
      cs.pass_index = 2;
      continue;
    }
    // The loadings inflation may rise once per call.
    const double scaled_with = inflated ? -HUGE_VAL : cs.scaled_with;
    const double before = inf.multiplier;
    const StageResult stage = structure_stage(c, cs.st.rho, scaled_with, inf, cs.em_count);
    if (inf.multiplier != before) inflated = true;
    c.updctl(4) = inf.ifpct;
    c.largest_change += stage.changes;
    if (stage.rerun) {
      // The matrix the EM update set is held, and the stage passes over held matrices: each
      // rerun settles one more structure.
      c.pass_count += c.largest_change;
      far_loadings_rule(c, cs.st.rho, inf);
      cs.pass_index = 2;
      continue;
    }
    // Structure changes after a single pass call for a second pass under the first-pass closing
    // rules.
    if (cs.pass_index == 1 && c.largest_change > 0) {
      c.pass_count = c.largest_change;
      close_first_pass_rules(c, cs.st.rho, c.largest_change, cs.em_count, inf);
      cs.pass_index = 2;
      continue;
    }
    c.largest_change = 0;
    // Oscillation control may add at most one further pass per call.
    if (!oscillation_done && oscillation_control(c, cs, stepkeep_on_entry, inf)) {
      oscillation_done = true;
      cs.pass_index = 2;
      continue;
    }
    break;
  }
  c.kept.stepkeep = c.stepsz;
  from_centred(c, cs.centred);
  c.moved.clear();
  closing_stage(c, cs);
  for (int32_t k = 1; k <= c.n && !boundary_moved; ++k)
    boundary_moved = !was_held[static_cast<std::size_t>(k)] && boundary_variance(c, k);
  // Ridge extrapolation is offered only after a settled update: third iteration onward, no
  // restraint, boundary move or held-back step, no moved blocks, full step size and positive
  // progress.
  const bool steady = c.iteration >= 3 && c.pass_count == 0 && !boundary_moved && !cs.st.held_back &&
                      cs.centred.empty() && c.stepsz == 1.0 && c.progress > 0.0;
  const bool extrapolated = ridge_extrapolation(c, steady);
  end_boundary_trial(c, boundary);
  // Raising largest_change to at least 2 is how these cases keep the fit from ending on this
  // cycle.
  if (boundary_moved || boundary.waiting || boundary.refused || cs.st.held_back || extrapolated)
    c.largest_change = std::max(c.largest_change, 2);
}

}  // namespace update
