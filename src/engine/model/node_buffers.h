// Buffers of the inverse pass's nodes (the gathered block of Ci over a node's columns, the node's
// scaled factor rows and their products). A fit keeps one set between its iterations: the nodes
// are the same each time, so the memory is taken and cleared once per fit instead of once per pass.
#ifndef LUMEXA_ENGINE_MODEL_NODE_BUFFERS_H
#define LUMEXA_ENGINE_MODEL_NODE_BUFFERS_H

#include <cstdint>
#include <vector>

namespace lumexa {

struct NodeBuffers {
  std::vector<int32_t> cols, rows;
  std::vector<double> y, w, p, zs, g, wj, zj, zd;
};

}  // namespace lumexa

#endif
