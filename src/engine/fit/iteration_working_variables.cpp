/*
 * Runs one REML iteration's stages in sequence, each returning an Outcome: next to continue, or
 * stop, fail, fatal or finish to end early. The stages are the residual degrees of freedom, the
 * log-determinants with the G working variables, the log-likelihood and its acceptance, the
 * per-section record working variables, the AI matrix with the inverse elements, and the rescaling
 * of the AI matrix. The argument builders pack views of member arrays and control values into
 * structs for the working_variables and ai routines. They pass counters by pointer so the callee's
 * growth of a linked list is written back. Stages share state through members: loglik gathers the
 * log-determinants before likelihood reads it, and ctx.linklists.cnv, xdw and ai_packed are set up
 * by earlier stages and read by later ones.
 */
#include "engine/ai/kept_working_variables.h"
#include "engine/ai/multivariate_working_variables.h"
#include "engine/fit/iteration_likelihood.h"
#include "engine/fit/iteration_listing.h"
#include "engine/fit/iteration_stages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/working_var_store.h"
#include "engine/update/centred_slope.h"

namespace reml_iteration {

// Residual degrees of freedom. (The working-variable space test is not applied: the absorber
// keeps its factor inside the coefficient store and reports its own shortage, and the lists live
// outside the workspace.)
Outcome Iteration::residual_df() {
  // Multi-trait records without weight left the patterns as missing traits do.
  const auto dropped = static_cast<int32_t>(ntr > 1 ? tps.dropped : 0);
  // The base count starts from ndata less missing records and, for multi-trait data only, the
  // dropped patterns; adjust_residual_df then corrects it for the fitted terms.
  nedf = iteration_likelihood::base_residual_df(ndata, missing_records + dropped, e(ctl::kWeightsCount), ntr, false,
                                                r(ctl::real::kWeightsH1), 0.0);
  // Taking at least one cell keeps the request non-empty when there are no structures; the view
  // handed on at the term struct still has length nstruc, so it is empty then.
  View1<int32_t> row3 = ints.take(std::max(nstruc, 1));
  if (!ints.fits()) return stop(fault_codes::kSpace);
  for (int32_t s = 1; s <= nstruc; ++s) row3(s) = structure(v.struc, s).model();
  iteration_likelihood::DfTerms dft;
  dft.nfactp = nfactp;
  dft.tyfact = cview(v.tyfact);
  dft.noeff = cview(m.noeff);
  dft.flevel = cview(t.flevp);
  dft.struc_row3 = CView1<int32_t>(row3.data(), nstruc);
  dft.locainv = cview2(known.locainv);
  nedf = iteration_likelihood::adjust_residual_df(nedf, dft);
  // Kept both in the iteration and in m, where likelihood and later passes read it.
  m.nedf = nedf;
  return Outcome::next;
}

// Counts and logdet are passed by pointer so w6vwvg writes its list usage and G log-determinant
// back into the caller's locals; framed is cleared here so it holds only entries from this pass,
// which scale_ai later reads.
working_variables::WvgArgs Iteration::g_wv_args(int32_t* inuse, int32_t* allocated, double* logdet) {
  working_variables::WvgArgs wg;
  wg.list = &ctx.linklists.cnv;
  wg.inuse = inuse;
  wg.allocated = allocated;
  wg.neq = neq;
  wg.wvcol = cv(wv_of);
  wg.terms = terms;
  wg.term_levels = cview(t.flevp);
  wg.gamma = cv(gamma);
  wg.solutions = CView1<double>(m.soln.data(), n64);
  wg.forms = st;
  wg.sldet = cv(sldet);
  wg.logdet = logdet;
  wg.xfa_zero = &xfa_zero;
  framed.clear();
  wg.centred = &w.keep.scales.covariates.centred;
  wg.framed = &framed;
  return wg;
}

// Log-determinants and the G working variables.
Outcome Iteration::g_working_variables() {
  // After this, kLogdetR keeps what loglik held before the C determinant was added; for example,
  // loglik 10 and det 3 give loglik 13, kLogdetC 3 and kLogdetR 10.
  loglik += m.det;
  r(ctl::real::kLogdetC) = m.det;
  r(ctl::real::kLogdetR) = loglik - m.det;
  if (flags.detail) iteration_listing::values("LogL", {double(k), double(nedf), loglik, m.det, loglik - m.det, 0.5 * wlog});
  // A non-positive multiplier is treated as 1.
  const int64_t dggiu = ai_iteration::dggiu_length(nwv, neq, ctx.ecode.lls_mult > 0.0 ? ctx.ecode.lls_mult : 1.0);
  // The list is grown when the needed length reaches the recorded length, when it is unallocated,
  // or when it has fewer than n64 + 1 cells; the request is at least n64 + 1 and is clamped to the
  // int32 range.
  if (dggiu >= ctx.ecode.ldggiu || !ctx.linklists.cnv.allocated() || ctx.linklists.cnv.size() < n64 + 1) {
    int32_t len = ctx.linklists.cnv.allocated() ? static_cast<int32_t>(ctx.linklists.cnv.size()) : 0;
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(dggiu, n64 + 1), INT32_MAX));
    if (growll(ctx.einfo, "DGGIU ", ctx.linklists.cnv, 0, len, want) != 0) return stop(fault_codes::kGListGrowth);
    ctx.linklists.lencnv = len;
    ctx.ecode.ldggiu = len;
  }
  // Cells 1 to neq are reset and counted as in use, so cells added by w6vwvg start after them.
  for (int32_t i = 1; i <= neq; ++i) ctx.linklists.cnv(i) = tylinklist::linklist_cell();
  int32_t cnv_inuse = neq;
  int32_t cnv_alloc = static_cast<int32_t>(ctx.linklists.cnv.size());
  double g_logdet = 0.0;
  working_variables::WvgArgs wg = g_wv_args(&cnv_inuse, &cnv_alloc, &g_logdet);
  const int32_t wvg_status = working_variables::w6vwvg(wg);
  // The possibly grown length is recorded before any error check, so the stored size matches the
  // list even when w6vwvg fails.
  ctx.linklists.lencnv = cnv_alloc;
  ctx.ecode.ldggiu = cnv_alloc;
  if (ctx.einfo.fatal) return Outcome::fatal;
  if (wvg_status != 0) return stop(wg.fault);
  // With this added, loglik holds the R part, the C determinant and the G log-determinant.
  loglik += g_logdet;
  if (flags.detail) iteration_listing::values("DGGIU uses ", {double(cnv_inuse), double(cnv_alloc)});
  return Outcome::next;
}

