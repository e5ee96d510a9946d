#include "engine/fit/reml_iteration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/ai/ai_matrix.h"
#include "engine/ai/inverse_elements.h"
#include "engine/ai/record_working_variables.h"
#include "engine/ai/working_variables.h"
#include "engine/api/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/assembly.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/equations/ordering_setup.h"
#include "engine/fit/ai_iteration.h"
#include "engine/fit/iteration_likelihood.h"
#include "engine/fit/record_vectors.h"
#include "engine/model/control.h"
#include "engine/model/core_messages.h"
#include "engine/model/data_record.h"
#include "engine/model/fit_bundle.h"
#include "engine/model/model_record.h"
#include "engine/model/module_data.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_variables.h"
#include "engine/setup/workspace.h"
#include "engine/update/parameter_update.h"
#include "engine/update/scores_g.h"
#include "engine/update/scores_residual.h"
#include "engine/varstruct/vs_driver.h"

namespace reml_iteration {

namespace {

using lumexa::View1;
using lumexa::View2;
template <class T>
using CView1 = lumexa::View1<const T>;

constexpr int32_t kFaultSpace = ai_iteration::kFaultSpace;
constexpr int32_t kFaultAlloc = 88;

template <class T>
CView1<T> cview(const lumexa::OwnedArray1<T>& a) {
  return a.allocated() ? CView1<T>(a.data(), a.size()) : CView1<T>();
}
template <class T>
View1<T> mview(lumexa::OwnedArray1<T>& a) {
  return a.allocated() ? View1<T>(a.data(), a.size()) : View1<T>();
}
template <class T>
CView1<T> cv(View1<T> x) {
  return CView1<T>(x.data(), x.size(), x.lbound());
}
template <class T>
View2<const T> cv2(View2<T> x) {
  return View2<const T>(x.data(), x.rows(), x.cols());
}
template <class T>
View2<const T> cview2(const lumexa::OwnedArray2<T>& a) {
  return a.allocated() ? View2<const T>(a.data(), a.rows(), a.cols()) : View2<const T>();
}

// Real blocks taken from the top of the iteration's free area downwards.
class TopCarver {
 public:
  TopCarver(double* first_word, int64_t words) : base_(first_word), top_(words) {}
  // n words, the first `cleared` of them (all by default) set to zero; an empty view when they do
  // not fit (the caller then tests fits()).
  View1<double> take(int64_t n, int64_t cleared = -1) {
    if (n < 0 || n > top_) {
      short_ = true;
      return View1<double>();
    }
    top_ -= n;
    const int64_t z = cleared < 0 ? n : std::min(cleared, n);
    std::fill(base_ + top_, base_ + top_ + z, 0.0);
    return View1<double>(base_ + top_, n);
  }
  int64_t free() const { return top_; }
  void lower_to(int64_t top) { top_ = std::min(top_, top); }
  bool fits() const { return !short_; }
  double* base() const { return base_; }

 private:
  double* base_;
  int64_t top_;
  bool short_ = false;
};

// Integer work the routines take as plain vectors, from the fit's kept buffer.
class IntCarver {
 public:
  explicit IntCarver(lumexa::OwnedArray1<int32_t>& buf) : buf_(buf) {}
  void reserve(int64_t total) {
    if (!buf_.allocated() || buf_.size() < total) buf_.allocate(1, total, 0);
    used_ = 0;
  }
  // n integers, cleared; an empty view once the reserve is used up (the caller tests fits()).
  View1<int32_t> take(int64_t n) {
    if (n <= 0) return View1<int32_t>(buf_.data() + used_, 0);
    if (used_ + n > buf_.size()) {
      short_ = true;
      return View1<int32_t>();
    }
    View1<int32_t> v(buf_.data() + used_, n);
    std::fill(v.data(), v.data() + n, 0);
    used_ += n;
    return v;
  }

 bool fits() const { return !short_; }

 private:
  lumexa::OwnedArray1<int32_t>& buf_;
  int64_t used_ = 0;
  bool short_ = false;
};

struct Iteration {
  iteration_seam::iteration_args& a;
  class_model::model& m;
  options::control& c;
  work_arrays::work_s& w;
  inter_arrays::inter_s& t;
  var_arrays::var_s& v;
  known_arrays::known_s& known;
  ai_iteration::ControlCopy cc;
  ai_iteration::Flags flags;
  int32_t k;
  int32_t neq, ndata, ntr, nfactp, np, nstruc, nsect, nknown;
  int32_t scale = 0;   // the scale parameter
  int32_t nwv = 0;
  int64_t msize = 0;
  double missing = 0.0;
  bool fatal_exit = false;
  // Lagrangian restart: the count of the previous attempt of this call (-1 on the first), and
  // what this attempt leaves for the next.
  int32_t lagrangian_prev = -1;
  bool restart = false;
  int32_t lagrangian_count = 0;

  Iteration(iteration_seam::iteration_args& args)
      : a(args), m(*args.rs.mres), c(*args.rs.control), w(args.work), t(args.inter), v(args.var),
        known(args.known), k(args.k) {}

  double& r(int32_t i) { return w.rctl(i); }
  int32_t& e(int32_t i) { return cc(i); }

  int32_t fault(int32_t code) {
    if (m.ifault == 0) m.ifault = code;
    return m.ifault;
  }

