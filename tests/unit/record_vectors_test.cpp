/*
 * Checks that both zero-fill routines, one taking a 32-bit count and one a 64-bit count, zero only
 * the first n of six elements.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/fit/record_vectors.h"

namespace {

TEST(RecordVectors, ZeroFillsOnlyTheFirstN) {
  for (int64_t n : {-3, 0, 1, 4, 6, 9}) {
    std::vector<double> a(6, 7.0), b(6, 7.0);
    record_vectors::w6vzro(lumexa::View1<double>(a.data(), 6), static_cast<int32_t>(n));
    record_vectors::w6vzr8(lumexa::View1<double>(b.data(), 6), n);
    for (int64_t i = 0; i < 6; ++i) {
      // For n = 9 all six become 0.0; for n = -3 or 0 all stay 7.0.
      const double want = i < n ? 0.0 : 7.0;
      EXPECT_EQ(a[i], want) << n << " " << i;
      EXPECT_EQ(b[i], want) << n << " " << i;
    }
  }
}

}  // namespace
