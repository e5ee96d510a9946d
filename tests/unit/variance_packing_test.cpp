// Packing of user-written variance matrices into the engine's buffer.
#include "interface/variance_packing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lumexa::rside::variance_packing::Element;
using lumexa::rside::variance_packing::pack_element;
using lumexa::rside::variance_packing::Shape;

// Holds what pack_all gathers: the buffer, the two form codes and the running position that
// pack_element updates, and the first error text. The error stays empty while every element packs.
struct Packed {
  std::vector<double> buffer;
  int form[2] = {0, 0};
  int64_t pos = 0;
  std::string error;
};

// Packs the elements one after another into a buffer with room for nparam + 1 blocks; the buffer
// carries two guard values behind that room.
Packed pack_all(const std::vector<Element>& elements, int order, int sign) {
  Packed p;
  // Each element gets one packed upper triangle of order × (order + 1) / 2 values. For example,
  // two order-2 elements give room 6 and a buffer of 8, whose last two slots hold -777 as guards.
  const int64_t room = static_cast<int64_t>(elements.size()) * order * (order + 1) / 2;
  p.buffer.assign(static_cast<std::size_t>(room) + 2, -777.0);
  // Packing stops at the first error. The element index is passed starting from 0, while messages
  // count from 1, as the malformed cases show.
  for (std::size_t i = 0; i < elements.size() && p.error.empty(); ++i)
    p.error = pack_element(elements[i], static_cast<int>(i), order, sign, "myfun", p.buffer.data(), room, p.pos, p.form);
  return p;
}

const std::vector<double> kIdentity2 = {1, 0, 0, 1};
const std::vector<double> kCorr2 = {1, 0.5, 0.5, 1};

TEST(VariancePacking, DenseMatricesArePackedUpperTriangleByColumns) {
  const Packed p = pack_all({{Shape::dense, kIdentity2.data(), 2, 2}, {Shape::dense, kCorr2.data(), 2, 2}}, 2, 1);
  ASSERT_EQ(p.error, "");
  // By columns, the upper triangle of each 2 x 2 is (1,1), (1,2), (2,2): the identity gives 1, 0,
  // 1 and the correlation gives 1, 0.5, 1.
  EXPECT_EQ(std::vector<double>(p.buffer.begin(), p.buffer.begin() + 6), (std::vector<double>{1, 0, 1, 1, 0.5, 1}));
  EXPECT_EQ(p.form[0], 9);
  EXPECT_EQ(p.form[1], 0);
  EXPECT_EQ(p.buffer[6], -777.0);
}

TEST(VariancePacking, InverseFlipsTheSignOfDerivativesOnly) {
  const Packed p = pack_all({{Shape::dense, kIdentity2.data(), 2, 2}, {Shape::dense, kCorr2.data(), 2, 2}}, 2, -1);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(std::vector<double>(p.buffer.begin(), p.buffer.begin() + 6),
            (std::vector<double>{1, 0, 1, -1, -0.5, -1}));
  EXPECT_EQ(p.form[0], 9);
  EXPECT_EQ(p.form[1], -1);
}

TEST(VariancePacking, TripletFillsAZeroedBlock) {
  // rows (1, 1, 2.0) and (2, 1, 0.3), column-major as R stores a 2 x 3 matrix
  const std::vector<double> triplet = {1, 2, 1, 1, 2.0, 0.3};
  const std::vector<double> diag = {1, 1};
  const Packed p = pack_all({{Shape::triplet, triplet.data(), 2, 3}, {Shape::vector, diag.data(), 2, 1}}, 2, 1);
  ASSERT_EQ(p.error, "");
  // The triplet writes 2.0 at (1,1) and 0.3 at (2,1), which lands in the (1,2) slot of the packed
  // triangle. (2,2) stays at the zero the block was cleared to.
  EXPECT_EQ(std::vector<double>(p.buffer.begin(), p.buffer.begin() + 3), (std::vector<double>{2.0, 0.3, 0.0}));
  EXPECT_EQ(p.pos, 5);  // the diagonal occupies order values
}

TEST(VariancePacking, DiagonalVectorsTakeFormEight) {
  const std::vector<double> d1 = {2, 3}, d2 = {1, 0};
  for (int sign : {1, -1}) {
    // Each vector takes order slots, so two give pos 4. The second vector's first value sits at
    // buffer[2] with the sign applied.
    const Packed p = pack_all({{Shape::vector, d1.data(), 2, 1}, {Shape::vector, d2.data(), 2, 1}}, 2, sign);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.form[0], 8);
    EXPECT_EQ(p.form[1], 2 * sign);
    EXPECT_EQ(p.pos, 4);
    EXPECT_EQ(p.buffer[2], 1.0 * (sign < 0 ? -1 : 1));
  }
}

TEST(VariancePacking, MalformedElementsAreRejectedWithoutWritingPastTheirRoom) {
  // With one order-2 element the room is 3, so buffer[3] and buffer[4] are the guards and must
  // keep -777 whichever check rejects the element.
  const std::vector<double> big(9, 1.0);
  const std::vector<double> long_vector(4, 1.0);
  const std::vector<double> bad_triplet = {3, 1, 5.0};  // row 3 of an order-2 structure
  struct Case {
    const char* what;
    Element element;
    std::string error;
  };
  const Case cases[] = {
      {"dense of the wrong order", {Shape::dense, big.data(), 3, 3}, "Structure mismatch: 3 2\n"},
      {"vector longer than a packed block",
       {Shape::vector, long_vector.data(), 4, 1},
       "Element 1 returned by myfun does not fit a structure of order 2.\n"},
      {"triplet beyond the block",
       {Shape::triplet, bad_triplet.data(), 1, 3},
       "Element 1 returned by myfun does not fit a structure of order 2.\n"},
  };
  for (const Case& c : cases) {
    const Packed p = pack_all({c.element}, 2, 1);
    EXPECT_EQ(p.error, c.error) << c.what;
    EXPECT_EQ(p.buffer[3], -777.0) << c.what;
    EXPECT_EQ(p.buffer[4], -777.0) << c.what;
  }
}

}  // namespace
