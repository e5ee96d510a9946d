/*
 * Tests for growll, which enlarges a linklist_store of cells to a wanted length while keeping a
 * leading run of its cells, and for the starting state of the shared test context. Stores are
 * filled by numbered so kept cells can be recognised by their contents, and every cell beyond the
 * kept run is checked to be all zero. Growll tests clear the shared error record before and after
 * each test, so error counts start from zero. Allocation failure is forced through
 * tylinklist::detail::growll_from with a resizer that always throws bad_alloc; this shows that
 * store and length are left unchanged and two error entries are queued per failure.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

using tylinklist::linklist_cell;
using tylinklist::linklist_store;

// Checks that a cell added by growll is zero in all three fields; i is streamed into each failure
// message so a failing index can be identified.
void expect_new_cell(const linklist_cell& c, int64_t i) {
  EXPECT_EQ(c.column, 0) << i;
  EXPECT_EQ(c.next, 0) << i;
  EXPECT_EQ(c.value, 0.0) << i;
}

// A store of n cells whose cell i holds (i, i + 1, i / 2).
linklist_store numbered(int32_t n) {
  linklist_store s;
  // Indices run from 1 to n, matching the fill loop below and the 1-based lbound check in the
  // tests.
  s.allocate(1, n);
  for (int32_t i = 1; i <= n; ++i) s(i) = linklist_cell{i, i + 1, i / 2.0};
  return s;
}

class Growll : public ::testing::Test {
 protected:
  // The error record lives in the shared context, so resetting it on both sides keeps an error
  // raised in one test from being counted in the next.
  void SetUp() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
  void TearDown() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
};

TEST_F(Growll, GrowsToExactlyWantedKeepingTheFirstCells) {
  // kept is how many leading cells must still hold their numbered contents: keep capped at
  // old_len, and 0 when keep is negative. For {100, 150, 250, 100}, cells 1..100 survive and cells
  // 101..250 are new.
  struct Case { int32_t old_len; int32_t keep; int32_t wanted; int32_t kept; };
  const Case cases[] = {
      {100, 40, 250, 40},
      {100, 0, 250, 0},
      {100, 100, 101, 100},
      {100, 150, 250, 100},  // keep beyond the old length: only the old cells exist
      {100, -5, 120, 0},
  };
  for (const auto& c : cases) {
    linklist_store s = numbered(c.old_len);
    int32_t length = c.old_len;
    // growll returns 0 on success and writes the new length back through length, which must equal
    // wanted exactly, not a rounded-up capacity.
    EXPECT_EQ(growll(lumexa_test::context().einfo, "DGGIU ", s, c.keep, length, c.wanted), 0);
    EXPECT_EQ(length, c.wanted);
    ASSERT_EQ(s.size(), c.wanted);
    // Growing keeps the store's lower bound at 1.
    EXPECT_EQ(s.lbound(), 1);
    for (int32_t i = 1; i <= c.kept; ++i) {
      EXPECT_EQ(s(i).column, i);
      EXPECT_EQ(s(i).next, i + 1);
      EXPECT_EQ(s(i).value, i / 2.0);
    }
    for (int32_t i = c.kept + 1; i <= c.wanted; ++i) expect_new_cell(s(i), i);
  }
  // None of the five growths may leave an error behind.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(Growll, LengthNotBelowWantedChangesNothing) {
  // A wanted length at or below the current one, including zero and negative values, is a no-op:
  // the length stays 100 and cell 100 keeps column 100.
  for (int32_t wanted : {100, 50, 0, -3}) {
    linklist_store s = numbered(100);
    int32_t length = 100;
    EXPECT_EQ(growll(lumexa_test::context().einfo, "LBWVLL", s, 100, length, wanted), 0);
    EXPECT_EQ(length, 100);
    ASSERT_EQ(s.size(), 100);
    EXPECT_EQ(s(100).column, 100);
  }
}

TEST_F(Growll, UnallocatedStoreIsCreatedWithWantedNewCells) {
  for (int32_t wanted : {0, 1, 7}) {
    linklist_store s;
    // length starts at -1 to show it is overwritten with wanted rather than extended; wanted 0
    // still leaves an allocated, empty store.
    int32_t length = -1;
    EXPECT_EQ(growll(lumexa_test::context().einfo, "XDWWLL", s, 0, length, wanted), 0);
    EXPECT_TRUE(s.allocated());
    EXPECT_EQ(length, wanted);
    ASSERT_EQ(s.size(), wanted);
    for (int32_t i = 1; i <= wanted; ++i) expect_new_cell(s(i), i);
  }
}

// Resizer passed to growll_from that throws bad_alloc on every call, so every growth attempt
// fails.
void refuse(std::vector<linklist_cell>&, std::size_t) { throw std::bad_alloc(); }

TEST_F(Growll, FailureLeavesTheStoreAndReportsTwoErrors) {
  linklist_store s = numbered(10);
  int32_t length = 10;
  // A failed growth returns 1, and the store's size and contents and the caller's length all stay
  // at 10.
  EXPECT_EQ(tylinklist::detail::growll_from(lumexa_test::context().einfo, refuse, "XDWWLL", s, 10, length, 20), 1);
  EXPECT_EQ(length, 10);
  ASSERT_EQ(s.size(), 10);
  EXPECT_EQ(s(10).column, 10);
  const auto& e = lumexa_test::context().einfo;
  ASSERT_EQ(e.count, 2);
  EXPECT_EQ(e.text(1), "Failed to extend LinkList XDWWLL");
  EXPECT_EQ(e.text(2),
            "Unable to allocate internal workspace.Try reducing the amount of workspace requested via the workspace "
            "and pworkspace options to free up some memory");
  for (int k = 1; k <= 2; ++k) EXPECT_EQ(e.type(k), error_handler_type::kError);
  // Both entries are errors, but neither marks the record fatal, so the run may continue.
  EXPECT_FALSE(e.fatal);

  // An unallocated store stays unallocated.
  linklist_store empty;
  int32_t len0 = 0;
  EXPECT_EQ(tylinklist::detail::growll_from(lumexa_test::context().einfo, refuse, "DGGIU ", empty, 0, len0, 5), 1);
  EXPECT_FALSE(empty.allocated());
  // Each failure adds exactly two entries, so this second failure takes the count from 2 to 4.
  EXPECT_EQ(e.count, 4);
  // The name goes in with its trailing blank (the record trims it when handing texts out).
  EXPECT_EQ(e.text(3), "Failed to extend LinkList DGGIU");
}

// No fixture here: the test reads the shared context as it stands and resets nothing, checking
// that these members are unallocated and zero.
TEST(ModuleData, StartsZeroAndUnallocated) {
  EXPECT_FALSE(lumexa_test::context().ecode.lecode.allocated());
  EXPECT_EQ(lumexa_test::context().ecode.dimlecode, 0);
  EXPECT_FALSE(lumexa_test::context().ecode.lbwvll.allocated());
  EXPECT_FALSE(lumexa_test::context().ecode.xdwwll.allocated());
  EXPECT_FALSE(lumexa_test::context().ecode.pvdsgn.allocated());
  EXPECT_FALSE(lumexa_test::context().linklists.cnv.allocated());
  EXPECT_EQ(lumexa_test::context().linklists.lencnv, 0);
  EXPECT_FALSE(lumexa_test::context().ecode.smi_ginverse);
  EXPECT_EQ(lumexa_test::context().ecode.lls_mult, 0.0);
  EXPECT_EQ(lumexa_test::context().markercommon.smode, 0);
  EXPECT_EQ(lumexa_test::context().markercommon.sscale, 0.0f);
  EXPECT_EQ(lumexa_test::context().w6vxer.errstr[19].len(), 72u);
  EXPECT_EQ(lumexa_test::context().w6vxer.sever[0], 0);
}

}  // namespace