  void run();
  void exit();
  // Ends the call with fault `code`.
  void stop(int32_t code) {
    fault(code);
    exit();
  }
  // After a called routine: a fatal message ends the call without the copy-back, a fault with the
  // fault. True when the call ended.
  bool ended(int32_t code) {
    if (error_handler_type::einfo.fatal) {
      fatal_exit = true;
      return true;
    }
    if (code == 0) return false;
    stop(code);
    return true;
  }
  // After a called routine failed: a fatal message ends the call without the copy-back, any other
  // failure with the routine's fault.
  void fail(int32_t code) {
    if (error_handler_type::einfo.fatal) {
      fatal_exit = true;
      return;
    }
    stop(code);
  }
};

void Iteration::exit() {
  if (fatal_exit) return;
  cc.copy_back(View1<int64_t>(w.ictl.data(), w.ictl.size()));
  m.ifault = ai_iteration::exit_fault(m.ifault, 0);
}

void Iteration::run() {
  using error_handler_type::einfo;
  neq = t.neq;
  ndata = w.nrow_yxz;
  ntr = std::max(t.ntrait, 1);
  nfactp = t.nfactp;
  np = v.ngamma;
  nstruc = v.nstruc;
  nsect = v.nsect;
  nknown = known.nainv;
  missing = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
  const int64_t n64 = neq;

  // 1-4. Entry.
  cc.fill(CView1<int64_t>(w.ictl.data(), w.ictl.size()));
  flags = ai_iteration::derive_flags(e(1), k, e(52));
  if (k <= 1) r(11) = 0.0;
  r(10) = r(11);
  m.loglik = 0.0;
  m.det = 0.0;
  const int32_t ndense = std::max(t.neqd, 1);
  if (!w.ktab.allocated() || w.ktab.cols() < neq || !m.soln.allocated() || !m.vsoln.allocated() ||
      !w.rowptr.allocated() || w.rowptr.size() < n64 + 1 || !w.rowkey.allocated() || w.rowkey.size() < n64 + 1) {
    return stop(kFaultSpace);
  }
  mme::OrderPairs order(reinterpret_cast<double*>(w.ktab.data()), neq);
  e(27) = ai_iteration::check_stored_order(order, e(27), neq, ndense);
  e(45) = std::max(e(45), 1);
  e(57) = std::max(e(57), 1);

  // 5. The iteration's vectors, from the top of its free area.
  m.ifault = 0;
  const int64_t first_word = static_cast<int64_t>(w.kiter) + 1;
  if (a.free_words < 1 || first_word + a.free_words - 1 > w.wspace.size()) {
    return stop(kFaultSpace);
  }
  TopCarver top(&w.wspace(first_word), a.free_words);
  View1<double> kldet = top.take(nknown);
  View1<double> sldet = top.take(nstruc);
  View1<double> gtrace = top.take(np);
  View1<double> gammax = top.take(np);
  View1<double> ai_copy = top.take(static_cast<int64_t>(np) * (np + 1) / 2);
  const int64_t free_before_last = top.free();
  View1<double> forms = top.take(nstruc);
  View1<double> score = top.take(std::max(np, 1));
  View1<double> dgwk = top.take(np);
  a.free_words = top.free() - 1;
  e(31) = static_cast<int32_t>(std::min<int64_t>(free_before_last, INT32_MAX));
  if (!top.fits()) return stop(kFaultSpace);

  View1<double> gamma = mview(m.vparameters);
  View1<int32_t> gcon = mview(v.gmcstr);
  View1<int32_t> gtype = mview(v.tgamma);
  View2<int32_t> sect(v.nrsect.data(), v.nrsect.rows(), v.nrsect.cols());
  const View2<const int32_t> struc(v.struc.data(), v.struc.rows(), v.struc.cols());

  // 6-7. Scale parameter and working-variable numbers.
  scale = ai_iteration::scale_parameter(nsect, nsect >= 1 ? sect(2, 1) : 0, nfactp, cv(gtype),
                                        cv(gamma), gcon);
  int64_t dmax = 0, dall = 1, dsum = 0;
  for (int32_t s = 1; s <= nstruc; ++s) {
    dall = std::max<int64_t>(dall, v.struc(1, s));
    dsum += std::max(v.struc(1, s), 0);
    if (v.struc(2, s) >= 1 && v.struc(3, s) >= 1) dmax = std::max<int64_t>(dmax, v.struc(1, s));
  }
  int32_t maxflev = 1;
  for (int32_t f = 1; f <= nfactp; ++f) maxflev = std::max(maxflev, t.flevp(f));
  const int64_t gscratch_n = 2 * static_cast<int64_t>(maxflev) + dall + 16;
  IntCarver ints(w.keep.ints);
  // Every integer vector of the call: parameter maps, G structure copy, row and product buffers,
  // term marks, G-inverse scratch, degrees-of-freedom codes, AI and inverse-element work, score
  // lists and the update's maps.
  ints.reserve(5 * static_cast<int64_t>(std::max(np, 1)) + static_cast<int64_t>(v.struc.rows()) * std::max(nstruc, 1) +
               (2 + 2 * scores::kMaxProduct) * dall + nfactp + gscratch_n + std::max(nstruc, 1) + 8 * n64 + ndense +
               2 * static_cast<int64_t>(std::max(np, 1)) + 64 + ndata +
               (2 * n64 + 2 + dall + dsum) * std::max(nsect, 1));
  View1<int32_t> wv_of = ints.take(np);
  View1<int32_t> param_of = ints.take(np);
  if (!ints.fits()) return stop(kFaultSpace);
  nwv = ai_iteration::number_working_variables(np, cv(gamma), missing, nfactp, scale, wv_of, param_of);
  m.nwv = nwv;

  // 8. Work sizes.
  msize = ai_iteration::work_size(np, ndata, neq, dmax);
  View1<double> work1 = top.take(msize);
  // work2 is reached only through its n-word parts below (the ordering's buckets take at least
  // 500 words from part 4, the inverse pass up to 24 columns from part 8); words past the last
  // part are never read, so only the parts are cleared: the area itself is up to 160 n words.
  const int64_t work2_parts = std::max<int64_t>(32 * n64, 4 * n64 + std::max<int64_t>(n64, 500));
  View1<double> work2 =
      top.take(std::max<int64_t>({msize, e(20), 160 * n64, 72 * int64_t{ndense}, 40 * n64 + 64}), work2_parts);
  View1<double> work3 = top.take(msize);
  View1<double> work4 = top.take(msize / ntr);
  (void)work4;
  if (!top.fits()) return stop(kFaultSpace);

  // 9-10. The module lists, once per process.
  if (!ecode::xdwwll.allocated()) {
    const int32_t lx = static_cast<int32_t>(std::min<int64_t>(ai_iteration::xdww_length(ndata, neq, nwv), INT32_MAX));
    int32_t len1 = 0, len2 = 0;
    const bool ok1 = growll("XDWWLL", ecode::xdwwll, 0, len1, std::max(lx, 1)) == 0;
    const bool ok2 = growll("LBWVLL", ecode::lbwvll, 0, len2, std::max(lx / 2, 1)) == 0;
    if (!ok1 || !ok2) {
      w6verror("Unable to allocate internal workspace.Try reducing the amount of workspace requested via the "
               "workspace and pworkspace options to free up some memory",
               3);
      fault(kFaultAlloc);
      return exit();
    }
    ecode::lxdwwll = len1;
    ecode::llbwvll = len2;
  }
  ecode::ldggiu = static_cast<int32_t>(std::min<int64_t>(linklists::lencnv, INT32_MAX));

  // 11. Known matrices of form 7 keep room at the top.
  int64_t reserve7 = 0;
  for (int32_t i = 1; i <= nknown; ++i)
    if (known.locainv(2, i) == 7) reserve7 = std::max<int64_t>(i, known.locainv(1, i));
  top.lower_to(top.free() - reserve7);
  if (top.free() - 1 <= 5 * n64) {
    return stop(kFaultSpace);
  }

  // 12-16.
  r(7) = ai_iteration::confine_r7(r(7));
  if (k < 2) {
    ai_iteration::tag_equations_by_term(order, nfactp, cview(t.flevp), cview(v.tyfact));
    if (!ecode::lecode.allocated()) ecode::lecode.allocate(5, 1, 0.0);
    ecode::dimlecode = 1;
  }
  if (ntr > 1) {
    w6verror(" Multivariate records are not yet available in this version of the engine", 3);
    fault(working_variables::kFaultOtherPathNotYet);
    return exit();
  }
  if (e(8) > 0 && v.nspat > 1) {
    // Weighted records in a multi-dimensional residual need the weights' log-determinant term
    // that the weight totals carry; without it the likelihood would be wrong.
    w6verror(" Record weights with a multi-dimensional residual are not yet available in this version of the engine", 3);
    return stop(kFaultWeightsNotYet);
  }
  e(18) = 0;
  e(10) = 0;
  if (e(69) > 0) ai_iteration::floor_sections(cv2(sect), nsect, gamma, gcon);

  // Score work, carved before the variance structures take their blocks.
  // Residual structures are scored record by record; only the G structures size the packed areas.
  int32_t ngs = 0;
  View1<int32_t> gstruc = ints.take(static_cast<int64_t>(struc.rows()) * std::max(nstruc, 1));
  for (int32_t s = 1; s <= nstruc; ++s) {
    if (s <= v.struc_rg.size() && v.struc_rg(s) == 2) continue;
    ++ngs;
    for (int64_t r = 1; r <= struc.rows(); ++r) gstruc((ngs - 1) * struc.rows() + r) = struc(r, s);
  }
  const scores::ScoreWorkSizes ssz =
      scores::score_work_sizes(View2<const int32_t>(gstruc.data(), struc.rows(), std::max(ngs, 1)), ngs);
  scores::ScoreWork swork;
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
  View1<double> wk2 = top.take(msize);
  if (!top.fits() || !ints.fits()) {
    return stop(kFaultSpace);
  }

  // 17. Variance structures: their blocks come off the top of the free area.
  varstruct::VvsfArgs vs;
  varstruct::bind_var_s(vs, v);
  vs.gamma = gamma;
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
  vs.dgwk = dgwk;
  vs.rhomax = r(7);
  vs.xfa4 = r(18);
  vs.kiter = k;
  vs.kreset = e(38);
  vs.vmiss = missing;
  vs.lprint = flags.detail;
  vs.lunit = e(19);
  varstruct::w6vvsf(vs);
  if (einfo.fatal) {
    fatal_exit = true;
    return;
  }
  e(10) = vs.nusmod;
  if (vs.ifault != 0) {
    return stop(vs.ifault);
  }
  const bool new_order = vs.nxfa == -1;
  top.lower_to(vs.itop);

  scores::Structures st;
  st.struc = struc;
  st.srec = cview2(v.strucloc);
  st.prec = cview2(v.gammaloc);
  st.work = cv(vs.wk);
  st.known.locainv = cview2(known.locainv);
  st.known.ainv = cview(known.ainv);
  st.known.llainv = cview(known.llainv);

  // 18-19. The coefficient store over the rest of the free area.
  const ai_iteration::StoreLayout layout = ai_iteration::store_layout(top.free(), neq, ndense, nfactp);
  if (!layout.fits) {
    return stop(kFaultSpace);
  }
  mme::Store store = mme::bind_store(top.base(), top.free() - n64, ndense, neq);
  w.keep.store_word = (top.base() - w.wspace.data()) + 1;
  w.keep.store_words = top.free() - n64;
  w.keep.store_ndense = ndense;
  w.keep.store_count = 0;
  if (!mme::reset_store(store)) {
    return stop(kFaultSpace);
  }
  View1<int32_t> term_group = ints.take(nfactp);
  if (!ints.fits()) return stop(kFaultSpace);

  // 21-22. Assembly, section by section.
  store.dense(1) += r(8);
  mme::DesignRows rows;
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  rows.start = lower.shifted(w.key);
  rows.base = w.kyxz;
  rows.end = static_cast<int64_t>(w.kyxz) + w.lyxz;
  rows.nrows = w.nrow_yxz;
  rows.eq = lower.shifted(w.kdcopy - w.kyxz);
  rows.val = CView1<double>(w.wspace.data(), w.wspace.size());
  int32_t missing_records = 0;
  double loglik = 0.0;
  {
    int32_t record = 1;
    for (int32_t s = 1; s <= nsect; ++s) {
      mme::AssemblyArgs as;
      as.store = &store;
      as.rows = rows;
      as.nrec = sect(1, s) / ntr;
      as.first_record = record;
      as.struc_col = sect(3, s);
      as.ncomp = std::max(v.nspat, 1);
      as.sigma2 = sect(2, s) >= 1 ? gamma(sect(2, s)) : 1.0;
      as.gamma = cv(gamma);
      as.struc = struc;
      as.sldet = cv(sldet);
      as.locainv = cview2(known.locainv);
      as.ainv = cview(known.ainv);
      as.print = flags.detail;
      as.logdet = &loglik;
      as.srec = st.srec;
      as.work = st.work;
      as.llainv = st.known.llainv;
      // Scratch of the general form: n + nrec + d reals, 2n + 1 + nrec + d + (sum of orders) integers.
      const int64_t sreal = n64 + as.nrec + dall + 1;
      if (!w.keep.reals.allocated() || w.keep.reals.size() < sreal) w.keep.reals.allocate(1, sreal, 0.0);
      as.scratch = View1<double>(w.keep.reals.data(), sreal);
      as.iscratch = ints.take(2 * n64 + 2 + as.nrec + dall + dsum);
      if (!ints.fits()) return stop(kFaultSpace);
      mme::w6vxxs(as);
      if (as.status != 0) {
        if (as.status == mme::kStatusRowsUnreadable)
          w6verror(" Residual structures of this kind are not yet available in this version of the engine", 3);
        fault(as.status);
        return exit();
      }
      missing_records += as.skipped;
      record += as.nrec;
    }
  }
  if (store.dense(1) < 1e-10) w6verror("There is no Variance: Job may fail.", 1);

  // 24. G-inverses.
  int32_t factor_flag = 0;
  mme::GinvArgs gi;
  gi.store = &store;
  gi.nterms = nfactp;
  gi.term_size = cview(t.flevp);
  gi.term_group = cv(term_group);
  gi.term_link = cview(v.tyfact);
  gi.gamma = cv(gamma);
  gi.struc = struc;
  gi.srec = st.srec;
  gi.work = st.work;
  gi.locainv = st.known.locainv;
  gi.ainv = st.known.ainv;
  gi.llainv = st.known.llainv;
  gi.factor_flag = &factor_flag;
  gi.print = flags.detail;
  gi.scratch = work1.size() >= gscratch_n ? View1<double>(work1.data(), gscratch_n) : work1;
  gi.iscratch = ints.take(gscratch_n);
  if (!ints.fits()) return stop(kFaultSpace);
  mme::w6vxxg(gi);
  if (std::isnan(store.dense(1))) fault(999);
  if (gi.status != 0) fault(gi.status);
  if (m.ifault != 0) return exit();

  // Pair work and vectors of n words for the ordering, the absorber and the inverse pass come
  // from work2, laid out in n-word parts.
  double* w2 = work2.data();
  auto w2part = [&](int32_t part) { return w2 + part * n64; };

  // 26-29. Equation order.
  View1<int64_t> keys(w.rowkey.data(), n64 + 1, 0);
  const bool rebuild =
      lagrangian_prev < 0 && (new_order || (k < 2 && neq > ndense + 2 && e(2) >= 0 && e(27) < 1));
  if (rebuild) {
    keys(0) = -1;
    if (e(2) >= 7) {
      mme::w6vmetis();
      fatal_exit = true;
      return;
    }
    // The ordering works on a copy; only the equations by position come back, so the term marks
    // in the first parts stay. Its cell pool is the store's unused cells.
    const int64_t pool_cells = store.capacity - store.count;
    if (pool_cells < std::max<int64_t>(2 * store.count, 3 * msize)) {
      w6verror(ai_iteration::kReorderSpaceText, 3);
      return stop(kFaultSpace);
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
    mme::OrderingInput oi;
    oi.vals = cv(store.vals);
    oi.links = store.links;
    oi.cells = store.count;
    oi.ndense = ndense;
    oi.n = neq;
    oi.term_sizes = cview(t.flevp);
    oi.term_codes = cview(v.tyfact);
    oi.struc = struc;
    oi.method = e(2);
    oi.block_offset = e(28);
    oi.block_levels1 = e(29);
    oi.block_levels2 = e(30);
    oi.diagnostic = flags.timing;
    mme::w6veorb(oi, ow, copy, ofault);
    if (ofault != 0) {
      // A pool too small for the graph and its fill is a workspace shortage.
      if (ofault == kFaultSpace || ofault == 13) {
        w6verror(ai_iteration::kReorderSpaceText, 3);
        return stop(kFaultSpace);
      }
      return stop(ofault);
    }
    for (int32_t p = 1; p <= neq; ++p) order.set_second(p, copy.second(p));
  }
  w.ictl(27) = e(27);
  m.sigma2 = ai_iteration::preset_sigma2(nsect, ntr, scale >= 1 ? gcon(scale) : 0, scale >= 1 ? gamma(scale) : 1.0,
                                         m.sigma2);
  if (new_order) keys(0) = -1;

  // 33. Absorption.
  mme::Absorption ab;
  ab.store = &store;
  ab.term_sizes = cview(t.flevp);
  ab.order = order;
  ab.invmap = mme::OrderPairs(w2part(0), n64);
  ab.posmap = mme::OrderPairs(w2part(1), n64);
  ab.iwork = mme::OrderPairs(w2part(2), n64);
  ab.key = keys;
  ab.ends = View1<int64_t>(w.rowptr.data(), n64);
  ab.pivots = View1<double>(m.vsoln.data(), n64);
  ab.soln = View1<double>(m.soln.data(), n64);
  ab.scratch = View1<double>(w2part(3), n64);
  ab.term_ss = mview(m.yssqu);
  ab.term_count = mview(m.noeff);
  // The term-pair table of the Wald tests lives in the known store's integers from entry 45.
  {
    const int64_t at = e(45);
    const int64_t want = static_cast<int64_t>(t.nfix) * t.nfix + 2;
    if (known.llainv.allocated() && at >= known.llainv.lbound() && at <= known.llainv.ubound())
      ab.wald = View1<int32_t>(&known.llainv(at), std::min<int64_t>(want, known.llainv.ubound() - at + 1));
    else
      ab.wald = ints.take(4);
  }
  ab.tol_exp1 = e(40);
  ab.tol_exp2 = e(41);
  ab.supernode_switch = e(61);
  ab.lagrangian_test = true;
  ab.iteration = k;
  ab.threads = e(57);
  ab.timing = flags.timing;
  ab.unit = e(19);
  std::fill(ab.soln.data(), ab.soln.data() + neq, 0.0);
  if (!ints.fits()) return stop(kFaultSpace);
  mme::w6vxxail(ab);
  if (einfo.fatal) {
    fatal_exit = true;
    return;
  }
  if (ab.lagrangian_swaps > 0) {
    // Constraint equations met out of order: the absorber has moved them; the call starts again
    // with the pattern rebuilt while the count falls.
    if (lagrangian_prev < 0 || ab.lagrangian_swaps < lagrangian_prev) {
      keys(0) = -1;
      restart = true;
      lagrangian_count = ab.lagrangian_swaps;
      return;
    }
    w6verror(" Lagrangian Equation order issue was not fixed.", 3);
    m.ifault = 2990;
    fatal_exit = true;
    return;
  }
  m.det = ab.logdet;
  m.nsing = ab.nsing;
  if (ab.fault != 0) {
    return stop(ab.fault);
  }
  const double ypy = store.dense(1);
  if (ypy < 1e-10) w6verror("There is no Residual variance: Job may fail.", 1);
  if (e(5) == 1) {
    std::fill(ab.pivots.data(), ab.pivots.data() + neq, 0.0);
    return exit();
  }

  // 40. Residual degrees of freedom.
  int32_t nedf = iteration_likelihood::base_residual_df(ndata, missing_records, e(9), ntr, false, r(9), 0.0);
  View1<int32_t> row3 = ints.take(std::max(nstruc, 1));
  if (!ints.fits()) return stop(kFaultSpace);
  for (int32_t s = 1; s <= nstruc; ++s) row3(s) = v.struc(3, s);
  iteration_likelihood::DfTerms dft;
  dft.nfactp = nfactp;
  dft.tyfact = cview(v.tyfact);
  dft.noeff = cview(m.noeff);
  dft.flevel = cview(t.flevp);
  dft.struc_row3 = CView1<int32_t>(row3.data(), nstruc);
  dft.locainv = cview2(known.locainv);
  nedf = iteration_likelihood::adjust_residual_df(nedf, dft);
  m.nedf = nedf;

  // 41. The working-variable space test is not applied: the absorber keeps its factor inside the
  // coefficient store and reports its own shortage, and the lists live outside the workspace.

  // 42, 44-45. Log-determinants and the G working variables.
  loglik += m.det;
  r(13) = m.det;
  r(14) = loglik - m.det;
  const int64_t dggiu = ai_iteration::dggiu_length(nwv, neq, ecode::lls_mult > 0.0 ? ecode::lls_mult : 1.0);
  if (dggiu >= ecode::ldggiu || !linklists::cnv.allocated() || linklists::cnv.size() < n64 + 1) {
    int32_t len = linklists::cnv.allocated() ? static_cast<int32_t>(linklists::cnv.size()) : 0;
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(dggiu, n64 + 1), INT32_MAX));
    if (growll("DGGIU ", linklists::cnv, 0, len, want) != 0) {
      return stop(966);
    }
    linklists::lencnv = len;
    ecode::ldggiu = len;
  }
  for (int32_t i = 1; i <= neq; ++i) linklists::cnv(i) = tylinklist::linklist_cell();
  int32_t cnv_inuse = neq;
  int32_t cnv_alloc = static_cast<int32_t>(linklists::cnv.size());
  double g_logdet = 0.0;
  working_variables::WvgArgs wg;
  wg.list = &linklists::cnv;
  wg.inuse = &cnv_inuse;
  wg.allocated = &cnv_alloc;
  wg.neq = neq;
  wg.wvcol = cv(wv_of);
  wg.nterms = nfactp;
  wg.term_size = cview(t.flevp);
  wg.term_group = cv(term_group);
  wg.term_code = cview(v.tyfact);
  wg.term_levels = cview(t.flevp);
  wg.gamma = cv(gamma);
  wg.solutions = CView1<double>(m.soln.data(), n64);
  wg.struc = struc;
  wg.srec = st.srec;
  wg.work = st.work;
  wg.sldet = cv(sldet);
  wg.logdet = &g_logdet;
  wg.prec = st.prec;
  wg.known = st.known;
  const int32_t wvg_status = working_variables::w6vwvg(wg);
  linklists::lencnv = cnv_alloc;
  ecode::ldggiu = cnv_alloc;
  if (einfo.fatal) {
    fatal_exit = true;
    return;
  }
  if (wvg_status != 0) {
    return stop(wg.fault);
  }
  loglik += g_logdet;

