// The engine's fixed-layout diagnostic listings of parameter vectors and packed symmetric matrices,
// and the timing line `w6vtme` with its clocks (the fit context's `timecall`). Output unit numbers all stand for the
// engine's listing output, lumexa::diagnostic_output() (standard output).
#ifndef LUMEXA_ENGINE_MODEL_TEXT_LISTINGS_H
#define LUMEXA_ENGINE_MODEL_TEXT_LISTINGS_H

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model/arrays/const_spans.h"
#include "engine/model/state/fit_context.h"

// The first min(n, 91) values as a packed lower triangle of at most 13 rows, label after value 1.
// Values beyond the span are not read.
void w6vplt(std::string_view label, lumexa::ConstSpan1<double> values, int32_t n, int32_t unit);
void w6vplt(std::string_view label, const double* values, int32_t n, int32_t unit);
// min(count, 700, length) values, 6 then 7 a line in G12.5.
void w6vpdpv(std::string_view label, const double* values, int64_t length, int32_t unit, int32_t count);
// min(count, 700, length) values, 5 then 7 a line in I10.
void w6vpiv(std::string_view label, const int32_t* values, int32_t length, int32_t unit, int32_t count);
// The coefficient-matrix store: the dense block (packed lower triangle of nd rows) and the sparse
// rows nd + 1 .. ne. `cell_pairs` holds (column, next) per cell, cell c at 2c - 1 and 2c;
// `sparse_values`(c) is its value; `row_keys`(i) locates contiguous row i (row mode not 0).
// Cells, values and keys outside their spans end the row that needs them.
void w6vpll(std::string_view label, lumexa::ConstSpan1<double> dense, lumexa::ConstSpan1<double> sparse_values,
            lumexa::ConstSpan1<int32_t> cell_pairs, int32_t nd, int32_t ne, int32_t row_mode,
            lumexa::ConstSpan1<int64_t> row_keys, int32_t unit);
// The sparse rows of a coefficient-matrix store as a listing reads them: the (column, value) cells
// of row i, columns ascending.
class StoreRows {
 public:
  virtual ~StoreRows() = default;
  virtual void row(int32_t i, std::vector<std::pair<int32_t, double>>& cells) const = 0;
};
// w6vpll over a reader of the store's own rows (no copy of its cells).
void w6vpll(std::string_view label, lumexa::ConstSpan1<double> dense, const StoreRows& rows, int32_t nd, int32_t ne,
            int32_t unit);
// One timing line with the CPU and wall times since the last printed line and since the reset,
// when at least 0.05 CPU seconds have passed; the label "Varoka Started" resets the clocks.
void w6vtme(lumexa::FitContext::Timecall& clocks, int32_t unit, std::string_view label);
// w6vtme with the clocks read by the caller (CPU seconds, wall-clock seconds).
void w6vtme_at(lumexa::FitContext::Timecall& clocks, int32_t unit, std::string_view label, float cpu_seconds,
               double wall_seconds);

#endif
