/*
 * Decides whether factor row i starts a block of rows and caps a chain's length, then absorbs a
 * chain from row i through list rows over the same factor.
 */
#include "engine/ai/ai_block.h"

#include <algorithm>
#include <cmath>

#include "engine/model/messages/error_handler.h"

namespace ai {

namespace {

using lumexa::View1;

constexpr int32_t kBlockFrom = 100;
constexpr int64_t kBlockMinCells = 10;

}  // namespace

// For example, n=2000 and nwv=99 give 5100/100 = 51, under the cap of 81.
int32_t chain_limit(int32_t n, int32_t nwv) { return std::min(81, std::max(n, 5100) / (nwv + 1)); }

bool block_starts(const AiMatrix& a, int32_t i) {
  const mme::Store& st = *a.factor.store;
  const int32_t nd = std::min(st.ndense, st.n);
  if (i <= kBlockFrom || i <= nd + 1 || a.factor.pivots(i - 1) == 0.0) return false;
  const int64_t lo = a.factor.ends(i - 1), top = a.factor.ends(i);
  if (top - lo < kBlockMinCells) return false;
  // A row start outside the store's cells adds a fatal message and starts no block.
  if (lo < 1 || lo > std::min(st.capacity, st.room()) || lo + 2 > top) {
    error_handler_type::add(a.ctx->einfo, error_handler_type::Msg("")
                                              .type(error_handler_type::kFatal)
                                              .fatal(true)
                                              .routine("W6VWVA"));
    return false;
  }
  // A block starts when the third cell of row i lies in column i-1 or later.
  return st.links.col(lo + 2) >= i - 1;
}

int32_t w6vwvablock(AiMatrix& a, int32_t i, int32_t limit, View1<const int32_t> sig) {
  ListRows rows(a);
  return absorb_chain(a, rows, i, limit, sig);
}

}  // namespace ai
