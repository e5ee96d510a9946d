// Positive-definiteness of unstructured (US) matrices in the variance-parameter update: after an
// AI step, a US matrix that no longer inverts as positive definite is backed off towards its
// previous value. The EM and PX-EM updates of these matrices are not part of this build.
#ifndef LUMEXA_ENGINE_UPDATE_US_ADJUSTMENTS_H
#define LUMEXA_ENGINE_UPDATE_US_ADJUSTMENTS_H

#include <cstdint>

#include "engine/update/parameter_update.h"

namespace update {

// Tests the packed q x q matrix of values at `first` (values 1-based, q(q+1)/2 of them): true
// when it inverts without singular or negative pivots, or, for a doubled structure, without
// negative pivots.
bool us_values_positive_definite(lumexa::View1<const double> values, int32_t first, int32_t q, bool doubled);

// The after-step test of US structure j (descriptor column j of c.structures). Accepted: nothing
// changes and false comes back. Otherwise the US counter rises, the values move to
// (2 previous + value) / 3 until the matrix passes (at most `kUsBackOffs` times), and true comes
// back: the structure stage ends there.
constexpr int32_t kUsBackOffs = 12;
bool us_back_off(UpdateContext& c, int64_t j);

}  // namespace update

#endif
