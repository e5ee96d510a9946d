#include <algorithm>
#include <initializer_list>
#include <vector>

#include "engine/fit/em_copies.h"
#include "engine/fit/held_parameters.h"
#include "engine/fit/iteration_likelihood.h"
#include "engine/fit/us_boundary.h"
#include "engine/fit/iteration_listing.h"
#include "engine/fit/iteration_stages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/listings.h"
#include "engine/update/centred_slope.h"
#include "engine/update/parameter_update.h"

namespace reml_iteration {

scores::ScgArgs Iteration::g_score_args(const scores::InverseStore& ci) {
  scores::ScgArgs sg;
  sg.score = scores_wv;
  sg.wvcol = cv(wv_of);
  sg.terms = terms;
  sg.gamma = cv(gamma);
  sg.trace = cv(gtrace);
  sg.vsoln = View1<double>(m.vsoln.data(), n64);
  sg.neq = neq;
  sg.st = st;
  sg.ci = ci;
  sg.work = swork;
  sg.xfa_zero = &xfa_zero;
  sg.debug = flags.detail;
  sg.unit = e(ctl::kListingUnit);
  return sg;
}

scores::ScrArgs Iteration::residual_score_args(const scores::InverseStore& ci, int64_t ms_need) {
  double* kr = w.keep.reals.data();
  const int64_t dwords = std::max<int64_t>(store.dsize, 1);
  scores::ScrArgs sr;
  sr.score = scores_wv;
  sr.wvcol = cv(wv_of);
  sr.gamma = cv(gamma);
  sr.gtype = cv(gtype);
  sr.trace = cv(gtrace);
  sr.x = design_rows.x;
  sr.ix = design_rows.ix;
  sr.start = design_rows.start;
  sr.xfa_zero = &xfa_zero;
  sr.nsect = nsect;
  sr.sections = cv2(sect);
  sr.st = st;
  sr.ndims = std::max(v.nspat, 1);
  sr.ntraits = ntr;
  sr.missing = missing;
  sr.q = e(ctl::kWeightsCount);
  sr.h1 = r(ctl::real::kWeightsH1);
  sr.weight_base = wbase;
  if (ntr > 1) {
    sr.npattern = tpv.count;
    sr.patterns = &tpv;
  }
  sr.ci = ci;
  sr.neq = neq;
  sr.md = View1<double>(kr, dwords);
  sr.ms = View1<double>(kr + dwords, ms_need);
  sr.avec = View1<double>(kr + dwords + ms_need, n64);
  sr.elist = ints.take(n64);
  sr.flags = ints.take(n64);
  sr.debug = flags.detail;
  sr.unit = e(ctl::kListingUnit);
  sr.threads = e(ctl::kThreads);
  return sr;
}

// Scores of the G structures, then of the residual sections.
Outcome Iteration::scores_of_parameters() {
  scores_wv = View1<double>(score.data(), std::max(nwv, 1));
  std::fill(scores_wv.data(), scores_wv.data() + scores_wv.size(), 0.0);
  scores::InverseStore ci;
  ci.store = &store;
  ci.ends = CView1<int64_t>(w.rowptr.data(), n64);
  scores::ScgArgs sg = g_score_args(ci);
  if (scores::w6vscg(sg) != 0) return fail(sg.fault);
  const int64_t ms_need = std::max<int64_t>(w.rowptr(neq) - w.rowptr(ndense), 1) + 1;
  if (!w.keep.reals.allocated() || w.keep.reals.size() < ms_need + store.dsize + n64 + 1)
    w.keep.reals.allocate(1, ms_need + store.dsize + n64 + 1, 0.0);
  scores::ScrArgs sr = residual_score_args(ci, ms_need);
  if (!ints.fits()) return stop(fault_codes::kSpace);
  if (scores::w6vscr(sr) != 0) return fail(sr.fault);
  return Outcome::next;
}

namespace {

// The gain predicted for the step from `before` to `gamma`, by the AI matrix and scores the
// update was given (nwv working variables; param_of maps them to parameters).
double step_gain(const std::vector<double>& ai, const std::vector<double>& score, const std::vector<double>& before,
                 CView1<double> gamma, CView1<int32_t> param_of, int32_t s_wv) {
  const int32_t nwv = static_cast<int32_t>(score.size());
  std::vector<double> delta(score.size(), 0.0);
  for (int32_t i = 1; i <= nwv; ++i) {
    const int32_t k = param_of(i);
    if (k >= 1 && k <= static_cast<int32_t>(before.size()))
      delta[static_cast<std::size_t>(i - 1)] = gamma(k) - before[static_cast<std::size_t>(k - 1)];
  }
  return iteration_likelihood::predicted_gain(CView1<double>(ai.data(), static_cast<int64_t>(ai.size())),
                                              CView1<double>(score.data(), nwv), CView1<double>(delta.data(), nwv),
                                              nwv, s_wv);
}

// What the update starts from, for judging its step: the AI matrix, scores and values it is given
// (not known where the iteration formed no AI matrix) and the matrices held at rank one there.
struct StepFrom {
  bool known = false;
  std::vector<double> ai, score, gamma;
  std::vector<int32_t> held;
};
StepFrom step_from(View1<double> ai, View1<double> score, View1<double> gamma, int64_t np_ai, int32_t mm, int32_t np,
                   int32_t nwv, const std::vector<int32_t>& held) {
  StepFrom f;
  f.known = nwv >= 1 && ai.size() >= np_ai && score.size() >= mm && gamma.size() >= np;
  if (!f.known) return f;
  f.ai.assign(ai.data(), ai.data() + np_ai);
  f.score.assign(score.data(), score.data() + mm);
  f.gamma.assign(gamma.data(), gamma.data() + np);
  f.held = held;
  return f;
}

// What taking the hair off each matrix held below its full rank at `before` would do there.
std::vector<lumexa::UpdateKeep::HairEffect> hair_effects(const var_arrays::var_s& v,
                                                         const std::vector<lumexa::CentredSlope>& centred,
                                                         const std::vector<int32_t>& held,
                                                         const std::vector<double>& ai, const std::vector<double>& score,
                                                         const std::vector<double>& before, CView1<int32_t> param_of,
                                                         int32_t s_wv) {
  std::vector<lumexa::UpdateKeep::HairEffect> out;
  const int32_t nwv = static_cast<int32_t>(score.size());
  for (const int32_t first : held) {
    const std::vector<double> d = us_boundary::hair_removal(before.data(), static_cast<int64_t>(before.size()), first,
                                                            us_boundary::us_order(v, first), centred);
    if (d.empty()) continue;
    std::vector<double> delta(score.size(), 0.0);
    double linear = 0.0;
    for (int32_t i = 1; i <= nwv; ++i) {
      const int64_t k = int64_t{param_of(i)} - first;
      if (k < 0 || k >= static_cast<int64_t>(d.size())) continue;
      delta[static_cast<std::size_t>(i - 1)] = d[static_cast<std::size_t>(k)];
      linear += score[static_cast<std::size_t>(i - 1)] * d[static_cast<std::size_t>(k)];
    }
    const double gain = iteration_likelihood::predicted_gain(CView1<double>(ai.data(), static_cast<int64_t>(ai.size())),
                                                             CView1<double>(score.data(), nwv),
                                                             CView1<double>(delta.data(), nwv), nwv, s_wv);
    out.push_back({first, linear, gain - linear});
  }
  return out;
}

}  // namespace

// The scores of the blocks whose AI rows were formed in their frames, taken there, and that matrix
// and those scores adjusted around the scale as the user's are.
void Iteration::scores_in_frames(int32_t s_wv) {
  const int64_t np = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  if (framed.empty() || static_cast<int64_t>(framed_ai.size()) < np) {
    framed.clear();
    return;
  }
  framed_score.assign(scores_wv.data(), scores_wv.data() + nwv);
  update::scores_into_frame(View1<double>(framed_score.data(), nwv), nwv, w.keep.scales.covariates.centred, framed,
                            cv(wv_of), cv(gamma));
  if (s_wv >= 1)
    iteration_likelihood::adjust_around_scale(View1<double>(framed_ai.data(), np), View1<double>(framed_score.data(), nwv),
                                              nwv, s_wv, m.sigma2, e(ctl::kScaleRow), r(ctl::real::kScaleFactor));
}

// The update with the scale's row of the AI matrices in units of the power of two nearest sigma2
// (exact; none when the scale is not excluded), and everything it hands back in sigma2 units.
void Iteration::update_in_scale_unit(update::UpdateContext& uc, int32_t s_wv) {
  const double unit = uc.excluded > 0 ? iteration_likelihood::scale_unit(m.sigma2) : 1.0;
  iteration_likelihood::scale_packed_row(ai_packed, nwv, s_wv, unit);
  iteration_likelihood::scale_packed_row(View1<double>(framed_ai.data(), static_cast<int64_t>(framed_ai.size())), nwv,
                                         s_wv, unit);
  update::w6vupd(uc);
  // The inverses take the unit as the matrices did; the copies of the matrix go back to sigma2 units.
  iteration_likelihood::scale_packed_row(ai_packed, nwv, s_wv, unit);
  iteration_likelihood::scale_packed_row(
      View1<double>(uc.kept.framed_inverse.data(), static_cast<int64_t>(uc.kept.framed_inverse.size())), nwv, s_wv, unit);
  iteration_likelihood::scale_packed_row(uc.ai_copy, nwv, s_wv, 1.0 / unit);
  iteration_likelihood::scale_packed_row(uc.saved_ai, nwv, s_wv, 1.0 / unit);
  for (View1<double> v : {uc.score, uc.saved_vec})
    if (s_wv >= 1 && s_wv <= std::min<int64_t>(nwv, v.size())) v(s_wv) /= unit;
}

// The parameters held where the likelihood was taken, and what moving each would gain, by the AI
// matrix, scores and values the update was given (`before` what it kept then). The blocks whose
// rows were formed in their covariate's frame are judged there, by their values there; the user's
// scores of a block stepped in its frame without them have lost their digits on a covariate far
// from zero (a Cholesky factor of a pair on years, held at its optimum, read as 22 units short),
// and it is not judged.
std::vector<lumexa::UpdateKeep::Held> Iteration::held_gains(const update::UpdateContext& uc,
                                                            const lumexa::UpdateKeep& before, int32_t s_wv,
                                                            const std::vector<double>& ai, const std::vector<double>& score,
                                                            std::vector<double> values) const {
  held_parameters::Evaluated ev;
  const int64_t np_ai = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  // Held where the likelihood was taken, or by the update just made (which moved them no further).
  std::vector<int32_t> codes = w.keep.update.evaluated_codes;
  if (nwv < 1 || static_cast<int64_t>(ai.size()) < np_ai || static_cast<int64_t>(score.size()) < nwv ||
      static_cast<int64_t>(values.size()) < np || static_cast<int64_t>(codes.size()) < np)
    return {};
  for (int32_t k = 1; k <= np; ++k)
    if (held_parameters::held_code(gcon(k))) codes[static_cast<std::size_t>(k - 1)] = gcon(k);
  const bool in_frame = !framed.empty() && static_cast<int64_t>(framed_ai.size()) >= np_ai &&
                        static_cast<int64_t>(framed_score.size()) >= nwv;
  update::UpdateContext at = uc;
  const std::vector<double> evaluated = values;
  at.gamma = View1<double>(const_cast<double*>(evaluated.data()), np);
  for (std::size_t i = 0; i < uc.centred.size(); ++i) {
    const lumexa::CentredSlope& b = uc.centred[i];
    if (b.q > 0.0) continue;  // an uncorrelated pair's slope, read as its share, is linear in the user's
    const bool here = in_frame && std::find(framed.begin(), framed.end(), static_cast<int32_t>(i)) != framed.end();
    std::vector<int32_t> ks = {b.k11, b.k12, b.k21, b.k22};
    if (lumexa::whole_factors(b))
      for (int32_t k = b.first; k < b.first + b.order * (b.order + 1) / 2; ++k) ks.push_back(k);
    for (int32_t k : ks) {
      if (k < 1 || k > np) continue;
      (here ? ev.framed : ev.unjudged).push_back(k);
      if (here) values[static_cast<std::size_t>(k - 1)] = update::value_in_frame(at, k);
    }
  }
  ev.ai = View1<const double>(in_frame ? framed_ai.data() : ai.data(), np_ai);
  ev.score = View1<const double>(in_frame ? framed_score.data() : score.data(), nwv);
  ev.nwv = nwv;
  ev.s_wv = s_wv;
  ev.param_of = View1<const int32_t>(param_of.data(), nwv);
  ev.gamma = View1<const double>(values.data(), np);
  ev.codes = View1<const int32_t>(codes.data(), np);
  ev.types = View1<const int32_t>(gtype.data(), np);
  ev.v = &v;
  ev.rank_one = before.rank_one;
  ev.refused = before.refused;
  return held_parameters::gains(ev);
}

// The scores and AI matrix the update is given, on the diagnostic listing.
void Iteration::list_update_inputs(int32_t s_wv) {
  if (s_wv >= 1 && e(ctl::kScaleRow) > 0 && e(ctl::kScaleRow) <= nwv && r(ctl::real::kScaleFactor) > 0.0)
    iteration_listing::values(" Scale working variable ", {double(e(ctl::kScaleRow)), r(ctl::real::kScaleFactor)});
  iteration_listing::vector(" Score", cv(scores_wv), nwv);
  w6vplt(" AveInfm ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(npacked, ai_packed.size())),
         e(ctl::kListingUnit));
}

// Around the scale parameter, the update of the parameters, and what the next iteration reads.
Outcome Iteration::update_parameters() {
  w.keep.update.evaluated.assign(gamma.data(), gamma.data() + np);
  w.keep.update.evaluated_codes.assign(gcon.data(), gcon.data() + np);
  const int32_t s_wv = scale >= 1 ? wv_of(scale) : 0;
  scores_in_frames(s_wv);
  if (s_wv >= 1)
    iteration_likelihood::adjust_around_scale(ai_packed, scores_wv, nwv, s_wv, m.sigma2, e(ctl::kScaleRow),
                                              r(ctl::real::kScaleFactor));
  if (flags.detail) list_update_inputs(s_wv);
  if (nsect + ntr > 2 && scale >= 1) gcon(scale) = iteration_likelihood::kFixed;
  if (!w.keep.gamprev.allocated() || w.keep.gamprev.size() < np) {
    w.keep.gamprev.allocate(1, std::max(np, 1), 0.0);
    for (int32_t i = 1; i <= np; ++i) w.keep.gamprev(i) = gamma(i);
  }
  const int32_t mm = std::max(nwv, 1);
  // The update's real vectors, cleared, one after another from work1.
  int64_t used = 0;
  auto piece = [&](int64_t n) {
    View1<double> p(work1.data() + used, std::max<int64_t>(n, 1));
    std::fill(p.data(), p.data() + p.size(), 0.0);
    used += std::max<int64_t>(n, 1);
    return p;
  };
  const int64_t np_ai = static_cast<int64_t>(mm) * (mm + 1) / 2;
  update::UpdateContext uc;
  uc.ctx = &ctx;
  uc.n = np;
  uc.m = nwv;
  uc.gamma = gamma;
  uc.tgamma = gtype;
  uc.rgmstr = gcon;
  uc.gamlink = ints.take(np);
  const View1<int32_t> aimap_ints = ints.take(2 * static_cast<int64_t>(std::max(np, mm)));
  if (!ints.fits()) return stop(fault_codes::kSpace);
  // A constraint model's block (header, M, P) follows the link coefficients, as set-up left it.
  const int64_t ncoef = v.vccval.allocated() ? std::max<int64_t>(np, v.vccval.size()) : np;
  uc.gamcoef = piece(ncoef);
  for (int32_t i = 1; i <= np; ++i) uc.gamcoef(i) = 1.0;
  for (int64_t i = np + 1; i <= ncoef; ++i) uc.gamcoef(i) = v.vccval(i);
  // Equality groups link each member to the group's first parameter by the ratio of their scale
  // factors; a constraint model's parameters carry minus its first parameter.
  for (int32_t i = 1; i <= np && i <= v.vccgrp.size(); ++i) {
    const int32_t g = v.vccgrp(i);
    if (g < 0) {
      uc.gamlink(i) = g;
    } else if (g > 0 && g != i && g <= np) {
      uc.gamlink(i) = g;
      if (v.vccval(g) != 0.0) uc.gamcoef(i) = v.vccval(i) / v.vccval(g);
    }
  }
  uc.vcm_p = 1;
  uc.gamlower = piece(np);
  // The structures leave the lower limit of every range parameter (just above the layout's
  // smallest distance) in dgwk.
  for (int32_t i = 1; i <= np; ++i) uc.gamlower(i) = dgwk(i);
  uc.aimap = View2<int32_t>(aimap_ints.data(), 2, std::max(np, mm));
  for (int32_t i = 1; i <= np; ++i) uc.aimap(1, i) = wv_of(i);
  for (int32_t i = 1; i <= nwv; ++i) uc.aimap(2, i) = param_of(i);
  uc.ai = ai_packed;
  uc.score = scores_wv;
  uc.work_ai = piece(np_ai + mm);
  uc.folded_ai = piece(np_ai);
  uc.step = piece(mm);
  uc.tol = piece(2 * static_cast<int64_t>(mm) + np);
  uc.gamold = piece(np);
  uc.gamentry = piece(np);
  uc.gamprev = mview(w.keep.gamprev);
  uc.structures = View2<int32_t>(v.struc.data(), v.struc.rows(), v.struc.cols());
  uc.forms = forms;
  uc.ai_copy = ai_copy.size() >= np_ai ? ai_copy : piece(np_ai);
  uc.updctl = View1<int32_t>(cc.block(ctl::kAiSingularities), 4);
  uc.iteration = k;
  uc.loglik = m.loglik;
  uc.may_free = e(ctl::kFinalPass) == 0 && k + 2 <= c.maxit;  // a trial is judged next cycle, a refusal's after
  uc.stepsz = c.stepsz;
  uc.progress = r(ctl::real::kProgress);
  uc.emctl = e(ctl::kPxem);
  // Copies on request, in the known store's score area: folded scores and the values they were
  // formed at from word e6 + 1, the folded AI matrix from word e7 + 1.
  uc.save_request = e(ctl::kScore);
  if (uc.save_request > 0) {
    auto area = [&](int64_t first, int64_t words) {
      lumexa::OwnedArray1<double>& ainv = known.ainv;
      if (words < 1 || !ainv.allocated() || first < ainv.lbound() || first + words - 1 > ainv.ubound())
        return View1<double>();
      return View1<double>(&ainv(first), words);
    };
    uc.saved_vec = area(static_cast<int64_t>(e(ctl::kScoreArea1)) + 1, 2 * static_cast<int64_t>(np));
    uc.saved_ai = area(static_cast<int64_t>(e(ctl::kScoreArea2)) + 1, np_ai);
  }
  uc.excluded = (nsect == 1 && scale >= 1 && gcon(scale) < 4) ? scale : 0;
  uc.debug = flags.detail ? 1 : 0;
  uc.unit = e(ctl::kListingUnit);
  uc.ifault = m.ifault;
  uc.us_counter = w.keep.us_counter;
  uc.kept = w.keep.update;
  uc.kept.framed_inverse.clear();
  uc.kept.framed_blocks.clear();
  uc.kept.scores.assign(static_cast<std::size_t>(std::max(np, 0)), 0.0);
  for (int32_t i = 1; i <= np; ++i)
    if (wv_of(i) >= 1 && wv_of(i) <= nwv) uc.kept.scores[static_cast<std::size_t>(i - 1)] = scores_wv(wv_of(i));
  if (used > work1.size() || !ints.fits()) return stop(fault_codes::kSpace);
  scores::InverseStore em_ci;
  em_ci.store = &store;
  em_ci.ends = CView1<int64_t>(w.rowptr.data(), n64);
  const TermEmCopies em(cview(t.flevp), cview(v.tyfact), View2<const int32_t>(v.struc.data(), v.struc.rows(), v.struc.cols()),
                        em_ci, CView1<double>(m.soln.data(), n64), m.sigma2);
  uc.em = &em;
  uc.centred = w.keep.scales.covariates.centred;
  uc.framed = framed;
  uc.framed_ai = View1<const double>(framed_ai.data(), static_cast<int64_t>(framed_ai.size()));
  uc.framed_score = View1<const double>(framed_score.data(), static_cast<int64_t>(framed_score.size()));
  // The update overwrites the AI matrix and scores; the loop judges convergence by the gain they
  // predict for the step actually taken.
  const StepFrom from = step_from(ai_packed, scores_wv, gamma, np_ai, mm, np, nwv, uc.kept.rank_one);
  const lumexa::UpdateKeep kept_before = uc.kept;
  update_in_scale_unit(uc, s_wv);
  c.stepsz = uc.stepsz;
  w.keep.us_counter = uc.us_counter;
  w.keep.update = uc.kept;
  w.keep.update.predicted_gain = from.known ? step_gain(from.ai, from.score, from.gamma, cv(gamma), cv(param_of), s_wv) : -1.0;
  w.keep.update.held = from.known ? held_gains(uc, kept_before, s_wv, from.ai, from.score, from.gamma)
                                   : std::vector<lumexa::UpdateKeep::Held>();
  w.keep.update.hair.clear();
  if (from.known)
    w.keep.update.hair = hair_effects(v, w.keep.scales.covariates.centred, from.held, from.ai, from.score, from.gamma,
                                      cv(param_of), s_wv);
  r(ctl::real::kParameterCount) = uc.param_count;
  if (uc.ifault != 0) fault(uc.ifault);

  // A term-level scale placeholder leaves the AI matrix.
  e(ctl::kRemovedScale) = 0;
  if (scale >= 1 && scale <= nfactp && s_wv >= 1) {
    e(ctl::kRemovedScale) = s_wv;
    w.keep.update.framed_inverse.clear();
    gamma(scale) = 0.0;
    iteration_likelihood::remove_packed_row(ai_packed, nwv, s_wv);
    nwv -= 1;
    m.nwv = nwv;
  }
  for (int32_t i = 1; i <= np && i <= m.nextvp.size(); ++i) m.nextvp(i) = gamma(i);
  e(ctl::kWordsUsed) = static_cast<int32_t>(std::min<int64_t>(w.lenx - top.free(), INT32_MAX));
  e(ctl::kUpdateStatus) = uc.largest_change;
  e(ctl::kRestrained) = uc.pass_count;
  e(ctl::kPassMark) = 0;
  return Outcome::next;
}

}  // namespace reml_iteration
