/*
 * Helpers of one AI-REML iteration that work from sizes, control entries and parameter vectors
 * alone. They size the coefficient store and the working lists, number the parameters and check
 * the stored order. aidwvr collects nonzero working-variable cells row by row from a linked list
 * into a store. At the exit, translate_stored_columns maps those cells' columns back through the
 * order pairs.
 */
#include "engine/fit/ai_iteration.h"

#include <algorithm>
#include <cmath>

#include "engine/model/messages/core_messages.h"

namespace ai_iteration {

const char* const kSetupSpaceText =
    "Insufficient workspace available when setting up the model. Please try increasing the amount "
    "available via the workspace option";
const char* const kReorderSpaceText =
    "Insufficient workspace available when reordering matrices. Please try increasing the amount "
    "available via the workspace option";

void ControlCopy::fill(lumexa::View1<const int64_t> control) {
  e_.fill(0);
  copied_ = static_cast<int32_t>(std::min<int64_t>(ctl::kLength, std::max<int64_t>(0, control.size())));
  // Only the low 32 bits of each entry are kept: -1 stays -1, and 2^32 + 5 becomes 5.
  for (int32_t k = 1; k <= copied_; ++k)
    e_[static_cast<std::size_t>(k - 1)] =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(control(control.lbound() + k - 1))));
}

void ControlCopy::copy_back(lumexa::View1<int64_t> control) const {
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(copied_, control.size()));
  for (int32_t k = 1; k <= n; ++k) control(control.lbound() + k - 1) = e_[static_cast<std::size_t>(k - 1)];
}

Flags derive_flags(int32_t diagnostic, int32_t k, int32_t final_pass) {
  Flags f;
  // For example, diagnostic 2 with k 3, not on the final pass, gives timing but no detail.
  f.detail = diagnostic >= 1 && (k <= diagnostic || final_pass >= 1);
  f.timing = diagnostic >= 2;
  return f;
}

int32_t check_stored_order(const mme::PairArray& order, int32_t stored_order, int32_t neq, int32_t ndense) {
  if (stored_order >= 1) {
    const bool kept = (order.pairs() >= 1 && order.second(1) == 1) ||
                      (ndense >= 1 && ndense <= order.pairs() && order.second(ndense) == ndense);
    if (!kept) stored_order = 0;
  }
  // Only a model with fewer than ndense + 10 equations gets the identity order (e.g. ndense 5, neq
  // 12); a larger one keeps 0.
  if (stored_order == 0 && neq < int64_t{ndense} + 10) {
    const int64_t n = std::min<int64_t>(neq, order.pairs());
    for (int64_t i = 1; i <= n; ++i) order.set_second(i, static_cast<int32_t>(i));
    stored_order = neq;
  }
  return stored_order;
}

void tag_equations_by_term(const mme::PairArray& order, int32_t nfactp, lumexa::View1<const int32_t> flevel,
                           lumexa::View1<const int32_t> tyfact) {
  if (order.pairs() < 1) return;
  order.set_first(1, 0);
  int64_t e = 1;
  for (int32_t t = 1; t <= nfactp; ++t) {
    const int32_t tag = tyfact(t) == -999 ? -t : t;
    // For example, flevel 2, 3 gives tag 1 to equations 2 and 3 and tag 2 to equations 4 to 6;
    // tagging stops at the last pair.
    for (int32_t k = 1; k <= flevel(t) && e < order.pairs(); ++k) order.set_first(++e, tag);
  }
}

int32_t scale_parameter(int32_t nsect, int32_t section1_scale, int32_t nfactp, lumexa::View1<const int32_t> type,
                        lumexa::View1<const double> value, lumexa::View1<int32_t> constraint) {
  if (nsect <= 1) return section1_scale;
  for (int32_t i = 1; i <= nfactp; ++i)
    if (type(i) == 0 && value(i) == 0.0) {
      constraint(i) = 5;
      return i;
    }
  return 0;
}

