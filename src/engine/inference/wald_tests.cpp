#include "engine/inference/wald_tests.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "engine/model/iteration/iteration_args.h"
#include "engine/equations/term_capture.h"
#include "engine/inference/conditional_tests.h"
#include "engine/inference/kr_refits.h"
#include "engine/inference/kr_statistics.h"
#include "engine/inference/wald_kernel.h"
#include "engine/model/messages/kr_declined.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace inference {

namespace {

constexpr int32_t kAlgebraic = 6;
constexpr int32_t kRefit = 1;
constexpr int32_t kMaxParameters = 100;

int64_t control_entry(const work_arrays::work_s& w, int32_t k) {
  return w.ictl.allocated() && k >= w.ictl.lbound() && k <= w.ictl.ubound() ? w.ictl(k) : 0;
}

}  // namespace

void incremental_statistics(lumexa::OwnedArray2<double>& waov, const lumexa::OwnedArray1<double>& yssqu,
                            const lumexa::OwnedArray1<int32_t>& noeff, int64_t rows, double divisor) {
  if (!waov.allocated() || waov.cols() < 2) return;
  const int64_t n = std::min<int64_t>({rows, waov.rows(), yssqu.size(), noeff.size()});
  for (int64_t k = 1; k <= n; ++k) waov(k, 2) = noeff(k) > 0 ? yssqu(k) / noeff(k) / divisor : 0.0;
}

