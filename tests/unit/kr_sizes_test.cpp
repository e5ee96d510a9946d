// Sizes of the Kenward-Roger areas: counted in 64 bits, so a large dense block is held to the
// workspace instead of wrapping around 32 bits into a small or negative request.
#include <cstdint>

#include <gtest/gtest.h>

#include "engine/inference/kr_work_matrix.h"

namespace {

TEST(KrSizes, AreaIsTwoFPlusBlocksOfThePackedDenseBlock) {
  // 2f + (ngamma - f + 3) d(d+1)/2, written out for small and for 32-bit-overflowing orders.
  EXPECT_EQ(inference::kr_area_words(4, 2, 5), 4 + 5 * 15);
  EXPECT_EQ(inference::kr_area_words(2, 2, 20001), 4 + int64_t{3} * 20001 * 20002 / 2);
  EXPECT_EQ(inference::kr_area_words(2, 2, 300001), 4 + int64_t{3} * 300001 * 300002 / 2);
  EXPECT_EQ(inference::kr_area_words(1, 5, 10), 10);  // no blocks: the 2f words alone
  EXPECT_EQ(inference::kr_area_words(int64_t{1} << 40, 0, int64_t{1} << 30), int64_t{1} << 62);
}

TEST(KrSizes, PassWordsAndTheWorkspaceBound) {
  EXPECT_EQ(inference::kr_pass_words(100, 10), 90 * 10 + 55);
  EXPECT_EQ(inference::kr_pass_words(0, 3), 0);
  EXPECT_TRUE(inference::kr_within_workspace(2000000, 2000000));
  EXPECT_FALSE(inference::kr_within_workspace(2000001, 2000000));
  EXPECT_FALSE(inference::kr_within_workspace(1, -5));
}

}  // namespace
