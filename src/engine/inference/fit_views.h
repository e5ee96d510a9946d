// Read-only views of what the final iteration leaves behind for the post-fit results: the design
// rows of the records and the inverse coefficient matrix in the coefficient store.
#ifndef LUMEXA_ENGINE_INFERENCE_FIT_VIEWS_H
#define LUMEXA_ENGINE_INFERENCE_FIT_VIEWS_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/workspace.h"

namespace inference {

// The design store: entry p (1..entries) holds value(p) and its equation code(p) (1 for a
// record's leading response entry); record r (1..records) starts after entry start(r), a 0-based
// position, so entry start(r) + 1 is its response. A record ends before the next entry whose code
// is below 2, or at the last entry.
struct design_rows_view {
  lumexa::View1<const double> values;
  lumexa::IntView1 codes;
  lumexa::IntView1 starts;
  int32_t records = 0;
  int64_t entries = 0;

  // 0-based start of record r; -1 when the record or its response lies outside the store.
  int64_t start(int32_t r) const;
  // The entry after `p` that still belongs to the record, or 0 at the record's end.
  int64_t next(int64_t p) const { return p + 1 <= entries && codes.get(p + 1) >= 2 ? p + 1 : 0; }
};

// The design store as the fit's set-up leaves it in the workspace: lyxz entries from word
// kyxz + 1, their equations in the lower integer view from kdcopy + 1, row starts at integer
// key + r of the lower view. Empty when the workspace does not hold it.
design_rows_view design_rows_of(work_arrays::work_s& w);

// The inverse coefficient matrix after the inverse pass of the final iteration: the dense block
// of equations 1..ndense, and per sparse equation e a contiguous row from cell ends(e-1) + 1 (its
// diagonal) to cell ends(e), columns falling as the cell rises. Equations are numbered as
// assembled, the response being equation 1.
struct inverse_view {
  const mme::Store* store = nullptr;
  lumexa::View1<const int64_t> ends;  // ends(ndense .. n)

  int32_t ndense() const { return store->ndense; }
  int32_t n() const { return store->n; }
  // Cells of the row of sparse equation e: lo .. hi, hi < lo for a row that holds none.
  void row(int32_t e, int64_t& lo, int64_t& hi) const;
  // Element (a, b) of the inverse, 0 where the pattern holds no cell.
  double element(int32_t a, int32_t b) const;
};

}  // namespace inference

#endif