// The REML log-likelihood and its acceptance.
Outcome Iteration::likelihood() {
  // gcon is read only for a valid scale index; otherwise 0 is passed.
  const iteration_likelihood::ScaleMode mode =
      iteration_likelihood::scale_mode(nsect, ntr, scale >= 1 ? gcon(scale) : 0);
  double sigma2 = m.sigma2;
  // sigma2 goes through a local and is stored back after the call.
  const double L = iteration_likelihood::reml_loglik(ctx.einfo, loglik, ypy, nedf, mode, sigma2);
  // This is the part of loglik not explained by the C and R entries recorded in
  // g_working_variables.
  r(ctl::real::kLogdetG) = loglik - r(ctl::real::kLogdetC) - r(ctl::real::kLogdetR);
  m.sigma2 = sigma2;
  m.loglik = L;
  r(ctl::real::kYpy) = ypy;
  // On the first iteration the previous value is seeded with L itself, so the acceptance test has
  // a reference.
  if (k <= 1) r(ctl::real::kPreviousLoglik) = L;
  // accept_loglik works on local copies of the previous log-likelihood and the progress value,
  // which are written back; it may also change c.stepsz.
  double r12 = r(ctl::real::kPreviousLoglik), r18 = r(ctl::real::kProgress);
  iteration_likelihood::accept_loglik(L, e(ctl::kDampLargeChange), r12, r18, c.stepsz);
  r(ctl::real::kPreviousLoglik) = r12;
  r(ctl::real::kProgress) = r18;
  if (flags.detail || (e(ctl::kDampLargeChange) > 0 && unit19())) {
    iteration_listing::LoglikLine l;
    l.k = k;
    l.nedf = nedf;
    l.L = L;
    l.ypy = ypy;
    l.sigma2 = m.sigma2;
    l.several = mode == iteration_likelihood::ScaleMode::unit;
    l.fixed_scale = mode == iteration_likelihood::ScaleMode::fixed;
    l.gamma = cv(gamma);
    l.param_of = cv(param_of);
    l.nwv = nwv;
    iteration_listing::loglik_lines(l);
  }
  return Outcome::next;
}

