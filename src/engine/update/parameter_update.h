// The variance-parameter update of one AI-REML iteration: a damped Newton step on the folded and
// conditioned AI matrix, restraint of every parameter to its space with holding and a second pass,
// the structure-level adjustments and the step-control memory that carries between iterations.
#ifndef LUMEXA_ENGINE_UPDATE_PARAMETER_UPDATE_H
#define LUMEXA_ENGINE_UPDATE_PARAMETER_UPDATE_H

#include <cstdint>
#include <vector>

#include "engine/model/iteration/iteration_buffers.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/update/centred_slope.h"
#include "engine/model/state/fit_context.h"

namespace update {

class EmCopies;

// Constraint codes (`rgmstr`).
constexpr int32_t kPositive = 1;
constexpr int32_t kReleased = 2;
constexpr int32_t kUnrestricted = 3;
constexpr int32_t kFixed = 4;
constexpr int32_t kConstrained = 5;
constexpr int32_t kSingular = 6;
constexpr int32_t kBoundary = 7;
constexpr int32_t kXfaHeld = 11;
constexpr int32_t kTempFix = 77;

// Everything the driver hands to one update. Vectors are 1-based views; the caller owns them.
struct UpdateContext {
  lumexa::FitContext* ctx = nullptr;  // the fit's context: message record, missing-value code
  int32_t n = 0;  // parameters
  int32_t m = 0;  // AI positions
  lumexa::View1<double> gamma;     // n
  lumexa::View1<int32_t> tgamma;   // n
  lumexa::View1<int32_t> rgmstr;   // n
  lumexa::View1<int32_t> gamlink;  // n
  lumexa::View1<double> gamcoef;   // n, then the VCM block at n*vcm_p + 1
  lumexa::View1<double> gamlower;  // n
  // aimap(1, k): AI position of parameter k (0 = none); aimap(2, i): parameter at position i.
  lumexa::View2<int32_t> aimap;    // 2 x max(n, m)
  lumexa::View1<double> ai;        // m(m+1)/2: scaled AI in, inverse AI of the first pass out
  lumexa::View1<double> score;     // m: scores in, folded (and corrected) scores out
  lumexa::View1<double> work_ai;   // m(m+1)/2 + m
  lumexa::View1<double> folded_ai; // m(m+1)/2
  lumexa::View1<double> step;      // m
  lumexa::View1<double> tol;       // at least 2m
  lumexa::View1<double> gamold;    // n
  lumexa::View1<double> gamentry;  // n
  lumexa::View1<double> gamprev;   // n
  lumexa::View2<int32_t> structures;  // descriptor columns (ld x nstruc)
  lumexa::View1<double> forms;        // nstruc
  lumexa::View1<double> ai_copy;      // m(m+1)/2
  // Copies on request (save request > 0): folded AI; folded scores 1..m and values n+1..2n.
  lumexa::View1<double> saved_ai;
  lumexa::View1<double> saved_vec;
  lumexa::View1<int32_t> updctl;      // 4

  // In and out: what the previous call of this fit left (the caller keeps it for the next).
  lumexa::UpdateKeep kept;

  int32_t iteration = 1;
  double stepsz = 1.0;
  int32_t slow = 0;
  double progress = 0.0;
  int32_t emctl = 0;
  int32_t save_request = 0;
  int32_t excluded = 0;
  int32_t count_to_subtract = 0;
  int32_t vcm_p = 0;
  // The equations' per-copy summaries for the iterated EM updates (null: single steps only).
  const EmCopies* em = nullptr;
  // Intercept-and-slope matrices on a covariate far from zero, updated in the centred frame.
  std::vector<CentredBlock> centred;
  // The blocks the current update moved into their frame (set and cleared by the update itself).
  std::vector<MovedBlock> moved;
  // The AI matrix and scores as formed for the blocks `framed` (indices into `centred`): by their
  // centred elements, without the user's large terms (empty when none).
  std::vector<int32_t> framed;
  lumexa::View1<const double> framed_ai;
  lumexa::View1<const double> framed_score;
  int32_t debug = 0;
  int32_t unit = 19;
  // The REML log-likelihood at the values the call starts from.
  double loglik = 0.0;
  // Whether the fit runs long enough after this call for a likelihood to judge a variance freed
  // from the boundary now (not in its last two cycles).
  bool may_free = true;

  // Outputs.
  double param_count = 0.0;
  int32_t largest_change = 0;
  int32_t pass_count = 0;
  int32_t ifault = 0;
  int32_t us_counter = 0;
};

// One update (the driver calls it once per iteration after the scores).
void w6vupd(UpdateContext& c);

}  // namespace update

#endif
