// Power, range and powered-exponential blocks against the correlation formulas written out per
// metric (rho^|dx|, rho^(dx^2), spherical and circular polynomials), derivatives against central
// differences, and the repeated-point handling.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/varstruct/spatial_structures.h"
#include "test_context.h"

namespace eh = error_handler_type;
namespace ss = spatial_structures;
using lumexa::View1;

namespace {

// Each test starts and ends with a fresh error handler in the shared context, so message counts
// asserted here never include messages left by another test.
class SpatialStructures : public ::testing::Test {
 protected:
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

// 1-based index of element (j, i), j <= i, in a lower triangle packed row by row: the i(i-1)/2
// elements of rows 1..i-1 come first. Example: pk(2,3) = 3 + 2 = 5, and pk(3,3) = 6 = n(n+1)/2 for
// n = 3, the last element.
int64_t pk(int64_t j, int64_t i) { return i * (i - 1) / 2 + j; }

// Packed triangles for the correlation and its derivatives in the first and second parameter.
// Every element starts at -9.0, so a test can tell an element the routine never wrote; d1 and d2
// copy that fill from r.
struct Packed3 {
  std::vector<double> r, d1, d2;
  explicit Packed3(int64_t n)
      : r(static_cast<std::size_t>(n * (n + 1) / 2), -9.0), d1(r), d2(r) {}
  // The views point into the vectors' own storage, so whatever the routine writes lands in r, d1
  // and d2.
  View1<double> vr() { return View1<double>(r.data(), static_cast<int64_t>(r.size())); }
  View1<double> v1() { return View1<double>(d1.data(), static_cast<int64_t>(d1.size())); }
  View1<double> v2() { return View1<double>(d2.data(), static_cast<int64_t>(d2.size())); }
};

// xy is taken by value because powexp may move repeated points in place, as RepeatedPoints shows;
// the caller's vector stays as it was. The point count is xy.size() / stride. Each parameter is
// passed both as rho and as -log(rho), and the second log is taken only when np >= 2.
Packed3 run_powexp(std::vector<double> xy, int32_t stride, int32_t code, int32_t np, double rho1,
                   double rho2) {
  const int64_t n = static_cast<int64_t>(xy.size()) / stride;
  Packed3 m(n);
  ss::powexp(lumexa_test::context().einfo, View1<double>(xy.data(), static_cast<int64_t>(xy.size())), stride, n, code, np,
             -std::log(rho1), np >= 2 ? -std::log(rho2) : 0.0, rho1, rho2, m.vr(), m.v1(), m.v2());
  return m;
}

// x, y of five points (stride 3: a third value per point that must be ignored).
const std::vector<double> kXY = {0.0, 0.0, 7.0, 1.0, 0.5, 7.0, -0.5, 2.0, 7.0,
                                 3.0, -1.0, 7.0, 0.25, 0.75, 7.0};
// Distinct one-dimensional positions, so the stride-1 cases never reach the repeated-point
// handling.
const std::vector<double> kX = {0.0, 1.0, 2.5, 2.75, 6.0};

}  // namespace

// Each case pairs a code, a parameter count and a stride with the closed form the packed output
// must match. Code 1 is rho^(|dx|+|dy|) with one parameter and rho1^|dx| rho2^|dy| with two. Code
// 2 squares the same terms. Code 3 uses the Euclidean distance, which becomes |dx| on a
// one-dimensional layout.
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
    // With stride 3 the points come from kXY; dx and dy read only offsets 0 and 1 of each point,
    // so the third value never enters the expected value.
    const std::vector<double>& pts = c.stride == 1 ? kX : kXY;
    const int64_t n = static_cast<int64_t>(pts.size()) / c.stride;
    const Packed3 m = run_powexp(pts, c.stride, c.code, c.np, r1, r2);
    const double h = 1e-6;
    for (int64_t i = 1; i <= n; ++i) {
      // Diagonal elements: correlation exactly 1 and zero derivative.
      EXPECT_EQ(m.r[pk(i, i) - 1], 1.0);
      EXPECT_EQ(m.d1[pk(i, i) - 1], 0.0);
      for (int64_t j = 1; j < i; ++j) {
        // Point i's coordinates start at word (i-1)*stride.
        const double dx = pts[(i - 1) * c.stride] - pts[(j - 1) * c.stride];
        const double dy = c.stride > 1 ? pts[(i - 1) * c.stride + 1] - pts[(j - 1) * c.stride + 1] : 0.0;
        const std::string what = "code " + std::to_string(c.code) + " np " + std::to_string(c.np) +
                                 " stride " + std::to_string(c.stride) + " pair " + std::to_string(j) +
                                 "," + std::to_string(i);
        const int64_t q = pk(j, i) - 1;
        EXPECT_NEAR(m.r[q], c.rho(dx, dy, r1, r2), 1e-14) << what;
        // The derivative in rho1 is compared with a central difference that holds rho2 fixed, with
        // step h = 1e-6.
        EXPECT_NEAR(m.d1[q], (c.rho(dx, dy, r1 + h, r2) - c.rho(dx, dy, r1 - h, r2)) / (2 * h), 1e-8) << what;
        // With one parameter, powexp must leave the second derivative triangle at the -9.0 fill.
        if (c.np >= 2)
          EXPECT_NEAR(m.d2[q], (c.rho(dx, dy, r1, r2 + h) - c.rho(dx, dy, r1, r2 - h)) / (2 * h), 1e-8) << what;
        else
          EXPECT_EQ(m.d2[q], -9.0) << what;
      }
    }
  }
  // No layout here repeats a point, so no message may have been raised.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(SpatialStructures, RepeatedPoints) {
  // Two dimensions: point 3 sits on point 1 and moves by 1% of the smallest distance seen (the
  // pair 1,2 at |dx| + |dy| = 1.5) along both axes.
  std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, 0.0, 0.0};
  // One packed set is reused by all three calls below; each call writes the pairs that are
  // checked.
  Packed3 m(3);
  const double rho = 0.5;
  // Stride 2, three points, code 1, one parameter, so distances are |dx| + |dy|. Point 3 at (0,0)
  // repeats point 1. Pair (1,2) gives the smallest distance, 1 + 0.5 = 1.5.
  ss::powexp(lumexa_test::context().einfo, View1<double>(xy.data(), 6), 2, 3, 1, 1, -std::log(rho), 0.0, rho, 0.0, m.vr(), m.v1(), m.v2());
  ASSERT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_EQ(lumexa_test::context().einfo.text(1), "Repeated point in spatial layout");
  EXPECT_EQ(lumexa_test::context().einfo.type(1), 4);
  // Both of point 3's coordinates move by step, so pair (1,3) is at distance 2*step and pair (2,3)
  // at (1 - step) + (0.5 - step).
  const double step = 0.009999999776482582 * 1.5;
  EXPECT_DOUBLE_EQ(xy[4], step);
  EXPECT_DOUBLE_EQ(xy[5], step);
  EXPECT_NEAR(m.r[pk(1, 3) - 1], std::pow(rho, 2 * step), 1e-15);
  EXPECT_NEAR(m.r[pk(2, 3) - 1], std::pow(rho, (1.0 - step) + (0.5 - step)), 1e-15);

  // A repeat met before any distance moves by 1% of the block's smallest distance, not of 1e10.
  lumexa_test::context().einfo = eh::error_handler();
  // Points 1 and 2 coincide at (2,2) before any distance is known. Point 3 at (2.4, 2.0) gives the
  // smallest distance, 0.4. first[2] is point 2's x, which moves by 1% of that 0.4. The
  // correlation at such a short distance stays above 0.99.
  std::vector<double> first = {2.0, 2.0, 2.0, 2.0, 2.4, 2.0};
  ss::powexp(lumexa_test::context().einfo, View1<double>(first.data(), 6), 2, 3, 1, 1, -std::log(rho), 0.0, rho, 0.0, m.vr(), m.v1(), m.v2());
  EXPECT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_NEAR(first[2], 2.0 + 0.009999999776482582 * 0.4, 1e-15);
  EXPECT_GT(m.r[pk(1, 2) - 1], 0.99);

  // One dimension: the pair keeps R = 1, nothing moves.
  lumexa_test::context().einfo = eh::error_handler();
  // Points 1 and 3 coincide at 1.0. A message is raised, but x is untouched and the pair keeps
  // correlation 1 and derivative 0.
  std::vector<double> x = {1.0, 3.0, 1.0};
  ss::powexp(lumexa_test::context().einfo, View1<double>(x.data(), 3), 1, 3, 1, 1, -std::log(rho), 0.0, rho, 0.0, m.vr(), m.v1(), m.v2());
  EXPECT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_EQ(x[2], 1.0);
  EXPECT_EQ(m.r[pk(1, 3) - 1], 1.0);
  EXPECT_EQ(m.d1[pk(1, 3) - 1], 0.0);
}

