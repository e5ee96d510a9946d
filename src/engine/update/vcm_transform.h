// Linear constraint models of the variance parameters (sigma_m = M sigma_n) inside the update:
// the problem is rewritten in the smaller parameters before the Newton step and mapped back onto
// the modelled parameters after it, which are then restrained to their parameter space.
#ifndef LUMEXA_ENGINE_UPDATE_VCM_TRANSFORM_H
#define LUMEXA_ENGINE_UPDATE_VCM_TRANSFORM_H

#include <cstdint>
#include <vector>

#include "engine/update/parameter_update.h"

namespace update {

// The constraint block of one call. In gamcoef from n*vcm_p + 1: the header 1000 a + b, then M
// (b rows by a columns, row after row), then P of the same shape with sigma_n = P' sigma_m.
struct VcmBlock {
  int32_t a = 0, b = 0;
  int64_t base = 0;             // position of the header in gamcoef
  std::vector<int32_t> R, Q;    // modelled parameters in increasing order, their AI positions
  std::vector<int32_t> T;       // type correction per constraint-model parameter
  bool active = false;

  double M(int32_t r, int32_t col, const UpdateContext& c) const {
    return c.gamcoef(base + static_cast<int64_t>(r - 1) * a + col);
  }
  double P(int32_t r, int32_t col, const UpdateContext& c) const {
    return c.gamcoef(base + static_cast<int64_t>(b) * a + static_cast<int64_t>(r - 1) * a + col);
  }
};

// Rewrites values, previous values, scores (step vector) and the work AI matrix in terms of
// sigma_n (first pass, before folding). False, with a fatal message, when the block does not
// match the parameters (too few modelled parameters, a header out of range).
bool w6vupd_vcm(UpdateContext& c, VcmBlock& v);

// Maps sigma_n, their steps and their block of the inverse AI matrix `ai` back onto the modelled
// parameters, then restrains those; returns the number restrained (added to the pass count).
// Called in the closing stage once gamprev holds the values at the call's entry again.
int32_t w6vupd_vcmb(UpdateContext& c, const VcmBlock& v);

}  // namespace update

#endif
