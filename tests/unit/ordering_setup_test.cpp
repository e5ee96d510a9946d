/*
 * Tests the setup steps of the equation ordering. w6veorb makes the initial placement and honours
 * the caller's bottom list. w6vxxi moves a vector from ordered positions back to equation order.
 * w6vmor makes an identity order with per-group first values, and w6vmetis reports a fatal
 * message. Each test builds its OrderPairs over a private word buffer through the Order helper.
 * The placement test draws its rows from a store in which only some sparse equations were started.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/state/fit_context.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace eh = error_handler_type;
using mme_test::StoreFixture;

namespace {

// Order pairs over their own words.
struct Order {
  std::vector<double> words;
  mme::OrderPairs pairs;
  // words is declared before pairs, so it is built first and pairs receives a pointer to an
  // already sized buffer of n + 1 words.
  explicit Order(int32_t n) : words(static_cast<std::size_t>(n) + 1, 0.0), pairs(words.data(), n) {}
  std::vector<int32_t> seconds(int32_t n) const {
    std::vector<int32_t> v;
    // Gathers second(p) for positions 1..n, the equation standing at each position, so a whole
    // order compares as one vector.
    for (int32_t p = 1; p <= n; ++p) v.push_back(pairs.second(p));
    return v;
  }
};

// n = 8, ndense = 3: rows 4, 6 and 8 started, 5 and 7 never started.
StoreFixture started_rows() {
  StoreFixture f(8, 3, 400);
  // Rows 1 to 3 are dense, and only rows 4, 6 and 8 get an entry. Rows 5 and 7 stay never started,
  // which is what sends them to the end of every expected order.
  for (int32_t e : {4, 6, 8}) mme::w6vlld(f.s.vals, f.s.links, f.s.count, f.s.head(e), e, 1.0);
  return f;
}

}  // namespace

TEST(OrderingSetup, InitialPlacementAndTheCallersList) {
  struct Case {
    std::string name;
    int32_t method;
    std::vector<int32_t> last;
    std::vector<int32_t> order;  // equation at positions 1..8
  };
  // In the expected orders, each listed equation swaps into the next bottom position after the
  // dense ones. For the list {8, 4}, 8 swaps with 4 to give 8, 6, 4, and then 4 swaps with 6 to
  // give 8, 4, 6. Never-started rows end as 7, 5 unless the method is a positive digit, which
  // gives 5, 7.
  const std::vector<Case> cases = {
      {"natural order", 0, {}, {1, 2, 3, 4, 6, 8, 7, 5}},
      {"negative method", -3, {}, {1, 2, 3, 4, 6, 8, 7, 5}},
      {"positive digit: never-started rows ascending", 11, {}, {1, 2, 3, 4, 6, 8, 5, 7}},
      {"caller's list to the bottom", 0, {8, 4}, {1, 2, 3, 8, 4, 6, 7, 5}},
      {"listed equation already at the bottom stays", 0, {4, 6}, {1, 2, 3, 4, 6, 8, 7, 5}},
      {"never-started, dense, repeated and foreign entries passed over", 0, {5, 2, 8, 8, 99, 0}, {1, 2, 3, 8, 6, 4, 7, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f = started_rows();
    Order o(8);
    int32_t fault = 0;
    mme::OrderingInput in;
    in.links = f.s.links;
    in.ndense = 3;
    in.n = 8;
    in.last_list = lumexa::View1<const int32_t>(c.last.data(), static_cast<int64_t>(c.last.size()));
    in.method = c.method;
    mme::OrderingWork none;  // not reached: these rows are all short or never started
    mme::w6veorb(in, none, o.pairs, fault);
    EXPECT_EQ(fault, 0);
    EXPECT_EQ(o.seconds(8), c.order);
    for (int32_t p = 1; p <= 8; ++p) EXPECT_EQ(o.pairs.first(o.pairs.second(p)), p) << p;  // a permutation and its inverse
  }
}

TEST(OrderingSetup, BackToAssemblyOrder) {
  Order o(5);
  const int32_t at[] = {1, 4, 2, 5, 3};  // equation at each position
  for (int32_t p = 1; p <= 5; ++p) o.pairs.set(p, 0, at[p - 1]);
  std::vector<double> v{10.0, 4.0, 2.0, 5.0, 3.0};  // held in the new order: v(p) belongs to at[p]
  std::vector<double> scratch(5, -1.0);
  mme::w6vxxi(lumexa::View1<double>(v.data(), 5), lumexa::View1<double>(scratch.data(), 5), o.pairs, 5);
  // Position 2 holds 4.0 and equation 4 stands there, so 4.0 lands at index 3. The value at
  // position 3 goes to equation 2, and so on for the rest.
  EXPECT_EQ(v, (std::vector<double>{10.0, 2.0, 3.0, 4.0, 5.0}));
  // One equation: nothing changes.
  std::vector<double> one{7.0};
  // With n = 1 only the first element is read and written, although pairs still holds the order of
  // five.
  mme::w6vxxi(lumexa::View1<double>(one.data(), 1), lumexa::View1<double>(scratch.data(), 5), o.pairs, 1);
  EXPECT_EQ(one[0], 7.0);
}

TEST(OrderingSetup, IdentityOrderByGroups) {
  Order o(6);
  const std::vector<int32_t> count{2, 3}, code{0, -999};
  mme::w6vmor(2, lumexa::View1<const int32_t>(count.data(), 2), o.pairs, lumexa::View1<const int32_t>(code.data(), 2));
  const int32_t first[] = {0, 1, 1, -2, -2, -2};
  for (int32_t p = 1; p <= 6; ++p) {
    EXPECT_EQ(o.pairs.first(p), first[p - 1]) << p;
    EXPECT_EQ(o.pairs.second(p), p);
  }
}

TEST(OrderingSetup, ExternalMethodIsFatal) {
  lumexa_test::context().einfo = eh::error_handler();
  mme::w6vmetis(lumexa_test::context().einfo);
  ASSERT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  EXPECT_EQ(lumexa_test::context().einfo.text(1), "MeTis routines not available");
  EXPECT_EQ(lumexa_test::context().einfo.type(1), 999);
  EXPECT_EQ(lumexa_test::context().einfo.routine(1), "W6VMETIS");
  lumexa_test::context().einfo = eh::error_handler();
}
