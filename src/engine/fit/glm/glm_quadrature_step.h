// The quadrature form of the GLM step (`aiquad`): a grouping factor's random effects (up to three
// per record) are integrated out of the likelihood by Gauss-Hermite quadrature over the node grid
// of `quinit`, and each record receives one working response, weight and set of working covariates
// (one per element of the effects' covariance factor L) averaged over the nodes with the group's
// posterior node weights. No request path of the engine asks for quadrature points yet, so the
// loop never calls it; the step works on plain per-record columns so that the workspace layout can
// be settled when a request path arrives.
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_QUADRATURE_STEP_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_QUADRATURE_STEP_H

#include <cstdint>
#include <vector>

#include "engine/model/messages/error_handler.h"

namespace glm {

struct QuadStepInput {
  int32_t family = 0;
  int32_t link = 0;
  int32_t it = 1;            // GLM iteration number
  int32_t q = 1;             // random effects per record
  double mvi = 0.0;          // missing-value code of the response and the totals
  double eta_start = 0.0;    // starting predictor (GLM iteration 1)
  std::vector<double> y;     // response per record
  std::vector<double> total; // binomial total per record (empty: 1)
  std::vector<double> xb;    // fixed part of the predictor, random part left out (after iteration 1)
  std::vector<double> offset;  // empty: none
  std::vector<double> group; // grouping-factor value; a group is a run of equal values
  int32_t levels = 0;        // levels of the grouping factor
  std::vector<double> zval;  // q by records: the random-effect design values
  std::vector<double> zqa;   // q by nodes: node coordinates
  std::vector<double> zqw;   // node weights
};

struct QuadStepOutput {
  std::vector<double> weight;    // per record: the posterior mean of the iterative weight
  std::vector<double> response;  // per record: working response, offset taken off
  std::vector<double> cov;       // n by records: working covariate of each element of L
  std::vector<double> qzz;       // packed lower triangle (by rows) of order n + 1: within-node
                                 // spread of (working variate, covariates), weighted
  double deviance = 0.0;         // -2 sum over groups of the log of the node-averaged likelihood
  int32_t nmin = 0, nmax = 0;    // predictors pushed to their bounds
  double smin = 0.0, smax = 0.0;
};

// Number of elements of L for q effects.
inline int32_t quad_factor_size(int32_t q) { return q * (q + 1) / 2; }

// One quadrature step. `L` (n elements by rows: l11; l21, l22; ...) is the factor to use after
// GLM iteration 1 (at iteration 1 every element is 0.13 held in single precision); `counts` is
// the binomial-counts flag carried between steps. 0 on success; 1 when the step stopped with a
// fatal message in `err`.
int32_t aiquad(error_handler_type::error_handler& err, const QuadStepInput& in, const std::vector<double>& L,
               bool& counts, QuadStepOutput& out);

}  // namespace glm

#endif
