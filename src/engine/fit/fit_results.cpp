// The post-fit sequence: results read from the state the last cycle of the loop left.
#include "engine/fit/fit_loop.h"

#include <algorithm>
#include <string>

#include "engine/equations/coef_store.h"
#include "engine/fit/glm/glm_step.h"
#include "engine/fit/iteration_log.h"
#include "engine/fit/refit_pass.h"
#include "engine/fit/response_centre.h"
#include "engine/fit/scales_back.h"
#include "engine/fit/result_constraints.h"
#include "engine/fit/scales_back.h"
#include "engine/fit/score_copy.h"
#include "engine/inference/fit_views.h"
#include "engine/inference/fixed_inverse.h"
#include "engine/inference/leverages.h"
#include "engine/inference/linear_predictor.h"
#include "engine/inference/marker_effects.h"
#include "engine/inference/wald_table.h"
#include "engine/inference/wald_tests.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/records/model_record.h"
#include "engine/model/text/fortran_format.h"
#include "engine/predict/prediction_driver.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/missing_responses.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace tvk {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

std::string str(int64_t v) { return std::to_string(v); }

// The last update's folded scores, one per parameter in the order the fit hands them out. The
// update's copy is in AI order, and the scale placeholder an iteration takes out of the AI matrix
// (entry 48) sits among them: copied word for word the scores would pass to the wrong names and
// the last one would be lost.
void copy_scores(iteration_seam::iteration_args& a, double mvi) {
  class_model::model& m = *a.rs.mres;
  const int64_t first = a.work.ictl(ctl::kScoreArea1) + 1;
  const int64_t words = 2 * static_cast<int64_t>(a.var.ngamma);
  const lumexa::OwnedArray1<double>& ainv = a.known.ainv;
  // Leaves `m.score` untouched when there are no parameters, or when the 2 * ngamma words that
  // start just after the `kScoreArea1` entry do not lie within `ainv`.
  if (a.var.ngamma < 1 || !ainv.allocated() || first < ainv.lbound() || first + words - 1 > ainv.ubound()) return;
  score_copy::ScoreArea area;
  area.words = lumexa::View1<const double>(&ainv(first), words);
  area.n = a.var.ngamma;
  area.nfactp = a.inter.nfactp;
  area.nsect = a.var.nsect;
  // The first section's scale comes from row 2, column 1 of `nrsect`; it is 0 when there are no
  // sections.
  area.section1_scale = a.var.nsect >= 1 ? a.var.nrsect(2, 1) : 0;
  area.type = lumexa::View1<const int32_t>(a.var.tgamma.data(), a.var.tgamma.size());
  area.missing = mvi;
  score_copy::scores_by_parameter(area, lumexa::View1<double>(m.score.data(), m.score.size()));
}

}  // namespace

