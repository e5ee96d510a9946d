// The working-variate step of a GLM over records of two response values, each value with the
// family and link of its own response: the design holds the records of a data row side by side
// (the row's value of trait t at record (row - 1) * 2 + t), and so does the weight column.
#ifndef LUMEXA_ENGINE_FIT_GLM_BIVARIATE_H
#define LUMEXA_ENGINE_FIT_GLM_BIVARIATE_H

#include <cstdint>

#include "engine/fit/glm_step.h"
#include "engine/model/iteration_args.h"

namespace glm {

// Whether a fit of two traits can take the step; false with a fatal message when not.
bool bivariate_codes_ok(iteration_seam::iteration_args& a);

// One pass as aiglmm, over both values of every record.
int32_t bivariate_step(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab);

}  // namespace glm

#endif
