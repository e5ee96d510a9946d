// Numeric steps of the supernodal absorption: copying a reordered sparse row into the factor
// area, the rank-one updates of one sparse or dense pivot, the merge of a source run into a
// target row, the pair elimination of two consecutive sparse equations, and the exchange of two
// dense equations.
//
// Factor row of sparse equation i: cells end(i-1) + 1 (the diagonal) .. end(i) (column 1), the
// columns falling as the cell index rises, values those of the reduced row when i was eliminated
// (not divided by the pivot). The factor area grows down from the capacity; only the column and
// value fields of its cells are used, so the saved pattern in their next fields survives.
#ifndef LUMEXA_ENGINE_EQUATIONS_ELIMINATION_KERNELS_H
#define LUMEXA_ENGINE_EQUATIONS_ELIMINATION_KERNELS_H

#include <cstdint>
#include <limits>

#include "engine/equations/coef_store.h"
#include "engine/equations/symbolic_factor.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/interrupt_poller.h"

namespace mme {

// The first cell from `cursor` on, below `end`, whose column is at least `col`, or `end` when
// there is none: the cells cursor .. end - 1 hold ascending columns. A short source run merged
// into a long target row (a leaf's few cells into a row of the filled top of the factor) would
// otherwise walk the whole target; a few steps, then doubling strides and halving. Distinct
// columns rise at least one a cell, so the cell `col - col(cursor)` on is where `col` stands
// when the row holds every column between: in the filled top it mostly does, and one look
// replaces the search.
inline int64_t seek_column(CellLinks links, int64_t cursor, int64_t end, int32_t col) {
  if (cursor < end) {
    const int32_t here = links.col(cursor);
    if (here >= col) return cursor;
    const int64_t guess = cursor + (static_cast<int64_t>(col) - here);
    if (guess < end && links.col(guess) == col && links.col(guess - 1) < col) return guess;
  }
  for (int k = 0; k < 8; ++k) {
    if (cursor >= end || links.col(cursor) >= col) return cursor;
    ++cursor;
  }
  int64_t lo = cursor, hi = end, step = 8;
  for (;;) {
    const int64_t probe = lo + step;
    if (probe >= end) break;
    if (links.col(probe) >= col) {
      hi = probe;
      break;
    }
    lo = probe + 1;
    step *= 2;
  }
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (links.col(mid) < col) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Asks for cell c's value and column before they are read: the rows a kernel visits one after
// the other lie anywhere in the store, and the miss on each row's first line is most of the cost
// of a short row. No effect on any value.
inline void prefetch_cell(lumexa::View1<double> vals, CellLinks links, int64_t c) {
  if (c < vals.lbound() || c > vals.ubound() || !links.in_range(c)) return;
  __builtin_prefetch(&vals(c));
  __builtin_prefetch(links.ints().bytes() + 8 * (c - 1));
}

// How many rows ahead the kernels ask for: far enough to cover a miss behind a short row.
constexpr int64_t kPrefetchRows = 3;

// The same walk downwards through a factor row, whose columns rise as the cell falls: from `pos`
// down to `lo`, the first cell whose column is at least `col`, or `lo`. No look ahead here: the
// rows of the inverse pass and the scores are seldom full runs, and a look that misses costs a
// line of the row the walk would not have read.
inline int64_t seek_column_down(CellLinks links, int64_t pos, int64_t lo, int32_t col) {
  for (int k = 0; k < 8; ++k) {
    if (pos <= lo || links.col(pos) >= col) return pos;
    --pos;
  }
  int64_t hi = pos, low = lo, step = 8;
  for (;;) {
    const int64_t probe = hi - step;
    if (probe <= lo) break;
    if (links.col(probe) >= col) {
      low = probe;
      break;
    }
    hi = probe - 1;
    step *= 2;
  }
  while (low < hi) {
    const int64_t mid = hi - (hi - low) / 2;
    if (links.col(mid) < col) hi = mid - 1;
    else low = mid;
  }
  return hi;
}

// Writes row k of the region (from cell pk on, columns ascending) merged with m x the run of row
// i's factor (cells pi down to f + 2) downwards from cell w, ending with k's diagonal, and returns
// the diagonal's cell; below `floor` (the merge stopped there) when the row would pass it.
inline int64_t merge_pair_row(lumexa::View1<double> vals, CellLinks links, int64_t pi, int64_t pk, int64_t w,
                              int64_t f, int32_t k, double m, int64_t floor) {
  for (;;) {
    if (w < floor) return w;
    const int32_t ci = pi >= f + 2 ? links.col(pi) : std::numeric_limits<int32_t>::max();
    const int32_t ck = links.col(pk);
    int32_t col;
    double v;
    if (ck == ci) {
      col = ck;
      v = m * vals(pi--) + vals(pk++);
    } else if (ck < ci) {
      col = ck;
      v = vals(pk++);
    } else {
      col = ci;
      v = m * vals(pi--);
    }
    links.set_col(w, col);
    vals(w) = v;
    if (col >= k) return w;
    --w;
  }
}

// Copies row i of the region (from base + key(i-1)) to free_pos, free_pos - 1, ... up to its
// diagonal and returns the pivot; end_i becomes the old free position. A row of at most one cell
// gives one factor cell in column 1 and pivot 0. Fault 665 when the factor area has reached the
// row (the copy would overwrite cells of the region still to be read).
double w6vxilbll(lumexa::View1<double> vals, CellLinks links, int64_t count, int64_t base, int64_t& free_pos,
                 int32_t nd, int32_t n, const RowKeys& key, int32_t i, int64_t& end_i, bool timing, int32_t& fault,
                 int32_t unit);

// Adds mult x the source run (cells src_hi down to src_lo of the factor, columns ascending) into
// the target row that starts at `cursor` and ends at target_end (ascending columns). Returns
// the number of source entries whose column the target lacks (they are skipped).
int64_t scatterrow(lumexa::View1<double> vals, CellLinks links, int64_t& cursor, int64_t target_end, int64_t src_hi,
                   int64_t src_lo, double mult);

// The kernels below share their work over at most `threads` threads, each given at least `grain`
// units of it (thread_team::for_work); smaller work stays on the calling thread. Every target
// cell is written by one thread with the same sum whatever the split, so the results do not
// depend on either.

// The update of one target by a single pivot's factor row ending at f1 (inverse pivot q): cell p
// (column c) subtracts q x its value x the cells p .. f1 from row c of the region or of the dense
// block. Returns the target entries missing from the pattern.
int64_t sparse_cell_update(Store& st, int64_t base, const RowKeys& key, int64_t p, int64_t f1, double q);

// Eliminates the factor row of i (cells f0 + 1 .. f1) with inverse pivot q from the region rows
// and the dense block. Returns the number of target entries missing from the pattern (the
// caller reports them).
int64_t sparse_pivot_update(Store& st, int64_t base, const RowKeys& key, int64_t f0, int64_t f1, double q,
                            int32_t threads, int64_t grain = thread_team::kGrain);

// Rank-one update of rows 2 .. i-1 of the dense block by pivot row i (inverse pivot q). Only
// zero multipliers are skipped: a multiplier carries the ratio of two columns' units, so one of
// 1e-12 from a covariate in kg/ha beside a factor still moves the factor's right-hand side by
// whole units.
void dense_pivot_update(Store& st, int32_t i, double q, int32_t threads, int64_t grain = thread_team::kGrain);

// Result of a pair elimination.
struct PairResult {
  double pivot_k = 0.0;  // updated pivot of k = i - 1; 0 when rejected or row k has no response column
  double drop_i = 0.0;   // drops of element (1, 1) booked to i and to k
  double drop_k = 0.0;
  int64_t misses = 0;    // target entries missing from the pattern (the caller reports them)
};

// Eliminates i and k = i - 1 together. Row i is in the factor area (diagonal at free_pos + 1, its
// end at ends(i)) with its pivot accepted. Row k of the region is updated by row i into the
// factor area below it; when its pivot passes tol_k both rows update the targets in one pass
// (rank two), otherwise row k keeps an empty factor row and row i is eliminated alone. Fault
// fault_codes::kXilOverlap when the factor area comes within n + k cells of row k; in the
// rejected case a column missing from a target gives fault_codes::pivot_misses, and more than
// 1000 misses a fatal "Too many errors" on `err`.
PairResult w6vxilall(error_handler_type::error_handler& err, Store& st, int64_t base, const RowKeys& key,
                     int64_t& free_pos, lumexa::View1<int64_t> ends, int32_t i, double tol_k, int32_t threads,
                     int32_t& fault, int64_t grain = thread_team::kGrain);

// The pair kernel's update of the target row named by cell x of row k's factor: subtracts
// qk x (row k's cell) x (row k's value) + qi x (its upper value) x (the upper row's value) over
// the cells x .. top (column 1) of row k's factor, the upper row's value of cell r being
// up[r + up_off]. Returns the entries whose column the sparse target lacks.
int64_t pair_update_target(Store& st, int64_t base, const RowKeys& key, int64_t x, int64_t top, const double* up,
                           int64_t up_off, double qk, double qi);

// Largest supernode (rows of its scratch block).
constexpr int32_t kSupernodeMax = 96;
// Target rows of a supernode updated together from one matrix product.
constexpr int32_t kTargetTile = 16;

// Eliminates a supernode of consecutive sparse equations from i down (row i in the factor area
// with its pivot accepted and its inverse pivot in inv_pivots(i)): left-looking in a block of 96
// rows laid over the values of the region rows above i (never past an equation whose order pair
// marks it singular), each accepted equation's factor row
// written below the free position, then the targets below the supernode updated, one target
// row per parallel iteration. Stops before the first equation whose pivot fails tol. Adds the
// log-pivots, sets the inverse pivots and drops(s) (the drop of element (1, 1) of the s-th
// equation from i). Returns the lowest equation eliminated; fault fault_codes::capacity(i) (nothing done) when
// the block would reach the factor area. Missed target columns give a warning on `err`. When
// `interrupt` says stop, the targets are left part-way updated.
int32_t w6vxilaaall(error_handler_type::error_handler& err, Store& st, int64_t base, const RowKeys& key,
                    int64_t& free_pos, lumexa::View1<int64_t> ends, int32_t i, lumexa::View1<const double> tol,
                    lumexa::View1<double> inv_pivots, double& logdet, lumexa::View1<double> drops, OrderPairs order,
                    int32_t threads, int32_t& fault,
                    int64_t grain = thread_team::kGrain, lumexa::InterruptPoller* interrupt = nullptr);

// Largest dense node.
constexpr int32_t kDenseNodeWidth = 80;

// Dense node from position i (pivot accepted, its inverse pivot in inv_pivots(i)) downwards, at
// most `width` equations: each next row is updated by the node rows above it and accepted when
// its pivot is at least tol (signed: a negative pivot ends the node); a recorded exchange or an
// equation marked singular (negative first part of its order pair) ends it too. The rows below
// the node, element (1, 1) included, then take the node's update, one row per parallel
// iteration. Sets the inverse pivots and adds the log-pivots of the equations below i; returns
// the new dense limit (one below the lowest equation eliminated).
int32_t dsminodeabs(Store& st, int32_t i, int32_t width, lumexa::View1<const double> tol,
                    lumexa::View1<double> inv_pivots, OrderPairs order, double& logdet, int32_t threads,
                    int64_t grain = thread_team::kGrain);

// Exchanges dense equations i and j < i in the part of the block not yet eliminated, and their
// pivot tolerances.
void swapdense(Store& st, int32_t i, int32_t j, lumexa::View1<double> tol);

}  // namespace mme

#endif