// A section counts as univariate only when its first structure has model code 0, there is at most
// one spatial dimension and one trait; code is -1 for an out-of-range column, which also keeps the
// model-0 test from indexing a missing structure.
working_variables::SectionArgs Iteration::section_args(int32_t s, int64_t record, View1<double> vbuf,
                                                       View1<double> ubuf, View1<double> resid,
                                                       View2<const int32_t> eqorder) {
  const auto sec = section(sect, s);
  const int32_t col = sec.first_structure();
  const int32_t ps = sec.scale_param();
  const int32_t code = col >= 1 && col <= nstruc ? structure(v.struc, col).model() : -1;
  working_variables::SectionArgs sa;
  sa.record_rows() = design_rows;
  sa.first = record;
  // Records per trait in this section.
  sa.count = sec.size() / ntr;
  sa.solutions = CView1<double>(m.soln.data(), n64);
  sa.neq = neq;
  sa.univariate = code == 0 && v.nspat <= 1 && ntr == 1;
  sa.ref = scale >= 1 ? wv_of(scale) : 0;
  sa.section_col = ps >= 1 ? wv_of(ps) : 0;
  sa.gamma_ps = ps >= 1 ? gamma(ps) : 1.0;
  sa.nwv = nwv;
  // The section's own scale parameter is divided out only when the model-0 structure has no
  // parameter of its own; otherwise the factor is 1.
  sa.scale = (code == 0 && structure(v.struc, col).first_param() < 1 && ps >= 1) ? 1.0 / gamma(ps) : 1.0;
  sa.cnv = &ctx.linklists.cnv;
  sa.cross = ai_packed;
  sa.xdw = xdw;
  sa.eqorder = eqorder;
  sa.residuals = resid;
  sa.v = vbuf;
  sa.u = ubuf;
  // The store for returned working variables is attached only when they are requested.
  sa.kept = e(ctl::kReturnWorkingVariables) > 0 ? &a.store : nullptr;
  return sa;
}

working_variables::BlockSectionArgs Iteration::block_section_args(const working_variables::SectionArgs& sa,
                                                                  int32_t col, int32_t* rec_inuse,
                                                                  int32_t* rec_alloc) {
  working_variables::BlockSectionArgs bs;
  bs.section_pass() = sa;
  bs.count = sa.count;
  bs.records = &ctx.ecode.lbwvll;
  bs.rec_inuse = rec_inuse;
  bs.rec_allocated = rec_alloc;
  bs.f0 = col;
  bs.nspat = std::max(v.nspat, 1);
  // Working-variate mode 2 marks this block as not the last.
  bs.last_block = e(ctl::kWorkingVariate) != 2;
  // Weights are attached only when there is a weight base; otherwise the default view is left.
  if (wbase > 0) bs.wsqrt = CView1<double>(wsqrt.data(), ndata);
  bs.s = working_variables::Structures{st, cv(gamma), cv(wv_of)};
  return bs;
}

