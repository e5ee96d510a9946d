// Term capture at the term boundaries of the dense block: the term-pair table against ranks of
// the design columns computed directly.
#include "engine/equations/term_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "inference_fixture.h"

namespace {

using inference_test::Matrix;

struct Absorbed {
  std::vector<int32_t> table;  // T, column-major, n x n (+ spare words)
  int32_t boundary = -1;
  int32_t calls = 0;
};

// Eliminates the dense block of m from its last equation to the second with the absorbers'
// pivot tolerances and their contract with w6vkam2 (set-up, one call whenever the equation about
// to be eliminated is the boundary, a last call at boundary 1).
Absorbed absorb(Matrix m, const std::vector<int32_t>& counts, int64_t table_words = -1, int64_t scratch_words = 64) {
  const int32_t nd = m.n;
  const int32_t nterms = static_cast<int32_t>(counts.size());
  std::vector<double> a;
  for (int32_t i = 1; i <= nd; ++i)
    for (int32_t j = 1; j <= i; ++j) a.push_back(m(i, j));
  const double t0 = 1e-9;
  std::vector<double> tol(static_cast<std::size_t>(nd), 0.0);
  for (int32_t i = 2; i <= nd; ++i) tol[static_cast<std::size_t>(i - 1)] = std::max(t0, t0 * std::fabs(m(i, i)));
  Absorbed out;
  out.table.assign(static_cast<std::size_t>(table_words >= 0 ? table_words : nterms * nterms + 2), -9);
  out.table[0] = inference::kPairTableUnformed;
  std::vector<double> scratch(static_cast<std::size_t>(scratch_words), 0.0);

  int32_t e = 1 + std::accumulate(counts.begin(), counts.end(), 0);
  int32_t t = nterms;
  if (t >= 1 && counts[static_cast<std::size_t>(t - 1)] == 0) --t;
  for (int64_t k = 0; k < std::min<int64_t>(static_cast<int64_t>(t) * t, static_cast<int64_t>(out.table.size())); ++k)
    out.table[static_cast<std::size_t>(k)] = 0;
  if (out.table.size() >= 2) out.table[1] = t;

  lumexa::View1<const double> dense(a.data(), static_cast<int64_t>(a.size()));
  lumexa::View1<int32_t> pairs(out.table.data(), static_cast<int64_t>(out.table.size()));
  lumexa::View1<double> s(scratch.data(), static_cast<int64_t>(scratch.size()));
  lumexa::View1<const int32_t> c(counts.data(), nterms);
  lumexa::View1<const double> tv(tol.data(), nd);
  auto A = [&](int64_t i, int64_t j) -> double& { return a[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]; };
  for (int32_t i = nd; i >= 2; --i) {
    if (i == e) {
      inference::w6vkam2(dense, pairs, s, e, t, c, tv);
      ++out.calls;
    }
    const double d = A(i, i);
    double& ti = tol[static_cast<std::size_t>(i - 1)];
    if (!(std::fabs(d) > ti)) {
      ti = 0.0;
      continue;
    }
    ti = 1.0 / d;
    for (int32_t r = 1; r < i; ++r)
      for (int32_t q = 1; q <= r; ++q) A(r, q) -= A(i, r) * A(i, q) / d;
  }
  if (e == 1) {
    inference::w6vkam2(dense, pairs, s, e, t, c, tv);
    ++out.calls;
  }
  out.boundary = e;
  return out;
}

// Term j's rank once the columns of terms after k are absorbed: rank([X_j X_>k]) - rank(X_>k).
int expected_rank(const std::vector<std::vector<double>>& x, const std::vector<int32_t>& counts, int j, int k) {
  std::vector<int> later, own;
  int col = 0;
  for (int t = 1; t <= static_cast<int>(counts.size()); ++t)
    for (int q = 0; q < counts[static_cast<std::size_t>(t - 1)]; ++q, ++col) {
      if (t > k) later.push_back(col);
      if (t == j) own.push_back(col);
    }
  const int rows = static_cast<int>(x.size());
  std::vector<int> both = own;
  both.insert(both.end(), later.begin(), later.end());
  return inference_test::rank_of(inference_test::columns(x, both), rows, static_cast<int>(both.size())) -
         inference_test::rank_of(inference_test::columns(x, later), rows, static_cast<int>(later.size()));
}

struct Case {
  std::string name;
  std::vector<int32_t> counts;         // per term, in equation order
  std::vector<std::vector<double>> x;  // records x equations 2..
};

std::vector<double> response(int rows) {
  std::vector<double> y;
  for (int r = 0; r < rows; ++r) y.push_back(std::sin(1.0 + r) * 3.0 + r);
  return y;
}

std::vector<Case> cases() {
  // Levels of A and B over 8 records; x a covariate.
  const int a[8] = {1, 1, 1, 1, 2, 2, 2, 2};
  const int b[8] = {1, 1, 2, 2, 1, 1, 2, 2};
  const int bc[8] = {1, 1, 1, 2, 2, 2, 2, 2};  // B partly confounded with A
  const double x[8] = {0.5, 1.5, -1.0, 2.0, 3.5, 0.25, -2.0, 1.0};
  std::vector<Case> out;
  Case one{"one term", {3}, {}};
  for (int r = 0; r < 8; ++r) one.x.push_back({1.0, x[r], x[r] * x[r]});
  out.push_back(one);
  Case same{"identical factors", {2, 2}, {}};
  for (int r = 0; r < 8; ++r)
    same.x.push_back({a[r] == 1 ? 1.0 : 0.0, a[r] == 2 ? 1.0 : 0.0, a[r] == 1 ? 1.0 : 0.0, a[r] == 2 ? 1.0 : 0.0});
  out.push_back(same);
  Case partly{"partly confounded", {2, 2}, {}};
  for (int r = 0; r < 8; ++r)
    partly.x.push_back({a[r] == 1 ? 1.0 : 0.0, a[r] == 2 ? 1.0 : 0.0, bc[r] == 1 ? 1.0 : 0.0, bc[r] == 2 ? 1.0 : 0.0});
  out.push_back(partly);
  Case three{"A:B, B, A, mu", {4, 2, 2, 1}, {}};
  for (int r = 0; r < 8; ++r) {
    std::vector<double> row;
    for (int l = 1; l <= 4; ++l) row.push_back((a[r] - 1) * 2 + b[r] == l ? 1.0 : 0.0);
    for (int l = 1; l <= 2; ++l) row.push_back(b[r] == l ? 1.0 : 0.0);
    for (int l = 1; l <= 2; ++l) row.push_back(a[r] == l ? 1.0 : 0.0);
    row.push_back(1.0);
    three.x.push_back(row);
  }
  out.push_back(three);
  Case empty{"empty middle term", {2, 0, 1, 1}, {}};
  for (int r = 0; r < 8; ++r) empty.x.push_back({a[r] == 1 ? 1.0 : 0.0, a[r] == 2 ? 1.0 : 0.0, x[r], 1.0});
  out.push_back(empty);
  Case swallowed{"term wholly inside a later one", {1, 1, 2}, {}};
  for (int r = 0; r < 8; ++r)
    swallowed.x.push_back({x[r], a[r] == 1 ? 1.0 : 0.0, a[r] == 1 ? 1.0 : 0.0, a[r] == 2 ? 1.0 : 0.0});
  out.push_back(swallowed);
  return out;
}

TEST(TermCapture, PairTableMatchesRanksOfTheDesign) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Matrix m = inference_test::cross_products(response(static_cast<int>(c.x.size())), c.x);
    const Absorbed out = absorb(m, c.counts);
    EXPECT_EQ(out.boundary, 0);
    const int n = static_cast<int>(c.counts.size());
    const int top = c.counts.back() == 0 ? n - 1 : n;
    ASSERT_EQ(out.table[1], top);
    auto T = [&](int j, int k) { return out.table[static_cast<std::size_t>((k - 1) * top + j - 1)]; };
    for (int k = 1; k <= top; ++k)
      for (int j = 1; j <= k; ++j) {
        if (j == 2 && k == 1) continue;
        EXPECT_EQ(T(j, k), expected_rank(c.x, c.counts, j, k)) << "T(" << j << "," << k << ")";
      }
  }
}

