#include "engine/fit/reml_iteration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/ai/ai_matrix.h"
#include "engine/ai/inverse_elements.h"
#include "engine/ai/kept_working_variables.h"
#include "engine/ai/record_working_variables.h"
#include "engine/ai/g_working_variables.h"
#include "engine/ai/multivariate_working_variables.h"
#include "engine/model/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/assembly.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/equation_order_file.h"
#include "engine/equations/dense_absorber.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/equations/iterative_solver.h"
#include "engine/equations/ordering_setup.h"
#include "engine/equations/prediction_absorb.h"
#include "engine/fit/ai_iteration.h"
#include "engine/fit/em_copies.h"
#include "engine/fit/iteration_likelihood.h"
#include "engine/fit/iteration_listing.h"
#include "engine/fit/record_vectors.h"
#include "engine/fit/trait_patterns.h"
#include "engine/inference/kr_work_matrix.h"
#include "engine/inference/outlier_statistics.h"
#include "engine/model/control.h"
#include "engine/model/control_entries.h"
#include "engine/model/core_messages.h"
#include "engine/model/data_record.h"
#include "engine/model/diagnostic_output.h"
#include "engine/model/fault_codes.h"
#include "engine/model/fit_bundle.h"
#include "engine/model/listings.h"
#include "engine/model/model_record.h"
#include "engine/model/module_data.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_var_store.h"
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

// The known store's entry at the record weights' place holds the banded blocks of ordinal
// thresholds (storage form 3), not per-record weights.
bool weights_are_thresholds(const known_arrays::known_s& known, int64_t loc) {
  for (int64_t k = 1; k <= known.locainv.cols(); ++k)
    if (known.locainv(2, k) == known_arrays::form::kThresholds && known.locainv(3, k) == loc) return true;
  return false;
}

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
  TopCarver() = default;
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
  double* base_ = nullptr;
  int64_t top_ = 0;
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

// How a stage leaves the iteration.
enum class Outcome {
  next,     // on to the next stage
  finish,   // the call ends: the control entries go back and the exit fault is settled
  fatal,    // a fatal message ends the call without the copy-back
  restart,  // constraint equations moved: the call runs again
};

