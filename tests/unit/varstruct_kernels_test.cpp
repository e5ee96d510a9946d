/*
 * Checks the packed triangular kernels against dense references from varstruct_dense. Symmetric
 * and factor matrices are stored column by column over the upper triangle, so element (i, j) with
 * i <= j sits at index j(j-1)/2 + i - 1; for order 4 the diagonals sit at 0, 2, 5 and 9. Random
 * inputs come from fixed seeds, so each run sees the same data. Results are compared by relative
 * difference or by a near-equality tolerance. The last test confirms that an order of zero or less
 * writes nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/varstruct/packed_kernels.h"
#include "varstruct_dense.h"

using vsd::Mat;

namespace {

std::vector<double> random_vector(std::size_t n, unsigned seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(g);
  return v;
}
// Factor pair: D on the diagonal, U above it.
struct Pair {
  Mat u, d;
  std::vector<double> packed;
};
// Builds a unit upper-triangular U and a diagonal D from one seeded draw of n*n values, then packs
// them into one array with D in the diagonal slots and U above them. Without diag, each pivot is
// 0.5 + |r|, so it lies in [0.5, 1.5]. A supplied diag must hold n values; it lets tests plant
// zero, negative or tiny pivots.
Pair random_pair(int n, unsigned seed, std::vector<double> diag = {}) {
  Pair p{vsd::identity(n), Mat(n), {}};
  const auto r = random_vector(static_cast<std::size_t>(n) * n, seed);
  for (int j = 1; j <= n; ++j) {
    p.d(j, j) = diag.empty() ? 0.5 + std::fabs(r[static_cast<std::size_t>(j - 1)]) : diag[static_cast<std::size_t>(j - 1)];
    // U(i, j) reads r from offset (j - 1) * n, while the diagonal uses the first n draws; the two
    // never overlap because column 1 has no strictly upper part.
    for (int i = 1; i < j; ++i) p.u(i, j) = r[static_cast<std::size_t>((j - 1) * n + i - 1)];
  }
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) p.packed.push_back(i == j ? p.d(j, j) : p.u(i, j));
  return p;
}
Mat transpose(const Mat& a) {
  Mat t(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) t(i, j) = a(j, i);
  return t;
}
// Fills the lower triangle from the draw at (i - 1) * n + j - 1 and mirrors it, so the result is
// exactly symmetric.
Mat random_symmetric(int n, unsigned seed) {
  const auto r = random_vector(static_cast<std::size_t>(n) * n, seed);
  Mat m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = r[static_cast<std::size_t>((i - 1) * n + j - 1)];
  return m;
}

}  // namespace

TEST(VarstructKernels, FactorProductsAndInverse) {
  for (int n : {1, 2, 5}) {
    SCOPED_TRACE(n);
    const Pair p = random_pair(n, 11u + n);
    std::vector<double> a = p.packed;
    // The packed pair is replaced in place by the packed U'DU.
    w6vldl(a.data(), n);
    const Mat m = vsd::mul(vsd::mul(transpose(p.u), p.d), p.u);
    EXPECT_LT(vsd::rel_diff(vsd::unpack(a.data(), n), m), 1e-14);
    std::vector<double> b = p.packed;
    w6vudu(b.data(), n);
    EXPECT_LT(vsd::rel_diff(vsd::unpack(b.data(), n), vsd::mul(vsd::mul(p.u, p.d), transpose(p.u))), 1e-14);
    // ldi then udu: the inverse of U'DU and its log-determinant.
    std::vector<double> c = p.packed;
    // Starting at 99 shows that w6vldi overwrites logdet rather than adding to it.
    double logdet = 99.0;
    w6vldi(c.data(), logdet, n);
    w6vudu(c.data(), n);
    EXPECT_LT(vsd::rel_diff(vsd::unpack(c.data(), n), vsd::inverse(m)), 1e-12);
    EXPECT_NEAR(logdet, vsd::logdet(m), 1e-12);
  }
}

TEST(VarstructKernels, LdiSkipsSmallPivots) {
  const Pair p = random_pair(4, 5u, {2.0, 0.0, -4.0, 1e-21});
  std::vector<double> a = p.packed;
  double logdet = 0.0;
  w6vldi(a.data(), logdet, 4);
  // The four pivots show the rule. 2 becomes 1/2 and -4 becomes -1/4. The zero pivot and 1e-21
  // stay as they were and add nothing to logdet. -4 adds log 4, so a negative pivot counts by its
  // magnitude.
  EXPECT_DOUBLE_EQ(a[0], 0.5);
  EXPECT_EQ(a[2], 0.0);
  EXPECT_DOUBLE_EQ(a[5], -0.25);
  EXPECT_EQ(a[9], 1e-21);
  EXPECT_NEAR(logdet, std::log(2.0) + std::log(4.0), 1e-15);
  // U is still inverted in full.
  Mat v = vsd::identity(4);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i < j; ++i) v(i, j) = a[static_cast<std::size_t>(j * (j - 1) / 2 + i - 1)];
  EXPECT_LT(vsd::rel_diff(vsd::mul(p.u, v), vsd::identity(4)), 1e-14);
  // n = 1 and n <= 0.
  double one[1] = {1e-20};
  // A lone pivot of 1e-20 is also skipped, and logdet, left over from the call above, is reset to
  // 0; with n = 0 it is reset too.
  w6vldi(one, logdet, 1);
  EXPECT_EQ(one[0], 1e-20);
  EXPECT_EQ(logdet, 0.0);
  logdet = 5.0;
  w6vldi(one, logdet, 0);
  EXPECT_EQ(logdet, 0.0);
}

TEST(VarstructKernels, TridiagonalToeplitzInverse) {
  struct Case {
    double b, c;
    int n;
  };
  // Covers order 1, c = 0 (a diagonal matrix), a negative diagonal and order 60.
  const Case cases[] = {{2.0, 0.5, 1}, {2.0, 0.5, 2}, {1.0, -0.4, 3}, {3.0, 1.2, 6},
                        {1.0, 0.0, 5}, {1.0, 0.0, 2}, {-2.0, 0.7, 7}, {1.0, 0.45, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.c));
    Mat t(c.n);
    for (int i = 1; i <= c.n; ++i) {
      t(i, i) = c.b;
      if (i < c.n) t(i, i + 1) = t(i + 1, i) = c.c;
    }
    // Filling with 7.0 makes any slot the kernel does not write show up as a mismatch against the
    // dense inverse.
    std::vector<double> a(static_cast<std::size_t>(c.n) * (c.n + 1) / 2, 7.0);
    w6vvma(c.b, c.c, a.data(), c.n);
    EXPECT_LT(vsd::rel_diff(vsd::unpack(a.data(), c.n), vsd::inverse(t)), 1e-12);
  }
}

TEST(VarstructKernels, ScalarSlotsAndTrace) {
  std::vector<double> work(10, 0.0);
  int64_t rec[6] = {9, 9, 9, 9, 9, 9};
  int64_t top = 8;
  // With top = 8, the two values land in 1-based slots 8 and 7 (0-based 7 and 6) and top drops by
  // 2. rec gets those slot numbers at offsets 2 and 5, and its other entries are zeroed.
  w6vva0(rec, work.data(), top, 2.5, 0.4);
  EXPECT_EQ(top, 6);
  EXPECT_EQ(work[7], 2.5);
  EXPECT_EQ(work[6], 0.4);
  const int64_t want[6] = {0, 0, 8, 0, 0, 7};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(rec[k], want[k]);

  for (int n : {1, 4}) {
    const Mat a = random_symmetric(n, 3u), b = random_symmetric(n, 4u);
    EXPECT_NEAR(w6vvtr(vsd::pack(a).data(), vsd::pack(b).data(), n), vsd::trace(vsd::mul(a, b)), 1e-14);
  }
  // Order 0 returns 0 even with null inputs.
  EXPECT_EQ(w6vvtr(nullptr, nullptr, 0), 0.0);
}

TEST(VarstructKernels, ProductsMatchDense) {
  const int n = 5;
  const Mat s = random_symmetric(n, 21u), t = random_symmetric(n, 22u);
  const auto ps = vsd::pack(s), pt = vsd::pack(t);
  std::vector<double> w(n * n, 3.0), c(n * (n + 1) / 2, 3.0);
  // w receives the full n*n product S T and is compared as the storage of a dense Mat.
  w6vvab(w.data(), ps.data(), pt.data(), n);
  Mat wm(n);
  wm.v = w;
  EXPECT_LT(vsd::rel_diff(wm, vsd::mul(s, t)), 1e-14);
  // Produces the packed S T S, with the n*n array w passed as the work area; w is reused by the
  // next call.
  w6vvaa(c.data(), ps.data(), pt.data(), w.data(), n);
  EXPECT_LT(vsd::rel_diff(vsd::unpack(c.data(), n), vsd::mul(vsd::mul(s, t), s)), 1e-14);
  // S = I gives T.
  const auto pi = vsd::pack(vsd::identity(n));
  w6vvaa(c.data(), pi.data(), pt.data(), w.data(), n);
  EXPECT_LT(vsd::rel_diff(vsd::unpack(c.data(), n), t), 1e-15);

  // X S + S X' and the upper triangle of S X'.
  Mat x(n);
  x.v = random_vector(static_cast<std::size_t>(n) * n, 23u);
  const Mat c0 = random_symmetric(n, 24u);
  std::vector<double> acc = vsd::pack(c0);
  // Adds 0.5 (X S + S X') to the packed C in place, which is why c0 is repacked before the second
  // kernel.
  w6vvas(acc.data(), 0.5, ps.data(), x.v.data(), n);
  const Mat xs = vsd::mul(x, s), sxt = vsd::mul(s, transpose(x));
  Mat want = vsd::lin(1.0, c0, 0.5, vsd::lin(1.0, xs, 1.0, sxt));
  EXPECT_LT(vsd::rel_diff(vsd::unpack(acc.data(), n), want), 1e-14);
  acc = vsd::pack(c0);
  // Adds 2 S X' to the upper triangle only; the loop checks each packed (i, j) with i <= j.
  w6vvast(acc.data(), 2.0, ps.data(), x.v.data(), n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i)
      EXPECT_NEAR(acc[static_cast<std::size_t>(j * (j - 1) / 2 + i - 1)], c0(i, j) + 2.0 * sxt(i, j), 1e-14);
}

// The first product skips elements of S below the single-precision 1e-12, the second below the
// double 1e-12.
TEST(VarstructKernels, NegligibleElementsOfTheInverse) {
  struct Case {
    double e;
    bool in_first, in_second;
  };
  // The first value is kept only by the single-precision threshold and the second is below both. A
  // value equal to 1e-12 is kept by both products.
  const Case cases[] = {{9.99999998e-13, true, false}, {9.9999999e-13, false, false}, {1e-12, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e);
    const int n = 2;
    Mat s = vsd::identity(n);
    s(1, 2) = s(2, 1) = c.e;
    Mat t(n);
    t(1, 1) = 1.0;
    t(2, 2) = 2.0;
    t(1, 2) = t(2, 1) = 3.0;
    const auto ps = vsd::pack(s), pt = vsd::pack(t);
    std::vector<double> w(4), cc(3);
    w6vvaa(cc.data(), ps.data(), pt.data(), w.data(), n);
    // W(1, 1) = S(1,1) T(1,1) + S(1,2) T(2,1).
    EXPECT_DOUBLE_EQ(w[0], 1.0 + (c.in_first ? 3.0 * c.e : 0.0));
    // C(1, 1) = sum_l S(1,l) W(1,l): the S(1,2) W(1,2) term only when kept by the second product.
    const double w12 = w[2];
    // w12 is W(1, 2), the column-major slot (j - 1) n + i - 1 = 2 for order 2.
    EXPECT_DOUBLE_EQ(cc[0], w[0] + (c.in_second ? c.e * w12 : 0.0));
  }
  // T = 0 gives C = 0 and W = 0.
  const auto ps = vsd::pack(random_symmetric(3, 9u));
  std::vector<double> zero(6, 0.0), w(9, 1.0), cc(6, 1.0);
  // A zero T must also clear both outputs, which start at 1.0.
  w6vvaa(cc.data(), ps.data(), zero.data(), w.data(), 3);
  for (double x : w) EXPECT_EQ(x, 0.0);
  for (double x : cc) EXPECT_EQ(x, 0.0);
}

TEST(VarstructKernels, EmptyOrderLeavesOutputsUntouched) {
  double a[3] = {4.0, 5.0, 6.0};
  // Orders 0 and -1 must leave a untouched, even though the same array is passed for every
  // argument.
  w6vldl(a, 0);
  w6vudu(a, -1);
  w6vvma(1.0, 0.5, a, 0);
  w6vvab(a, a, a, 0);
  w6vvas(a, 1.0, a, a, 0);
  w6vvast(a, 1.0, a, a, 0);
  EXPECT_EQ(a[0], 4.0);
  EXPECT_EQ(a[1], 5.0);
  EXPECT_EQ(a[2], 6.0);
}
