// The way back from the scales a fit worked in (engine/setup/scales.h) to the user's: every
// result the fit reports, in one routine, so that the set-up's record and its inverse are found
// side by side.
#ifndef LUMEXA_ENGINE_FIT_SCALES_BACK_H
#define LUMEXA_ENGINE_FIT_SCALES_BACK_H

#include <vector>

#include "engine/model/iteration/iteration_args.h"

namespace scales_back {

// The REML log-likelihood of the user's data less that of the data the fit worked on: trait t
// divided by c_t moves it by sum_t (N_t - p_t) log c_t, with N_t the trait's records in the
// likelihood and p_t its fixed equations that are not aliased (the rank of X is the sum of the
// traits' ranks, each column belonging to one trait). `present` and `rank` by trait.
double loglik_shift(const std::vector<double>& scales, const std::vector<int64_t>& present,
                    const std::vector<int64_t>& rank);

// Puts the results of a fit that worked in its traits' scales back on the user's: the
// log-likelihood (and the trace's), the variance parameters (vparameters, nextvp, the trace's,
// the scores and the inverse AI matrix), the solutions with their variances and outlier
// statistics, the fixed and sparse blocks of Ci, the draw, the residuals, linear predictors and
// their variances, the working variables and the design rows' responses. The predictions need
// nothing: their rows took the scales at set-up. Once per fit (later calls do nothing); call after
// every result is formed in the fit's scales and before the design is handed back.
void map_back(iteration_seam::iteration_args& a);

}  // namespace scales_back

#endif
