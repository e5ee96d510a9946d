// Metric correlation blocks. Coordinates hold `stride` values per point; only x (and y when
// stride >= 2) are read, so a one-dimensional layout has dy = 0 throughout.
#include "engine/varstruct/spatial_structures.h"

#include <algorithm>
#include <cmath>

#include "engine/model/core_messages.h"

namespace spatial_structures {

using lumexa::View1;

namespace {

constexpr double kTwoOverPi = 0.6366197722844561;
constexpr double kMoveFraction = 0.009999999776482582;  // 0.01 in single precision
constexpr double kNoDistance = 1e10;
constexpr int32_t kCodeExp = 1;
constexpr int32_t kCodeGau = 2;
constexpr int32_t kCodeEuc = 3;
constexpr int32_t kCodeSph = 4;
constexpr int32_t kCodeCir = 5;

inline int64_t pk(int64_t j, int64_t i) { return i * (i - 1) / 2 + j; }

struct Layout {
  View1<const double> c;
  int32_t stride;
  double x(int64_t i) const { return c((i - 1) * stride + 1); }
  double y(int64_t i) const { return stride >= 2 ? c((i - 1) * stride + 2) : 0.0; }
};

// Distance parts of the power family.
void power_parts(int32_t code, int32_t np, int32_t stride, double dx, double dy, double& p1,
                 double& p2) {
  p2 = 0.0;
  if (code == kCodeGau) {
    if (np == 1) {
      p1 = dx * dx + dy * dy;
    } else {
      p1 = dx * dx;
      p2 = dy * dy;
    }
  } else if ((code == kCodeExp || code == kCodeEuc) && np == 1 && stride == 1) {
    p1 = std::fabs(dx);
  } else if (code == kCodeEuc) {
    p1 = std::sqrt(dx * dx + dy * dy);
  } else if (np == 1) {
    p1 = std::fabs(dx) + std::fabs(dy);
  } else {
    p1 = std::fabs(dx);
    p2 = std::fabs(dy);
  }
}

// Smallest positive distance sum of the block, the step for a repeat met before any distance.
double smallest_positive_sum(const Layout& l, int64_t n, int32_t code, int32_t np) {
  double best = kNoDistance;
  for (int64_t i = 2; i <= n; ++i)
    for (int64_t j = 1; j < i; ++j) {
      double p1 = 0.0, p2 = 0.0;
      power_parts(code, np, l.stride, l.x(i) - l.x(j), l.y(i) - l.y(j), p1, p2);
      if (p1 + p2 > 1e-12) best = std::min(best, p1 + p2);
    }
  return best < kNoDistance ? best : 1.0;
}

}  // namespace

void powexp(View1<double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, View1<double> r,
            View1<double> d1, View1<double> d2) {
  const Layout l{View1<const double>(coords.data(), coords.size()), stride};
  double smallest = kNoDistance;
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      double p1 = 0.0, p2 = 0.0;
      power_parts(code, np, stride, l.x(i) - l.x(j), l.y(i) - l.y(j), p1, p2);
      if (p1 + p2 > 1e-12) {
        smallest = std::min(smallest, p1 + p2);
      } else {
        w6verror("Repeated point in spatial layout", 3);
        if (stride >= 2) {
          // Before any distance was seen 1% of 1e10 would throw the point out of the layout.
          const double step =
              kMoveFraction * (smallest < kNoDistance ? smallest : smallest_positive_sum(l, n, code, np));
          coords((i - 1) * stride + 1) += step;
          coords((i - 1) * stride + 2) += step;
          j = 0;  // the row again, from its first pair
          continue;
        }
      }
      const int64_t q = pk(j, i);
      const double v = std::exp(-theta1 * p1 - theta2 * p2);
      r(q) = v;
      d1(q) = p1 * v / rho1;
      if (np >= 2) d2(q) = p2 * v / rho2;
    }
    const int64_t qd = pk(i, i);
    r(qd) = 1.0;
    d1(qd) = 0.0;
    if (np >= 2) d2(qd) = 0.0;
  }
}

void powisp(View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double c, double& smallest, double& largest, double r, double e, View1<double> rr,
            View1<double> dr, View1<double> de) {
  const Layout l{coords, stride};
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dx = l.x(i) - l.x(j);
      const double dy = l.y(i) - l.y(j);
      const double t = stride == 1 ? std::fabs(dx) : std::sqrt(dx * dx + dy * dy);
      smallest = std::min(smallest, t);
      largest = std::max(largest, t);
      const int64_t q = pk(j, i);
      if (t >= c) {
        rr(q) = 0.0;
        dr(q) = 0.0;
        if (np >= 2) de(q) = 0.0;
        continue;
      }
      const double u = t / r;
      if (code == kCodeSph) {
        rr(q) = e * (1.0 - 0.5 * u * (3.0 - u * u));
        dr(q) = 1.5 * e * t * (1.0 - u * u) / (r * r);
      } else if (code == kCodeCir) {
        const double s = std::sqrt(1.0 - u * u);
        rr(q) = e * (1.0 - kTwoOverPi * (std::asin(u) + u * s));
        dr(q) = kTwoOverPi * e * u * 2.0 * s / r;
      } else {
        rr(q) = e * (1.0 - u);
        dr(q) = e * t / (r * r);
      }
      if (np >= 2) de(q) = rr(q) / e;
    }
    const int64_t qd = pk(i, i);
    rr(qd) = 1.0;
    dr(qd) = 0.0;
    if (np >= 2) de(qd) = 0.0;
  }
}

void powexr(View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, double p, View1<double> r,
            View1<double> d1, View1<double> d2) {
  const Layout l{coords, stride};
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dx = l.x(i) - l.x(j);
      const double dy = l.y(i) - l.y(j);
      double s = 0.0, s2 = 0.0;
      if (stride == 1) {
        s = std::pow(std::fabs(dx), p);
      } else if (code < 1) {
        s = std::sqrt(dx * dx + dy * dy);
        if (s <= 1e-12) w6verror("Repeated point in spatial layout", 3);
        if (p != 1.0) s = std::pow(s, p);
      } else if (np == 1) {
        s = std::pow(std::fabs(dx), p) + std::pow(std::fabs(dy), p);
      } else {
        s = std::pow(std::fabs(dx), p);
        s2 = std::pow(std::fabs(dy), p);
      }
      const int64_t q = pk(j, i);
      const double v = std::exp(-theta1 * s - theta2 * s2);
      r(q) = v;
      d1(q) = s * v / rho1;
      if (stride >= 2 && code >= 1 && np != 1) d2(q) = s2 * v / rho2;
    }
    const int64_t qd = pk(i, i);
    r(qd) = 1.0;
    d1(qd) = 0.0;
    if (np >= 2) d2(qd) = 0.0;
  }
}

}  // namespace spatial_structures
