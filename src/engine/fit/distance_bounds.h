// A correlation parameter of a metric structure held at a bound of its range ends no fit as
// converged while the likelihood still rises beyond that bound.
#ifndef LUMEXA_ENGINE_FIT_DISTANCE_BOUNDS_H
#define LUMEXA_ENGINE_FIT_DISTANCE_BOUNDS_H

#include "engine/model/iteration/iteration_buffers.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/scales.h"
#include "engine/setup/variance_parameters.h"

namespace distance_bounds {

// The structures form rho^d with rho within [1e-7, 0.999] and the update holds a rho heading below
// 2e-7; from its last scores (`kept.scores`, by parameter) a rho at either bound whose likelihood
// rises by more than the fit's gain tolerance for each factor e towards 0 (or 1) sets converge 0,
// with a warning that names it. Reads the parameters on the scaled distances (before map_back).
void judge(error_handler_type::error_handler& err, const lumexa::Scales& scales, const var_arrays::var_s& var,
           const lumexa::UpdateKeep& kept, class_model::model& m);

}  // namespace distance_bounds

#endif
