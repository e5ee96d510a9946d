/*
 * Back-transforms a linear predictor x with standard error s to the response scale for the given
 * link code, writing value and an approximate se. Most links take se as half the difference
 * between the back-transformed x + s and x - s. Codes not listed leave both at zero.
 */
#include <cmath>

#include "engine/predict/prediction_work.h"

namespace predict_arrays {

namespace {

// Lower tail of the standard normal.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

void retran(int32_t link, double x, double s, double& value, double& se) {
  // Both outputs start at zero, which is what unlisted codes and the failed range checks below
  // return.
  value = 0.0;
  se = 0.0;
  switch (link) {
    case 2:  // logit; the approximate SE is one-sided
      if (x < -15.0) {
        value = 3e-07;
      } else if (x > 15.0) {
        value = 0.9999997;
      } else {
        value = 1.0 / (1.0 + std::exp(-x));
        // The logit se is the back-transform at x - s less value alone; x = 0 gives value 0.5.
        se = 1.0 / (1.0 + std::exp(s - x)) - value;
      }
      return;
    case 3:  // probit
      value = phi(x);
      se = (phi(x + s) - phi(x - s)) * 0.5;
      return;
    case 4: {  // complementary log-log, on x held within [-11, 2.5]
      const double y = std::max(std::min(x, 2.5), -11.0);
      value = 1.0 - std::exp(-std::exp(y));
      se = (std::exp(-std::exp(y - s)) - std::exp(-std::exp(y + s))) * 0.5;
      return;
    }
    case 5:  // log
      if (std::fabs(x) < 38.0) {
        value = std::exp(x);
        se = (std::exp(x + s) - std::exp(x - s)) * 0.5;
      }
      return;
    case 6:  // square root
      if (x > 0.0) {
        value = x * x;
        // This expands to 2 * x * s; x = 3, s = 1 gives 6.
        se = ((x + s) * (x + s) - (x - s) * (x - s)) * 0.5;
      } else {
        // At or below zero the value stays 0 and se is s squared.
        se = s * s;
      }
      return;
    case 7:  // inverse
      value = 1.0 / x;
      se = (1.0 / (x + s) - 1.0 / (x - s)) * 0.5;
      return;
    case 9:
      value = -1.0 / (1.0 - std::exp(-x));
      se = (1.0 / (1.0 - std::exp(-(x - s))) - 1.0 / (1.0 - std::exp(-(x + s)))) * 0.5;
      return;
    case 10:
      value = 1.0 / x - 1.0;
      se = (1.0 / (x + s) - 1.0 / (x - s)) * 0.5;
      return;
    case 11:
      if (x > 0.0) {
        value = x;
        se = (std::fabs(x + s) - std::fabs(x - s)) * 0.5;
      } else {
        se = s;
      }
      return;
    default:
      return;
  }
}

}  // namespace predict_arrays
