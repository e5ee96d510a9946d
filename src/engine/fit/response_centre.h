// A response far from zero against its spread loses its digits in the absorption: y'Py is the
// response's sum of squares less what the equations take up, and both are huge beside it. When
// the model's fixed part has an intercept, the fit works on the response less a constant (the
// mean of the present responses) and the REML likelihood, the variance parameters and every
// effect but the intercept stay the same; the results that carry the constant are put back on
// the user's scale after the fit.
#ifndef LUMEXA_ENGINE_FIT_RESPONSE_CENTRE_H
#define LUMEXA_ENGINE_FIT_RESPONSE_CENTRE_H

#include <cstdint>

#include "engine/model/records/model_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace response_centre {

// Equation of the fixed intercept, 0 when the model has none.
int32_t intercept_equation(const inter_arrays::inter_s& t);

// Takes the mean of the present responses off every design row's response entry, when it is
// far from zero against their spread, the model has one trait, a fixed intercept and no sparse
// fixed terms, and no working variate replaces the response (`plain` false for GLM and quadrature
// fits, estimated missing values and coefficient-matrix files, which show the response). Call
// right after the design rows are formed (w.lyxz their last entry). Returns the constant taken
// off, 0 when none.
double centre_rows(work_arrays::work_s& w, const inter_arrays::inter_s& t, double mvi, bool plain);

// After the fit, before the Wald tests: the intercept's solution and its share of the response's
// sum of squares (`yssqu`) on the user's scale. The intercept's share is the square of
// (r + c d) / sqrt(d), d its pivot and r its reduced right-hand side when it is eliminated: with
// S the dense equations from the intercept on (none singular), A = (Ci_SS)^-1 is the matrix left
// at that point, d = A(1, 1) and r = (A b_S)(1). `dense` is Ci's dense block (packed by rows,
// `ndense` equations, the response first). Terms absorbed before the intercept keep their
// shares of the centred response.
void restore_intercept(class_model::model& m, const inter_arrays::inter_s& t, const double* dense, int32_t ndense,
                       double shift);

// The predicted values on the user's scale, each row by its intercept coefficient; before they are
// reported.
void restore_predictions(predict_arrays::predict_s* table, const inter_arrays::inter_s& t, double shift);
// The linear predictors of the present records on the user's scale, once they are formed.
void restore_linear_predictors(class_model::model& m, double mvi, double shift);

}  // namespace response_centre

#endif
