// The Wald statistic kernel, the sweeps and the Wald F tests, against dense formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "absorber_fixture.h"
#include "dense_symmetric_reference.h"
#include "engine/equations/term_capture.h"
#include "engine/inference/wald_kernel.h"
#include "engine/inference/wald_tests.h"
#include "inference_fixture.h"
#include "inference_records.h"

namespace {

using dense_ref::Matrix;

// Packed (lower by rows) from a full matrix, with room after it.
std::vector<double> packed_with(const Matrix& m, int extra = 0) {
  std::vector<double> p = dense_ref::packed(m);
  p.resize(p.size() + static_cast<std::size_t>(extra), 0.0);
  return p;
}

double aotss_of(const Matrix& a, int f, int n, int d) {
  std::vector<double> p = packed_with(a);
  std::vector<double> w(64, -7.0);
  std::vector<int32_t> iw(16, -7);
  return inference::aotss(lumexa::View1<const double>(p.data(), static_cast<int64_t>(p.size())), f, n, d,
                          lumexa::View1<double>(w.data(), 64), lumexa::View1<int32_t>(iw.data(), 16));
}

// Scale in (1,1), solutions in column 1, the term block below.
Matrix block(double scale, const std::vector<double>& b, const Matrix& m) {
  Matrix a(static_cast<int>(b.size()) + 1);
  a(1, 1) = scale;
  for (int i = 0; i < static_cast<int>(b.size()); ++i) {
    a(i + 2, 1) = a(1, i + 2) = b[static_cast<std::size_t>(i)];
    for (int j = 0; j < static_cast<int>(b.size()); ++j) a(i + 2, j + 2) = m(i + 1, j + 1);
  }
  return a;
}

// b' M^-1 b over the listed (1-based) entries, by a dense inverse.
double quadratic(const std::vector<double>& b, const Matrix& m, const std::vector<int>& keep) {
  const Matrix sub = dense_ref::principal(m, keep);
  const Matrix inv = dense_ref::gauss_jordan(sub).inv;
  double q = 0.0;
  for (std::size_t i = 0; i < keep.size(); ++i)
    for (std::size_t j = 0; j < keep.size(); ++j)
      q += b[static_cast<std::size_t>(keep[i] - 1)] * inv(static_cast<int>(i) + 1, static_cast<int>(j) + 1) *
           b[static_cast<std::size_t>(keep[j] - 1)];
  return q;
}

const Matrix kM =
    dense_ref::from_rows({{4.0, 1.0, 0.5, 0.2}, {1.0, 3.0, 0.4, 0.1}, {0.5, 0.4, 2.5, 0.3}, {0.2, 0.1, 0.3, 1.5}});

TEST(Aotss, ClosedFormsAndDegenerateCases) {
  const std::vector<double> b{1.2, -0.7, 0.0, 2.1};
  const double s = 2.5;
  const Matrix a = block(s, b, kM);
  // One estimate: b^2 / c / s.
  EXPECT_DOUBLE_EQ(aotss_of(a, 2, 1, 1), 1.2 * 1.2 / 4.0 / s);
  // Three equations, the third aliased (estimate exactly 0): the 2 x 2 form over the others.
  EXPECT_NEAR(aotss_of(a, 2, 3, 2), quadratic(b, kM, {1, 2}) / s / 2, 1e-13);
  EXPECT_EQ(aotss_of(a, 2, 3, 3), 0.0);
  // Four equations, one aliased: the inversion path over the three others.
  EXPECT_NEAR(aotss_of(a, 2, 4, 3), quadratic(b, kM, {1, 2, 4}) / s / 3, 1e-13);
  EXPECT_EQ(aotss_of(a, 2, 4, 2), 0.0);  // more estimates than d
  for (double bad : {0.0, -1.0}) EXPECT_EQ(aotss_of(block(bad, b, kM), 2, 2, 2), 0.0);
  EXPECT_EQ(aotss_of(block(s, {0.0, 0.0, 0.0, 0.0}, kM), 2, 4, 0), 0.0);
  EXPECT_EQ(aotss_of(block(s, {0.0, 0.0, 0.0, 0.0}, kM), 2, 4, 2), 0.0);
  EXPECT_EQ(aotss_of(a, 2, 0, 1), 0.0);
}

TEST(Aotss, FullFourTermAndSingularBlock) {
  const std::vector<double> b{1.2, -0.7, 0.3, 2.1};
  EXPECT_NEAR(aotss_of(block(1.7, b, kM), 2, 4, 4), quadratic(b, kM, {1, 2, 3, 4}) / 1.7 / 4, 1e-12);
  Matrix sing = kM;  // third row and column twice the first: a rejected pivot
  for (int j = 1; j <= 4; ++j) sing(3, j) = sing(j, 3) = 2.0 * kM(1, j);
  sing(3, 3) = 4.0 * kM(1, 1);
  EXPECT_EQ(aotss_of(block(1.7, b, sing), 2, 4, 4), 0.0);
  // Too little work space gives 0 rather than a write past it.
  std::vector<double> p = packed_with(block(1.7, b, kM));
  std::vector<double> w(10, 0.0);
  std::vector<int32_t> iw(8, 0);
  EXPECT_EQ(inference::aotss(lumexa::View1<const double>(p.data(), static_cast<int64_t>(p.size())), 2, 4, 4,
                             lumexa::View1<double>(w.data(), 10), lumexa::View1<int32_t>(iw.data(), 8)),
            0.0);
}

TEST(Sweeps, ResponseRowAndZeroDiagonals) {
  Matrix a = block(0.0, {0.0, 0.0, 0.0, 0.0}, kM);
  std::vector<double> p = packed_with(a, 5);
  const std::vector<double> x{99.0, 1.0, 2.0, 3.0, 4.0};
  inference::w6vkds(lumexa::View1<double>(p.data(), static_cast<int64_t>(p.size())), 5, 3.5,
                    lumexa::View1<const double>(x.data(), 5));
  const Matrix back = dense_ref::unpacked(p.data(), 5);
  EXPECT_EQ(back(1, 1), 3.5);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(back(i, 1), x[static_cast<std::size_t>(i - 1)]);
  // A run whose diagonals are all 0 changes nothing but those diagonals.
  Matrix z = back;
  z(3, 3) = z(4, 4) = 0.0;
  std::vector<double> q = packed_with(z, 5);
  const std::vector<double> before(q.begin(), q.end() - 5);
  inference::w6vkdr(lumexa::View1<double>(q.data(), static_cast<int64_t>(q.size())), 15, 5, 3, 4);
  EXPECT_EQ(std::vector<double>(q.begin(), q.end() - 5), before);
}

TEST(Sweeps, SweepingATermGivesTheInverseAndSolutionsWithoutIt) {
  // C and r of four equations; sweep equations 3..4 (one term) out of [s b'; b C^-1].
  const std::vector<double> r{1.0, -2.0, 0.5, 3.0};
  const Matrix ci = dense_ref::gauss_jordan(kM).inv;
  std::vector<double> b(4, 0.0);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) b[static_cast<std::size_t>(i - 1)] += ci(i, j) * r[static_cast<std::size_t>(j - 1)];
  std::vector<double> p = packed_with(block(2.0, b, ci), 5);
  inference::w6vkdr(lumexa::View1<double>(p.data(), static_cast<int64_t>(p.size())), 15, 5, 4, 5);
  const Matrix out = dense_ref::unpacked(p.data(), 5);
  const Matrix reduced = dense_ref::gauss_jordan(dense_ref::principal(kM, {1, 2})).inv;
  const double b1 = reduced(1, 1) * r[0] + reduced(1, 2) * r[1];
  const double b2 = reduced(2, 1) * r[0] + reduced(2, 2) * r[1];
  EXPECT_EQ(out(1, 1), 2.0);
  EXPECT_NEAR(out(2, 1), b1, 1e-13);
  EXPECT_NEAR(out(3, 1), b2, 1e-13);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(out(i + 1, j + 1), reduced(i, j), 1e-13);
  for (int i = 4; i <= 5; ++i)
    for (int j = 2; j <= 5; ++j) EXPECT_EQ(out(i, j), 0.0) << i << "," << j;
  // The first swept row keeps its solution (later ones are adjusted by the sweeps before them).
  EXPECT_EQ(out(4, 1), b[2]);
}

