// Rows of sparse known matrices read through w6vvar, against a plain scan of every stored row.
#include "engine/varstruct/structure_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sr = structure_rows;
using lumexa::View1;

namespace {

using Entries = std::vector<std::pair<int32_t, double>>;

// A symmetric matrix stored by the rows of its lower triangle, each ending with its diagonal.
struct Sparse {
  std::string name;
  int32_t order = 0;
  std::vector<int32_t> start, col;
  std::vector<double> val;

  explicit Sparse(std::string n, int32_t o = 0, std::vector<int32_t> s = {}, std::vector<int32_t> c = {})
      : name(std::move(n)), order(o), start(std::move(s)), col(std::move(c)), val(col.size(), 1.0) {}
  // Row i from its off-diagonal columns (ascending, below i); values are distinct per position.
  void add_row(const std::vector<int32_t>& below, double diag) {
    start.push_back(static_cast<int32_t>(col.size()));
    for (int32_t c : below) {
      col.push_back(c);
      val.push_back(0.25 * static_cast<double>(col.size()) - 3.0);
    }
    col.push_back(++order);
    val.push_back(diag);
  }
};

// Row r of the leading d x d block, times s, found by scanning every stored entry.
Entries scan_row(const Sparse& m, int32_t d, int32_t r, double s) {
  Entries out;
  for (int32_t i = 1; i <= d; ++i)
    for (std::size_t q = static_cast<std::size_t>(m.start[static_cast<std::size_t>(i - 1)]);; ++q) {
      const int32_t c = m.col[q];
      if (i == r) out.emplace_back(c, m.val[q] * s);
      else if (c == r) out.emplace_back(i, m.val[q] * s);
      if (c == i) break;
    }
  std::sort(out.begin(), out.end());
  return out;
}

// One caller of w6vvar: its row buffers and its cursors, and the indexes of the fit it runs in.
struct Caller {
  std::vector<double> vals;
  std::vector<int32_t> cols, cursors;
  sr::KnownIndexes* indexes;
  Caller(int32_t d, sr::KnownIndexes* ix)
      : vals(static_cast<std::size_t>(d), 0.0), cols(static_cast<std::size_t>(d)), cursors(cols), indexes(ix) {}
  bool read(const Sparse& m, int32_t d, int32_t r, double s, Entries& got) {
    std::fill(vals.begin(), vals.end(), 0.0);
    sr::Row row{View1<double>(vals.data(), d), View1<int32_t>(cols.data(), d)};
    const bool ok = sr::w6vvar(row, r, d, View1<const double>(m.val.data(), static_cast<int64_t>(m.val.size())), s,
                               View1<const int32_t>(m.start.data(), static_cast<int64_t>(m.start.size())),
                               View1<const int32_t>(m.col.data(), static_cast<int64_t>(m.col.size())), 0,
                               View1<int32_t>(cursors.data(), d), indexes);
    got.clear();
    for (int32_t q = 1; q <= row.count; ++q) got.emplace_back(cols[q - 1], vals[static_cast<std::size_t>(cols[q - 1] - 1)]);
    return ok;
  }
};

// Order 7: row 3 holds its diagonal alone and no later row reaches it (one element); row 5's only
// entry is a zero diagonal; row 1 is reached by every later row but 3 and 5; row 7 reaches back
// to row 1 and to row 6.
Sparse hand_made() {
  Sparse m{"hand-made"};
  m.add_row({}, 4.0);
  m.add_row({1}, 5.0);
  m.add_row({}, 6.0);
  m.add_row({1, 2}, 7.0);
  m.add_row({}, 0.0);
  m.add_row({1, 4}, 8.0);
  m.add_row({1, 6}, 9.0);
  return m;
}

// A pedigree's inverse relationship pattern: animal j with parents among the earlier animals
// touches both parents and their pair.
Sparse pedigree(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<int32_t>> below(static_cast<std::size_t>(n) + 1);
  for (int32_t j = 2; j <= n; ++j) {
    if (rng() % 4 == 0) continue;  // founder
    const int32_t s = static_cast<int32_t>(rng() % static_cast<uint32_t>(j - 1)) + 1;
    const int32_t d = static_cast<int32_t>(rng() % static_cast<uint32_t>(j - 1)) + 1;
    auto& row = below[static_cast<std::size_t>(j)];
    row.push_back(s);
    if (d != s) row.push_back(d);
    if (d != s) below[static_cast<std::size_t>(std::max(s, d))].push_back(std::min(s, d));
  }
  Sparse m{"pedigree"};
  for (int32_t j = 1; j <= n; ++j) {
    auto& row = below[static_cast<std::size_t>(j)];
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    m.add_row(row, 1.5 + j);
  }
  return m;
}

std::vector<Sparse> matrices() {
  Sparse one{"order 1"};
  one.add_row({}, 2.0);
  Sparse diag{"diagonal"};
  for (int j = 0; j < 5; ++j) diag.add_row({}, 1.0 + j);
  Sparse full{"full"};
  for (int32_t j = 1; j <= 6; ++j) {
    std::vector<int32_t> below;
    for (int32_t c = 1; c < j; ++c) below.push_back(c);
    full.add_row(below, 10.0 * j);
  }
  return {hand_made(), one, diag, full, pedigree(60, 7u), pedigree(300, 11u)};
}

TEST(SparseKnownRows, RowsEqualAFullScanInAnyOrder) {
  for (const Sparse& m : matrices()) {
    // The whole matrix, and a leading block of it as for a component of smaller order.
    for (int32_t d : {m.order, std::max<int32_t>(1, m.order - 2)}) {
      SCOPED_TRACE(m.name + ", order " + std::to_string(d));
      std::vector<int32_t> order;
      for (int32_t r = 1; r <= d; ++r) order.push_back(r);
      std::vector<std::vector<int32_t>> passes{order};
      std::reverse(order.begin() + 1, order.end());
      passes.push_back(order);
      std::shuffle(order.begin() + 1, order.end(), std::mt19937(3u));
      order.insert(order.end(), {d, 1, d, (d + 1) / 2, (d + 1) / 2});  // repeats, and row 1 again
      passes.push_back(order);
      for (const auto& pass : passes) {
        sr::KnownIndexes ix;
        Caller c(d, &ix);
        for (int32_t r : pass) {
          Entries got;
          ASSERT_TRUE(c.read(m, d, r, -2.0, got)) << "row " << r;
          EXPECT_EQ(got, scan_row(m, d, r, -2.0)) << "row " << r;
        }
      }
    }
  }
}

TEST(SparseKnownRows, CallersOfSeveralMatricesAndChangedContents) {
  // Two matrices read alternately, each through its own cursors, and two callers of one matrix.
  const Sparse a = pedigree(80, 5u), b = hand_made();
  sr::KnownIndexes ix;
  Caller ca(a.order, &ix), cb(b.order, &ix), ca2(a.order, &ix);
  Entries got;
  ASSERT_TRUE(ca.read(a, a.order, 1, 1.0, got));
  ASSERT_TRUE(cb.read(b, b.order, 1, 1.0, got));
  ASSERT_TRUE(ca2.read(a, a.order, 1, 1.0, got));
  for (int32_t r = a.order; r >= 2; --r) {
    ASSERT_TRUE(ca.read(a, a.order, r, 1.0, got));
    EXPECT_EQ(got, scan_row(a, a.order, r, 1.0)) << "a row " << r;
    const int32_t rb = (r - 1) % b.order + 1;
    ASSERT_TRUE(cb.read(b, b.order, rb, 1.0, got));
    EXPECT_EQ(got, scan_row(b, b.order, rb, 1.0)) << "b row " << rb;
    const int32_t r2 = a.order + 2 - r;
    ASSERT_TRUE(ca2.read(a, a.order, r2, 1.0, got));
    EXPECT_EQ(got, scan_row(a, a.order, r2, 1.0)) << "a (second caller) row " << r2;
  }

  // The same arrays refilled with another pattern of the same size are read afresh from row 1.
  Sparse m = hand_made();
  Caller c(m.order, &ix);
  for (int32_t r = 1; r <= m.order; ++r) ASSERT_TRUE(c.read(m, m.order, r, 1.0, got));
  m.col = {1, 1, 2, 2, 3, 3, 4, 5, 2, 5, 6, 4, 6, 7};  // (1) (1,2) (2,3) (3,4) (5) (2,5,6) (4,6,7)
  m.start = {0, 1, 3, 5, 7, 8, 11};
  ASSERT_EQ(m.col.size(), m.val.size());
  for (int32_t r : {1, 7, 4, 2, 6}) {
    ASSERT_TRUE(c.read(m, m.order, r, 1.0, got));
    EXPECT_EQ(got, scan_row(m, m.order, r, 1.0)) << "refilled row " << r;
  }
}

TEST(SparseKnownRows, MalformedRowsAreRefused) {
  // Each pattern is broken in a later row, which the read of row 1 already finds.
  struct Case {
    const char* what;
    std::vector<int32_t> start, col;
  } cases[] = {
      {"columns out of order", {0, 1, 3}, {1, 1, 2, 2, 1, 3}},
      {"a column repeated", {0, 1, 3}, {1, 1, 2, 1, 1, 3}},
      {"a column beyond the diagonal", {0, 1, 3}, {1, 1, 2, 4, 3}},
      {"no diagonal before the end", {0, 1, 3}, {1, 1, 2, 1, 2}},
      {"a start before the first position", {0, 1, -1}, {1, 1, 2, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Sparse m(k.what, 3, k.start, k.col);
    sr::KnownIndexes ix;
    Caller c(3, &ix);
    Entries got;
    EXPECT_FALSE(c.read(m, 3, 1, 1.0, got));
  }
}

}  // namespace
