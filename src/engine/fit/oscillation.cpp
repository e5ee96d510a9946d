/*
 * Keeps a history of the variance parameters across REML iterations to damp oscillation.
 * keepgammas creates the history on iteration 1 or when the parameter count changes, frees it for
 * a positive mode, records for mode 0, and restores for a negative mode. Recording rotates seven
 * slots of parameter values and log-likelihoods; when the log-likelihood turns, R-type parameters
 * that zig-zag are reset to a midpoint and the step size is cut. Restoring blends new values
 * toward the last recorded slot and returns a mean relative change.
 */
#include "engine/fit/oscillation.h"

#include <cmath>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"

namespace oscillation {

namespace {

constexpr int32_t kSlots = 7;
constexpr int32_t kTypeR = 3;

void create(history& h, int32_t n) {
  alloc_utils::qem_allocate_real_wp_2d(h.values, kSlots, n, nullptr, 0.0);
  alloc_utils::qem_allocate_real_wp_1d(h.loglik, kSlots, nullptr, 0.0);
  h.counter = 0;
}

void record(error_handler_type::error_handler& err, int32_t n, const lumexa::OwnedArray1<double>& nextvp,
            lumexa::OwnedArray1<double>& vparameters, const lumexa::OwnedArray1<int32_t>& types, int32_t iteration,
            double loglik, double& stepsz, int32_t oscillate, const lumexa::OwnedArray1<int32_t>& constraints,
            history& h) {
  // The counter runs 1 to 6, and the seventh call wraps it to 2, so slot 1 keeps the first record;
  // the turning test runs only on these wraps.
  int32_t c = h.counter + 1;
  bool turned = false;
  if (c == kSlots) {
    c = 2;
    const double l5 = h.loglik(5), l6 = h.loglik(6);
    // Turned means slot 6 was a peak or dip between slot 5 and the current log-likelihood.
    turned = (l5 < l6 && loglik < l6) || (l6 < l5 && l6 < loglik);
  }
  h.counter = c;
  bool any_reset = false;
  for (int32_t i = 1; i <= n; ++i) {
    const double t = nextvp(i);
    const double w = vparameters(i);
    auto H = [&](int s) { return h.values(s, i); };
    if (!(H(1) == 0.0 && t == 0.0)) {
      // Large means the values share a sign and differ by more than 5 per cent relative to their
      // sum, or they have opposite signs; for example, w 1.0 and t 1.2 give 0.2/2.2, about 0.09.
      const bool large = (w / t > 0.0 && std::fabs((w - t) / (w + t)) > 0.05) || w / t < 0.0;
      // constraints(i)/4 != 1 excludes codes 4 to 7 under integer division.
      const bool candidate = oscillate != 0 && turned && large && types(i) == kTypeR && constraints(i) / 4 != 1;
      if (candidate) {
        const double lag1 = (H(2) - H(3)) * (H(2) - H(3)) + (H(4) - H(5)) * (H(4) - H(5)) +
                            (H(5) - H(6)) * (H(5) - H(6));
        const double lag2 = (H(2) - H(4)) * (H(2) - H(4)) + (H(3) - H(5)) * (H(3) - H(5)) +
                            (H(4) - H(6)) * (H(4) - H(6));
        int32_t extra = 0;
        // Extra 1 is a period-two pattern, where lag-2 differences are tiny beside lag-1 ones;
        // extra 2 is an alternating up-down run over slots 3 to 6 and the new value.
        if (1e-6 * lag1 > lag2) {
          extra = 1;
        } else if ((H(3) > H(4) && H(5) > H(4) && H(5) > H(6) && t > H(6) && t > w) ||
                   (H(4) > H(3) && H(4) > H(5) && H(6) > H(5) && H(6) > t && w > t)) {
          extra = 2;
        }
        if (extra != 0) {
          using error_handler_type::Msg;
          error_handler_type::add(
              err, Msg("Oscillating parameter(s) reset to average value (iteration " + std::to_string(iteration) + ")")
                       .type(error_handler_type::kWarning)
                       .routine("KEEPGAMMAS")
                       .extra(extra));
          // Set to the midpoint: 1.0 and 1.2 become 1.1.
          vparameters(i) = (w + t) * 0.5;
          any_reset = true;
        }
      }
    }
    // The slot stores the incoming value t, not the reset one.
    h.values(c, i) = t;
  }
  h.loglik(c) = loglik;
  // The step is cut once per call, however many parameters were reset.
  if (any_reset) stepsz *= 0.4;
}

double restore(int32_t n, const lumexa::OwnedArray1<double>& nextvp, lumexa::OwnedArray1<double>& vparameters,
               const history& h, double missing) {
  const int32_t a = h.counter;
  constexpr double kOld = 0.9;
  constexpr double kNew = 1.0 - kOld;
  double sum = 0.0;
  int32_t count = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const double x = nextvp(i);
    if (x == missing || x == 0.0) continue;
    ++count;
    if (a <= 0) {
      vparameters(i) = x;
    } else {
      const double hv = h.values(a, i);
      // Weights 0.9 old and 0.1 new: x 2 and hv 1 give 1.1 and add 1/3 to sum.
      vparameters(i) = kNew * x + kOld * hv;
      sum += std::fabs(x - hv) / (std::fabs(x) + std::fabs(hv));
    }
  }
  // Mean relative change over the non-missing, non-zero parameters; with one or none the sum is
  // returned unchanged.
  return count > 1 ? sum / count : sum;
}

}  // namespace

void keepgammas(error_handler_type::error_handler& err, int32_t n, const lumexa::OwnedArray1<double>& nextvp,
                lumexa::OwnedArray1<double>& vparameters, const lumexa::OwnedArray1<int32_t>& types, int32_t iteration,
                double loglik, double& stepsz, int32_t oscillate, const lumexa::OwnedArray1<int32_t>& constraints,
                int32_t mode, double& measure, history& h, double missing) {
  if (iteration == 1) create(h, n);
  if (mode > 0) {
    h.values.deallocate();
    h.loglik.deallocate();
    h.counter = 0;
    return;
  }
  // A first call that does not carry iteration 1 would read a history that does not exist.
  if (!h.values.allocated() || h.values.cols() != n) create(h, n);
  if (mode == 0) {
    record(err, n, nextvp, vparameters, types, iteration, loglik, stepsz, oscillate, constraints, h);
  } else {
    measure = restore(n, nextvp, vparameters, h, missing);
  }
}

}  // namespace oscillation