  // 47-48. The REML log-likelihood.
  const iteration_likelihood::ScaleMode mode = iteration_likelihood::scale_mode(nsect, ntr, scale >= 1 ? gcon(scale) : 0);
  double sigma2 = m.sigma2;
  const double L = iteration_likelihood::reml_loglik(loglik, ypy, nedf, mode, sigma2);
  r(15) = loglik - r(13) - r(14);
  m.sigma2 = sigma2;
  m.loglik = L;
  r(16) = ypy;
  if (k <= 1) r(12) = L;
  {
    double r12 = r(12), r18 = r(18);
    iteration_likelihood::accept_loglik(L, e(12), r12, r18, c.stepsz);
    r(12) = r12;
    r(18) = r18;
  }

  // 50-53. Working variables of the records.
  if (!ecode::xdwwll.allocated() || ecode::xdwwll.size() < 2 * n64 + 10) {
    int32_t len = ecode::xdwwll.allocated() ? static_cast<int32_t>(ecode::xdwwll.size()) : 0;
    if (growll("XDWWLL", ecode::xdwwll, 0, len, 2 * neq + 10) != 0) {
      return stop(1230);
    }
    ecode::lxdwwll = len;
  }
  for (int32_t i = 1; i <= neq + 1; ++i) ecode::xdwwll(i) = tylinklist::linklist_cell();
  int32_t xdw_inuse = neq + 1, xdw_free_head = neq + 1, xdw_free_count = 0;
  int32_t xdw_alloc = static_cast<int32_t>(ecode::xdwwll.size());
  working_variables::XdwList xdw{&ecode::xdwwll, &xdw_inuse, &xdw_free_head, &xdw_free_count, &xdw_alloc};
  const int64_t npacked = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  if (m.ai.size() < npacked) {
    return stop(kFaultSpace);
  }
  View1<double> ai(m.ai.data(), std::max<int64_t>(npacked, 1));
  std::fill(m.ai.data(), m.ai.data() + npacked, 0.0);

