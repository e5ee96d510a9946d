// Steps of one AI-REML iteration (`w6vitr`) that decide from sizes and control entries alone:
// the 32-bit working copy of the control vector, the listing flags, the scale parameter and the
// numbering of the working variables, the work sizes, list lengths and the space tests of the
// coefficient store and the working-variable space, and the exit fault. `w6vitr` itself
// (reml_iteration.h) orchestrates them.
#ifndef LUMEXA_ENGINE_FIT_AI_ITERATION_H
#define LUMEXA_ENGINE_FIT_AI_ITERATION_H

#include <array>
#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/working_var_store.h"

namespace ai_iteration {

// Marker word that the prediction reduction leaves when it ran out of room.
constexpr int32_t kPredictionOutOfRoom = -123456789;

// The iteration works on 32-bit control entries; the 64-bit vector is refilled from it on exit.
class ControlCopy {
 public:
  // Clears the copy and takes the first min(80, length) entries, truncated to 32 bits.
  void fill(lumexa::View1<const int64_t> control);
  // Writes the copied entries back, sign-extended.
  void copy_back(lumexa::View1<int64_t> control) const;
  int32_t& operator()(int32_t k) { return e_[static_cast<std::size_t>(k - 1)]; }
  int32_t operator()(int32_t k) const { return e_[static_cast<std::size_t>(k - 1)]; }
  int32_t* block(int32_t k) { return &e_[static_cast<std::size_t>(k - 1)]; }
  int32_t copied() const { return copied_; }

 private:
  std::array<int32_t, ctl::kLength> e_{};
  int32_t copied_ = 0;
};

struct Flags {
  bool detail = false;
  bool timing = false;
};
// From the kDiagnostic and kFinalPass entries: detail for k <= diagnostic and on the final pass,
// timing for diagnostic >= 2; nothing when diagnostic is 0.
Flags derive_flags(int32_t diagnostic, int32_t k, int32_t final_pass);

// At entry the stored order stays (the kStoredOrder entry kept) only when pair 1 or pair ndense
// maps to itself; a small model without one gets the identity order and neq. Returns the entry.
int32_t check_stored_order(const mme::PairArray& order, int32_t stored_order, int32_t neq, int32_t ndense);

// On the first iteration: first part of pair 1 is 0, of every later equation its term number (negated for a
// term of code -999), each term taking flevel equations in term order.
void tag_equations_by_term(const mme::PairArray& order, int32_t nfactp, lumexa::View1<const int32_t> flevel,
                           lumexa::View1<const int32_t> tyfact);

// The scale parameter: field 2 of section 1; with several sections the first parameter of 1..nfactp of type 0
// whose value is exactly 0, whose working constraint becomes 5 (0 when there is none).
int32_t scale_parameter(int32_t nsect, int32_t section1_scale, int32_t nfactp, lumexa::View1<const int32_t> type,
                        lumexa::View1<const double> value, lumexa::View1<int32_t> constraint);

// Numbers the parameters that carry a working variable; returns nwv. wv_of(i) is the
// number of parameter i (0 for none) and param_of(w) the parameter of number w.
int32_t number_working_variables(int32_t np, lumexa::View1<const double> value, double missing, int32_t nfactp,
                                 int32_t scale, lumexa::View1<int32_t> wv_of, lumexa::View1<int32_t> param_of);

// The work size m from the parameters, data, equations and the largest structure
// dimension d (d(d+1)/2 below 1000).
int64_t work_size(int32_t np, int32_t ndata, int32_t neq, int64_t d);

// Lengths of the design-by-working-variable list and of the G working-variable list, with the
// single-precision square roots.
int64_t xdww_length(int32_t ndata, int32_t neq, int32_t nwv);
int64_t dggiu_length(int32_t nwv, int32_t neq, double lls_mult);

// The kRhoMax real entry confined to (0, 0.98].
double confine_r7(double rho_max);

// With more than two sections, every free section scale below a tenth of their mean is
// raised to it and marked 7. sections (3, nsect) as for the pattern coding.
void floor_sections(lumexa::View2<const int32_t> sections, int32_t nsect, lumexa::View1<double> value,
                    lumexa::View1<int32_t> constraint);

// Layout of the coefficient store over the free words.
struct StoreLayout {
  int64_t dense = 0;         // words of the dense block
  int64_t sparse_start = 0;  // row pointer neq + 1
  int64_t capacity = 0;      // cells LX
  bool fits = false;         // false: fault 6
};
StoreLayout store_layout(int64_t free_words, int32_t neq, int32_t ndense, int32_t nfactp);

// sigma2 before the absorption: 1 with several sections or traits, the fixed scale's value.
double preset_sigma2(int32_t nsect, int32_t ntr, int32_t scale_constraint, double scale_value, double sigma2);

// The working-variable space W. rowptr_ndense, rowptr_neq: row pointers of equations
// ndense and neq; key_end: the row start key of equation neq + 1. Raises the set-up or the
// reordering text on `err` and returns fault 6 in `fault` when the space is short.
struct WvSpace {
  int64_t w = 0;
  int32_t fault = 0;
};
WvSpace working_variable_space(error_handler_type::error_handler& err, int64_t rowptr_ndense, int64_t rowptr_neq,
                               int64_t key_end, int64_t m, int64_t dense, int64_t capacity, int64_t sparse_start,
                               int32_t neq);

// The fault on exit: 6 becomes 66666 when the prediction reduction ran out of room.
int32_t exit_fault(int32_t ifault, int32_t prediction_marker);

// Moves the working variables of rows first..last of `list` (row r's chain starts at cell r and
// follows positive next indices) into the store as (column, row, value) per nonzero cell (a NaN
// counts as nonzero). The first call of an iteration (section 1, row 1) resets the store keeping
// its vectors; later calls do nothing once the keep flag is off.
void aidwvr(int32_t section, int32_t first, int32_t last, working_var_type::working_var& store,
            const tylinklist::linklist_store& list);

// At the exit, with the keep flag on, every stored column becomes the equation before reordering
// (second part of that position's order pair) less nfactp.
void translate_stored_columns(working_var_type::working_var& store, const mme::PairArray& order, int32_t nfactp);

// The texts of the space tests.
extern const char* const kSetupSpaceText;
extern const char* const kReorderSpaceText;

}  // namespace ai_iteration

#endif
