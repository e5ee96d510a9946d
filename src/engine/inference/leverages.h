// Record leverages (`airhat`): h_i = scale x_i' C^-1 x_i over the record's design row, from the
// inverse coefficient matrix the final iteration leaves in the coefficient store.
#ifndef LUMEXA_ENGINE_INFERENCE_LEVERAGES_H
#define LUMEXA_ENGINE_INFERENCE_LEVERAGES_H

#include <cstdint>

#include "engine/inference/fit_views.h"
#include "engine/model/arrays/owned_array.h"

namespace inference {

// For records 1..n (at most those the design holds): hat(i) = scale x_i' C^-1 x_i, equations
// whose vsoln is exactly 0 adding no term of their own; a record whose response equals `mvi`
// (or that `missing` flags, when given) gets mvi in hat(i) and resid(i, 1). Equation numbers
// outside the inverse add nothing.
void airhat(int32_t n, const design_rows_view& design, const lumexa::OwnedArray1<double>& vsoln,
            lumexa::OwnedArray2<double>& resid, lumexa::OwnedArray1<double>& hat, double scale, double mvi,
            const inverse_view& cinv, const lumexa::OwnedArray1<lumexa::Logical>* missing = nullptr);

}  // namespace inference

#endif
