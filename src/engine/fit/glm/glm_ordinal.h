// The working-variate step of an ordinal (cumulative multinomial) GLM. A data row with ncat + 1
// categories stands in the design as ncat records, one per threshold (the traits of the fit); the
// step replaces their responses by the working variates of the cumulative probabilities and writes
// the row's tridiagonal working weight into the known store's "mthr" entry, where the assembly of
// the residual blocks reads it.
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_ORDINAL_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_ORDINAL_H

#include <cstdint>

#include "engine/fit/glm/glm_step.h"
#include "engine/model/iteration/iteration_args.h"

namespace glm {

// Checks that the fit has the shape the step works on: one family, ncat threshold records per data
// row, a link with a cumulative form and room for the weights; false with a fatal message.
bool ordinal_codes_ok(iteration_seam::iteration_args& a);

// One pass over the data rows with GLM iteration number `it`; returns as `aiglmm` does.
int32_t ordinal_step(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& st);

// The tridiagonal weight of one row, from aiglms's columns (row 1 the diagonal, row 2 the element
// (j, j + 1)), laid out as the residual assembly reads a unit: pair t = (element (t, t - 1),
// element (t, t)).
void ordinal_pairs(const double* diag, const double* upper, int32_t ncat, double* pairs);

}  // namespace glm

#endif
