// The store of working variables that a fit can return (`working_var`): three parallel vectors
// (column, row, value) of one allocated length, of which the first `nused` entries are in use.
#ifndef LUMEXA_ENGINE_SETUP_WORKING_VAR_STORE_H
#define LUMEXA_ENGINE_SETUP_WORKING_VAR_STORE_H

#include <cstdint>
#include <optional>

#include "engine/model/arrays/owned_array.h"

namespace working_var_type {

struct working_var {
  lumexa::OwnedArray1<int32_t> col;
  lumexa::OwnedArray1<int32_t> row;
  lumexa::OwnedArray1<double> val;
  int32_t nused = 0;
  bool keep = false;
};

// Allocated length of the vectors; 0 when they are not allocated.
int32_t wvt_size(const working_var& s);
// Grows the vectors to exactly nused + n entries (keeping the first nused) when they are shorter,
// or, with `exact`, whenever the length differs. A failed reallocation resets the store instead.
void wvt_resize(working_var& s, int32_t n, std::optional<bool> exact = std::nullopt);
// keep = `keep`, nused = 0; without keep the vectors are freed.
void wvt_reset(working_var& s, bool keep);

}  // namespace working_var_type

#endif
