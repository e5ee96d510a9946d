#include "engine/equations/elimination_kernels.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

#include "engine/model/diagnostic_output.h"

namespace mme {

double w6vxilbll(lumexa::View1<double> vals, CellLinks links, int64_t count, int64_t base, int64_t& free_pos,
                 int32_t nd, int32_t n, const RowKeys& key, int32_t i, int64_t& end_i, bool timing, int32_t& fault,
                 int32_t unit) {
  (void)nd;
  (void)n;
  (void)unit;
  const int64_t s = base + key(i - 1);
  const int64_t b = free_pos;
  end_i = b;
  const int64_t slot = key(i) - key(i - 1);
  if (slot <= 1) {
    links.set_col(b, 1);
    free_pos = b - 1;
    return 0.0;
  }
  int64_t len = 1;
  while (len < slot && links.col(s + len - 1) < i) ++len;
  // The copy reverses the row; a destination that reaches below the row's first cell would
  // destroy rows still to be eliminated.
  if (b < s || b - len + 1 < s) {
    if (timing) lumexa::diagnostic_output() << " W6VXILBLL overlap " << count << " " << b << '\n';
    fault = kFaultFactorOverlap;
    return 0.0;
  }
  const double pivot = vals(s + len - 1);
  if (b - len + 1 <= s + len - 1) {
    // Source and destination overlap: reverse in place, then move the run up.
    for (int64_t lo = s, hi = s + len - 1; lo < hi; ++lo, --hi) {
      const int32_t c = links.col(lo);
      links.set_col(lo, links.col(hi));
      links.set_col(hi, c);
      std::swap(vals(lo), vals(hi));
    }
    const int64_t shift = b - len + 1 - s;
    if (shift > 0) {
      for (int64_t x = s + len - 1; x >= s; --x) {
        links.set_col(x + shift, links.col(x));
        vals(x + shift) = vals(x);
      }
    }
  } else {
    for (int64_t k = 0; k < len; ++k) {
      links.set_col(b - k, links.col(s + k));
      vals(b - k) = vals(s + k);
    }
  }
  free_pos = b - len;
  return pivot;
}

int64_t scatterrow(lumexa::View1<double> vals, CellLinks links, int64_t& cursor, int64_t target_end, int64_t src_hi,
                   int64_t src_lo, double mult) {
  int64_t misses = 0;
  for (int64_t p = src_hi; p >= src_lo; --p) {
    const double v = vals(p);
    if (v == 0.0) continue;
    const int32_t col = links.col(p);
    while (cursor < target_end && links.col(cursor) < col) ++cursor;
    if (links.col(cursor) == col) {
      vals(cursor) += mult * v;
      if (cursor < target_end) ++cursor;
    } else {
      ++misses;
    }
  }
  return misses;
}

namespace {

int64_t update_one_cell(Store& st, int64_t base, const RowKeys& key, int64_t p, int64_t f1, double q) {
  const double m = q * st.vals(p);
  if (std::fabs(m) < kSparseSkip) return 0;
  const int32_t c = st.links.col(p);
  if (c > st.ndense) {
    int64_t cursor = base + key(c - 1);
    return scatterrow(st.vals, st.links, cursor, base + key(c) - 1, f1, p, -m);
  }
  if (c >= 1) {
    for (int64_t r = p; r <= f1; ++r) {
      const int32_t col = st.links.col(r);
      if (col >= 1 && col <= c) st.d(c, col) -= m * st.vals(r);
    }
  }
  return 0;
}

}  // namespace

int64_t sparse_pivot_update(Store& st, int64_t base, const RowKeys& key, int64_t f0, int64_t f1, double q,
                            int32_t threads) {
  int64_t misses = 0;
  if (threads <= 2 || f1 - f0 <= 50) {
    for (int64_t p = f1; p >= f0 + 2; --p) misses += update_one_cell(st, base, key, p, f1, q);
    return misses;
  }
  const int64_t pieces = std::min<int64_t>(threads, (f1 - f0) / 50 + 1);
  // Interleaved pieces: every cell updates a different target row, so no locks are needed.
#pragma omp parallel for schedule(static) reduction(+ : misses)
  for (int64_t j = 1; j <= pieces; ++j) {
    for (int64_t p = f1 + 1 - j; p >= f0 + 2; p -= pieces) misses += update_one_cell(st, base, key, p, f1, q);
  }
  return misses;
}

void dense_pivot_update(Store& st, int32_t i, double q, double t, int32_t threads) {
  auto row = [&](int32_t j) {
    const double m = q * st.d(i, j);
    if (!(std::fabs(m) > t)) return;
    double* dj = &st.d(j, 1);
    const double* di = &st.d(i, 1);
    for (int32_t k = 0; k < j; ++k) dj[k] -= m * di[k];
  };
  if (i <= 100 || threads <= 1) {
    for (int32_t j = 2; j <= i - 1; ++j) row(j);
    return;
  }
  const int32_t pieces = std::max(1, std::min(threads, i / 50));
#pragma omp parallel for schedule(static)
  for (int32_t c = 1; c <= pieces; ++c) {
    for (int32_t j = c + 1; j <= i - 1; j += pieces) row(j);
  }
}

void swapdense(Store& st, int32_t i, int32_t j, lumexa::View1<double> tol) {
  for (int32_t k = 1; k <= j - 1; ++k) std::swap(st.d(i, k), st.d(j, k));
  std::swap(st.d(i, i), st.d(j, j));
  for (int32_t k = j + 1; k <= i - 1; ++k) std::swap(st.d(k, j), st.d(i, k));
  std::swap(tol(i), tol(j));
}

}  // namespace mme
