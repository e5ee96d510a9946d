// The context of one call of `w6vitr`: what the stages read and leave for each other, and the
// stages themselves. Each stage group lives in its own file: the set-up of the call in
// reml_iteration.cpp, the equations in iteration_equations.cpp, the working variables and the AI
// matrix in iteration_working_variables.cpp, scores and update in iteration_update.cpp, the
// final pass's extras in iteration_post_fit.cpp and the diagnostic listing in
// iteration_listing_stages.cpp.
#ifndef LUMEXA_ENGINE_FIT_ITERATION_STAGES_H
#define LUMEXA_ENGINE_FIT_ITERATION_STAGES_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ai/ai_matrix.h"
#include "engine/ai/g_working_variables.h"
#include "engine/ai/inverse_elements.h"
#include "engine/ai/record_working_variables.h"
#include "engine/equations/absorber.h"
#include "engine/equations/assembly.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/equations/model_terms.h"
#include "engine/fit/ai_iteration.h"
#include "engine/fit/iteration_seam.h"
#include "engine/fit/trait_patterns.h"
#include "engine/inference/kr_work_matrix.h"
#include "engine/model/records/control.h"
#include "engine/model/records/control_entries.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/records/model_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"
#include "engine/update/scores_g.h"
#include "engine/update/scores_residual.h"
#include "engine/varstruct/structure_rows.h"

namespace update {
struct UpdateContext;
}
#include "engine/varstruct/vs_driver.h"

namespace reml_iteration {

using lumexa::View1;
using lumexa::View2;
template <class T>
using CView1 = lumexa::View1<const T>;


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
  lumexa::FitContext& ctx;  // the context of the fit this call belongs to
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
  mme::ModelTerms terms;  // formed once the group marks are carved
  // Structure orders: the largest of a scored structure, of any, and their sum.
  int64_t dmax = 0, dall = 1, dsum = 0;
  int64_t gscratch_n = 0;

  // Parameters and structures.
  View1<double> gamma;
  View1<int32_t> gcon, gtype;
  View2<int32_t> sect;
  View2<const int32_t> struc;
  structure_rows::Forms st;  // what the structures left, for every routine after them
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
  mme::AbsorbedFactor factor;  // what the absorption left, for the passes after it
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
  lumexa::RecordRows design_rows;  // the records' design rows, formed by bind_records
  View1<double> scores_wv;
  // Centred intercept-and-slope blocks whose AI rows the working variables formed by the centred
  // elements (indices into the fit's list), with that matrix and the scores in the same frame.
  std::vector<int32_t> framed;
  std::vector<double> framed_ai, framed_score;

  Iteration(iteration_seam::iteration_args& args)
      : ctx(args.rs.context()),
        a(args),
        m(*args.rs.mres),
        c(*args.rs.control),
        w(args.work),
        t(args.inter),
        v(args.var),
        known(args.known),
        k(args.k),
        ints(args.work.keep.ints) {}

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
    if (ctx.einfo.fatal) return Outcome::fatal;
    return code == 0 ? Outcome::next : stop(code);
  }
  // After a called routine failed: a fatal message ends the call without the copy-back, any other
  // failure with the routine's fault.
  Outcome fail(int32_t code) { return ctx.einfo.fatal ? Outcome::fatal : stop(code); }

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
  void bind_records();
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
  void scores_in_frames(int32_t s_wv);
  Outcome scores_of_parameters();
  Outcome update_parameters();
  void update_in_scale_unit(update::UpdateContext& uc, int32_t s_wv);
  std::vector<lumexa::UpdateKeep::Held> held_gains(const update::UpdateContext& uc, const lumexa::UpdateKeep& before,
                                                   int32_t s_wv, const std::vector<double>& ai,
                                                   const std::vector<double>& score, std::vector<double> values) const;
  void list_update_inputs(int32_t s_wv);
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

}  // namespace reml_iteration

#endif
