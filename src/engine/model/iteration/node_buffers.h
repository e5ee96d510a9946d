// Buffers of the inverse pass's nodes (the gathered block of Ci over a node's columns, the node's
// scaled factor rows and their products). A fit keeps one set between its iterations: the nodes
// are the same each time, so the memory is taken once per fit instead of once per pass (unless a
// pass ran short of memory: it lets them go for the rest of the iteration). The reals
// are never cleared: every element is written before it is read, so fresh pages are first touched
// by the threads that fill them.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_NODE_BUFFERS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_NODE_BUFFERS_H

#include <cstdint>
#include <vector>

#include "engine/model/arrays/unfilled_vector.h"

namespace lumexa {

struct NodeBuffers {
  std::vector<int32_t> cols, rows;
  UnfilledVector<double> y, w, p, zs, g, wj, zj, zd;
  // Per thread, the scratch of the product over the gathered block's lower triangle.
  UnfilledVector<double> panels;
  // The place in the last node's block of each column of a node cut from it.
  std::vector<int32_t> cut;
  // The last node's block of Ci over its rows and columns (its y, zs and zj, its cols and rows),
  // kept for the next node, and the place of each equation in it.
  std::vector<int32_t> last_cols, last_rows, last_place;
  UnfilledVector<double> last_y, last_zs, last_zj;
};

}  // namespace lumexa

#endif
