// The chain-block path of the AI matrix's absorption (`w6vwvablock`): consecutive sparse rows
// whose factor rows chain (the top row holds each next lower row as its next column) are absorbed
// as one block. Their design-by-working-variable rows are gathered into a small dense matrix, the
// rows are eliminated top first among themselves there, and the updates for the equations below
// the chain are summed over the chain before they go into the list, once per target row. The
// results are those of absorbing the rows one at a time, apart from rounding and scatter entries
// below 1e-12 in magnitude, which are dropped.
#ifndef LUMEXA_ENGINE_AI_AI_BLOCK_H
#define LUMEXA_ENGINE_AI_AI_BLOCK_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "engine/ai/ai_chain_split.h"
#include "engine/ai/ai_matrix.h"
#include "engine/ai/ai_rows.h"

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

// Scatter entries below this magnitude are not worth a list cell.
constexpr double kChainScatterDrop = 1e-12;
// Below this row a chain holds at most two rows.
constexpr int32_t kLongChainsFrom = 225;

// The same over either form of the rows (ai_rows.h).
template <class Rows>
int32_t absorb_chain(AiMatrix& a, Rows& rows_of, int32_t i, int32_t limit, lumexa::View1<const int32_t> sig) {
  const mme::Store& st = *a.factor.store;
  const int32_t nd = std::min(st.ndense, st.n), nwv = a.nwv, n = st.n;
  auto target = [&](int32_t c) { return c <= nd ? sig(c) : c; };

  // The chain: the top row holds i - 1, i - 2, ... as its next columns.
  std::vector<int32_t> rows{i};
  const int64_t lo = a.factor.ends(i - 1), top = a.factor.ends(i);
  for (int32_t r = i - 1; r > nd; --r) {
    const int64_t cell = lo + (i - r + 1);
    if (static_cast<int32_t>(rows.size()) >= limit - 1 || cell > top || st.links.col(cell) != r ||
        a.factor.pivots(r) == 0.0 || (rows.size() >= 2 && i < kLongChainsFrom))
      break;
    rows.push_back(r);
  }
  const int32_t count = static_cast<int32_t>(rows.size());
  const int32_t last = rows.back();

  // The chain's list rows, densely.
  std::vector<double> wm(static_cast<std::size_t>(count) * nwv, 0.0);
  auto W = [&](int32_t k, int32_t col) -> double& { return wm[static_cast<std::size_t>(k) * nwv + (col - 1)]; };
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rows[static_cast<std::size_t>(k)];
    if (rows_of.started(r)) rows_of.gather(r, &W(k, 1));
  }

  if constexpr (std::is_same_v<Rows, DenseRows>) {
    if (a.split != nullptr) return absorb_chain_split(a, rows_of, rows, wm, sig);
  }

  std::map<int32_t, std::vector<double>> below;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rows[static_cast<std::size_t>(k)];
    const double d = a.factor.pivots(r);
    for (int32_t l = 1; l <= nwv; ++l) a.w(l) = W(k, l);
    subtract_pivot_row(a, nwv, d);
    const int64_t f = a.factor.ends(r), flo = a.factor.ends(r - 1);
    if (f == 0 || st.links.col(f) == 0 || flo + 2 > f) continue;
    for (int64_t c = f; c >= flo + 2; --c) {
      const int32_t col = st.links.col(c);
      if (col < 1 || col > n) continue;
      const double v = st.vals(c);
      if (col >= last && col < r) {
        const int32_t kk = i - col;
        for (int32_t l = 1; l <= nwv; ++l) W(kk, l) -= v * a.w(l);
        continue;
      }
      std::vector<double>& acc = below[target(col)];
      if (acc.empty()) acc.assign(static_cast<std::size_t>(nwv), 0.0);
      for (int32_t l = 1; l <= nwv; ++l) acc[static_cast<std::size_t>(l - 1)] -= v * a.w(l);
      if (col >= r) break;
    }
  }

  for (auto& [row, acc] : below) {
    if (row < 1) continue;
    bool any = false;
    for (int32_t l = 1; l <= nwv; ++l) {
      const double x = acc[static_cast<std::size_t>(l - 1)];
      a.w(l) = std::fabs(x) < kChainScatterDrop ? 0.0 : x;
      any = any || a.w(l) != 0.0;
    }
    if (!any) continue;
    if (!rows_of.add(row, 1.0, a.w.data())) return last;
  }
  return last;
}

}  // namespace ai

#endif