// The record lists of the block and multivariate paths hold two words per record.
bool Iteration::grow_record_list() {
  // Nothing is grown while the list already holds the two words per record for all ndata records.
  if (ctx.ecode.lbwvll.allocated() && ctx.ecode.lbwvll.size() >= 2 * static_cast<int64_t>(ndata)) return true;
  int32_t len = ctx.ecode.lbwvll.allocated() ? static_cast<int32_t>(ctx.ecode.lbwvll.size()) : 0;
  if (growll(ctx.einfo, "LBWVLL", ctx.ecode.lbwvll, 0, len, 2 * ndata) != 0) return false;
  ctx.ecode.llbwvll = len;
  return true;
}

// One residual section's records: the univariate path, or the record-block path over the record
// list for structured sections.
Outcome Iteration::record_section(int32_t s, int64_t& record, View1<double> vbuf, View1<double> ubuf,
                                  View1<double> resid, View2<const int32_t> eqorder) {
  working_variables::SectionArgs sa = section_args(s, record, vbuf, ubuf, resid, eqorder);
  // Multi-trait data always takes the multivariate path, whatever the univariate flag says.
  if (ntr > 1) return multivariate_section(s, record, sa);
  if (sa.univariate) {
    if (working_variables::univariate_section(sa) != 0) return fail(sa.fault);
    record += sa.count;
    return Outcome::next;
  }
  if (!grow_record_list()) return stop(fault_codes::kRecordBlockListGrowth);
  // The record list is reused from empty for every structured section.
  int32_t rec_inuse = 0;
  int32_t rec_alloc = static_cast<int32_t>(ctx.ecode.lbwvll.size());
  working_variables::BlockSectionArgs bs = block_section_args(sa, section(sect, s).first_structure(), &rec_inuse, &rec_alloc);
  const int32_t rc = working_variables::block_section(bs);
  // Lengths are written back before the status check so the stored sizes follow any growth even on
  // failure.
  ctx.ecode.llbwvll = rec_alloc;
  ctx.ecode.lenwvs = rec_inuse;
  if (rc != 0) return fail(bs.fault);
  record += bs.count;
  return Outcome::next;
}

// A section of multivariate records, unit by unit.
Outcome Iteration::multivariate_section(int32_t s, int64_t& record, const working_variables::SectionArgs& sa) {
  if (!grow_record_list()) return stop(fault_codes::kRecordBlockListGrowth);
  int32_t rec_inuse = 0;
  int32_t rec_alloc = static_cast<int32_t>(ctx.ecode.lbwvll.size());
  // tc is the structure after the section's first one, and it supplies the parameters of the
  // unit-level model.
  const int32_t sc = section(sect, s).first_structure(), tc = sc + 1;
  working_variables::MvSectionArgs mv;
  mv.section_pass() = sa;
  mv.units = section(sect, s).size() / ntr;
  // Records are counted across traits, so record 7 with ntr 2 gives unit0 3, meaning three whole
  // units come before this section.
  mv.unit0 = (record - 1) / ntr;
  mv.c = 1.0 / sa.gamma_ps;
  const auto sst = structure(v.struc, sc), tst = structure(v.struc, tc);
  // An identity structure with one parameter also divides its gamma out of c, so c becomes
  // 1/(gamma_ps * gamma).
  if (sst.model() == model_code::kIdentity && sst.nparam() == 1 && sst.first_param() >= 1)
    mv.c /= gamma(sst.first_param());
  mv.first_param = tst.first_param();
  mv.nparam = tst.nparam();
  mv.section = s;
  mv.wvcol = cv(wv_of);
  mv.patterns = &tpv;
  mv.missing = missing;
  mv.records = &ctx.ecode.lbwvll;
  mv.rec_inuse = &rec_inuse;
  mv.rec_allocated = &rec_alloc;
  if (wbase > 0) mv.weights = CView1<double>(wsqrt.data(), ndata);
  const int32_t rc = working_variables::multivariate_section(mv);
  ctx.ecode.llbwvll = rec_alloc;
  ctx.ecode.lenwvs = rec_inuse;
  if (rc != 0) return fail(mv.fault);
  // Advances by the full section size, which counts every trait, not by units: a section of size
  // 10 with ntr 2 has 5 units and moves record on by 10.
  record += section(sect, s).size();
  return Outcome::next;
}

