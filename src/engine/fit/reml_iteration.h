// One AI-REML iteration (`w6vitr`): from the current variance parameters it forms the variance
// structures, assembles, orders and absorbs the mixed-model equations, forms the REML
// log-likelihood, the working variables, the average-information matrix, the inverse elements
// and the scores, and updates the parameters. The fit loop runs it through the iteration seam.
//
// Built for univariate data in residual sections of one identity or known-diagonal structure and
// the random-term structures that the working-variable and score routines handle; other sections
// end the iteration with the routines' "not yet" faults. GLM working variates, the iterative
// solver, predictions, Kenward-Roger matrices, the restart file and the outlier statistics join at
// their steps; until then those steps are passed over (predictions and Kenward-Roger matrices are
// not asked for by this build's set-up).
#ifndef LUMEXA_ENGINE_FIT_REML_ITERATION_H
#define LUMEXA_ENGINE_FIT_REML_ITERATION_H

#include "engine/fit/iteration_seam.h"

namespace reml_iteration {

void w6vitr(iteration_seam::iteration_args& a);

}  // namespace reml_iteration

#endif