  const int64_t last_pos = static_cast<int64_t>(w.kyxz) + w.lyxz;
  if (!w.keep.starts.allocated() || w.keep.starts.size() < ndata) w.keep.starts.allocate(1, std::max(ndata, 1), 0);
  if (!w.keep.design_eq.allocated() || w.keep.design_eq.size() < last_pos)
    w.keep.design_eq.allocate(1, std::max<int64_t>(last_pos, 1), 0);
  for (int32_t rr = 1; rr <= ndata; ++rr) w.keep.starts(rr) = static_cast<int64_t>(w.kyxz) + rows.start.get(rr) + 1;
  for (int64_t p = static_cast<int64_t>(w.kyxz) + 1; p <= last_pos; ++p) w.keep.design_eq(p) = rows.eq.get(p);
  const CView1<double> xvals(w.wspace.data(), w.wspace.size());
  const CView1<int32_t> ixv(w.keep.design_eq.data(), last_pos);
  const CView1<int64_t> startv(w.keep.starts.data(), ndata);
  View1<double> vbuf = View1<double>(work3.data(), std::max(nwv, 1));
  View1<double> ubuf = View1<double>(work3.data() + std::max(nwv, 1), std::max(nwv, 1));
  View1<double> resid(m.resid.data(), std::min<int64_t>(m.resid.rows(), ndata));
  const View2<const int32_t> eqorder(w.ktab.data(), 2, neq);

