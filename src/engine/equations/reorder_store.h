// In-place reordering of the assembled coefficient-matrix store for the supernodal absorber:
// the linked sparse rows become the reordered region (one contiguous row per position, its fill
// pattern included, located by the row start keys of symbolic_factor.h), the column pattern is
// saved at the top of the cell arrays for re-use, and the pivot tolerance of every sparse
// position is set. Nothing is allocated: the work lies in the free cells count + 1 .. capacity
// and in the caller's integer work list.
#ifndef LUMEXA_ENGINE_EQUATIONS_REORDER_STORE_H
#define LUMEXA_ENGINE_EQUATIONS_REORDER_STORE_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/symbolic_factor.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/interrupt_poller.h"
#include "engine/setup/workspace.h"

namespace mme {

// vals/links: the store's cells (vals(c) the value of cell c); count: cells in use (unchanged);
// capacity: cells the arrays hold; key(0..n); tol(1..n): pivot tolerances, set for nd+1..n;
// t: base tolerance; order: the fit's order array (second parts the new order; the first part
// of an equation whose head has column 0 is set to 0); iwork: at least twice the longest row's
// cells. Faults (written only on failure): 1367 the order's sparse positions are not a
// permutation of the sparse equations; 1368 the free cells are too few; 1369 rows that do not
// end with their diagonal. A malformed region ends in a fatal error on `err` (routine
// "SHUFFLED") without a fault. threads, grain: as for thread_team::for_work (the result does not
// depend on them). When `interrupt` says stop, the call ends part-way without a fault (the
// message record then holds the interrupt's fatal message).
void shuffled(error_handler_type::error_handler& err, CellLinks links, lumexa::View1<double> vals, int32_t nd,
              int32_t n, int64_t count, int64_t capacity, RowKeys key, lumexa::View1<double> tol, double t,
              OrderPairs order, lumexa::IntView1 iwork, int32_t& fault, int32_t threads = 1,
              int64_t grain = thread_team::kGrain, lumexa::InterruptPoller* interrupt = nullptr);

}  // namespace mme

#endif
