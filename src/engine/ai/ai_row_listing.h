// One row of the packed AI matrix for the iteration's listing (`w6vitr_write_row`): the row of
// the scale parameter's working variable, which carries y'P (dV/dtheta) P y for every parameter.
#ifndef LUMEXA_ENGINE_AI_AI_ROW_LISTING_H
#define LUMEXA_ENGINE_AI_AI_ROW_LISTING_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace ai {

// Row i of the symmetric matrix of order n held packed by columns of its upper triangle
// (element (k, l), k <= l, at l(l-1)/2 + k) into row(1..n). False, and nothing written, when i
// is outside 1..n or the arrays are short.
bool packed_row(lumexa::View1<const double> packed, int32_t n, int32_t i, lumexa::View1<double> row);

// The listing: " Y row " with i, then the row, on the diagnostic output. `row` is the work vector
// (n reals).
void w6vitr_write_row(int32_t i, lumexa::View1<const double> packed, int32_t n, lumexa::View1<double> row);

}  // namespace ai

#endif
