// The all-dense absorber `w6vxxa`: when the dense block holds every equation there is no sparse
// row to reorder or eliminate, and the equations are absorbed by dense elimination in place, from
// the last position to the second. It leaves what the supernodal absorber leaves for the rest of
// the iteration: the factor in the dense block, inverse pivots (0 for a singular equation),
// singular terms negated in the order array, the exchange partners of the dense positions in
// `invmap`, the log-determinant, the term statistics and the solutions in the order of assembly,
// with the random draw when one is asked for.
#ifndef LUMEXA_ENGINE_EQUATIONS_DENSE_ABSORBER_H
#define LUMEXA_ENGINE_EQUATIONS_DENSE_ABSORBER_H

#include <cstdint>

#include "engine/equations/absorber.h"

namespace mme {

// True when the linked-list absorber takes the equations: the cell count is negative (the dense
// block declared larger than the model), or the "dense" option put every equation in the dense
// block. A model with only fixed terms stays with the supernodal absorber.
bool all_dense(const Store& st, bool dense_declared);

// Absorbs an all-dense store; returns a.fault (0: nothing on this path sets one). The pivots
// vector, the factor row ends and the solutions must hold max(n, ndense) entries.
int32_t w6vxxa(Absorption& a);

}  // namespace mme

#endif
