// Variances held at the boundary (code B) between updates. One whose score points outwards is
// brought close enough to zero that its share of the likelihood is negligible, so that a fit ending
// on the boundary reports the likelihood of the boundary itself. One whose score points inwards is
// freed only on trial, once the other parameters have settled with it held: the call frees it a
// third of its own Newton step and leaves every other parameter where it is, and the next call's
// likelihood decides. A trial that does not raise the likelihood sends the fit back to the values
// it had with the variance held, and the variance stays held until the set of held variances
// changes.
#ifndef LUMEXA_ENGINE_UPDATE_BOUNDARY_VARIANCES_H
#define LUMEXA_ENGINE_UPDATE_BOUNDARY_VARIANCES_H

#include <cstdint>

#include "engine/update/parameter_update.h"

namespace update {

// Trials per fit: past this the fit would only chase a surface with several boundary optima.
constexpr int32_t kMaxBoundaryTrials = 16;
// Held values never go below this many units (variance_unit): the scores of a variance are
// differences of terms of the order 1/value, and below it their rounding over the levels of a
// large term outweighs the score itself.
constexpr double kHeldFloor = 1e-10;

struct BoundaryOutcome {
  bool moved = false;    // a held value moved by more than its negligible share, or a trial began or ended
  bool waiting = false;  // a held variance asks for a trial the fit has not settled enough for
  int32_t freed = 0;     // the variance this call frees on trial
  bool refused = false;  // the last call's trial lowered the likelihood: this call ends where it began
};

// Before the update moves anything.
BoundaryOutcome boundary_variances(UpdateContext& c);

// After it: a call that frees a variance on trial keeps every other parameter at its entry value;
// one whose trial was refused ends on the values from before the trial.
void end_boundary_trial(UpdateContext& c, const BoundaryOutcome& b);

// Whether parameter k is a variance that boundary_variances looks after.
bool boundary_variance(const UpdateContext& c, int32_t k);

// The likelihood's own rounding at the size `loglik`: a trial's gain must exceed it.
double likelihood_rounding(double loglik);

}  // namespace update

#endif
