// Zero fills of the iteration's record vectors (`w6vzro` with a 32-bit length, `w6vzr8` with a
// 64-bit length). The missing-pattern coding and the scatter-add of the same family are not here.
#ifndef LUMEXA_ENGINE_FIT_RECORD_VECTORS_H
#define LUMEXA_ENGINE_FIT_RECORD_VECTORS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace record_vectors {

// v(1 .. n) = 0; nothing when n <= 0. n beyond the view's end stops at its end.
void w6vzro(lumexa::View1<double> v, int32_t n);
void w6vzr8(lumexa::View1<double> v, int64_t n);

}  // namespace record_vectors

#endif
