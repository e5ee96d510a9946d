// The analysis order of the terms: initial order, grouping and size sort of the non-fixed part,
// the "dense" selection, the reversal of the fixed part and the user-order reordering. Each test
// builds a small term table by hand and states the order it must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/codes.h"
#include "engine/setup/equation_order.h"
#include "unit/setup_fixture.h"
#include "test_context.h"

namespace {

using inter_arrays::inter_s;

// One term as the tests write it into the table: flevel, nlev and hidden fill their own arrays,
// and inter(1, j) takes kind or flevel, so rows 2 to 4 of inter stay 0.
struct Entry {
  std::string name;
  int flevel = 1;
  int hidden = 0;
  std::string struc = {};  // the name when empty
  int kind = 0;       // the level count when 0
  int nlev = 1;
};

// An and() overlay is an entry whose inter(1, j) is factor_kind::kAnd and whose nlev is 0, while
// its flevel still holds its level count.
Entry overlay(const std::string& name, int flevel) { return Entry{name, flevel, 0, "", factor_kind::kAnd, 0}; }
// A hidden term keeps kind 0 and nlev 1, so inter(1, j) is its flevel, as for a visible term.
Entry hidden(const std::string& name, int flevel) { return Entry{name, flevel, 1}; }

// A table of the given entries (indices 1, 2, ... in order) whose order is `order` (names), the
// first `nfixo` of them fixed.
inter_s table(const std::vector<Entry>& entries, const std::vector<std::string>& order, int nfixo) {
  inter_s t;
  const int n = static_cast<int>(entries.size());
  t.nfact = n;
  // Only row 1 of inter is written below; the other rows stay 0 for every entry.
  t.inter.allocate(4, n, 0);
  t.flevel.allocate(1, n, 0);
  t.nlev.allocate(1, n, 0);
  t.hidden.allocate(1, n, 0);
  t.facnam.allocate(1, n, lumexa::FText(12));
  t.strucname.allocate(1, n, lumexa::FText(12));
  for (int j = 1; j <= n; ++j) {
    const Entry& e = entries[static_cast<std::size_t>(j - 1)];
    // A non-zero kind marks the entry's type in inter(1, j); otherwise that slot holds the level
    // count.
    t.inter(1, j) = e.kind != 0 ? e.kind : e.flevel;
    t.flevel(j) = e.flevel;
    t.nlev(j) = e.nlev;
    t.hidden(j) = e.hidden;
    t.facnam(j).assign(e.name);
    t.strucname(j).assign(e.struc.empty() ? e.name : e.struc);
  }
  // neword holds table indices, not names: each name in `order` is looked up with which_facnam, so
  // every name given must be one of the entries.
  t.neword.allocate(1, static_cast<int64_t>(order.size()), 0);
  for (std::size_t k = 0; k < order.size(); ++k)
    t.neword(static_cast<int64_t>(k) + 1) = inter_arrays::which_facnam(t, order[k]);
  // nfactp counts the ordered names, not the entries; with an empty `order`, neword is empty and
  // nfactp is 0 until the code under test builds them.
  t.nfactp = static_cast<int32_t>(order.size());
  t.nfixo = nfixo;
  return t;
}

std::vector<std::string> order_of(const inter_s& t) {
  std::vector<std::string> v;
  // Maps each position 1..nfactp through neword to a trimmed name, so the tests compare orders as
  // name lists.
  for (int k = 1; k <= t.nfactp; ++k) v.push_back(t.facnam(t.neword(k)).trimmed_string());
  return v;
}

class EquationOrderTest : public ::testing::Test {
 protected:
  // Every test starts and ends with an empty shared message record and a cleared fatal flag, so
  // messages counted in one test cannot reach the next.
  void SetUp() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
  void TearDown() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
};

// Of the seven entries, the expected order leaves out the response y01 and n, the only hidden
// entry with nlev 0 and kind 0; the hidden trait is kept although its nlev is also 0, and so is
// the hidden h with nlev 1.
TEST_F(EquationOrderTest, InitialOrderTakesTermsOfTheirOwn) {
  // y01 | fixed: trait (hidden, kind -8), F (visible), h (hidden, from the data), F:h (visible)
  //     | random: n (hidden node, nlev 0), R.
  std::vector<Entry> e = {{"y01"},      Entry{"trait", 2, 1, "", factor_kind::kIntercept, 0},
                          {"F", 3},     hidden("h", 2),
                          Entry{"F:h", 6, 0, "", 0, 0}, Entry{"n", 4, 1, "", 0, 0},
                          {"R", 5}};
  // No order is given, so initialise_neword builds neword and nfactp from the table alone.
  inter_s t = table(e, {}, 0);
  t.nresp = 1;
  // The fixed count is set after the table is built and must come back unchanged.
  t.nfixo = 4;  // fixed entries other than the response
  class_formula::formula fixed;
  initialise_neword(fixed, t);
  EXPECT_EQ(order_of(t), (std::vector<std::string>{"trait", "F", "h", "F:h", "R"}));
  EXPECT_EQ(t.nfixo, 4);

  // With both entries responses nothing is left to order, so neword is emptied and both counts
  // become 0.
  inter_s only_responses = table({{"y01"}, {"y02"}}, {}, 0);
  only_responses.nresp = 2;
  initialise_neword(fixed, only_responses);
  EXPECT_EQ(only_responses.nfactp, 0);
  EXPECT_EQ(only_responses.nfixo, 0);
  EXPECT_EQ(only_responses.neword.size(), 0);
}

// The first entry F is fixed, so only the terms after it are sorted. In the first case the two g:h
// terms form one key of 3 + 4 = 7 levels, which lands between B (5) and A (20).
TEST_F(EquationOrderTest, NonFixedPartIsGroupedAndSortedBySize) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::string> before, after;
  };
  const Case cases[] = {
      {"groups of 20 and 5 levels and a two-term group of 3 + 4 levels",
       {{"F"}, {"A", 20}, {"g1", 3, 0, "g:h"}, {"g2", 4, 1, "g:h"}, {"B", 5}},
       {"F", "A", "g1", "g2", "B"},
       {"F", "B", "g2", "g1", "A"}},
      {"equal keys keep their order",
       {{"F"}, {"C", 5}, {"D", 3}, {"E", 5}, {"G", 3}},
       {"F", "C", "D", "E", "G"},
       {"F", "D", "G", "C", "E"}},
      {"a group needs a colon in its name",
       {{"F"}, {"p", 9, 0, "s"}, {"q", 1, 0, "s"}},
       {"F", "p", "q"},
       {"F", "q", "p"}},
      {"a rotation passing over an and() unit shifts it whole",
       {{"F"}, {"X", 9}, {"T", 4}, overlay("O", 4), {"Y", 1}},
       {"F", "X", "T", "O", "Y"},
       {"F", "Y", "X", "T", "O"}},
      {"the target and its overlays are never moved by the sort itself",
       {{"F"}, {"T", 8}, overlay("O1", 8), overlay("O2", 8), {"S", 1}, {"U", 2}},
       {"F", "T", "O1", "O2", "S", "U"},
       {"F", "T", "O1", "O2", "S", "U"}},
      {"a hidden entry just before an and() unit goes first",
       {{"F"}, {"A", 5}, hidden("H", 5), {"T", 2}, overlay("O", 2)},
       {"F", "A", "H", "T", "O"},
       {"F", "H", "A", "T", "O"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // nfixo 1 keeps F at the head in every case.
    inter_s t = table(c.entries, c.before, 1);
    order_sparse_elements(t);
    EXPECT_EQ(order_of(t), c.after);
  }
}

// Both terms are fixed, so neither the sparse sort nor the dense selection with an empty name list
// changes the order.
TEST_F(EquationOrderTest, NothingToOrderWithoutANonFixedPart) {
  inter_s t = table({{"A", 9}, {"B", 1}}, {"A", "B"}, 2);
  order_sparse_elements(t);
  order_gdense_elements(t, lumexa::TextArray1());
  EXPECT_EQ(order_of(t), (std::vector<std::string>{"A", "B"}));
}

// In the first case R (2 levels) and the first term of grp:x, P (3 levels), are taken, so ndense
// is 2 and neqdense is 2 + 3 = 5. In the second case the repeated name takes P and then Q, giving
// 3 + 4 = 7. Neither an unknown name nor the overlay O moves any term.
TEST_F(EquationOrderTest, DenseNamesMoveTermsToTheHeadOfTheNonFixedPart) {
  const std::vector<Entry> e = {{"F"},       {"P", 3, 0, "grp:x"}, {"Q", 4, 0, "grp:x"},
                                {"R", 2},    {"T", 5},             overlay("O", 5)};
  const std::vector<std::string> before = {"F", "P", "Q", "R", "T", "O"};
  struct Case {
    std::vector<std::string> dense;
    std::vector<std::string> after;
    int ndense, neqdense;
  } cases[] = {
      {{"R", "grp:x", "zzz", "T"}, {"F", "R", "P", "Q", "T", "O"}, 2, 5},  // first match only; T is an and() unit
      {{"grp:x", "grp:x"}, {"F", "P", "Q", "R", "T", "O"}, 2, 7},          // a repeated name takes the next term
      {{"zzz"}, {"F", "P", "Q", "R", "T", "O"}, 0, 0},
      {{"O"}, {"F", "P", "Q", "R", "T", "O"}, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case builds a fresh table, because order_gdense_elements rewrites neword, ndense and
    // neqdense in place.
    inter_s t = table(e, before, 1);
    lumexa::TextArray1 dense;
    lumexa::assign_text_vector(dense, c.dense);
    order_gdense_elements(t, dense);
    EXPECT_EQ(order_of(t), c.after);
    EXPECT_EQ(t.ndense, c.ndense);
    EXPECT_EQ(t.neqdense, c.neqdense);
  }
}

TEST_F(EquationOrderTest, FixedTermsAreReversedWithHiddenOnesLast) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::string> before, after;
    int nfixo;
  };
  const Case cases[] = {
      {"three visible terms", {{"A"}, {"B"}, {"C"}}, {"A", "B", "C"}, {"C", "B", "A"}, 3},
      {"a hidden term after B", {{"A"}, {"B"}, hidden("D", 1), {"C"}}, {"A", "B", "D", "C"}, {"C", "B", "A", "D"}, 4},
      {"hidden terms keep their order at the end",
       {hidden("H1", 1), {"A"}, hidden("H2", 1), {"B"}},
       {"H1", "A", "H2", "B"},
       {"B", "A", "H1", "H2"},
       4},
      {"an and() overlay stays after its target",
       {{"A"}, {"T"}, overlay("O", 1), {"B"}},
       {"A", "T", "O", "B"},
       {"B", "T", "O", "A"},
       4},
      {"a run of overlays stays after its target",
       {{"T"}, overlay("O1", 1), overlay("O2", 1), {"B"}},
       {"T", "O1", "O2", "B"},
       {"B", "T", "O1", "O2"},
       4},
      {"only the fixed part is reversed", {{"A"}, {"B"}, {"R"}}, {"A", "B", "R"}, {"B", "A", "R"}, 2},
      {"one fixed term does not change", {{"A"}, {"R"}}, {"A", "R"}, {"A", "R"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inter_s t = table(c.entries, c.before, c.nfixo);
    // A valid fixed part must be reordered without adding any message to the shared record.
    reverse_fixed_elements(lumexa_test::context().einfo, t);
    EXPECT_EQ(order_of(t), c.after);
    EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  }
}

// Marking the overlay as hidden makes the fixed part invalid: the order is left as given, and
// exactly one message is recorded.
TEST_F(EquationOrderTest, HiddenAndOverlayInTheFixedPartIsRefused) {
  Entry o = overlay("O", 1);
  o.hidden = 1;
  inter_s t = table({{"A"}, {"T"}, o, {"B"}}, {"A", "T", "O", "B"}, 4);
  reverse_fixed_elements(lumexa_test::context().einfo, t);
  EXPECT_EQ(order_of(t), (std::vector<std::string>{"A", "T", "O", "B"}));
  EXPECT_EQ(setup_test::messages(),
            (std::vector<std::string>{
                "999|MAKE_INTER:REVERSE_FIXED_ELEMENTS|Was not expecting a hidden term to be part of an and()"}));
}

// The list is positions 1..3 holding table indices 1, 2, 3. A position counts as part of an and()
// when it holds the overlay, or when the next position within the count holds an overlay.
TEST_F(EquationOrderTest, AndUnitMembership) {
  inter_s t = table({{"A"}, {"T"}, overlay("O", 1)}, {"A", "T", "O"}, 0);
  const std::vector<int32_t> l = {1, 2, 3};
  const lumexa::ConstSpan1<int32_t> s(l.data(), 3);
  EXPECT_FALSE(is_part_of_and(1, 3, s, t.inter));
  EXPECT_TRUE(is_part_of_and(2, 3, s, t.inter));   // the target
  EXPECT_TRUE(is_part_of_and(3, 3, s, t.inter));   // the overlay
  EXPECT_FALSE(is_part_of_and(2, 2, s, t.inter));  // the overlay lies beyond the count
  // A following entry that is no positive index is never an overlay.
  const std::vector<int32_t> negative = {2, -3};
  // Position 2 holds -3, which is not a table index, so position 1 is not a target.
  EXPECT_FALSE(is_part_of_and(1, 2, lumexa::ConstSpan1<int32_t>(negative.data(), 2), t.inter));
  EXPECT_FALSE(is_part_of_and(0, 3, s, t.inter));
  EXPECT_FALSE(is_part_of_and(4, 4, s, t.inter));  // beyond the list
}

// Random entries B, Z, A (table order) against groups A, B: B and A are out of order; Z matches no
// group and so goes ahead of both.
TEST_F(EquationOrderTest, UserOrderRowsFollowTheStructureGroups) {
  // neword holds B, Z, A, F at table indices 2, 3, 4, 5. Column 3 of equations marks y01 and F
  // with 1 and the three random entries with 2.
  inter_s t = table({{"y01"}, {"B"}, {"Z"}, {"A"}, {"F"}}, {"B", "Z", "A", "F"}, 0);
  t.equations.allocate(5, 4, 0);
  const int types[] = {1, 2, 2, 2, 1};
  for (int j = 1; j <= 5; ++j) t.equations(j, 3) = types[j - 1];
  class_formula::formula f;
  // The two structure groups are A, then B; Z matches neither.
  f.ngroups = 2;
  f.struc_group.allocate(1, 2);
  f.struc_group(1).name = lumexa::FText::of("A");
  f.struc_group(2).name = lumexa::FText::of("B");

  lumexa::OwnedArray1<int32_t> user;
  // user holds the same indices as neword. Row k of eq belongs to user(k), and its column 3 copies
  // that entry's type from types[k].
  user.adopt({2, 3, 4, 5});
  lumexa::OwnedArray2<int32_t> eq;
  eq.allocate(4, 5, 0);
  for (int k = 1; k <= 4; ++k) {
    eq(k, 1) = 10 * k;  // marks the row
    eq(k, 3) = types[k];
    eq(k, 4) = k;
  }
  check_equations_order(f, 2, user, t, eq);
  // Z and A move ahead of B, and eq's rows move with their entries: row markers 10, 20, 30, 40
  // become 20, 30, 10, 40, and column 4 follows them.
  EXPECT_EQ(std::vector<int>(user.begin(), user.end()), (std::vector<int>{3, 4, 2, 5}));  // Z, A, B, F
  EXPECT_EQ((std::vector<int>{eq(1, 1), eq(2, 1), eq(3, 1), eq(4, 1)}), (std::vector<int>{20, 30, 10, 40}));
  EXPECT_EQ((std::vector<int>{eq(1, 4), eq(2, 4), eq(3, 4), eq(4, 4)}), (std::vector<int>{2, 3, 1, 4}));

  // Already in group order: nothing moves.
  lumexa::OwnedArray1<int32_t> user2;
  user2.adopt({4, 3, 2, 5});
  lumexa::OwnedArray2<int32_t> eq2 = eq;
  // t2 has the same equation types by index but names A, Z, B at indices 2 to 4. The test expects
  // user2 and eq2 to come back exactly as given.
  inter_s t2 = table({{"y01"}, {"A"}, {"Z"}, {"B"}, {"F"}}, {}, 0);
  t2.equations = t.equations;
  check_equations_order(f, 2, user2, t2, eq2);
  EXPECT_EQ(std::vector<int>(user2.begin(), user2.end()), (std::vector<int>{4, 3, 2, 5}));
  EXPECT_EQ(eq2.storage(), eq.storage());
}

}  // namespace
