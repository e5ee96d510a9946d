// Parameters that the update holds where they are (a variance at a floor or at 0, a correlation at
// its bound) do not move however the likelihood leans, and the convergence tests, which watch what
// the steps change, cannot see an optimum that lies past them.
// Their scores can: the gain predicted for moving one of them, the free parameters following, says
// whether it is held where the likelihood still rises.
#ifndef LUMEXA_ENGINE_FIT_HELD_PARAMETERS_H
#define LUMEXA_ENGINE_FIT_HELD_PARAMETERS_H

#include <cstdint>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/iteration_buffers.h"
#include "engine/model/messages/error_handler.h"
#include "engine/setup/variance_parameters.h"

namespace held_parameters {

// As the loop's test on the gain its last step predicts.
constexpr double kGainTolerance = 1e-6;
// Releases of one parameter per fit: one that the update holds again where it still leans inwards
// is held by a floor it cannot pass.
constexpr int32_t kMaxReleases = 2;
// Cycles a fit has to settle again after freeing them; past this it goes back to where they were
// held, not converged.
constexpr int32_t kSettleCycles = 12;

using Held = lumexa::UpdateKeep::Held;

// What the update was given: the AI matrix (packed, nwv working variables) and scores after the
// adjustments around the scale (`s_wv` its working variable, profiled), and the parameters' values,
// constraint and type codes where the likelihood was taken.
struct Evaluated {
  lumexa::View1<const double> ai, score;
  int32_t nwv = 0, s_wv = 0;
  lumexa::View1<const int32_t> param_of;
  lumexa::View1<const double> gamma;
  lumexa::View1<const int32_t> codes, types;
  const var_arrays::var_s* v = nullptr;
  std::vector<int32_t> rank_one;  // first parameters of the matrices updated at a lower rank
  std::vector<int32_t> refused;   // variances whose trial release the likelihood refused
  // Parameters of intercept-and-slope blocks judged in their covariate's frame: `ai`, `score` and
  // `gamma` hold them there, where only a variance's or factor's own bound at 0 is known.
  std::vector<int32_t> framed;
  // Parameters whose scores cannot judge them (left out).
  std::vector<int32_t> unjudged;
};

// Whether a constraint code is one of the update's holds.
bool held_code(int32_t code);

// The held parameters and the gain each would make.
std::vector<Held> gains(const Evaluated& e);

// Those whose gain exceeds the tolerance.
std::vector<Held> rising(const std::vector<Held>& held);

// The loop's record of what it freed.
struct Releases {
  std::vector<int32_t> param, count;
  std::vector<double> value;  // where each was when last freed
};

// At a converged cycle: frees the rising parameters that the update can move again and has not
// freed too often, by their constraint codes in `gcon`; true when any was freed (the fit goes on).
// One that the update held again at the value it was freed from cannot pass its hold.
bool release(const std::vector<Held>& rising, lumexa::View1<int32_t> gcon, Releases& r);

// After the loop, for a fit that passed its tests with parameters held where the likelihood still
// rises, or that did not settle once they were freed: a warning naming each, and converge 0.
void report(error_handler_type::error_handler& err, const var_arrays::var_s& v, const std::vector<Held>& rising,
            int32_t& converge);

}  // namespace held_parameters

#endif
