// The REML log-likelihood of an AI-REML iteration, its residual degrees of freedom and the
// handling of the AI matrix and scores around the residual scale parameter.
#ifndef LUMEXA_ENGINE_FIT_ITERATION_LIKELIHOOD_H
#define LUMEXA_ENGINE_FIT_ITERATION_LIKELIHOOD_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace iteration_likelihood {

// Working constraint code of a fixed parameter.
constexpr int32_t kFixed = 4;

// How sigma2 enters the likelihood: profiled out (one section, one trait, free scale), held at
// the fixed scale parameter, or 1 (several sections or traits).
enum class ScaleMode { profiled, fixed, unit };

ScaleMode scale_mode(int32_t nsect, int32_t ntr, int32_t scale_constraint);

// Residual degrees of freedom before the term adjustments: ndata less the missing values plus the
// weights count q; with several traits, q < 0 and record weights, NTR*h1 + the weight total
// rounded half away from zero.
int32_t base_residual_df(int32_t ndata, int32_t nmissing, int32_t q, int32_t ntr, bool weighted, double h1,
                         double weight_total);

// The term adjustments of the residual degrees of freedom. Per known matrix k, the location
// entry's size and group count; struc_row3(c) is the model code of structure column c (-k for
// known matrix k).
struct DfTerms {
  int32_t nfactp = 0;
  lumexa::View1<const int32_t> tyfact;
  lumexa::View1<const int32_t> noeff;
  lumexa::View1<const int32_t> flevel;
  lumexa::View1<const int32_t> struc_row3;
  lumexa::View2<const int64_t> locainv;
};
int32_t adjust_residual_df(int32_t nedf, const DfTerms& terms);

// The REML log-likelihood. x: the log-determinant sum in loglik; ypy: the first word of the absorbed store.
// Sets sigma2 when profiled (kept as it is otherwise; the caller presets it) and raises the
// residual-variance notice on `err` when ypy < 1e-10. The constant (nedf/2) log(2 pi) is not included.
double reml_loglik(error_handler_type::error_handler& err, double x, double ypy, int32_t nedf, ScaleMode mode,
                   double& sigma2);

// Acceptance (without a damping restart): progress = L - previous_ll, previous_ll = L; with
// `damp` non-zero a change above 100 divides a step size above 0.25 by 3.
void accept_loglik(double loglik, int32_t damp, double& previous_ll, double& progress, double& stepsz);

// AI scaling: ai(1..nwv(nwv+1)/2) *= 0.5 when the scale is fixed, else 0.5/sigma2.
void scale_ai(lumexa::View1<double> ai, int32_t nwv, bool scale_fixed, double sigma2);

// Before the update, on the packed AI matrix and the scores of nwv working variables;
// s is the scale parameter's working variable. A positive scale_row (at most nwv) has its row and
// column scaled by a positive factor first.
void adjust_around_scale(lumexa::View1<double> ai, lumexa::View1<double> score, int32_t nwv, int32_t s,
                         double sigma2, int32_t scale_row, double factor);

// In sigma2 units the scale's row of the AI matrix shrinks as 1/sigma2 and its diagonal as
// 1/sigma2^2: for a response of large spread they fall below the update's absolute singularity
// floor. The update sees that row in units of the power of two nearest sigma2 (an exact change,
// and none when sigma2 is near 1): `scale_unit` gives the factor (1 for a sigma2 that is not
// finite and positive), `scale_packed_row` multiplies row and column s of the packed matrix of
// order n by f (its diagonal by f^2), within the matrix's size.
double scale_unit(double sigma2);
void scale_packed_row(lumexa::View1<double> a, int32_t n, int32_t s, double f);

// Before the update, with a free scale, values offset+1 .. offset+count of the prediction value
// block are multiplied by sigma2 (nothing unless both are positive).
void scale_prediction_values(lumexa::View1<double> block, int32_t offset, int32_t count, bool scale_fixed,
                             double sigma2);

// The gain in log-likelihood that the AI matrix and scores (as the update receives them) predict
// for the parameter changes `delta`, by working variable: g'd - d'Ad/2. A scale working variable s
// (its score 0) is profiled out: its change is the best one for the others', so the gain is that of
// the likelihood in which sigma2 follows the ratios. For the full step d = A^-1 g this is g'A^-1 g/2.
double predicted_gain(lumexa::View1<const double> ai, lumexa::View1<const double> score,
                      lumexa::View1<const double> delta, int32_t nwv, int32_t s);

// Removes row and column s of the packed matrix of order n (later elements move up).
void remove_packed_row(lumexa::View1<double> ai, int32_t n, int32_t s);

}  // namespace iteration_likelihood

#endif
