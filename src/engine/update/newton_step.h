// The Newton step of the update: folding of parameter links, step scaling, conditioning of the AI
// matrix, back elimination and the position-by-position substitution that yields the step and the
// inverse AI matrix together.
#ifndef LUMEXA_ENGINE_UPDATE_NEWTON_STEP_H
#define LUMEXA_ENGINE_UPDATE_NEWTON_STEP_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/update/parameter_update.h"

namespace update {

// Parameter at AI position i (0 when none) and whether it is free to move.
int32_t param_at(const UpdateContext& c, int32_t i);
bool position_active(const UpdateContext& c, int32_t i);

// Folds parameter links into work_ai and step (first pass); returns whether anything was folded.
bool fold_constraints(UpdateContext& c);

// Scales step by min(stepsz, 1/stepsz), sets the pivot tolerances and the conditioned diagonal
// (tol(m+i)) and repairs or marks the work AI matrix.
void scale_and_condition(UpdateContext& c, double multiplier);

// Back elimination of work_ai and step from the last position to the first.
void eliminate(UpdateContext& c, double multiplier);

// Substitution and in-place inversion at position i of an eliminated matrix `a` (packed), with
// `w` its multiplier row (entries 1..i-1 used) and `u` the step (null: inverse only).
void substitute_position(UpdateContext& c, lumexa::View1<double> a, lumexa::View1<double> w, double* u,
                         int32_t i);

// Copies the eliminated work_ai into ai and inverts it there (first pass).
void invert_into_ai(UpdateContext& c);

}  // namespace update

#endif
