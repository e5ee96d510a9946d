#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/model/arrays/unfilled_vector.h"

namespace {

TEST(UnfilledVector, GrowingWithinItsBlockLeavesTheOldContentsInPlace) {
  // Shrunk and grown again inside its capacity, the elements it takes back are not written: they
  // still hold what was there (a std::vector writes zeros over them).
  lumexa::UnfilledVector<double> v;
  v.reserve(64);
  v.assign(64, -2.5);
  const double* block = v.data();
  v.resize(3);
  v.resize(64);
  ASSERT_EQ(v.data(), block);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], -2.5) << i;
}

TEST(UnfilledVector, ValuesGivenAreStillWritten) {
  lumexa::UnfilledVector<int32_t> v(5, 7);
  v.resize(8, 9);
  v.push_back(4);
  const std::vector<int32_t> want = {7, 7, 7, 7, 7, 9, 9, 9, 4};
  ASSERT_EQ(v.size(), want.size());
  EXPECT_EQ(std::memcmp(v.data(), want.data(), want.size() * sizeof(int32_t)), 0);
  lumexa::UnfilledVector<int32_t> w;
  w.swap(v);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(w.back(), 4);
}

}  // namespace
