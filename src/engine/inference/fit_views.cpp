/*
 * Builds a bounds-checked view of the design store over the workspace and answers row and element
 * queries on the inverse coefficient matrix. The dense block is read directly, and sparse rows are
 * scanned cell by cell. Any query outside the stored ranges gives -1, an empty row or 0 instead of
 * reading past the arrays.
 */
#include "engine/inference/fit_views.h"

#include <algorithm>

namespace inference {

int64_t design_rows_view::start(int32_t r) const {
  if (r < 1 || r > records || !starts.in_range(r)) return -1;
  const int64_t s = starts.get(r);
  return s >= 0 && s + 1 <= entries ? s : -1;
}

design_rows_view design_rows_of(work_arrays::work_s& w) {
  design_rows_view d;
  const int64_t base = w.kyxz;
  const int64_t entries = w.lyxz;
  // Any bound that would put the values, codes or starts past their arrays leaves the view empty,
  // with records 0.
  if (!w.wspace.allocated() || base < 0 || entries < 0 || base + entries > w.wspace.size() || w.key < 0 ||
      w.kdcopy < base)
    return d;
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  if (w.kdcopy + entries > lower.size() || w.key + w.nrow_yxz > lower.size()) return d;
  d.values = lumexa::View1<const double>(w.wspace.data() + base, entries);
  d.codes = lower.shifted(w.kdcopy);
  d.starts = lower.shifted(w.key);
  d.records = w.nrow_yxz;
  d.entries = entries;
  return d;
}

void inverse_view::row(int32_t e, int64_t& lo, int64_t& hi) const {
  lo = 1;
  hi = 0;
  const int32_t nd = store->ndense;
  // Dense equations (e <= ndense) keep lo 1 and hi 0, which callers read as an empty row.
  if (e <= nd || e > store->n || !ends.in_range(e) || !ends.in_range(e - 1)) return;
  lo = std::max<int64_t>(ends(e - 1) + 1, 1);
  hi = std::min<int64_t>(ends(e), store->room());
}

double inverse_view::element(int32_t a, int32_t b) const {
  if (a < b) std::swap(a, b);
  if (b < 1 || a > store->n) return 0.0;
  if (a <= store->ndense) return store->d(a, b);
  int64_t lo = 0, hi = 0;
  row(a, lo, hi);
  // Columns fall as the cell rises from the diagonal at lo, so scanning down from hi meets columns
  // in rising order and can stop once one passes b.
  for (int64_t p = hi; p >= lo; --p) {
    const int32_t col = store->links.col(p);
    if (col == b) return store->vals(p);
    if (col > b) break;
  }
  return 0.0;
}

}  // namespace inference
