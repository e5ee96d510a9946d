#include <cmath>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/equations/dense_absorber.h"
#include "engine/equations/equation_order_file.h"
#include "engine/equations/iterative_solver.h"
#include "engine/equations/ordering_setup.h"
#include "engine/equations/random_draw.h"
#include "engine/equations/xfa_zero.h"
#include "engine/fit/iteration_listing.h"
#include "engine/fit/iteration_stages.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/listings.h"

namespace reml_iteration {

namespace {

// The known store's entry at the record weights' place holds the banded blocks of ordinal
// thresholds (storage form 3), not per-record weights.
bool weights_are_thresholds(const known_arrays::known_s& known, int64_t loc) {
  for (int64_t k = 1; k <= known.locainv.cols(); ++k)
    if (known_arrays::entry(known.locainv, k).form() == known_arrays::form::kThresholds &&
        known_arrays::entry(known.locainv, k).first_value() == loc)
      return true;
  return false;
}

}  // namespace

// The coefficient store over the rest of the free area.
Outcome Iteration::open_store() {
  const ai_iteration::StoreLayout layout = ai_iteration::store_layout(top.free(), neq, ndense, nfactp);
  if (!layout.fits) return stop(fault_codes::kSpace);
  store = mme::bind_store(top.base(), top.free() - n64, ndense, neq);
  w.keep.store_word = (top.base() - w.wspace.data()) + 1;
  w.keep.store_words = top.free() - n64;
  w.keep.store_ndense = ndense;
  w.keep.store_count = 0;
  if (!mme::reset_store(store)) return stop(fault_codes::kSpace);
  term_group = ints.take(nfactp);
  if (!ints.fits()) return stop(fault_codes::kSpace);
  terms = mme::ModelTerms{nfactp, cview(t.flevp), cv(term_group), cview(v.tyfact)};
  return Outcome::next;
}

mme::AssemblyArgs Iteration::assembly_args(int32_t s, int32_t record) {
  const auto sec = section(sect, s);
  mme::AssemblyArgs as;
  as.store = &store;
  as.rows = rows;
  as.nrec = sec.size() / ntr;
  as.first_record = record;
  as.struc_col = sec.first_structure();
  as.ncomp = std::max(v.nspat, 1);
  as.sigma2 = sec.scale_param() >= 1 ? gamma(sec.scale_param()) : 1.0;
  as.gamma = cv(gamma);
  as.sldet = cv(sldet);
  as.print = flags.detail;
  as.logdet = &loglik;
  as.forms = st;
  // Scratch of the general form: n + nrec + d reals, 2n + 1 + nrec + d + (sum of orders) integers.
  const int64_t sreal = n64 + as.nrec + dall + 1;
  if (!w.keep.reals.allocated() || w.keep.reals.size() < sreal) w.keep.reals.allocate(1, sreal, 0.0);
  as.scratch = View1<double>(w.keep.reals.data(), sreal);
  as.iscratch = ints.take(2 * n64 + 2 + as.nrec + dall + dsum);
  if (ntr > 1) {
    // Units of ntr trait records: the section's records are all its data values.
    as.ntraits = ntr;
    as.nrec = section(sect, s).size();
    as.trait_col = section(sect, s).first_structure() + 1;
    const int64_t unit0 = (record - 1) / ntr;
    as.unit_pattern = CView1<int32_t>(tpv.unit.data() + unit0, tpv.unit.size() - unit0);
    as.pattern_forms = View2<const int64_t>(tps.forms.data(), 6, std::max(tpv.count, 1));
    as.missing = missing;
  }
  if (wbase > 0) {
    as.weight_base = wbase;
    as.weight_offset = record - 1;
  }
  return as;
}

// The design rows of the records as the workspace holds them.
void Iteration::bind_rows() {
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  rows.start = lower.shifted(w.key);
  rows.base = w.kyxz;
  rows.end = static_cast<int64_t>(w.kyxz) + w.lyxz;
  rows.nrows = w.nrow_yxz;
  rows.eq = lower.shifted(w.kdcopy - w.kyxz);
  rows.val = CView1<double>(w.wspace.data(), w.wspace.size());
}

// The records' design rows as the passes over the records read them: each design value's equation
// copied out of the lower integer view (which the ordering's pair work later overwrites) and each
// record's row start. Reads the rows as bind_rows last bound them.
void Iteration::bind_records() {
  const int64_t last_pos = static_cast<int64_t>(w.kyxz) + w.lyxz;
  if (!w.keep.starts.allocated() || w.keep.starts.size() < ndata) w.keep.starts.allocate(1, std::max(ndata, 1), 0);
  if (!w.keep.design_eq.allocated() || w.keep.design_eq.size() < last_pos)
    w.keep.design_eq.allocate(1, std::max<int64_t>(last_pos, 1), 0);
  for (int32_t rr = 1; rr <= ndata; ++rr) w.keep.starts(rr) = static_cast<int64_t>(w.kyxz) + rows.start.get(rr) + 1;
  for (int64_t p = static_cast<int64_t>(w.kyxz) + 1; p <= last_pos; ++p) w.keep.design_eq(p) = rows.eq.get(p);
  design_rows.x = CView1<double>(w.wspace.data(), w.wspace.size());
  design_rows.ix = CView1<int32_t>(w.keep.design_eq.data(), last_pos);
  design_rows.start = CView1<int64_t>(w.keep.starts.data(), ndata);
}

// Multivariate records: each unit's pattern of present traits, and per pattern the inverse of the
// trait structure on its traits, written where the assembly reads the residual forms.
Outcome Iteration::trait_pattern_forms() {
  if (ntr < 2) return Outcome::next;
  bind_rows();
  std::vector<int64_t> pos(static_cast<std::size_t>(std::max(ndata, 1)), 1);
  for (int32_t rr = 1; rr <= ndata && rr <= rows.nrows; ++rr) pos[static_cast<std::size_t>(rr - 1)] = rows.first(rr);
  const int64_t m = static_cast<int64_t>(ntr) * (ntr + 1) / 2;
  const View1<double> area = top.take(trait_patterns::most_patterns(ntr, ndata / ntr, nsect) * m);
  if (!top.fits()) return stop(fault_codes::kSpace);
  trait_patterns::Inputs in;
  in.d = ntr;
  in.nsect = nsect;
  in.sections = cv2(sect);
  in.y = rows.val;
  in.pos = CView1<int64_t>(pos.data(), ndata);
  in.missing = missing;
  // Record weights, unless they are the banded blocks of ordinal thresholds.
  const int64_t wloc = e(ctl::kWeights);
  if (wloc > 0 && !weights_are_thresholds(known, wloc) && known.ainv.allocated() && wloc + ndata - 1 <= known.ainv.ubound())
    in.weights = CView1<double>(&known.ainv(wloc), ndata);
  in.forms = st;
  in.area = area;
  in.area_pos = area.data() - st.work.data() + 1;
  int32_t pfault = 0;
  if (trait_patterns::form_patterns(ctx.einfo, in, tps, pfault) != 0) {
    if (pfault == fault_codes::kRowsUnreadable)
      w6vrefuse(ctx.einfo, " Multivariate records need a residual of units crossed with a structure across the traits");
    return fail(pfault);
  }
  tpv = tps.view(ntr);
  return Outcome::next;
}

// Weighted records in a residual of several dimensions, or of one known matrix that correlates
// the records: the square roots of the weights where the rows of R^-1 are read, so that each row
// (i, j) is weighted by sqrt(w_i w_j). One dimension otherwise takes the weights as its diagonal.
Outcome Iteration::record_weights() {
  wbase = 0;
  wlog = 0.0;
  const int64_t loc = e(ctl::kWeights);
  bool correlated = v.nspat > 1;
  for (int32_t s = 1; s <= nsect && !correlated; ++s) {
    const int32_t code = structure(struc, section(sect, s).first_structure()).model();
    correlated = code < 0 && -code <= known.locainv.cols() &&
                 known_arrays::entry(known.locainv, -code).form() != known_arrays::form::kPerRecord;
  }
  // The banded blocks of ordinal thresholds are the weights themselves.
  if (weights_are_thresholds(known, loc)) return Outcome::next;
  if (loc <= 0 || !correlated) return Outcome::next;
  if (!known.ainv.allocated() || loc + ndata - 1 > known.ainv.ubound()) return stop(fault_codes::kWorkingVariableTables);
  wsqrt = top.take(std::max(ndata, 1));
  if (!top.fits()) return stop(fault_codes::kSpace);
  for (int32_t rr = 1; rr <= ndata; ++rr) {
    const double wt = known.ainv(loc + rr - 1);
    wsqrt(rr) = wt > 0.0 ? std::sqrt(wt) : 0.0;
    // An absent trait of a unit has no row in R, so its weight adds nothing to log|R|.
    const bool absent = ntr > 1 && (tpv.unit((rr - 1) / ntr + 1) == 0 ||
                                    !tpv.present(tpv.unit((rr - 1) / ntr + 1), (rr - 1) % ntr + 1));
    if (wt > 0.0 && !absent) wlog += std::log(wt);
    if (!(wt > 0.0)) ++e(ctl::kNonPositiveWeights);
  }
  wbase = wsqrt.data() - st.work.data();
  return Outcome::next;
}

// Assembly of the records, section by section.
Outcome Iteration::assemble() {
  store.dense(1) += r(ctl::real::kResponseShift);
  bind_rows();
  int32_t record = 1;
  for (int32_t s = 1; s <= nsect; ++s) {
    mme::AssemblyArgs as = assembly_args(s, record);
    if (!ints.fits()) return stop(fault_codes::kSpace);
    mme::w6vxxs(as);
    if (as.status != 0) {
      if (as.status == fault_codes::kRowsUnreadable)
        w6vrefuse(ctx.einfo, " Residual structures of this kind are not yet available in this version of the engine");
      return stop(as.status);
    }
    missing_records += as.skipped;
    record += as.nrec;
    if (flags.detail && (s % nsect < 2 || store.count > store.capacity / 110))
      iteration_listing::store_use(true, s, record - 1, store.count, store.capacity);
  }
  if (flags.timing) w6vtme(ctx.timecall, e(ctl::kListingUnit), " C formed");
  if (flags.timing && flags.detail) {
    iteration_listing::store(" SSPD ", store);
    iteration_listing::values("", {double(store.count), double(store.capacity), double(neq)});
  }
  if (ntr > 1) loglik += tps.logdet;
  // R = W^-1/2 S W^-1/2: log|R| = log|S| - sum log w.
  if (wbase > 0) loglik -= wlog;
  if (store.dense(1) < 1e-10) w6verror(ctx.einfo, "There is no Variance: Job may fail.", 1);
  yry = store.dense(1);
  return Outcome::next;
}

mme::GinvArgs Iteration::ginverse_args(int32_t* factor_flag) {
  mme::GinvArgs gi;
  gi.store = &store;
  gi.terms = terms;
  gi.gamma = cv(gamma);
  gi.forms = st;
  gi.factor_flag = factor_flag;
  gi.xfa_zero = &xfa_zero;
  gi.print = flags.detail;
  gi.scratch = work1.size() >= gscratch_n ? View1<double>(work1.data(), gscratch_n) : work1;
  gi.iscratch = ints.take(gscratch_n);
  return gi;
}

// The G-inverses join the equations.
Outcome Iteration::insert_ginverses() {
  int32_t factor_flag = 0;
  mme::GinvArgs gi = ginverse_args(&factor_flag);
  if (!ints.fits()) return stop(fault_codes::kSpace);
  mme::w6vxxg(gi);
  xfa_equations = factor_flag != 0;
  if (std::isnan(store.dense(1))) fault(fault_codes::kNotANumber);
  if (gi.status != 0) fault(gi.status);
  return m.ifault != 0 ? Outcome::finish : Outcome::next;
}

// A first iteration asked to solve iteratively (control entry 5 above 3): the equations are
// solved as assembled, the records' residuals formed from the solutions, and the call ends with
// neither likelihood nor update. Entry 5 goes to 0, so the iterations after it are ordinary ones;
// dense equations the solver found singular are marked as the absorbers mark them.
Outcome Iteration::iterative_solution() {
  if (e(ctl::kWorkingVariate) <= 3 || k != 1) return Outcome::next;
  const View1<int32_t> term_of = ints.take(n64);
  if (!ints.fits() || work2.size() < 4 * n64 + 1) return stop(fault_codes::kSpace);
  for (int32_t q = 1; q <= neq; ++q) term_of(q) = order.first(q);
  mme::IterativeSolve is;
  is.ctx = &ctx;
  is.store = &store;
  is.terms = terms;
  is.order = order;
  is.term_ss = mview(m.yssqu);
  is.term_count = mview(m.noeff);
  is.soln = View1<double>(m.soln.data(), n64);
  is.acc = View1<double>(w2part(0), n64);
  is.work = View1<double>(w2part(1), n64);
  is.precond = View1<double>(w2part(2), n64);
  is.scratch = View1<double>(w2part(3), work2.size() - 3 * n64);
  is.code = e(ctl::kWorkingVariate);
  is.nedf = ndata;
  is.sigma2 = m.sigma2;
  is.timing = flags.timing;
  is.unit = e(ctl::kListingUnit);
  mme::w6vslv(is);
  e(ctl::kWorkingVariate) = 0;
  for (int32_t q = 1; q <= neq; ++q)
    if (order.first(q) == 0 && term_of(q) > 0) order.set_first(q, -term_of(q));
  nedf = is.nedf;
  m.nedf = is.nedf;
  m.sigma2 = is.sigma2;
  if (m.ai.allocated()) std::fill(m.ai.data(), m.ai.data() + m.ai.size(), 0.0);

  bind_rows();
  bind_records();
  const int64_t last_pos = design_rows.ix.size();
  const CView1<double> sol(m.soln.data(), n64);
  const int64_t nres = m.resid.allocated() ? std::min<int64_t>(m.resid.rows(), ndata) : 0;
  for (int32_t rr = 1; rr <= nres; ++rr) {
    const int64_t p = design_rows.start(rr);
    if (p < 1 || p > last_pos) continue;
    const double y = design_rows.x(p);
    m.resid(rr, 1) = y == missing ? missing : y - working_variables::w6vybr(design_rows.x, design_rows.ix, sol, neq, p);
  }
  if (m.nextvp.allocated() && m.vparameters.allocated())
    std::copy(m.vparameters.data(), m.vparameters.data() + std::min(m.nextvp.size(), m.vparameters.size()),
              m.nextvp.data());
  std::fill(m.vsoln.data(), m.vsoln.data() + neq, 0.0);
  return Outcome::finish;
}

// Equation order: rebuilt on the first iteration of a large model, after a structure asked for a
// new one, never on a restart.
Outcome Iteration::order_equations() {
  keys = View1<int64_t>(w.rowkey.data(), n64 + 1, 0);
  const bool rebuild = lagrangian_prev < 0 &&
                       (new_order || (k < 2 && neq > ndense + 2 && e(ctl::kEqorder) >= 0 && e(ctl::kStoredOrder) < 1));
  // A large model may find the order in the restart file; one formed afresh is kept there.
  const int64_t avail = w.keep.store_words;
  mme::OrderFileSizes sizes{ndense, neq, nfactp, mme::order_file_sparse_start(ndense, avail), avail};
  bool order_file = mme::order_file_applies(e(ctl::kOrderFile), e(ctl::kScratchUnit), neq, flags.detail);
  if (rebuild && order_file) sizes.fingerprint = mme::order_file_fingerprint(store);
  bool restored = false;
  if (rebuild && order_file && !xfa_equations && e(ctl::kEqorder) < 7) {
    const mme::OrderFileUse use = mme::read_order_file(ctx.einfo, mme::kOrderFileName, sizes, order);
    restored = use == mme::OrderFileUse::kRestored;
    if (restored) keys(0) = -1;
    // What the fit did not write, or may not replace, is not looked at again in this fit.
    if (use == mme::OrderFileUse::kLeftAlone) {
      order_file = false;
      e(ctl::kOrderFile) = 0;
    }
  }
  ordered = rebuild;
  if (rebuild && !restored) {
    keys(0) = -1;
    if (e(ctl::kEqorder) >= 7) {
      mme::w6vmetis(ctx.einfo);
      return Outcome::fatal;
    }
    // The ordering works on a copy; only the equations by position come back, so the term marks
    // in the first parts stay. Its cell pool is the store's unused cells.
    const int64_t pool_cells = store.capacity - store.count;
    if (pool_cells < std::max<int64_t>(2 * store.count, 3 * msize)) {
      w6verror(ctx.einfo, ai_iteration::kReorderSpaceText, 3);
      return stop(fault_codes::kSpace);
    }
    int32_t ofault = 0;
    const mme::OrderPairs copy(w2part(0), n64);
    for (int32_t p = 1; p <= neq; ++p) copy.set(p, order.first(p), order.second(p));
    mme::OrderingWork ow;
    ow.pool = mme::CellLinks(&store.vals(store.count + 1), pool_cells);
    ow.capacity = pool_cells;
    ow.iw = mme::PairArray(w2part(1), n64);
    ow.isz = mme::PairArray(w2part(2), n64);
    ow.flags = mme::PairArray(w2part(3), n64);
    ow.buckets = lumexa::IntView1(w2part(4), std::max<int64_t>(n64, 500));
    ow.err = &ctx.einfo;
    ow.interrupt = &ctx.interrupt;
    ow.threads = static_cast<int32_t>(e(ctl::kThreads));
    mme::OrderingInput oi;
    oi.vals = cv(store.vals);
    oi.links = store.links;
    oi.cells = store.count;
    oi.ndense = ndense;
    oi.n = neq;
    oi.terms = terms;
    oi.struc = struc;
    oi.method = e(ctl::kEqorder);
    oi.block_offset = e(ctl::kCrossedOffset);
    oi.block_levels1 = e(ctl::kCrossedLevels1);
    oi.block_levels2 = e(ctl::kCrossedLevels2);
    oi.diagnostic = flags.timing;
    mme::w6veorb(oi, ow, copy, ofault);
    // Interrupted: the order is unfinished and must reach neither the fit nor the restart file.
    if (ctx.einfo.fatal) return Outcome::fatal;
    if (ofault != 0) {
      // A pool too small for the graph and its fill is a workspace shortage.
      if (ofault == fault_codes::kSpace || ofault == fault_codes::kOrderingPool) {
        w6verror(ctx.einfo, ai_iteration::kReorderSpaceText, 3);
        return stop(fault_codes::kSpace);
      }
      return stop(ofault);
    }
    for (int32_t p = 1; p <= neq; ++p) order.set_second(p, copy.second(p));
    if (order_file && mme::write_order_file(ctx.einfo, mme::kOrderFileName, sizes, order) == mme::OrderFileUse::kLeftAlone)
      e(ctl::kOrderFile) = 0;
  }
  w.ictl(ctl::kStoredOrder) = e(ctl::kStoredOrder);
  m.sigma2 = ai_iteration::preset_sigma2(nsect, ntr, scale >= 1 ? gcon(scale) : 0, scale >= 1 ? gamma(scale) : 1.0,
                                         m.sigma2);
  if (new_order) keys(0) = -1;
  return Outcome::next;
}

mme::Absorption Iteration::absorption_args() {
  mme::Absorption b;
  b.ctx = &ctx;
  b.store = &store;
  b.term_sizes = cview(t.flevp);
  b.order = order;
  b.invmap = mme::OrderPairs(w2part(0), n64);
  b.posmap = mme::OrderPairs(w2part(1), n64);
  b.iwork = mme::OrderPairs(w2part(2), n64);
  b.key = keys;
  b.ends = View1<int64_t>(w.rowptr.data(), n64);
  b.pivots = View1<double>(m.vsoln.data(), n64);
  b.soln = View1<double>(m.soln.data(), n64);
  b.scratch = View1<double>(w2part(3), n64);
  b.term_ss = mview(m.yssqu);
  b.term_count = mview(m.noeff);
  if (static_cast<int64_t>(w.keep.sound_columns.size()) > n64)
    b.sound = View1<const int32_t>(w.keep.sound_columns.data() + 1, n64);
  // The term-pair table of the Wald tests lives in the known store's integers.
  const int64_t at = e(ctl::kWaldTable);
  const int64_t want = static_cast<int64_t>(t.nfix) * t.nfix + 2;
  if (known.llainv.allocated() && at >= known.llainv.lbound() && at <= known.llainv.ubound())
    b.wald = View1<int32_t>(&known.llainv(at), std::min<int64_t>(want, known.llainv.ubound() - at + 1));
  else
    b.wald = ints.take(4);
  b.tol_exp1 = e(ctl::kTol1);
  b.tol_exp2 = e(ctl::kTol2);
  b.supernode_switch = e(ctl::kSupernodeSwitch);
  b.lagrangian_test = true;
  b.iteration = k;
  b.threads = e(ctl::kThreads);
  b.timing = flags.timing;
  b.unit = e(ctl::kListingUnit);
  b.dump_c = e(ctl::kDumpC);
  b.dump_cp = e(ctl::kDumpCp);
  b.dump_ca = e(ctl::kDumpCa);
  if (e(ctl::kDrawLow) >= 1) {
    if (!m.draw.allocated() || m.draw.size() != n64) m.draw.allocate(1, n64, 0.0);
    b.draw_low = e(ctl::kDrawLow);
    b.draw_high = e(ctl::kDrawHigh);
    b.draw_variance = c.draw_variance > 0.0 ? c.draw_variance : 1.0;
    b.draw = mview(m.draw);
  }
  return b;
}

// Absorption: the factor, its log-determinant and the solutions.
Outcome Iteration::absorb() {
  ab = absorption_args();
  std::fill(ab.soln.data(), ab.soln.data() + neq, 0.0);
  if (!ints.fits()) return stop(fault_codes::kSpace);
  if (mme::all_dense(store, t.ndense > 0))
    mme::w6vxxa(ab);
  else
    mme::w6vxxail(ab);
  factor = ab.factor();
  e(ctl::kDumpC) = ab.dump_c;
  if (ctx.einfo.fatal) return Outcome::fatal;
  if (ab.lagrangian_swaps > 0) {
    // Constraint equations met out of order: the absorber has moved them; the call starts again
    // with the pattern rebuilt while the count falls.
    if (lagrangian_prev < 0 || ab.lagrangian_swaps < lagrangian_prev) {
      keys(0) = -1;
      lagrangian_count = ab.lagrangian_swaps;
      return Outcome::restart;
    }
    w6verror(ctx.einfo, " Lagrangian Equation order issue was not fixed.", 3);
    m.ifault = fault_codes::kLagrangianOrder;
    return Outcome::fatal;
  }
  m.det = ab.logdet;
  m.nsing = ab.nsing;
  if (ab.fault != 0) return stop(ab.fault);
  if (ab.draw_low >= 1 && !mme::draws_finite(ctx.einfo, ab.draw, ab.draw_low, ab.draw_high, ab.draw_variance))
    return Outcome::fatal;
  if (!xfa_zero.empty()) mme::xfa_recover_solutions(xfa_zero, cv(gamma), ab.soln);
  ypy = store.dense(1);
  if (ypy < 1e-10) w6verror(ctx.einfo, "There is no Residual variance: Job may fail.", 1);
  // y'Py is the response's sum of squares less what the equations absorb: when it is a tiny share
  // of it (a response far from zero against its spread), cancellation has eaten its digits.
  // Said once, on the final pass.
  if (e(ctl::kFinalPass) == 1 && ypy >= 1e-10 && yry > 1e6 * ypy)
    w6verror(ctx.einfo,
             "Digits of the residual sum of squares were lost to cancellation (a response far from zero against "
             "its spread): the likelihood and variances may be imprecise; centre or rescale the response",
             2);
  if (e(ctl::kWorkingVariate) == 1) {
    std::fill(ab.pivots.data(), ab.pivots.data() + neq, 0.0);
    return Outcome::finish;
  }
  return Outcome::next;
}

}  // namespace reml_iteration
