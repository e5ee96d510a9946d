#include "engine/equations/random_draw.h"

#include "engine/model/numerics/random_numbers.h"

namespace mme {

void seed_draw_stream(lumexa::FitContext& ctx, int32_t seed) {
  constexpr int32_t kStream = 1;
  ctx.w6kcrn.irseq = kStream;
  const bool fresh = seed != 0 || w6kcrn::randic(ctx)(kStream) != 1;
  int32_t seed_used = 0;
  w6ursi(ctx, seed, kStream, seed_used);
  if (fresh) {
    // A fresh pair comes next: the held deviate belongs to the stream's previous life.
    w6vcrv::state(ctx)(kStream) = 2;
    w6vcrv::hold(ctx)(kStream) = 0.0;
  }
}

}  // namespace mme