  if (!(e(5) == 3 && k > 100)) {
    int64_t record = 1;
    for (int32_t s = 1; s <= nsect; ++s) {
      const int32_t col = sect(3, s);
      const int32_t ps = sect(2, s);
      const int32_t code = col >= 1 && col <= nstruc ? v.struc(3, col) : -1;
      working_variables::SectionArgs sa;
      sa.x = xvals;
      sa.ix = ixv;
      sa.start = startv;
      sa.first = record;
      sa.count = sect(1, s) / ntr;
      sa.solutions = CView1<double>(m.soln.data(), n64);
      sa.neq = neq;
      sa.univariate = code == 0 && v.nspat <= 1 && ntr == 1;
      sa.ref = scale >= 1 ? wv_of(scale) : 0;
      sa.section_col = ps >= 1 ? wv_of(ps) : 0;
      sa.gamma_ps = ps >= 1 ? gamma(ps) : 1.0;
      if (!sa.univariate) {
        // Structured sections take the record-block path over the record list.
        if (!ecode::lbwvll.allocated() || ecode::lbwvll.size() < 2 * static_cast<int64_t>(ndata)) {
          int32_t len = ecode::lbwvll.allocated() ? static_cast<int32_t>(ecode::lbwvll.size()) : 0;
          if (growll("LBWVLL", ecode::lbwvll, 0, len, 2 * ndata) != 0) {
            return stop(2200);
          }
          ecode::llbwvll = len;
        }
        int32_t rec_inuse = 0;
        int32_t rec_alloc = static_cast<int32_t>(ecode::lbwvll.size());
        working_variables::BlockSectionArgs bs;
        bs.x = xvals;
        bs.ix = ixv;
        bs.start = startv;
        bs.first = record;
        bs.count = sect(1, s) / ntr;
        bs.solutions = CView1<double>(m.soln.data(), n64);
        bs.neq = neq;
        bs.nwv = nwv;
        bs.ref = sa.ref;
        bs.section_col = sa.section_col;
        bs.gamma_ps = sa.gamma_ps;
        bs.cnv = &linklists::cnv;
        bs.records = &ecode::lbwvll;
        bs.rec_inuse = &rec_inuse;
        bs.rec_allocated = &rec_alloc;
        bs.f0 = col;
        bs.nspat = std::max(v.nspat, 1);
        bs.last_block = e(5) != 2;
        bs.s.struc = struc;
        bs.s.srec = st.srec;
        bs.s.prec = st.prec;
        bs.s.work = st.work;
        bs.s.known = st.known;
        bs.s.gamma = cv(gamma);
        bs.s.wvcol = cv(wv_of);
        bs.cross = ai;
        bs.xdw = xdw;
        bs.eqorder = eqorder;
        bs.residuals = resid;
        bs.u = ubuf;
        const int32_t rc = working_variables::block_section(bs);
        ecode::llbwvll = rec_alloc;
        ecode::lenwvs = rec_inuse;
        if (rc != 0) {
          return fail(bs.fault);
        }
        record += bs.count;
        continue;
      }
      sa.nwv = nwv;
      sa.scale = (code == 0 && v.struc(4, col) < 1 && ps >= 1) ? 1.0 / gamma(ps) : 1.0;
      sa.cnv = &linklists::cnv;
      sa.cross = ai;
      sa.xdw = xdw;
      sa.eqorder = eqorder;
      sa.residuals = resid;
      sa.v = vbuf;
      sa.u = ubuf;
      if (working_variables::univariate_section(sa) != 0) {
        return fail(sa.fault);
      }
      record += sa.count;
    }
  }
  if (e(5) == 2) {
    std::fill(m.vsoln.data(), m.vsoln.data() + neq, 0.0);
    return exit();
  }
  {
    int32_t wfault = 0;
    if (working_variables::w6vwvc(linklists::cnv, xdw, nwv, nfactp, cview(t.flevp), cv(term_group),
                                  cview(v.tyfact), 0, struc, View1<double>(work1.data(), std::max(nwv, 1)),
                                  wfault) != 0) {
      return fail(wfault);
    }
  }