// Correlations vanish at and beyond the range r. A pair closer than r gets e times f(t/r), where t
// is the Euclidean distance and e is the second parameter when np >= 2, else 1. Codes 4, 5 and 7
// are the spherical, circular and linear forms.
TEST_F(SpatialStructures, RangeFamilyFormulas) {
  using F = std::function<double(double)>;  // correlation at q = t/r < 1, e = 1
  const double pi = std::acos(-1.0);
  // Worked value: sph(0.5) = 1 - 0.75 + 0.0625 = 0.3125.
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
  // Each form is run on both layouts and with one and two parameters.
  const Case cases[] = {{4, 1, 1, sph}, {4, 2, 3, sph}, {5, 2, 1, cir}, {5, 1, 3, cir}, {7, 2, 1, lin}, {7, 2, 3, lin}};
  // With r = 2.9 some pairs in each layout are closer than the range and some farther, for example
  // 2.5 and 6 in kX, so both branches of the formula are reached.
  const double r = 2.9, e = 0.8;
  for (const auto& c : cases) {
    const std::vector<double>& pts = c.stride == 1 ? kX : kXY;
    const int64_t n = static_cast<int64_t>(pts.size()) / c.stride;
    const double ee = c.np >= 2 ? e : 1.0;
    Packed3 m(n);
    // powisp takes smallest and largest starting at 1e10 and 0 and leaves them at the block's
    // least and greatest distance. They are checked against tmin and tmax after the pair loop.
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
        // Expected element for range rr and scale e1, with the same cut-off at t >= rr that the
        // routine must apply.
        auto rho = [&](double rr, double e1) { return t < rr ? e1 * c.f(t / rr) : 0.0; };
        const int64_t q = pk(j, i) - 1;
        const std::string what = "code " + std::to_string(c.code) + " t " + std::to_string(t);
        // The circular form's stored 2/pi holds ten digits.
        const double tol = c.code == 5 ? 1e-9 : 1e-14;
        EXPECT_NEAR(m.r[q], rho(r, ee), tol) << what;
        // The range derivative is compared only for pairs at least 1e-3 inside the range, so r ± h
        // stays on the same side of t. The other pairs, all beyond the range in these layouts,
        // must hold exactly zero.
        if (t < r - 1e-3)
          EXPECT_NEAR(m.d1[q], (rho(r + h, ee) - rho(r - h, ee)) / (2 * h), 1e-8 + tol) << what;
        else
          EXPECT_EQ(m.d1[q], 0.0) << what;
        if (c.np >= 2) {
          // The element is linear in e, so its derivative in e is the unit-scale correlation
          // itself.
          EXPECT_NEAR(m.d2[q], rho(r, 1.0), tol) << what;
        }
      }
    }
    EXPECT_EQ(smallest, tmin);
    EXPECT_EQ(largest, tmax);
  }
}

