// The way back from the scales a fit works in (setup/scales.h) to the user's: after the post-fit
// sequence every result the fit hands out is mapped here, so that the tables, tests and predictions,
// which do not depend on the scales, are formed in the fit's scales and nothing else needs to know.
#ifndef LUMEXA_ENGINE_FIT_SCALES_BACK_H
#define LUMEXA_ENGINE_FIT_SCALES_BACK_H

#include "engine/fit/iteration_seam.h"
#include "engine/setup/scales.h"
#include "engine/setup/workspace.h"

namespace scales {

// ---- Covariates -------------------------------------------------------------------------------
// The design values of scaled covariate terms back in the user's units, once nothing fits with
// them any more (before the design is handed back).
void restore_covariate_rows(work_arrays::work_s& w, const Covariates& cov);
// ---- end of covariates ------------------------------------------------------------------------

// Every result of the fit on the user's scale: the REML log-likelihood, the variance parameters
// (with their next values, scores, trace and inverse AI matrix), the effects with their variances,
// the inverse coefficient matrix handed out and the random draw. Call once, at the end of the
// post-fit sequence.
void map_back(iteration_seam::iteration_args& a, const Scales& sc);

}  // namespace scales

#endif
