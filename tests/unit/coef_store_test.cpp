#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/equations/coef_store.h"
#include "mme_fixture.h"

using mme_test::StoreFixture;

namespace {

// Appends the row (columns ascending, the last being e) of sparse equation e with these values.
void build_row(mme::Store& s, int32_t e, const std::vector<std::pair<int32_t, double>>& cells) {
  ASSERT_EQ(mme::w6vlld(s.vals, s.links, s.count, s.head(e), e, 0.0), 0);
  int32_t cursor = static_cast<int32_t>(s.head(e));
  for (const auto& [c, v] : cells) ASSERT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, c, v), 0);
}

std::vector<std::pair<int32_t, double>> row_of(const mme::Store& s, int32_t e) {
  std::vector<std::pair<int32_t, double>> r;
  int64_t c = s.head(e);
  if (s.links.next(c) < 0) return r;
  for (; c > 0; c = s.links.next(c)) r.emplace_back(s.links.col(c), s.vals(c));
  return r;
}

}  // namespace

TEST(CoefStoreLayout, PlanAndBindPlaceDenseCellsAndPairsWithoutOverlap) {
  struct Case {
    int64_t avail;
    int32_t nd;
    int64_t dense, start, cap;
  };
  const Case cases[] = {
      {100, 3, 6, 53, 46},   // D = 6, start = 7 + 93/2
      {101, 1, 1, 51, 49},  // D = 1, start = 2 + 99/2
      {7, 3, 6, 7, 0},       // only the dense block fits
      {5, 3, 6, 7, 0},       // not even that
  };
  for (const auto& c : cases) {
    const mme::StoreLayout l = mme::plan_store(c.avail, c.nd);
    EXPECT_EQ(l.dense_words, c.dense) << c.avail;
    EXPECT_EQ(l.sparse_start, c.start) << c.avail;
    EXPECT_EQ(l.capacity, c.cap) << c.avail;
    if (l.capacity > 0) {
      EXPECT_GE(c.avail - l.sparse_start + 1, l.capacity);  // pairs fit in the words left
    }
  }
  StoreFixture f(10, 3, 100);
  EXPECT_EQ(f.s.dsize, 6);
  EXPECT_EQ(f.s.capacity, 46);
  EXPECT_EQ(&f.s.vals(1), f.words.data() + 6);  // cell 1's value right behind the dense block
  EXPECT_EQ(reinterpret_cast<double*>(f.s.links.ints().bytes()), f.words.data() + 52);
}

TEST(CoefStoreLayout, ResetStartsEveryHeadAndClearsTheDenseBlock) {
  StoreFixture f(6, 2, 200);
  f.s.d(2, 1) = 5.0;
  f.s.vals(3) = 7.0;
  ASSERT_TRUE(mme::reset_store(f.s));
  EXPECT_EQ(f.s.count, 4);
  EXPECT_EQ(f.s.d(2, 1), 0.0);
  for (int64_t c = 1; c <= 5; ++c) {  // n - ndense heads and one more
    EXPECT_EQ(f.s.links.col(c), 1);
    EXPECT_EQ(f.s.links.next(c), -1);
    EXPECT_EQ(f.s.vals(c), 0.0);
  }
  // ndense beyond n: a negative count (the linked-list absorber's road), only the block cleared.
  StoreFixture g(3, 5, 200);
  EXPECT_EQ(g.s.count, -2);
  // Too little room for the heads is reported, not written past the arrays.
  StoreFixture h(50, 1, 40);
  EXPECT_FALSE(mme::reset_store(h.s));
  EXPECT_TRUE(h.guard_intact());
}