  // 56. The AI matrix and the inverse elements.
  ai::AiMatrix am;
  am.store = &store;
  am.ends = CView1<int64_t>(w.rowptr.data(), n64);
  am.pivots = CView1<double>(m.vsoln.data(), n64);
  am.order = order;
  am.partners = ab.invmap;
  am.exchanges = ab.exchanges;
  am.xdw = xdw;
  am.ai = ai;
  am.nwv = nwv;
  am.diagnostic = flags.detail;
  am.unit = e(19);
  am.w = View1<double>(w2part(4), n64);
  am.marker = ints.take(n64);
  am.sig = ints.take(ndense);
  if (!ints.fits()) return stop(kFaultSpace);
  ai::w6vwva_ai(am);
  if (ended(am.fault)) return;
  const int32_t cols = std::max(1, std::min<int32_t>(e(57), 24));
  ai::InverseElements ie;
  ie.store = &store;
  ie.ends = View1<int64_t>(w.rowptr.data(), n64);
  ie.vsoln = View1<double>(m.vsoln.data(), n64);
  ie.order = order;
  ie.partners = ab.invmap;
  ie.exchanges = ab.exchanges;
  ie.threads = e(57);
  ie.nodes = e(61) != 1;  // the supernode switch turns the inverse pass's nodes off too
  ie.diagnostic = flags.detail;
  ie.unit = e(19);
  ie.w = View1<double>(w2part(5), n64);
  ie.scratch = View1<double>(w2part(6), n64);
  ie.rbuf = View1<double>(w2part(7), n64);
  ie.work = View2<double>(w2part(8), n64, cols);
  ie.iwork = ints.take(3 * n64);
  ie.ibuf = ints.take(2 * n64);
  if (!ints.fits()) return stop(kFaultSpace);
  ai::w6vwva_inverse(ie);
  if (ended(ie.fault)) return;
  w.keep.store_count = store.count;

