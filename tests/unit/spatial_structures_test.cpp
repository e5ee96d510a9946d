// Power, range and powered-exponential blocks against the correlation formulas written out per
// metric (rho^|dx|, rho^(dx^2), spherical and circular polynomials), derivatives against central
// differences, and the repeated-point handling.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/error_handler.h"
#include "engine/varstruct/spatial_structures.h"

namespace eh = error_handler_type;
namespace ss = spatial_structures;
using lumexa::View1;

namespace {

class SpatialStructures : public ::testing::Test {
 protected:
  void SetUp() override { eh::einfo = eh::error_handler(); }
  void TearDown() override { eh::einfo = eh::error_handler(); }
};

int64_t pk(int64_t j, int64_t i) { return i * (i - 1) / 2 + j; }

struct Packed3 {
  std::vector<double> r, d1, d2;
  explicit Packed3(int64_t n)
      : r(static_cast<std::size_t>(n * (n + 1) / 2), -9.0), d1(r), d2(r) {}
  View1<double> vr() { return View1<double>(r.data(), static_cast<int64_t>(r.size())); }
  View1<double> v1() { return View1<double>(d1.data(), static_cast<int64_t>(d1.size())); }
  View1<double> v2() { return View1<double>(d2.data(), static_cast<int64_t>(d2.size())); }
};

Packed3 run_powexp(std::vector<double> xy, int32_t stride, int32_t code, int32_t np, double rho1,
                   double rho2) {
  const int64_t n = static_cast<int64_t>(xy.size()) / stride;
  Packed3 m(n);
  ss::powexp(View1<double>(xy.data(), static_cast<int64_t>(xy.size())), stride, n, code, np,
             -std::log(rho1), np >= 2 ? -std::log(rho2) : 0.0, rho1, rho2, m.vr(), m.v1(), m.v2());
  return m;
}

// x, y of five points (stride 3: a third value per point that must be ignored).
const std::vector<double> kXY = {0.0, 0.0, 7.0, 1.0, 0.5, 7.0, -0.5, 2.0, 7.0,
                                 3.0, -1.0, 7.0, 0.25, 0.75, 7.0};
const std::vector<double> kX = {0.0, 1.0, 2.5, 2.75, 6.0};

}  // namespace

TEST_F(SpatialStructures, PowerFamilyFormulas) {
  const double r1 = 0.6, r2 = 0.35;
  using F = std::function<double(double, double, double, double)>;  // dx, dy, rho1, rho2
  struct Case {
    int32_t code, np, stride;
    F rho;
  };
  const Case cases[] = {
      {1, 1, 1, [](double dx, double, double a, double) { return std::pow(a, std::fabs(dx)); }},
      {1, 1, 3, [](double dx, double dy, double a, double) { return std::pow(a, std::fabs(dx) + std::fabs(dy)); }},
      {1, 2, 3, [](double dx, double dy, double a, double b) { return std::pow(a, std::fabs(dx)) * std::pow(b, std::fabs(dy)); }},
      {2, 1, 1, [](double dx, double, double a, double) { return std::pow(a, dx * dx); }},
      {2, 1, 3, [](double dx, double dy, double a, double) { return std::pow(a, dx * dx + dy * dy); }},
      {2, 2, 3, [](double dx, double dy, double a, double b) { return std::pow(a, dx * dx) * std::pow(b, dy * dy); }},
      {3, 1, 3, [](double dx, double dy, double a, double) { return std::pow(a, std::hypot(dx, dy)); }},
      {3, 1, 1, [](double dx, double, double a, double) { return std::pow(a, std::fabs(dx)); }},
  };
  for (const auto& c : cases) {
    const std::vector<double>& pts = c.stride == 1 ? kX : kXY;
    const int64_t n = static_cast<int64_t>(pts.size()) / c.stride;
    const Packed3 m = run_powexp(pts, c.stride, c.code, c.np, r1, r2);
    const double h = 1e-6;
    for (int64_t i = 1; i <= n; ++i) {
      EXPECT_EQ(m.r[pk(i, i) - 1], 1.0);
      EXPECT_EQ(m.d1[pk(i, i) - 1], 0.0);
      for (int64_t j = 1; j < i; ++j) {
        const double dx = pts[(i - 1) * c.stride] - pts[(j - 1) * c.stride];
        const double dy = c.stride > 1 ? pts[(i - 1) * c.stride + 1] - pts[(j - 1) * c.stride + 1] : 0.0;
        const std::string what = "code " + std::to_string(c.code) + " np " + std::to_string(c.np) +
                                 " stride " + std::to_string(c.stride) + " pair " + std::to_string(j) +
                                 "," + std::to_string(i);
        const int64_t q = pk(j, i) - 1;
        EXPECT_NEAR(m.r[q], c.rho(dx, dy, r1, r2), 1e-14) << what;
        EXPECT_NEAR(m.d1[q], (c.rho(dx, dy, r1 + h, r2) - c.rho(dx, dy, r1 - h, r2)) / (2 * h), 1e-8) << what;
        if (c.np >= 2)
          EXPECT_NEAR(m.d2[q], (c.rho(dx, dy, r1, r2 + h) - c.rho(dx, dy, r1, r2 - h)) / (2 * h), 1e-8) << what;
        else
          EXPECT_EQ(m.d2[q], -9.0) << what;
      }
    }
  }
  EXPECT_EQ(eh::einfo.count, 0);
}

