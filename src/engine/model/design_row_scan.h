// Scanning a design row in the workspace: a row's columns rise strictly, so the first column
// that does not rise starts the next row.
#ifndef LUMEXA_ENGINE_MODEL_DESIGN_ROW_SCAN_H
#define LUMEXA_ENGINE_MODEL_DESIGN_ROW_SCAN_H

#include <cstdint>

#include "engine/model/owned_array.h"

namespace lumexa {

// One past the last position of the design row starting at p.
inline int64_t design_row_end(View1<const int32_t> ix, int64_t p) {
  int64_t i = p + 1;
  while (i <= ix.size() && ix(i) > ix(i - 1)) ++i;
  return i;
}

}  // namespace lumexa

#endif
