// Prediction rows of an extended factor-analytic term with traits whose specific variance is
// exactly 0 (`w6vprb`). The equations of such a trait were dropped from the absorbed equations
// (u(a, l) = sum_f lambda(a, f) phi(f, l) was substituted), so a row's coefficient on one of them
// is carried onto the factor equations of the same level, weighted by the trait's loadings;
// otherwise the row would load on a singular equation and be marked aliased.
#ifndef LUMEXA_ENGINE_EQUATIONS_PREDICTION_FA_H
#define LUMEXA_ENGINE_EQUATIONS_PREDICTION_FA_H

#include "engine/equations/prediction_absorb.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/arrays/owned_array.h"

namespace mme {

// Rewrites the rows of `p` for term `t`; `gamma` holds the parameter values the substitution
// used (specific variances from t.p1, then the loadings factor by factor). Coefficients that
// meet on one equation are summed, so each row still names an equation at most once.
void w6vprb(PredictionRows& p, const XfaZeroTerm& t, lumexa::View1<const double> gamma);

}  // namespace mme

#endif
