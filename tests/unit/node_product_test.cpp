// The inverse pass's node products against the reference dgemm they stand in for (the same sums in
// the same order, so the same values) and against long-double sums of the products.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/node_product.h"
#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/records/control.h"
#include "test_context.h"

namespace {

struct Shape {
  int32_t m, n, k;
};

TEST(NodeProduct, SameValuesAsTheReferenceDgemmInBothLayoutsOfB) {
  // Edges of the 4 x 4 (and, with AVX2 and AVX-512, 8 x 4, 16 x 8 and 16 x 4) blocks on every side: rows
  // left over in eights, fours and ones, a column alone; a node's widest rows, a supernode's tile
  // of targets, empty sums and long ones.
  const std::vector<Shape> shapes = {{1, 1, 1},   {3, 5, 7},    {4, 4, 4},      {8, 12, 30}, {9, 13, 17},
                                     {12, 7, 9},  {13, 5, 3},   {8, 1, 6},      {64, 131, 131}, {16, 90, 96},
                                     {5, 6, 0},   {16, 3, 0},   {17, 9, 11},    {29, 6, 40},  {45, 5, 13},
                                     {63, 10, 200}, {33, 7, 600}, {16, 5, 256}, {48, 14, 37}};
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const bool before = lumexa_test::context().options.use_van_blas;
  lumexa_test::context().options.use_van_blas = true;
  for (const Shape& sh : shapes)
    for (const bool transposed : {false, true}) {
      const std::string name = std::to_string(sh.m) + "x" + std::to_string(sh.n) + "x" + std::to_string(sh.k) +
                               (transposed ? " B'" : " B");
      const int32_t lda = sh.m + 2, ldc = sh.m + 1;
      const int32_t ldb = transposed ? sh.n + 3 : sh.k + 3;
      std::vector<double> a(static_cast<std::size_t>(lda) * std::max(sh.k, 1)), b(static_cast<std::size_t>(ldb) * std::max(200, sh.k));
      for (double& x : a) x = u(gen);
      for (double& x : b) x = u(gen);
      // Exact zeros among the values, as absent elements of a gathered block give.
      for (std::size_t q = 0; q < b.size(); q += 5) b[q] = 0.0;
      std::vector<double> got(static_cast<std::size_t>(ldc) * sh.n, -7.0), want(got);
      if (transposed) {
        lumexa::node_product(sh.m, sh.n, sh.k, a.data(), lda, b.data(), ldb, 1, got.data(), ldc);
        wrp_dgemm(lumexa_test::context(), 'N', 'T', sh.m, sh.n, sh.k, 1.0, a.data(), lda, b.data(), ldb, 0.0, want.data(), ldc);
      } else {
        lumexa::node_product(sh.m, sh.n, sh.k, a.data(), lda, b.data(), 1, ldb, got.data(), ldc);
        wrp_dgemm(lumexa_test::context(), 'N', 'N', sh.m, sh.n, sh.k, 1.0, a.data(), lda, b.data(), ldb, 0.0, want.data(), ldc);
      }
      for (int32_t j = 0; j < sh.n; ++j)
        for (int32_t i = 0; i < ldc; ++i) {
          const std::size_t at = static_cast<std::size_t>(j) * ldc + i;
          if (i >= sh.m) {
            EXPECT_EQ(got[at], -7.0) << name << ": padding row " << i << " written";
            continue;
          }
          EXPECT_EQ(got[at], want[at]) << name << " (" << i << ", " << j << ")";
          long double s = 0.0L;
          for (int32_t l = 0; l < sh.k; ++l) {
            const double bl = transposed ? b[static_cast<std::size_t>(l) * ldb + j] : b[static_cast<std::size_t>(j) * ldb + l];
            s += static_cast<long double>(a[static_cast<std::size_t>(l) * lda + i]) * bl;
          }
          EXPECT_NEAR(got[at], static_cast<double>(s), 1e-13 * std::max(1, sh.k)) << name;
        }
    }
  lumexa_test::context().options.use_van_blas = before;
}

TEST(NodeProduct, SharedAmongThreadsGivesTheSameBits) {
  // Column counts that leave the blocks of eight whole, split them unevenly over the team, or give
  // fewer blocks than threads; rows over the AVX blocks' edges.
  const std::vector<Shape> shapes = {{64, 131, 131}, {17, 64, 40}, {5, 9, 300}, {33, 7, 60}, {64, 1, 50}, {1, 200, 9}};
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const Shape& sh : shapes)
    for (const bool transposed : {false, true}) {
      const int32_t lda = sh.m + 1, ldc = sh.m + 3;
      const int32_t ldb = transposed ? sh.n + 2 : sh.k + 2;
      std::vector<double> a(static_cast<std::size_t>(lda) * sh.k);
      std::vector<double> b(static_cast<std::size_t>(ldb) * std::max(sh.n, sh.k));
      for (double& x : a) x = u(gen);
      for (double& x : b) x = u(gen) * 1e3;
      const int64_t b_row = transposed ? ldb : 1, b_col = transposed ? 1 : ldb;
      std::vector<double> want(static_cast<std::size_t>(ldc) * sh.n, -7.0);
      lumexa::node_product(sh.m, sh.n, sh.k, a.data(), lda, b.data(), b_row, b_col, want.data(), ldc);
      for (const int32_t threads : {2, 3, 8})
        for (const int64_t grain : {int64_t{0}, int64_t{1000}}) {
          std::vector<double> got(want.size(), -7.0);
          lumexa::node_product_shared(threads, grain, sh.m, sh.n, sh.k, a.data(), lda, b.data(), b_row, b_col,
                                      got.data(), ldc);
          for (std::size_t q = 0; q < got.size(); ++q)
            ASSERT_EQ(got[q], want[q]) << sh.m << "x" << sh.n << "x" << sh.k << (transposed ? " B'" : " B")
                                       << " threads " << threads << " grain " << grain << " cell " << q;
        }
    }
}


