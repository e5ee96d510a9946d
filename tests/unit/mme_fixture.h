// Test fixtures for the mixed-model equations: a coefficient-matrix store laid over a workspace
// vector as the iteration lays it, design rows of records in the layout assembly reads, a reader
// that expands the store into a full symmetric matrix, and a check of the linked-row invariants.
#ifndef LUMEXA_TESTS_UNIT_MME_FIXTURE_H
#define LUMEXA_TESTS_UNIT_MME_FIXTURE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/equations/assembly.h"
#include "engine/equations/coef_store.h"
#include "test_context.h"

namespace mme_test {

// Full symmetric matrix, 1-based, n x n.
struct Full {
  int32_t n = 0;
  std::vector<double> v;
  explicit Full(int32_t order = 0) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int32_t i, int32_t j) { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
  double operator()(int32_t i, int32_t j) const { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
  void add_sym(int32_t i, int32_t j, double x) {
    (*this)(i, j) += x;
    if (i != j) (*this)(j, i) += x;
  }
};

// A store over `words` workspace words (plus a guard margin that must stay untouched), reset as
// the iteration resets it before assembly.
struct StoreFixture {
  static constexpr double kGuard = -12345.678;
  static constexpr int64_t kMargin = 8;
  std::vector<double> words;
  int64_t nwords = 0;
  mme::Store s;

  StoreFixture(int32_t n, int32_t ndense, int64_t nw) : words(static_cast<std::size_t>(nw + kMargin), kGuard), nwords(nw) {
    for (int64_t k = 0; k < nw; ++k) words[static_cast<std::size_t>(k)] = 0.0;
    s = mme::bind_store(words.data(), nw, ndense, n);
    mme::reset_store(s);
  }
  bool guard_intact() const {
    for (int64_t k = nwords; k < nwords + kMargin; ++k)
      if (words[static_cast<std::size_t>(k)] != kGuard) return false;
    return true;
  }
};

// Design rows of records, each a list of (equation, value), the first being (1, response), laid
// out as the design set-up lays them: one workspace vector whose real words hold the values from
// position base + 1, whose integer view from its middle word holds the equations at the same
// positions, and whose integer view from word 1 holds the row starts (from word 1, relative to base).
struct DesignFixture {
  static constexpr int64_t kBase = 3;  // entries start at kyxz + 1, kyxz > 0 as in a fit
  std::vector<int64_t> start{0};
  std::vector<int32_t> eqs;
  std::vector<double> vals;
  std::vector<double> words;

  void add(const std::vector<std::pair<int32_t, double>>& rec) {
    for (const auto& [e, v] : rec) {
      eqs.push_back(e);
      vals.push_back(v);
    }
    start.push_back(static_cast<int64_t>(eqs.size()));
  }
  int32_t records() const { return static_cast<int32_t>(start.size()) - 1; }
  mme::DesignRows rows() {
    const int64_t entries = static_cast<int64_t>(eqs.size());
    // Lower half: row starts then values; upper half from the middle word: equations.
    const int64_t half = 2 * (kBase + entries + records() + 8);
    words.assign(static_cast<std::size_t>(2 * half), 0.0);
    const int64_t lenx = static_cast<int64_t>(words.size());
    const int64_t mid = lenx / 2 + 1;
    lumexa::IntView1 lower(words.data(), 2 * lenx);
    lumexa::IntView1 upper(words.data() + (mid - 1), 2 * (lenx - mid + 1));
    const int64_t key = 0;  // row-start table at integer key + r
    for (int32_t r = 1; r <= records(); ++r) lower.set(key + r, static_cast<int32_t>(start[r - 1]));
    // Values from real word vbase + kBase + 1, clear of the starts below and the equations above.
    const int64_t vbase = half / 2;
    for (int64_t k = 0; k < entries; ++k) {
      words[static_cast<std::size_t>(vbase + kBase + k)] = vals[static_cast<std::size_t>(k)];
      upper.set(kBase + k + 1, eqs[static_cast<std::size_t>(k)]);
    }
    mme::DesignRows r;
    r.start = lower.shifted(key);
    r.base = kBase;
    r.end = kBase + entries;
    r.nrows = records();
    r.eq = upper;
    r.val = lumexa::View1<const double>(words.data() + vbase, half - vbase);
    return r;
  }
  // Full design vector of record r (indices 1..n).
  std::vector<double> dense_row(int32_t r, int32_t n) const {
    std::vector<double> w(static_cast<std::size_t>(n) + 1, 0.0);
    for (int64_t k = start[r - 1]; k < start[r]; ++k) w[eqs[k]] += vals[k];
    return w;
  }
};

// The store expanded into the full symmetric matrix: the dense block plus every started row.
inline Full to_full(const mme::Store& s) {
  Full f(s.n);
  const int32_t nd = s.ndense < s.n ? s.ndense : s.n;
  for (int32_t i = 1; i <= nd; ++i)
    for (int32_t j = 1; j <= i; ++j) f.add_sym(i, j, s.d(i, j));
  for (int32_t e = nd + 1; e <= s.n; ++e) {
    int64_t c = s.head(e);
    if (s.links.next(c) < 0) continue;
    for (int guard = 0; c > 0 && guard <= s.n; ++guard) {
      // A dropped equation's head carries column 0.
      if (s.links.col(c) >= 1) f.add_sym(e, s.links.col(c), s.vals(c));
      c = s.links.next(c);
    }
  }
  return f;
}

// Invariants of the linked rows: a started row holds column 1 at its head, columns strictly
// ascending along the chain, and ends with its own diagonal. Empty string when they hold. Rows
// above `upto` (absorbed rows, whose heads point at freed cells) are not looked at.
inline std::string check_rows(const mme::Store& s, int32_t upto = 0) {
  const int32_t top = upto > 0 ? upto : s.n;
  for (int32_t e = s.ndense + 1; e <= top; ++e) {
    int64_t c = s.head(e);
    if (s.links.next(c) < 0) continue;
    if (s.links.col(c) != 1) return "head column of " + std::to_string(e);
    int32_t prev = 0;
    int32_t last = 0;
    for (int guard = 0; c > 0; ++guard) {
      if (guard > s.n || c > s.count) return "chain of " + std::to_string(e);
      const int32_t col = s.links.col(c);
      if (col <= prev) return "order in row " + std::to_string(e);
      prev = last = col;
      c = s.links.next(c);
    }
    if (last != e) return "diagonal of row " + std::to_string(e);
  }
  return {};
}

// Messages of einfo whose text contains `part`.
inline int count_messages(const std::string& part) {
  const auto& r = lumexa_test::context().einfo;
  int k = 0;
  for (int i = 1; i <= r.count; ++i)
    if (std::string(r.text(i)).find(part) != std::string::npos) ++k;
  return k;
}

}  // namespace mme_test

#endif