// y ~ mu + A + x with A at three levels (one dummy aliased with mu): the absorption's incremental
// sums of squares and counts give the sequential Wald F of the dense least-squares formula.
TEST(WaldF, SequentialFOfASmallFixedModel) {
  const int a[9] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  const double x[9] = {0.3, 1.1, -0.4, 2.0, 0.9, 1.7, -1.2, 0.4, 2.5};
  const double y[9] = {3.1, 4.0, 2.2, 6.3, 5.1, 6.9, 1.0, 2.9, 5.8};
  // Equation order: x (eq 2), A (eqs 3..5), mu (eq 6): fixed terms in reverse model order.
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 9; ++r)
    rows.push_back({x[r], a[r] == 1 ? 1.0 : 0.0, a[r] == 2 ? 1.0 : 0.0, a[r] == 3 ? 1.0 : 0.0, 1.0});
  const Matrix xtx = inference_test::cross_products(std::vector<double>(y, y + 9), rows);
  mme_test::Full full(6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) full(i, j) = xtx(i, j);
  absorb_test::Absorb ab(6, 6, 400, {1, 3, 1});
  ASSERT_EQ(ab.absorb(full), 0);

  // Dense references: residual SS after mu, after mu + A (one A column dropped), and the full model.
  const double yy = full(1, 1);
  const double rss_mu = absorb_test::dense_reference(full, {2, 3, 4, 5}).rss;
  const double rss_a = absorb_test::dense_reference(full, {2, 3}).rss;
  const double rss_full = absorb_test::dense_reference(full, {3}).rss;
  const double sigma2 = rss_full / (9 - 4);
  const std::vector<double> expected{(rss_a - rss_full) / 1 / sigma2, (rss_mu - rss_a) / 2 / sigma2,
                                     (yy - rss_mu) / 1 / sigma2};

  EXPECT_EQ(ab.term_count, (std::vector<int32_t>{1, 2, 1}));
  lumexa::OwnedArray2<double> waov;
  waov.allocate(3, 4, 0.0);
  inference::incremental_statistics(waov, inference_test::vec(ab.term_ss), inference_test::vec(ab.term_count), 3,
                                    sigma2);
  for (int k = 1; k <= 3; ++k)
    EXPECT_NEAR(waov(k, 2), expected[static_cast<std::size_t>(k - 1)], 1e-9 * expected[k - 1]) << k;
}

