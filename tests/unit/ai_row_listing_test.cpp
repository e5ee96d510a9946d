// The AI matrix row of the iteration's listing: the whole row of a packed symmetric matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ai/ai_row_listing.h"
#include "engine/model/text/diagnostic_output.h"

namespace {

TEST(AiRowListing, RowOfThePackedMatrixAndItsLine) {
  // A(k, l) = 10 k + l for k <= l, packed by columns of the upper triangle.
  const int32_t n = 4;
  std::vector<double> packed;
  for (int32_t l = 1; l <= n; ++l)
    for (int32_t k = 1; k <= l; ++k) packed.push_back(10.0 * k + l);
  const lumexa::View1<const double> p(packed.data(), static_cast<int64_t>(packed.size()));
  std::vector<double> row(n, -1.0);
  const lumexa::View1<double> r(row.data(), n);
  for (int32_t i = 1; i <= n; ++i) {
    ASSERT_TRUE(ai::packed_row(p, n, i, r));
    for (int32_t j = 1; j <= n; ++j) {
      const int32_t k = std::min(i, j), l = std::max(i, j);
      EXPECT_EQ(row[static_cast<std::size_t>(j - 1)], 10.0 * k + l) << i << ' ' << j;
    }
  }
  lumexa::DiagnosticCapture capture;
  ai::w6vitr_write_row(3, p, n, r);
  EXPECT_EQ(capture.text(), " Y row 3\n 13 23 33 34\n");
  capture.clear();
  EXPECT_FALSE(ai::packed_row(p, n, 5, r));
  ai::w6vitr_write_row(5, p, n, r);
  EXPECT_EQ(capture.text(), " Y row 5\n");
}

}  // namespace
