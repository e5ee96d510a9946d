// The way back from the scales a fit worked in (lumexa::Scales, engine/setup/scales.h) to the
// user's: the last step of a fit, after every result is formed. One section per kind of scale.
#ifndef LUMEXA_ENGINE_FIT_SCALES_BACK_H
#define LUMEXA_ENGINE_FIT_SCALES_BACK_H

#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/setup/scales.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace scales_back {

// Maps the results in `rs` (its model record and working variables) to the user's scale;
// `formed_at` holds the parameters the last likelihood, its scores and AI matrix were formed at
// (empty: the returned ones).
// Distances: each metric parameter's value, next value and trace, and its score, working variables
// and rows of the inverse AI matrix by the derivative of the map; a value the user's scale cannot hold
// (a correlation at distance 1 below the smallest double) gets a warning that names it.
void map_back(error_handler_type::error_handler& err, const lumexa::Scales& scales, const var_arrays::var_s& var,
              const work_arrays::work_s& work, const std::vector<double>& formed_at, reml_struct::reml_s& rs);

}  // namespace scales_back

#endif
