// Each trait of a multivariate fit in its own scale. REML is invariant to y_t -> y_t / c_t when
// every fixed and random column belongs to one trait and every matrix across the traits is free
// to take D^-1 M D^-1: the optimum is the user's, mapped. In the user's units a trait in
// thousandths beside one in unit 1 puts its variances at 1e-6 against floors and tests fixed in
// absolute terms, and one in units of 1e4 its AI rows 1e16 apart from the other's. So the fit
// works on each trait divided by a power of two near its spread, and scales_back puts the
// results back.
#ifndef LUMEXA_ENGINE_FIT_TRAIT_SCALES_H
#define LUMEXA_ENGINE_FIT_TRAIT_SCALES_H

#include <vector>

#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace trait_scales {

// The power of two nearest the spread (sample standard deviation) of xs, 1 for fewer than two
// values or no spread.
double scale_of(const std::vector<double>& xs);

// When the model allows it, fills w.keep.scales (traits, equations and parameters), divides each
// trait's present responses in the design rows by its scale, the start of every matrix across the
// traits by its parameters' own factors (a covariance start of chol() or ante() by c_s c_t) and
// multiplies each prediction row's coefficients by its equation's scale (so that the predictions
// come out in the user's units). The model allows it when it has several traits, `plain`
// (Gaussian identity, no working variates, no coefficient-matrix files), every design entry's
// equation belongs to one trait, every random term is one structure group whose only parameters
// are a matrix across the traits, every residual section's trait structure is such a matrix
// under a fixed scale, no trait parameter is constrained to another, and no marker matrix asks
// for marker effects. A matrix across the traits is one whose parameters take the traits' units
// exactly (setup/structure_units.h: us, diag, chol, ante, the heterogeneous correlations, facv,
// sfa). Otherwise, and when every scale comes out 1, the record stays empty and the fit runs as
// before. Call once, at the end of the design set-up (the design rows and their equations' copy
// in place, w.lyxz their count).
void find(reml_struct::reml_s& rs, work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
          predict_arrays::predict_s* table, bool plain);

}  // namespace trait_scales

#endif
