// The fixed-effect block and named sparse blocks of the inverse coefficient matrix.
#include "engine/inference/fixed_inverse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inference_fixture.h"
#include "inference_records.h"

namespace {

using inference_test::Matrix;

// Equations: 1 response; A 2..4 and mu 5 (dense block); R 6..8 and S 9..10 (sparse).
Matrix inverse_coefficients() {
  // The fixed seed makes the matrix identical on every call, so each test can call this function
  // again for its expected values.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  Matrix c(9);
  for (int i = 1; i <= 9; ++i) {
    // Each diagonal entry, at least 4, exceeds the row's off-diagonal sum of at most 8 × 0.3 =
    // 2.4, so the matrix is strictly diagonally dominant and has an inverse.
    c(i, i) = 3.0 + i;
    for (int j = 1; j < i; ++j) c(i, j) = c(j, i) = u(gen);
  }
  const Matrix ci = dense_ref::gauss_jordan(c).inv;
  // The 9×9 inverse is shifted into rows and columns 2..10, so an index here equals the equation
  // number. Row and column 1, the response, are never written by this loop.
  Matrix out(10);
  for (int i = 2; i <= 10; ++i)
    for (int j = 2; j <= 10; ++j) out(i, j) = ci(i - 1, j - 1);
  // Entry (9,7) pairs S with R, so it is a cross-block entry.
  // FirstPositionGathersTheWholeSparsePart skips exact zeros and so expects one entry fewer.
  out(9, 7) = out(7, 9) = 0.0;  // one exact zero in the sparse part
  return out;
}

struct CxxFit : inference_test::FitRecords {
  inference_test::InverseStore store{inverse_coefficients(), 5};
  CxxFit() {
    inter.nfact = 5;
    inter.nfactp = 4;
    inter.neq = 10;
    inter.neqd = 5;
    lumexa::assign_text_vector(inter.facnam, {"y", "mu", "A", "R", "S"});
    inter.neword = inference_test::vec<int32_t>({3, 2, 4, 5});
    inter.flevp = inference_test::vec<int32_t>({3, 1, 3, 2});
    m.sigma2 = 1.5;
    // User order: mu, A (fixed), R, S (random): start, end, type, ...
    m.equations.allocate(4, 5, 0);
    const int rows[4][3] = {{4, 4, 1}, {1, 3, 1}, {5, 7, 2}, {8, 9, 2}};
    for (int t = 0; t < 4; ++t)
      for (int k = 0; k < 3; ++k) m.equations(t + 1, k + 1) = rows[t][k];
  }
  void run(bool fixed, bool sparse) { inference::cxx(rs, inter, store.view(), fixed, sparse); }
};

TEST(FixedInverse, FixedBlockInRowOrderOnTheVarianceScale) {
  CxxFit f;
  f.run(true, false);
  const Matrix ci = inverse_coefficients();
  // A has three fixed equations and mu has one, so 4 equations give a lower triangle of 4 × 5 / 2
  // = 10 entries.
  ASSERT_EQ(f.m.cfixed.size(), 10);  // fixed terms of 1 and 3 equations
  int k = 0;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= r; ++c) EXPECT_EQ(f.m.cfixed(++k), 1.5 * ci(r + 1, c + 1)) << r << "," << c;
  // A part that was not requested still ends up allocated, with size zero.
  EXPECT_TRUE(f.m.csparse_val.allocated() && f.m.csparse_val.size() == 0);
  EXPECT_TRUE(f.m.csparse_id.allocated() && f.m.csparse_id.size() == 0);
}

TEST(FixedInverse, FixedEquationsBeyondTheDenseBlockComeFromTheirRows) {
  CxxFit f;
  // Seven fixed equations give 7 × 8 / 2 = 28 packed entries. The last three rows come from R's
  // rows 6..8 of the matrix.
  f.m.equations(3, 3) = 1;  // R counted as fixed: seven fixed equations, three of them sparse
  f.run(true, false);
  const Matrix ci = inverse_coefficients();
  ASSERT_EQ(f.m.cfixed.size(), 28);
  int k = 0;
  for (int r = 1; r <= 7; ++r)
    for (int c = 1; c <= r; ++c) EXPECT_EQ(f.m.cfixed(++k), 1.5 * ci(r + 1, c + 1)) << r << "," << c;
}

