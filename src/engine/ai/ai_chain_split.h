// A chain's updates below it summed by target row in a dense buffer instead of a map, the targets
// shared among threads by ranges of columns. Each target's sum takes the chain's rows top first
// and each row's cells in the walk's order, as the map's does, so the AI matrix and the rows are
// the same bits on any thread count. It needs rows whose columns rise along the walk (from a
// row's last cell down), each below the row: a range of columns is then a run of cells found by
// halving, and no two cells of a row reach one target.
#ifndef LUMEXA_ENGINE_AI_AI_CHAIN_SPLIT_H
#define LUMEXA_ENGINE_AI_AI_CHAIN_SPLIT_H

#include <cstdint>
#include <vector>

#include "engine/ai/ai_matrix.h"
#include "engine/ai/ai_rows.h"
#include "engine/model/iteration/iteration_buffers.h"

namespace ai {

// Readies `buf` for the chains of the dense rows' back-solve: true when every sparse factor row
// rises as above and the buffers could be had (they stay zero between chains).
bool prepare_chain_split(const AiMatrix& a, lumexa::WorkingVariableRows& buf, int32_t limit);

// Absorbs the chain `rows` (top row first; `wm` their gathered rows, count x nwv) through a.split
// and returns its lowest row.
int32_t absorb_chain_split(AiMatrix& a, DenseRows& rows_of, const std::vector<int32_t>& rows, std::vector<double>& wm,
                           lumexa::View1<const int32_t> sig);

}  // namespace ai

#endif
