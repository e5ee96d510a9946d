// One AI-REML iteration (`w6vitr`): from the current variance parameters it forms the variance
// structures, assembles, orders and absorbs the mixed-model equations, forms the REML
// log-likelihood, the working variables, the average-information matrix, the inverse elements
// and the scores, and updates the parameters. The fit loop runs it through the iteration seam;
// a GLM's working variates are formed by the loop before each call (glm_step.h).
//
// On request a first iteration solves iteratively instead, and the final pass adds the
// Kenward-Roger work, the prediction rows and the outlier statistics. Residual sections, random
// structures and multivariate patterns that the assembly, the working-variable and the score
// routines cannot handle end the call with their "not yet available" messages and faults.
//
// The call is a table of stages over one context (iteration_stages.h).
#ifndef LUMEXA_ENGINE_FIT_REML_ITERATION_H
#define LUMEXA_ENGINE_FIT_REML_ITERATION_H

#include "engine/fit/iteration_seam.h"

namespace reml_iteration {

void w6vitr(iteration_seam::iteration_args& a);

}  // namespace reml_iteration

#endif