TEST(CoefStoreCells, StartInsertAndAddFollowTheLayoutContract) {
  StoreFixture f(6, 2, 200);
  mme::Store& s = f.s;
  const int64_t c0 = s.count;
  // Starting a row takes exactly one cell: the diagonal, value 0, behind the head.
  ASSERT_EQ(mme::w6vlld(s.vals, s.links, s.count, s.head(5), 5, 0.0), 0);
  EXPECT_EQ(s.count, c0 + 1);
  EXPECT_EQ(row_of(s, 5), (std::vector<std::pair<int32_t, double>>{{1, 0.0}, {5, 0.0}}));

  struct Step {
    int32_t column;
    double value;
    int64_t new_cells;  // cells taken
  };
  const Step steps[] = {
      {1, 2.0, 0},   // present: added, no cell
      {3, 1.5, 1},   // between 1 and 5
      {3, 0.5, 0},
      {4, -1.0, 1},  // between 3 and 5
      {5, 9.0, 0},
  };
  for (const auto& st : steps) {
    int32_t cursor = static_cast<int32_t>(s.head(5));
    const int64_t before = s.count;
    ASSERT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, st.column, st.value), 0);
    EXPECT_EQ(s.count - before, st.new_cells) << st.column;
    EXPECT_EQ(s.links.col(cursor), st.column);  // the cursor holds the wanted column
  }
  EXPECT_EQ(row_of(s, 5), (std::vector<std::pair<int32_t, double>>{{1, 2.0}, {3, 2.0}, {4, -1.0}, {5, 9.0}}));
  EXPECT_EQ(mme_test::check_rows(s), "");

  // The cell a caller's cursor points to stays valid: an insertion before the cursor's column
  // copies that cell forward and reuses its slot for the new column.
  int32_t cursor = static_cast<int32_t>(s.head(5));
  ASSERT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, 4, 0.0), 0);
  const int32_t held = cursor;
  ASSERT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, 5, 0.0), 0);
  int32_t from_head = static_cast<int32_t>(s.head(5));
  ASSERT_EQ(mme::w6vlli(s.vals, s.links, s.count, from_head, 2, 4.0), 0);
  EXPECT_EQ(s.links.col(held), 4);
  EXPECT_EQ(row_of(s, 5),
            (std::vector<std::pair<int32_t, double>>{{1, 2.0}, {2, 4.0}, {3, 2.0}, {4, -1.0}, {5, 9.0}}));

  // A column beyond the diagonal runs off the row end: an inconsistent store, reported as 1.
  cursor = static_cast<int32_t>(s.head(5));
  EXPECT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, 6, 1.0), 1);
  EXPECT_EQ(cursor, 0);
}

TEST(CoefStoreCells, FullArraysRefuseNewCellsAndWriteNothing) {
  StoreFixture f(4, 1, 20);  // capacity 9 cells
  mme::Store& s = f.s;
  ASSERT_EQ(s.capacity, 9);
  build_row(s, 4, {{1, 1.0}});
  build_row(s, 3, {{1, 1.0}});
  // Force the arrays full, then ask for more.
  s.count = s.capacity;
  int32_t cursor = static_cast<int32_t>(s.head(4));
  EXPECT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, 3, 1.0), mme::kNoRoom);
  EXPECT_EQ(mme::w6vlld(s.vals, s.links, s.count, s.head(4), 4, 1.0), mme::kNoRoom);
  EXPECT_EQ(s.count, s.capacity);
  EXPECT_TRUE(f.guard_intact());
}

TEST(CoefStoreFind, DiagonalPositions) {
  StoreFixture f(6, 2, 200);
  mme::Store& s = f.s;
  build_row(s, 4, {{1, 1.0}, {3, 2.0}});
  s.links.set(s.head(6), -1, -2);  // null equation
  struct Case {
    int32_t i;
    int64_t expect;
  };
  const int64_t diag4 = s.dsize + s.links.next(s.links.next(s.head(4)));
  const Case cases[] = {{1, 1}, {2, 3}, {3, 0}, {4, diag4}, {6, 0}};
  for (const auto& c : cases) EXPECT_EQ(mme::w6vxii(c.i, s.links, s.ndense, s.dsize), c.expect) << c.i;
  EXPECT_EQ(s.at(diag4), 0.0);
  // A dense equation is answered without looking at the links.
  StoreFixture g(6, 2, 200);
  g.s.links.set(1, 0, 0);
  EXPECT_EQ(mme::w6vxii(2, g.s.links, 2, g.s.dsize), 3);
}

