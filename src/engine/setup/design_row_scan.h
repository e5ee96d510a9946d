// Scanning a design row in the workspace: a row's columns rise strictly, so the first column
// that does not rise starts the next row.
#ifndef LUMEXA_ENGINE_SETUP_DESIGN_ROW_SCAN_H
#define LUMEXA_ENGINE_SETUP_DESIGN_ROW_SCAN_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace lumexa {

// The records' design rows in the workspace: values x(p) on equations ix(p), record r's row
// starting at start(r) with its response. Formed once per iteration and shared by every pass over
// the records; the argument blocks of those passes derive from it.
struct RecordRows {
  View1<const double> x;
  View1<const int32_t> ix;
  View1<const int64_t> start;

  RecordRows& record_rows() { return *this; }
};

// One past the last position of the design row starting at p.
inline int64_t design_row_end(View1<const int32_t> ix, int64_t p) {
  int64_t i = p + 1;
  while (i <= ix.size() && ix(i) > ix(i - 1)) ++i;
  return i;
}

}  // namespace lumexa

#endif