  // 57. AI scaling.
  const bool scale_fixed = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed;
  iteration_likelihood::scale_ai(ai, nwv, scale_fixed, m.sigma2);
  if (e(5) == 3) {
    std::fill(m.ai.data(), m.ai.data() + npacked, 0.0);
    return exit();
  }

  // 58. Scores.
  View1<double> sc(score.data(), std::max(nwv, 1));
  std::fill(sc.data(), sc.data() + sc.size(), 0.0);
  scores::InverseStore ci;
  ci.store = &store;
  ci.ends = CView1<int64_t>(w.rowptr.data(), n64);
  scores::ScgArgs sg;
  sg.score = sc;
  sg.wvcol = cv(wv_of);
  sg.nterms = nfactp;
  sg.term_size = cview(t.flevp);
  sg.term_group = cv(term_group);
  sg.term_code = cview(v.tyfact);
  sg.gamma = cv(gamma);
  sg.trace = cv(gtrace);
  sg.vsoln = View1<double>(m.vsoln.data(), n64);
  sg.neq = neq;
  sg.st = st;
  sg.ci = ci;
  sg.work = swork;
  sg.debug = flags.detail;
  sg.unit = e(19);
  if (scores::w6vscg(sg) != 0) {
    return fail(sg.fault);
  }
  {
    const int64_t ms_need = std::max<int64_t>(w.rowptr(neq) - w.rowptr(ndense), 1) + 1;
    if (!w.keep.reals.allocated() || w.keep.reals.size() < ms_need + store.dsize + n64 + 1)
      w.keep.reals.allocate(1, ms_need + store.dsize + n64 + 1, 0.0);
    double* kr = w.keep.reals.data();
    scores::ScrArgs sr;
    sr.score = sc;
    sr.wvcol = cv(wv_of);
    sr.gamma = cv(gamma);
    sr.gtype = cv(gtype);
    sr.trace = cv(gtrace);
    sr.x = xvals;
    sr.ix = ixv;
    sr.start = startv;
    sr.nsect = nsect;
    sr.sections = cv2(sect);
    sr.st = st;
    sr.ndims = std::max(v.nspat, 1);
    sr.ntraits = ntr;
    sr.missing = missing;
    sr.q = e(9);
    sr.h1 = r(9);
    sr.ci = ci;
    sr.neq = neq;
    sr.md = View1<double>(kr, std::max<int64_t>(store.dsize, 1));
    sr.ms = View1<double>(kr + std::max<int64_t>(store.dsize, 1), ms_need);
    sr.avec = View1<double>(kr + std::max<int64_t>(store.dsize, 1) + ms_need, n64);
    sr.elist = ints.take(n64);
    sr.flags = ints.take(n64);
    if (!ints.fits()) return stop(kFaultSpace);
    sr.debug = flags.detail;
    sr.unit = e(19);
    if (scores::w6vscr(sr) != 0) {
      return fail(sr.fault);
    }
  }

