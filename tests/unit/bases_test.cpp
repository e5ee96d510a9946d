// Spline points, spline, polynomial, Legendre and bisquare bases, each checked against an
// independent computation: R's poly(), the Legendre recurrence, the Green-Silverman identities of
// a natural cubic spline and a separately written natural-spline interpolant.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/basis_setup.h"
#include "engine/setup/polynomial_bases.h"
#include "engine/setup/spline_basis.h"
#include "engine/setup/spline_points.h"
#include "setup_fixture.h"
#include "test_context.h"

namespace {

using namespace setup_test;

// Holds one data column "x" and a spline_io wired to a 2000-word output buffer, with term, a and b
// all starting as {kind, 0, 0, term4}. Tests overwrite a or term afterwards to add listed design
// points or user knots. The first nux words of out receive the points and the basis follows them.
struct SplineCase {
  SetupFixture fx;
  // The buffer is zero-filled, and lenlim is set to its full size, so room checks pass unless a
  // test lowers lenlim.
  std::vector<double> out = std::vector<double>(2000, 0.0);
  // Backing storage for io.extra. It is kept as a member because io holds only a view into it, so
  // the vector must outlive every call that reads io.
  std::vector<double> extra;
  spline_io io;

  // term4 becomes the fourth term entry. In the polynomial cases it sets the number of
  // non-constant columns (3 gives ncz 4); in the user-knot cases it is the knot count.
  SplineCase(int kind, const std::vector<double>& x, int term4 = 0, int nsppoints = 2) {
    io.err = &lumexa_test::context().einfo;
    fx.set_data({{"x", x}});
    io.d = 1;
    io.col = 1;
    io.nrow = static_cast<int32_t>(x.size());
    io.data = fx.data.get();
    io.term = {kind, 0, 0, term4};
    io.a = io.term;
    io.b = io.term;
    io.splstp.assign(10, 0.0);
    // Records equal to this value are treated as missing: an all-missing column makes spline()
    // return 1.
    io.mvi = -1e37;
    io.nsppoints = nsppoints;
    io.name = "x";
    io.out = lumexa::View1<double>(out.data(), static_cast<int64_t>(out.size()));
    io.lenlim = static_cast<int64_t>(out.size());
  }
  // The view is rebuilt after the move because it must point at the vector now held in the member.
  void set_extra(std::vector<double> v) {
    extra = std::move(v);
    io.extra = lumexa::View1<const double>(extra.data(), static_cast<int64_t>(extra.size()));
  }
  std::vector<double> points() const { return std::vector<double>(out.begin(), out.begin() + io.nux); }
  // Row-major after the points: each row holds ncz values. For example, with nux 7 and ncz 5,
  // basis(2, 1) reads out[7 + 5 + 0] = out[12].
  double basis(int p, int c) const {  // spl(): row p, column c
    return out[static_cast<std::size_t>(io.nux + (p - 1) * io.ncz + c - 1)];
  }
  // Column-major after the points: each column holds nux values. With nux 7, column(2, 1) reads
  // out[7 + 7 + 0] = out[14].
  double column(int c, int p) const {  // pol()/leg(): column c, point p
    return out[static_cast<std::size_t>(io.nux + (c - 1) * io.nux + p - 1)];
  }
};

// Counts stored messages containing the text, so a test can check that a notice was stored once
// rather than merely present.
int count_messages(const std::string& text) {
  int n = 0;
  for (const auto& m : messages())
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

// Eight records with 1 repeated; the seven distinct values 1, 2, 3, 4, 5, 6, 9 are the expected
// points.
const std::vector<double> kRecords = {3, 1, 4, 1, 5, 9, 2, 6};

TEST(SplinePoints, MergedRecordsAndNotice) {
  SplineCase s(-3, kRecords);
  ASSERT_EQ(spline_points(s.io), 0);
  EXPECT_EQ(s.points(), (std::vector<double>{1, 2, 3, 4, 5, 6, 9}));
  // recidx follows the records last first: reversed, the records read 6, 2, 9, 5, 1, 4, 1, 3,
  // whose point indices are 6, 2, 7, 5, 1, 4, 1, 3.
  EXPECT_EQ(s.io.recidx, (std::vector<int32_t>{6, 2, 7, 5, 1, 4, 1, 3}));
  // Every one of the seven points is a knot here.
  EXPECT_EQ(s.io.kpos, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(count_messages("2||Spline design points closer than 1.000000 have been merged"), 1);
  // Set up twice on one message record: the notice is stored once.
  SplineCase again(-3, kRecords);
  ASSERT_EQ(spline_points(again.io), 0);
  ASSERT_EQ(spline_points(again.io), 0);
  EXPECT_EQ(count_messages("Spline design points closer than 1.000000 have been merged"), 1);
  // pol() entries raise no notice.
  SplineCase pol(-7, kRecords, 2);
  ASSERT_EQ(spline_points(pol.io), 0);
  EXPECT_EQ(count_messages("have been merged"), 0);
}

TEST(SplinePoints, GridPoints) {
  struct Case {
    int nsppoints;
    std::vector<double> points;
  };
  for (const Case& c : {Case{5, {1, 2, 3, 4, 5, 6, 8.0000000001, 9}},
                        Case{9, {1, 2, 3, 4, 5, 6, 7.0000000001, 8.0000000002, 9}},
                        Case{0, {1, 2, 3, 4, 5, 6, 9}}}) {
    // nsppoints adds grid points (5 adds one, 9 adds two, 0 adds none), but kpos stays at seven
    // entries, so grid points never become knots.
    SplineCase s(-3, kRecords, 0, c.nsppoints);
    ASSERT_EQ(spline_points(s.io), 0);
    const auto p = s.points();
    ASSERT_EQ(p.size(), c.points.size()) << c.nsppoints;
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_DOUBLE_EQ(p[k], c.points[k]);
    EXPECT_EQ(s.io.kpos.size(), 7u);
  }
}

TEST(SplinePoints, GroupsWithinTolerance) {
  // Values inside the merge tolerance are replaced by their mean: 1 and 1.3 give 1.15, 2 and 2.05
  // give 2.025, and 4 and 4.6 give 4.3.
  SplineCase s(-7, {1.0, 1.3, 2.0, 2.05, 3.0, 4.0, 4.6, 5.0, 7.0, 10.0}, 1);
  ASSERT_EQ(spline_points(s.io), 0);
  const std::vector<double> want = {1.15, 2.025, 3.0, 4.3, 5.0, 7.0, 10.0};
  ASSERT_EQ(s.points().size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(s.points()[k], want[k], 1e-12);
  // The two cases bracket the threshold: a gap of 0.97 merges (nux 2) while a gap of 0.976 keeps
  // both points (nux 3).
  SplineCase joins(-7, {1.0, 1.97, 8.0}, 1);
  ASSERT_EQ(spline_points(joins.io), 0);
  EXPECT_EQ(joins.io.nux, 2);
  SplineCase apart(-7, {1.0, 1.976, 8.0}, 1);
  ASSERT_EQ(spline_points(apart.io), 0);
  EXPECT_EQ(apart.io.nux, 3);
}

TEST(SplinePoints, DesignPointsAndUserKnots) {
  // A design point below the data becomes point 1 by itself.
  SplineCase below(-3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  below.set_extra({0.0});
  // a = {1, 1, 0, 1} lists one design point taken from extra.
  below.io.a = {1, 1, 0, 1};
  ASSERT_EQ(spline_points(below.io), 0);
  EXPECT_EQ(below.points(), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Listed values are taken as they come: 3.1 is skipped after the group at 3.25.
  SplineCase order(-7, {1, 3, 3.5, 5}, 1);
  order.set_extra({3.1, 3.2});
  // 3 and 3.5 merge to 3.25 before the listed 3.1 is met, so 3.1 falls within tolerance of that
  // group and is dropped, while 3.2 is kept as a point after it.
  order.io.a = {1, 1, 0, 2};
  ASSERT_EQ(spline_points(order.io), 0);
  EXPECT_EQ(order.points(), (std::vector<double>{1, 3.25, 3.2, 5}));
  // User knots above the data follow it, with no grid point between them.
  SplineCase knots(-3, kRecords, 4);
  knots.set_extra({99, 10, 20, 30, 40});  // location 2: term(2) = 1
  knots.io.term = {-3, 1, 0, 4};
  ASSERT_EQ(spline_points(knots.io), 0);
  EXPECT_EQ(knots.points(), (std::vector<double>{1, 2, 3, 4, 5, 6, 9, 10, 20, 30, 40}));
  // Listed values outside the additional data are refused.
  SplineCase bad(-3, kRecords);
  bad.set_extra({0.0});
  // The fourth entry asks for three listed values while extra holds one, so spline_points returns
  // 1 and reports the lengths.
  bad.io.a = {1, 1, 0, 3};
  EXPECT_EQ(spline_points(bad.io), 1);
  EXPECT_EQ(count_messages("Additional data not set up correctly, fpos = 1, n = 3, data length = 1"), 1);
}

TEST(SplinePoints, EdgeCases) {
  // With a single distinct value, spline() still returns 0 but produces no basis columns (ncz 0),
  // and every record maps to point 1.
  SplineCase same(-3, {5, 5, 5});
  EXPECT_EQ(spline(same.io), 0);
  EXPECT_EQ(same.io.nux, 1);
  EXPECT_EQ(same.out[0], 0.0);
  EXPECT_EQ(same.io.ncz, 0);
  EXPECT_EQ(same.io.recidx, (std::vector<int32_t>{1, 1, 1}));

  SplineCase none(-3, {-1e37, -1e37});
  EXPECT_EQ(spline(none.io), 1);

  // Points on the 4 levels of another entry, 8 records.
  SplineCase levels(-3, kRecords);
  // A negative col takes the points from the levels of another entry: four levels give points 1 to
  // 4 and ncz 2.
  levels.io.col = -4;
  // The error record is reset before this call so the notice with tolerance 2 is counted on its
  // own.
  error_handler_type::reset(lumexa_test::context().einfo, true);
  ASSERT_EQ(spline(levels.io), 0);
  EXPECT_EQ(levels.points(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(levels.io.ncz, 2);
  EXPECT_EQ(count_messages("Spline design points closer than 2.000000 have been merged"), 1);

  // Two coordinates: near points merge, separate rows in y stay apart.
  SetupFixture fx;
  fx.set_data({{"x", {1, 1.0005, 0.3, 0.3}}, {"y", {1, 1, 0.05, 0.0}}});
  spline_io io;
  io.err = &lumexa_test::context().einfo;
  std::vector<double> out(100, 0.0);
  // With d = 2, each point occupies two consecutive words (x then y), sorted by x and then by y.
  io.d = 2;
  io.col = 1;
  io.nrow = 4;
  io.data = fx.data.get();
  io.term = {-5, 0, 0, 2};
  io.a = io.term;
  io.b = io.term;
  io.splstp.assign(10, 0.0);
  io.mvi = -1e37;
  io.nsppoints = 2;
  io.out = lumexa::View1<double>(out.data(), 100);
  io.lenlim = 100;
  ASSERT_EQ(spline(io), 0);
  // (1, 1) and (1.0005, 1) merge into (1.00025, 1), while (0.3, 0) and (0.3, 0.05) stay apart,
  // giving three points. term[3] is rewritten to that count.
  ASSERT_EQ(io.nux, 3);
  EXPECT_EQ(io.term[3], 3);
  EXPECT_DOUBLE_EQ(out[0], 0.3);
  EXPECT_DOUBLE_EQ(out[1], 0.0);
  EXPECT_DOUBLE_EQ(out[2], 0.3);
  EXPECT_DOUBLE_EQ(out[3], 0.05);
  EXPECT_DOUBLE_EQ(out[4], 1.00025);
  EXPECT_DOUBLE_EQ(out[5], 1.0);
}

TEST(PolynomialBases, GorpolIsGramSchmidtOnPowers) {
  const std::vector<double> x = {1, 2, 3, 5, 8, 9.5};
  // cbind(1/sqrt(6), poly(x, 5)) from R 4.2.
  const double R[6][6] = {
      {0.40824829046386307, -0.492930584925581172, 0.526633667601263178, -0.426928704596844677, 0.31078721560015848, -0.184805139911910998},
      {0.40824829046386307, -0.361482428945426371, 0.055455138135397354, 0.264447534453678412, -0.45283708125642219, 0.651609234059775444},
      {0.40824829046386307, -0.230034272965271208, -0.291435877219830497, 0.445658796423923642, -0.19745155912647286, -0.676671127677459627},
      {0.40824829046386307, 0.032862038995038707, -0.612355365598376000, -0.072725334124503119, 0.61503740740295854, 0.271503847524906694},
      {0.40824829046386307, 0.427206506935503605, -0.161578242336416544, -0.615987128349766322, -0.48643094811294635, -0.093087033437110847},
      {0.40824829046386307, 0.624378740905736196, 0.483280679417962822, 0.405534836193511772, 0.21089496549272443, 0.031450219441799168}};
  std::vector<double> q(6), prev(8), raw(6);
  // Wraps a vector as a mutable view so the same buffers can be passed to every gorpol call.
  auto V = [](std::vector<double>& v) { return lumexa::View1<double>(v.data(), static_cast<int64_t>(v.size())); };
  const lumexa::View1<const double> xv(x.data(), 6);
  int32_t status = -1;
  // gorpol is called with k rising one step at a time, reusing q, prev and raw, so that state
  // carried between calls builds each column from the previous ones.
  for (int k = 0; k <= 5; ++k) {
    gorpol(k, xv, V(q), V(prev), 6, V(raw), status);
    ASSERT_EQ(status, gorpol_status::kOk) << k;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(q[static_cast<std::size_t>(i)], R[i][k], 1e-12) << k << ' ' << i;
  }
  // Six points support only six independent columns, so the column for k = 6 vanishes.
  gorpol(6, xv, V(q), V(prev), 6, V(raw), status);
  EXPECT_EQ(status, gorpol_status::kVanishes);

  gorpol(0, xv, V(q), V(prev), 6, V(raw), status);
  gorpol(1, xv, V(q), V(prev), 6, V(raw), status);
  // Jumping from k = 1 to k = 3 skips a column the recurrence depends on, so it is rejected as out
  // of order.
  gorpol(3, xv, V(q), V(prev), 6, V(raw), status);
  EXPECT_EQ(status, gorpol_status::kOutOfOrder);

  const std::vector<double> tie = {1, 2, 2};
  // Tied points are detected as early as k = 0.
  gorpol(0, lumexa::View1<const double>(tie.data(), 3), V(q), V(prev), 3, V(raw), status);
  EXPECT_EQ(status, gorpol_status::kTiedPoints);
  // One point has no linear column: vanishing, not a division by zero.
  gorpol(0, xv, V(q), V(prev), 1, V(raw), status);
  gorpol(1, xv, V(q), V(prev), 1, V(raw), status);
  EXPECT_EQ(status, gorpol_status::kVanishes);
}

TEST(PolynomialBases, PolColumnsMatchRPoly) {
  SplineCase s(-7, kRecords, 3);
  ASSERT_EQ(spline(s.io), 0);
  // Degree 3 gives a column of ones followed by three columns matching R's poly() scaled so that
  // the first row has absolute value 1.
  ASSERT_EQ(s.io.ncz, 4);
  // sweep(poly(c(1:6, 9), 3), 2, abs(P[1, ]), "/") from R 4.2.
  const double R[7][3] = {{-1.0, 1.0, -1.0},
                          {-0.69565217391304346, 0.24086021505376390, 0.64171337069655709},
                          {-0.39130434782608703, -0.30035842293906823, 1.00960768614891827},
                          {-0.08695652173913046, -0.62365591397849485, 0.53162530024019183},
                          {0.21739130434782614, -0.72903225806451655, -0.36429143314651652},
                          {0.52173913043478282, -0.61648745519713299, -1.25020016012810142},
                          {1.43478260869565233, 1.02867383512544830, 0.43154523618895069}};
  for (int p = 1; p <= 7; ++p) {
    EXPECT_EQ(s.column(1, p), 1.0);
    for (int c = 1; c <= 3; ++c) EXPECT_NEAR(s.column(c + 1, p), R[p - 1][c - 1], 1e-12) << p << ' ' << c;
  }
  // term[3] is rewritten to the number of points, 7.
  EXPECT_EQ(s.io.term[3], 7);

  SplineCase negative(-7, kRecords, -3);
  ASSERT_EQ(spline(negative.io), 0);
  // A negative term4 drops the constant column, so the first column is the linear one.
  ASSERT_EQ(negative.io.ncz, 3);
  EXPECT_NEAR(negative.column(1, 2), R[1][0], 1e-12);

  SplineCase high(-7, kRecords, 9);
  ASSERT_EQ(spline(high.io), 0);
  // Degree 9 on seven points is capped at seven columns.
  EXPECT_EQ(high.io.ncz, 7);
}

TEST(PolynomialBases, LegendreColumns) {
  SplineCase s(-13, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3);
  ASSERT_EQ(spline(s.io), 0);
  ASSERT_EQ(s.io.ncz, 4);
  // The nine points are mapped onto [-1, 1]. Column 1 is sqrt(1/2); at t = 1, column 2 is
  // sqrt(3/2) ≈ 1.2247449; at t = -1, column 4 is -sqrt(7/2) ≈ -1.8708287.
  EXPECT_NEAR(s.column(1, 1), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(s.column(2, 9), 1.2247449, 5e-8);
  EXPECT_NEAR(s.column(4, 1), -1.8708287, 5e-8);
  // Column k = sqrt((2k+1)/2) P_k(t), P_2 = (3t^2 - 1)/2, P_3 = (5t^3 - 3t)/2, t = (x - 5)/4.
  for (int p = 1; p <= 9; ++p) {
    const double t = (p - 5) / 4.0;
    EXPECT_NEAR(s.column(3, p), std::sqrt(2.5) * (3 * t * t - 1) / 2, 1e-13);
    EXPECT_NEAR(s.column(4, p), std::sqrt(3.5) * (5 * t * t * t - 3 * t) / 2, 1e-13);
  }
}

// Natural cubic spline through (t, g) evaluated at x (scaled units s), written here from the
// textbook tridiagonal system for the second derivatives, linear beyond the end knots.
double natural_spline(const std::vector<double>& t, const std::vector<double>& g, double s, double x) {
  // r knots give r - 2 unknown interior second derivatives. gam stays 0 at both ends, which is
  // what makes the spline natural.
  const std::size_t r = t.size();
  std::vector<double> h(r - 1), gam(r, 0.0);
  for (std::size_t i = 0; i + 1 < r; ++i) h[i] = s * (t[i + 1] - t[i]);
  const std::size_t m = r - 2;
  std::vector<double> diag(m), off(m), rhs(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Tridiagonal matrix R on the diagonal and off-diagonal; the right-hand side is Q'g, the
    // change in slope across each interior knot.
    diag[j] = (h[j] + h[j + 1]) / 3.0;
    off[j] = h[j + 1] / 6.0;
    rhs[j] = (g[j + 2] - g[j + 1]) / h[j + 1] - (g[j + 1] - g[j]) / h[j];
  }
  // Forward elimination with no pivoting, relying on the diagonal dominance of R.
  for (std::size_t j = 1; j < m; ++j) {  // Thomas algorithm
    const double f = off[j - 1] / diag[j - 1];
    diag[j] -= f * off[j - 1];
    rhs[j] -= f * rhs[j - 1];
  }
  // Back substitution counts j from m - 1 down to 0 without unsigned underflow, writing gam[j + 1]
  // so the end values stay 0.
  for (std::size_t j = m; j-- > 0;) gam[j + 1] = (rhs[j] - (j + 1 < m ? off[j] * gam[j + 2] : 0.0)) / diag[j];
  const double xs = s * x;
  // Below the first knot the spline continues linearly, using the end slope (g1 - g0)/h0 -
  // h0·gam1/6, in scaled units.
  if (x <= t[0]) return g[0] + ((g[1] - g[0]) / h[0] - h[0] * gam[1] / 6.0) * (xs - s * t[0]);
  if (x >= t[r - 1])
    return g[r - 1] + ((g[r - 1] - g[r - 2]) / h[r - 2] + h[r - 2] * gam[r - 2] / 6.0) * (xs - s * t[r - 1]);
  std::size_t i = 0;
  while (x > t[i + 1]) ++i;
  // a and b are the scaled distances from x to the left and right knot of interval i.
  const double a = xs - s * t[i], b = s * t[i + 1] - xs;
  return (a * g[i + 1] + b * g[i]) / h[i] - a * b * ((1 + a / h[i]) * gam[i + 1] + (1 + b / h[i]) * gam[i]) / 6.0;
}

TEST(SplineBasis, KnotRowsSatisfyGreenSilvermanIdentities) {
  SplineCase s(-3, kRecords);
  ASSERT_EQ(spline(s.io), 0);
  // Seven knots give 7 - 2 = 5 columns, and no knot list is written.
  ASSERT_EQ(s.io.ncz, 5);
  EXPECT_FALSE(s.io.knots_written);
  const std::vector<double> t = {1, 2, 3, 4, 5, 6, 9};
  const double sc = 9.0 / 8.0;
  const int r = 7, m = 5;
  std::vector<double> h(6);
  // Spacings are taken in units multiplied by 9/8, the same scale natural_spline is given below.
  for (int i = 0; i < 6; ++i) h[static_cast<std::size_t>(i)] = sc * (t[static_cast<std::size_t>(i) + 1] - t[static_cast<std::size_t>(i)]);
  // Q'Z must equal L, the Cholesky factor of R (computed here densely), and Z must be orthogonal
  // to the constant and linear functions at the knots.
  std::vector<std::vector<double>> Rm(m, std::vector<double>(m, 0.0)), L(m, std::vector<double>(m, 0.0));
  for (int j = 0; j < m; ++j) {
    Rm[j][j] = (h[j] + h[j + 1]) / 3.0;
    if (j + 1 < m) Rm[j][j + 1] = Rm[j + 1][j] = h[j + 1] / 6.0;
  }
  // Dense Cholesky factorisation of the 5 x 5 R, used as the reference L.
  for (int j = 0; j < m; ++j) {
    double d = Rm[j][j];
    for (int k = 0; k < j; ++k) d -= L[j][k] * L[j][k];
    L[j][j] = std::sqrt(d);
    for (int i = j + 1; i < m; ++i) {
      double v = Rm[i][j];
      for (int k = 0; k < j; ++k) v -= L[i][k] * L[j][k];
      L[i][j] = v / L[j][j];
    }
  }
  for (int j = 0; j < m; ++j)
    for (int g = 0; g < m; ++g) {
      // Q'Z at row j is the second divided difference of column g over knots j, j + 1 and j + 2.
      const double qz = s.basis(j + 1, g + 1) / h[j] - s.basis(j + 2, g + 1) * (1 / h[j] + 1 / h[j + 1]) +
                        s.basis(j + 3, g + 1) / h[j + 1];
      EXPECT_NEAR(qz, L[j][g], 1e-12) << j << ' ' << g;
    }
  // Each column must sum to zero and be orthogonal to the knot values, so it carries no constant
  // or linear part.
  for (int g = 1; g <= m; ++g) {
    double s0 = 0, s1 = 0;
    for (int k = 1; k <= r; ++k) {
      s0 += s.basis(k, g);
      s1 += t[static_cast<std::size_t>(k) - 1] * s.basis(k, g);
    }
    EXPECT_NEAR(s0, 0.0, 1e-12);
    EXPECT_NEAR(s1, 0.0, 1e-12);
  }
}

TEST(SplineBasis, PointsBetweenAndBeyondKnotsLieOnTheNaturalSpline) {
  // Grid point 8.0000000001 among the knots, and a design point 0 below the first knot.
  SplineCase s(-3, kRecords, 0, 5);
  s.set_extra({0.0});
  s.io.a = {1, 1, 0, 1};
  // The grid point 8.0000000001 and the design point 0 make nine points, of which seven are knots.
  ASSERT_EQ(spline(s.io), 0);
  ASSERT_TRUE(s.io.knots_written);
  const std::vector<double> t = {1, 2, 3, 4, 5, 6, 9};
  EXPECT_EQ(s.io.knotv, t);
  const auto pts = s.points();
  ASSERT_EQ(pts.size(), 9u);
  for (int g = 1; g <= 5; ++g) {
    std::vector<double> zk;
    // Collects each column's values at the knot rows; every point, including 0 below the first
    // knot, must then lie on the natural spline through those values.
    for (double tk : t)
      for (std::size_t p = 0; p < pts.size(); ++p)
        if (pts[p] == tk) zk.push_back(s.basis(static_cast<int>(p) + 1, g));
    ASSERT_EQ(zk.size(), 7u);
    for (std::size_t p = 0; p < pts.size(); ++p)
      EXPECT_NEAR(s.basis(static_cast<int>(p) + 1, g), natural_spline(t, zk, 9.0 / 8.0, pts[p]), 1e-12) << pts[p];
  }
}

TEST(SplineBasis, KnotPlacementAndRoom) {
  // knots = 5 with 7 candidates: equally spaced over the candidates' span.
  SplineCase five(-3, kRecords);
  five.io.knots = 5;
  ASSERT_EQ(spline(five.io), 0);
  EXPECT_EQ(five.io.ncz, 3);
  // Knots are equally spaced over the span 1 to 9, so 7 appears even though no record has that
  // value; five knots give 5 - 2 = 3 columns.
  EXPECT_EQ(five.io.knotv, (std::vector<double>{1, 3, 5, 7, 9}));
  // 30 candidates, 5 knots: ranks 1, 8, 15, 23, 30.
  std::vector<double> x(30);
  for (int i = 0; i < 30; ++i) x[static_cast<std::size_t>(i)] = 10.0 * (i + 1);
  SplineCase ranks(-3, x);
  ranks.io.knots = 5;
  ASSERT_EQ(spline(ranks.io), 0);
  EXPECT_EQ(ranks.io.knotv, (std::vector<double>{10, 80, 150, 230, 300}));
  // Room: 7 points that are all knots need 87 words; with 5 knots 69.
  struct Case {
    int knots;
    int64_t lenlim;
    int32_t rc;
  };
  // Each limit is exact: one word below it returns 1.
  for (const Case& c : {Case{0, 87, 0}, Case{0, 86, 1}, Case{5, 69, 0}, Case{5, 68, 1}}) {
    SplineCase s(-3, kRecords);
    s.io.knots = c.knots;
    s.io.lenlim = c.lenlim;
    EXPECT_EQ(spline(s.io), c.rc) << c.knots << ' ' << c.lenlim;
  }
  EXPECT_GE(count_messages("Memory overflow calculating design matrix for spline"), 1);
  // User knots that fail the coverage test: the data span is mapped onto the knots' span.
  SplineCase user(-3, kRecords, 4);
  user.set_extra({99, 10, 20, 30, 40});
  user.io.term = {-3, 1, 0, 4};
  // unit 19 sends the Z listing to diagnostic output, which cap records.
  user.io.unit = 19;
  lumexa::DiagnosticCapture cap;
  ASSERT_EQ(spline(user.io), 0);
  // Four user knots give 4 - 2 = 2 columns.
  ASSERT_EQ(user.io.ncz, 2);
  EXPECT_NE(cap.text().find(" Spline Z list"), std::string::npos);
  // Point x is evaluated at 10 + (x - 1) * 30 / 8: the data point 1 at the first knot, the data
  // point 9 at the last, and the listed points 10 .. 40 beyond it on a straight line.
  EXPECT_EQ(user.io.nux, 11);
  std::vector<double> zk1;
  for (int g = 1; g <= 2; ++g) {
    std::vector<double> mapped, val;
    for (int p = 8; p <= 11; ++p) {
      // Points 8 to 11 are the listed values 10 to 40, which map past 40 where the spline is
      // linear.
      mapped.push_back(10 + (user.points()[static_cast<std::size_t>(p) - 1] - 1) * 30.0 / 8.0);
      val.push_back(user.basis(p, g));
    }
    const double slope = (val[1] - val[0]) / (mapped[1] - mapped[0]);
    for (std::size_t k = 2; k < 4; ++k) EXPECT_NEAR(val[k], val[0] + slope * (mapped[k] - mapped[0]), 1e-9);
    // The row of the data point 9 continues the same line at 40.
    EXPECT_NEAR(user.basis(7, g), val[0] + slope * (40 - mapped[0]), 1e-9);
  }
  // User knots that cover the data pass the test: nothing listed.
  SplineCase pass(-3, kRecords, 4);
  pass.set_extra({99, 0, 2, 6, 10});
  pass.io.term = {-3, 1, 0, 4};
  pass.io.unit = 19;
  // Earlier captured text is cleared so that only this call's output is searched.
  cap.clear();
  ASSERT_EQ(spline(pass.io), 0);
  EXPECT_EQ(cap.text().find("Spline Z list"), std::string::npos);
}

TEST(Bisquare, GridLayout) {
  lumexa::OwnedArray2<double> summary;
  summary.allocate(4, 2, 0.0);
  summary(1, 1) = 2;
  summary(2, 1) = 5;
  summary(3, 1) = 7;
  summary(1, 2) = -1;
  summary(2, 2) = 0.5;
  summary(3, 2) = 3;
  const std::vector<int32_t> term = {-31, 30, 0, 2};
  int32_t ntot = 0;
  bisquare(lumexa_test::context(), ntot, lumexa::View1<const int32_t>(term.data(), 4), summary);
  EXPECT_NEAR(lumexa_test::context().bisqucom.spacing, 0.3, 1e-15);
  EXPECT_NEAR(lumexa_test::context().bisqucom.xorig, 1.4, 1e-12);
  EXPECT_NEAR(lumexa_test::context().bisqucom.yorig, -1.6, 1e-12);
  EXPECT_EQ(lumexa_test::context().bisqucom.nx, 19);
  EXPECT_EQ(lumexa_test::context().bisqucom.ny, 16);
  EXPECT_EQ(lumexa_test::context().bisqucom.offx, 8);
  EXPECT_EQ(lumexa_test::context().bisqucom.offy, 5);
  // nfine is nx·ny = 19·16 = 304.
  EXPECT_EQ(lumexa_test::context().bisqucom.nfine, 304);
  EXPECT_EQ(lumexa_test::context().bisqucom.nmid, 346);
  EXPECT_EQ(ntot, 352);
  // At fine node (3, 4) its own function is 1 and its neighbours' are (1 - 1/2.25)^2.
  std::vector<double> out(352);
  bisqubasisfun(lumexa_test::context().bisqucom, 1.4 + 3 * 0.3, -1.6 + 4 * 0.3, lumexa::View1<double>(out.data(), 352));
  // Outputs are ordered with 16 (ny) entries per x index, so node (ix, iy) sits at (ix - 1)·16 +
  // iy - 1.
  EXPECT_NEAR(out[(3 - 1) * 16 + 4 - 1], 1.0, 1e-12);
  EXPECT_NEAR(out[(3 - 1) * 16 + 5 - 1], std::pow(1 - 1 / 2.25, 2), 1e-12);
  // Node (3, 6), two spacings away, gets 0.
  EXPECT_EQ(out[(3 - 1) * 16 + 6 - 1], 0.0);

  const std::vector<int32_t> big = {-31, 250, 0, 2}, small = {-31, 3, 0, 2}, noy = {-31, 30, 0, 0};
  bisquare(lumexa_test::context(), ntot, lumexa::View1<const int32_t>(big.data(), 4), summary);
  EXPECT_NEAR(lumexa_test::context().bisqucom.spacing, 9.0 / 25.0, 1e-15);
  bisquare(lumexa_test::context(), ntot, lumexa::View1<const int32_t>(small.data(), 4), summary);
  EXPECT_NEAR(lumexa_test::context().bisqucom.spacing, 9.0 / 15.0, 1e-15);
  bisquare(lumexa_test::context(), ntot, lumexa::View1<const int32_t>(noy.data(), 4), summary);
  // term(4) = 0 supplies no Y coordinate, so nothing is allocated and an error message is stored.
  EXPECT_EQ(ntot, 0);
  EXPECT_EQ(count_messages("Need X and Y coords for BISQUARE function"), 1);
}

TEST(MbfLookup, BisectionWithinTolerance) {
  SetupFixture fx;
  fx.set_data({{"k", {2.00000005, 2.5, -1e37, 7.0, 0.5}}});
  const std::vector<double> table = {1, 2, 3, 5, 7};
  std::vector<int32_t> out(5, -9);
  int32_t nmiss = 0;
  mbfzed(*fx.data, 1, lumexa::View1<int32_t>(out.data(), 5), 5, lumexa::View1<const double>(table.data(), 5), 5,
         -1e37, nmiss);
  // Records are taken last first.
  EXPECT_EQ(out, (std::vector<int32_t>{0, 5, 0, 0, 2}));
  EXPECT_EQ(nmiss, 2);

  // The nearest-neighbour variant.
  SetupFixture near;
  near.set_data({{"k", {2.5, 4.9, 0.2, 9.0, 3.00000005}}});
  sbfzed(*near.data, 1, lumexa::View1<int32_t>(out.data(), 5), 5, lumexa::View1<const double>(table.data(), 5), 5,
         -1e37, nmiss);
  // Nearest neighbour, last first: 3.00000005 gives 3, 9 gives 5, 0.2 gives 1, 4.9 gives 4, and
  // 2.5, equally far from 2 and 3, gives 2.
  EXPECT_EQ(out, (std::vector<int32_t>{3, 5, 1, 4, 2}));
  EXPECT_EQ(nmiss, 4);
}

}  // namespace