int32_t number_working_variables(int32_t np, lumexa::View1<const double> value, double missing, int32_t nfactp,
                                 int32_t scale, lumexa::View1<int32_t> wv_of, lumexa::View1<int32_t> param_of) {
  int32_t nwv = 0;
  for (int32_t i = 1; i <= np; ++i) {
    // The scale parameter keeps a working variable even at 0. With values 0.5, 0, missing, 2,
    // nfactp 2 and no scale, wv_of is 1, 0, 0, 2 and nwv is 2.
    const bool none = value(i) == missing || (value(i) == 0.0 && i <= nfactp && i != scale);
    if (none) {
      wv_of(i) = 0;
    } else {
      wv_of(i) = ++nwv;
      param_of(nwv) = i;
    }
  }
  return nwv;
}

int64_t work_size(int32_t np, int32_t ndata, int32_t neq, int64_t d) {
  // A d below 1000 is treated as a dimension and becomes its triangle, so 10 gives 55; a larger d
  // is used as given.
  if (d < 1000) d = d * (d + 1) / 2;
  const int64_t p = np;
  return std::max({p * (p + 1) / 2, int64_t{5100}, int64_t{ndata}, int64_t{neq}, d});
}

int64_t xdww_length(int32_t ndata, int32_t neq, int32_t nwv) {
  // The product is computed in single precision and truncated, so ndata 100, neq 50 and nwv 1 give
  // 200 * sqrt(4) = 400.
  const float f = static_cast<float>(int64_t{ndata} + 2 * int64_t{neq}) * std::sqrt(static_cast<float>(nwv) + 3.0f);
  return static_cast<int64_t>(f);
}

int64_t dggiu_length(int32_t nwv, int32_t neq, double lls_mult) {
  // The root is truncated before the multiply: nwv 6 gives 4, and nwv 0 gives 3.
  const int64_t root = static_cast<int64_t>(std::sqrt(static_cast<float>(nwv) + 10.0f));
  return static_cast<int64_t>(static_cast<double>(root * neq) * lls_mult);
}

double confine_r7(double rho_max) {
  // The cap is the float constant widened to double, so it is float's nearest value to 0.98.
  return (rho_max <= 0.0 || rho_max > 0.98) ? static_cast<double>(0.98f) : rho_max;
}

void floor_sections(lumexa::View2<const int32_t> sections, int32_t nsect, lumexa::View1<double> value,
                    lumexa::View1<int32_t> constraint) {
  if (nsect <= 2) return;
  double mean = 0.0;
  // The mean runs over all sections, fixed ones too, but only those with constraint below 4 are
  // raised. Values 30, 30, 0.5 give a floor near 0.68, which raises the 0.5.
  for (int32_t s = 1; s <= nsect; ++s) mean += value(sections(2, s));
  const double floor = mean / nsect / 10.0;
  for (int32_t s = 1; s <= nsect; ++s) {
    const int32_t p = sections(2, s);
    if (value(p) < floor && constraint(p) < 4) {
      value(p) = floor;
      constraint(p) = 7;
    }
  }
}

StoreLayout store_layout(int64_t free_words, int32_t neq, int32_t ndense, int32_t nfactp) {
  StoreLayout l;
  const int64_t avail = free_words - neq;
  l.dense = int64_t{ndense} * (ndense + 1) / 2;
  // Half of the words above the dense block, rounded down, become the cell capacity. Free 1000,
  // neq 100 and ndense 4 give avail 900, dense 10, sparse_start 455 and capacity 444.
  l.sparse_start = l.dense + 1 + (avail - l.dense - 1) / 2;
  l.capacity = l.sparse_start - l.dense - 1;
  const int64_t need =
      3 * l.dense + static_cast<int64_t>(static_cast<float>(neq) * std::sqrt(static_cast<float>(nfactp) + 100.0f));
  l.fits = avail > need;
  return l;
}

