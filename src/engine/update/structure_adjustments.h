// Structure-level adjustments of the update: the loadings-inflation feedback of factor-analytic
// structures, the forms of unstructured matrices and their back-off when an AI step leaves them
// not positive definite. The EM/PX-EM updates of unstructured matrices are not part of this
// build: `us_updates_pending` finds the structures that would need them so that the update can
// refuse them before changing anything.
#ifndef LUMEXA_ENGINE_UPDATE_STRUCTURE_ADJUSTMENTS_H
#define LUMEXA_ENGINE_UPDATE_STRUCTURE_ADJUSTMENTS_H

#include <cstdint>

#include "engine/update/parameter_update.h"

namespace update {

constexpr int32_t kModelFa = 15;
constexpr int32_t kModelUs = 9;

// Loadings inflation state of one call.
struct InflationState {
  int32_t ifpct = 0;        // IF% (updctl(4))
  double multiplier = 1.0;  // the loadings multiplier
};

// Runs the structure stage after the last pass; `rho` is the pass's largest loading ratio and
// `scaled_with` the multiplier with which that pass scaled. Returns the number of changes made.
int32_t structure_stage(UpdateContext& c, double rho, double scaled_with, InflationState& inf);

// True when some unstructured matrix is free for an EM phase by the iterated EM or PX-EM method,
// which this build does not run (the single-step method, EM setting e with e mod 10 = 0, runs).
bool us_updates_pending(const UpdateContext& c);

}  // namespace update

#endif
