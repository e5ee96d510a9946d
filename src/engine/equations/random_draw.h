// The stream of the absorber's random draw. A fit that asks for a draw starts stream 1 from its
// seed, so the same seed gives the same deviates in every fit of the process; seed 0 carries on
// with the stream as an earlier fit left it (seeded as seed 0 seeds it when it never was).
//
// The draw covers the equations low < e <= high, numbered as assembled with the response as
// equation 1; the checks below hold it to what the model has and to finite values.
#ifndef LUMEXA_ENGINE_EQUATIONS_RANDOM_DRAW_H
#define LUMEXA_ENGINE_EQUATIONS_RANDOM_DRAW_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"

namespace mme {

void seed_draw_stream(lumexa::FitContext& ctx, int32_t seed);

// The range against the model's neq equations: a range that begins at or past the last equation
// holds nothing to draw and is a fatal error (false); one that reaches past it is cut to it, with
// a warning. `high` receives the bound to draw to.
bool fit_draw_range(error_handler_type::error_handler& err, int32_t low, int32_t& high, int32_t neq);

// After an absorption: false, with a fatal error naming the variance, when a draw of the range is
// not finite (deviates of a huge variance overflow).
bool draws_finite(error_handler_type::error_handler& err, lumexa::View1<double> draw, int32_t low, int32_t high,
                  double variance);

}  // namespace mme

#endif
