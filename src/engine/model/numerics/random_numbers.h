// The engine's random numbers: ten independent streams of a Wichmann-Hill combined generator and
// normal deviates by the polar method. The streams' state (`w6kcrn`, `w6vcrv`) lives in the fit
// context, zero in a fresh one. Each routine takes the context.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_RANDOM_NUMBERS_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_RANDOM_NUMBERS_H

#include <array>
#include <cstdint>

#include "engine/model/state/fit_context.h"
#include "engine/model/arrays/owned_array.h"

// Uniform streams.
namespace w6kcrn {
constexpr int kStreams = lumexa::FitContext::kStreams;

// randic(k): 1 once stream k has been seeded.
inline lumexa::View1<int32_t> randic(lumexa::FitContext& ctx) { return {ctx.w6kcrn.randic_store.data(), kStreams}; }
// nrands(1..3, k): the three generator states of stream k.
inline lumexa::View2<int32_t> nrands(lumexa::FitContext& ctx) { return {ctx.w6kcrn.nrands_store.data(), 3, kStreams}; }
}  // namespace w6kcrn

// Held normal deviates.
namespace w6vcrv {
// hold(k): the second deviate of the last pair of stream k.
inline lumexa::View1<double> hold(lumexa::FitContext& ctx) { return {ctx.w6vcrv.hold_store.data(), w6kcrn::kStreams}; }
// state(k): 0 the held deviate is next, 2 a new pair is next, other values a scaled uniform.
inline lumexa::View1<int32_t> state(lumexa::FitContext& ctx) { return {ctx.w6vcrv.state_store.data(), w6kcrn::kStreams}; }
}  // namespace w6vcrv

// Fills values[0 .. count-1] with uniform numbers in [0, 1) from stream k (1 to 10) and saves the
// stream's new state. A stream outside 1 to 10 leaves everything untouched.
void w6urnm(lumexa::FitContext& ctx, double* values, int32_t count, int32_t k);

// Seeds stream k (1 to 10) from `seed`; seed 0 keeps a seeded stream as it is and seeds an unseeded
// one from the context's `w6kcrn.tseed`, which it reports in `seed_used` (0 otherwise).
void w6ursi(lumexa::FitContext& ctx, int32_t seed, int32_t k, int32_t& seed_used);

// One normal deviate with mean 0 and variance v from the current stream (the context's `w6kcrn.irseq`); the
// second deviate of each pair is held for the next call.
double w6vnrv(lumexa::FitContext& ctx, double v);

#endif
