// Positive-definiteness of unstructured (US) matrices in the variance-parameter update: after an
// AI step, a US matrix that no longer inverts as positive definite gets a single-step EM update
// or, held at a bound, is backed off towards its previous value.
#ifndef LUMEXA_ENGINE_UPDATE_US_ADJUSTMENTS_H
#define LUMEXA_ENGINE_UPDATE_US_ADJUSTMENTS_H

#include <cstdint>
#include <string>

#include "engine/update/parameter_update.h"

namespace update {

// Tests the packed q x q matrix of values at `first` (values 1-based, q(q+1)/2 of them): true
// when it inverts without singular or negative pivots, or, for a doubled structure, without
// negative pivots.
bool us_values_positive_definite(lumexa::View1<const double> values, int32_t first, int32_t q, bool doubled);

// The pivots of the packed q x q matrix of values at `first` and its drift towards singularity,
// the (1, 1) elements of the matrix and of its generalised inverse multiplied.
struct UsPivots {
  int32_t nsing = 0, nneg = 0;
  double drift = 0.0;
  bool ok() const { return nsing + nneg == 0; }
};
UsPivots us_pivots(lumexa::View1<const double> values, int32_t first, int32_t q);

// The single-step EM update of US structure j: from the copies' summaries of the last solve when
// c.em gives them (em_step_from_copies), else from its folded scores, value = B S B / n + B with
// B the values at the update's entry (`gamentry`, the matrix last formed, positive definite), S
// the scores with the diagonal doubled and n the order of the structure the matrix is paired
// with; halved back towards B up to four times while it is not positive definite. The structure
// is then held (codes + 50) for a second pass and the other positions' scores are corrected for
// its change. Returns the number of parameters set; 0 (nothing changed) when the update stays
// indefinite, and the caller backs the matrix off instead.
int32_t us_em_step(UpdateContext& c, int64_t j);

// A variance of the packed q x q matrix at `first` grew by the restraint's cap in this call and
// the step left the matrix indefinite: an EM step from the old values could not follow the
// variance (its increments scale with the old values, some 1e-8 of the target when a variance
// starts near 0), so the off-diagonal elements are halved until every variable keeps a multiple
// correlation below 0.995 with the others; the matrix is then held (codes + 50) for the second
// pass and the other positions' scores are corrected for its change, as after an EM update.
// False, nothing changed, when no variance grew by the cap or a variance is not positive. Not
// called for doubled structures, whose matrices may be singular.
bool us_shrink_after_capped_growth(UpdateContext& c, int32_t first, int32_t q);

// The warning for US structure j whose parameters first..last stay at the boundary of positive
// definiteness.
std::string us_held_at_boundary(int64_t j, int32_t first, int32_t last);

// The after-step test of US structure j (descriptor column j of c.structures); `em_count` is the
// call's EM count, set to 0 and raised by the iterated update when that replaces the matrix.
enum class UsOutcome {
  kAccepted,   // positive definite, fixed or constrained: nothing changed
  kUpdated,    // not positive definite: an EM update replaced it (`changes` counts its parameters):
               // the PX-EM iterations on the copies when c.em gives them, held just inside the
               // boundary, else the single step
  kBackedOff,  // not positive definite, held at a bound or without a positive-definite EM
               // update: values moved back two thirds of the way to the previous ones (repeated,
               // at most kUsBackOffs times, until they pass); the structure stage ends
};
constexpr int32_t kUsBackOffs = 12;
UsOutcome us_after_step(UpdateContext& c, int64_t j, int32_t& changes, int32_t& em_count);

// The US matrices that a restrained first pass left behind, before the second pass: for each AI
// position in order whose parameter was held (codes 51 to 53 or 77), or every position during the
// EM phase, each US structure holding it whose first code ends in 1 is tested. One that is not
// positive definite, or under an EM setting drifts towards singularity (drift 1000 or more), is
// left to the AI step with the warning "No EM update of constrained US structure" when a
// parameter is fixed, constrained or stuck (codes 4 to 9); otherwise it halves the step and asks
// for the second pass at once while the step exceeds 0.8, is backed off two thirds of the way to
// its previous values and held when a parameter carries a code ending in 4 or more, and gets the
// EM update of the EM setting's method otherwise. `em_count` is the call's EM count.
enum class RestrainedOutcome {
  kGoOn,    // the first pass closes as usual
  kHalved,  // the step was halved: the second pass runs at once, without the held parameters'
            // score correction
};
RestrainedOutcome us_after_restrained_pass(UpdateContext& c, int32_t& em_count);

}  // namespace update

#endif
