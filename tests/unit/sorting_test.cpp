#include "engine/model/numerics/sorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Index = std::vector<int32_t>;

Index run_sortix(const std::vector<int32_t>& keys) {
  Index index(keys.size(), -7);
  sortix(static_cast<int32_t>(keys.size()), keys.data(), index.data());
  return index;
}

bool is_permutation_of_1_to_n(const Index& index) {
  Index sorted = index;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] != static_cast<int32_t>(i) + 1) return false;
  }
  return true;
}

template <class Key>
bool keys_ascend(const std::vector<Key>& keys, const Index& index) {
  for (std::size_t i = 1; i < index.size(); ++i) {
    if (keys[index[i - 1] - 1] > keys[index[i] - 1]) return false;
  }
  return true;
}

struct TieCase {
  const char* name;
  std::vector<int32_t> keys;
  Index expected;
};

TEST(Sortix, OrderOfEqualKeysFollowsThePartitionSteps) {
  const std::vector<TieCase> cases = {
      {"three distinct", {3, 1, 2}, {2, 3, 1}},
      {"ten equal", std::vector<int32_t>(10, 4), {1, 9, 8, 7, 6, 5, 4, 3, 2, 10}},
      {"twelve alternating", {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, {1, 11, 3, 5, 9, 7, 10, 8, 6, 4, 2, 12}},
      {"nine equal stay stable", std::vector<int32_t>(9, 0), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"one", {42}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_sortix(c.keys), c.expected);
  }
}

TEST(Sortix, NonPositiveCountLeavesIndexUntouched) {
  std::vector<int32_t> keys = {5, 4};
  Index index = {-7, -7};
  sortix(0, keys.data(), index.data());
  EXPECT_EQ(index, (Index{-7, -7}));
  sortix(-3, keys.data(), index.data());
  EXPECT_EQ(index, (Index{-7, -7}));
}

// Up to nine keys the sort is a straight insertion, hence stable.
TEST(Sortix, ShortVectorsSortStably) {
  std::mt19937 gen(11);
  for (int n = 1; n <= 9; ++n) {
    for (int rep = 0; rep < 50; ++rep) {
      std::vector<int32_t> keys(n);
      for (auto& k : keys) k = static_cast<int32_t>(gen() % 4);
      Index expected(n);
      std::iota(expected.begin(), expected.end(), 1);
      std::stable_sort(expected.begin(), expected.end(),
                       [&](int32_t a, int32_t b) { return keys[a - 1] < keys[b - 1]; });
      EXPECT_EQ(run_sortix(keys), expected);
    }
  }
}

// Random keys with many ties and runs, across sizes that exercise the stack: every result is a
// permutation that puts the keys in ascending order.
TEST(Sortix, RandomKeysComeOutAscending) {
  std::mt19937 gen(5);
  for (int n : {10, 11, 17, 64, 100, 1000, 20000}) {
    for (int spread : {1, 3, 1000000}) {
      std::vector<int32_t> keys(n);
      for (auto& k : keys) k = static_cast<int32_t>(gen() % spread) - spread / 2;
      const Index index = run_sortix(keys);
      ASSERT_TRUE(is_permutation_of_1_to_n(index)) << n << " " << spread;
      EXPECT_TRUE(keys_ascend(keys, index)) << n << " " << spread;
    }
    std::vector<int32_t> ascending(n), descending(n), organ(n);
    for (int i = 0; i < n; ++i) {
      ascending[i] = i;
      descending[i] = n - i;
      organ[i] = std::min(i, n - i);
    }
    for (const auto* keys : {&ascending, &descending, &organ}) {
      const Index index = run_sortix(*keys);
      ASSERT_TRUE(is_permutation_of_1_to_n(index));
      EXPECT_TRUE(keys_ascend(*keys, index));
    }
  }
  std::vector<int32_t> extremes = {std::numeric_limits<int32_t>::max(), 0, std::numeric_limits<int32_t>::min(),
                                   -1, 1, 7, 7, 7, 7, 7, 7, 7, std::numeric_limits<int32_t>::min()};
  EXPECT_TRUE(keys_ascend(extremes, run_sortix(extremes)));
}

// Every member runs the same steps, so keys that order alike give the same permutation,
// equal keys included.
TEST(IndexSorts, MembersAgreeWithSortixOnEquivalentKeys) {
  std::mt19937 gen(3);
  for (int n : {5, 12, 40, 333}) {
    std::vector<int32_t> ik(n);
    for (auto& k : ik) k = static_cast<int32_t>(gen() % 7);
    const Index expected = run_sortix(ik);

    std::vector<float> rk(ik.begin(), ik.end());
    Index got(n);
    sortrx(n, rk.data(), got.data());
    EXPECT_EQ(got, expected) << "sortrx " << n;

    std::vector<double> dk(ik.begin(), ik.end());
    sortd1(n, dk.data(), got.data());
    EXPECT_EQ(got, expected) << "sortd1 " << n;

    // Second value carries the key; the first value is equal for all, so ties stay ties.
    std::vector<double> pairs(2 * n);
    for (int i = 0; i < n; ++i) {
      pairs[2 * i] = 1.5;
      pairs[2 * i + 1] = ik[i];
    }
    sortd2(n, pairs.data(), got.data());
    EXPECT_EQ(got, expected) << "sortd2 " << n;

    // Row 2 of a 3-row matrix carries the key; rows 1 and 3 run against it.
    std::vector<double> mat(3 * n);
    for (int i = 0; i < n; ++i) {
      mat[3 * i] = -ik[i];
      mat[3 * i + 1] = ik[i];
      mat[3 * i + 2] = i;
    }
    sortd3(n, 2, 3, mat.data(), got.data());
    EXPECT_EQ(got, expected) << "sortd3 " << n;

    // Texts of 5 characters: a digit then blanks.
    std::string texts;
    for (int i = 0; i < n; ++i) texts += std::string(1, static_cast<char>('0' + ik[i])) + "    ";
    sortax(n, texts.data(), 5, got.data());
    EXPECT_EQ(got, expected) << "sortax " << n;

    // Word w + 1 begins with the digit w, so runs differ in their first word; items of equal
    // keys share a start word.
    std::string buffer;
    for (int w = 0; w < 7; ++w) buffer += std::string(1, static_cast<char>('0' + w)) + std::string(7, 'a');
    std::vector<int32_t> starts(n);
    for (int i = 0; i < n; ++i) starts[i] = ik[i] + 1;
    sortav(n, buffer, starts.data(), got.data());
    EXPECT_EQ(got, expected) << "sortav " << n;
  }
}

TEST(Sortd2, SortsBySecondValueThenFirst) {
  const std::vector<double> pairs = {5, 1, 2, 1, 0, 3};
  Index index(3);
  sortd2(3, pairs.data(), index.data());
  EXPECT_EQ(index, (Index{2, 1, 3}));

  std::mt19937 gen(8);
  const int n = 500;
  std::vector<double> p(2 * n);
  for (auto& v : p) v = static_cast<double>(gen() % 5);
  Index got(n);
  sortd2(n, p.data(), got.data());
  ASSERT_TRUE(is_permutation_of_1_to_n(got));
  for (int i = 1; i < n; ++i) {
    const double s0 = p[2 * (got[i - 1] - 1) + 1], f0 = p[2 * (got[i - 1] - 1)];
    const double s1 = p[2 * (got[i] - 1) + 1], f1 = p[2 * (got[i] - 1)];
    EXPECT_TRUE(s0 < s1 || (s0 == s1 && f0 <= f1)) << i;
  }
}

TEST(Sortd3, SortsColumnsByTheGivenRow) {
  // 2 x 4 matrix, column-major: row 2 is (9, 3, 7, 1).
  const std::vector<double> mat = {0, 9, 0, 3, 0, 7, 0, 1};
  Index index(4);
  sortd3(4, 2, 2, mat.data(), index.data());
  EXPECT_EQ(index, (Index{4, 2, 3, 1}));
  sortd3(4, 1, 2, mat.data(), index.data());
  EXPECT_EQ(index, (Index{1, 2, 3, 4}));
}

// NaN keys make the comparisons inconsistent; the sort must still end with a permutation.
TEST(Sortd1, NaNKeysStillGiveAPermutation) {
  std::mt19937 gen(2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {10, 50, 999}) {
    std::vector<double> keys(n);
    for (auto& k : keys) k = (gen() % 3 == 0) ? nan : static_cast<double>(gen() % 10);
    Index index(n);
    sortd1(n, keys.data(), index.data());
    EXPECT_TRUE(is_permutation_of_1_to_n(index)) << n;
  }
}

TEST(Sortax, ComparesTextsBlankPaddedInCharacterOrder) {
  // Length 4. '!' lies above the blank and a tab below it; byte 0xff counts as 255.
  const std::string texts = std::string("ab  ") + "ab! " + "ab\t " + "Zz  " + "\xff" + "a  " + "ab  ";
  Index index(6);
  sortax(6, texts.data(), 4, index.data());
  EXPECT_EQ(index, (Index{4, 3, 1, 6, 2, 5}));
}

// The pivot is held in 60 characters, so texts that differ only beyond that are ordered by the
// first 60; nothing may go outside the vector.
TEST(Sortax, LongTextsAreComparedWithA60CharacterPivot) {
  std::mt19937 gen(4);
  const int n = 200;
  const int len = 70;
  std::string texts;
  for (int i = 0; i < n; ++i) {
    std::string t(60, 'k');
    for (int c = 60; c < len; ++c) t += static_cast<char>(gen() % 2 ? '\x01' : 'z');
    texts += t;
  }
  Index index(n);
  sortax(n, texts.data(), len, index.data());
  EXPECT_TRUE(is_permutation_of_1_to_n(index));

  // Distinct in the first 60 characters: a true ascending order.
  std::string distinct;
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    std::string t(len, ' ');
    for (int c = 0; c < 8; ++c) t[c] = static_cast<char>('a' + gen() % 26);
    distinct += t;
    keys.push_back(t);
  }
  sortax(n, distinct.data(), len, index.data());
  ASSERT_TRUE(is_permutation_of_1_to_n(index));
  EXPECT_TRUE(keys_ascend(keys, index));
}