// Working variables of the records and their cross-products into the AI matrix.
Outcome Iteration::record_working_variables() {
  if (!ctx.ecode.xdwwll.allocated() || ctx.ecode.xdwwll.size() < 2 * n64 + 10) {
    int32_t len = ctx.ecode.xdwwll.allocated() ? static_cast<int32_t>(ctx.ecode.xdwwll.size()) : 0;
    if (growll(ctx.einfo, "XDWWLL", ctx.ecode.xdwwll, 0, len, 2 * neq + 10) != 0)
      return stop(fault_codes::kRecordListGrowth);
    ctx.ecode.lxdwwll = len;
  }
  // Cells 1 to neq + 1 are reset and counted as in use, and the free-chain counters start empty;
  // xdw bundles pointers to these counters so later calls see and update the same state.
  for (int32_t i = 1; i <= neq + 1; ++i) ctx.ecode.xdwwll(i) = tylinklist::linklist_cell();
  xdw_inuse = neq + 1;
  xdw_free_head = neq + 1;
  xdw_free_count = 0;
  xdw_alloc = static_cast<int32_t>(ctx.ecode.xdwwll.size());
  xdw = working_variables::XdwList{&ctx.ecode.xdwwll, &xdw_inuse, &xdw_free_head, &xdw_free_count, &xdw_alloc,
                                   &ctx.einfo};
  // Packed triangle size: nwv 3 gives 6 entries, which are cleared each iteration before the
  // sections add into them.
  npacked = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  if (m.ai.size() < npacked) return stop(fault_codes::kSpace);
  ai_packed = View1<double>(m.ai.data(), std::max<int64_t>(npacked, 1));
  std::fill(m.ai.data(), m.ai.data() + npacked, 0.0);

  bind_records();
  // vbuf and ubuf split work3 into two adjacent buffers of nwv entries each.
  const View1<double> vbuf(work3.data(), std::max(nwv, 1));
  const View1<double> ubuf(work3.data() + std::max(nwv, 1), std::max(nwv, 1));
  const View1<double> resid(m.resid.data(), std::min<int64_t>(m.resid.rows(), ndata));
  const View2<const int32_t> eqorder(w.ktab.data(), 2, neq);

  // With working-variate mode 3 after iteration 100, the record pass is skipped and the AI matrix
  // stays at the zeros just written.
  if (!(e(ctl::kWorkingVariate) == 3 && k > 100)) {
    // Each iteration keeps its own records' working variables; the last one's are returned.
    if (e(ctl::kReturnWorkingVariables) > 0) working_var_type::wvt_reset(a.store, true);
    int64_t record = 1;
    for (int32_t s = 1; s <= nsect; ++s) {
      const Outcome o = record_section(s, record, vbuf, ubuf, resid, eqorder);
      if (o != Outcome::next) return o;
    }
    if (e(ctl::kReturnWorkingVariables) > 0) working_variables::number_by_parameter(a.store, cv(param_of), m.nfrstg);
  }
  // Mode 2 clears the solution vector and ends the iteration here.
  if (e(ctl::kWorkingVariate) == 2) {
    std::fill(m.vsoln.data(), m.vsoln.data() + neq, 0.0);
    return Outcome::finish;
  }
  if (flags.detail) iteration_listing::values("X'WV Spar A", {double(xdw_inuse), double(xdw_alloc)});
  int32_t wfault = 0;
  // Combines the G list cnv with the record list xdw for the AI cross-products; a non-zero return
  // is turned into a fault through wfault.
  if (working_variables::w6vwvc(ctx.linklists.cnv, xdw, nwv, nfactp, cview(t.flevp), cv(term_group), cview(v.tyfact), 0,
                                struc, View1<double>(work1.data(), std::max(nwv, 1)), wfault) != 0) {
    return fail(wfault);
  }
  return Outcome::next;
}

