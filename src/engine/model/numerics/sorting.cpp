#include "engine/model/numerics/sorting.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace {

using lumexa::View1;

// Ranges of at most this many positions are left to the final straight insertion.
constexpr int32_t kInsertionRange = 9;
// The larger part of every split is the one pushed, so the depth stays below log2(n) + 1.
constexpr int kStackDepth = 32;

// The index sort shared by every member. `Ord` supplies the comparisons on items (1-based):
//   gt(a, b)       key(a) > key(b)
//   set_pivot(p)   P = key(p) (possibly a copy of limited length)
//   pivot_gt(a)    P > key(a)
//   lt_pivot(a)    key(a) < P
//   gt_pivot(a)    key(a) > P
template <class Ord>
void index_sort(int32_t n, int32_t* index_ptr, Ord& ord) {
  if (n < 1) return;
  View1<int32_t> index(index_ptr, n);
  for (int32_t i = 1; i <= n; ++i) index(i) = i;

  if (n > kInsertionRange) {
    std::array<int32_t, kStackDepth> stack_l{};
    std::array<int32_t, kStackDepth> stack_r{};
    int depth = 0;
    int32_t l = 1;
    int32_t r = n;
    for (;;) {
      // Median of three: afterwards key(index(l)) <= P <= key(index(r)).
      const int32_t q = l + (r - l) / 2;
      if (ord.gt(index(l), index(q))) std::swap(index(l), index(q));
      const int32_t p = index(q);
      ord.set_pivot(p);
      if (ord.pivot_gt(index(r))) {
        if (ord.gt(index(l), index(r))) {
          index(q) = index(l);
          index(l) = index(r);
        } else {
          index(q) = index(r);
        }
        index(r) = p;
        ord.set_pivot(index(q));
      }

      // The median step bounds both scans; the explicit limits only matter for keys whose
      // comparisons are not a total order (a shortened text pivot), where they keep the scans
      // inside the range.
      int32_t i = l;
      int32_t j = r;
      for (;;) {
        ++i;
        while (i < r && ord.lt_pivot(index(i))) ++i;
        --j;
        while (j > l && ord.gt_pivot(index(j))) --j;
        if (i < j) {
          std::swap(index(i), index(j));
        } else {
          break;
        }
      }

      bool pop = false;
      if (r - j < i - l) {
        if (r - j > kInsertionRange) {
          stack_l[depth] = l;
          stack_r[depth] = i - 1;
          ++depth;
          l = j + 1;
        } else if (i - l > kInsertionRange) {
          r = i - 1;
        } else {
          pop = true;
        }
      } else {
        if (i - l > kInsertionRange) {
          stack_l[depth] = j + 1;
          stack_r[depth] = r;
          ++depth;
          r = i - 1;
        } else if (r - j > kInsertionRange) {
          l = j + 1;
        } else {
          pop = true;
        }
      }
      if (pop) {
        if (depth == 0) break;
        --depth;
        l = stack_l[depth];
        r = stack_r[depth];
      }
    }
  }

  // Straight insertion over the whole vector.
  for (int32_t i = 2; i <= n; ++i) {
    if (ord.gt(index(i - 1), index(i))) {
      const int32_t t = index(i);
      ord.set_pivot(t);
      int32_t j = i - 1;
      while (j >= 1 && ord.gt_pivot(index(j))) {
        index(j + 1) = index(j);
        --j;
      }
      index(j + 1) = t;
    }
  }
}

// Keys read through a function of the item; the pivot is the key value itself.
template <class T, class KeyOf>
class ValueOrder {
 public:
  explicit ValueOrder(KeyOf key_of) : key_of_(key_of) {}
  bool gt(int32_t a, int32_t b) const { return key_of_(a) > key_of_(b); }
  void set_pivot(int32_t p) { pivot_ = key_of_(p); }
  bool pivot_gt(int32_t a) const { return pivot_ > key_of_(a); }
  bool lt_pivot(int32_t a) const { return key_of_(a) < pivot_; }
  bool gt_pivot(int32_t a) const { return key_of_(a) > pivot_; }

 private:
  KeyOf key_of_;
  T pivot_{};
};

template <class T, class KeyOf>
void sort_by_value(int32_t n, int32_t* index, KeyOf key_of) {
  ValueOrder<T, KeyOf> ord(key_of);
  index_sort(n, index, ord);
}

// (second, first) pairs in lexical order.
struct Pair {
  double second = 0.0;
  double first = 0.0;
};
bool pair_gt(const Pair& a, const Pair& b) {
  return a.second > b.second || (a.second == b.second && a.first > b.first);
}

class PairOrder {
 public:
  explicit PairOrder(View1<const double> pairs) : pairs_(pairs) {}
  bool gt(int32_t a, int32_t b) const { return pair_gt(key(a), key(b)); }
  void set_pivot(int32_t p) { pivot_ = key(p); }
  bool pivot_gt(int32_t a) const { return pair_gt(pivot_, key(a)); }
  bool lt_pivot(int32_t a) const { return pair_gt(pivot_, key(a)); }
  bool gt_pivot(int32_t a) const { return pair_gt(key(a), pivot_); }

 private:
  Pair key(int32_t i) const { return Pair{pairs_(2 * int64_t{i}), pairs_(2 * int64_t{i} - 1)}; }
  View1<const double> pairs_;
  Pair pivot_;
};

