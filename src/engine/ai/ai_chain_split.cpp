/*
 * Absorbs one chain of the dense rows' back-solve, summing the updates below the chain in a dense
 * buffer by target row and sharing them among threads. prepare_chain_split runs once per
 * back-solve: it checks that every sparse factor row's walked columns rise and stay below the row,
 * and it sizes the buffers that a.split points to. absorb_chain_split then eliminates the chain's
 * rows among themselves in `wm` and cuts the columns below the chain into ranges at cells of the
 * top row. Each range sums, filters and adds its own target rows, then returns its part of `below`
 * and `held` to zero.
 */
#include "engine/ai/ai_chain_split.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/ai/ai_block.h"
#include "engine/model/numerics/thread_team.h"

namespace ai {

namespace {

using lumexa::View1;

// Cell j of a row walked from its last cell f down: f - j. The first j whose column is at least
// x, of the row's len cells (columns rising with j).
int64_t first_at_least(const mme::CellLinks& links, int64_t f, int64_t len, int32_t x) {
  // Halving over j in [0, len); the answer is len when every walked column is below x. Example:
  // walked columns 3, 8, 12 give 1 for x = 8 and 3 for x = 13.
  int64_t lo = 0, hi = len;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (links.col(f - mid) < x)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The cells the back-solve walks in row r: from f down to f - len + 1; len 0 for none.
struct Walk {
  int64_t f = 0, len = 0;
};

Walk walk_of(const AiMatrix& a, int32_t r) {
  const mme::Store& st = *a.factor.store;
  const int64_t f = a.factor.ends(r), lo = a.factor.ends(r - 1);
  // Example: ends 40 and 45 give cells 45 down to 42, so len is 4; the cell at 41 is not walked. A
  // zero end, a zero column in the last cell, or at most one cell past the previous end each give
  // the empty walk.
  if (f == 0 || st.links.col(f) == 0 || lo + 2 > f) return {};
  return {f, f - lo - 1};
}

}  // namespace

bool prepare_chain_split(const AiMatrix& a, lumexa::WorkingVariableRows& buf, int32_t limit) {
  const mme::Store& st = *a.factor.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n), nwv = a.nwv;
  // With no sparse rows, no working variables or fewer than two equations nothing is shared, and
  // the back-solve keeps the map path.
  if (n < 2 || nwv < 1 || nd >= n) return false;
  const int64_t cells = std::max<int64_t>(0, a.factor.ends(n) - a.factor.ends(nd));
  // The sparse rows' cell count decides whether the check is worth threads; a single piece runs it
  // serially.
  const int32_t pieces = thread_team::for_work(a.threads, cells, a.grain);
  int32_t bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad) num_threads(thread_team::team(a.threads, pieces)) if (pieces > 1)
  for (int32_t i = nd + 1; i <= n; ++i) {
    const Walk w = walk_of(a, i);
    int32_t prev = 0;
    for (int64_t j = 0; j < w.len; ++j) {
      const int32_t col = st.links.col(w.f - j);
      // A column not above the previous one, or not below the row, breaks the rising order that
      // the halving in first_at_least and the one-target-per-cell rule depend on.
      if (col <= prev || col >= i) {
        bad = 1;
        break;
      }
      prev = col;
    }
  }
  if (bad != 0) return false;
  const int32_t threads = std::max(1, a.threads);
  try {
    const std::size_t nn = static_cast<std::size_t>(n);
    // Buffers only grow, and new entries are zero. Each range also zeroes its targets after use,
    // so `below` and `held` are zero on entry to every chain.
    if (buf.below.size() < nn * nwv) buf.below.resize(nn * nwv, 0.0);
    if (buf.held.size() < nn) buf.held.resize(nn, 0);
    // One pivot-scaled row per chain row, and chain_limit keeps a chain below limit rows.
    if (buf.chain_w.size() < static_cast<std::size_t>(std::max(limit, 1)) * nwv)
      buf.chain_w.resize(static_cast<std::size_t>(std::max(limit, 1)) * nwv);
    if (buf.targets.size() < static_cast<std::size_t>(threads)) buf.targets.resize(static_cast<std::size_t>(threads));
    // Reserved whole, so that no thread allocates inside the region.
    for (auto& t : buf.targets) t.reserve(nn);
  } catch (const std::bad_alloc&) {
    // A buffer that cannot be had leaves a.split null, and the back-solve then uses the map path.
    return false;
  }
  return true;
}

