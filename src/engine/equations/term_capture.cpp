/*
 * Fills the term-pair table as the absorber works up through the term boundaries of the dense
 * block. Each call stores the non-singular count of the term just past the boundary. It then moves
 * the boundary back over the current term and stores each earlier term's block rank at that state.
 */
#include "engine/equations/term_capture.h"

#include <cmath>

namespace inference {

namespace {

// Column-major view of T over `pairs`, where (j, k) is word (k - 1) n + j; fits also bounds that
// word by the vector's length.
struct PairTable {
  lumexa::View1<int32_t> words;
  int64_t n = 0;
  bool fits(int64_t j, int64_t k) const {
    return j >= 1 && k >= 1 && j <= n && k <= n && (k - 1) * n + j <= words.size();
  }
  int32_t& operator()(int64_t j, int64_t k) const { return words((k - 1) * n + j); }
};

int32_t count_of(lumexa::View1<const int32_t> counts, int32_t k) {
  return k >= 1 && k <= counts.size() ? counts(k) : 0;
}

// Rank of the block of rows/columns f..f+m-1 by elimination from its last row upwards, with the
// absorber's tolerances; S receives the copy.
int32_t block_rank(lumexa::View1<const double> dense, lumexa::View1<double> s, int64_t f, int32_t m,
                   lumexa::View1<const double> tol) {
  // Packed lower triangle by rows: element (i, j) with j <= i sits at i(i - 1)/2 + j, so (3, 2) is
  // at 5.
  auto a = [&](int64_t i, int64_t j) { return dense(i * (i - 1) / 2 + j); };
  auto sp = [&](int64_t i, int64_t j) -> double& { return s(i * (i - 1) / 2 + j); };
  for (int64_t p = 1; p <= m; ++p)
    for (int64_t q = 1; q <= p; ++q) sp(p, q) = a(f + p - 1, f + q - 1);
  int32_t rank = 0;
  // Each pivot above its tolerance counts, and its row is subtracted from the leading rows; a
  // pivot at or below it is skipped. For m = 2 and the block [[4, 2], [2, 1]], pivot 1 counts and
  // row 1's diagonal becomes 4 - 2*2 = 0, so the rank is 1.
  for (int64_t p = m; p >= 2; --p) {
    const double d = sp(p, p);
    if (!(std::fabs(d) > tol(f + p - 1))) continue;
    ++rank;
    for (int64_t i = 1; i < p; ++i) {
      const double r = sp(p, i) / d;
      for (int64_t q = 1; q <= i; ++q) sp(i, q) -= r * sp(p, q);
    }
  }
  if (std::fabs(sp(1, 1)) > tol(f)) ++rank;
  return rank;
}

}  // namespace

void w6vkam2(lumexa::View1<const double> dense, lumexa::View1<int32_t> pairs, lumexa::View1<double> scratch,
             int32_t& boundary, int32_t& term, lumexa::View1<const int32_t> counts, lumexa::View1<const double> tol) {
  PairTable t{pairs, 0};
  bool live = pairs.size() >= 2 && pairs(1) != kPairTableUnformed;
  auto give_up = [&] {
    if (live) pairs(1) = kPairTableUnformed;
    live = false;
  };
  if (live) {
    t.n = pairs(2);
    if (t.n < 1 || t.n * t.n > pairs.size()) give_up();
  }
  for (;;) {
    const int32_t k = term;
    if (live && k < t.n) {
      const int32_t c = count_of(counts, k + 1);
      int32_t nonsingular = 0;
      // Term k + 1 lies just past the boundary and is already eliminated, so tol is 0 there only
      // for equations found singular.
      for (int64_t q = static_cast<int64_t>(boundary) + 1; q <= static_cast<int64_t>(boundary) + c; ++q)
        if (q <= tol.size() && tol(q) != 0.0) ++nonsingular;
      if (t.fits(k + 1, k + 1))
        t(k + 1, k + 1) = nonsingular;
      else
        give_up();
    }
    if (boundary <= 1) {
      boundary = 0;
      return;
    }
    // With boundary 10 and counts(k) 3, the boundary becomes 7, the last equation of term k - 1.
    boundary -= count_of(counts, k);
    term = k - 1;
    if (live && k >= 1) {
      int64_t f = 2;
      for (int32_t j = 1; j < k && live; ++j) {
        const int32_t m = count_of(counts, j);
        if (!t.fits(j, k)) {
          give_up();
          break;
        }
        if (m <= 0) {
          t(j, k) = 0;
          continue;
        }
        const int64_t last = f + m - 1;
        const int64_t need = static_cast<int64_t>(m) * (m + 1) / 2;
        if (need > scratch.size() || last * (last + 1) / 2 > dense.size() || last > tol.size()) {
          give_up();
          break;
        }
        t(j, k) = block_rank(dense, scratch, f, m, tol);
        f += m;
      }
    }
    if (boundary < 1) {
      boundary = 0;
      return;
    }
    // An empty term leaves the boundary where it was, at the equation the absorber is about to
    // eliminate: it will not call again there, so the next term is taken now.
    if (!(count_of(counts, k) == 0 && term >= 1 && boundary > 1)) return;
  }
}

}  // namespace inference