TEST(NodeProduct, LowerTriangleOfASymmetricBlockGivesTheSameBitsAsTheMirroredBlock) {
  // Widths that leave a block of eight whole, cut one short or hold fewer than eight columns; rows
  // over the AVX blocks' edges; column ranges starting and ending inside and between blocks, as
  // the threads' pieces do.
  struct Case {
    int32_t m, s, j0, j1;
  };
  const std::vector<Case> cases = {{1, 1, 0, 1},    {3, 7, 0, 7},    {16, 8, 0, 8},   {17, 9, 0, 9},
                                   {64, 131, 0, 131}, {64, 131, 40, 96}, {5, 40, 8, 16}, {33, 70, 64, 70},
                                   {29, 300, 0, 300}, {16, 17, 3, 11}};
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const Case& cs : cases) {
    const std::string name = std::to_string(cs.m) + "x" + std::to_string(cs.s) + " columns " + std::to_string(cs.j0) +
                             ".." + std::to_string(cs.j1);
    const int32_t lda = cs.m + 1, ldc = cs.m + 2;
    const int64_t ldy = cs.s + 3;
    std::vector<double> a(static_cast<std::size_t>(lda) * cs.s), full(static_cast<std::size_t>(ldy) * cs.s);
    for (double& x : a) x = u(gen);
    // Y whole and symmetric, with exact zeros as absent elements give; the lower copy has its
    // upper half spoiled, which the product must never read.
    for (int32_t c = 0; c < cs.s; ++c)
      for (int32_t r = c; r < cs.s; ++r) {
        const double v = (r * 7 + c) % 5 == 0 ? 0.0 : u(gen) * 1e2;
        full[static_cast<std::size_t>(c * ldy + r)] = full[static_cast<std::size_t>(r * ldy + c)] = v;
      }
    std::vector<double> lower(full);
    for (int32_t c = 1; c < cs.s; ++c)
      for (int32_t r = 0; r < c; ++r) lower[static_cast<std::size_t>(c * ldy + r)] = std::nan("");
    std::vector<double> want(static_cast<std::size_t>(ldc) * cs.s, -7.0), got(want);
    lumexa::node_product(cs.m, cs.j1 - cs.j0, cs.s, a.data(), lda, full.data() + cs.j0 * ldy, 1, ldy,
                         want.data() + static_cast<std::size_t>(cs.j0) * ldc, ldc);
    std::vector<double> panel(static_cast<std::size_t>(lumexa::node_product_lower_scratch(cs.m, cs.s)), std::nan(""));
    lumexa::node_product_lower(cs.m, cs.s, cs.j0, cs.j1, a.data(), lda, lower.data(), ldy, got.data(), ldc,
                               panel.data());
    for (std::size_t q = 0; q < got.size(); ++q)
      ASSERT_EQ(got[q], want[q]) << name << " cell " << q;  // outside the columns and rows: untouched
  }
}

}  // namespace