  // 59. Around the scale parameter, then the update.
  const int32_t s_wv = scale >= 1 ? wv_of(scale) : 0;
  if (s_wv >= 1) iteration_likelihood::adjust_around_scale(ai, sc, nwv, s_wv, m.sigma2, e(58), r(19));
  if (nsect + ntr > 2 && scale >= 1) gcon(scale) = iteration_likelihood::kFixed;
  if (!w.keep.gamprev.allocated() || w.keep.gamprev.size() < np) {
    w.keep.gamprev.allocate(1, std::max(np, 1), 0.0);
    for (int32_t i = 1; i <= np; ++i) w.keep.gamprev(i) = gamma(i);
  }
  const int32_t mm = std::max(nwv, 1);
  View1<double> upd = work1;
  int64_t used = 0;
  auto piece = [&](int64_t n) {
    View1<double> p(upd.data() + used, std::max<int64_t>(n, 1));
    std::fill(p.data(), p.data() + p.size(), 0.0);
    used += std::max<int64_t>(n, 1);
    return p;
  };
  const int64_t np_ai = static_cast<int64_t>(mm) * (mm + 1) / 2;
  update::UpdateContext uc;
  uc.n = np;
  uc.m = nwv;
  uc.gamma = gamma;
  uc.tgamma = gtype;
  uc.rgmstr = gcon;
  uc.gamlink = ints.take(np);
  const View1<int32_t> aimap_ints = ints.take(2 * static_cast<int64_t>(std::max(np, mm)));
  if (!ints.fits()) return stop(kFaultSpace);
  uc.gamcoef = piece(np);
  for (int32_t i = 1; i <= np; ++i) uc.gamcoef(i) = 1.0;
  uc.gamlower = piece(np);
  uc.aimap = View2<int32_t>(aimap_ints.data(), 2, std::max(np, mm));
  for (int32_t i = 1; i <= np; ++i) uc.aimap(1, i) = wv_of(i);
  for (int32_t i = 1; i <= nwv; ++i) uc.aimap(2, i) = param_of(i);
  uc.ai = ai;
  uc.score = sc;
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
  uc.updctl = View1<int32_t>(cc.block(36), 4);
  uc.iteration = k;
  uc.stepsz = c.stepsz;
  uc.progress = r(18);
  uc.emctl = e(33);
  uc.excluded = (nsect == 1 && scale >= 1 && gcon(scale) < 4) ? scale : 0;
  uc.debug = flags.detail ? 1 : 0;
  uc.unit = e(19);
  uc.ifault = m.ifault;
  uc.us_counter = w.keep.us_counter;
  if (static_cast<int64_t>(used) > upd.size() || !ints.fits()) {
    return stop(kFaultSpace);
  }
  update::w6vupd(uc);
  c.stepsz = uc.stepsz;
  w.keep.us_counter = uc.us_counter;
  r(20) = uc.param_count;
  if (uc.ifault != 0) fault(uc.ifault);

  // 60. A term-level scale placeholder leaves the AI matrix.
  e(48) = 0;
  if (scale >= 1 && scale <= nfactp && s_wv >= 1) {
    e(48) = s_wv;
    gamma(scale) = 0.0;
    iteration_likelihood::remove_packed_row(ai, nwv, s_wv);
    nwv -= 1;
    m.nwv = nwv;
  }
  for (int32_t i = 1; i <= np && i <= m.nextvp.size(); ++i) m.nextvp(i) = gamma(i);
  e(16) = static_cast<int32_t>(std::min<int64_t>(w.lenx - top.free(), INT32_MAX));
  e(23) = uc.largest_change;
  e(25) = uc.pass_count;
  e(17) = 0;
  for (int32_t i = 1; i <= np && i <= m.score.size(); ++i) m.score(i) = 0.0;
  return exit();
}

}  // namespace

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
