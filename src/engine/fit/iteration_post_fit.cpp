#include "engine/equations/prediction_absorb.h"
#include "engine/fit/iteration_likelihood.h"
#include "engine/fit/iteration_stages.h"
#include "engine/inference/outlier_statistics.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/kr_declined.h"
#include "engine/model/text/listings.h"
#include "engine/predict/prediction_work.h"

namespace reml_iteration {

// Kenward-Roger work of the final pass: the sums of squares before the G-inverses join, then the
// derivative array from them and the factor. A failure never ends the pass: entry 42 goes to 0
// (too large) or to its negative (no room, or a structure without an algebraic derivative).
Outcome Iteration::kr_keep_ssp() {
  if (e(ctl::kFinalPass) != 1 || e(ctl::kKenwardRoger) < 1) return Outcome::next;
  const bool too_large = int64_t{neq} >= inference::kKrMaxOrder ||
                         !inference::kr_within_workspace(inference::kr_pass_words(neq, ndense), w.lenx);
  if (too_large || !inference::kr_residual_plain(v)) {
    if (too_large) {
      kr_messages::declined(ctx.einfo, true);
      e(ctl::kKenwardRoger) = 0;
      w.ictl(ctl::kKenwardRoger) = 0;
    } else {
      w6verror(ctx.einfo, "Algebraic derivatives for denominator df not available.", 1);
      e(ctl::kKenwardRoger) = -e(ctl::kKenwardRoger);
    }
    return Outcome::next;
  }
  inference::w6vkac(store, kr);
  return Outcome::next;
}

Outcome Iteration::kr_derivatives() {
  if (e(ctl::kFinalPass) != 1 || e(ctl::kKenwardRoger) < 1 || ndense < 2) return Outcome::next;
  const int64_t k0 = e(ctl::kKenwardRoger);
  const int64_t a = int64_t{ndense} * (ndense + 1) / 2;
  int32_t status = inference::kKrShort;
  if (known.ainv.allocated() && k0 >= known.ainv.lbound() && k0 + (nwv + 1) * a - 1 <= known.ainv.ubound()) {
    inference::kr_factor f;
    f.store = &store;
    f.ends = View1<const int64_t>(ab.ends.data(), n64);
    f.pivots = cv(ab.pivots);
    f.order = order;
    inference::kr_model md;
    md.t = &t;
    md.v = &v;
    md.gamma = cv(gamma);
    md.wv_of = cv(wv_of);
    md.nwv = nwv;
    md.scale = scale;
    md.forms = st;
    md.interrupt = &ctx.interrupt;
    status = inference::w6vkad(kr, f, md, View1<double>(&known.ainv(k0), (nwv + 1) * a));
  }
  inference::kr_capture().b.swap(kr.b);
  if (ctx.einfo.fatal) return Outcome::fatal;
  if (status != 0) {
    e(ctl::kKenwardRoger) = -e(ctl::kKenwardRoger);
    w6verror(ctx.einfo,
             status == inference::kKrUnsupported ? "Algebraic derivatives for denominator df not available."
                                                 : "Out of memory forming DDF",
             1);
  }
  return Outcome::next;
}

// On the final pass the prediction rows go through the factor, before the inverse pass overwrites
// it; a pool too small leaves the table out and the fit goes on.
Outcome Iteration::predict_rows() {
  predict_arrays::predict_s* ps = a.predict;
  if (ps == nullptr || ps->absorbed || ps->pool_short || e(ctl::kFinalPass) != 1 || e(ctl::kPredictionValues) < 1)
    return Outcome::next;
  mme::PredictionRows pr;
  pr.store = &store;
  pr.ends = CView1<int64_t>(ab.ends.data(), ab.ends.size());
  pr.pivots = cv(ab.pivots);
  pr.order = order;
  pr.exchanges = ab.invmap;
  pr.xfa_zero = &xfa_zero;
  pr.gamma = cv(gamma);
  pr.interrupt = &ctx.interrupt;
  predict_arrays::absorb_rows(*ps, pr);
  return Outcome::next;
}

// Outlier statistics of the final pass, while the store holds the absorbed factor. They never end
// the fit: a failure leaves the columns cleared.
Outcome Iteration::outlier_statistics() {
  if (e(ctl::kFinalPass) != 1) return Outcome::next;
  const bool residuals = e(ctl::kAom1) >= 2 && k < 2000 && m.resid.cols() >= 3;
  const bool random = e(ctl::kAom2) >= 2 && nstruc >= 1 && m.soln.cols() >= 3;
  if (!residuals && !random) return Outcome::next;
  const mme::ProductForms forms{st.struc, st.srec, {}, st.work, st.known, st.ctx};
  const double s = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed ? 1.0 : m.sigma2;
  if (residuals) {
    outliers::ResidualArgs ra;
    ra.factor = factor;
    ra.record_rows() = design_rows;
    ra.nsect = nsect;
    ra.sections = cv2(sect);
    ra.nspat = std::max(v.nspat, 1);
    ra.forms = forms;
    ra.gamma = cv(gamma);
    ra.s = s;
    ra.resid = View2<double>(m.resid.data(), m.resid.rows(), m.resid.cols());
    if (ntr > 1) {
      ra.patterns = std::max(tpv.count, 1);
      ra.units = &tpv;
    }
    if (wbase > 0) ra.wsqrt = CView1<double>(wsqrt.data(), ndata);
    if (outliers::w6vrie(ra) != 0)
      for (int64_t r = 1; r <= ra.resid.rows(); ++r) ra.resid(r, 2) = ra.resid(r, 3) = 0.0;
    if (flags.timing) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Final AOM Rie done");
  }
  if (random) {
    outliers::RandomArgs ga;
    ga.factor = factor;
    ga.terms = terms;
    ga.gamma = cv(gamma);
    ga.forms = forms;
    ga.soln = View2<double>(m.soln.data(), m.soln.rows(), m.soln.cols());
    ga.s = s;
    ga.aom = &e(ctl::kAom2);
    ga.err = &ctx.einfo;
    outliers::w6vgiua(ga);
    if (flags.timing) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Final AOM Giu done");
  }
  return Outcome::next;
}

// A fit without variance structures takes its random-effect outlier statistics from the diagonal
// of the inverse that the update leaves.
Outcome Iteration::random_outliers_after_update() {
  if (e(ctl::kFinalPass) != 1 || e(ctl::kAom2) < 2 || nstruc != 0 || m.soln.cols() < 3) return Outcome::next;
  outliers::RandomArgs ga;
  ga.terms = terms;
  ga.gamma = cv(gamma);
  ga.vsoln = CView1<double>(m.vsoln.data(), n64);
  ga.soln = View2<double>(m.soln.data(), m.soln.rows(), m.soln.cols());
  ga.s = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed ? 1.0 : m.sigma2;
  ga.aom = &e(ctl::kAom2);
  ga.err = &ctx.einfo;
  outliers::w6vgiud(ga);
  return Outcome::next;
}

}  // namespace reml_iteration
