#include "engine/model/numerics/random_numbers.h"

#include <cmath>
#include <cstdlib>

namespace {

bool valid_stream(int32_t k) { return k >= 1 && k <= w6kcrn::kStreams; }

}  // namespace

void w6urnm(lumexa::FitContext& ctx, double* values, int32_t count, int32_t k) {
  if (!valid_stream(k)) return;
  auto nrands = w6kcrn::nrands(ctx);
  int32_t s1 = nrands(1, k);
  int32_t s2 = nrands(2, k);
  int32_t s3 = nrands(3, k);
  for (int32_t i = 0; i < count; ++i) {
    s1 = (171 * s1) % 30269;
    s2 = (172 * s2) % 30307;
    s3 = (170 * s3) % 30323;
    // The sequence is defined by single-precision arithmetic: each quotient rounded to float and
    // the sum taken left to right.
    const float q1 = static_cast<float>(s1) / 30269.0f;
    const float q2 = static_cast<float>(s2) / 30307.0f;
    const float q3 = static_cast<float>(s3) / 30323.0f;
    float u = q1 + q2;
    u = u + q3;
    u = u - std::floor(u);
    if (u > 0.0f) {
      values[i] = static_cast<double>(u);
    } else {
      double g = static_cast<double>(s1) / 30269.0 + static_cast<double>(s2) / 30307.0 +
                 static_cast<double>(s3) / 30323.0;
      g = g - std::floor(g);
      values[i] = g >= 1.0 ? 0.999999 : g;
    }
  }
  nrands(1, k) = s1;
  nrands(2, k) = s2;
  nrands(3, k) = s3;
}

void w6ursi(lumexa::FitContext& ctx, int32_t seed, int32_t k, int32_t& seed_used) {
  seed_used = 0;
  if (!valid_stream(k)) return;
  int32_t t = seed;
  if (t == 0) {
    if (w6kcrn::randic(ctx)(k) == 1) return;
    t = ctx.w6kcrn.tseed;
    seed_used = ctx.w6kcrn.tseed;
  }
  // s1 weighs the thousands and units digits, s2 the ten-thousands and tens, s3 the
  // hundred-thousands and hundreds; C++ remainders keep the sign of the dividend.
  static constexpr int32_t kZeroReplacement[3] = {219, 874, 536};
  auto nrands = w6kcrn::nrands(ctx);
  int32_t tj = t;
  for (int j = 0; j < 3; ++j) {
    int32_t s = std::abs(37 * ((tj / 1000) % 10) + 17 * (tj % 10));
    if (s == 0) s = kZeroReplacement[j];
    nrands(j + 1, k) = s;
    tj /= 10;
  }
  w6kcrn::randic(ctx)(k) = 1;
}

double w6vnrv(lumexa::FitContext& ctx, double v) {
  // The modules start at zero: no valid stream and a generator stuck at 0, on which the polar
  // step would never accept a pair. Start on stream 1, seeded as seed 0 seeds it.
  if (!valid_stream(ctx.w6kcrn.irseq)) ctx.w6kcrn.irseq = 1;
  const int32_t k = ctx.w6kcrn.irseq;
  if (w6kcrn::randic(ctx)(k) != 1) {
    int32_t seed_used = 0;
    w6ursi(ctx, 0, k, seed_used);
  }

  auto hold = w6vcrv::hold(ctx);
  auto state = w6vcrv::state(ctx);
  double deviate = 0.0;
  if (state(k) == 0) {
    deviate = hold(k);
  } else if (state(k) == 2) {
    double u[2];
    double x1 = 0.0, x2 = 0.0, w = 0.0;
    do {
      w6urnm(ctx, u, 2, k);
      x1 = 2.0 * u[0] - 1.0;
      x2 = 2.0 * u[1] - 1.0;
      w = x1 * x1 + x2 * x2;
    } while (!(w < 1.0));
    const double f = std::sqrt(2.0 * v * std::log(w) / (-w));
    hold(k) = x2 * f;
    deviate = x1 * f;
  } else {
    double u = 0.0;
    w6urnm(ctx, &u, 1, 5);
    deviate = u * v;
  }
  state(k) = 2 - state(k);
  return deviate;
}