// marker and sig come from the integer workspace; the caller checks ints.fits() afterwards.
ai::AiMatrix Iteration::ai_matrix_args() {
  ai::AiMatrix am;
  am.ctx = &ctx;
  am.factor = factor;
  am.xdw = xdw;
  am.kept_rows = &w.keep.wv_rows;
  am.threads = e(ctl::kThreads);
  am.ai = ai_packed;
  am.nwv = nwv;
  am.diagnostic = flags.detail;
  am.unit = e(ctl::kListingUnit);
  am.reabsorption = e(ctl::kDenseReabsorption);
  am.w = View1<double>(w2part(4), n64);
  am.marker = ints.take(n64);
  am.sig = ints.take(ndense);
  am.xfa_zero = &xfa_zero;
  am.gamma = cv(gamma);
  return am;
}

ai::InverseElements Iteration::inverse_args() {
  // Column count of the work matrix: the thread count clamped to between 1 and 24.
  const int32_t cols = std::max(1, std::min<int32_t>(e(ctl::kThreads), 24));
  ai::InverseElements ie;
  ie.clocks = &ctx.timecall;
  ie.ctx = &ctx;
  ie.factor = factor;
  ie.threads = e(ctl::kThreads);
  ie.kept = &w.keep.nodes;
  ie.nodes = e(ctl::kSupernodeSwitch) != 1;  // the supernode switch turns the inverse pass's nodes off too
  ie.diagnostic = flags.detail;
  ie.unit = e(ctl::kListingUnit);
  ie.w = View1<double>(w2part(5), n64);
  ie.scratch = View1<double>(w2part(6), n64);
  ie.rbuf = View1<double>(w2part(7), n64);
  ie.work = View2<double>(w2part(8), n64, cols);
  ie.iwork = ints.take(3 * n64);
  ie.ibuf = ints.take(2 * n64);
  return ie;
}

// The AI matrix and the inverse elements.
Outcome Iteration::ai_and_inverse() {
  ai::AiMatrix am = ai_matrix_args();
  if (!ints.fits()) return stop(fault_codes::kSpace);
  if (flags.detail) iteration_listing::values("Calling WVA", {double(xdw_inuse), double(xdw_alloc), double(nwv)});
  ai::w6vwva_ai(am);
  // w6vwva_ai may change the reabsorption setting, so it is copied back before the fatal check.
  e(ctl::kDenseReabsorption) = am.reabsorption;
  if (ctx.einfo.fatal) return Outcome::fatal;
  if (flags.detail) {
    iteration_listing::values("WVA Done", {});
    iteration_listing::values("X'WV Absorbed", {double(xdw_inuse), double(xdw_alloc), double(nwv)});
  }
  if (const Outcome o = after(am.fault); o != Outcome::next) return o;
  ai::InverseElements ie = inverse_args();
  if (!ints.fits()) return stop(fault_codes::kSpace);
  ai::w6vwva_inverse(ie);
  if (const Outcome o = after(ie.fault); o != Outcome::next) return o;
  // The store count is kept only after both passes succeed.
  w.keep.store_count = store.count;
  return Outcome::next;
}

// The AI matrix on the scale of the parameters.
Outcome Iteration::scale_ai() {
  // The scale is fixed only when it has a valid index and its constraint code is kFixed.
  const bool scale_fixed = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed;
  iteration_likelihood::scale_ai(ai_packed, nwv, scale_fixed, m.sigma2);
  // Entries tracked in framed during the G pass are also mapped to the user scale.
  if (!framed.empty()) update::ai_to_user(ai_packed, nwv, w.keep.scales.covariates.centred, framed, cv(wv_of), cv(gamma), framed_ai);
  // Mode 3 clears the AI matrix and ends the iteration, matching the skipped record pass.
  if (e(ctl::kWorkingVariate) == 3) {
    std::fill(m.ai.data(), m.ai.data() + npacked, 0.0);
    return Outcome::finish;
  }
  return Outcome::next;
}

}  // namespace reml_iteration