// powexr with power 1 must reproduce powexp code 1, and with power 2 code 2. Its code 0 with power
// 1 must reproduce powexp code 3, the Euclidean exponential. Every packed element is compared,
// diagonal included.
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
    ss::powexr(lumexa_test::context().einfo, View1<const double>(pts.data(), static_cast<int64_t>(pts.size())), c.stride, n, c.code,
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

// ---------------------------------------------------------------------------------------------
// The whole structure. A one-dimensional exponential correlation rho^|dx| is a Markov chain: with
// a_i = rho^(x_(i+1) - x_i) its inverse is tridiagonal and log|R| = sum ln(1 - a_i^2), which
// gives the inverse, the log-determinant and the trace d log|R| / d rho independently.

namespace {

// Closed forms for the exponential correlation over increasing positions x, built from the links
// a_i = rho^gap. Increasing x keeps every a_i below 1, so each 1 - a_i^2 stays positive. Example:
// with one gap of 0.5 and rho = 0.55, a^2 = 0.55 and logdet = ln 0.45.
struct Markov {
  std::vector<std::vector<double>> inv;
  double logdet = 0.0, dlogdet = 0.0;
  Markov(const std::vector<double>& x, double rho) {
    const std::size_t n = x.size();
    inv.assign(n, std::vector<double>(n, 0.0));
    // The n > 0 test keeps n - 1 from wrapping around for an empty x.
    std::vector<double> a(n > 0 ? n - 1 : 0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double d = x[i + 1] - x[i];
      a[i] = std::pow(rho, d);
      logdet += std::log(1.0 - a[i] * a[i]);
      // Derivative of ln(1 - a^2) in rho, using da/drho = d rho^(d-1).
      dlogdet += -2.0 * a[i] * d * std::pow(rho, d - 1.0) / (1.0 - a[i] * a[i]);
      inv[i][i + 1] = inv[i + 1][i] = -a[i] / (1.0 - a[i] * a[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double left = i > 0 ? a[i - 1] * a[i - 1] : 0.0;
      const double right = i + 1 < n ? a[i] * a[i] : 0.0;
      // Each diagonal element uses the squared links to the left and right neighbours, taken as 0
      // at the ends. For n = 2 this gives 1/(1 - a^2), the 2x2 inverse.
      inv[i][i] = (1.0 - left * right) / ((1.0 - left) * (1.0 - right));
    }
  }
};

// Expands a triangle packed as pk lays it out, starting at p, into a full symmetric matrix.
std::vector<std::vector<double>> unpack(const double* p, std::size_t n) {
  std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= i; ++j) m[i - 1][j - 1] = m[j - 1][i - 1] = p[i * (i - 1) / 2 + j - 1];
  return m;
}

using Mat = std::vector<std::vector<double>>;
// Plain product of two square matrices of equal size.
Mat mul(const Mat& a, const Mat& b) {
  const std::size_t n = a.size();
  Mat c(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < n; ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

// One metric structure's call: layout, parameter vectors, work vector and records.
struct Metric {
  std::vector<double> coords;
  // header is {code, stride, state word, block count}. The blocked test shows the driver leaving
  // -9 in the state word once it has formed the blocks. pairs holds two words per point, and
  // blocks two words per block: size and offset once formed.
  std::vector<int32_t> header, pairs, blocks;
  int32_t stride = 1, n = 0, np = 1;
  std::vector<double> gamma, dgwk, gtrace;
  std::vector<int32_t> gtype, gcon, struc;
  std::vector<double> wk, wk2;
  // prec is read as a 6x8 array, one six-word record per parameter; srec is the structure's own
  // record. Words 3 and 6 of each record are 1-based addresses into wk.
  std::vector<int64_t> prec, srec;
  int64_t itop = 0;
  double sldet = 0.0;
  // nsing starts at -1 so a test can see the driver write it.
  int32_t nsing = -1, ifault = 0;

  Metric(std::vector<double> c, int32_t stride_, int32_t code, std::vector<double> params,
         const std::vector<int32_t>& run_starts = {}, int32_t nb = 1, int64_t words = 4000)
      : coords(std::move(c)), stride(stride_), gamma(std::move(params)) {
    // The point count follows from the coordinate count and the stride, and np from the number of
    // parameters given.
    n = static_cast<int32_t>(coords.size()) / stride;
    np = static_cast<int32_t>(gamma.size());
    header = {code, stride, 1, nb};
    // Two words per point; max(n, 1) keeps the table non-empty for an empty layout.
    pairs.assign(static_cast<std::size_t>(2 * std::max(n, 1)), 0);
    for (int32_t i = 1; i <= n; ++i)
      pairs[2 * i - 1] = run_starts.empty() ? 1 : run_starts[static_cast<std::size_t>(i - 1)];
    blocks.assign(static_cast<std::size_t>(2 * std::max(nb, 1)), 0);
    dgwk.assign(8, 0.0);
    // Traces start at -7 so a parameter the driver gives no trace keeps a visible fill.
    gtrace.assign(8, -7.0);
    gtype.assign(8, 0);
    gcon.assign(8, 1);
    struc.assign(16, 0);
    // struc[1] carries the parameter count, which the driver may lower, as the Matern test shows.
    struc[1] = np;
    wk.assign(static_cast<std::size_t>(words), -5.0);
    wk2.assign(static_cast<std::size_t>(words), 0.0);
    prec.assign(6 * 8, 0);
    srec.assign(6, 0);
    // itop starts at the top of wk; the driver lowers it by the space it claims.
    itop = words;
  }
  // Hands every table to the driver as a view over the fields' own storage, so the driver's
  // changes show up in the fields. It returns the driver's status: 0 in the passing tests and 1 in
  // the failure tests.
  int32_t run(bool lprint = false) {
    return ss::w6vvdg(lumexa_test::context(), View1<double>(coords.data(), static_cast<int64_t>(coords.size())),
                      View1<int32_t>(header.data(), 4), stride,
                      View1<int32_t>(pairs.data(), static_cast<int64_t>(pairs.size())),
                      View1<int32_t>(blocks.data(), static_cast<int64_t>(blocks.size())), n,
                      View1<double>(gamma.data(), static_cast<int64_t>(gamma.size())),
                      View1<int32_t>(gtype.data(), 8), View1<int32_t>(gcon.data(), 8), np,
                      View1<double>(dgwk.data(), 8), View1<double>(wk.data(), static_cast<int64_t>(wk.size())),
                      View1<double>(wk2.data(), static_cast<int64_t>(wk2.size())), 11, 12, itop,
                      lumexa::View2<int64_t>(prec.data(), 6, 8), sldet, View1<double>(gtrace.data(), 8),
                      View1<int32_t>(struc.data(), 16), 0, View1<int64_t>(srec.data(), 6), nsing, lprint,
                      ifault, 6);
  }
  // Converts a 1-based wk address, as the records hold it, into a pointer.
  const double* word(int64_t k) const { return wk.data() + (k - 1); }
};

}  // namespace

TEST_F(SpatialStructures, ExponentialStructureInverseTraceAndRecords) {
  const std::vector<double> x = {0.0, 0.5, 1.7, 2.0, 3.5, 3.9};
  const double rho = 0.55;
  Metric m(x, 1, 1, {rho});
  ASSERT_EQ(m.run(), 0);
  const int64_t e = 21;
  // E = 6*7/2 = 21 words per packed triangle. Four triangles are claimed: lo = 4000 - 84 + 1 =
  // 3917 and up = lo + 2E = 3959.
  const int64_t lo = 4000 - 4 * e + 1, up = lo + 2 * e;
  EXPECT_EQ(m.itop, 4000 - 4 * e);
  // The structure's record points at R (up) and at R^-1 (lo).
  EXPECT_EQ(m.srec, (std::vector<int64_t>{9, 11, up, 9, 12, lo}));
  EXPECT_EQ(std::vector<int64_t>(m.prec.begin(), m.prec.begin() + 6),
            (std::vector<int64_t>{9, 11, up + e, 9, 12, lo + e}));
  EXPECT_EQ(m.gtype[0], 5);
  EXPECT_EQ(m.nsing, 0);
  const Markov mk(x, rho);
  EXPECT_NEAR(m.sldet, mk.logdet, 1e-12);
  EXPECT_NEAR(m.gtrace[0], mk.dlogdet, 1e-11);
  const Mat r = unpack(m.word(up), 6), dr = unpack(m.word(up + e), 6);
  const Mat ri = unpack(m.word(lo), 6), prod = unpack(m.word(lo + e), 6);
  const Mat want_prod = mul(mul(mk.inv, dr), mk.inv);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_NEAR(r[i][j], std::pow(rho, std::fabs(x[i] - x[j])), 1e-15);
      // The inverse is tridiagonal, so elements beyond the band must come out as zeros within
      // 1e-11.
      EXPECT_NEAR(ri[i][j], mk.inv[i][j], 1e-11) << i << "," << j;  // exact zeros beyond the band
      EXPECT_NEAR(prod[i][j], want_prod[i][j], 1e-10) << i << "," << j;
    }
  EXPECT_EQ(m.ifault, 0);
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

// Call 1 forms the blocks from the run starts. Call 2 presets the state word to -9 along with the
// tables call 1 leaves, and must give the same results with the tables unchanged.
TEST_F(SpatialStructures, BlockedLayoutFormsEachBlockAlone) {
  // Runs of 2 and 3 points: E = 3 + 6, offsets 0 and 3, no correlation across blocks.
  const std::vector<double> x = {0.0, 0.8, 5.0, 5.3, 6.1};
  const double rho = 0.4;
  for (int call = 1; call <= 2; ++call) {
    Metric m(x, 1, 1, {rho}, {1, 1, 3, 3, 3}, 2);
    if (call == 2) {  // blocks already formed by an earlier call
      m.header[2] = -9;
      // After forming, each point's first word holds its block number (1, 1, 2, 2, 2) and the
      // second still holds its run start.
      m.pairs = {1, 1, 1, 1, 2, 3, 2, 3, 2, 3};
      // Block 1 has size 2 at offset 0 and block 2 has size 3 at offset 3; each block's triangle
      // sits at that offset inside each E-word region.
      m.blocks = {2, 0, 3, 3};
    }
    ASSERT_EQ(m.run(), 0) << call;
    EXPECT_EQ(m.header[2], -9);
    EXPECT_EQ(m.blocks, (std::vector<int32_t>{2, 0, 3, 3}));
    EXPECT_EQ(m.pairs, (std::vector<int32_t>{1, 1, 1, 1, 2, 3, 2, 3, 2, 3}));
    // E = 3 + 6 = 9, the sum of the packed sizes of blocks of 2 and 3 points.
    const int64_t e = 9, lo = 4000 - 4 * e + 1, up = lo + 2 * e;
    const std::vector<double> x1(x.begin(), x.begin() + 2), x2(x.begin() + 2, x.end());
    const Markov m1(x1, rho), m2(x2, rho);
    // R is block-diagonal, so its log-determinant and trace are the sums of the two blocks' own
    // values.
    EXPECT_NEAR(m.sldet, m1.logdet + m2.logdet, 1e-12);
    EXPECT_NEAR(m.gtrace[0], m1.dlogdet + m2.dlogdet, 1e-11);
    const Markov* mk[2] = {&m1, &m2};
    const int64_t off[2] = {0, 3};
    const std::size_t size[2] = {2, 3};
    for (int b = 0; b < 2; ++b) {
      const Mat ri = unpack(m.word(lo + off[b]), size[b]);
      const Mat dr = unpack(m.word(up + e + off[b]), size[b]);
      const Mat prod = unpack(m.word(lo + e + off[b]), size[b]);
      const Mat want = mul(mul(mk[b]->inv, dr), mk[b]->inv);
      for (std::size_t i = 0; i < size[b]; ++i)
        for (std::size_t j = 0; j < size[b]; ++j) {
          EXPECT_NEAR(ri[i][j], mk[b]->inv[i][j], 1e-12) << b;
          EXPECT_NEAR(prod[i][j], want[i][j], 1e-11) << b;
        }
    }
  }
}

TEST_F(SpatialStructures, RangeBelowEveryDistanceIsReset) {
  // Linear variance over distances 1.5 and up with range 0.5: reset to 3 x 1.5, formed again.
  Metric m({0.0, 1.5, 4.0}, 1, 7, {0.5, 0.9});
  ASSERT_EQ(m.run(), 0);
  // The smallest distance is 1.5, so the range 0.5 is raised to 3 x 1.5 = 4.5.
  EXPECT_EQ(m.gamma[0], 4.5);
  EXPECT_EQ(m.dgwk[0], 1.0099999904632568 * 1.5);
  EXPECT_EQ(m.gtype[0], 8);
  EXPECT_EQ(m.gtype[1], 5);
  // With two parameters 6E words are claimed and R starts 3E above the bottom: up = 4000 - 36 + 1
  // + 18 = 3983. Elements (1,2) and (1,3) are packed words 2 and 4, so they sit at up + 1 and up +
  // 3.
  const int64_t e = 6, up = 4000 - 6 * e + 1 + 3 * e;
  EXPECT_NEAR(*m.word(up + 1), 0.9 * (1.0 - 1.5 / 4.5), 1e-15);  // element (1,2)
  EXPECT_NEAR(*m.word(up + 3), 0.9 * (1.0 - 4.0 / 4.5), 1e-15);  // element (1,3)
  // A single point: no distance at all, the range goes to 3e10 and the bound to 1.01e10.
  Metric one({2.0}, 1, 4, {1.0});
  ASSERT_EQ(one.run(), 0);
  // With no pair, the smallest distance keeps its 1e10 start, so the range becomes 3 x 1e10.
  EXPECT_EQ(one.gamma[0], 3e10);
  EXPECT_EQ(one.dgwk[0], 1.0099999904632568 * 1e10);
  EXPECT_NEAR(one.sldet, 0.0, 1e-15);
}

// With rho = 1 every correlation would be 1 and R singular. The driver forms R as if rho were
// 0.999, matching the Markov log-determinant, yet gamma keeps 1.0.
TEST_F(SpatialStructures, PowerParameterIsBoundedNotChanged) {
  const std::vector<double> x = {0.0, 1.0, 2.0};
  Metric m(x, 1, 1, {1.0});
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(m.gamma[0], 1.0);
  const Markov mk(x, 0.999);
  EXPECT_NEAR(m.sldet, mk.logdet, 1e-9);
}

TEST_F(SpatialStructures, MaternStructureSettings) {
  // One-dimensional with three parameters: cut to two (phi, nu); nu = 1/2 is the exponential with
  // rho = exp(-1/phi).
  const std::vector<double> x = {0.0, 0.5, 1.7, 2.0};
  Metric m(x, 1, 9, {1.3, 0.5, 2.0});
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(m.np, 2);
  EXPECT_EQ(m.struc[1], 2);
  // Space is claimed for the np asked, not the np kept: 2E(np + 1) with E = 10, giving 80 words
  // for three parameters.
  EXPECT_EQ(m.itop, 4000 - 2 * 4 * 10);  // space for the three parameters asked
  EXPECT_EQ(m.gtype[0], 9);
  EXPECT_EQ(m.gtype[1], 10);
  EXPECT_EQ(m.gtype[2], 0);
  const Markov mk(x, std::exp(-1.0 / 1.3));
  EXPECT_NEAR(m.sldet, mk.logdet, 1e-12);
  // dlogdet/dphi = dlogdet/drho * drho/dphi.
  EXPECT_NEAR(m.gtrace[0], mk.dlogdet * std::exp(-1.0 / 1.3) / (1.3 * 1.3), 1e-10);
  // Two dimensions, five parameters: lambda becomes fixed; its derivative matrix is zero.
  Metric two({0.0, 0.0, 1.0, 0.3, 0.4, 1.2, 2.0, 2.0}, 2, 9, {1.1, 1.5, 1.3, 0.2, 2.0});
  ASSERT_EQ(two.run(), 0);
  EXPECT_EQ(two.np, 5);
  EXPECT_EQ(std::vector<int32_t>(two.gtype.begin(), two.gtype.begin() + 5), (std::vector<int32_t>{9, 10, 11, 12, 6}));
  EXPECT_EQ(two.gcon[4], 4);
  // lo = 4000 - 12E + 1 and up = lo + 6E, so the fifth parameter's derivative triangle starts at
  // up + 5E, and each of its words must be zero.
  const int64_t e = 10, up = 4000 - 12 * e + 1 + 6 * e;
  for (int64_t k = 0; k < e; ++k) EXPECT_EQ(*two.word(up + 5 * e + k), 0.0);
  EXPECT_EQ(two.gtrace[4], -7.0);  // traces stop at the fourth parameter
}

TEST_F(SpatialStructures, Failures) {
  // Too little room: itop lowered all the same.
  Metric small({0.0, 1.0, 2.0}, 1, 1, {0.5}, {}, 1, 40);
  // With 40 words the driver fails with ifault 6, yet still lowers itop by 4E = 24 for n = 3.
  EXPECT_EQ(small.run(), 1);
  EXPECT_EQ(small.ifault, 6);
  EXPECT_EQ(small.itop, 40 - 4 * 6);
  // Coincident points of a one-dimensional power layout: R is singular.
  Metric sing({0.0, 1.0, 1.0}, 1, 1, {0.5});
  EXPECT_EQ(sing.run(), 1);
  EXPECT_TRUE(lumexa_test::context().einfo.count >= 2);
  EXPECT_EQ(lumexa_test::context().einfo.text(lumexa_test::context().einfo.count), "Failed to invert spatial R matrix.");
  EXPECT_EQ(sing.ifault, 0);
  lumexa_test::context().einfo = eh::error_handler();
  // In block 2 both points sit at 5.0, so that block's inversion fails and nsing must be positive.
  Metric bsing({0.0, 1.0, 5.0, 5.0}, 1, 1, {0.5}, {1, 1, 3, 3}, 2);
  EXPECT_EQ(bsing.run(), 1);
  EXPECT_EQ(lumexa_test::context().einfo.text(lumexa_test::context().einfo.count), "Failed to invert blocked spatial R matrix.");
  EXPECT_GT(bsing.nsing, 0);
  // A group split into two runs: more runs than the block table holds.
  lumexa_test::context().einfo = eh::error_handler();
  // Run starts {1, 2, 3, 3} make three runs against a two-block table; the driver gives fault 1006
  // and leaves the block table at zero.
  Metric split({0.0, 1.0, 2.0, 3.0}, 1, 1, {0.5}, {1, 2, 3, 3}, 2);
  EXPECT_EQ(split.run(), 1);
  EXPECT_EQ(split.ifault, 1006);
  EXPECT_EQ(split.blocks, (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(SpatialStructures, ListingLabels) {
  // DiagnosticCapture collects the listing that run(true) turns on, and the test searches it for
  // each label.
  lumexa::DiagnosticCapture out;
  Metric m({0.0, 1.0, 2.5}, 1, 4, {0.5});  // range below the distances: the check fails once
  ASSERT_EQ(m.run(true), 0);
  for (const char* label : {" ISP/SPH/LIN/LVR Variance", " ISP Range check fail", " POWER", " POWinv", " POWd1"})
    EXPECT_NE(out.text().find(label), std::string::npos) << label;
}