TEST_F(SpatialStructures, RepeatedPoints) {
  // Two dimensions: point 3 sits on point 1 and moves by 1% of the smallest distance seen (the
  // pair 1,2 at |dx| + |dy| = 1.5) along both axes.
  std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, 0.0, 0.0};
  Packed3 m(3);
  const double rho = 0.5;
  ss::powexp(View1<double>(xy.data(), 6), 2, 3, 1, 1, -std::log(rho), 0.0, rho, 0.0, m.vr(), m.v1(), m.v2());
  ASSERT_EQ(eh::einfo.count, 1);
  EXPECT_EQ(eh::einfo.text(1), "Repeated point in spatial layout");
  EXPECT_EQ(eh::einfo.type(1), 4);
  const double step = 0.009999999776482582 * 1.5;
  EXPECT_DOUBLE_EQ(xy[4], step);
  EXPECT_DOUBLE_EQ(xy[5], step);
  EXPECT_NEAR(m.r[pk(1, 3) - 1], std::pow(rho, 2 * step), 1e-15);
  EXPECT_NEAR(m.r[pk(2, 3) - 1], std::pow(rho, (1.0 - step) + (0.5 - step)), 1e-15);

  // A repeat met before any distance moves by 1% of the block's smallest distance, not of 1e10.
  eh::einfo = eh::error_handler();
  std::vector<double> first = {2.0, 2.0, 2.0, 2.0, 2.4, 2.0};
  ss::powexp(View1<double>(first.data(), 6), 2, 3, 1, 1, -std::log(rho), 0.0, rho, 0.0, m.vr(), m.v1(), m.v2());
  EXPECT_EQ(eh::einfo.count, 1);
  EXPECT_NEAR(first[2], 2.0 + 0.009999999776482582 * 0.4, 1e-15);
  EXPECT_GT(m.r[pk(1, 2) - 1], 0.99);

  // One dimension: the pair keeps R = 1, nothing moves.
  eh::einfo = eh::error_handler();
  std::vector<double> x = {1.0, 3.0, 1.0};
  ss::powexp(View1<double>(x.data(), 3), 1, 3, 1, 1, -std::log(rho), 0.0, rho, 0.0, m.vr(), m.v1(), m.v2());
  EXPECT_EQ(eh::einfo.count, 1);
  EXPECT_EQ(x[2], 1.0);
  EXPECT_EQ(m.r[pk(1, 3) - 1], 1.0);
  EXPECT_EQ(m.d1[pk(1, 3) - 1], 0.0);
}

