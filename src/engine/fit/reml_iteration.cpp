#include "engine/fit/reml_iteration.h"

#include <cstdint>

#include "engine/fit/iteration_stages.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/records/data_record.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/state/fit_context.h"

namespace reml_iteration {

void Iteration::exit() {
  cc.copy_back(View1<int64_t>(w.ictl.data(), w.ictl.size()));
  m.ifault = ai_iteration::exit_fault(m.ifault, 0);
}

void Iteration::run() {
  using Stage = Outcome (Iteration::*)();
  static constexpr Stage kStages[] = {
      &Iteration::enter,           &Iteration::carve_vectors,        &Iteration::number_working_variables,
      &Iteration::list_entry,
      &Iteration::carve_work,      &Iteration::module_lists,         &Iteration::keep_known_room,
      &Iteration::check_model,     &Iteration::carve_score_work,     &Iteration::structures,
      &Iteration::list_structures,
      &Iteration::trait_pattern_forms, &Iteration::record_weights,
      &Iteration::open_store,      &Iteration::assemble,             &Iteration::kr_keep_ssp,
      &Iteration::insert_ginverses, &Iteration::list_ginverses,      &Iteration::iterative_solution,
      &Iteration::order_equations, &Iteration::list_order,           &Iteration::absorb,
      &Iteration::list_absorbed,   &Iteration::kr_derivatives,
      &Iteration::predict_rows,
      &Iteration::residual_df,
      &Iteration::g_working_variables, &Iteration::likelihood,       &Iteration::record_working_variables,
      &Iteration::outlier_statistics, &Iteration::list_ai,           &Iteration::ai_and_inverse,
      &Iteration::list_ai_absorbed, &Iteration::scale_ai,
      &Iteration::scores_of_parameters, &Iteration::list_scores,     &Iteration::update_parameters,
      &Iteration::list_update,     &Iteration::random_outliers_after_update,
  };
  for (const Stage stage : kStages) {
    // An interrupt ends the call as a fatal message does: the message is on the fit's record.
    if (ctx.interrupt.poll_now()) return;
    const Outcome o = (this->*stage)();
    if (o == Outcome::next) continue;
    if (o == Outcome::finish) exit();
    if (o == Outcome::restart) restart = true;
    return;
  }
  exit();
}

// Sizes, the working copy of the control entries, listing flags and the stored equation order.
Outcome Iteration::enter() {
  neq = t.neq;
  ndata = w.nrow_yxz;
  ntr = std::max(t.ntrait, 1);
  nfactp = t.nfactp;
  np = v.ngamma;
  nstruc = v.nstruc;
  nsect = v.nsect;
  nknown = known.nainv;
  missing = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
  n64 = neq;

  cc.fill(CView1<int64_t>(w.ictl.data(), w.ictl.size()));
  flags = ai_iteration::derive_flags(e(ctl::kDiagnostic), k, e(ctl::kFinalPass));
  if (k <= 1) r(ctl::real::kCarriedFrom) = 0.0;
  r(ctl::real::kCarried) = r(ctl::real::kCarriedFrom);
  m.loglik = 0.0;
  m.det = 0.0;
  ndense = std::max(t.neqd, 1);
  if (!w.ktab.allocated() || w.ktab.cols() < neq || !m.soln.allocated() || !m.vsoln.allocated() ||
      !w.rowptr.allocated() || w.rowptr.size() < n64 + 1 || !w.rowkey.allocated() || w.rowkey.size() < n64 + 1) {
    return stop(fault_codes::kSpace);
  }
  order = mme::OrderPairs(reinterpret_cast<double*>(w.ktab.data()), neq);
  e(ctl::kStoredOrder) = ai_iteration::check_stored_order(order, e(ctl::kStoredOrder), neq, ndense);
  e(ctl::kWaldTable) = std::max(e(ctl::kWaldTable), 1);
  e(ctl::kThreads) = std::max(e(ctl::kThreads), 1);
  return Outcome::next;
}

// The iteration's vectors, from the top of its free area.
Outcome Iteration::carve_vectors() {
  m.ifault = 0;
  const int64_t first_word = static_cast<int64_t>(w.kiter) + 1;
  if (a.free_words < 1 || first_word + a.free_words - 1 > w.wspace.size()) {
    return stop(fault_codes::kSpace);
  }
  top = TopCarver(&w.wspace(first_word), a.free_words);
  kldet = top.take(nknown);
  sldet = top.take(nstruc);
  gtrace = top.take(np);
  gammax = top.take(np);
  ai_copy = top.take(static_cast<int64_t>(np) * (np + 1) / 2);
  const int64_t free_before_last = top.free();
  forms = top.take(nstruc);
  score = top.take(std::max(np, 1));
  dgwk = top.take(np);
  a.free_words = top.free() - 1;
  e(ctl::kFreeWords) = static_cast<int32_t>(std::min<int64_t>(free_before_last, INT32_MAX));
  if (!top.fits()) return stop(fault_codes::kSpace);

  gamma = mview(m.vparameters);
  gcon = mview(v.gmcstr);
  gtype = mview(v.tgamma);
  sect = View2<int32_t>(v.nrsect.data(), v.nrsect.rows(), v.nrsect.cols());
  struc = View2<const int32_t>(v.struc.data(), v.struc.rows(), v.struc.cols());
  return Outcome::next;
}

// The scale parameter, the structure orders, the integer reserve and the numbering of the
// working variables.
Outcome Iteration::number_working_variables() {
  scale = ai_iteration::scale_parameter(nsect, nsect >= 1 ? section(sect, 1).scale_param() : 0, nfactp, cv(gtype), cv(gamma), gcon);
  for (int32_t s = 1; s <= nstruc; ++s) {
    const auto st = structure(v.struc, s);
    dall = std::max<int64_t>(dall, st.order());
    dsum += std::max(st.order(), 0);
    if (st.nparam() >= 1 && st.model() >= 1) dmax = std::max<int64_t>(dmax, st.order());
  }
  int32_t maxflev = 1;
  for (int32_t f = 1; f <= nfactp; ++f) maxflev = std::max(maxflev, t.flevp(f));
  gscratch_n = 2 * static_cast<int64_t>(maxflev) + dall + 16;
  // Every integer vector of the call: parameter maps, G structure copy, row and product buffers,
  // term marks, G-inverse scratch, degrees-of-freedom codes, AI and inverse-element work, score
  // lists and the update's maps.
  ints.reserve(5 * static_cast<int64_t>(std::max(np, 1)) + static_cast<int64_t>(v.struc.rows()) * std::max(nstruc, 1) +
               (2 + 2 * scores::kMaxProduct) * dall + nfactp + gscratch_n + std::max(nstruc, 1) + 8 * n64 + ndense +
               2 * static_cast<int64_t>(std::max(np, 1)) + 64 + ndata +
               (2 * n64 + 2 + dall + dsum) * std::max(nsect, 1));
  wv_of = ints.take(np);
  param_of = ints.take(np);
  if (!ints.fits()) return stop(fault_codes::kSpace);
  nwv = ai_iteration::number_working_variables(np, cv(gamma), missing, nfactp, scale, wv_of, param_of);
  m.nwv = nwv;
  return Outcome::next;
}

// The general work vectors.
Outcome Iteration::carve_work() {
  msize = ai_iteration::work_size(np, ndata, neq, dmax);
  work1 = top.take(msize);
  // work2 is reached only through its n-word parts (the ordering's buckets take at least 500 words
  // from part 4, the inverse pass up to 24 columns from part 8); words past the last part are
  // never read, so only the parts are cleared: the area itself is up to 160 n words.
  const int64_t work2_parts = std::max<int64_t>(32 * n64, 4 * n64 + std::max<int64_t>(n64, 500));
  work2 =
      top.take(std::max<int64_t>({msize, e(ctl::kPredictionValues), 160 * n64, 72 * int64_t{ndense}, 40 * n64 + 64}),
               work2_parts);
  work3 = top.take(msize);
  top.take(msize / ntr);  // the multivariate records' share, unused until they are built
  if (!top.fits()) return stop(fault_codes::kSpace);
  return Outcome::next;
}

// The module lists, once per process.
Outcome Iteration::module_lists() {
  if (!ctx.ecode.xdwwll.allocated()) {
    const int32_t lx = static_cast<int32_t>(std::min<int64_t>(ai_iteration::xdww_length(ndata, neq, nwv), INT32_MAX));
    int32_t len1 = 0, len2 = 0;
    const bool ok1 = growll(ctx.einfo, "XDWWLL", ctx.ecode.xdwwll, 0, len1, std::max(lx, 1)) == 0;
    const bool ok2 = growll(ctx.einfo, "LBWVLL", ctx.ecode.lbwvll, 0, len2, std::max(lx / 2, 1)) == 0;
    if (!ok1 || !ok2) {
      w6verror(ctx.einfo,
               "Unable to allocate internal workspace.Try reducing the amount of workspace requested via the "
               "workspace and pworkspace options to free up some memory",
               3);
      return stop(fault_codes::kListAllocation);
    }
    ctx.ecode.lxdwwll = len1;
    ctx.ecode.llbwvll = len2;
    if (flags.detail)
      lumexa::diagnostic_output() << "ALLOCATE 3 lots of " << len1 << " for WV LL processing\n";
  }
  ctx.ecode.ldggiu = static_cast<int32_t>(std::min<int64_t>(ctx.linklists.lencnv, INT32_MAX));
  return Outcome::next;
}

// Known matrices of form 7 keep room at the top.
Outcome Iteration::keep_known_room() {
  int64_t reserve7 = 0;
  for (int32_t i = 1; i <= nknown; ++i)
    if (known_arrays::entry(known.locainv, i).form() == known_arrays::form::kSparseInverse)
      reserve7 = std::max<int64_t>(i, known_arrays::entry(known.locainv, i).size());
  top.lower_to(top.free() - reserve7);
  if (top.free() - 1 <= 5 * n64) return stop(fault_codes::kSpace);
  return Outcome::next;
}

// What this build cannot fit yet, the first iteration's term marks, and the section floors.
Outcome Iteration::check_model() {
  r(ctl::real::kRhoMax) = ai_iteration::confine_r7(r(ctl::real::kRhoMax));
  if (k < 2) {
    ai_iteration::tag_equations_by_term(order, nfactp, cview(t.flevp), cview(v.tyfact));
    if (!ctx.ecode.lecode.allocated()) ctx.ecode.lecode.allocate(5, 1, 0.0);
    ctx.ecode.dimlecode = 1;
  }
  e(ctl::kNonPositiveWeights) = 0;
  e(ctl::kUsModified) = 0;
  if (e(ctl::kFloorSections) > 0) ai_iteration::floor_sections(cv2(sect), nsect, gamma, gcon);
  return Outcome::next;
}

// Score work, carved before the variance structures take their blocks. Residual structures are
// scored record by record; only the G structures size the packed areas.
Outcome Iteration::carve_score_work() {
  int32_t ngs = 0;
  View1<int32_t> gstruc = ints.take(static_cast<int64_t>(struc.rows()) * std::max(nstruc, 1));
  for (int32_t s = 1; s <= nstruc; ++s) {
    if (s <= v.struc_rg.size() && v.struc_rg(s) == 2) continue;
    ++ngs;
    const auto column = structure(struc, s).entries();
    for (int64_t i = 1; i <= struc.rows(); ++i) gstruc((ngs - 1) * struc.rows() + i) = column(i);
  }
  const scores::ScoreWorkSizes ssz =
      scores::score_work_sizes(View2<const int32_t>(gstruc.data(), struc.rows(), std::max(ngs, 1)), ngs);
  swork.p = top.take(ssz.p);
  swork.wr = top.take(ssz.wr);
  swork.dense = top.take(ssz.dense);
  swork.dvec = top.take(ssz.dvec);
  swork.rows.values = top.take(ssz.row);
  swork.rows.cols = ints.take(ssz.row);
  swork.rows.cursors = ints.take(ssz.row);
  swork.product.stride = ssz.row;
  swork.product.values = top.take(ssz.product * 1);
  swork.product.cols = ints.take(ssz.product);
  swork.product.cursors = ints.take(ssz.product);
  wk2 = top.take(msize);
  if (!top.fits() || !ints.fits()) return stop(fault_codes::kSpace);
  return Outcome::next;
}

varstruct::VvsfArgs Iteration::structure_args() {
  varstruct::VvsfArgs vs;
  vs.ctx = &ctx;
  varstruct::bind_var_s(vs, v);
  vs.gamma = gamma;
  // The values at the last update's entry: an unstructured matrix that loses positive
  // definiteness halves back towards them.
  for (int32_t i = 1; i <= np; ++i)
    gammax(i) = w.keep.gamprev.allocated() && i <= w.keep.gamprev.size() ? w.keep.gamprev(i) : gamma(i);
  vs.gammax = gammax;
  vs.wk = View1<double>(top.base(), top.free());
  vs.wk2 = wk2;
  vs.itop = top.free();
  vs.nknown = nknown;
  vs.locainv = known.locainv.allocated()
                   ? View2<int64_t>(known.locainv.data(), known.locainv.rows(), known.locainv.cols())
                   : View2<int64_t>();
  vs.kldet = kldet;
  vs.ainv = mview(known.ainv);
  vs.llainv = mview(known.llainv);
  vs.gcon = gcon;
  vs.sldet = sldet;
  vs.gtrace = gtrace;
  vs.ntrait = ntr;
  vs.nrcount = ndata / ntr;
  if (ntr > 1) {
    // The trait structures whose residual patterns invert submatrices.
    const View1<int32_t> patterned = ints.take(std::max(nstruc, 1));
    std::fill(patterned.data(), patterned.data() + patterned.size(), 0);
    for (int32_t s = 1; s <= nsect; ++s) {
      const int32_t traits = section(sect, s).first_structure() + 1;
      if (traits >= 1 && traits <= nstruc) patterned(traits) = 1;
    }
    vs.patterned = CView1<int32_t>(patterned.data(), patterned.size());
    vs.nlecode = 1;
  }
  vs.dgwk = dgwk;
  vs.rhomax = r(ctl::real::kRhoMax);
  vs.xfa4 = r(ctl::real::kProgress);
  // The factor-analytic schedule keeps its mark and allowance in the AI-loadings pair of the
  // control vector, which goes back to the fit after every call.
  vs.xfa2 = View1<int32_t>(cc.block(ctl::kAiLoadings), 2);
  vs.xfa3 = e(ctl::kLoopMark);
  vs.kiter = k;
  vs.kreset = e(ctl::kBoundaryReset);
  vs.vmiss = missing;
  vs.lprint = flags.detail;
  vs.lunit = e(ctl::kListingUnit);
  vs.centred = &w.keep.scales.covariates.centred;
  return vs;
}

// Variance structures: their blocks come off the top of the free area.
Outcome Iteration::structures() {
  varstruct::VvsfArgs vs = structure_args();
  varstruct::w6vvsf(vs);
  if (ctx.einfo.fatal) return Outcome::fatal;
  e(ctl::kUsModified) = vs.nusmod;
  if (vs.ifault != 0) return stop(vs.ifault);
  new_order = vs.nxfa == -1;
  top.lower_to(vs.itop);

  st.struc = struc;
  st.srec = cview2(v.strucloc);
  st.prec = cview2(v.gammaloc);
  st.work = cv(vs.wk);
  st.known.locainv = cview2(known.locainv);
  st.known.ainv = cview(known.ainv);
  st.known.llainv = cview(known.llainv);
  st.known.indexes = &known_indexes;
  st.ctx = &ctx;
  return Outcome::next;
}

void w6vitr(iteration_seam::iteration_args& a) {
  const int64_t free_words = a.free_words;
  int32_t previous = -1;
  for (;;) {
    Iteration it(a);
    it.lagrangian_prev = previous;
    it.run();
    if (!it.restart) return;
    previous = it.lagrangian_count;
    a.free_words = free_words;
  }
}

}  // namespace reml_iteration
