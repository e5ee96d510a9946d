// Buffers of the inverse pass's nodes (the gathered block of Ci over a node's columns, the node's
// scaled factor rows and their products). A fit keeps one set between its iterations: the nodes
// are the same each time, so the memory is taken and cleared once per fit instead of once per pass.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_NODE_BUFFERS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_NODE_BUFFERS_H

#include <cstdint>
#include <vector>

namespace lumexa {

struct NodeBuffers {
  std::vector<int32_t> cols, rows;
  std::vector<double> y, w, p, zs, g, wj, zj, zd;
  // Per thread, the scratch of the product over the gathered block's lower triangle.
  std::vector<double> panels;
  // The place in the last node's block of each column of a node cut from it.
  std::vector<int32_t> cut;
  // The last node's block of Ci over its rows and columns (its y, zs and zj, its cols and rows),
  // kept for the next node, and the place of each equation in it.
  std::vector<int32_t> last_cols, last_rows, last_place;
  std::vector<double> last_y, last_zs, last_zj;
};

}  // namespace lumexa

#endif