void w6vaovcalc(iteration_seam::iteration_args& a, const wald_area& in) {
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  const inter_arrays::inter_s& t = a.inter;
  const var_arrays::var_s& v = a.var;
  work_arrays::work_s& w = a.work;
  const int32_t rows = t.nfixp + t.ndense;

  // Nothing to test without a term-pair table or without degrees of freedom.
  if (control_entry(w, ctl::kWaldTable) > 1) {
    int64_t df = 0;
    for (int32_t k = 1; k <= rows && k <= m.noeff.size(); ++k) df += m.noeff(k);
    if (df == 0) return;
    if (in.pairs.size() < 2 || in.pairs(1) == kPairTableUnformed) return;
    const int32_t nt = in.pairs(2);
    if (nt < 1 || nt > t.nfactp) return;
  }

  // Room for the derivative matrices of the Kenward-Roger step.
  const int32_t candidates = v.ngamma - rows;
  const int64_t blocks = std::min(m.nwv, candidates + 1);
  // The Kenward-Roger methods also need their area in the known store. A request given up here
  // says so: its denominator df stay unformed.
  known_arrays::known_s& known = a.known;
  const int64_t k0 = in.kr_start;
  const int64_t len = in.length;
  const bool area_ok = k0 >= 1 && known.ainv.allocated() && k0 >= known.ainv.lbound() &&
                       k0 + (blocks + 2) * len - 1 <= known.ainv.ubound();
  const bool requested = c.kenwrd == kAlgebraic || c.kenwrd == kRefit;
  if (requested && (in.neqd_word / 4 < (blocks + 2) * in.length || !area_ok))
    kr_messages::declined(a.rs.context().einfo, c.kenwrd == kAlgebraic);
  if (in.neqd_word / 4 < (blocks + 2) * in.length) c.kenwrd = 0;
  if (!area_ok && (c.kenwrd == kAlgebraic || c.kenwrd == 1)) c.kenwrd = 0;
  if (c.kenwrd == kAlgebraic && area_ok && m.vsoln.allocated())
    w6vkzr(lumexa::View1<const double>(m.vsoln.data(), m.vsoln.size()),
           lumexa::View1<double>(&known.ainv(k0), (blocks + 1) * len), len, static_cast<int32_t>(blocks), t.neqd);

  // A fixed residual scale, or several traits or sections, leave the sums of squares unscaled:
  // the equations then carry the residual variance itself, and sigma2 (the fixed value) is no
  // further divisor.
  const int32_t s0 = in.scale_slot;
  const bool fixed_scale = s0 >= 1 && s0 <= v.gmcstr.size() && v.gmcstr(s0) == gmcstr_code::kFixed;
  const double divisor = v.nsect + in.traits > 2 || fixed_scale ? 1.0 : m.sigma2;
  incremental_statistics(w.waov, m.yssqu, m.noeff, rows, divisor);

  // The tests read the scale and the solutions from Phi's response row; the conditional tests
  // divide by the same scale as the incremental ones.
  if (m.soln.allocated() && m.soln.rows() >= 1) {
    w6vkds(in.phi, t.neqd, divisor, lumexa::View1<const double>(m.soln.data(), m.soln.rows()));
  }

  // Conditional statistics: typeiii becomes the integer position that ends the scratch areas of
  // the conditional tests (the Wald table checks it against nfactp).
  pair_table T;
  if (c.typeiii > 0) {
    const int64_t end = 4 * (in.length + t.nfactp) + 16;
    c.typeiii = static_cast<int32_t>(std::min<int64_t>(end, std::numeric_limits<int32_t>::max()));
    T.words = in.pairs;
    if (in.pairs.size() >= 2 && in.pairs(1) != kPairTableUnformed && in.pairs(2) >= 1 && in.pairs(2) <= t.nfactp &&
        static_cast<int64_t>(in.pairs(2)) * in.pairs(2) <= in.pairs.size())
      T.nt = in.pairs(2);
    const double mvi = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
    if (in.phi.size() >= in.length && m.noeff.allocated())
      w6vfcon(t, lumexa::View1<const int32_t>(m.noeff.data(), m.noeff.size()),
              lumexa::View1<const double>(in.phi.data(), in.length), in.length, T, mvi, w.waov, w.kfixt);
  }

  // Denominator df.
  // No room on the final pass (negative), or no derivative array formed at all (0: too many
  // equations, or a fit that ended before a final pass could form it) while more than one
  // parameter needs one: no denominator df rather than figures from an empty array.
  // A final pass that could not form the derivative array (negative: a structure without an
  // algebraic derivative, or no room) hands the df to the refit method.
  const int64_t e42 = control_entry(w, ctl::kKenwardRoger);
  if (c.kenwrd == kAlgebraic && e42 < 0) c.kenwrd = in.refit ? kRefit : 0;
  if (c.kenwrd == kAlgebraic && e42 == 0 && m.nwv > 1) {
    c.kenwrd = 0;
    return;
  }
  if (m.nwv > kMaxParameters) {
    c.kenwrd = 0;
    return;
  }
  if (c.kenwrd != kAlgebraic && c.kenwrd != kRefit) return;

  // Candidates: the variance parameters, from the first slot after the term slots.
  const int32_t first = v.nfrstg;
  const int32_t cand = v.ngamma - first + 1;
  if (!area_ok || cand < 1 || k0 + (cand + 2) * len + 2 * rows - 1 > known.ainv.ubound() ||
      in.phi.size() < len || !m.ai.allocated()) {
    c.kenwrd = 0;
    return;
  }
  // The residual scale is profiled in a fit of one trait and one section unless it is fixed,
  // whatever value its slot holds (a value other than 1 only scales the residual matrix): its
  // derivative is Phi itself. Taken as an ordinary parameter instead, it would be given the
  // derivative of a residual variance that the fit does not estimate.
  const bool scaled = in.traits == 1 && v.nsect <= 1 && s0 >= 1 && s0 <= m.vparameters.size() && !fixed_scale;
  const double excluded = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
  kwd_inputs k;
  std::vector<double> refits, steps;
  // The update's inverse in the frames, as the fit left it (the refits pass through the update).
  const std::vector<double> framed_inverse = a.work.keep.update.framed_inverse;
  std::vector<int32_t> framed_blocks = a.work.keep.update.framed_blocks;
  if (c.kenwrd == kRefit) {
    k.method = kRefit;
    bool formed = false;
    try {
      formed = m.nwv <= 1 || kr_refit_blocks(a, in, first, cand, scaled ? s0 - first + 1 : 0, excluded, refits, steps,
                                                      k.frames);
    } catch (const std::bad_alloc&) {
      formed = false;
    }
    if (a.rs.context().einfo.fatal) return;
    if (!formed) {
      c.kenwrd = 0;
      return;
    }
    refits.resize(static_cast<std::size_t>((2 * cand + 1) * len), 0.0);
    steps.resize(static_cast<std::size_t>(cand), 0.0);
    k.deriv = lumexa::View1<const double>(refits.data(), (2 * cand + 1) * len);
    k.steps = lumexa::View1<const double>(steps.data(), cand);
  } else {
    k.deriv = lumexa::View1<const double>(&known.ainv(k0 + len), cand * len);
  }
  k.a = len;
  k.c = cand;
  k.values = lumexa::View1<const double>(&m.vparameters(first), cand);
  k.phi = lumexa::View1<const double>(in.phi.data(), len);
  k.n = t.neqd;
  k.nterms = rows;
  k.df = lumexa::View1<const int32_t>(m.noeff.data(), std::min<int64_t>(m.noeff.size(), rows));
  k.effects = lumexa::View1<const int32_t>(t.flevp.data(), std::min<int64_t>(t.flevp.size(), rows));
  for (int32_t r = 1; r <= rows; ++r) {
    const int32_t x = r <= t.neword.size() ? t.neword(r) : 0;
    k.labels.push_back(x >= 1 && x <= t.facnam.size() ? std::string(t.facnam(x).trimmed()) : std::string());
  }
  k.ai = lumexa::View1<const double>(m.ai.data(), m.ai.size());
  std::vector<int32_t> refit_blocks;
  for (const kr_frame& f : k.frames) refit_blocks.push_back(f.block);
  std::sort(refit_blocks.begin(), refit_blocks.end());
  std::sort(framed_blocks.begin(), framed_blocks.end());
  if (!refit_blocks.empty() && refit_blocks == framed_blocks && framed_inverse.size() <= static_cast<std::size_t>(m.ai.size()))
    k.framed_ai = lumexa::View1<const double>(framed_inverse.data(), static_cast<int64_t>(framed_inverse.size()));
  k.nwv = m.nwv;
  k.sigma2 = m.sigma2;
  k.nedf = m.nedf;
  k.table_rows = static_cast<int32_t>(w.waov.rows());
  if (v.tyfact.allocated()) k.row_kind = lumexa::View1<const int32_t>(v.tyfact.data(), v.tyfact.size());
  k.slots = lumexa::View1<const double>(m.vparameters.data(), m.vparameters.size());
  k.wald_rows = rows;
  k.thr_levels = m.thr_levels;
  k.excluded = excluded;
  k.debug = c.debug != 0;
  k.scale_index = scaled ? s0 - first + 1 : 0;
  k.T = T;
  k.first_slot = first;
  k.fill_appstvar = true;
  k.err = &a.rs.context().einfo;
  lumexa::View1<double> pairs(&known.ainv(k0), 2 * rows);
  k.mode = c.kenwrd == kRefit && c.typeiii > 0 ? 1 : 2;
  // Work that cannot be had switches the method off; the fit's results stand.
  try {
    if (!w6vkwd(k, pairs, w.waov, m.appstvar)) {
      c.kenwrd = 0;
      return;
    }
    if (c.kenwrd == kAlgebraic && c.typeiii > 0 && T.nt >= 1) {
      k.mode = 1;
      k.fill_appstvar = false;
      if (!w6vkwd(k, pairs, w.waov, m.appstvar)) c.kenwrd = 0;
    }
  } catch (const std::bad_alloc&) {
    c.kenwrd = 0;
  }
}

}  // namespace inference
