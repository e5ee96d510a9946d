#include "engine/ai/xfa_known_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"
#include "test_context.h"

namespace eh = error_handler_type;
namespace wv = working_variables;
using lumexa::View1;
using lumexa::View2;

namespace {

using Dense = std::vector<std::vector<double>>;

// A sparse symmetric positive definite matrix of order n: a chain, a few random links and a
// dominant diagonal (a relationship inverse has this shape: parents linked to offspring).
Dense sparse_spd(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, n - 1);
  Dense m(n, std::vector<double>(n, 0.0));
  auto link = [&](int i, int j, double v) {
    if (i == j) return;
    m[i][j] += v;
    m[j][i] += v;
  };
  for (int i = 1; i < n; ++i) link(i, i - 1, u(gen));
  for (int t = 0; t < 2 * n; ++t) link(pick(gen), pick(gen), u(gen));
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += std::fabs(m[i][j]);
    m[i][i] = s + 0.5 + 0.1 * (i % 7);
  }
  return m;
}

// x = M^-1 b by Gaussian elimination with partial pivoting on a dense copy.
std::vector<double> dense_solve(Dense m, std::vector<double> b) {
  const int n = static_cast<int>(b.size());
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[p][c])) p = r;
    std::swap(m[p], m[c]);
    std::swap(b[p], b[c]);
    for (int r = c + 1; r < n; ++r) {
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < n; ++k) m[r][k] -= f * m[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= m[r][k] * x[k];
    x[r] = s / m[r][r];
  }
  return x;
}

// The known store holding one matrix in storage kind `form` (7, 8, 9, or 17: kind 7 whose
// values start n later).
struct Store {
  std::vector<int64_t> locainv = std::vector<int64_t>(5, 0);
  std::vector<double> ainv;
  std::vector<int32_t> llainv;
  Store(const Dense& m, int form) {
    const int n = static_cast<int>(m.size());
    locainv[0] = n;
    locainv[1] = form;
    const int kind = form > 10 ? form - 10 : form;
    ainv.assign(form > 10 ? n : 0, -99.0);
    locainv[2] = 1;
    if (kind == 8) {
      for (int i = 0; i < n; ++i) ainv.push_back(m[i][i]);
    } else if (kind == 9) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) ainv.push_back(m[i][j]);
    } else {
      llainv.assign(static_cast<std::size_t>(n), 0);
      std::vector<int32_t> cols;
      for (int i = 0; i < n; ++i) {
        llainv[i] = static_cast<int32_t>(cols.size());
        for (int j = 0; j <= i; ++j)
          if (m[i][j] != 0.0 || j == i) {
            cols.push_back(j + 1);
            ainv.push_back(m[i][j]);
          }
      }
      locainv[3] = 1;
      llainv.insert(llainv.end(), cols.begin(), cols.end());
    }
  }
  structure_rows::KnownData known() const {
    return {View2<const int64_t>(locainv.data(), 5, 1), View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size())),
            View1<const int32_t>(llainv.data(), static_cast<int64_t>(llainv.size()))};
  }
};

class XfaKnownSolve : public ::testing::Test {
 protected:
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

TEST_F(XfaKnownSolve, SolvesEveryStorageKindAsADenseSolveDoes) {
  // 150 levels take the renumbering by degree, 30 keep the stored order.
  struct Case {
    int n, form;
  };
  for (const Case c : {Case{30, 7}, Case{150, 7}, Case{150, 17}, Case{30, 9}, Case{150, 9}, Case{30, 8}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " form " + std::to_string(c.form));
    Dense m = sparse_spd(c.n, 11u + static_cast<unsigned>(c.n));
    if (c.form == 8)
      for (int i = 0; i < c.n; ++i)
        for (int j = 0; j < c.n; ++j)
          if (i != j) m[i][j] = 0.0;
    const Store st(m, c.form);
    std::vector<double> b(static_cast<std::size_t>(2 * c.n));
    for (int i = 0; i < 2 * c.n; ++i) b[i] = std::sin(1.0 + i);
    const std::vector<double> want1 = dense_solve(m, std::vector<double>(b.begin(), b.begin() + c.n));
    const std::vector<double> want2 = dense_solve(m, std::vector<double>(b.begin() + c.n, b.end()));
    int32_t fault = 0;
    ASSERT_EQ(wv::w6vwvq(lumexa_test::context().einfo, st.known(), 1, c.n, b, 2, fault), 0);
    EXPECT_EQ(fault, 0);
    for (int i = 0; i < c.n; ++i) {
      EXPECT_NEAR(b[i], want1[i], 1e-11 * (1.0 + std::fabs(want1[i])));
      EXPECT_NEAR(b[c.n + i], want2[i], 1e-11 * (1.0 + std::fabs(want2[i])));
    }
  }
}

TEST_F(XfaKnownSolve, PassesOverAZeroPivotAndOtherKinds) {
  // Level 2 of 4 carries no relationship (a zero row): the message, and the other levels solved
  // as the matrix without it.
  Dense m = {{4, 0, 1, 0}, {0, 0, 0, 0}, {1, 0, 3, 1}, {0, 0, 1, 2}};
  const Store st(m, 7);
  std::vector<double> b = {1, 5, 2, 3};
  int32_t fault = 0;
  ASSERT_EQ(wv::w6vwvq(lumexa_test::context().einfo, st.known(), 1, 4, b, 1, fault), 0);
  const std::vector<double> x = dense_solve({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}}, {1, 2, 3});
  EXPECT_NEAR(b[0], x[0], 1e-12);
  EXPECT_NEAR(b[2], x[1], 1e-12);
  EXPECT_NEAR(b[3], x[2], 1e-12);
  EXPECT_EQ(b[1], 5.0);
  bool told = false;
  for (int k = 1; k <= lumexa_test::context().einfo.count; ++k)
    told = told || lumexa_test::context().einfo.text(k).find("CANNOT handle Lagrange") != std::string::npos;
  EXPECT_TRUE(told);

  // A kind without a solve leaves the vectors as they are.
  Store other(m, 7);
  other.locainv[1] = 3;
  std::vector<double> c = {1, 2, 3, 4};
  EXPECT_EQ(wv::w6vwvq(lumexa_test::context().einfo, other.known(), 1, 4, c, 1, fault), 0);
  EXPECT_EQ(c, (std::vector<double>{1, 2, 3, 4}));

  // An order other than the structure's, or a column table pointing past its row, is a broken table.
  std::vector<double> d = {1, 2, 3, 4};
  EXPECT_EQ(wv::w6vwvq(lumexa_test::context().einfo, st.known(), 1, 3, d, 1, fault), 1);
  EXPECT_EQ(fault, fault_codes::kWorkingVariableTables);
  Store broken(m, 7);
  broken.llainv[4] = 3;  // row 1's only column claims column 3
  fault = 0;
  EXPECT_EQ(wv::w6vwvq(lumexa_test::context().einfo, broken.known(), 1, 4, d, 1, fault), 1);
  EXPECT_EQ(fault, fault_codes::kWorkingVariableTables);
}

}  // namespace