// One call of the iteration: its records, the sizes it reads once, and what one stage leaves for
// the next. Each stage is a member that returns how the iteration goes on.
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
  int32_t neq = 0, ndata = 0, ntr = 1, nfactp = 0, np = 0, nstruc = 0, nsect = 0, nknown = 0;
  int32_t ndense = 1;
  int64_t n64 = 0;
  int32_t scale = 0;   // the scale parameter
  int32_t nwv = 0;
  int64_t msize = 0;
  double missing = 0.0;
  // Lagrangian restart: the count of the previous attempt of this call (-1 on the first), and
  // what this attempt leaves for the next.
  int32_t lagrangian_prev = -1;
  bool restart = false;
  int32_t lagrangian_count = 0;

  // Work carved for the call.
  TopCarver top;
  IntCarver ints;
  View1<double> kldet, sldet, gtrace, gammax, ai_copy, forms, score, dgwk;
  View1<double> work1, work2, work3, wk2;
  scores::ScoreWork swork;
  View1<int32_t> wv_of, param_of, term_group;
  // Structure orders: the largest of a scored structure, of any, and their sum.
  int64_t dmax = 0, dall = 1, dsum = 0;
  int64_t gscratch_n = 0;

  // Parameters and structures.
  View1<double> gamma;
  View1<int32_t> gcon, gtype;
  View2<int32_t> sect;
  View2<const int32_t> struc;
  scores::Structures st;
  // Column indexes of sparse known matrices, rebuilt by every pass over a matrix.
  structure_rows::KnownIndexes known_indexes;
  bool new_order = false;
  bool xfa_equations = false;  // the G-inverses hold factor equations of an extended FA structure
  bool ordered = false;        // this call formed or restored a new order
  // Multivariate records: the patterns of present traits and their inverse blocks.
  trait_patterns::Store tps;
  trait_patterns::Patterns tpv;
  // Record weights of a multi-dimensional residual: their square roots, in the structure work
  // vector from word wbase + 1 (0: none), and the sum of the logs of the positive weights.
  int64_t wbase = 0;
  View1<double> wsqrt;
  double wlog = 0.0;

  // The equations.
  mme::OrderPairs order;
  mme::Store store;
  mme::DesignRows rows;
  View1<int64_t> keys;
  mme::Absorption ab;
  inference::kr_capture kr;  // the final pass's sums of squares for the Kenward-Roger array
  mme::XfaZeroColumns xfa_zero;  // trait equations dropped by factor-analytic substitutions
  int32_t missing_records = 0;
  double loglik = 0.0;  // log-determinant terms gathered so far
  double ypy = 0.0;
  double yry = 0.0;  // the response's own weighted sum of squares, before absorption
  int32_t nedf = 0;

  // Record working variables: the list of their products and the design by record.
  int32_t xdw_inuse = 0, xdw_free_head = 0, xdw_free_count = 0, xdw_alloc = 0;
  working_variables::XdwList xdw;
  int64_t npacked = 0;
  View1<double> ai_packed;
  CView1<double> xvals;
  CView1<int32_t> ixv;
  CView1<int64_t> startv;
  View1<double> scores_wv;

  Iteration(iteration_seam::iteration_args& args)
      : a(args), m(*args.rs.mres), c(*args.rs.control), w(args.work), t(args.inter), v(args.var),
        known(args.known), k(args.k), ints(args.work.keep.ints) {}

  double& r(int32_t i) { return w.rctl(i); }
  int32_t& e(int32_t i) { return cc(i); }
  // Pair work and vectors of n words for the ordering, the absorber and the inverse pass come
  // from work2, laid out in n-word parts.
  double* w2part(int32_t part) const { return work2.data() + part * n64; }

  int32_t fault(int32_t code) {
    if (m.ifault == 0) m.ifault = code;
    return m.ifault;
  }
  // Ends the call with fault `code`.
  Outcome stop(int32_t code) {
    fault(code);
    return Outcome::finish;
  }
  // After a called routine: a fatal message ends the call without the copy-back, a fault with the
  // fault.
  Outcome after(int32_t code) {
    if (error_handler_type::einfo.fatal) return Outcome::fatal;
    return code == 0 ? Outcome::next : stop(code);
  }
  // After a called routine failed: a fatal message ends the call without the copy-back, any other
  // failure with the routine's fault.
  Outcome fail(int32_t code) { return error_handler_type::einfo.fatal ? Outcome::fatal : stop(code); }

  void run();
  void exit();

  // The stages, in the order run() takes them.
  Outcome enter();
  Outcome carve_vectors();
  Outcome number_working_variables();
  Outcome carve_work();
  Outcome module_lists();
  Outcome keep_known_room();
  Outcome check_model();
  Outcome carve_score_work();
  Outcome structures();
  Outcome trait_pattern_forms();
  Outcome record_weights();
  Outcome open_store();
  Outcome assemble();
  void bind_rows();
  Outcome kr_keep_ssp();
  Outcome insert_ginverses();
  Outcome iterative_solution();
  Outcome order_equations();
  Outcome absorb();
  Outcome kr_derivatives();
  Outcome predict_rows();
  Outcome residual_df();
  Outcome g_working_variables();
  Outcome likelihood();
  Outcome record_working_variables();
  Outcome outlier_statistics();
  Outcome ai_and_inverse();
  Outcome scale_ai();
  Outcome scores_of_parameters();
  Outcome update_parameters();
  Outcome random_outliers_after_update();
  // The diagnostic listing between the stages.
  Outcome list_entry();
  Outcome list_structures();
  Outcome list_ginverses();
  Outcome list_order();
  Outcome list_absorbed();
  Outcome list_ai();
  Outcome list_ai_absorbed();
  Outcome list_scores();
  Outcome list_update();
  bool unit19() { return e(ctl::kListingUnit) == lumexa::kDiagnosticUnit; }

  // Argument builders.
  varstruct::VvsfArgs structure_args();
  mme::AssemblyArgs assembly_args(int32_t s, int32_t record);
  mme::GinvArgs ginverse_args(int32_t* factor_flag);
  mme::Absorption absorption_args();
  working_variables::WvgArgs g_wv_args(int32_t* inuse, int32_t* allocated, double* logdet);
  working_variables::SectionArgs section_args(int32_t s, int64_t record, View1<double> vbuf, View1<double> ubuf,
                                              View1<double> resid, View2<const int32_t> eqorder);
  working_variables::BlockSectionArgs block_section_args(const working_variables::SectionArgs& sa, int32_t col,
                                                         int32_t* rec_inuse, int32_t* rec_alloc);
  Outcome record_section(int32_t s, int64_t& record, View1<double> vbuf, View1<double> ubuf, View1<double> resid,
                         View2<const int32_t> eqorder);
  Outcome multivariate_section(int32_t s, int64_t& record, const working_variables::SectionArgs& sa);
  bool grow_record_list();
  ai::AiMatrix ai_matrix_args();
  ai::InverseElements inverse_args();
  scores::ScgArgs g_score_args(const scores::InverseStore& ci);
  scores::ScrArgs residual_score_args(const scores::InverseStore& ci, int64_t ms_need);
};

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
  scale = ai_iteration::scale_parameter(nsect, nsect >= 1 ? sect(2, 1) : 0, nfactp, cv(gtype), cv(gamma), gcon);
  for (int32_t s = 1; s <= nstruc; ++s) {
    dall = std::max<int64_t>(dall, v.struc(1, s));
    dsum += std::max(v.struc(1, s), 0);
    if (v.struc(2, s) >= 1 && v.struc(3, s) >= 1) dmax = std::max<int64_t>(dmax, v.struc(1, s));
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
  if (!ecode::xdwwll.allocated()) {
    const int32_t lx = static_cast<int32_t>(std::min<int64_t>(ai_iteration::xdww_length(ndata, neq, nwv), INT32_MAX));
    int32_t len1 = 0, len2 = 0;
    const bool ok1 = growll("XDWWLL", ecode::xdwwll, 0, len1, std::max(lx, 1)) == 0;
    const bool ok2 = growll("LBWVLL", ecode::lbwvll, 0, len2, std::max(lx / 2, 1)) == 0;
    if (!ok1 || !ok2) {
      w6verror("Unable to allocate internal workspace.Try reducing the amount of workspace requested via the "
               "workspace and pworkspace options to free up some memory",
               3);
      return stop(fault_codes::kListAllocation);
    }
    ecode::lxdwwll = len1;
    ecode::llbwvll = len2;
    if (flags.detail)
      lumexa::diagnostic_output() << "ALLOCATE 3 lots of " << len1 << " for WV LL processing\n";
  }
  ecode::ldggiu = static_cast<int32_t>(std::min<int64_t>(linklists::lencnv, INT32_MAX));
  return Outcome::next;
}

// Known matrices of form 7 keep room at the top.
Outcome Iteration::keep_known_room() {
  int64_t reserve7 = 0;
  for (int32_t i = 1; i <= nknown; ++i)
    if (known.locainv(2, i) == 7) reserve7 = std::max<int64_t>(i, known.locainv(1, i));
  top.lower_to(top.free() - reserve7);
  if (top.free() - 1 <= 5 * n64) return stop(fault_codes::kSpace);
  return Outcome::next;
}

// What this build cannot fit yet, the first iteration's term marks, and the section floors.
Outcome Iteration::check_model() {
  r(ctl::real::kRhoMax) = ai_iteration::confine_r7(r(ctl::real::kRhoMax));
  if (k < 2) {
    ai_iteration::tag_equations_by_term(order, nfactp, cview(t.flevp), cview(v.tyfact));
    if (!ecode::lecode.allocated()) ecode::lecode.allocate(5, 1, 0.0);
    ecode::dimlecode = 1;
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
    for (int64_t i = 1; i <= struc.rows(); ++i) gstruc((ngs - 1) * struc.rows() + i) = struc(i, s);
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
    for (int32_t s = 1; s <= nsect; ++s)
      if (sect(3, s) + 1 >= 1 && sect(3, s) + 1 <= nstruc) patterned(sect(3, s) + 1) = 1;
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
  return vs;
}

// Variance structures: their blocks come off the top of the free area.
Outcome Iteration::structures() {
  varstruct::VvsfArgs vs = structure_args();
  varstruct::w6vvsf(vs);
  if (error_handler_type::einfo.fatal) return Outcome::fatal;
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
  return Outcome::next;
}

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
  return Outcome::next;
}

