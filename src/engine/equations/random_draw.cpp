/*
 * Sets up stream 1 for the absorber's draw and checks the draw's range and results, reporting each
 * problem on `err`.
 */
#include "engine/equations/random_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/model/numerics/random_numbers.h"

namespace mme {

void seed_draw_stream(lumexa::FitContext& ctx, int32_t seed) {
  constexpr int32_t kStream = 1;
  ctx.w6kcrn.irseq = kStream;
  // Worked out before w6ursi, which may change randic for the stream.
  const bool fresh = seed != 0 || w6kcrn::randic(ctx)(kStream) != 1;
  int32_t seed_used = 0;
  w6ursi(ctx, seed, kStream, seed_used);
  if (fresh) {
    // A fresh pair comes next: the held deviate belongs to the stream's previous life.
    w6vcrv::state(ctx)(kStream) = 2;
    w6vcrv::hold(ctx)(kStream) = 0.0;
  }
}

namespace {

std::string range_text(int32_t low, int32_t high) {
  return std::to_string(low) + " < e <= " + std::to_string(high);
}

}  // namespace

bool fit_draw_range(error_handler_type::error_handler& err, int32_t low, int32_t& high, int32_t neq) {
  using error_handler_type::Msg;
  const std::string last = "the model's last equation, " + std::to_string(neq) + " (equation 1 is the response)";
  // With neq 10 and low 10, the range is empty, so the fit stops.
  if (low >= neq) {
    add(err, Msg("Option draw: the range " + range_text(low, high) + " lies past " + last +
                 ", so there is nothing to draw")
                 .type(error_handler_type::kError)
                 .fatal(true));
    return false;
  }
  // With neq 10, a range 3 < e <= 12 is cut to 3 < e <= 10, with a warning.
  if (high > neq) {
    add(err, Msg("Option draw: the range " + range_text(low, high) + " reaches past " + last + "; drawn for " +
                 range_text(low, neq))
                 .type(error_handler_type::kWarning));
    high = neq;
  }
  return true;
}

bool draws_finite(error_handler_type::error_handler& err, lumexa::View1<double> draw, int32_t low, int32_t high,
                  double variance) {
  const int64_t top = std::min<int64_t>(high, draw.ubound());
  // The scan is held to the view's bounds. It stops at the first value that is not finite, so one
  // message is given.
  for (int64_t e = std::max<int64_t>(int64_t{low} + 1, draw.lbound()); e <= top; ++e) {
    if (std::isfinite(draw(e))) continue;
    char v[32];
    std::snprintf(v, sizeof v, "%.6g", variance);
    using error_handler_type::Msg;
    add(err, Msg("Option draw.variance = " + std::string(v) +
                 " gives random draws that are not finite; give a smaller variance")
                 .type(error_handler_type::kError)
                 .fatal(true));
    return false;
  }
  return true;
}

}  // namespace mme