double preset_sigma2(int32_t nsect, int32_t ntr, int32_t scale_constraint, double scale_value, double sigma2) {
  if (nsect + ntr >= 3) return 1.0;
  return scale_constraint == 4 ? scale_value : sigma2;
}

WvSpace working_variable_space(error_handler_type::error_handler& err, int64_t rowptr_ndense, int64_t rowptr_neq,
                               int64_t key_end, int64_t m, int64_t dense, int64_t capacity, int64_t sparse_start,
                               int32_t neq) {
  WvSpace r;
  r.w = rowptr_ndense / 5 - m;
  const int64_t room = capacity + sparse_start - key_end - neq;
  while (room < m + 1 + (dense + 1 + 4 * r.w) && r.w > 0) r.w = 7 * (r.w / 8);
  // The set-up test comes first; w is checked against three work sizes only when it passes.
  if (rowptr_neq - rowptr_ndense > dense + 1 + 4 * r.w) {
    w6verror(err, kSetupSpaceText, 3);
    r.fault = fault_codes::kSpace;
  } else if (r.w < 3 * m) {
    w6verror(err, kReorderSpaceText, 3);
    r.fault = fault_codes::kSpace;
  }
  return r;
}

int32_t exit_fault(int32_t ifault, int32_t prediction_marker) {
  return (ifault == fault_codes::kSpace && prediction_marker == kPredictionOutOfRoom) ? fault_codes::kSpacePrediction
                                                                                      : ifault;
}

namespace {

// Calls f(cell) along row r's chain; a next index outside the list ends the chain.
template <class F>
void walk_row(const tylinklist::linklist_store& list, int32_t r, F&& f) {
  if (!list.allocated()) return;
  const int64_t n = list.size();
  int64_t c = r;
  // Steps are capped at the list's size so that a chain which loops back still stops; a next index
  // of 0 or below becomes 0.
  for (int64_t steps = 0; c >= list.lbound() && c <= list.ubound() && steps < n; ++steps) {
    const auto& cell = list(c);
    f(cell);
    c = cell.next > 0 ? cell.next : 0;
  }
}

bool nonzero(double v) { return !(v == 0.0); }

}  // namespace

void aidwvr(int32_t section, int32_t first, int32_t last, working_var_type::working_var& store,
            const tylinklist::linklist_store& list) {
  if (section == 1 && first == 1) {
    working_var_type::wvt_reset(store, true);
  } else if (!store.keep) {
    return;
  }
  int64_t count = 0;
  // Counting runs over rows 1..last rather than first..last, so the size also covers the rows
  // before first; it is capped at INT32_MAX.
  for (int32_t r = 1; r <= last; ++r)
    walk_row(list, r, [&](const tylinklist::linklist_cell& cell) { count += nonzero(cell.value) ? 1 : 0; });
  working_var_type::wvt_resize(store, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
  if (!store.keep || first > last) return;
  // A failed growth leaves the vectors freed: nothing is written beyond their length.
  const int32_t room = working_var_type::wvt_size(store);
  for (int32_t r = first; r <= last; ++r)
    walk_row(list, r, [&](const tylinklist::linklist_cell& cell) {
      // store.nused is not reset here, so each call appends after the cells already stored.
      if (!nonzero(cell.value) || store.nused >= room) return;
      ++store.nused;
      store.col(store.nused) = cell.column;
      store.row(store.nused) = r;
      store.val(store.nused) = cell.value;
    });
}

void translate_stored_columns(working_var_type::working_var& store, const mme::PairArray& order, int32_t nfactp) {
  if (!store.keep) return;
  for (int32_t i = 1; i <= store.nused; ++i) {
    const int32_t p = store.col(i);
    // Columns outside the order pairs are left unchanged.
    if (p >= 1 && p <= order.pairs()) store.col(i) = order.second(p) - nfactp;
  }
}

}  // namespace ai_iteration
