// The passes of `w6vwva_inverse` over the absorbed factor, shared by the files that hold them.
#ifndef LUMEXA_ENGINE_AI_INVERSE_PASSES_H
#define LUMEXA_ENGINE_AI_INVERSE_PASSES_H

#include <cstdint>

#include "engine/ai/inverse_elements.h"

namespace ai {

// Z(i, j) of the dense block for any order of the two positions.
inline double& dz(mme::Store& st, int32_t i, int32_t j) { return i >= j ? st.d(i, j) : st.d(j, i); }

// First pass: the dense block, positions 2..nd; sig(1..nd) ends as the places after every
// exchange.
void dense_block(InverseElements& x, lumexa::View1<int32_t> sig);

// Nodes formed by the sparse pass and the sum of their rows beyond the first.
struct NodeTally {
  int32_t nodes = 0;
  float extra_rows = 0.0F;
  int32_t panelled = 0;  // nodes whose block was gathered in panels of columns
};

// Second pass: the sparse positions nd+1..n. formed, slot and next are work of n integers each.
// Sets x.fault to fault_codes::kSpace, and stops, when not even a column of a node's block can be
// had; stops with the rows unfinished when the context's interrupt watch says so.
NodeTally sparse_rows(InverseElements& x, lumexa::View1<int32_t> sig, lumexa::View1<int32_t> formed,
                      lumexa::View1<int32_t> slot, lumexa::View1<int32_t> next);

}  // namespace ai

#endif
