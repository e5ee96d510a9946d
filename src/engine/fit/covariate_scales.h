// The covariates' part of the fit's scales (setup/scales.h): every term whose design values are a
// covariate times factor indicators works on its columns divided by the power of two nearest
// their spread (their root mean square where they do not spread). A
// fixed term's columns may always be scaled (REML moves by the log of the scale, every effect by
// the scale); a random term's only where the rows of its variance matrix can carry the scale
// exactly: a scaled identity of its own, or the rows of a matrix over the terms of a structure
// group whose parameters take them (setup/structure_units.h: us, diag, chol, ante, the
// heterogeneous correlations, facv, sfa), times any structure over the levels.
#ifndef LUMEXA_ENGINE_FIT_COVARIATE_SCALES_H
#define LUMEXA_ENGINE_FIT_COVARIATE_SCALES_H

#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace covariate_scales {

// The design's entries: values from word kyxz + 1, their equations, the response's (1) opening a
// row; no entries when the workspace does not hold them.
struct Design {
  lumexa::View1<double> values;
  lumexa::IntView1 codes;
  int64_t entries = 0;
};
Design design_of(work_arrays::work_s& w);

// Fills w.keep.scales.covariates, divides the scaled terms' design values and prediction-row
// coefficients by their scales, and reads fixed variance parameters of scaled rows in the fit's
// scale (the user's starting values of free ones are read as given in the covariate's own scale).
// Then finds the random intercepts and slopes stepped about their
// covariate's mean (slope_centre::find_blocks). `plain` false leaves every column as it is (the
// coefficient-matrix files show the user's columns). Call once per fit, after the design rows and
// their equations are in place.
void set_up(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
            const reml_struct::reml_s& rs, predict_arrays::predict_s* table, bool plain);

}  // namespace covariate_scales

#endif
