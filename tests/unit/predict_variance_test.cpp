// Prediction rows and variances: the sparse row's merge, the SEDs of a table and the set-list
// comma.
#include <gtest/gtest.h>

#include <cmath>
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

TEST(PredictRows, AddKeepsEquationsAscendingAndMerges) {
  design_row r = row_of({{7, 1.0}, {3, 0.5}, {5, 2.0}, {3, 0.25}, {9, 0.0}});
  EXPECT_EQ(r.eq, (std::vector<int32_t>{3, 5, 7, 9}));
  EXPECT_EQ(r.val, (std::vector<double>{0.75, 2.0, 1.0, 0.0}));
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
      // Cell 2 of 3 not estimable: its matrix row and SED row are 1e37, and so is its SED in row
      // 3, which stays out of the summary.
      {"non-estimable middle cell", {1, 0, 2, 0.5, 0, 3}, {1, -1, 1}, 3,
       {1, kUnusable, kUnusable, 0.5, 0, 3, kUnusable, 1.7320508075688772, kUnusable}, 1.7320508075688772,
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

// Back-transformation: values and half-difference SEs against R's plogis, pnorm and the inverse
// links evaluated at x - s and x + s (the numbers printed by R), with the cut-offs of the links.
TEST(PredictRetran, LinksAgainstRsInverseLinks) {
  struct Case {
    int32_t link;
    double x, s, value, se;
  };
  const Case cases[] = {
      {2, 0, 1, 0.5, -0.2310585786300049},
      {2, 15, 1, 0.99999969409777301, -5.256258007735326e-07},  // 15 itself goes through the formula
      {2, 1.3, 0.4, 0.78583498304255861, -0.074885480417554717},
      {2, -20, 3, 3e-07, 0},
      {2, 16, 3, 0.9999997, 0},
      {3, 0.3, 0.2, 0.61791142218895267, 0.07581731199849201},
      {3, 0.3, 1e37, 0.61791142218895267, 0.5},
      {4, -0.4, 0.3, 0.48845516631095842, 0.10199882807013727},
      {4, 5, 0.1, 0.99999488070570131, 7.4487409335923391e-06},  // taken as 2.5
      {5, 1.2, 0.1, 3.3201169227365472, 0.33256532183640553},
      {5, 40, 0.1, 0, 0},
      {6, 2, 0.5, 4, 2},
      {6, -1, 0.3, 0, 0.09},
      {7, 0.5, 0.1, 2, -0.41666666666666663},
      {1, 0.5, 0.1, 0, 0},
      {-1, 0.5, 0.1, 0, 0},
  };
  for (const Case& c : cases) {
    double value = -1.0, se = -1.0;
    predict_arrays::retran(c.link, c.x, c.s, value, se);
    EXPECT_NEAR(value, c.value, 1e-10 * (1 + std::fabs(c.value))) << c.link << " at " << c.x;
    EXPECT_NEAR(se, c.se, 1e-10 * (1 + std::fabs(c.se))) << c.link << " at " << c.x;
  }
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