int32_t absorb_chain_split(AiMatrix& a, DenseRows& rows_of, const std::vector<int32_t>& rows, std::vector<double>& wm,
                           View1<const int32_t> sig) {
  lumexa::WorkingVariableRows& buf = *a.split;
  const mme::Store& st = *a.factor.store;
  const int32_t nd = std::min(st.ndense, st.n), nwv = a.nwv;
  // absorb_chain takes consecutive rows, so chain row k is row i - k and `last` is i - count + 1.
  const int32_t count = static_cast<int32_t>(rows.size()), i = rows.front(), last = rows.back();
  auto W = [&](int32_t k, int32_t col) -> double& { return wm[static_cast<std::size_t>(k) * nwv + (col - 1)]; };
  double* scaled = buf.chain_w.data();

  // Pivots and the updates inside the chain, top row first. The chain's columns are a row's
  // highest, so its first cells from the bottom of the walk up.
  int64_t cells = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rows[static_cast<std::size_t>(k)];
    for (int32_t l = 1; l <= nwv; ++l) a.w(l) = W(k, l);
    subtract_pivot_row(a, nwv, a.factor.pivots(r));
    // The scaled row is kept because a.w is overwritten by the next chain row, while the scatter
    // below reads every row's scaled values.
    std::copy(a.w.data(), a.w.data() + nwv, scaled + static_cast<std::size_t>(k) * nwv);
    const Walk w = walk_of(a, r);
    cells += w.len;
    // Runs from the highest column down, and the first column below `last` ends the part inside
    // the chain. Example: for chain 300, 299, 298, row 300's cells in columns 299 and 298 update
    // chain rows 1 and 2 before those rows are eliminated.
    for (int64_t j = w.len - 1; j >= 0; --j) {
      const int32_t col = st.links.col(w.f - j);
      if (col < last) break;
      const double v = st.vals(w.f - j);
      const int32_t kk = i - col;
      for (int32_t l = 1; l <= nwv; ++l) W(kk, l) -= v * a.w(l);
    }
  }

  // Ranges of columns below the chain, cut where the top row's cells below it divide evenly.
  const Walk top = walk_of(a, i);
  // The number of the top row's walked cells whose column lies below the chain.
  const int64_t top_len = first_at_least(st.links, top.f, top.len, last);
  // There is at most one piece per such cell, so each cut falls on its own cell of the top row;
  // fewer than two cells leave a single piece.
  const int32_t pieces = top_len < 2 ? 1
                                     : static_cast<int32_t>(std::min<int64_t>(
                                           top_len, thread_team::for_work(a.threads, cells * (nwv + 2), a.grain)));
  std::vector<int32_t> cuts(static_cast<std::size_t>(pieces) + 1);
  cuts[0] = 1;
  // Example: with 10 cells and 3 pieces the cuts are the columns of cells 3 and 6, giving the
  // ranges [1, col 3), [col 3, col 6) and [col 6, last).
  for (int32_t p = 1; p < pieces; ++p) cuts[static_cast<std::size_t>(p)] = st.links.col(top.f - top_len * p / pieces);
  cuts[static_cast<std::size_t>(pieces)] = last;

  // Piece p owns the targets of the columns in [from, to). Columns above nd map to themselves, and
  // dense columns map through sig, which absorb_rows builds from the identity by swaps. Distinct
  // columns therefore give distinct targets, so no two pieces touch the same entries of below,
  // held or the dense rows.
  auto share = [&](int32_t p) {
    const int32_t from = cuts[static_cast<std::size_t>(p)], to = cuts[static_cast<std::size_t>(p) + 1];
    std::vector<int32_t>& mine = buf.targets[static_cast<std::size_t>(p)];
    mine.clear();
    if (from >= to) return;
    for (int32_t k = 0; k < count; ++k) {
      const Walk w = walk_of(a, rows[static_cast<std::size_t>(k)]);
      const int64_t j1 = first_at_least(st.links, w.f, w.len, to);
      const double* wk = scaled + static_cast<std::size_t>(k) * nwv;
      // Each chain row's cells in the range form one run found by halving. Taking them in walk
      // order, with the rows top first, keeps each target's sum in the same order as the map path.
      for (int64_t j = first_at_least(st.links, w.f, w.len, from); j < j1; ++j) {
        const int32_t col = st.links.col(w.f - j);
        const double v = st.vals(w.f - j);
        const int32_t t = col <= nd ? sig(col) : col;
        double* acc = buf.below.data() + static_cast<std::size_t>(t - 1) * nwv;
        // A target's first touch in this piece lists it for the flush below.
        if (buf.held[static_cast<std::size_t>(t - 1)] == 0) {
          buf.held[static_cast<std::size_t>(t - 1)] = 1;
          mine.push_back(t);
        }
        for (int32_t l = 0; l < nwv; ++l) acc[l] -= v * wk[l];
      }
    }
    for (const int32_t t : mine) {
      double* acc = buf.below.data() + static_cast<std::size_t>(t - 1) * nwv;
      bool any = false;
      for (int32_t l = 0; l < nwv; ++l) {
        // Entries under kChainScatterDrop are dropped as in the map path, and a target left all
        // zero adds nothing.
        if (std::fabs(acc[l]) < kChainScatterDrop) acc[l] = 0.0;
        any = any || acc[l] != 0.0;
      }
      if (any) rows_of.add(t, 1.0, acc);
      // Zeroed and unmarked after the flush, so the next chain finds the buffers zero.
      std::fill(acc, acc + nwv, 0.0);
      buf.held[static_cast<std::size_t>(t - 1)] = 0;
    }
  };
  a.split_chains += 1;
  if (pieces < 2) {
    share(0);
  } else {
#pragma omp parallel for schedule(static, 1) num_threads(thread_team::team(a.threads, pieces))
    for (int32_t p = 0; p < pieces; ++p) share(p);
  }
  return last;
}

}  // namespace ai