void post_fit(iteration_seam::iteration_args& a, loop_state& s, loop_end how) {
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  work_arrays::work_s& w = a.work;
  error_handler_type::error_handler& err = a.rs.context().einfo;
  lumexa::InterruptPoller& watch = a.rs.context().interrupt;
  // A stopped loop or a pending interrupt leaves every result as the loop left it. The poll is
  // repeated after each costly step, so an interrupt cuts the sequence at that point.
  if (how == loop_end::stopped || watch.poll_now()) return;
  if (how == loop_end::normal) {
    keepgammas(a, s, oscillation::kRelease);
    // The deviance lines are written only for a non-zero deviance. They print its negation, and
    // the heterogeneity factor divides that negation by `nedf`.
    if (!(m.deviance == 0.0)) {
      // Fixed-point editing with width 16 and 2 decimals, with leading blanks removed; an
      // all-blank edit gives an empty string.
      auto f16 = [](double x) {
        const std::string t = lumexa::fortran::edit_f(x, 16, 2);
        const auto b = t.find_first_not_of(' ');
        return b == std::string::npos ? std::string() : t.substr(b);
      };
      add(err, Msg("Deviance from GLM fit: " + f16(-m.deviance)).type(error_handler_type::kNotice));
      add(err, Msg("Variance heterogenity factor (Deviance/df): " + f16(-m.deviance / m.nedf) + " assuming " +
                   str(m.nedf) + " df.")
                   .type(error_handler_type::kContinuation));
    }
  }
  // Called on every end that did not stop.
  aborted_results(a, s);
  // The final state is written into trace column k + 1.
  iteration_log::save_trace_info(m.trace, s.k + 1, m.loglik, m.sigma2, m.nedf, c.stepsz, a.var.nfrstg, a.var.ngamma,
                                 m.vparameters);
  inter_arrays::inter_s& t = a.inter;
  const double mvi = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
  const inference::design_rows_view design = inference::design_rows_of(w);
  // The coefficient store as the last iteration left it: Ci on the factor's pattern.
  mme::Store store;
  inference::inverse_view cinv;
  // Ci can be read only when the last iteration stored it, its words lie within `wspace`, and
  // `rowptr` covers every equation. Without it, leverages and `cxx` are skipped and `meff` gets no
  // inverse view.
  const bool have_ci = w.keep.store_count > 0 && w.keep.store_word >= 1 &&
                       w.keep.store_word + w.keep.store_words - 1 <= w.wspace.size() && w.rowptr.allocated() &&
                       w.rowptr.size() >= t.neq;
  if (have_ci) {
    store = mme::bind_store(&w.wspace(w.keep.store_word), w.keep.store_words, w.keep.store_ndense, t.neq);
    store.count = w.keep.store_count;
    cinv.store = &store;
    cinv.ends = lumexa::View1<const int64_t>(w.rowptr.data(), t.neq);
  }

  // Leverages.
  const int32_t s0 = a.var.nsect >= 1 ? a.var.nrsect(2, 1) : 0;
  // With one section whose scale parameter has constraint code 4 and a value other than 1, and
  // with either one trait or `keep` at most 1, the scale is taken as already in the equations. The
  // leverages, Wald statistics and predictions then use 1 in place of `sigma2`.
  const bool unit_scale = (t.keep <= 1 || t.ntrait == 1) && a.var.nsect == 1 && s0 >= 1 &&
                          a.var.gmcstr(s0) == 4 && !(m.vparameters(s0) == 1.0);
  // Records whose missing response the "mv" term estimated carry 0 as their response by now.
  const lumexa::OwnedArray1<lumexa::Logical>* absent = w.yabsent.allocated() ? &w.yabsent : nullptr;
  if (have_ci)
    inference::airhat(w.nrow_yxz, design, m.vsoln, m.resid, m.hat, unit_scale ? 1.0 : m.sigma2, mvi, cinv, absent);
  if (watch.poll_now()) return;

  // The shift taken off the responses for the fit is put back on the constant's solutions. The
  // dense block is passed only when its `lendense` words fit in `wspace`.
  if (s.response_shift != 0.0) {
    const bool dense_ok = w.keep.store_word >= 1 && w.keep.store_word + w.lendense - 1 <= w.wspace.size();
    response_centre::restore_constant(m, s.constant, dense_ok ? &w.wspace(w.keep.store_word) : nullptr,
                                      w.keep.store_ndense, s.response_shift);
  }

  // Wald tests.
  const int32_t wald_rows = t.nfixp + t.ndense;
  // Kenward-Roger or type III tests need the full Wald computation into `appstvar`, sized nwv by
  // nwv + 3. Otherwise the incremental sums of squares give the statistics.
  if (c.kenwrd >= 1 || c.typeiii != 0) {
    const int32_t nwv = std::max(m.nwv, 0);
    alloc_utils::qem_allocate_real_wp_2d(m.appstvar, nwv, nwv + 3);
    inference::wald_area area;
    // The whole coefficient store is preferred; failing that, the dense block is used on its own.
    if (have_ci) {
      area.phi = lumexa::View1<double>(store.base, w.keep.store_words);
      area.neqd_word = w.keep.store_words;
    } else if (w.keep.store_word >= 1 && w.lendense >= 1 && w.keep.store_word + w.lendense - 1 <= w.wspace.size()) {
      // A fit without sparse equations leaves only the dense block, which is all the tests read.
      area.phi = lumexa::View1<double>(&w.wspace(w.keep.store_word), w.lendense);
      area.neqd_word = w.keep.store_words;
    }
    area.length = w.lendense;
    const int64_t at = w.ictl(ctl::kWaldTable);
    // The pairs area wants nfix * nfix + 2 integers and is clipped at the end of `llainv`. For
    // example, nfix = 3 wants 11.
    const int64_t want = static_cast<int64_t>(t.nfix) * t.nfix + 2;
    if (a.known.llainv.allocated() && at >= a.known.llainv.lbound() && at <= a.known.llainv.ubound())
      area.pairs = lumexa::View1<int32_t>(&a.known.llainv(at), std::min<int64_t>(want, a.known.llainv.ubound() - at + 1));
    area.kr_start = s.kr_start;
    area.scale_slot = s0;
    area.traits = t.ntrait > 1 ? t.ntrait : 1;
    area.refit = refit_pass;
    inference::w6vaovcalc(a, area);
    // The refits of the denominator df may have been interrupted.
    if (watch.poll_now()) return;
    // The first column of `appstvar` is shifted by 1 - nfrstg: with nfrstg = 3, each entry gains
    // -2.
    for (int32_t i = 1; i <= nwv && m.appstvar.allocated(); ++i) m.appstvar(i, 1) += 1 - a.var.nfrstg;
  } else {
    // A fixed residual variance is in the equations already, as for the leverages.
    inference::incremental_statistics(w.waov, m.yssqu, m.noeff, wald_rows, unit_scale ? 1.0 : m.sigma2);
  }
  // The table is built on both branches, from whichever statistics were computed.
  inference::aovtbl(a.rs, t, a.var, a.known, w, s.kr_start);
  if (err.fatal || watch.poll_now()) return;

  if (a.rs.data != nullptr) {
    // Prediction rows get the response shift back before the predictions are completed.
    response_centre::restore_predictions(s.table.get(), s.constant, s.response_shift);
    predict_arrays::predict_after_fit(a.rs.context(), m, t, *a.rs.data, s.table.get(), unit_scale ? 1.0 : m.sigma2);
    if (err.fatal || watch.poll_now()) return;
  }
  if (have_ci) {
    inference::cxx(a.rs, t, cinv, c.cfixed == 1, c.Csparse.allocated() && c.Csparse.size() > 0);
    if (err.fatal || watch.poll_now()) return;
  }
  if (c.score >= 1) {
    int32_t status = 0;
    // The scores are zero-filled to ngamma entries first, so a skipped copy leaves zeros. An
    // allocation failure reports a memory error under TVK_WORK and ends the post-fit sequence.
    alloc_utils::qem_allocate_real_wp_1d(m.score, a.var.ngamma, &status, 0.0);
    if (status != 0) {
      add(err, Msg().type(error_handler_type::kMemoryFailure).routine("TVK_WORK"));
      return;
    }
    copy_scores(a, mvi);
  }
  // The linear predictor is taken from the residuals and design rows, then gets the GLM offset and
  // the response shift added back.
  inference::get_linear_predictor(m.linear_prd, m.resid, w.nrow_yxz, design, mvi, absent);
  // Records of a missing response have no outlier statistics: their own equation fits them exactly.
  if (absent != nullptr && m.resid.allocated() && m.resid.cols() >= 3)
    for (int64_t r = 1; r <= std::min<int64_t>(m.resid.rows(), absent->ubound()); ++r)
      if ((*absent)(r)) m.resid(r, 2) = m.resid(r, 3) = 0.0;
  glm::predictors_with_offset(a, m.linear_prd, mvi);
  response_centre::restore_linear_predictors(m, mvi, s.response_shift);
  {
    // The first nresp factor names belong to the responses and are dropped. For example, nfact 5
    // and nresp 2 put names 3 to 5 into `m.facnam(1..3)`. Every name takes the length of the
    // first.
    const int32_t lead = t.nresp;
    const int32_t n = std::max(t.nfact - lead, 0);
    if (n > 0) {
      alloc_utils::qem_allocate_character_v_1d(static_cast<int32_t>(t.facnam.allocated() && t.facnam.size() >= 1 ? t.facnam(1).len() : 0),
                                                m.facnam, n);
      for (int32_t j = 1; j <= n; ++j) m.facnam(j) = t.facnam(lead + j);
    } else {
      m.facnam = lumexa::TextArray1();
    }
  }
  var_arrays::vparam_names(a.var, m);
  var_arrays::tgamma_convert(err, a.var.tgamma, m);
  var_arrays::guzpfx(
      err, a.var.gmcstr2.allocated() ? fit_results::result_constraint_codes(a.var.gmcstr2, a.var.gmcstr) : a.var.gmcstr,
      m);
  // The scales, the response shift and the missing-value codes are put back into the work rows
  // before the design matrix is copied into `rs`.
  scales_back::restore_rows(a);
  response_centre::restore_rows(w, mvi, s.response_shift);
  work_arrays::mv_codes_back(w, mvi);
  inference::extract_design_matrix_into_rs(a.rs, design);
  // The trace keeps exactly k + 1 columns: a wider trace is truncated, and a narrower one is
  // padded with zero columns.
  if (m.trace.allocated() && m.trace.cols() != s.k + 1) {
    lumexa::OwnedArray2<double> cut;
    cut.allocate(m.trace.rows(), s.k + 1, 0.0);
    for (int64_t j = 1; j <= s.k + 1 && j <= m.trace.cols(); ++j)
      for (int64_t i = 1; i <= m.trace.rows(); ++i) cut(i, j) = m.trace(i, j);
    m.trace = std::move(cut);
  }
  // The marker effects get the inverse view only when Ci was readable.
  inference::meff(a.rs, a.known, t, a.var, have_ci ? &cinv : nullptr);
  if (watch.poll_now()) return;
  scales_back::map_back(a);
  // The count of iterations is the final cycle counter, one less than the trace's columns.
  m.nit = s.k;
}


}  // namespace tvk
