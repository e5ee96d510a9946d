// Structure-level adjustments of the update: the loadings-inflation feedback of factor-analytic
// structures, the forms of unstructured matrices, their EM phase and their back-off when an AI
// step leaves them not positive definite.
#ifndef LUMEXA_ENGINE_UPDATE_STRUCTURE_ADJUSTMENTS_H
#define LUMEXA_ENGINE_UPDATE_STRUCTURE_ADJUSTMENTS_H

#include <cstdint>

#include "engine/setup/codes.h"
#include "engine/update/parameter_update.h"

namespace update {

// Loadings inflation state of one call.
struct InflationState {
  int32_t ifpct = 0;        // IF% (updctl(4))
  double multiplier = 1.0;  // the loadings multiplier
};

struct StageResult {
  int32_t changes = 0;  // parameters newly set and inflation rises
  // An EM update of a US structure made the call's EM count positive under an EM setting below
  // 11: the later structures were passed over and the passes are to run again around it.
  bool rerun = false;
};

// Runs the structure stage after the last pass; `rho` is the pass's largest loading ratio,
// `scaled_with` the multiplier with which that pass scaled and `em_count` the call's EM count.
StageResult structure_stage(UpdateContext& c, double rho, double scaled_with, InflationState& inf,
                            int32_t& em_count);

}  // namespace update

#endif
