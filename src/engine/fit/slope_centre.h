// A random intercept and slope: in the frame of the fit's columns the matrix's elements can be
// nearly collinear (a covariate far from zero, years, or only three spreads from it), and a start
// diag(s) stands for an intercept and slope correlated near +-1 at the covariate's mean, so the AI
// steps crawl and then overshoot, and a correlation near +-1 there says nothing about rank one.
// The fit reads such a matrix's start as that of the covariate taken about its mean in units of
// its spread, and the update steps in that frame (update::to_centred); REML is invariant to the
// change, so the fit ends at the user's optimum and reports it in the user's frame.
#ifndef LUMEXA_ENGINE_FIT_SLOPE_CENTRE_H
#define LUMEXA_ENGINE_FIT_SLOPE_CENTRE_H

#include "engine/model/records/model_record.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace slope_centre {

// Finds each structure group of one trait that spans a factor's random intercepts and its slopes
// on one covariate, as us(2) x id(factor) wherever the covariate lies, or chol(2) x id(factor) with
// the covariate's mean beyond ten spreads; lists them in w.keep.scales.covariates.centred and moves
// the group's start G0 to T^-1 G0 T^-T, T = [[1, c], [0, s]] (a Cholesky start too is a covariance
// matrix, factored in the first iteration). An uncorrelated pair (diag(2) x id(factor), or two
// terms each a scaled identity of its own) lists the slope's variance with the covariate's mean
// square q and divides its start by q. Call once per fit, after the design rows and their
// equations are in place (w.lyxz their count) and their columns scaled. With several traits only a
// us() or chol() over the traits' intercept-and-slope pairs is found (pairs_block).
void find_blocks(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
                 class_model::model& m);

// The structure group of terms r, r + 1 when it is us(2 n) x id(factor) over a factor's random
// intercepts and slopes (or chol(2 n) on a far covariate, one record for the whole matrix), each term with n sub-levels (traits) per level of the
// factor, the traits within the term: the matrix's rows the intercepts' n, then the slopes' n (or
// the slopes' first). Lists its records (centred_frame::pair_records) and reads its start as that
// of the centred frame, as for a single pair. find_blocks calls it for a model of several traits.
void pairs_block(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
                 class_model::model& m, int32_t r);

}  // namespace slope_centre

#endif