TEST(Sortav, ComparesWordRunsAsBigEndianUnsignedUpToTheBufferEnd) {
  // Words: 1 "BBBBBBBB", 2 "AAAAAAAA", 3 "\xff" + 7 x 'A', 4 "AAAAAAAB", 5 "AAA" (3 bytes, buffer end).
  const std::string buffer = std::string("BBBBBBBB") + "AAAAAAAA" + "\xff" + "AAAAAAA" + "AAAAAAAB" + "AAA";
  {
    const std::vector<int32_t> starts = {1, 2, 3, 4};
    Index index(4);
    sortav(4, buffer, starts.data(), index.data());
    EXPECT_EQ(index, (Index{2, 4, 1, 3}));
  }
  {
    // Runs equal up to the end of the buffer are equal keys, whatever their lengths: word 5 ("AAA")
    // equals word 2 ("AAAAAAAA" ...) over its three bytes. Start 0 and starts past the end are
    // empty runs. Equal keys of a short vector keep their order.
    const std::vector<int32_t> starts = {5, 2, 0, 9};
    Index index(4);
    sortav(4, buffer, starts.data(), index.data());
    EXPECT_EQ(index, (Index{1, 2, 3, 4}));
  }
}

TEST(Keynkey, GivesTheRankVector) {
  struct Case {
    std::vector<int32_t> values;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 2}, {1, 2, 3}},
      {{30, 10, 20}, {3, 1, 2}},
      {{2, 1, 1}, {3, 1, 2}},
      {{5}, {1}},
      {{4, 3, 2, 1}, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> key(c.values.size(), -5);
    keynkey(c.values.data(), key.data(), static_cast<int32_t>(c.values.size()));
    EXPECT_EQ(key, c.expected);
  }
  std::vector<int32_t> untouched = {-5, -5};
  const std::vector<int32_t> values = {2, 1};
  keynkey(values.data(), untouched.data(), 0);
  EXPECT_EQ(untouched, (std::vector<int32_t>{-5, -5}));
}

// key(i) is the position of item i in the order that sortix gives: inverting it must give back
// the sortix permutation, including the order of ties.
TEST(Keynkey, IsTheInverseOfTheSortixPermutation) {
  std::mt19937 gen(17);
  for (int n : {2, 9, 10, 57, 4000}) {
    std::vector<int32_t> values(n);
    for (auto& v : values) v = static_cast<int32_t>(gen() % 13);
    const Index perm = run_sortix(values);
    std::vector<int32_t> key(n);
    keynkey(values.data(), key.data(), n);
    ASSERT_TRUE(is_permutation_of_1_to_n(key));
    for (int p = 1; p <= n; ++p) EXPECT_EQ(key[perm[p - 1] - 1], p) << n;
  }
}

}  // namespace
