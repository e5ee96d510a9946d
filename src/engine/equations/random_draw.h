// The stream of the absorber's random draw. A fit that asks for a draw starts stream 1 from its
// seed, so the same seed gives the same deviates in every fit of the process; seed 0 carries on
// with the stream as an earlier fit left it (seeded as seed 0 seeds it when it never was).
#ifndef LUMEXA_ENGINE_EQUATIONS_RANDOM_DRAW_H
#define LUMEXA_ENGINE_EQUATIONS_RANDOM_DRAW_H

#include <cstdint>

#include "engine/model/state/fit_context.h"

namespace mme {

void seed_draw_stream(lumexa::FitContext& ctx, int32_t seed);

}  // namespace mme

#endif
