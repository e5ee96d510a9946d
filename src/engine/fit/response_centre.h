// A response far from zero against its spread loses its digits in the absorption: y'Py is the
// response's sum of squares less what the equations take up, and both are huge beside it. When
// the model's fixed part holds the constant (an intercept, or a full set of a factor's levels),
// the fit works on the response less a constant (the mean of the present responses) and the REML
// likelihood, the variance parameters and every effect but those of the constant's term stay the
// same; the results that carry the constant are put back on the user's scale after the fit.
#ifndef LUMEXA_ENGINE_FIT_RESPONSE_CENTRE_H
#define LUMEXA_ENGINE_FIT_RESPONSE_CENTRE_H

#include <cstdint>

#include "engine/model/records/model_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace response_centre {

// The equations lo..hi of the fixed term whose design columns add up to the constant: the
// intercept (lo = hi), or without one a factor fitted first with a column for every level (each
// record has one entry of 1 among them). Their solutions carry the constant taken off; `term` is
// the term's position in the fitting order. lo 0: none. mv_lo..mv_hi: the equations of the "mv"
// term, one per missing response, whose solutions (the predictions of those responses) carry the
// constant too; mv_lo 0: none.
struct Constant {
  int32_t lo = 0, hi = 0, term = 0;
  int32_t mv_lo = 0, mv_hi = 0;
};

// Equation of the fixed intercept, 0 when the model has none.
int32_t intercept_equation(const inter_arrays::inter_s& t);

// Takes the mean of the present responses off every design row's response entry, when it is
// far from zero against their spread, the model has one trait, a term that carries the constant
// (above) and no sparse fixed terms but "mv", and no working variate replaces the response
// (`plain` false for GLM and quadrature fits and coefficient-matrix files, which show the
// response). The rows of missing responses keep their code. Call right after the design rows are
// formed (w.lyxz their last entry). Returns the constant taken off, 0 when none; `found` gets the
// equations that carry it.
double centre_rows(work_arrays::work_s& w, const inter_arrays::inter_s& t, double mvi, bool plain, Constant& found);

// After the fit, before the Wald tests: the solutions of the term that carries the constant and
// of the missing responses' equations, and the term's share of the response's sum of squares
// (`yssqu`), on the user's scale. With S the dense equations from the term's last down to the
// first after the response (none singular), M = (Ci_SS)^-1 is the matrix left when the term is
// eliminated, r = (M b_S) restricted to the term T its reduced right-hand side, and its share
// r' (M_TT)^-1 r; the user's scale adds c to each of T's solutions: r + c M_TT 1. `dense` is Ci's
// dense block (packed by rows, `ndense` equations, the response first). Terms absorbed before it
// keep their shares of the centred response; the "mv" equations, absorbed before it too, take up
// nothing of the constant (the missing records' share of it lies in their own columns).
void restore_constant(class_model::model& m, const Constant& k, const double* dense, int32_t ndense, double shift);

// The predicted values on the user's scale, each row by its coefficients on the constant's
// equations; before they are reported.
void restore_predictions(predict_arrays::predict_s* table, const Constant& k, double shift);
// The linear predictors of the present records on the user's scale, once they are formed.
void restore_linear_predictors(class_model::model& m, double mvi, double shift);
// The design rows' responses on the user's scale, once nothing fits with them any more (before
// the design is handed back); rows of a missing response are left as they are.
void restore_rows(work_arrays::work_s& w, double mvi, double shift);

}  // namespace response_centre

#endif
