// Reading Ci's sparse rows through InverseStore::lower: whatever the row's length (long rows are
// searched by halving) and whatever order the columns are asked in, every element comes back as
// a dense copy of the row holds it, and an absent one as 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/update/score_contractions.h"

namespace {

// Equations 1..n with one dense equation; row `long_row` holds a random subset of the columns
// below it, every other sparse row only its diagonal. Rows as the inverse pass leaves them: the
// diagonal at the lowest cell, columns falling as the cell index rises.
struct RowStore {
  int32_t n;
  std::vector<double> real;
  std::vector<double> pairs;
  std::vector<int64_t> ends;
  std::vector<double> dense_row;  // dense copy of row `long_row`, 1-based
  mme::Store st;

  RowStore(int32_t n_, int32_t long_row, int32_t cells, unsigned seed) : n(n_) {
    std::mt19937 gen(seed);
    std::vector<int32_t> cols(static_cast<std::size_t>(long_row - 1));
    for (int32_t c = 1; c < long_row; ++c) cols[static_cast<std::size_t>(c - 1)] = c;
    std::shuffle(cols.begin(), cols.end(), gen);
    cols.resize(static_cast<std::size_t>(cells));
    std::sort(cols.begin(), cols.end(), std::greater<int32_t>());  // falling columns, rising cells
    dense_row.assign(static_cast<std::size_t>(n) + 1, 0.0);
    const int64_t capacity = n + cells + 1;
    real.assign(static_cast<std::size_t>(1 + capacity), 0.0);
    pairs.assign(static_cast<std::size_t>(capacity + 1), 0.0);
    st = mme::bind_store(real.data(), lumexa::IntView1(pairs.data(), 2 * (capacity + 1)), 1, n, capacity);
    ends.assign(static_cast<std::size_t>(n), 0);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int64_t cell = 0;
    for (int32_t i = 2; i <= n; ++i) {
      st.links.set(++cell, i, 0);
      st.vals(cell) = 10.0 + i;
      if (i == long_row) {
        dense_row[static_cast<std::size_t>(i)] = st.vals(cell);
        for (int32_t c : cols) {
          st.links.set(++cell, c, 0);
          st.vals(cell) = u(gen);
          dense_row[static_cast<std::size_t>(c)] = st.vals(cell);
        }
      }
      ends[static_cast<std::size_t>(i - 1)] = cell;
    }
    st.count = cell;
  }
  scores::InverseStore ci() const {
    scores::InverseStore s;
    s.store = &st;
    s.ends = lumexa::View1<const int64_t>(ends.data(), n);
    return s;
  }
};

TEST(InverseStoreSearch, EveryColumnOfShortAndLongRowsInAnyOrder) {
  struct Case {
    const char* name;
    int32_t n, row, cells;
  };
  const Case cases[] = {{"short row, walked", 20, 15, 5},
                        {"long row, halved", 400, 390, 150},
                        {"full row", 60, 60, 58}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowStore rs(c.n, c.row, c.cells, 7);
    const scores::InverseStore ci = rs.ci();
    ASSERT_TRUE(ci.usable());
    int32_t fault = 0;
    auto want = [&](int32_t j) { return rs.dense_row[static_cast<std::size_t>(j)]; };

    // Rising columns on one cursor: present and absent columns alike.
    int64_t cursor = ci.row_top(c.row);
    for (int32_t j = 1; j <= c.row; ++j) ASSERT_EQ(ci.lower(c.row, j, cursor, fault), want(j)) << "column " << j;

    // Sparse rising subsets on one cursor, which also crosses long gaps between hits.
    std::mt19937 gen(11);
    for (int32_t rep = 0; rep < 40; ++rep) {
      cursor = ci.row_top(c.row);
      for (int32_t j = 1; j <= c.row; j += 1 + static_cast<int32_t>(gen() % 37))
        ASSERT_EQ(ci.lower(c.row, j, cursor, fault), want(j)) << "column " << j;
    }

    // Falling or repeated columns start the walk again from the top of the row.
    cursor = ci.row_top(c.row);
    for (int32_t j = c.row; j >= 1; j -= 3) ASSERT_EQ(ci.lower(c.row, j, cursor, fault), want(j)) << "column " << j;
    for (int32_t rep = 0; rep < 3; ++rep) ASSERT_EQ(ci.lower(c.row, c.row, cursor, fault), want(c.row));

    // Fresh searches in either order, and the rows around the long one untouched by it.
    for (int32_t j = 1; j <= c.row; ++j) {
      ASSERT_EQ(ci.element(c.row, j, fault), want(j));
      ASSERT_EQ(ci.element(j, c.row, fault), want(j));
    }
    EXPECT_EQ(ci.element(c.row - 1, c.row - 1, fault), 10.0 + c.row - 1);
    EXPECT_EQ(ci.element(c.row - 1, 1, fault), 0.0);
    EXPECT_EQ(fault, 0);
  }
}

}  // namespace
