// The engine's random numbers: ten independent streams of a Wichmann-Hill combined generator and
// normal deviates by the polar method, with process-wide stream state in modules `w6kcrn` and
// `w6vcrv` (zero at load).
#ifndef LUMEXA_ENGINE_MODEL_RANDOM_NUMBERS_H
#define LUMEXA_ENGINE_MODEL_RANDOM_NUMBERS_H

#include <array>
#include <cstdint>

#include "engine/model/owned_array.h"

// Uniform streams.
namespace w6kcrn {
constexpr int kStreams = 10;

extern int32_t irseq;  // current stream of w6vnrv, 1 to 10
extern int32_t cseed;  // kept for the record layout; nothing uses it
extern int32_t tseed;  // the seed that w6ursi takes when given seed 0
extern std::array<int32_t, kStreams> randic_store;
extern std::array<int32_t, 3 * kStreams> nrands_store;

// randic(k): 1 once stream k has been seeded.
inline lumexa::View1<int32_t> randic() { return {randic_store.data(), kStreams}; }
// nrands(1..3, k): the three generator states of stream k.
inline lumexa::View2<int32_t> nrands() { return {nrands_store.data(), 3, kStreams}; }

// Back to the state at load (all zero).
void reset();
}  // namespace w6kcrn

// Held normal deviates.
namespace w6vcrv {
extern std::array<double, w6kcrn::kStreams> hold_store;
extern std::array<int32_t, w6kcrn::kStreams> state_store;

// hold(k): the second deviate of the last pair of stream k.
inline lumexa::View1<double> hold() { return {hold_store.data(), w6kcrn::kStreams}; }
// state(k): 0 the held deviate is next, 2 a new pair is next, other values a scaled uniform.
inline lumexa::View1<int32_t> state() { return {state_store.data(), w6kcrn::kStreams}; }

// Back to the state at load (all zero).
void reset();
}  // namespace w6vcrv

// Fills values[0 .. count-1] with uniform numbers in [0, 1) from stream k (1 to 10) and saves the
// stream's new state. A stream outside 1 to 10 leaves everything untouched.
void w6urnm(double* values, int32_t count, int32_t k);

// Seeds stream k (1 to 10) from `seed`; seed 0 keeps a seeded stream as it is and seeds an unseeded
// one from `w6kcrn::tseed`, which it reports in `seed_used` (0 otherwise).
void w6ursi(int32_t seed, int32_t k, int32_t& seed_used);

// One normal deviate with mean 0 and variance v from the current stream `w6kcrn::irseq`; the
// second deviate of each pair is held for the next call.
double w6vnrv(double v);

#endif