// The records of a fit with three fixed term positions and a random one after them.
struct WaldFit : inference_test::FitRecords {
  std::vector<double> phi;
  std::vector<int32_t> pairs;
  WaldFit() {
    inter.nfactp = 4;
    inter.nfixp = 3;
    inter.neqd = 6;
    inter.neq = 9;
    m.noeff = inference_test::vec<int32_t>({1, 2, 0, 3});
    m.yssqu = inference_test::vec<double>({8.0, 12.0, 0.0, 30.0});
    m.sigma2 = 2.0;
    m.nwv = 2;
    m.soln.allocate(9, 1, 0.0);
    for (int e = 1; e <= 9; ++e) m.soln(e, 1) = 0.5 * e;
    var.ngamma = 5;
    var.nsect = 1;
    var.gmcstr = inference_test::vec<int32_t>({0, 0, 0, 1, 1});
    work.waov.allocate(4, 4, 0.0);
    work.ictl.allocate(1, 80, 0);
    phi.assign(21 + 200, 0.25);
    pairs = {3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  }
  inference::wald_area area() {
    inference::wald_area w;
    w.phi = lumexa::View1<double>(phi.data(), static_cast<int64_t>(phi.size()));
    w.length = 21;
    w.pairs = lumexa::View1<int32_t>(pairs.data(), static_cast<int64_t>(pairs.size()));
    w.neqd_word = 4 * 21 * 10;
    w.scale_slot = 4;
    w.traits = 1;
    return w;
  }
};

TEST(WaldF, IncrementalStatisticsAndTheirDivisor) {
  struct Row {
    int32_t nsect, traits, constraint;
    double divisor;
  };
  for (const Row& r : {Row{1, 1, 1, 2.0}, Row{1, 3, 1, 1.0}, Row{2, 1, 1, 1.0}, Row{1, 1, 4, 1.0}}) {
    WaldFit f;
    f.var.nsect = r.nsect;
    f.var.gmcstr(4) = r.constraint;
    inference::wald_area area = f.area();
    area.traits = r.traits;
    auto args = f.args();
    inference::w6vaovcalc(args, area);
    EXPECT_DOUBLE_EQ(f.work.waov(1, 2), 8.0 / 1 / r.divisor);
    EXPECT_DOUBLE_EQ(f.work.waov(2, 2), 12.0 / 2 / r.divisor);
    EXPECT_EQ(f.work.waov(3, 2), 0.0);  // no degrees of freedom
    EXPECT_EQ(f.work.waov(4, 2), 0.0);  // not a Wald row
    // Phi's response row: the scale of the conditional tests (that of the incremental ones) and
    // the solutions.
    EXPECT_EQ(f.phi[0], r.divisor);
    EXPECT_EQ(f.phi[1], 1.0);   // (2,1): soln(2)
    EXPECT_EQ(f.phi[15], 3.0);  // (6,1): soln(6)
  }
}

TEST(WaldF, PreconditionsLeaveTheWorkTableAlone) {
  {
    WaldFit f;
    f.work.ictl(45) = 7;
    f.pairs[0] = inference::kPairTableUnformed;
    auto args = f.args();
    inference::w6vaovcalc(args, f.area());
    EXPECT_EQ(f.work.waov(1, 2), 0.0);
  }
  {
    WaldFit f;
    f.work.ictl(45) = 7;
    f.m.noeff = inference_test::vec<int32_t>({0, 0, 0, 3});
    auto args = f.args();
    inference::w6vaovcalc(args, f.area());
    EXPECT_EQ(f.phi[0], 0.25);
  }
  {
    WaldFit f;
    f.work.ictl(45) = 7;
    f.pairs[1] = 9;  // larger than nfactp
    auto args = f.args();
    inference::w6vaovcalc(args, f.area());
    EXPECT_EQ(f.work.waov(2, 2), 0.0);
  }
  {
    WaldFit f;  // the table formed: statistics as usual
    f.work.ictl(45) = 7;
    auto args = f.args();
    inference::w6vaovcalc(args, f.area());
    EXPECT_EQ(f.work.waov(2, 2), 3.0);
  }
}

TEST(WaldF, ConditionalRequestAndDenominatorMethods) {
  struct Row {
    int32_t kenwrd, typeiii, nwv;
    int32_t kenwrd_after, typeiii_after;
  };
  // typeiii > 0 becomes 4(a + nfactp) + 16 = 116; the Kenward-Roger methods end at 0 without their
  // area in the known store.
  for (const Row& r : {Row{-1, 1, 2, -1, 116}, Row{-1, 0, 2, -1, 0}, Row{6, 0, 2, 0, 0}, Row{1, 2, 2, 0, 116},
                       Row{-1, 1, 101, 0, 116}, Row{3, 0, 2, 3, 0}}) {
    WaldFit f;
    f.c.kenwrd = r.kenwrd;
    f.c.typeiii = r.typeiii;
    f.m.nwv = r.nwv;
    auto args = f.args();
    inference::w6vaovcalc(args, f.area());
    EXPECT_EQ(f.c.kenwrd, r.kenwrd_after) << r.kenwrd << " " << r.typeiii << " " << r.nwv;
    EXPECT_EQ(f.c.typeiii, r.typeiii_after);
    EXPECT_DOUBLE_EQ(f.work.waov(2, 2), 3.0);
  }
  // Too little workspace for the derivative matrices: no denominator df.
  WaldFit f;
  f.c.kenwrd = 3;
  inference::wald_area area = f.area();
  area.neqd_word = 4 * 21 * 3;
  auto args = f.args();
  inference::w6vaovcalc(args, area);
  EXPECT_EQ(f.c.kenwrd, 0);
}

}  // namespace
