/*
 * Sets up the store and runs the operations on its linked rows: it sizes and binds the layout over
 * workspace words, clears the heads before assembly, and appends or inserts cells during assembly.
 * During absorption, w6vxil copies a row into a contiguous block that grows downward from the free
 * position, calling w6vllp to compact the working cells when the block would meet them. w6vxij
 * reads such a block back, and w6vxmp moves a compacted equation to an earlier position. Working
 * cells grow upward from count. Cells vacated by a move get column 0, which w6vllp fills from the
 * top.
 */
#include "engine/equations/coef_store.h"

#include <cstdint>
#include <limits>
#include <ostream>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"

namespace mme {

namespace {
// Cell indices travel in 32-bit next links, so no cell beyond this can be linked.
constexpr int64_t kMaxCell = std::numeric_limits<int32_t>::max();

// The cells that can really be addressed: the smaller of the value view and the pair view, capped
// at the 32-bit limit because a next link could not name a cell beyond it.
int64_t real_room(const lumexa::View1<double>& vals, const CellLinks& links) {
  const int64_t r = vals.size() < links.cells() ? vals.size() : links.cells();
  return r < kMaxCell ? r : kMaxCell;
}
}  // namespace

// Example: avail 100 and ndense 4 give D 10, sparse_start 11 + 89/2 = 55 and capacity 44, with the
// pairs in words 55..100 (46 pairs, one word each).
StoreLayout plan_store(int64_t avail, int32_t ndense) {
  StoreLayout l;
  const int64_t nd = ndense > 0 ? ndense : 0;
  l.dense_words = nd * (nd + 1) / 2;
  // If the words cannot hold the dense block plus one cell, capacity is 0, and bind_store then
  // binds only the dense view.
  if (avail - l.dense_words - 1 < 0) {
    l.sparse_start = l.dense_words + 1;
    l.capacity = 0;
    return l;
  }
  l.sparse_start = l.dense_words + 1 + (avail - l.dense_words - 1) / 2;
  l.capacity = l.sparse_start - l.dense_words - 1;
  return l;
}

Store bind_store(double* first_word, int64_t words, int32_t ndense, int32_t n) {
  Store s;
  const StoreLayout l = plan_store(words, ndense);
  s.base = first_word;
  s.ndense = ndense;
  s.n = n;
  s.dsize = l.dense_words;
  // With no cell room, or fewer words than D, only the words the dense block covers are bound;
  // vals and links stay empty, so reset_store and the routines that take cells find no room.
  if (l.capacity < 1 || words < l.dense_words) {
    s.dense = lumexa::View1<double>(first_word, words < l.dense_words ? words : l.dense_words);
    return s;
  }
  s.capacity = l.capacity;
  s.dense = lumexa::View1<double>(first_word, l.dense_words);
  s.vals = lumexa::View1<double>(first_word + l.dense_words, l.capacity);
  // The pairs run to the last word and may outnumber capacity; real_room uses the smaller of the
  // two counts.
  s.links = CellLinks(first_word + (l.sparse_start - 1), words - l.sparse_start + 1);
  return s;
}

Store bind_store(double* real_array, lumexa::IntView1 pairs, int32_t ndense, int32_t n, int64_t capacity) {
  Store s;
  const int64_t nd = ndense > 0 ? ndense : 0;
  s.base = real_array;
  s.ndense = ndense;
  s.n = n;
  s.dsize = nd * (nd + 1) / 2;
  s.capacity = capacity > 0 ? capacity : 0;
  s.dense = lumexa::View1<double>(real_array, s.dsize);
  s.vals = lumexa::View1<double>(real_array + s.dsize, s.capacity);
  s.links = CellLinks(pairs);
  return s;
}

bool reset_store(Store& s) {
  for (int64_t k = 1; k <= s.dense.size(); ++k) s.dense(k) = 0.0;
  // Head r starts the row of equation ndense + r. count starts just after the heads, so the first
  // cell taken follows them.
  const int64_t heads = static_cast<int64_t>(s.n) - s.ndense;
  s.count = heads;
  if (heads < 0) return true;
  // The heads and one extra cell at count + 1 get column 1, next -1 and value 0. On false the
  // dense block has already been zeroed.
  if (heads + 1 > real_room(s.vals, s.links)) return false;
  for (int64_t c = 1; c <= heads + 1; ++c) {
    s.links.set(c, 1, -1);
    s.vals(c) = 0.0;
  }
  return true;
}

int32_t w6vlld(lumexa::View1<double> vals, CellLinks links, int64_t& count, int64_t after, int32_t column,
               double value) {
  // after is checked against count before count grows, so it must be a cell in use. Its old next
  // is overwritten, so any rest of its chain would be cut off.
  if (count + 1 > real_room(vals, links) || after < 1 || after > count) return kNoRoom;
  const int64_t c = ++count;
  links.set(c, column, 0);
  vals(c) = value;
  links.set_next(after, static_cast<int32_t>(c));
  return 0;
}

int32_t w6vlli(lumexa::View1<double> vals, CellLinks links, int64_t& count, int32_t& cursor, int32_t column,
               double value) {
  for (;;) {
    const int32_t c = cursor;
    const int32_t col = links.col(c);
    if (col < column) {
      const int32_t nx = links.next(c);
      cursor = nx;
      // The row ended before the column; cursor holds the 0 or negative next.
      if (nx <= 0) return 1;
      continue;
    }
    if (col == column) {
      vals(c) += value;
      return 0;
    }
    // Copy the cursor cell forward so that the cell a caller holds stays valid.
    if (count + 1 > real_room(vals, links)) return kNoRoom;
    const int64_t nc = ++count;
    links.set(nc, col, links.next(c));
    vals(nc) = vals(c);
    links.set(c, column, static_cast<int32_t>(nc));
    vals(c) = value;
    return 0;
  }
}

int64_t w6vxii(int32_t i, CellLinks links, int32_t ndense, int64_t dsize) {
  // Example: i = 3 gives 3(3-1)/2 + 3 = 6.
  if (i <= ndense) return static_cast<int64_t>(i) * (i + 1) / 2;
  int64_t c = static_cast<int64_t>(i) - ndense;
  if (links.next(c) < 0) return 0;
  while (links.col(c) < i) {
    const int32_t nx = links.next(c);
    if (nx <= 0) return 0;
    c = nx;
  }
  return dsize + c;
}

double w6vxij(lumexa::View1<double> vals, CellLinks links, int64_t& pos, int32_t j, int32_t& fault) {
  if (pos < 1 || pos > vals.size() || pos > links.cells()) {
    fault = fault_codes::kXijMissing;
    return 0.0;
  }
  for (;;) {
    const int32_t col = links.col(pos);
    if (col == j) {
      const double v = vals(pos);
      // Moving one cell down lets a later call for a higher column continue from here.
      --pos;
      return v;
    }
    if (col > j) return 0.0;
    --pos;
    if (pos == 0) {
      fault = fault_codes::kXijMissing;
      return 0.0;
    }
  }
}

int32_t w6vllp(lumexa::View1<double> vals, CellLinks links, int64_t& last, int32_t ndense, int32_t n,
               int64_t limit, bool print) {
  // Cells up to n - ndense + 1 are the heads plus the extra cell reset_store sets; compaction
  // works above them.
  const int64_t first = static_cast<int64_t>(n) - ndense + 1;
  if (last > real_room(vals, links)) return 1;
  while (last >= first && links.col(last) == 0) --last;
  int64_t scan = first;
  int64_t reached = 0;
  // A consistent store never needs more steps than this; a corrupt one must not loop for ever.
  const int64_t max_steps = 4 * (last > 0 ? last : 1) + 16;
  // Makes each row cyclic: a row's last cell (next 0) is its diagonal, so its column minus ndense
  // is the head. Example: with ndense 2, last column 5 leads to head 3.
  auto succ = [&](int64_t x) -> int64_t {
    const int32_t nx = links.next(x);
    if (nx > 0) return nx;
    return static_cast<int64_t>(links.col(x)) - ndense;
  };
  auto exit_line = [&]() {
    if (print) {
      lumexa::diagnostic_output() << "Exit W6VLLP " << scan << ' ' << reached << ' '
                                  << (reached >= 1 ? links.next(reached) : 0) << ' ' << last << ' ' << limit << '\n';
    }
  };
  for (;;) {
    const int64_t L = last;
    bool moved_l = false;
    if (L >= scan) {
      // L has next -1, as the untouched extra cell after the heads does, so nothing lies above to
      // compact.
      if (links.next(L) == -1) {
        exit_line();
        return 0;
      }
      int64_t pred = L;
      int64_t cur = L;
      int64_t steps = 0;
      for (;;) {
        while (scan < L && links.col(scan) != 0) ++scan;
        if (scan >= L) break;
        const int64_t freed = scan;
        // Walk L's row cyclically to its first cell at or above the freed cell.
        for (;;) {
          pred = cur;
          cur = succ(cur);
          // Leaving the used range or exceeding the step bound means the links do not hold
          // together.
          if (cur < 1 || cur > L || ++steps > max_steps) return 1;
          if (cur >= freed) break;
        }
        // The found cell moves down into the vacated cell, its predecessor is relinked to it and
        // its old place gets column 0. The walk goes on from the new place, so the same row fills
        // later vacated cells until L itself moves.
        links.set(freed, links.col(cur), links.next(cur));
        vals(freed) = vals(cur);
        links.set_next(pred, static_cast<int32_t>(freed));
        links.set_col(cur, 0);
        reached = freed;
        const bool was_l = cur == L;
        cur = freed;
        ++scan;
        if (was_l) {
          moved_l = true;
          break;
        }
      }
    }
    if (!moved_l) {
      // No vacated cell lay below L, so this succeeds only if last is already below limit.
      if (last < limit) {
        exit_line();
        return 0;
      }
      if (print) lumexa::diagnostic_output() << "W6VLLP " << last << ' ' << limit << '\n';
      return 1;
    }
    while (last >= first && links.col(last) == 0) --last;
    // Stops once scan is within 100 cells of last, even if last is still at or above limit; w6vxil
    // checks the room again.
    if (scan + 100 >= last) {
      exit_line();
      return 0;
    }
  }
}

double w6vxil(lumexa::View1<double> vals, CellLinks links, int64_t& last, int64_t& free_pos, int32_t ndense,
              int32_t n, int64_t& old_free, int32_t i, bool print, int32_t& fault) {
  old_free = free_pos;
  const int64_t h = static_cast<int64_t>(i) - ndense;
  // An equation without a sparse head, or whose row is not started, gives 0.0 with no fault and
  // nothing moved.
  if (h < 1 || links.next(h) < 0) return 0.0;
  if (last > free_pos) {
    if (print) lumexa::diagnostic_output() << "W6VXILI overlap " << i << ' ' << last << ' ' << free_pos << '\n';
    fault = fault_codes::kXilOverlap;
    return 0.0;
  }
  if (free_pos > real_room(vals, links)) {
    fault = fault_codes::kXilOverlap;
    return 0.0;
  }
  // A row of equation i has at most i cells (columns 1..i), so the block needs free_pos - i + 1 ..
  // free_pos.
  if (last > free_pos - i) {
    if (print) lumexa::diagnostic_output() << "XXA XIL LLP:lx,LXZ " << last << ' ' << free_pos << '\n';
    if (w6vllp(vals, links, last, ndense, n, free_pos - i, print) == 1) {
      fault = fault_codes::kXilNoRoom;
      return 0.0;
    }
  }
  // Compaction may stop short of free - i: the block must still land on unused cells only.
  int64_t k = 0;
  for (int64_t c = h;;) {
    // The count stops at i + 1, so a looping chain cannot run for ever.
    if (++k > i) break;
    const int32_t nx = links.next(c);
    if (nx <= 0) break;
    c = nx;
  }
  if (k > i || free_pos - k + 1 <= last) {
    fault = fault_codes::kXilNoRoom;
    return 0.0;
  }
  // The head goes to free_pos and each following cell one lower, so the diagonal lands lowest.
  // Every copied cell but the head gets column 0. Example: free_pos 100, columns 1, 3, 7 go to
  // positions 100, 99, 98; free_pos becomes 97 and vals(98) is returned.
  int64_t pos = free_pos;
  for (int64_t c = h;;) {
    links.set_col(pos, links.col(c));
    vals(pos) = vals(c);
    const int32_t nx = links.next(c);
    if (c != h) links.set_col(c, 0);
    --pos;
    if (nx <= 0) break;
    c = nx;
  }
  free_pos = pos;
  const int64_t first = static_cast<int64_t>(n) - ndense + 1;
  if (last >= 1 && links.col(last) == 0) {
    while (last > first && links.col(last) == 0) --last;
  }
  return vals(pos + 1);
}

int32_t w6vxmp(lumexa::View1<double> vals, CellLinks links, int64_t& count, int64_t free_pos, int32_t ndense,
               int64_t top, int32_t m, int32_t k, int64_t upper, OrderPairs order, lumexa::View1<double> per_eq) {
  // New cells must also stay below the free position.
  const int64_t room = real_room(vals, links) < free_pos ? real_room(vals, links) : free_pos;
  if (k <= ndense || m <= k || top <= free_pos || top > upper || upper > real_room(vals, links) ||
      static_cast<int64_t>(m) - ndense > count || count >= free_pos || !order.in_range(m) || per_eq.size() < m)
    return 1;
  // Absorbed area: m's column becomes k, columns k .. m - 1 move up by one, keeping each
  //    block's columns falling as the position rises.
  bool held = false;
  double hv = 0.0;
  // Example with k 5 and m 9, a block reading columns 9, 7, 5, 2 upward from position p: 9's value
  // is held, 7 and 5 move down one place as 8 and 6, and the held value lands as column 5 below
  // the 2, giving 8, 6, 5, 2. This pass also covers m's own block.
  for (int64_t pos = free_pos + 1; pos <= upper; ++pos) {
    const int32_t c = links.col(pos);
    if (held) {
      if (c >= k && c < m) {
        links.set_col(pos - 1, c + 1);
        vals(pos - 1) = vals(pos);
      } else if (c < k) {
        links.set_col(pos - 1, k);
        vals(pos - 1) = hv;
        held = false;
      }
    } else if (c == m) {
      held = true;
      hv = vals(pos);
    } else if (c >= k && c < m) {
      links.set_col(pos, c + 1);
    }
  }
  // Working cells.
  for (int64_t c = 1; c <= count; ++c) {
    const int32_t col = links.col(c);
    if (col >= k) links.set_col(c, col + 1);
  }
  // Heads of k .. m - 1 become those of k + 1 .. m.
  for (int64_t e = m - 1; e >= k; --e) {
    const int64_t from = e - ndense;
    links.set(from + 1, links.col(from), links.next(from));
    vals(from + 1) = vals(from);
  }
  // m's block, top cell first, becomes row k; its columns above k go to the rows they name.
  const int64_t hk = static_cast<int64_t>(k) - ndense;
  int64_t prev = hk;
  // top holds m's former head (column 1); row k restarts with it and takes the block's rising
  // columns.
  links.set(hk, links.col(top), 0);
  vals(hk) = vals(top);
  for (int64_t pos = top - 1; pos > free_pos; --pos) {
    const int32_t c = links.col(pos);
    const double v = vals(pos);
    // An element can need two cells, one to start row c and one for column k.
    if (count + 2 > room) return kNoRoom;
    if (c <= k) {
      const int64_t nc = ++count;
      links.set(nc, c, 0);
      vals(nc) = v;
      links.set_next(prev, static_cast<int32_t>(nc));
      prev = nc;
      continue;
    }
    // Element (c, k): insert column k into row c, whose columns below k are untouched.
    const int64_t hc = static_cast<int64_t>(c) - ndense;
    if (links.next(hc) < 0) {
      const int64_t nd = ++count;
      links.set(nd, c, 0);
      vals(nd) = 0.0;
      links.set_next(hc, static_cast<int32_t>(nd));
    }
    int64_t p = hc;
    while (links.next(p) > 0 && links.col(links.next(p)) < k) p = links.next(p);
    const int64_t nc = ++count;
    links.set(nc, k, links.next(p));
    vals(nc) = v;
    links.set_next(p, static_cast<int32_t>(nc));
  }
  // Rotate positions k .. m: m's entries move to k.
  const int32_t om = order.second(m);
  const double vm = per_eq(m);
  // Shifting from m downward copies each value before it is overwritten.
  for (int64_t p = m; p > k; --p) {
    order.set_second(p, order.second(p - 1));
    per_eq(p) = per_eq(p - 1);
  }
  order.set_second(k, om);
  per_eq(k) = vm;
  return 0;
}

}  // namespace mme
