// Multivariate units whose residual inverse is a banded block of the known store, one per unit:
// the tridiagonal working weights of an ordinal GLM.
#ifndef LUMEXA_ENGINE_FIT_BANDED_PATTERNS_H
#define LUMEXA_ENGINE_FIT_BANDED_PATTERNS_H

#include <cstdint>

#include "engine/fit/trait_patterns.h"

namespace trait_patterns {

// Fills `out` with one pattern per unit that has weights, its inverse block the unit's band of
// known entry `entry` (pairs (element (t, t - 1), element (t, t)) per trait), and the log-
// determinant of R. 0, or 1 with fault fault_codes::kRowsUnreadable (store unreadable) or
// kOrdinalWeights (a block not positive definite, said on `err`).
int32_t banded_patterns(error_handler_type::error_handler& err, const Inputs& in, int64_t entry, Store& out,
                        int32_t& fault);

}  // namespace trait_patterns

#endif
