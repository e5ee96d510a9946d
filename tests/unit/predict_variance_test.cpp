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
