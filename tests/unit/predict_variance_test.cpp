// Prediction variances: the estimability of design rows, the reduction of rows against an inverse,
// the SEDs of a table and the set-list comma.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "engine/predict/prediction_work.h"

namespace {

using predict_arrays::design_row;
using predict_arrays::kUnusable;

design_row row_of(std::vector<std::pair<int32_t, double>> entries) {
  design_row r;
  for (const auto& [e, v] : entries) r.add(e, v);
  return r;
}

// X'X (column major) of a design whose columns follow equations 2, 3, ...
std::vector<double> cross(const std::vector<std::vector<double>>& x) {
  const std::size_t p = x.front().size();
  std::vector<double> a(p * p, 0.0);
  for (const auto& r : x)
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) a[j * p + i] += r[i] * r[j];
  return a;
}

TEST(PredictRows, AddKeepsEquationsAscendingAndMerges) {
  design_row r = row_of({{7, 1.0}, {3, 0.5}, {5, 2.0}, {3, 0.25}, {9, 0.0}});
  EXPECT_EQ(r.eq, (std::vector<int32_t>{3, 5, 7, 9}));
  EXPECT_EQ(r.val, (std::vector<double>{0.75, 2.0, 1.0, 0.0}));
}

// Intercept, A (3 levels), B (2 levels), A:B (6 cells) over eight records of a 3 x 2 layout with
// cell (3, 2) missing. Columns: mu, A1..A3, B1, B2, A1B1, A1B2, A2B1, A2B2, A3B1, A3B2.
std::vector<std::vector<double>> two_factor_design() {
  std::vector<std::vector<double>> x;
  const int cells[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {1, 1}, {2, 2}, {3, 1}};
  for (const auto& c : cells) {
    std::vector<double> r(12, 0.0);
    r[0] = 1;
    r[static_cast<std::size_t>(c[0])] = 1;
    r[static_cast<std::size_t>(3 + c[1])] = 1;
    r[static_cast<std::size_t>(5 + (c[0] - 1) * 2 + c[1])] = 1;
    x.push_back(r);
  }
  return x;
}

design_row cell_row(int a, int b) {
  return row_of({{2, 1.0}, {2 + a, 1.0}, {5 + b, 1.0}, {7 + (a - 1) * 2 + b, 1.0}});
}

TEST(PredictEstimability, OverParameterisedTwoFactorTable) {
  const auto es = predict_arrays::null_space(12, cross(two_factor_design()));
  // mu spans A3 once A1, A2 are in, and B2 likewise; five present cells leave room for one
  // interaction column beyond the four main-effect ones, so every later column goes, the empty
  // A3B2 among them.
  EXPECT_EQ(es.singular, (std::vector<int32_t>{4, 6, 8, 9, 10, 11, 12}));
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 2; ++b)
      EXPECT_EQ(predict_arrays::estimable(es, cell_row(a, b)), !(a == 3 && b == 2)) << a << "," << b;
  // The mean over B at A = 3 needs the empty cell; the mean over A at B = 1 does not.
  design_row a3 = row_of({{2, 1.0}, {5, 1.0}, {6, 0.5}, {7, 0.5}, {12, 0.5}, {13, 0.5}});
  design_row b1 = row_of({{2, 1.0}, {3, 1.0 / 3}, {4, 1.0 / 3}, {5, 1.0 / 3}, {6, 1.0}, {8, 1.0 / 3},
                          {10, 1.0 / 3}, {12, 1.0 / 3}});
  EXPECT_FALSE(predict_arrays::estimable(es, a3));
  EXPECT_TRUE(predict_arrays::estimable(es, b1));
  // Random equations beyond the fixed block do not enter the test.
  design_row with_random = cell_row(1, 1);
  with_random.add(40, 1.0);
  EXPECT_TRUE(predict_arrays::estimable(es, with_random));
}

TEST(PredictEstimability, FullRankDesignHasNoSingularEquation) {
  const auto es = predict_arrays::null_space(2, cross({{1, 0.5}, {1, -1.0}, {1, 2.0}}));
  EXPECT_TRUE(es.singular.empty());
  EXPECT_TRUE(predict_arrays::estimable(es, row_of({{2, 1.0}, {3, 123.0}})));
}

TEST(PredictEstimability, GeneralisedInverseOnTheNonSingularEquations) {
  // Columns 1, x and 2 x (column 1): the third is singular.
  const std::vector<double> xtx = cross({{1, 0, 2}, {1, 1, 2}, {1, 2, 2}});
  const auto es = predict_arrays::null_space(3, xtx);
  ASSERT_EQ(es.singular, (std::vector<int32_t>{3}));
  const std::vector<double> g = predict_arrays::fixed_ginverse(es, xtx);
  // [[3, 3], [3, 5]] inverted: [[5, -3], [-3, 3]] / 6.
  const std::vector<double> want = {5.0 / 6, -0.5, 0, -0.5, 0.5, 0, 0, 0, 0};
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], want[i], 1e-14) << i;
}

