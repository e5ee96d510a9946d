// The linear predictor and the design matrix in compressed rows.
#include "engine/inference/linear_predictor.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "inference_fixture.h"
#include "inference_records.h"

namespace {

// kMv is the missing-value code; in each record the first pair is the response on equation 1, and
// the rest are design coefficients.
constexpr double kMv = -1e-37;
using Records = std::vector<std::vector<std::pair<int32_t, double>>>;

const Records kRecords = {
    {{1, 10.0}, {2, 1.0}, {5, 0.5}}, {{1, kMv}, {2, 1.0}, {4, 1.0}}, {{1, 7.25}, {2, 1.0}, {3, 2.0}, {6, 1.0}}};

TEST(LinearPredictor, ResponseLessResidual) {
  inference_test::DesignWork design(kRecords);
  lumexa::OwnedArray1<double> lp;
  lp.allocate(1, 3, -4.0);
  lumexa::OwnedArray2<double> resid;
  resid.allocate(3, 4, 0.0);
  resid(1, 1) = 1.5;
  resid(2, 1) = 0.3;
  resid(3, 1) = -0.75;
  // The predictor is the response minus column 1 of the residual: record 1 gives 10.0 - 1.5 = 8.5
  // and record 3 gives 7.25 + 0.75 = 8.0. Record 2's response equals kMv, so both its predictor
  // and its residual get the missing code.
  inference::get_linear_predictor(lp, resid, 3, design.view(), kMv);
  EXPECT_EQ(lp(1), 8.5);
  EXPECT_EQ(lp(2), kMv);
  EXPECT_EQ(resid(2, 1), kMv);
  EXPECT_EQ(lp(3), 8.0);
  EXPECT_EQ(resid(3, 1), -0.75);

  // With the flags of missing responses (a GLM, whose working variate replaced the response).
  lumexa::OwnedArray1<lumexa::Logical> flags;
  flags.adopt(std::vector<lumexa::Logical>{false, false, true});
  resid(2, 1) = 0.5;
  // With flags passed, the flag decides what counts as missing. Record 2's unflagged kMv response
  // is used as a number, giving kMv - 0.5. Flagged record 3 gets the missing code in both
  // predictor and residual.
  inference::get_linear_predictor(lp, resid, 3, design.view(), kMv, &flags);
  EXPECT_EQ(lp(2), kMv - 0.5);
  EXPECT_EQ(lp(3), kMv);
  EXPECT_EQ(resid(3, 1), kMv);

  // No records: nothing is written.
  lp.allocate(1, 3, -4.0);
  inference::get_linear_predictor(lp, resid, 0, design.view(), kMv);
  EXPECT_EQ(lp(1), -4.0);
}

TEST(DesignMatrix, CompressedRowsOfTheDesignStore) {
  inference_test::FitRecords f;
  f.c.design = true;
  inference_test::DesignWork design(kRecords);
  // Each row keeps every entry of its record, the response on column 1 included with its raw value
  // (kMv for record 2), so the offsets run 0, 3, 6, 10.
  inference::extract_design_matrix_into_rs(f.rs, design.view());
  const auto& d = f.rs.design;
  EXPECT_EQ(d.nrow, 3);
  EXPECT_EQ(d.nnz, 10);
  EXPECT_EQ(d.row_offset.storage(), (std::vector<int32_t>{0, 3, 6, 10}));
  EXPECT_EQ(d.col.storage(), (std::vector<int32_t>{1, 2, 5, 1, 2, 4, 1, 2, 3, 6}));
  EXPECT_EQ(d.val.storage(), (std::vector<double>{10.0, 1.0, 0.5, kMv, 1.0, 1.0, 7.25, 1.0, 2.0, 1.0}));
  EXPECT_TRUE(inference_test::messages().empty());
}

TEST(DesignMatrix, EmptyWhenNotRequestedOrWithoutRecords) {
  inference_test::FitRecords f;
  inference_test::DesignWork design(kRecords);
  f.rs.design.val.allocate(1, 2, 1.0);
  f.rs.design.nrow = 9;
  // With the design flag off, the earlier one-by-two values and nrow 9 are replaced by allocated
  // empty arrays and a zero row count.
  inference::extract_design_matrix_into_rs(f.rs, design.view());
  EXPECT_TRUE(f.rs.design.val.allocated() && f.rs.design.val.size() == 0);
  EXPECT_TRUE(f.rs.design.col.allocated() && f.rs.design.col.size() == 0);
  EXPECT_TRUE(f.rs.design.row_offset.allocated() && f.rs.design.row_offset.size() == 0);
  EXPECT_EQ(f.rs.design.nrow, 0);

  f.c.design = true;
  inference_test::DesignWork none(Records{});
  // Requested with no records, the offsets still hold their single leading zero.
  inference::extract_design_matrix_into_rs(f.rs, none.view());
  EXPECT_EQ(f.rs.design.row_offset.storage(), std::vector<int32_t>{0});
  EXPECT_EQ(f.rs.design.nrow, 0);
  EXPECT_EQ(f.rs.design.nnz, 0);
}

}  // namespace