TEST(CoefStoreFind, SearchDownACompactedRow) {
  // A compacted row at positions 5..8: columns 7, 4, 2, 1 as the position falls... stored with
  // the diagonal lowest: position 5 column 7, 6 column 4, 7 column 2, 8 column 1.
  StoreFixture f(10, 1, 200);
  mme::Store& s = f.s;
  const int32_t cols[] = {7, 4, 2, 1};
  for (int k = 0; k < 4; ++k) {
    s.links.set(5 + k, cols[k], 0);
    s.vals(5 + k) = 10.0 * cols[k];
  }
  s.links.set(4, 9, 0);
  struct Case {
    int64_t pos;
    int32_t j;
    double value;
    int64_t pos_after;
    int32_t fault;
  };
  const Case cases[] = {
      {8, 1, 10.0, 7, 0},   // found at the start position
      {8, 2, 20.0, 6, 0},   // found further down
      {8, 3, 0.0, 6, 0},    // absent between 2 and 4: position left at column 4's cell
      {6, 4, 40.0, 5, 0},
      {0, 1, 0.0, 0, 2664},
  };
  for (const auto& c : cases) {
    int64_t pos = c.pos;
    int32_t fault = 0;
    EXPECT_EQ(mme::w6vxij(s.vals, s.links, pos, c.j, fault), c.value) << c.pos << ' ' << c.j;
    EXPECT_EQ(fault, c.fault);
    if (c.fault == 0) {
      EXPECT_EQ(pos, c.pos_after) << c.j;
    }
  }
  // Every column from the start position down to 1 below the wanted one: fault 2664.
  StoreFixture g(10, 1, 200);
  for (int k = 1; k <= 3; ++k) g.s.links.set(k, k, 0);
  int64_t pos = 3;
  int32_t fault = 0;
  EXPECT_EQ(mme::w6vxij(g.s.vals, g.s.links, pos, 8, fault), 0.0);
  EXPECT_EQ(fault, 2664);
  // Successive calls fetch ascending columns of one row.
  pos = 8;
  fault = 0;
  double sum = 0.0;
  for (int32_t j : {1, 2, 4, 7}) sum += mme::w6vxij(s.vals, s.links, pos, j, fault);
  EXPECT_EQ(sum, 140.0);
  EXPECT_EQ(fault, 0);
}

namespace {

// Store of n = 8, nd = 2 with rows 3..8 partly started; returns each row's content.
struct Rows {
  StoreFixture f{8, 2, 400};
  std::vector<std::vector<std::pair<int32_t, double>>> content;
  Rows() {
    mme::Store& s = f.s;
    build_row(s, 5, {{1, 1.5}, {2, 2.5}});
    build_row(s, 7, {{1, 3.0}, {5, -1.0}, {7, 6.0}});
    build_row(s, 4, {{1, 0.5}, {3, 0.25}});
    build_row(s, 8, {{1, 2.0}, {4, 1.0}, {7, 2.0}, {8, 8.0}});
    for (int32_t e = 1; e <= 8; ++e) content.push_back(e > 2 ? row_of(s, e) : decltype(row_of(s, e)){});
  }
};

}  // namespace