TEST_F(SpatialStructures, RangeFamilyFormulas) {
  using F = std::function<double(double)>;  // correlation at q = t/r < 1, e = 1
  const double pi = std::acos(-1.0);
  const F sph = [](double q) { return 1.0 - 1.5 * q + 0.5 * q * q * q; };
  const F cir = [pi](double q) { return 1.0 - 2.0 / pi * (std::asin(q) + q * std::sqrt(1.0 - q * q)); };
  const F lin = [](double q) { return 1.0 - q; };
  // Values at q = 1/2 written out: 0.3125 and 1 - 1/3 - sqrt(3)/(2 pi).
  EXPECT_NEAR(sph(0.5), 0.3125, 1e-15);
  EXPECT_NEAR(cir(0.5), 2.0 / 3.0 - std::sqrt(3.0) / (2.0 * pi), 1e-15);
  struct Case {
    int32_t code, np, stride;
    F f;
  };
  const Case cases[] = {{4, 1, 1, sph}, {4, 2, 3, sph}, {5, 2, 1, cir}, {5, 1, 3, cir}, {7, 2, 1, lin}, {7, 2, 3, lin}};
  const double r = 2.9, e = 0.8;
  for (const auto& c : cases) {
    const std::vector<double>& pts = c.stride == 1 ? kX : kXY;
    const int64_t n = static_cast<int64_t>(pts.size()) / c.stride;
    const double ee = c.np >= 2 ? e : 1.0;
    Packed3 m(n);
    double smallest = 1e10, largest = 0.0;
    ss::powisp(View1<const double>(pts.data(), static_cast<int64_t>(pts.size())), c.stride, n, c.code,
               c.np, r, smallest, largest, r, ee, m.vr(), m.v1(), m.v2());
    double tmin = 1e10, tmax = 0.0;
    const double h = 1e-6;
    for (int64_t i = 1; i <= n; ++i) {
      EXPECT_EQ(m.r[pk(i, i) - 1], 1.0);
      EXPECT_EQ(m.d1[pk(i, i) - 1], 0.0);
      for (int64_t j = 1; j < i; ++j) {
        const double dx = pts[(i - 1) * c.stride] - pts[(j - 1) * c.stride];
        const double dy = c.stride > 1 ? pts[(i - 1) * c.stride + 1] - pts[(j - 1) * c.stride + 1] : 0.0;
        const double t = std::hypot(dx, dy);
        tmin = std::min(tmin, t);
        tmax = std::max(tmax, t);
        auto rho = [&](double rr, double e1) { return t < rr ? e1 * c.f(t / rr) : 0.0; };
        const int64_t q = pk(j, i) - 1;
        const std::string what = "code " + std::to_string(c.code) + " t " + std::to_string(t);
        // The circular form's stored 2/pi holds ten digits.
        const double tol = c.code == 5 ? 1e-9 : 1e-14;
        EXPECT_NEAR(m.r[q], rho(r, ee), tol) << what;
        if (t < r - 1e-3)
          EXPECT_NEAR(m.d1[q], (rho(r + h, ee) - rho(r - h, ee)) / (2 * h), 1e-8 + tol) << what;
        else
          EXPECT_EQ(m.d1[q], 0.0) << what;
        if (c.np >= 2) {
          EXPECT_NEAR(m.d2[q], rho(r, 1.0), tol) << what;
        }
      }
    }
    EXPECT_EQ(smallest, tmin);
    EXPECT_EQ(largest, tmax);
  }
}

TEST_F(SpatialStructures, PoweredExponentialMatchesPowerFamily) {
  // Power 1 is the exponential, power 2 the gaussian of the same layout.
  const double r1 = 0.6, r2 = 0.35;
  struct Case {
    int32_t code, np, stride;
    double p;
    int32_t power_code;
  };
  const Case cases[] = {{1, 1, 1, 1.0, 1}, {1, 1, 3, 1.0, 1}, {1, 2, 3, 1.0, 1},
                        {1, 2, 3, 2.0, 2}, {1, 1, 3, 2.0, 2}, {0, 1, 3, 1.0, 3}};
  for (const auto& c : cases) {
    const std::vector<double>& pts = c.stride == 1 ? kX : kXY;
    const int64_t n = static_cast<int64_t>(pts.size()) / c.stride;
    Packed3 m(n);
    ss::powexr(View1<const double>(pts.data(), static_cast<int64_t>(pts.size())), c.stride, n, c.code,
               c.np, -std::log(r1), -std::log(r2), r1, r2, c.p, m.vr(), m.v1(), m.v2());
    const Packed3 want = run_powexp(pts, c.stride, c.power_code, c.np, r1, r2);
    for (std::size_t q = 0; q < m.r.size(); ++q) {
      EXPECT_NEAR(m.r[q], want.r[q], 1e-14) << c.code << " " << c.p << " " << q;
      EXPECT_NEAR(m.d1[q], want.d1[q], 1e-13) << c.code << " " << c.p << " " << q;
      if (c.np >= 2) {
        EXPECT_NEAR(m.d2[q], want.d2[q], 1e-13) << c.code << " " << c.p << " " << q;
      }
    }
  }
}