// Character order of unsigned codes, the shorter text taken as padded with blanks.
int compare_padded(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t c = 0; c < common; ++c) {
    const auto ca = static_cast<unsigned char>(a[c]);
    const auto cb = static_cast<unsigned char>(b[c]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  const std::string_view rest = a.size() > b.size() ? a.substr(common) : b.substr(common);
  const int sign = a.size() > b.size() ? 1 : -1;
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != static_cast<unsigned char>(' ')) return c > static_cast<unsigned char>(' ') ? sign : -sign;
  }
  return 0;
}

// The pivot of the text sort is held in a text of this length, so longer keys are compared
// against the pivot by their first 60 characters only.
constexpr std::size_t kTextPivotLen = 60;

class TextOrder {
 public:
  TextOrder(const char* texts, std::size_t len) : texts_(texts), len_(len), pivot_(kTextPivotLen) {}
  bool gt(int32_t a, int32_t b) const { return compare_padded(key(a), key(b)) > 0; }
  void set_pivot(int32_t p) { pivot_.assign(key(p)); }
  bool pivot_gt(int32_t a) const { return compare_padded(pivot_.str(), key(a)) > 0; }
  bool lt_pivot(int32_t a) const { return compare_padded(key(a), pivot_.str()) < 0; }
  bool gt_pivot(int32_t a) const { return compare_padded(key(a), pivot_.str()) > 0; }

 private:
  std::string_view key(int32_t i) const {
    return std::string_view(texts_ + static_cast<std::size_t>(i - 1) * len_, len_);
  }
  const char* texts_;
  std::size_t len_;
  lumexa::FText pivot_;
};

constexpr int64_t kWordBytes = 8;

class WordRunOrder {
 public:
  WordRunOrder(std::string_view buffer, View1<const int32_t> starts) : buffer_(buffer), starts_(starts) {}
  bool gt(int32_t a, int32_t b) const { return compare_runs(starts_(a), starts_(b)) > 0; }
  void set_pivot(int32_t p) { pivot_ = starts_(p); }
  bool pivot_gt(int32_t a) const { return compare_runs(pivot_, starts_(a)) > 0; }
  bool lt_pivot(int32_t a) const { return compare_runs(starts_(a), pivot_) < 0; }
  bool gt_pivot(int32_t a) const { return compare_runs(starts_(a), pivot_) > 0; }

 private:
  // Big-endian unsigned words compared one after another order exactly as their bytes do, so the
  // runs are compared byte by byte up to the end of the buffer. A start outside the buffer gives
  // an empty run, equal to every other.
  int compare_runs(int32_t wa, int32_t wb) const {
    if (wa == wb) return 0;
    const int64_t len = static_cast<int64_t>(buffer_.size());
    const int64_t oa = (int64_t{wa} - 1) * kWordBytes;
    const int64_t ob = (int64_t{wb} - 1) * kWordBytes;
    if (oa < 0 || ob < 0 || oa >= len || ob >= len) return 0;
    const int64_t span = (len - oa < len - ob) ? len - oa : len - ob;
    const int c = std::memcmp(buffer_.data() + oa, buffer_.data() + ob, static_cast<std::size_t>(span));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  std::string_view buffer_;
  View1<const int32_t> starts_;
  int32_t pivot_ = 0;
};

}  // namespace

void sortix(int32_t n, const int32_t* keys, int32_t* index) {
  View1<const int32_t> k(keys, n);
  sort_by_value<int32_t>(n, index, [k](int32_t i) { return k(i); });
}

void sortrx(int32_t n, const float* keys, int32_t* index) {
  View1<const float> k(keys, n);
  sort_by_value<float>(n, index, [k](int32_t i) { return k(i); });
}

void sortd1(int32_t n, const double* keys, int32_t* index) {
  View1<const double> k(keys, n);
  sort_by_value<double>(n, index, [k](int32_t i) { return k(i); });
}

void sortd2(int32_t n, const double* pairs, int32_t* index) {
  PairOrder ord(View1<const double>(pairs, 2 * int64_t{n}));
  index_sort(n, index, ord);
}

void sortd3(int32_t n, int32_t r, int32_t m, const double* matrix, int32_t* index) {
  const int64_t rows = m;
  const int64_t row = r;
  const double* base = matrix;
  sort_by_value<double>(n, index, [base, rows, row](int32_t i) { return base[(i - 1) * rows + (row - 1)]; });
}

void sortax(int32_t n, const char* texts, int32_t len, int32_t* index) {
  TextOrder ord(texts, len > 0 ? static_cast<std::size_t>(len) : 0);
  index_sort(n, index, ord);
}

void sortav(int32_t n, std::string_view buffer, const int32_t* starts, int32_t* index) {
  WordRunOrder ord(buffer, View1<const int32_t>(starts, n));
  index_sort(n, index, ord);
}

void keynkey(const int32_t* values_ptr, int32_t* key_ptr, int32_t n) {
  if (n < 1) return;
  View1<const int32_t> values(values_ptr, n);
  View1<int32_t> key(key_ptr, n);
  key(1) = 1;
  bool in_order = true;
  for (int32_t i = 2; i <= n; ++i) {
    key(i) = i;
    if (values(i) < values(i - 1)) {
      in_order = false;
      break;
    }
  }
  if (in_order) return;

  sortix(n, values_ptr, key_ptr);
  // Invert the permutation in place: a negative entry is not yet placed.
  for (int32_t i = 1; i <= n; ++i) key(i) = -key(i);
  for (int32_t i = 1; i <= n; ++i) {
    if (key(i) > 0) continue;
    int32_t from = i;
    int32_t to = -key(i);
    while (to != i) {
      const int32_t next = -key(to);
      key(to) = from;
      from = to;
      to = next;
    }
    key(i) = from;
  }
}
