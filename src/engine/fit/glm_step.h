// The working-variate step of a GLM fit (`aiglmm`): before each AI-REML iteration every response
// value of the design is replaced by its working variate and every record weight by its iterative
// weight, formed from the current solutions (from starting values on the first GLM iteration).
#ifndef LUMEXA_ENGINE_FIT_GLM_STEP_H
#define LUMEXA_ENGINE_FIT_GLM_STEP_H

#include <cstdint>

#include "engine/model/iteration_args.h"

namespace glm {

// Checks the family and link codes of the fit before the first iteration; false (with a fatal
// message) for a name the code tables do not hold or a form this engine cannot fit.
bool check_codes(iteration_seam::iteration_args& a);

// One pass over the records with GLM iteration number `it`. Returns 1 when the fit must stop
// (predictors still out of bounds after the tenth GLM iteration); invalid data end with a fatal
// message in einfo and a return of 0.
int32_t aiglmm(iteration_seam::iteration_args& a, int32_t it, bool debug);

// The overdispersion factor and the shape the set-up settled for the first trait.
double overdispersion();
double shape();

// The largest move of the last pass from the one before, over the linear predictors (each relative
// to 1 + |eta|) and the deviance (relative to 1 + |deviance|); infinite after the first pass.
double change();

// A GLM cycle counts as converged only when its pass moved less than this.
constexpr double kSettled = 1e-8;

}  // namespace glm

#endif
