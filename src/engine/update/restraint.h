// Restraint of each parameter to its parameter space, by type, link and constraint code, and the
// bookkeeping that prepares a second pass once parameters have been held.
#ifndef LUMEXA_ENGINE_UPDATE_RESTRAINT_H
#define LUMEXA_ENGINE_UPDATE_RESTRAINT_H

#include <cstdint>

#include "engine/update/parameter_update.h"

namespace update {

// Single-precision thresholds, at their widened double values.
constexpr double kRootOf250 = 15.81138801574707;
constexpr double kF03 = 0.30000001192092896;
constexpr double kF01 = 0.10000000149011612;
constexpr double kF02 = 0.20000000298023224;
constexpr double kF07 = 0.699999988079071;
constexpr double kF08 = 0.800000011920929;
constexpr double kF09 = 0.8999999761581421;
constexpr double kF06 = 0.6000000238418579;
constexpr double kF099 = 0.9900000095367432;
constexpr double kF101 = 1.0099999904632568;
constexpr double kF0994 = 0.9940000176429749;
constexpr double kF1em5 = 9.999999747378752e-06;
constexpr double kF1em4 = 9.999999747378752e-05;

// State of one call that the restraint rules read and write.
struct RestraintState {
  double s0 = 1.0;           // stepsz when the pass began
  double rho = 0.0;          // largest loading ratio of the pass
  bool bounded = false;      // bounded variant of the correlation rule, for the rest of the call
  int32_t restrained = 0;    // restrained count of the pass
  bool any = false;          // the pass restrained something
  bool restarted = false;    // the rescaled restart has happened in this call
  bool held_back = false;    // a positive value grew less than a tenth of its standard error short of its step
};

// The unit in which the absolute limits on variance k heading for zero are read: 1 when another
// free variance of 1 or more is present (the residual scale of the gamma form) or none at all,
// else the largest other free variance, so that variances in the response's own units (residual
// sections, matrices across traits) are judged as ratios.
double variance_unit(const UpdateContext& c, int32_t k);

// New value of parameter k at AI position i from its value g, step `delta` (may be replaced by
// the clamped step), standard error se; applies the code changes and step fall-backs of the rules.
double restrain_parameter(UpdateContext& c, int32_t i, int32_t k, double& delta, double se,
                          RestraintState& st);

}  // namespace update

#endif
