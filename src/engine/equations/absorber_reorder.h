// The reordering stage of the supernodal absorber: chooses between re-using the pattern saved
// by an earlier absorption, the in-place reordering of the store and the key path (row start
// keys and symbolic factorisation); moves each constraint equation (exact zero diagonal) behind
// an equation it is coupled to on the first call of an iteration; sets the pivot tolerance of
// every sparse position.
#ifndef LUMEXA_ENGINE_EQUATIONS_ABSORBER_REORDER_H
#define LUMEXA_ENGINE_EQUATIONS_ABSORBER_REORDER_H

#include <cstdint>

#include "engine/equations/absorber.h"

namespace mme {

// True when the next fields of the top cells still hold the pattern the keys describe.
bool saved_pattern_intact(const Store& st, const RowKeys& key, int64_t capacity);

// Moves constraint equations of the assembled store (sparse rows whose diagonal is exactly 0)
// behind the lowest-placed equation they are coupled to (|value| > 1e-8). Uses a.posmap
// (second parts: new positions, set by the caller) and a.invmap (the candidate list).
void zero_diagonal_pass(Absorption& a);

// Runs the stage; leaves a.base, the keys, the region and the tolerances of positions
// ndense + 1 .. n. Returns false when the absorption must end (a.fault set, or einfo fatal).
bool absorber_reorder(Absorption& a, int64_t capacity);

}  // namespace mme

#endif