TEST(CoefStoreCompact, MoveRowToABlockAtTheTop) {
  Rows r;
  mme::Store& s = r.f.s;
  int64_t last = s.count;
  int64_t free_pos = s.capacity;
  int64_t old_free = -1;
  int32_t fault = 0;
  const auto row7 = r.content[6];
  const double diag = mme::w6vxil(s.vals, s.links, last, free_pos, s.ndense, s.n, old_free, 7, false, fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(old_free, s.capacity);
  EXPECT_EQ(diag, 6.0);
  ASSERT_EQ(free_pos, s.capacity - static_cast<int64_t>(row7.size()));
  // Diagonal lowest, columns falling as the position rises, head's column 1 at the top.
  for (std::size_t k = 0; k < row7.size(); ++k) {
    const int64_t pos = s.capacity - static_cast<int64_t>(k);
    EXPECT_EQ(s.links.col(pos), row7[k].first);
    EXPECT_EQ(s.vals(pos), row7[k].second);
  }
  // w6vxij reads the block back, ascending columns by successive calls.
  int64_t pos = s.capacity;
  for (const auto& [c, v] : row7) EXPECT_EQ(mme::w6vxij(s.vals, s.links, pos, c, fault), v);
  // Other rows are untouched.
  for (int32_t e : {4, 5, 8}) EXPECT_EQ(row_of(s, e), r.content[e - 1]) << e;

  // A row never started moves nothing and raises no fault.
  const int64_t before = free_pos;
  EXPECT_EQ(mme::w6vxil(s.vals, s.links, last, free_pos, s.ndense, s.n, old_free, 6, false, fault), 0.0);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(free_pos, before);
}

TEST(CoefStoreCompact, FaultsLeaveEverythingInPlace) {
  struct Case {
    int64_t last_delta;  // last used cell relative to the count
    int64_t free_pos;    // relative to the count
    int32_t fault;
  };
  const Case cases[] = {
      {0, -1, 666},  // the working area reaches above the free position
      {0, 1, 667},   // compaction has nothing to free and the row does not fit
  };
  for (const auto& c : cases) {
    Rows r;
    mme::Store& s = r.f.s;
    int64_t last = s.count + c.last_delta;
    int64_t free_pos = s.count + c.free_pos;
    int64_t old_free = 0;
    int32_t fault = 0;
    const std::vector<double> snapshot = r.f.words;
    EXPECT_EQ(mme::w6vxil(s.vals, s.links, last, free_pos, s.ndense, s.n, old_free, 8, false, fault), 0.0);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(free_pos, s.count + c.free_pos);
    // Bytes, not values: pair words read as reals may be NaN.
    EXPECT_EQ(std::memcmp(r.f.words.data(), snapshot.data(), snapshot.size() * sizeof(double)), 0);
  }
}

TEST(CoefStoreCompact, CompactionKeepsEveryChainAndFreesTheTop) {
  Rows r;
  mme::Store& s = r.f.s;
  // Move row 5 away near the top (frees its low cells), then compact against a limit.
  int64_t last = s.count;
  int64_t free_pos = s.capacity;
  int64_t old_free = 0;
  int32_t fault = 0;
  mme::w6vxil(s.vals, s.links, last, free_pos, s.ndense, s.n, old_free, 5, false, fault);
  ASSERT_EQ(fault, 0);
  mme::w6vxil(s.vals, s.links, last, free_pos, s.ndense, s.n, old_free, 4, false, fault);
  ASSERT_EQ(fault, 0);
  const int64_t last_before = last;
  // The last used cell is within 100 cells of the scan start, so one pass suffices and succeeds
  // even if freed cells remain below it.
  EXPECT_EQ(mme::w6vllp(s.vals, s.links, last, s.ndense, s.n, last_before + 1, false), 0);
  EXPECT_LE(last, last_before);
  for (int32_t e : {7, 8}) EXPECT_EQ(row_of(s, e), r.content[e - 1]) << e;
  // Every cell of the working area above the last used cell is unused by the remaining rows.
  for (int32_t e : {7, 8})
    for (int64_t c = s.head(e); c > 0; c = s.links.next(c)) EXPECT_LE(c, last) << e;

  // A limit that cannot be met fails with 1.
  Rows q;
  mme::Store& t = q.f.s;
  int64_t tl = t.count;
  EXPECT_EQ(mme::w6vllp(t.vals, t.links, tl, t.ndense, t.n, 2, false), 1);
  for (int32_t e = 3; e <= 8; ++e) EXPECT_EQ(row_of(t, e), q.content[e - 1]) << e;
}

TEST(CoefStoreCompact, CompactionMovesCellsDownOverManyPasses) {
  // Many rows, the low half moved out: compaction must bring the high rows down into the holes,
  // keeping every chain's content.
  const int32_t n = 400;
  StoreFixture f(n, 1, 40000);
  mme::Store& s = f.s;
  for (int32_t e = 2; e <= n; ++e) build_row(s, e, {{1, e * 1.0}, {e > 2 ? e - 1 : 1, 0.5}});
  std::vector<std::vector<std::pair<int32_t, double>>> before(n + 1);
  for (int32_t e = 2; e <= n; ++e) before[e] = row_of(s, e);
  int64_t last = s.count;
  int64_t free_pos = s.capacity;
  int64_t old_free = 0;
  int32_t fault = 0;
  for (int32_t e = 2; e <= n / 2; ++e) {
    mme::w6vxil(s.vals, s.links, last, free_pos, s.ndense, s.n, old_free, e, false, fault);
    ASSERT_EQ(fault, 0);
  }
  const int64_t last_before = last;
  ASSERT_EQ(mme::w6vllp(s.vals, s.links, last, s.ndense, s.n, last_before, false), 0);
  EXPECT_LT(last, last_before - 200);
  for (int32_t e = n / 2 + 1; e <= n; ++e) {
    EXPECT_EQ(row_of(s, e), before[e]) << e;
    for (int64_t c = s.head(e); c > 0; c = s.links.next(c)) ASSERT_LE(c, last);
  }
}

TEST(CoefStoreCompact, MovingAnEquationEarlierRenumbersEveryStoredElement) {
  // n = 7, ndense = 1. Row 7 is absorbed first; then row 6 is compacted and moved to position 3.
  const int32_t n = 7;
  StoreFixture f(n, 1, 600);
  mme::Store& s = f.s;
  const std::vector<std::vector<int32_t>> cols = {{}, {}, {1, 2}, {1, 3}, {1, 2, 4}, {1, 4, 5}, {1, 2, 3, 5, 6}, {1, 3, 5, 6, 7}};
  mme_test::Full old(n);
  for (int32_t e = 2; e <= n; ++e) {
    std::vector<std::pair<int32_t, double>> cells;
    for (int32_t c : cols[e]) {
      const double v = 10.0 * e + c;
      cells.emplace_back(c, v);
      old.add_sym(e, c, v);
    }
    build_row(s, e, cells);
  }
  int64_t last = s.count, free_pos = s.capacity, top7 = 0, top6 = 0;
  int32_t fault = 0;
  mme::w6vxil(s.vals, s.links, last, free_pos, 1, n, top7, 7, false, fault);
  mme::w6vxil(s.vals, s.links, last, free_pos, 1, n, top6, 6, false, fault);
  ASSERT_EQ(fault, 0);
  std::vector<double> ow(n + 1, 0.0);
  mme::OrderPairs order(ow.data(), n);
  std::vector<double> per(n, 0.0);
  for (int32_t p = 1; p <= n; ++p) {
    order.set(p, 0, p);
    per[p - 1] = 100.0 + p;
  }
  s.count = last;
  ASSERT_EQ(mme::w6vxmp(s.vals, s.links, s.count, free_pos, 1, top6, 6, 3, s.capacity, order,
                        lumexa::View1<double>(per.data(), n)),
            0);
  // Read back: chained rows 2..6 (new numbering) and the absorbed block of row 7 above m's block.
  mme_test::Full got(n);
  for (int32_t e = 2; e <= 6; ++e)
    for (const auto& [c, v] : row_of(s, e)) got.add_sym(e, c, v);
  const int32_t row = s.links.col(top6 + 1);
  EXPECT_EQ(row, 7);
  for (int64_t pos = top6 + 1; pos <= s.capacity; ++pos) got.add_sym(row, s.links.col(pos), s.vals(pos));
  const int32_t pi[] = {0, 1, 2, 4, 5, 6, 3, 7};  // new position of each old equation
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j) EXPECT_EQ(got(pi[i], pi[j]), old(i, j)) << i << ',' << j;
  EXPECT_EQ(mme_test::check_rows(s, 6), "");
  const int32_t at[] = {1, 2, 6, 3, 4, 5, 7};
  for (int32_t p = 1; p <= n; ++p) {
    EXPECT_EQ(order.second(p), at[p - 1]) << p;
    EXPECT_EQ(per[p - 1], 100.0 + at[p - 1]) << p;
  }
  // Inputs outside the contract change nothing.
  EXPECT_EQ(mme::w6vxmp(s.vals, s.links, s.count, free_pos, 1, top6, 3, 5, s.capacity, order,
                        lumexa::View1<double>(per.data(), n)),
            1);
}
