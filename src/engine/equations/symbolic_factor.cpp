#include "engine/equations/symbolic_factor.h"

#include <algorithm>
#include <cmath>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"

namespace mme {

namespace {

// New position of a column of the assembled store: dense columns keep theirs.
inline int32_t mapped(int32_t c, int32_t nd, int32_t n, OrderPairs newpos) {
  return (c > nd && c <= n) ? newpos.first(c) : c;
}

}  // namespace

void startkeya(CellLinks links, OrderPairs order, OrderPairs newpos, int32_t nd, int32_t n, RowKeys key) {
  for (int32_t k = 0; k <= n; ++k) key(k) = 0;
  // Rows without cells take no transposed elements (they belong to no pattern), so they are
  // known before the walk.
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int32_t e = order.second(i);
    const int64_t h = static_cast<int64_t>(e) - nd;
    if (links.next(h) < 0) {
      key(i) = 1;
      continue;
    }
    for (int64_t c = h; c > 0; c = links.next(c)) {
      const int32_t col = mapped(links.col(c), nd, n, newpos);
      if (col > i) {
        if (links.next(static_cast<int64_t>(order.second(col)) - nd) >= 0) key(col) += 1;
      } else {
        key(i) += 1;
      }
    }
  }
  if (nd < 0 || nd > n) return;
  int64_t run = 1;
  for (int32_t k = nd + 1; k <= n; ++k) {
    const int64_t cnt = key(k);
    key(k) = run + cnt;
    run += cnt;
  }
  if (nd > 0) key(nd) = 1;
  // key(0) stays 0 unless nd is 0 (then it is the first row's start).
}

int32_t symbolicabs2(lumexa::View1<double> vals, CellLinks links, int64_t capacity, int64_t& base, RowKeys key,
                     lumexa::View1<int64_t> fill, int32_t nd, int32_t n) {
  if (n <= nd) {
    fill(nd) = capacity;
    base += nd;
    key(n) = 1;
    return 0;
  }
  // Working cells right above the copied region: column fields of w0 + c mark column c, value
  // fields hold the row list; column fields of wq + c head the rows waiting on column c, next
  // fields of wq + r link waiting row r to the next.
  const int64_t w0 = base + key(n);
  const int64_t wq = w0 + n + 1;
  const int64_t wtop = wq + n;  // last working cell
  if (wtop >= capacity) return fault_codes::kSpace;
  for (int64_t c = 0; c <= n; ++c) {
    links.set_col(w0 + c, 0);
    links.set_col(wq + c, 0);
    links.set_next(wq + c, 0);
  }
  auto enqueue = [&](int32_t row, int32_t column) {
    if (column <= nd || column > n) return;
    links.set_next(wq + row, links.col(wq + column));
    links.set_col(wq + column, row);
  };

  int64_t p = capacity;  // next free cell for a saved pattern (downwards)
  for (int32_t r = n; r > nd; --r) {
    const int64_t s0 = base + key(r - 1);
    const int64_t slot_end = base + key(r) - 1;
    const int64_t e0 = std::min(fill(r), slot_end + 1);
    for (int64_t c = e0; c <= slot_end; ++c) links.set_col(c, 0);
    const int64_t copied = e0 - s0;

    int64_t k = 0;
    if (copied >= 2) {
      for (int64_t c = s0; c < e0; ++c) {
        const int32_t col = links.col(c);
        if (col < 0 || col > n || links.col(w0 + col) != 0) continue;
        links.set_col(w0 + col, 1);
        vals(w0 + k) = col;
        ++k;
      }
    }
    // Every later row with column r in its pattern hands row r its columns from r downwards;
    // its cursor then moves on, even past a row that takes no fill, so lower rows still get
    // theirs.
    int32_t a = links.col(wq + r);
    links.set_col(wq + r, 0);
    while (a != 0) {
      const int32_t after = links.next(wq + a);
      const int64_t cur = fill(a);
      if (copied >= 2) {
        for (int64_t x = cur; x > p; --x) {
          const int32_t col = links.next(x);
          if (col <= 1) break;
          if (col > n || links.col(w0 + col) != 0) continue;
          links.set_col(w0 + col, 1);
          vals(w0 + k) = col;
          ++k;
        }
      }
      fill(a) = cur - 1;
      enqueue(a, links.next(cur - 1));
      a = after;
    }
    if (copied < 2) {
      if (p <= wtop) return fault_codes::kSpace;
      links.set_next(p, 1);
      fill(r) = p;
      --p;
      continue;
    }
    std::sort(vals.data() + (w0 - vals.lbound()), vals.data() + (w0 - vals.lbound()) + k);
    for (int64_t j = 0; j < k; ++j) links.set_col(w0 + static_cast<int64_t>(vals(w0 + j)), 0);
    if (p - k <= wtop) return fault_codes::kSpace;
    for (int64_t j = 0; j < k; ++j) links.set_next(p - k + 1 + j, static_cast<int32_t>(vals(w0 + j)));
    fill(r) = p - 1;
    p -= k;
    enqueue(r, links.next(fill(r)));
  }

  // Phase 2: re-lay the rows from the top down at the new base, values through a dense scatter.
  const int64_t rcells = capacity - p;
  const int64_t oldbase = base;
  const int64_t newbase = base + nd;
  const int64_t sbase = newbase + rcells;  // S(c) in the value field of cell sbase + c
  if (sbase + n > capacity) return fault_codes::kSpace;
  for (int64_t c = 1; c <= n; ++c) vals(sbase + c) = 0.0;
  int64_t old_hi = key(n);  // old key(r) of the row being handled
  key(n) = rcells + 1;
  int64_t top = capacity;
  for (int32_t r = n; r > nd; --r) {
    const int64_t old_lo = key(r - 1);
    for (int64_t c = oldbase + old_lo; c <= oldbase + old_hi - 1; ++c) {
      const int32_t col = links.col(c);
      if (col == 0) break;
      if (col >= 1 && col <= n) vals(sbase + col) = vals(c);
    }
    int64_t b = fill(r);
    while (b > p + 1 && links.next(b) > 1) --b;
    const int64_t m = top - b + 1;
    const int64_t lo = key(r) - m;
    // The new row must not reach the copied rows still to be read.
    if (newbase + lo < oldbase + old_lo) return fault_codes::kSpace;
    key(r - 1) = lo;
    for (int64_t j = 0; j < m; ++j) {
      const int32_t col = links.next(b + j);
      links.set_col(newbase + lo + j, col);
      vals(newbase + lo + j) = (col >= 1 && col <= n) ? vals(sbase + col) : 0.0;
    }
    for (int64_t j = 0; j < m; ++j) {
      const int32_t col = links.next(b + j);
      if (col >= 1 && col <= n) vals(sbase + col) = 0.0;
    }
    fill(r) = newbase + key(r) - 1;
    old_hi = old_lo;
    top = b - 1;
  }
  fill(nd) = p;
  base = newbase;
  return 0;
}

void putxij(error_handler_type::error_handler& err, int32_t column, double value, CellLinks links,
            lumexa::View1<double> vals, int64_t first, int64_t count) {
  int64_t lo = first, hi = first + count - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int32_t c = links.col(mid);
    if (c == column) {
      vals(mid) = value;
      return;
    }
    if (c < column)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  if (std::fabs(value) > 1e-10) w6verror(err, "XXAI PutXij remap error", 3);
}

}  // namespace mme