TEST(FixedInverse, NothingRequestedLeavesEmptyFields) {
  CxxFit f;
  // The field is filled first, so the check below shows that the run empties it rather than
  // leaving it untouched.
  f.m.cfixed.allocate(1, 3, 9.0);
  f.run(false, false);
  EXPECT_TRUE(f.m.cfixed.allocated() && f.m.cfixed.size() == 0);
  EXPECT_TRUE(f.m.csparse_val.allocated() && f.m.csparse_val.size() == 0);
  EXPECT_TRUE(f.m.csparse_id.allocated() && f.m.csparse_id.size() == 0);
}

TEST(FixedInverse, NamedSparseBlocks) {
  CxxFit f;
  lumexa::assign_text_vector(f.c.Csparse, {"S", "zz", "mu", "R"});
  f.run(false, true);
  // The message number 3 is the position of "zz" in the request list.
  EXPECT_EQ(inference_test::messages(), (std::vector<std::string>{"3::No match for zz in the model"}));
  const Matrix ci = inverse_coefficients();
  // S (request 1): rows 9..10; then R (request 4): rows 6..8; the dense term mu gives nothing.
  std::vector<std::vector<int>> ids;
  std::vector<double> vals;
  // Each entry of a block's lower triangle gets (factor position in facnam, row and column counted
  // from the block's first row, request position). Its value is sigma2 times the coefficient.
  auto block = [&](int factor, int first, int last, int request) {
    for (int e = first; e <= last; ++e)
      for (int c = first; c <= e; ++c) {
        ids.push_back({factor, e - first + 1, c - first + 1, request});
        vals.push_back(1.5 * ci(e, c));
      }
  };
  // Blocks come out in request order, S before R, and not in equation order.
  block(5, 9, 10, 1);
  block(4, 6, 8, 4);
  ASSERT_EQ(f.m.csparse_id.rows(), 4);
  ASSERT_EQ(f.m.csparse_id.cols(), static_cast<int64_t>(ids.size()));
  for (std::size_t k = 0; k < ids.size(); ++k) {
    for (int r = 0; r < 4; ++r) EXPECT_EQ(f.m.csparse_id(r + 1, static_cast<int64_t>(k) + 1), ids[k][r]) << k;
    EXPECT_EQ(f.m.csparse_val(static_cast<int64_t>(k) + 1), vals[k]) << k;
  }
  EXPECT_TRUE(f.m.cfixed.allocated() && f.m.cfixed.size() == 0);
}

TEST(FixedInverse, FirstPositionGathersTheWholeSparsePart) {
  CxxFit f;
  // Asking for A, factor 3, gathers every sparse row 6..10 under that factor. Rows and columns are
  // counted from 5, and exact zeros are left out.
  lumexa::assign_text_vector(f.c.Csparse, {"A"});
  f.run(false, true);
  const Matrix ci = inverse_coefficients();
  int64_t k = 0;
  for (int e = 6; e <= 10; ++e)
    for (int c = 6; c <= e; ++c) {
      if (ci(e, c) == 0.0) continue;
      ++k;
      ASSERT_LE(k, f.m.csparse_id.cols());
      EXPECT_EQ(f.m.csparse_id(1, k), 3);
      EXPECT_EQ(f.m.csparse_id(2, k), e - 5);
      EXPECT_EQ(f.m.csparse_id(3, k), c - 5);
      EXPECT_EQ(f.m.csparse_val(k), 1.5 * ci(e, c));
    }
  EXPECT_EQ(f.m.csparse_id.cols(), k);
  // The triangle over rows 6..10 has 15 entries; less the one zero at (9,7), that leaves 14.
  EXPECT_EQ(k, 14);
}

}  // namespace
