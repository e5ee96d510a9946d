// Oscillation control of the variance parameters (`keepgammas`): records recent parameter values,
// resets parameters of type R that zig-zag, restores parameters after a failed iteration and
// releases the history at the end of the loop.
#ifndef LUMEXA_ENGINE_FIT_OSCILLATION_H
#define LUMEXA_ENGINE_FIT_OSCILLATION_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace oscillation {

constexpr int32_t kRecord = 0;
constexpr int32_t kRestore = -1;
constexpr int32_t kRelease = 1;

// The loop's state between calls: 7 slots of parameter values and log-likelihoods, slot counter.
struct history {
  lumexa::OwnedArray2<double> values;   // 7 x n
  lumexa::OwnedArray1<double> loglik;   // 7
  int32_t counter = 0;
};

// `mode` 0 records (and, with `oscillate` non-zero, resets zig-zagging parameters, adding warnings
// to `err` and cutting `stepsz` to 40 per cent), a negative mode restores `vparameters` from the
// last recorded slot and sets `measure`, a positive mode frees the history. Iteration 1 (re)creates
// the history before anything else. `missing` is the data's missing-value code.
void keepgammas(error_handler_type::error_handler& err, int32_t n, const lumexa::OwnedArray1<double>& nextvp,
                lumexa::OwnedArray1<double>& vparameters, const lumexa::OwnedArray1<int32_t>& types, int32_t iteration,
                double loglik, double& stepsz, int32_t oscillate, const lumexa::OwnedArray1<int32_t>& constraints,
                int32_t mode, double& measure, history& h, double missing);

}  // namespace oscillation

#endif