mme::AssemblyArgs Iteration::assembly_args(int32_t s, int32_t record) {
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
  as.known_indexes = st.known.indexes;
  // Scratch of the general form: n + nrec + d reals, 2n + 1 + nrec + d + (sum of orders) integers.
  const int64_t sreal = n64 + as.nrec + dall + 1;
  if (!w.keep.reals.allocated() || w.keep.reals.size() < sreal) w.keep.reals.allocate(1, sreal, 0.0);
  as.scratch = View1<double>(w.keep.reals.data(), sreal);
  as.iscratch = ints.take(2 * n64 + 2 + as.nrec + dall + dsum);
  if (ntr > 1) {
    // Units of ntr trait records: the section's records are all its data values.
    as.ntraits = ntr;
    as.nrec = sect(1, s);
    as.trait_col = sect(3, s) + 1;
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
  in.struc = struc;
  in.srec = st.srec;
  in.prec = st.prec;
  in.work = st.work;
  in.known = st.known;
  in.area = area;
  in.area_pos = area.data() - st.work.data() + 1;
  int32_t pfault = 0;
  if (trait_patterns::form_patterns(in, tps, pfault) != 0) {
    if (pfault == fault_codes::kRowsUnreadable)
      w6verror(" Multivariate records need a residual of units crossed with a structure across the traits", 3);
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
    const int32_t code = struc(3, sect(3, s));
    correlated = code < 0 && -code <= known.locainv.cols() && known.locainv(2, -code) != known_arrays::form::kPerRecord;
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
      if (as.status == mme::kStatusRowsUnreadable)
        w6verror(" Residual structures of this kind are not yet available in this version of the engine", 3);
      return stop(as.status);
    }
    missing_records += as.skipped;
    record += as.nrec;
    if (flags.detail && (s % nsect < 2 || store.count > store.capacity / 110))
      iteration_listing::store_use(true, s, record - 1, store.count, store.capacity);
  }
  if (flags.timing) w6vtme(e(ctl::kListingUnit), " C formed");
  if (flags.timing && flags.detail) {
    iteration_listing::store(" SSPD ", store);
    iteration_listing::values("", {double(store.count), double(store.capacity), double(neq)});
  }
  if (ntr > 1) loglik += tps.logdet;
  // R = W^-1/2 S W^-1/2: log|R| = log|S| - sum log w.
  if (wbase > 0) loglik -= wlog;
  if (store.dense(1) < 1e-10) w6verror("There is no Variance: Job may fail.", 1);
  yry = store.dense(1);
  return Outcome::next;
}

