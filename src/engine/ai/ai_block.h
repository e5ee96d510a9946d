// The chain-block path of the AI matrix's absorption (`w6vwvablock`): consecutive sparse rows
// whose factor rows chain (the top row holds each next lower row as its next column) are absorbed
// as one block. Their design-by-working-variable rows are gathered into a small dense matrix, the
// rows are eliminated top first among themselves there, and the updates for the equations below
// the chain are summed over the chain before they go into the list, once per target row. The
// results are those of absorbing the rows one at a time, apart from rounding and scatter entries
// below 1e-12 in magnitude, which are dropped.
#ifndef LUMEXA_ENGINE_AI_AI_BLOCK_H
#define LUMEXA_ENGINE_AI_AI_BLOCK_H

#include <cstdint>

#include "engine/ai/ai_matrix.h"

namespace ai {

// Rows in a chain: at most limit - 1, at most two below row 225, and min(81, max(n, 5100) div
// (nwv + 1)) is the limit.
int32_t chain_limit(int32_t n, int32_t nwv);

// Whether row i (position, list row by position) starts a block: i > 100, above the dense block
// by more than one, its lower neighbour not singular, at least 10 factor cells, and its largest
// off-diagonal column i - 1. A factor row end outside the store adds the fatal message of
// "W6VWVA" and returns false (the caller tests einfo).
bool block_starts(const AiMatrix& a, int32_t i);

// Absorbs the chain that starts at row i and returns its lowest row; `target(c)` maps a factor
// column to its list row (dense columns by their places before exchanges). The fault is set on a
// list that cannot grow; a fatal message may be left in einfo.
int32_t w6vwvablock(AiMatrix& a, int32_t i, int32_t limit, lumexa::View1<const int32_t> sig);

}  // namespace ai

#endif
