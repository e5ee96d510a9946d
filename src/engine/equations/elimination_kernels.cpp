#include "engine/equations/elimination_kernels.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "engine/model/numerics/node_product.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"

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
    fault = fault_codes::kFactorOverlap;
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
    cursor = seek_column(links, cursor, target_end, col);
    if (links.col(cursor) == col) {
      vals(cursor) += mult * v;
      if (cursor < target_end) ++cursor;
    } else {
      ++misses;
    }
  }
  return misses;
}

int64_t sparse_cell_update(Store& st, int64_t base, const RowKeys& key, int64_t p, int64_t f1, double q) {
  const double m = q * st.vals(p);
  // Only a zero multiplier is skipped: beside a covariate in tiny units every multiplier of its
  // column is tiny, and its whole row is in them.
  if (m == 0.0) return 0;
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

int64_t sparse_pivot_update(Store& st, int64_t base, const RowKeys& key, int64_t f0, int64_t f1, double q,
                            int32_t threads, int64_t grain) {
  int64_t misses = 0;
  // Each cell walks its target row alongside the rest of the source row. The target rows lie
  // apart in the store, so their cells mostly miss the cache: about 14 ns a cell in the filled top
  // of a 100 000-animal pedigree, some eight times a walk along one row (bench/README.md).
  constexpr int64_t kScatterCost = 8;
  const int64_t len = f1 - f0;
  const int64_t walked = len * len / 2 * thread_team::kWalkCost * kScatterCost;
  const int64_t pieces = std::min<int64_t>(thread_team::for_work(threads, walked, grain), len / 2 + 1);
  if (pieces < 2) {
    for (int64_t p = f1; p >= f0 + 2; --p) {
      const int64_t ahead = p - kPrefetchRows;
      if (ahead >= f0 + 2) {
        const int32_t c = st.links.col(ahead);
        if (c > st.ndense && c <= st.n) prefetch_cell(st.vals, st.links, base + key(c - 1));
      }
      misses += sparse_cell_update(st, base, key, p, f1, q);
    }
    return misses;
  }
  // Interleaved pieces: every cell updates a different target row, so no locks are needed.
#pragma omp parallel for schedule(static) reduction(+ : misses) num_threads(thread_team::team(threads, pieces))
  for (int64_t j = 1; j <= pieces; ++j) {
    for (int64_t p = f1 + 1 - j; p >= f0 + 2; p -= pieces) misses += sparse_cell_update(st, base, key, p, f1, q);
  }
  return misses;
}

void dense_pivot_update(Store& st, int32_t i, double q, int32_t threads, int64_t grain) {
  auto row = [&](int32_t j) {
    const double m = q * st.d(i, j);
    if (m == 0.0) return;
    double* dj = &st.d(j, 1);
    const double* di = &st.d(i, 1);
    for (int32_t k = 0; k < j; ++k) dj[k] -= m * di[k];
  };
  const int32_t pieces = std::min(thread_team::for_work(threads, int64_t{i} * i / 2, grain), std::max(1, i / 8));
  if (pieces < 2) {
    for (int32_t j = 2; j <= i - 1; ++j) row(j);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads, pieces))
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

namespace mme {

namespace {

}  // namespace

int64_t pair_update_target(Store& st, int64_t base, const RowKeys& key, int64_t x, int64_t top, const double* up,
                           int64_t up_off, double qk, double qi) {
  const int32_t c = st.links.col(x);
  const double mk = qk * st.vals(x), mi = qi * up[x + up_off];
  if (mk == 0.0 && mi == 0.0) return 0;
  if (c > st.ndense) {
    int64_t cursor = base + key(c - 1);
    const int64_t end = base + key(c) - 1;
    int64_t misses = 0;
    for (int64_t r = top; r >= x; --r) {
      const int32_t col = st.links.col(r);
      cursor = seek_column(st.links, cursor, end, col);
      if (st.links.col(cursor) == col) {
        st.vals(cursor) -= mk * st.vals(r) + mi * up[r + up_off];
        if (cursor < end) ++cursor;
      } else {
        ++misses;
      }
    }
    return misses;
  }
  for (int64_t r = x; r <= top; ++r) {
    const int32_t col = st.links.col(r);
    if (col >= 1 && col <= c) st.d(c, col) -= mk * st.vals(r) + mi * up[r + up_off];
  }
  return 0;
}

namespace {
}  // namespace

PairResult w6vxilall(error_handler_type::error_handler& err, Store& st, int64_t base, const RowKeys& key,
                     int64_t& free_pos, lumexa::View1<int64_t> ends, int32_t i, double tol_k, int32_t threads,
                     int32_t& fault, int64_t grain) {
  PairResult res;
  const int32_t k = i - 1;
  const int64_t f = free_pos;  // row i's factor lies at f + 1 (diagonal) .. end_i (column 1)
  const int64_t end_i = ends(i);
  ends(k) = f;
  const int64_t s = base + key(k - 1);
  const double qi = 1.0 / st.vals(f + 1);
  const double d11 = st.d(1, 1);
  auto alone = [&]() {
    // Row k takes an empty factor row; row i is eliminated by itself.
    free_pos = f;
    res.misses = sparse_pivot_update(st, base, key, f, end_i, qi, threads, grain);
    res.drop_i = d11 - st.d(1, 1);
  };
  if (st.links.col(s) != 1) {
    alone();
    return res;
  }
  if (s + st.n + k > f) {
    fault = fault_codes::kXilOverlap;
    return res;
  }
  const double m = st.links.col(f + 2) == k && f + 2 <= end_i ? -st.vals(f + 2) * qi : 0.0;
  // Row k of the region merged with row i's factor, written downwards from f.
  const int64_t w = merge_pair_row(st.vals, st.links, end_i, s, f, f, k, m, std::numeric_limits<int64_t>::min());
  const double dk = st.vals(w);
  if (!(std::fabs(dk) >= tol_k)) {
    alone();
    if (res.misses > 0) {
      fault = fault_codes::pivot_misses(res.misses);
      if (res.misses > 1000)
        error_handler_type::add(err, error_handler_type::Msg("Too many errors")
                                         .type(error_handler_type::kError)
                                         .fatal(true)
                                         .routine("W6VXILALL"));
      res.misses = 0;
    }
    return res;
  }
  res.pivot_k = dk;
  const double qk = 1.0 / dk;
  const int64_t len_k = f - w + 1, len_i = end_i - f;
  // Row i's values on row k's pattern: in place when the patterns agree, else aligned into the
  // free cells just below row k's factor row (value x + shift belongs to row k's cell x).
  int64_t shift = len_i;
  if (len_i != len_k + 1) {
    shift = -len_k;
    int64_t p = end_i;
    for (int64_t x = f; x >= w; --x) {
      const int32_t col = st.links.col(x);
      while (p >= f + 2 && st.links.col(p) < col) --p;
      st.vals(x + shift) = p >= f + 2 && st.links.col(p) == col ? st.vals(p) : 0.0;
    }
  }
  const double* up = st.vals.data();
  const int64_t up_off = shift - st.vals.lbound();
  free_pos = w - 1;
  const double vk1 = st.vals(f), vi1 = st.vals(end_i);
  res.drop_k = qk * vk1 * vk1;
  res.drop_i = qi * vi1 * vi1;
  st.d(1, 1) -= res.drop_k + res.drop_i;
  // Off-diagonal cells of row k's factor in columns 2 .. k - 1; each updates its own target row.
  const int64_t lo = w + 1, hi = f - 1;
  int64_t misses = 0;
  const int64_t walked = (f - w) * (f - w) / 2 * thread_team::kWalkCost;
  const int64_t pieces = std::min<int64_t>(thread_team::for_work(threads, walked, grain), (f - w) / 2 + 1);
  if (pieces < 2) {
    for (int64_t x = hi; x >= lo; --x) misses += pair_update_target(st, base, key, x, f, up, up_off, qk, qi);
  } else {
#pragma omp parallel for schedule(static) reduction(+ : misses) num_threads(thread_team::team(threads, pieces))
    for (int64_t j = 1; j <= pieces; ++j)
      for (int64_t x = hi + 1 - j; x >= lo; x -= pieces) misses += pair_update_target(st, base, key, x, f, up, up_off, qk, qi);
  }
  res.misses = misses;
  return res;
}

}  // namespace mme

namespace mme {

int32_t w6vxilaaall(error_handler_type::error_handler& err, Store& st, int64_t base, const RowKeys& key,
                    int64_t& free_pos, lumexa::View1<int64_t> ends, int32_t i, lumexa::View1<const double> tol,
                    lumexa::View1<double> inv_pivots, double& logdet, lumexa::View1<double> drops, OrderPairs order,
                    int32_t threads, int32_t& fault, int64_t grain, lumexa::InterruptPoller* interrupt) {
  const int32_t nd = st.ndense, n = st.n;
  const int64_t f = free_pos;  // row i's factor: f + 1 (diagonal, column i) .. ends(i) (column 1)
  const int64_t end_i = ends(i);
  // Extent: the consecutive columns just below row i's diagonal.
  int32_t size = 1;
  // An equation marked singular in an earlier absorption stays out: the driver skips it.
  auto marked = [&](int32_t k) {
    const int32_t e = order.second(k);
    return e < 1 || e > n || order.first(e) < 0;
  };
  while (size < kSupernodeMax && f + 1 + size <= end_i && st.links.col(f + 1 + size) == i - size &&
         !marked(i - size))
    ++size;
  int32_t low = std::max(i - size + 1, nd + 1);
  size = i - low + 1;
  // Column list: row `low` of the region, then low + 1 .. i.
  const int64_t row_low = base + key(low - 1);
  const int64_t len_low = key(low) - key(low - 1);
  const int64_t len = len_low + (i - low);
  auto list_col = [&](int64_t p) -> int32_t {
    return p <= len_low ? st.links.col(row_low + p - 1) : static_cast<int32_t>(low + (p - len_low));
  };
  auto pos_of = [&](int32_t k) { return len_low + (k - low); };
  // The block lies in the values of rows above i, which are done with; it must end below the
  // cells the factor rows of the supernode will take.
  const int64_t block0 = base + key(i - 1) + n;
  const int64_t block_end = block0 + static_cast<int64_t>(kSupernodeMax) * len - 1;
  if (block_end >= f - static_cast<int64_t>(size) * len) {
    fault = fault_codes::capacity(i);
    return i;
  }
  auto blk = [&](int32_t s, int64_t p) -> double& { return st.vals(block0 + (p - 1) * kSupernodeMax + (s - 1)); };
  // Scatters a run of cells (ascending columns) into block row s by list position.
  auto scatter = [&](int32_t s, int64_t first, int64_t last, int64_t step) {
    for (int64_t p = 1; p <= len; ++p) blk(s, p) = 0.0;
    int64_t p = 1;
    for (int64_t c = first; step > 0 ? c <= last : c >= last; c += step) {
      const int32_t col = st.links.col(c);
      while (p < len && list_col(p) < col) ++p;
      if (list_col(p) == col) blk(s, p) = st.vals(c);
    }
  };
  scatter(1, end_i, f + 1, -1);
  std::array<double, kSupernodeMax + 1> q{};
  q[1] = inv_pivots(i);
  // Row s's multipliers of the rows above it: wl[(s - 1) * kSupernodeMax + t - 1].
  std::vector<double> wl(static_cast<std::size_t>(size) * kSupernodeMax, 0.0);
  // Columns p0..p1 of row s, each element taking the rows above in their order; walking the block
  // by columns keeps the reads contiguous and four elements' chains in flight.
  auto left_update = [&](int32_t s, int64_t p0, int64_t p1) {
    const double* w = &wl[static_cast<std::size_t>(s - 1) * kSupernodeMax];
    int64_t p = p0;
    for (; p + 3 <= p1; p += 4) {
      double a0 = blk(s, p), a1 = blk(s, p + 1), a2 = blk(s, p + 2), a3 = blk(s, p + 3);
      const double* b0 = &blk(1, p);
      const double* b1 = b0 + kSupernodeMax;
      const double* b2 = b1 + kSupernodeMax;
      const double* b3 = b2 + kSupernodeMax;
      for (int32_t t = 1; t < s; ++t) {
        const double wt = w[t - 1];
        if (wt == 0.0) continue;
        a0 -= wt * b0[t - 1];
        a1 -= wt * b1[t - 1];
        a2 -= wt * b2[t - 1];
        a3 -= wt * b3[t - 1];
      }
      blk(s, p) = a0;
      blk(s, p + 1) = a1;
      blk(s, p + 2) = a2;
      blk(s, p + 3) = a3;
    }
    for (; p <= p1; ++p) {
      double a = blk(s, p);
      for (int32_t t = 1; t < s; ++t) {
        const double wt = w[t - 1];
        if (wt != 0.0) a -= wt * blk(t, p);
      }
      blk(s, p) = a;
    }
  };
  // The supernode's own columns (list positions len_low .. len) first, row by row: they give the
  // pivots and every row's multipliers.
  int32_t accepted = 1;
  for (int32_t s = 2; s <= size; ++s) {
    const int32_t k = i - s + 1;
    const int64_t rk = base + key(k - 1);
    scatter(s, rk, base + key(k) - 1, 1);
    const int64_t pk = pos_of(k);
    for (int32_t t = 1; t < s; ++t)
      wl[static_cast<std::size_t>(s - 1) * kSupernodeMax + t - 1] = q[static_cast<std::size_t>(t)] * blk(t, pk);
    left_update(s, len_low, pk);
    const double d = blk(s, pk);
    if (!(std::fabs(d) >= tol(k))) break;
    logdet += std::log(std::fabs(d));
    q[static_cast<std::size_t>(s)] = 1.0 / d;
    inv_pivots(k) = 1.0 / d;
    accepted = s;
  }
  // Then the columns before them: a column's rows in order, runs of columns shared among threads.
  // Every element is the same sum as when its row was formed whole.
  constexpr int64_t kRun = 32;
  const int64_t runs = (len_low - 1 + kRun - 1) / kRun;
  const int32_t left_pieces = static_cast<int32_t>(std::min<int64_t>(
      thread_team::for_work(threads, int64_t{accepted} * accepted / 2 * (len_low - 1), grain), runs));
  auto left_run = [&](int64_t r) {
    const int64_t p0 = 1 + r * kRun, p1 = std::min(len_low - 1, p0 + kRun - 1);
    for (int32_t s = 2; s <= accepted; ++s) left_update(s, p0, p1);
  };
  if (left_pieces < 2) {
    for (int64_t r = 0; r < runs; ++r) left_run(r);
  } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(thread_team::team(threads, left_pieces))
    for (int64_t r = 0; r < runs; ++r) left_run(r);
  }
  for (int32_t s = 1; s <= accepted; ++s) drops(s) = q[static_cast<std::size_t>(s)] * blk(s, 1) * blk(s, 1);
  // Factor rows of the accepted equations below i, column 1 highest.
  for (int32_t s = 2; s <= accepted; ++s) {
    const int32_t k = i - s + 1;
    ends(k) = free_pos;
    const int64_t rk = base + key(k - 1);
    int64_t p = 1;
    for (int64_t c = rk;; ++c) {
      const int32_t col = st.links.col(c);
      while (p < len && list_col(p) < col) ++p;
      st.links.set_col(free_pos, col);
      st.vals(free_pos) = blk(s, p);
      --free_pos;
      if (col >= k) break;
    }
  }
  const int32_t lowest = i - accepted + 1;
  // Targets: the list columns below the lowest accepted equation, each its own row.
  const int64_t targets = pos_of(lowest) - 1;
  auto update = [&](int64_t p) {
    const int32_t c = list_col(p);
    std::array<double, kSupernodeMax + 1> w{};
    bool any = false;
    for (int32_t s = 1; s <= accepted; ++s) {
      w[static_cast<std::size_t>(s)] = q[static_cast<std::size_t>(s)] * blk(s, p);
      any = any || w[static_cast<std::size_t>(s)] != 0.0;
    }
    if (!any) return int64_t{0};
    int64_t misses = 0;
    int64_t cursor = c > nd ? base + key(c - 1) : 0;
    const int64_t cend = c > nd ? base + key(c) - 1 : 0;
    for (int64_t pp = 1; pp <= p; ++pp) {
      double sum = 0.0;
      for (int32_t s = 1; s <= accepted; ++s) sum += w[static_cast<std::size_t>(s)] * blk(s, pp);
      const int32_t c2 = list_col(pp);
      if (c > nd) {
        cursor = seek_column(st.links, cursor, cend, c2);
        if (st.links.col(cursor) == c2)
          st.vals(cursor) -= sum;
        else if (sum != 0.0)
          ++misses;
      } else if (c2 <= c) {
        st.d(c, c2) -= sum;
      }
    }
    return misses;
  };
  // Targets in tiles: the sums of a tile's rows over all list columns up to its last come from
  // one matrix product (each sum over the block rows in their order, as `update` forms it), in
  // buffers laid after the block: per piece, the tile's multipliers and its sums.
  const int64_t tile_cells = static_cast<int64_t>(kTargetTile) * (kSupernodeMax + len);
  // Target p sums `accepted` products over its first p list columns and walks its row for them.
  const int64_t per_cell = accepted / lumexa::kMaddsPerUnit + thread_team::kWalkCost;
  const int32_t pieces = thread_team::for_work(threads, targets * targets / 2 * per_cell, grain);
  const bool serial = pieces < 2;
  // A tile's buffers belong to the thread that runs it.
  const int32_t members = thread_team::team(threads, pieces);
  const bool tiled = targets >= 2 * kTargetTile && accepted >= 2 &&
                     block_end + members * tile_cells < f - static_cast<int64_t>(size) * len;
  // The list's columns by position, for the tiles' write-back.
  std::vector<int32_t> lc(static_cast<std::size_t>(tiled ? len + 1 : 0));
  for (int64_t p = 1; p < static_cast<int64_t>(lc.size()); ++p) lc[static_cast<std::size_t>(p)] = list_col(p);
  auto update_tile = [&](int64_t p0, int32_t piece) {
    const int64_t p1 = std::min(targets, p0 + kTargetTile - 1);
    const auto m = static_cast<int32_t>(p1 - p0 + 1);
    double* wt = &st.vals(block_end + 1 + static_cast<int64_t>(piece) * tile_cells);
    double* sums = wt + static_cast<int64_t>(kTargetTile) * kSupernodeMax;
    std::array<bool, kTargetTile> any{};
    for (int32_t s = 1; s <= accepted; ++s)
      for (int32_t r = 0; r < m; ++r) {
        const double w = q[static_cast<std::size_t>(s)] * blk(s, p0 + r);
        wt[(s - 1) * m + r] = w;
        any[static_cast<std::size_t>(r)] = any[static_cast<std::size_t>(r)] || w != 0.0;
      }
    lumexa::node_product(m, static_cast<int32_t>(p1), accepted, wt, m, &blk(1, 1), 1, kSupernodeMax, sums, m);
    int64_t missed = 0;
    for (int32_t r = 0; r < m; ++r) {
      if (r + 1 < m) {
        const int32_t next = lc[static_cast<std::size_t>(p0 + r + 1)];
        if (next > nd) prefetch_cell(st.vals, st.links, base + key(next - 1));
      }
      if (!any[static_cast<std::size_t>(r)]) continue;
      const int64_t p = p0 + r;
      const int32_t c = list_col(p);
      if (c <= nd) {
        for (int64_t pp = 1; pp <= p; ++pp) {
          const int32_t c2 = list_col(pp);
          if (c2 <= c) st.d(c, c2) -= sums[(pp - 1) * m + r];
        }
        continue;
      }
      // The target row holds the list's columns in its own order, mostly one after the other:
      // a cell is looked for only when the next one is not it.
      int64_t cursor = base + key(c - 1);
      const int64_t cend = base + key(c) - 1;
      const double* row_sums = sums + r;
      for (int64_t pp = 1; pp <= p; ++pp) {
        const double sum = row_sums[(pp - 1) * m];
        const int32_t c2 = lc[static_cast<std::size_t>(pp)];
        if (st.links.col(cursor) != c2) {
          cursor = seek_column(st.links, cursor, cend, c2);
          if (st.links.col(cursor) != c2) {
            if (sum != 0.0) ++missed;
            continue;
          }
        }
        st.vals(cursor) -= sum;
        if (cursor < cend) ++cursor;
      }
    }
    return missed;
  };
  // A wide front's targets take long: the calling thread (R's) looks for an interrupt between
  // tiles, and every thread skips the tiles left once it has seen one.
  auto stop = [&](int64_t p) {
    return lumexa::stopped(interrupt) ||
           (omp_get_thread_num() == 0 && lumexa::interrupted(interrupt, kTargetTile * p * accepted));
  };
  int64_t misses = 0;
  if (tiled) {
    const int64_t tiles = (targets + kTargetTile - 1) / kTargetTile;
    if (serial) {
      for (int64_t t = 0; t < tiles && !stop(1 + t * kTargetTile); ++t) misses += update_tile(1 + t * kTargetTile, 0);
    } else {
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : misses) num_threads(members)
      for (int64_t t = 0; t < tiles; ++t)
        if (!stop(1 + t * kTargetTile)) misses += update_tile(1 + t * kTargetTile, omp_get_thread_num());
    }
  } else if (serial) {
    // Small supernodes stay serial: a parallel region costs more than their update.
    for (int64_t p = 1; p <= targets; ++p) misses += update(p);
  } else {
#pragma omp parallel for schedule(static) reduction(+ : misses) num_threads(members)
    for (int64_t p = 1; p <= targets; ++p) misses += update(p);
  }
  if (lumexa::stopped(interrupt)) return lowest;
  if (misses > 0) w6verror(err, "IL insertion error XXAO 683", 2);
  return lowest;
}

}  // namespace mme