mme::GinvArgs Iteration::ginverse_args(int32_t* factor_flag) {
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
  gi.known_indexes = st.known.indexes;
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
  const View1<int32_t> terms = ints.take(n64);
  if (!ints.fits() || work2.size() < 4 * n64 + 1) return stop(fault_codes::kSpace);
  for (int32_t q = 1; q <= neq; ++q) terms(q) = order.first(q);
  mme::IterativeSolve is;
  is.store = &store;
  is.term_sizes = cview(t.flevp);
  is.term_links = cview(v.tyfact);
  is.term_groups = cv(term_group);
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
    if (order.first(q) == 0 && terms(q) > 0) order.set_first(q, -terms(q));
  nedf = is.nedf;
  m.nedf = is.nedf;
  m.sigma2 = is.sigma2;
  if (m.ai.allocated()) std::fill(m.ai.data(), m.ai.data() + m.ai.size(), 0.0);

  bind_rows();
  const int64_t last_pos = static_cast<int64_t>(w.kyxz) + w.lyxz;
  if (!w.keep.design_eq.allocated() || w.keep.design_eq.size() < last_pos)
    w.keep.design_eq.allocate(1, std::max<int64_t>(last_pos, 1), 0);
  for (int64_t p = static_cast<int64_t>(w.kyxz) + 1; p <= last_pos; ++p) w.keep.design_eq(p) = rows.eq.get(p);
  const CView1<double> x(w.wspace.data(), w.wspace.size());
  const CView1<int32_t> ix(w.keep.design_eq.data(), last_pos);
  const CView1<double> sol(m.soln.data(), n64);
  const int64_t nres = m.resid.allocated() ? std::min<int64_t>(m.resid.rows(), ndata) : 0;
  for (int32_t rr = 1; rr <= nres; ++rr) {
    const int64_t p = static_cast<int64_t>(w.kyxz) + rows.start.get(rr) + 1;
    if (p < 1 || p > last_pos) continue;
    const double y = x(p);
    m.resid(rr, 1) = y == missing ? missing : y - working_variables::w6vybr(x, ix, sol, neq, p);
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
  const mme::OrderFileSizes sizes{ndense, neq, nfactp, mme::order_file_sparse_start(ndense, avail), avail};
  const bool order_file = mme::order_file_applies(e(ctl::kOrderFile), e(ctl::kScratchUnit), neq, flags.detail);
  bool restored = false;
  if (rebuild && order_file && !xfa_equations && e(ctl::kEqorder) < 7) {
    restored = mme::read_order_file(mme::kOrderFileName, sizes, order);
    if (restored) keys(0) = -1;
  }
  ordered = rebuild;
  if (rebuild && !restored) {
    keys(0) = -1;
    if (e(ctl::kEqorder) >= 7) {
      mme::w6vmetis();
      return Outcome::fatal;
    }
    // The ordering works on a copy; only the equations by position come back, so the term marks
    // in the first parts stay. Its cell pool is the store's unused cells.
    const int64_t pool_cells = store.capacity - store.count;
    if (pool_cells < std::max<int64_t>(2 * store.count, 3 * msize)) {
      w6verror(ai_iteration::kReorderSpaceText, 3);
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
    mme::OrderingInput oi;
    oi.vals = cv(store.vals);
    oi.links = store.links;
    oi.cells = store.count;
    oi.ndense = ndense;
    oi.n = neq;
    oi.term_sizes = cview(t.flevp);
    oi.term_codes = cview(v.tyfact);
    oi.struc = struc;
    oi.method = e(ctl::kEqorder);
    oi.block_offset = e(ctl::kCrossedOffset);
    oi.block_levels1 = e(ctl::kCrossedLevels1);
    oi.block_levels2 = e(ctl::kCrossedLevels2);
    oi.diagnostic = flags.timing;
    mme::w6veorb(oi, ow, copy, ofault);
    if (ofault != 0) {
      // A pool too small for the graph and its fill is a workspace shortage.
      if (ofault == fault_codes::kSpace || ofault == fault_codes::kOrderingPool) {
        w6verror(ai_iteration::kReorderSpaceText, 3);
        return stop(fault_codes::kSpace);
      }
      return stop(ofault);
    }
    for (int32_t p = 1; p <= neq; ++p) order.set_second(p, copy.second(p));
    if (order_file) mme::write_order_file(mme::kOrderFileName, sizes, order);
  }
  w.ictl(ctl::kStoredOrder) = e(ctl::kStoredOrder);
  m.sigma2 = ai_iteration::preset_sigma2(nsect, ntr, scale >= 1 ? gcon(scale) : 0, scale >= 1 ? gamma(scale) : 1.0,
                                         m.sigma2);
  if (new_order) keys(0) = -1;
  return Outcome::next;
}

mme::Absorption Iteration::absorption_args() {
  mme::Absorption b;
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
  e(ctl::kDumpC) = ab.dump_c;
  if (error_handler_type::einfo.fatal) return Outcome::fatal;
  if (ab.lagrangian_swaps > 0) {
    // Constraint equations met out of order: the absorber has moved them; the call starts again
    // with the pattern rebuilt while the count falls.
    if (lagrangian_prev < 0 || ab.lagrangian_swaps < lagrangian_prev) {
      keys(0) = -1;
      lagrangian_count = ab.lagrangian_swaps;
      return Outcome::restart;
    }
    w6verror(" Lagrangian Equation order issue was not fixed.", 3);
    m.ifault = fault_codes::kLagrangianOrder;
    return Outcome::fatal;
  }
  m.det = ab.logdet;
  m.nsing = ab.nsing;
  if (ab.fault != 0) return stop(ab.fault);
  if (!xfa_zero.empty()) mme::xfa_recover_solutions(xfa_zero, cv(gamma), ab.soln);
  ypy = store.dense(1);
  if (ypy < 1e-10) w6verror("There is no Residual variance: Job may fail.", 1);
  // y'Py is the response's sum of squares less what the equations absorb: when it is a tiny share
  // of it (a response far from zero against its spread), cancellation has eaten its digits.
  // Said once, on the final pass.
  if (e(ctl::kFinalPass) == 1 && ypy >= 1e-10 && yry > 1e6 * ypy)
    w6verror("Digits of the residual sum of squares were lost to cancellation (a response far from zero against "
             "its spread): the likelihood and variances may be imprecise; centre or rescale the response",
             2);
  if (e(ctl::kWorkingVariate) == 1) {
    std::fill(ab.pivots.data(), ab.pivots.data() + neq, 0.0);
    return Outcome::finish;
  }
  return Outcome::next;
}

// Kenward-Roger work of the final pass: the sums of squares before the G-inverses join, then the
// derivative array from them and the factor. A failure never ends the pass: entry 42 goes to 0
// (too large) or to its negative (no room, or a structure without an algebraic derivative).
Outcome Iteration::kr_keep_ssp() {
  if (e(ctl::kFinalPass) != 1 || e(ctl::kKenwardRoger) < 1) return Outcome::next;
  const bool too_large = int64_t{neq} >= inference::kKrMaxOrder ||
                         !inference::kr_within_workspace(inference::kr_pass_words(neq, ndense), w.lenx);
  if (too_large || !inference::kr_residual_plain(v)) {
    if (too_large) {
      w6verror(" Failed to allocate workspace for calculation of Denominator ", 1);
      w6verror("                 Degrees of Freedom by algebraic derivatives. ", 1);
      e(ctl::kKenwardRoger) = 0;
      w.ictl(ctl::kKenwardRoger) = 0;
    } else {
      w6verror("Algebraic derivatives for denominator df not available.", 1);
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
    md.struc = st.struc;
    md.srec = st.srec;
    md.prec = st.prec;
    md.work = st.work;
    md.known = st.known;
    status = inference::w6vkad(kr, f, md, View1<double>(&known.ainv(k0), (nwv + 1) * a));
  }
  inference::kr_capture().b.swap(kr.b);
  if (status != 0) {
    e(ctl::kKenwardRoger) = -e(ctl::kKenwardRoger);
    w6verror(status == inference::kKrUnsupported ? "Algebraic derivatives for denominator df not available."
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
  predict_arrays::absorb_rows(*ps, pr);
  return Outcome::next;
}

// Residual degrees of freedom. (The working-variable space test is not applied: the absorber
// keeps its factor inside the coefficient store and reports its own shortage, and the lists live
// outside the workspace.)
Outcome Iteration::residual_df() {
  // Multi-trait records without weight left the patterns as missing traits do.
  const auto dropped = static_cast<int32_t>(ntr > 1 ? tps.dropped : 0);
  nedf = iteration_likelihood::base_residual_df(ndata, missing_records + dropped, e(ctl::kWeightsCount), ntr, false,
                                                r(ctl::real::kWeightsH1), 0.0);
  View1<int32_t> row3 = ints.take(std::max(nstruc, 1));
  if (!ints.fits()) return stop(fault_codes::kSpace);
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
  return Outcome::next;
}

working_variables::WvgArgs Iteration::g_wv_args(int32_t* inuse, int32_t* allocated, double* logdet) {
  working_variables::WvgArgs wg;
  wg.list = &linklists::cnv;
  wg.inuse = inuse;
  wg.allocated = allocated;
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
  wg.logdet = logdet;
  wg.prec = st.prec;
  wg.known = st.known;
  wg.xfa_zero = &xfa_zero;
  return wg;
}

// Log-determinants and the G working variables.
Outcome Iteration::g_working_variables() {
  loglik += m.det;
  r(ctl::real::kLogdetC) = m.det;
  r(ctl::real::kLogdetR) = loglik - m.det;
  if (flags.detail) iteration_listing::values("LogL", {double(k), double(nedf), loglik, m.det, loglik - m.det, 0.5 * wlog});
  const int64_t dggiu = ai_iteration::dggiu_length(nwv, neq, ecode::lls_mult > 0.0 ? ecode::lls_mult : 1.0);
  if (dggiu >= ecode::ldggiu || !linklists::cnv.allocated() || linklists::cnv.size() < n64 + 1) {
    int32_t len = linklists::cnv.allocated() ? static_cast<int32_t>(linklists::cnv.size()) : 0;
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(dggiu, n64 + 1), INT32_MAX));
    if (growll("DGGIU ", linklists::cnv, 0, len, want) != 0) return stop(fault_codes::kGListGrowth);
    linklists::lencnv = len;
    ecode::ldggiu = len;
  }
  for (int32_t i = 1; i <= neq; ++i) linklists::cnv(i) = tylinklist::linklist_cell();
  int32_t cnv_inuse = neq;
  int32_t cnv_alloc = static_cast<int32_t>(linklists::cnv.size());
  double g_logdet = 0.0;
  working_variables::WvgArgs wg = g_wv_args(&cnv_inuse, &cnv_alloc, &g_logdet);
  const int32_t wvg_status = working_variables::w6vwvg(wg);
  linklists::lencnv = cnv_alloc;
  ecode::ldggiu = cnv_alloc;
  if (error_handler_type::einfo.fatal) return Outcome::fatal;
  if (wvg_status != 0) return stop(wg.fault);
  loglik += g_logdet;
  if (flags.detail) iteration_listing::values("DGGIU uses ", {double(cnv_inuse), double(cnv_alloc)});
  return Outcome::next;
}

// The REML log-likelihood and its acceptance.
Outcome Iteration::likelihood() {
  const iteration_likelihood::ScaleMode mode =
      iteration_likelihood::scale_mode(nsect, ntr, scale >= 1 ? gcon(scale) : 0);
  double sigma2 = m.sigma2;
  const double L = iteration_likelihood::reml_loglik(loglik, ypy, nedf, mode, sigma2);
  r(ctl::real::kLogdetG) = loglik - r(ctl::real::kLogdetC) - r(ctl::real::kLogdetR);
  m.sigma2 = sigma2;
  m.loglik = L;
  r(ctl::real::kYpy) = ypy;
  if (k <= 1) r(ctl::real::kPreviousLoglik) = L;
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

working_variables::SectionArgs Iteration::section_args(int32_t s, int64_t record, View1<double> vbuf,
                                                       View1<double> ubuf, View1<double> resid,
                                                       View2<const int32_t> eqorder) {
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
  sa.nwv = nwv;
  sa.scale = (code == 0 && v.struc(4, col) < 1 && ps >= 1) ? 1.0 / gamma(ps) : 1.0;
  sa.cnv = &linklists::cnv;
  sa.cross = ai_packed;
  sa.xdw = xdw;
  sa.eqorder = eqorder;
  sa.residuals = resid;
  sa.v = vbuf;
  sa.u = ubuf;
  sa.kept = e(ctl::kReturnWorkingVariables) > 0 ? &a.store : nullptr;
  return sa;
}

working_variables::BlockSectionArgs Iteration::block_section_args(const working_variables::SectionArgs& sa,
                                                                  int32_t col, int32_t* rec_inuse,
                                                                  int32_t* rec_alloc) {
  working_variables::BlockSectionArgs bs;
  bs.x = xvals;
  bs.ix = ixv;
  bs.start = startv;
  bs.first = sa.first;
  bs.count = sa.count;
  bs.solutions = sa.solutions;
  bs.neq = neq;
  bs.nwv = nwv;
  bs.ref = sa.ref;
  bs.section_col = sa.section_col;
  bs.gamma_ps = sa.gamma_ps;
  bs.cnv = &linklists::cnv;
  bs.records = &ecode::lbwvll;
  bs.rec_inuse = rec_inuse;
  bs.rec_allocated = rec_alloc;
  bs.f0 = col;
  bs.nspat = std::max(v.nspat, 1);
  bs.last_block = e(ctl::kWorkingVariate) != 2;
  if (wbase > 0) bs.wsqrt = CView1<double>(wsqrt.data(), ndata);
  bs.s.struc = struc;
  bs.s.srec = st.srec;
  bs.s.prec = st.prec;
  bs.s.work = st.work;
  bs.s.known = st.known;
  bs.s.gamma = cv(gamma);
  bs.s.wvcol = cv(wv_of);
  bs.cross = ai_packed;
  bs.xdw = xdw;
  bs.eqorder = sa.eqorder;
  bs.residuals = sa.residuals;
  bs.u = sa.u;
  bs.kept = sa.kept;
  return bs;
}

// The record lists of the block and multivariate paths hold two words per record.
bool Iteration::grow_record_list() {
  if (ecode::lbwvll.allocated() && ecode::lbwvll.size() >= 2 * static_cast<int64_t>(ndata)) return true;
  int32_t len = ecode::lbwvll.allocated() ? static_cast<int32_t>(ecode::lbwvll.size()) : 0;
  if (growll("LBWVLL", ecode::lbwvll, 0, len, 2 * ndata) != 0) return false;
  ecode::llbwvll = len;
  return true;
}

// One residual section's records: the univariate path, or the record-block path over the record
// list for structured sections.
Outcome Iteration::record_section(int32_t s, int64_t& record, View1<double> vbuf, View1<double> ubuf,
                                  View1<double> resid, View2<const int32_t> eqorder) {
  working_variables::SectionArgs sa = section_args(s, record, vbuf, ubuf, resid, eqorder);
  if (ntr > 1) return multivariate_section(s, record, sa);
  if (sa.univariate) {
    if (working_variables::univariate_section(sa) != 0) return fail(sa.fault);
    record += sa.count;
    return Outcome::next;
  }
  if (!grow_record_list()) return stop(fault_codes::kRecordBlockListGrowth);
  int32_t rec_inuse = 0;
  int32_t rec_alloc = static_cast<int32_t>(ecode::lbwvll.size());
  working_variables::BlockSectionArgs bs = block_section_args(sa, sect(3, s), &rec_inuse, &rec_alloc);
  const int32_t rc = working_variables::block_section(bs);
  ecode::llbwvll = rec_alloc;
  ecode::lenwvs = rec_inuse;
  if (rc != 0) return fail(bs.fault);
  record += bs.count;
  return Outcome::next;
}

// A section of multivariate records, unit by unit.
Outcome Iteration::multivariate_section(int32_t s, int64_t& record, const working_variables::SectionArgs& sa) {
  if (!grow_record_list()) return stop(fault_codes::kRecordBlockListGrowth);
  int32_t rec_inuse = 0;
  int32_t rec_alloc = static_cast<int32_t>(ecode::lbwvll.size());
  const int32_t sc = sect(3, s), tc = sc + 1;
  working_variables::MvSectionArgs mv;
  mv.x = xvals;
  mv.ix = ixv;
  mv.start = startv;
  mv.first = record;
  mv.units = sect(1, s) / ntr;
  mv.unit0 = (record - 1) / ntr;
  mv.solutions = sa.solutions;
  mv.neq = neq;
  mv.nwv = nwv;
  mv.ref = sa.ref;
  mv.section_col = sa.section_col;
  mv.gamma_ps = sa.gamma_ps;
  mv.c = 1.0 / sa.gamma_ps;
  if (v.struc(3, sc) == 0 && v.struc(2, sc) == 1 && v.struc(4, sc) >= 1) mv.c /= gamma(v.struc(4, sc));
  mv.first_param = v.struc(4, tc);
  mv.nparam = v.struc(2, tc);
  mv.section = s;
  mv.wvcol = cv(wv_of);
  mv.patterns = &tpv;
  mv.missing = missing;
  mv.cnv = &linklists::cnv;
  mv.records = &ecode::lbwvll;
  mv.rec_inuse = &rec_inuse;
  mv.rec_allocated = &rec_alloc;
  mv.cross = ai_packed;
  mv.xdw = xdw;
  mv.eqorder = sa.eqorder;
  mv.residuals = sa.residuals;
  mv.u = sa.u;
  if (wbase > 0) mv.weights = CView1<double>(wsqrt.data(), ndata);
  mv.kept = sa.kept;
  const int32_t rc = working_variables::multivariate_section(mv);
  ecode::llbwvll = rec_alloc;
  ecode::lenwvs = rec_inuse;
  if (rc != 0) return fail(mv.fault);
  record += sect(1, s);
  return Outcome::next;
}

// Working variables of the records and their cross-products into the AI matrix.
Outcome Iteration::record_working_variables() {
  if (!ecode::xdwwll.allocated() || ecode::xdwwll.size() < 2 * n64 + 10) {
    int32_t len = ecode::xdwwll.allocated() ? static_cast<int32_t>(ecode::xdwwll.size()) : 0;
    if (growll("XDWWLL", ecode::xdwwll, 0, len, 2 * neq + 10) != 0) return stop(fault_codes::kRecordListGrowth);
    ecode::lxdwwll = len;
  }
  for (int32_t i = 1; i <= neq + 1; ++i) ecode::xdwwll(i) = tylinklist::linklist_cell();
  xdw_inuse = neq + 1;
  xdw_free_head = neq + 1;
  xdw_free_count = 0;
  xdw_alloc = static_cast<int32_t>(ecode::xdwwll.size());
  xdw = working_variables::XdwList{&ecode::xdwwll, &xdw_inuse, &xdw_free_head, &xdw_free_count, &xdw_alloc};
  npacked = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  if (m.ai.size() < npacked) return stop(fault_codes::kSpace);
  ai_packed = View1<double>(m.ai.data(), std::max<int64_t>(npacked, 1));
  std::fill(m.ai.data(), m.ai.data() + npacked, 0.0);

  const int64_t last_pos = static_cast<int64_t>(w.kyxz) + w.lyxz;
  if (!w.keep.starts.allocated() || w.keep.starts.size() < ndata) w.keep.starts.allocate(1, std::max(ndata, 1), 0);
  if (!w.keep.design_eq.allocated() || w.keep.design_eq.size() < last_pos)
    w.keep.design_eq.allocate(1, std::max<int64_t>(last_pos, 1), 0);
  for (int32_t rr = 1; rr <= ndata; ++rr) w.keep.starts(rr) = static_cast<int64_t>(w.kyxz) + rows.start.get(rr) + 1;
  for (int64_t p = static_cast<int64_t>(w.kyxz) + 1; p <= last_pos; ++p) w.keep.design_eq(p) = rows.eq.get(p);
  xvals = CView1<double>(w.wspace.data(), w.wspace.size());
  ixv = CView1<int32_t>(w.keep.design_eq.data(), last_pos);
  startv = CView1<int64_t>(w.keep.starts.data(), ndata);
  const View1<double> vbuf(work3.data(), std::max(nwv, 1));
  const View1<double> ubuf(work3.data() + std::max(nwv, 1), std::max(nwv, 1));
  const View1<double> resid(m.resid.data(), std::min<int64_t>(m.resid.rows(), ndata));
  const View2<const int32_t> eqorder(w.ktab.data(), 2, neq);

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
  if (e(ctl::kWorkingVariate) == 2) {
    std::fill(m.vsoln.data(), m.vsoln.data() + neq, 0.0);
    return Outcome::finish;
  }
  if (flags.detail) iteration_listing::values("X'WV Spar A", {double(xdw_inuse), double(xdw_alloc)});
  int32_t wfault = 0;
  if (working_variables::w6vwvc(linklists::cnv, xdw, nwv, nfactp, cview(t.flevp), cv(term_group), cview(v.tyfact), 0,
                                struc, View1<double>(work1.data(), std::max(nwv, 1)), wfault) != 0) {
    return fail(wfault);
  }
  return Outcome::next;
}

// Outlier statistics of the final pass, while the store holds the absorbed factor. They never end
// the fit: a failure leaves the columns cleared.
Outcome Iteration::outlier_statistics() {
  if (e(ctl::kFinalPass) != 1) return Outcome::next;
  const bool residuals = e(ctl::kAom1) >= 2 && k < 2000 && m.resid.cols() >= 3;
  const bool random = e(ctl::kAom2) >= 2 && nstruc >= 1 && m.soln.cols() >= 3;
  if (!residuals && !random) return Outcome::next;
  outliers::Factor f;
  f.store = &store;
  f.ends = CView1<int64_t>(w.rowptr.data(), n64);
  f.pivots = CView1<double>(m.vsoln.data(), n64);
  f.order = order;
  f.partners = ab.invmap;
  f.exchanges = ab.exchanges;
  mme::ProductForms forms;
  forms.struc = struc;
  forms.srec = st.srec;
  forms.work = st.work;
  forms.known = st.known;
  const double s = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed ? 1.0 : m.sigma2;
  if (residuals) {
    outliers::ResidualArgs ra;
    ra.factor = f;
    ra.x = xvals;
    ra.ix = ixv;
    ra.start = startv;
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
    if (flags.timing) w6vtme(e(ctl::kListingUnit), " Final AOM Rie done");
  }
  if (random) {
    outliers::RandomArgs ga;
    ga.factor = f;
    ga.nterms = nfactp;
    ga.term_size = cview(t.flevp);
    ga.term_group = cv(term_group);
    ga.term_code = cview(v.tyfact);
    ga.gamma = cv(gamma);
    ga.forms = forms;
    ga.soln = View2<double>(m.soln.data(), m.soln.rows(), m.soln.cols());
    ga.s = s;
    ga.aom = &e(ctl::kAom2);
    outliers::w6vgiua(ga);
    if (flags.timing) w6vtme(e(ctl::kListingUnit), " Final AOM Giu done");
  }
  return Outcome::next;
}

ai::AiMatrix Iteration::ai_matrix_args() {
  ai::AiMatrix am;
  am.store = &store;
  am.ends = CView1<int64_t>(w.rowptr.data(), n64);
  am.pivots = CView1<double>(m.vsoln.data(), n64);
  am.order = order;
  am.partners = ab.invmap;
  am.exchanges = ab.exchanges;
  am.xdw = xdw;
  am.kept_rows = &w.keep.wv_rows;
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
  const int32_t cols = std::max(1, std::min<int32_t>(e(ctl::kThreads), 24));
  ai::InverseElements ie;
  ie.store = &store;
  ie.ends = View1<int64_t>(w.rowptr.data(), n64);
  ie.vsoln = View1<double>(m.vsoln.data(), n64);
  ie.order = order;
  ie.partners = ab.invmap;
  ie.exchanges = ab.exchanges;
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
  e(ctl::kDenseReabsorption) = am.reabsorption;
  if (error_handler_type::einfo.fatal) return Outcome::fatal;
  if (flags.detail) {
    iteration_listing::values("WVA Done", {});
    iteration_listing::values("X'WV Absorbed", {double(xdw_inuse), double(xdw_alloc), double(nwv)});
  }
  if (const Outcome o = after(am.fault); o != Outcome::next) return o;
  ai::InverseElements ie = inverse_args();
  if (!ints.fits()) return stop(fault_codes::kSpace);
  ai::w6vwva_inverse(ie);
  if (const Outcome o = after(ie.fault); o != Outcome::next) return o;
  w.keep.store_count = store.count;
  return Outcome::next;
}

// The AI matrix on the scale of the parameters.
Outcome Iteration::scale_ai() {
  const bool scale_fixed = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed;
  iteration_likelihood::scale_ai(ai_packed, nwv, scale_fixed, m.sigma2);
  if (e(ctl::kWorkingVariate) == 3) {
    std::fill(m.ai.data(), m.ai.data() + npacked, 0.0);
    return Outcome::finish;
  }
  return Outcome::next;
}

scores::ScgArgs Iteration::g_score_args(const scores::InverseStore& ci) {
  scores::ScgArgs sg;
  sg.score = scores_wv;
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
  sr.x = xvals;
  sr.ix = ixv;
  sr.start = startv;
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

// Around the scale parameter, the update of the parameters, and what the next iteration reads.
Outcome Iteration::update_parameters() {
  const int32_t s_wv = scale >= 1 ? wv_of(scale) : 0;
  if (s_wv >= 1)
    iteration_likelihood::adjust_around_scale(ai_packed, scores_wv, nwv, s_wv, m.sigma2, e(ctl::kScaleRow),
                                              r(ctl::real::kScaleFactor));
  if (flags.detail) {
    if (s_wv >= 1 && e(ctl::kScaleRow) > 0 && e(ctl::kScaleRow) <= nwv && r(ctl::real::kScaleFactor) > 0.0)
      iteration_listing::values(" Scale working variable ", {double(e(ctl::kScaleRow)), r(ctl::real::kScaleFactor)});
    iteration_listing::vector(" Score", cv(scores_wv), nwv);
    w6vplt(" AveInfm ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(npacked, ai_packed.size())),
           e(ctl::kListingUnit));
  }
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
  if (used > work1.size() || !ints.fits()) return stop(fault_codes::kSpace);
  scores::InverseStore em_ci;
  em_ci.store = &store;
  em_ci.ends = CView1<int64_t>(w.rowptr.data(), n64);
  const TermEmCopies em(cview(t.flevp), cview(v.tyfact), View2<const int32_t>(v.struc.data(), v.struc.rows(), v.struc.cols()),
                        em_ci, CView1<double>(m.soln.data(), n64), m.sigma2);
  uc.em = &em;
  uc.centred = w.keep.centred_slopes;
  update::w6vupd(uc);
  c.stepsz = uc.stepsz;
  w.keep.us_counter = uc.us_counter;
  w.keep.update = uc.kept;
  r(ctl::real::kParameterCount) = uc.param_count;
  if (uc.ifault != 0) fault(uc.ifault);

  // A term-level scale placeholder leaves the AI matrix.
  e(ctl::kRemovedScale) = 0;
  if (scale >= 1 && scale <= nfactp && s_wv >= 1) {
    e(ctl::kRemovedScale) = s_wv;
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

// A fit without variance structures takes its random-effect outlier statistics from the diagonal
// of the inverse that the update leaves.
Outcome Iteration::random_outliers_after_update() {
  if (e(ctl::kFinalPass) != 1 || e(ctl::kAom2) < 2 || nstruc != 0 || m.soln.cols() < 3) return Outcome::next;
  outliers::RandomArgs ga;
  ga.nterms = nfactp;
  ga.term_size = cview(t.flevp);
  ga.term_group = cv(term_group);
  ga.term_code = cview(v.tyfact);
  ga.gamma = cv(gamma);
  ga.vsoln = CView1<double>(m.vsoln.data(), n64);
  ga.soln = View2<double>(m.soln.data(), m.soln.rows(), m.soln.cols());
  ga.s = scale >= 1 && gcon(scale) == iteration_likelihood::kFixed ? 1.0 : m.sigma2;
  ga.aom = &e(ctl::kAom2);
  outliers::w6vgiud(ga);
  return Outcome::next;
}

// The control entries, the final pass's start and the test-mode line.
Outcome Iteration::list_entry() {
  if (flags.detail) {
    std::vector<int32_t> entries;
    for (int32_t i = 1; i <= ctl::kLength; ++i) entries.push_back(e(i));
    iteration_listing::vector(" Control", CView1<int32_t>(entries.data(), ctl::kLength), ctl::kLength);
  }
  if (e(ctl::kFinalPass) >= 1 && unit19()) w6vtme(e(ctl::kListingUnit), " Final Started");
  if (flags.detail && e(ctl::kTestMode) > 0) iteration_listing::values("!TESTMODE", {double(dall)});
  return Outcome::next;
}

// The sections and what the structures left: log-determinants and traces.
Outcome Iteration::list_structures() {
  if (!flags.detail) return Outcome::next;
  if (k == 1) w6vtme(e(ctl::kListingUnit), " Getting Started");
  for (int32_t s = 1; s <= nsect; ++s) {
    const int32_t ps = sect(2, s);
    iteration_listing::values(" Section", {double(s), double(sect(1, s)), double(ps), double(sect(3, s)),
                                           ps >= 1 && ps <= np ? gamma(ps) : 1.0});
  }
  iteration_listing::vector(" LDET ", cv(sldet), nstruc);
  iteration_listing::vector(" TRDI ", cv(gtrace), np);
  return Outcome::next;
}

Outcome Iteration::list_ginverses() {
  if (flags.detail) iteration_listing::store_use(false, nsect, ndata, store.count, store.capacity);
  if (flags.timing) {
    const double words = static_cast<double>(w.wspace.size());
    iteration_listing::values("XXG done IF EQ %", {double(m.ifault), double(e(ctl::kEqorder)),
                                                   words > 0 ? 100.0 * static_cast<double>(store.count) / words : 0.0});
  }
  if (flags.detail) {
    iteration_listing::store(" SSPG ", store);
    const double room = static_cast<double>(store.capacity - store.count);
    lumexa::diagnostic_output() << "NTHREADS LSSP LX MAXLX % NWV LENWK AIOPT(27 " << e(ctl::kThreads) << ' '
                                << static_cast<int64_t>(ndense) * (ndense + 1) / 2 << ' ' << store.count << ' '
                                << store.capacity - store.count << ' '
                                << (store.capacity > 0 ? std::round(10000.0 * room / store.capacity) / 100.0 : 0.0)
                                << " % space " << nwv << ' ' << msize << ' ' << e(ctl::kStoredOrder) << '\n';
  }
  if (flags.timing) w6vtme(e(ctl::kListingUnit), " Before Order ");
  return Outcome::next;
}

Outcome Iteration::list_order() {
  if (ordered && flags.detail) {
    w6vtme(e(ctl::kListingUnit), " Order found");
    iteration_listing::order_lines(order, ndense, neq);
  }
  if (flags.timing) {
    w6vtme(e(ctl::kListingUnit), "Start Absorb");
    if (flags.detail && e(ctl::kSupernodeSwitch) > 0)
      lumexa::diagnostic_output() << "!SNODE 2 " << static_cast<char>(e(ctl::kSupernodeSwitch) + 96) << '\n';
  }
  return Outcome::next;
}

// The absorption's counts, solutions and inverse pivots.
Outcome Iteration::list_absorbed() {
  if (flags.timing)
    iteration_listing::values("Ex XXA IFLT LX LEX,NTHRD", {double(ab.fault), double(store.count),
                                                           double(w.wspace.size()), double(e(ctl::kThreads))});
  if (!flags.detail) return Outcome::next;
  w6vtme(e(ctl::kListingUnit), " C absorbed");
  iteration_listing::vector("eff", cview(m.noeff), nfactp);
  iteration_listing::store(" INVD ", store, CView1<int64_t>(w.rowptr.data(), n64));
  iteration_listing::vector(" SOLUT", CView1<double>(m.soln.data(), n64), std::min(neq, 49));
  iteration_listing::vector(" VSOL", CView1<double>(m.vsoln.data(), n64), std::min(neq, 95));
  return Outcome::next;
}

// The AI matrix before and after the absorption of the working variables, with the scale
// parameter's row.
Outcome Iteration::list_ai() {
  if (flags.timing) w6vtme(e(ctl::kListingUnit), " WV formed");
  if (!flags.detail && !flags.timing) return Outcome::next;
  w6vplt("AI ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(npacked, ai_packed.size())),
         e(ctl::kListingUnit));
  if (flags.detail && scale >= 1) iteration_listing::write_row(wv_of(scale), cv(ai_packed), nwv);
  return Outcome::next;
}

Outcome Iteration::list_ai_absorbed() {
  if (flags.detail || flags.timing)
    w6vplt(" AIabs ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(npacked, ai_packed.size())),
           e(ctl::kListingUnit));
  if (flags.detail && scale >= 1) iteration_listing::write_row(wv_of(scale), cv(ai_packed), nwv);
  if (flags.timing) iteration_listing::store(" SSPinv ", store, CView1<int64_t>(w.rowptr.data(), n64));
  if (flags.detail) w6vtme(e(ctl::kListingUnit), " Ci reordered");
  return Outcome::next;
}

Outcome Iteration::list_scores() {
  if (flags.detail) iteration_listing::store(" SSPixp", store, CView1<int64_t>(w.rowptr.data(), n64));
  if (flags.timing) w6vtme(e(ctl::kListingUnit), " Score formed");
  if (!flags.detail) return Outcome::next;
  iteration_listing::vector(" Score", cv(scores_wv), nwv);
  iteration_listing::values(" Sigma2", {m.sigma2});
  return Outcome::next;
}

Outcome Iteration::list_update() {
  if (!flags.detail) return Outcome::next;
  const int64_t inverse = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  w6vplt(" Var(g) ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(inverse, ai_packed.size())),
         e(ctl::kListingUnit));
  iteration_listing::vector(" Update", cv(gamma), np);
  return Outcome::next;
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