TEST(TermCapture, ConfoundedPairKeepsFullRankOnlyBeforeAbsorption) {
  const Case c = cases()[2];
  const Absorbed out = absorb(inference_test::cross_products(response(8), c.x), c.counts);
  // Column-major 2 x 2: T(1,1), T(2,1) = n, T(1,2), T(2,2).
  EXPECT_EQ(out.table[2], 2);  // A with B still present
  EXPECT_EQ(out.table[0], 1);  // A after B: one level difference is left
  EXPECT_EQ(out.table[3], 2);
  const Absorbed same = absorb(inference_test::cross_products(response(8), cases()[1].x), cases()[1].counts);
  EXPECT_EQ(same.table[2], 2);
  EXPECT_EQ(same.table[0], 0);
}

TEST(TermCapture, OneTermMovesTheBoundaryThenRecordsItsRankAtTheResponse) {
  const Matrix m = inference_test::cross_products(response(8), cases()[0].x);
  std::vector<double> a;
  for (int32_t i = 1; i <= m.n; ++i)
    for (int32_t j = 1; j <= i; ++j) a.push_back(m(i, j));
  std::vector<int32_t> table{0, 1, -9};
  std::vector<double> scratch(8, 0.0);
  std::vector<int32_t> counts{3};
  std::vector<double> tol{0.0, 1.0, 1.0, 1.0};
  int32_t e = 4, t = 1;
  lumexa::View1<const double> dense(a.data(), static_cast<int64_t>(a.size()));
  lumexa::View1<int32_t> pairs(table.data(), 3);
  lumexa::View1<double> s(scratch.data(), 8);
  lumexa::View1<const int32_t> cv(counts.data(), 1);
  lumexa::View1<const double> tv(tol.data(), 4);
  inference::w6vkam2(dense, pairs, s, e, t, cv, tv);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(table, (std::vector<int32_t>{0, 1, -9}));
  tol[2] = 0.0;  // one of the three found singular in the absorption
  inference::w6vkam2(dense, pairs, s, e, t, cv, tv);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(table[0], 2);
}

TEST(TermCapture, NoRoomLeavesTheTableMarkedUnformed) {
  const Case c = cases()[3];
  const Matrix m = inference_test::cross_products(response(8), c.x);
  // The scratch cannot hold the 4-equation block of A:B; the table holds 4 x 4 entries.
  const Absorbed small_scratch = absorb(m, c.counts, -1, 5);
  EXPECT_EQ(small_scratch.table[0], inference::kPairTableUnformed);
  EXPECT_EQ(small_scratch.boundary, 0);
  EXPECT_EQ(small_scratch.calls, 5);
  // A table shorter than n x n.
  const Absorbed small_table = absorb(m, c.counts, 10);
  EXPECT_EQ(small_table.table[0], inference::kPairTableUnformed);
  EXPECT_EQ(small_table.boundary, 0);
}

}  // namespace