namespace mme {

int32_t dsminodeabs(Store& st, int32_t i, int32_t width, lumexa::View1<const double> tol,
                    lumexa::View1<double> inv_pivots, OrderPairs order, double& logdet, int32_t threads,
                    int64_t grain) {
  // Left-looking over the node rows, in place in the packed block: row k takes the contributions
  // of the node rows above it before its pivot is tested.
  int32_t lowest = i;
  bool updated_below = false;
  for (int32_t k = i - 1; k >= std::max(2, i - width + 1); --k) {
    const int32_t e = order.second(k);
    // A recorded exchange or an equation marked singular is left to the driver.
    if (e != k || order.first(e) < 0) break;
    for (int32_t j = k + 1; j <= i; ++j) {
      const double m = inv_pivots(j) * st.d(j, k);
      if (m == 0.0) continue;
      double* dk = &st.d(k, 1);
      const double* dj = &st.d(j, 1);
      for (int32_t c = 0; c < k; ++c) dk[c] -= m * dj[c];
    }
    const double d = st.d(k, k);
    if (!(d >= tol(k))) {
      // k already holds the node's contributions; the rows below it do not.
      updated_below = true;
      break;
    }
    logdet += std::log(std::fabs(d));
    inv_pivots(k) = 1.0 / d;
    lowest = k;
  }
  const int32_t r_max = lowest - 1 - (updated_below ? 1 : 0);
  auto row = [&](int32_t r) {
    double* dr = &st.d(r, 1);
    for (int32_t j = lowest; j <= i; ++j) {
      const double m = inv_pivots(j) * st.d(j, r);
      if (m == 0.0) continue;
      const double* dj = &st.d(j, 1);
      for (int32_t c = 0; c < r; ++c) dr[c] -= m * dj[c];
    }
  };
  const int32_t pieces =
      thread_team::for_work(threads, int64_t{r_max} * r_max / 2 * (i - lowest + 1), grain);
  if (pieces < 2) {
    for (int32_t r = 1; r <= r_max; ++r) row(r);
  } else {
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads, pieces))
    for (int32_t r = 1; r <= r_max; ++r) row(r);
  }
  return lowest - 1;
}

}  // namespace mme
