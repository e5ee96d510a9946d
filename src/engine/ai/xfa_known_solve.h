// The dropped traits of an extended factor-analytic term crossed with a known relationship
// matrix K: their working vectors need K r, r = Z'Py over the relationship levels, while the
// store holds only K^-1. The solve eliminates K^-1 on sparse rows (fill-in as it arises),
// never forming K.
#ifndef LUMEXA_ENGINE_AI_XFA_KNOWN_SOLVE_H
#define LUMEXA_ENGINE_AI_XFA_KNOWN_SOLVE_H

#include <cstdint>
#include <vector>

#include "engine/varstruct/structure_rows.h"

namespace working_variables {

// Solves K^-1 x = b for `nrhs` right-hand sides, b holding nrhs consecutive blocks of n values
// (overwritten by x). K^-1 is known matrix k of order n (storage kind 7 sparse rows, 8 diagonal,
// 9 packed lower triangle; a kind above 10 starts n values later). Any other kind leaves b as it
// is. A pivot below 1e-10 is passed over with a level-3 message. 0, or 1 with `fault` set
// (3035 when memory runs out, kWorkingVariableTables when the stored matrix cannot be read).
// Messages go to `err`.
int32_t w6vwvq(error_handler_type::error_handler& err, const structure_rows::KnownData& known, int32_t k, int64_t n,
               std::vector<double>& b, int32_t nrhs, int32_t& fault);

}  // namespace working_variables

#endif
