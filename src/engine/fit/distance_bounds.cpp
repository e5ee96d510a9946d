#include "engine/fit/distance_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/setup/codes.h"

namespace distance_bounds {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// The values the structures use at most and at least, and the one below which the update holds
// a correlation (varstruct/spatial_structures.cpp, update/restraint.cpp).
constexpr double kLeast = 1e-7;
constexpr double kMost = 0.999;
constexpr double kHeld = 2e-7;
// As the loop's test on the gain a step predicts.
constexpr double kGainTolerance = 1e-6;

std::string number(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3g", x);
  return b;
}

}  // namespace

void judge(error_handler_type::error_handler& err, const lumexa::Scales& scales, const var_arrays::var_s& var,
           const lumexa::UpdateKeep& kept, class_model::model& m) {
  if (m.converge != 1) return;
  for (const lumexa::DistanceScale& s : scales.distances)
    for (const lumexa::DistanceParameter& p : s.parameters) {
      const int32_t k = p.k;
      if (p.power == 0 || k < 1 || k > m.vparameters.size() || static_cast<std::size_t>(k) > kept.scores.size()) continue;
      if (k <= var.gmcstr.size() && var.gmcstr(k) == gmcstr_code::kFixed) continue;
      const double rho = m.vparameters(k);
      const bool low = rho < kHeld, high = rho >= kMost;
      if (!low && !high) continue;
      // The score is the structure's, at the value it used; per factor e towards the limit.
      const double used = std::clamp(rho, kLeast, kMost);
      const double score = kept.scores[static_cast<std::size_t>(k - 1)];
      const double rise = low ? -used * score : (1.0 - used) * score;
      if (!(rise > kGainTolerance)) continue;
      m.converge = 0;
      const std::string where =
          s.h == 1.0 ? std::string("at distance 1")
                     : "at " + number(s.h) + ", the layout's median spacing between nearest neighbours";
      const std::string name = k <= var.vparameters.size() ? var.vparameters(k).trimmed_string() : std::to_string(k);
      add(err, Msg(name + " is held at its " + (low ? "lower" : "upper") + " bound, a correlation of " +
                   number(low ? kLeast : kMost) + " " + where + ", while the log-likelihood still rises beyond it (by about " +
                   number(rise) + " for each factor e " + (low ? "towards 0" : "towards 1") +
                   "): the fit is not at its optimum")
                   .type(error_handler_type::kWarning));
    }
}

}  // namespace distance_bounds
