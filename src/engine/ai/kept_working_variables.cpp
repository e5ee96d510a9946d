/*
 * Appends nonzero working-variable values to the caller's store as (column, record, value)
 * entries, and later renumbers their columns. keep_record and keep_rows each count their nonzero
 * values first, call reserve once and only then push, so the store grows at most once per call. If
 * growth fails, the call returns false and adds nothing. number_by_parameter rewrites every kept
 * column in place, so it belongs after the last record has been kept.
 */
#include "engine/ai/kept_working_variables.h"

#include <algorithm>
#include <climits>

namespace working_variables {

namespace {

// NaN compares unequal to 0.0, so !(v == 0.0) keeps it as a nonzero entry.
bool nonzero(double v) { return !(v == 0.0); }

// Room for n more entries; grows by at least half the current length so a record at a time
// stays linear overall.
bool reserve(working_var_type::working_var& store, int64_t n) {
  const int64_t size = working_var_type::wvt_size(store);
  if (store.nused + n <= size) return true;
  // Example: with 100 slots, 95 used and 10 asked, want = max(10, 100/2 + 16) = 66 more slots.
  const int64_t want = std::max<int64_t>(n, size / 2 + 16);
  if (store.nused + want > INT32_MAX) return false;
  working_var_type::wvt_resize(store, static_cast<int32_t>(want));
  // A store whose keep flag is off after the resize counts as failed, as does one still short of n
  // free slots.
  return store.keep && store.nused + n <= working_var_type::wvt_size(store);
}

// Slots are 1-based: nused is raised first, so the entry lands at the new count. The record must
// already fit in int32, which both callers check.
void push(working_var_type::working_var& store, int32_t col, int64_t record, double value) {
  ++store.nused;
  store.col(store.nused) = col;
  store.row(store.nused) = static_cast<int32_t>(record);
  store.val(store.nused) = value;
}

}  // namespace

bool keep_record(working_var_type::working_var& store, int64_t record, lumexa::View1<const double> v, int32_t nwv) {
  if (!store.keep) return false;
  if (record > INT32_MAX) return false;
  int32_t count = 0;
  for (int32_t k = 1; k <= nwv && k <= v.size(); ++k) count += nonzero(v(k)) ? 1 : 0;
  if (!reserve(store, count)) return false;
  for (int32_t k = 1; k <= nwv && k <= v.size(); ++k)
    if (nonzero(v(k))) push(store, k, record, v(k));
  return true;
}

bool keep_rows(working_var_type::working_var& store, const tylinklist::linklist_store& list, int32_t first,
               int32_t last, int64_t record_offset) {
  if (!store.keep) return false;
  if (record_offset + last > INT32_MAX) return false;
  // A chain is followed at most as many steps as the list has cells, so a damaged link cannot loop.
  const int64_t cells = list.allocated() ? list.size() : 0;
  auto walk = [&](int32_t r, auto&& f) {
    int64_t c = r;
    for (int64_t steps = 0; c >= 1 && c <= cells && steps < cells; ++steps) {
      const auto& cell = list(c);
      // A head cell whose column is 0 marks an empty row, which adds nothing.
      if (cell.column == 0) break;
      f(cell);
      c = cell.next;
    }
  };
  int64_t count = 0;
  for (int32_t r = first; r <= last; ++r)
    walk(r, [&](const tylinklist::linklist_cell& cell) { count += nonzero(cell.value) ? 1 : 0; });
  if (!reserve(store, count)) return false;
  for (int32_t r = first; r <= last; ++r)
    walk(r, [&](const tylinklist::linklist_cell& cell) {
      if (nonzero(cell.value)) push(store, cell.column, record_offset + r, cell.value);
    });
  return true;
}

void number_by_parameter(working_var_type::working_var& store, lumexa::View1<const int32_t> param_of,
                         int32_t first_parameter) {
  if (!store.keep) return;
  for (int32_t i = 1; i <= store.nused; ++i) {
    const int32_t k = store.col(i);
    // Example: first_parameter 5 and param_of(k) = 7 give column 3. Columns outside
    // 1..param_of.size() stay as they are.
    if (k >= 1 && k <= param_of.size()) store.col(i) = param_of(k) - (first_parameter - 1);
  }
}

}  // namespace working_variables
