// The term-pair table the absorber leaves through its term-boundary calls, against the ranks of the
// design blocks worked out by hand.
#include <gtest/gtest.h>
#include "absorber_fixture.h"
#include "engine/equations/term_capture.h"
#include "inference_fixture.h"

// A + B (partly confounded) + x in the dense block, plus a sparse random term: the real absorber's
// term-pair table.
TEST(AbsorberCapture, PairTableFromTheAbsorber) {
  const int a[8] = {1, 1, 1, 1, 2, 2, 2, 2};
  const int bc[8] = {1, 1, 1, 2, 2, 2, 2, 2};
  const double x[8] = {0.5, 1.5, -1.0, 2.0, 3.5, 0.25, -2.0, 1.0};
  const int r[8] = {1, 2, 3, 1, 2, 3, 1, 2};
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  for (int k = 0; k < 8; ++k) {
    rows.push_back({a[k] == 1 ? 1.0 : 0.0, a[k] == 2 ? 1.0 : 0.0, bc[k] == 1 ? 1.0 : 0.0, bc[k] == 2 ? 1.0 : 0.0, x[k],
                    r[k] == 1 ? 1.0 : 0.0, r[k] == 2 ? 1.0 : 0.0, r[k] == 3 ? 1.0 : 0.0});
    y.push_back(std::sin(k + 1.0) + k);
  }
  const auto m = inference_test::cross_products(y, rows);
  mme_test::Full full(9);
  for (int i = 1; i <= 9; ++i)
    for (int j = 1; j <= 9; ++j) full(i, j) = m(i, j) + (i == j && i >= 7 ? 0.5 : 0.0);
  absorb_test::Absorb ab(9, 6, 4000, {2, 2, 1, 3});
  ab.wald.assign(20, -9);
  ab.wald[0] = inference::kPairTableUnformed;
  ab.bind();
  ASSERT_EQ(ab.absorb(full), 0);
  // n = 3 dense terms: T(1,1) T(2,1)=3 T(3,1) | T(1,2) T(2,2) . | T(1,3) T(2,3) T(3,3)
  EXPECT_EQ(ab.wald[1], 3);
  EXPECT_EQ(ab.wald[8], 1);  // T(3,3): x after the random term
  EXPECT_EQ(ab.wald[4], 2);  // T(2,2): B
  EXPECT_EQ(ab.wald[3], 2);  // T(1,2): A with B present
  EXPECT_EQ(ab.wald[0], 1);  // T(1,1): A after B
  EXPECT_EQ(ab.wald[6], 2);  // T(1,3)
  EXPECT_EQ(ab.wald[7], 2);  // T(2,3)
}
