// Numeric steps of the supernodal absorption on the single-pivot path: copying a reordered
// sparse row into the factor area, the rank-one updates of one sparse or dense pivot, the merge
// of a source run into a target row, and the exchange of two dense equations.
//
// Factor row of sparse equation i: cells end(i-1) + 1 (the diagonal) .. end(i) (column 1), the
// columns falling as the cell index rises, values those of the reduced row when i was eliminated
// (not divided by the pivot). The factor area grows down from the capacity; only the column and
// value fields of its cells are used, so the saved pattern in their next fields survives.
#ifndef LUMEXA_ENGINE_EQUATIONS_ELIMINATION_KERNELS_H
#define LUMEXA_ENGINE_EQUATIONS_ELIMINATION_KERNELS_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/symbolic_factor.h"
#include "engine/model/owned_array.h"

namespace mme {

constexpr int32_t kFaultFactorOverlap = 665;
// Multipliers of sparse updates below this magnitude are skipped.
constexpr double kSparseSkip = 1e-18;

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

// Eliminates the factor row of i (cells f0 + 1 .. f1) with inverse pivot q from the region rows
// and the dense block. Returns the number of target entries missing from the pattern (the
// caller reports them).
int64_t sparse_pivot_update(Store& st, int64_t base, const RowKeys& key, int64_t f0, int64_t f1, double q,
                            int32_t threads);

// Rank-one update of rows 2 .. i-1 of the dense block by pivot row i (inverse pivot q);
// multipliers not above t are skipped.
void dense_pivot_update(Store& st, int32_t i, double q, double t, int32_t threads);

// Exchanges dense equations i and j < i in the part of the block not yet eliminated, and their
// pivot tolerances.
void swapdense(Store& st, int32_t i, int32_t j, lumexa::View1<double> tol);

}  // namespace mme

#endif