// Two cells and their sum row reduced against a known inverse: values, variances of the cells and
// of their sum, scaled.
TEST(PredictReduction, VariancesOnlyWithSumRow) {
  predict_arrays::predict_s ps;
  ps.ncells = 2;
  ps.rows = {row_of({{2, 1.0}, {3, 1.0}}), row_of({{2, 1.0}, {4, 0.5}}),
             row_of({{2, 2.0}, {3, 1.0}, {4, 0.5}})};
  const std::map<std::pair<int32_t, int32_t>, double> ci = {
      {{2, 2}, 2.0}, {{3, 2}, -1.0}, {{3, 3}, 3.0}, {{4, 2}, 0.5}, {{4, 3}, 0.25}, {{4, 4}, 4.0}};
  auto element = [&](int32_t a, int32_t b, double& v) {
    if (a < b) std::swap(a, b);
    auto it = ci.find({a, b});
    v = it == ci.end() ? 0.0 : it->second;
    return it != ci.end();
  };
  const std::vector<double> soln = {0.0, 10.0, 1.5, -2.0};
  const auto es = predict_arrays::null_space(3, cross({{1, 1, 0}, {1, 0, 1}, {1, 0, 0}}));
  ASSERT_EQ(predict_arrays::w6vpra(ps, es, lumexa::View1<const double>(soln.data(), 4), element, 2.0), 0);
  EXPECT_DOUBLE_EQ(ps.pv[0], 11.5);
  EXPECT_DOUBLE_EQ(ps.pv[1], 9.0);
  EXPECT_DOUBLE_EQ(ps.pv[2], 20.5);
  // l1 C l1 = 2 - 2 + 3 = 3; l2 C l2 = 2 + 0.5 + 1 = 3.5; the sum row (2, 1, .5):
  // 8 + 3 + 1 - 4 + 1 + 0.25 = 9.25 (= 3 + 3.5 + 2 x 1.375); all times 2.
  EXPECT_DOUBLE_EQ(ps.vb[0], 6.0);
  EXPECT_DOUBLE_EQ(ps.vb[1], 7.0);
  EXPECT_DOUBLE_EQ(ps.vb[2], 18.5);
  EXPECT_EQ(ps.status, (std::vector<int32_t>{1, 1, 1}));
}

TEST(PredictReduction, MissingInverseElementIsReported) {
  predict_arrays::predict_s ps;
  ps.ncells = 1;
  ps.request = 1;
  ps.rows = {row_of({{2, 1.0}, {9, 1.0}})};
  auto element = [](int32_t a, int32_t b, double& v) {
    v = 1.0;
    return a == b;
  };
  const std::vector<double> soln(9, 1.0);
  const auto es = predict_arrays::null_space(1, {1.0});
  EXPECT_EQ(predict_arrays::w6vpra(ps, es, lumexa::View1<const double>(soln.data(), 9), element, 1.0), 1);
}

TEST(PredictSed, TableCases) {
  struct Case {
    const char* what;
    std::vector<double> packed;
    std::vector<int32_t> status;
    int32_t request;
    std::vector<double> out;
    double min, mean, max;
  };
  const double r7 = std::sqrt(7.0);
  const std::vector<Case> cases = {
      {"variances 4 and 9, covariance 3, SEDs", {4, 3, 9}, {1, 1}, 2, {r7}, r7, r7, r7},
      {"variance matrix only; avsed still formed", {4, 3, 9}, {1, 1}, 1, {4, 3, 9}, r7, r7, r7},
      {"both: the matrix first", {4, 3, 9}, {1, 1}, 3, {4, 3, 9, r7}, r7, r7, r7},
      // Cell 2 of 3 not estimable: its matrix row and SED row are 1e37; in row 3 its SED is 0
      // and stays out of the summary.
      {"non-estimable middle cell", {1, 0, 2, 0.5, 0, 3}, {1, -1, 1}, 3,
       {1, kUnusable, kUnusable, 0.5, 0, 3, kUnusable, 1.7320508075688772, 0.0}, 1.7320508075688772,
       1.7320508075688772, 1.7320508075688772},
      // A negative squared difference (rounding, or an indefinite block): its magnitude is taken.
      {"negative square", {1, 1.5, 1}, {1, 1}, 2, {1.0}, 1.0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    std::vector<double> out;
    double avsed[4] = {kUnusable, kUnusable, kUnusable, kUnusable};
    predict_arrays::w6vsed(c.packed, c.status, static_cast<int32_t>(c.status.size()), c.request, out, avsed);
    ASSERT_EQ(out.size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-12 * (1 + std::fabs(c.out[i]))) << c.what << " " << i;
    EXPECT_NEAR(avsed[1], c.min, 1e-12) << c.what;
    EXPECT_NEAR(avsed[2], c.mean, 1e-12) << c.what;
    EXPECT_NEAR(avsed[3], c.max, 1e-12) << c.what;
    EXPECT_EQ(avsed[0], kUnusable) << c.what;
  }
  // One estimable cell: no pair counts and the summary keeps its presets.
  std::vector<double> out;
  double avsed[4] = {kUnusable, kUnusable, kUnusable, kUnusable};
  predict_arrays::w6vsed({4, 3, 9}, {1, -1}, 2, 2, out, avsed);
  EXPECT_EQ(out, (std::vector<double>{kUnusable}));
  EXPECT_EQ(avsed[2], kUnusable);
}

TEST(PredictHeading, DelcomDropsOnlyATrailingComma) {
  std::string a = "A,B,";
  predict_arrays::delcom(a, a.size());
  EXPECT_EQ(a, "A,B ");
  std::string b = "A,B";
  predict_arrays::delcom(b, b.size());
  EXPECT_EQ(b, "A,B");
}

}  // namespace
