// The way back from the scales a fit worked in (lumexa::Scales, engine/setup/scales.h) to the
// user's: every result the fit reports, in one routine with a section per kind of scale, so that
// the set-up's record and its inverse are found side by side.
#ifndef LUMEXA_ENGINE_FIT_SCALES_BACK_H
#define LUMEXA_ENGINE_FIT_SCALES_BACK_H

#include <cstdint>
#include <vector>

#include "engine/model/iteration/iteration_args.h"
#include "engine/setup/scales.h"
#include "engine/setup/workspace.h"

namespace scales_back {

// The REML log-likelihood of the user's data less that of the data the fit worked on: trait t
// divided by c_t moves it by sum_t (N_t - p_t) log c_t, with N_t the trait's records in the
// likelihood and p_t its fixed equations that are not aliased (the rank of X is the sum of the
// traits' ranks, each column belonging to one trait). `present` and `rank` by trait.
double loglik_shift(const std::vector<double>& scales, const std::vector<int64_t>& present,
                    const std::vector<int64_t>& rank);

// Puts the results of a fit back on the user's scale, once per fit (later calls do nothing); call
// after every result is formed in the fit's scales (at the point the last likelihood was taken at)
// and before the design and the working variables are handed back.
// Traits: the log-likelihood (and the trace's), the variance parameters (vparameters, nextvp, the
// trace's, the scores and the inverse AI matrix), the solutions with their variances and outlier
// statistics, the fixed and sparse blocks of Ci, the draw, the residuals, linear predictors and
// their variances and the working variables. The predictions need
// nothing: their rows took the scales at set-up.
// Distances: each metric parameter's value, next value and trace, and its score, working
// variables and rows of the inverse AI matrix by the derivative of the map; a value the user's
// scale cannot hold (a correlation at distance 1 below the smallest double) gets a warning that
// names it.
// Covariates: the REML log-likelihood (log|X'V^-1 X| moves by twice the log of each fixed column's
// scale), log|C|, the effects with their variances, the blocks of Ci handed out, the draw, and the
// variance parameters of scaled rows (values, next values, scores, trace, inverse AI matrix and
// the approximate variances).
void map_back(iteration_seam::iteration_args& a);

// The design rows back in the user's units (the traits' responses, the scaled covariates' values),
// once nothing fits with them any more: before the design is handed back.
void restore_rows(iteration_seam::iteration_args& a);
void restore_covariate_rows(work_arrays::work_s& w, const lumexa::Covariates& cov);

}  // namespace scales_back

#endif
