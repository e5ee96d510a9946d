/*
 * Brings the sparse rows of the store into the new elimination order for the absorber, storing
 * each element in the row of its higher position with the lower position as its column. When the
 * cell count still equals the count saved in key(0), the saved pattern is reused if it passes its
 * check, or else rebuilt by key_path. Otherwise a zero-diagonal pass may first move equations,
 * then the in-place reordering (`shuffled`) runs, or key_path runs when n < 3. invmap must hold
 * each equation's new position before any row is mapped, so it is rebuilt after every step that
 * reuses it as work space.
 */
#include "engine/equations/absorber_reorder.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

#include "engine/model/messages/error_handler.h"
#include "engine/equations/reorder_store.h"
#include "engine/equations/symbolic_factor.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/listings.h"

namespace mme {

namespace {

// Least magnitude of an off-diagonal element that counts as a coupling in the zero-diagonal pass.
constexpr double kCouplingMin = 1e-8;

// Sparse columns become the new position of their equation; dense columns and columns above n keep
// their number.
inline int32_t mapped(int32_t c, int32_t nd, int32_t n, OrderPairs newpos) {
  return (c > nd && c <= n) ? newpos.first(c) : c;
}

// Equations numbered outside 1..n are skipped, so their entries keep what they held.
void form_inverse_map(Absorption& a) {
  const int32_t n = a.store->n;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t e = a.order.second(k);
    if (e >= 1 && e <= n) a.invmap.set_first(e, k);
  }
}

// Rotation of positions p..q: the equation at p goes to q, p+1..q move down one place.
void move_up(Absorption& a, int32_t p, int32_t q) {
  const int32_t moved = a.order.second(p);
  for (int32_t k = p; k < q; ++k) a.order.set_second(k, a.order.second(k + 1));
  a.order.set_second(q, moved);
  // posmap second parts follow every equation of the rotated range, so later candidates of the
  // zero-diagonal pass see current positions.
  for (int32_t k = p; k <= q; ++k) a.posmap.set_second(a.order.second(k), k);
}

// The values of the assembled store into the saved pattern.
void reuse_pattern(Absorption& a, int64_t cap) {
  Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  // r is the cell count of all rows; the saved column numbers sit in the next links starting at m
  // + 1, and are copied to the columns of cells base + 1 .. base + r.
  const int64_t r = a.key(n) - 1;
  const int64_t m = std::min(cap - a.key(n) + 1, cap - a.key(nd));
  const int64_t base = st.count;
  for (int64_t j = 1; j <= r; ++j) st.links.set_col(base + j, st.links.next(m + j));
  for (int64_t c = base + a.key(nd); c <= base + r; ++c) st.vals(c) = 0.0;
  // Each row's end is its slot end; putxij fills values into the fixed pattern rather than
  // appending.
  for (int32_t i = nd; i <= n; ++i) a.ends(i) = base + a.key(i);
  a.base = base;
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int64_t h = static_cast<int64_t>(a.order.second(i)) - nd;
    // A row without cells gets one zero diagonal cell and pivot tolerance 0.
    if (st.links.next(h) < 0) {
      const int64_t first = base + a.key(i - 1);
      st.links.set_col(first, i);
      st.vals(first) = 0.0;
      a.pivots(i) = 0.0;
      continue;
    }
    for (int64_t c = h; c > 0; c = st.links.next(c)) {
      const int32_t col = mapped(st.links.col(c), nd, n, a.invmap);
      const int32_t row = std::max(i, col), j = std::min(i, col);
      if (row > n) continue;
      const double v = st.vals(c);
      putxij(a.ctx->einfo, j, v, st.links, st.vals, base + a.key(row - 1), a.key(row) - a.key(row - 1));
      // Diagonal tolerance is t scaled by the diagonal's magnitude, never below t; for example t =
      // 1e-9 and v = 0.5 give 1e-9.
      if (col == i) a.pivots(i) = std::max(a.t, a.t * std::fabs(v));
    }
  }
}

void no_room_message(error_handler_type::error_handler& err) {
  w6verror(
      err,
      "Insufficient workspace available when reordering matrices. Please try increasing the amount available via "
      "the workspace option",
      3);
}

// Keys, copies of the rows into their slots, then the symbolic factorisation.
bool key_path(Absorption& a, int64_t cap) {
  Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  a.key(0) = 0;
  // Row i owns cells base + key(i-1) .. base + key(i) - 1; ends(i) walks up from the start as
  // elements are copied.
  startkeya(st.links, a.order, a.invmap, nd, n, a.key);
  const int64_t base = st.count;
  if (base + a.key(n) - 1 > cap) {
    no_room_message(a.ctx->einfo);
    a.fault = fault_codes::kSpace;
    return false;
  }
  for (int32_t i = nd + 1; i <= n; ++i) a.ends(i) = base + a.key(i - 1);
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int64_t h = static_cast<int64_t>(a.order.second(i)) - nd;
    if (st.links.next(h) < 0) {
      if (a.ends(i) >= base + a.key(i)) {
        w6verror(a.ctx->einfo, "VVAO ABS Setup overflow B", 3);
        a.fault = fault_codes::kReorderSetupOverflow;
        return false;
      }
      st.links.set_col(a.ends(i), i);
      st.vals(a.ends(i)) = 0.0;
      a.ends(i) += 1;
      a.pivots(i) = 0.0;
      continue;
    }
    for (int64_t c = h; c > 0; c = st.links.next(c)) {
      const int32_t col = mapped(st.links.col(c), nd, n, a.invmap);
      const int32_t row = std::max(i, col), j = std::min(i, col);
      if (row > n) continue;
      // An element whose higher position is a row without cells belongs to no pattern.
      if (row != i && st.links.next(static_cast<int64_t>(a.order.second(row)) - nd) < 0) continue;
      // Reaching the next row's first cell means the keys gave the row too few cells.
      if (a.ends(row) >= base + a.key(row)) {
        w6verror(a.ctx->einfo, row != i ? "VVAO ABS Setup overflow A" : "VVAO ABS Setup overflow B", 3);
        a.fault = fault_codes::kReorderSetupOverflow;
        return false;
      }
      st.links.set_col(a.ends(row), j);
      st.vals(a.ends(row)) = st.vals(c);
      a.ends(row) += 1;
      if (col == i) a.pivots(i) = std::max(a.t, a.t * std::fabs(st.vals(c)));
    }
  }
  int64_t b = base;
  // symbolicabs2 adds the fill and may move the region's base, which becomes a.base.
  if (symbolicabs2(st.vals, st.links, cap, b, a.key, a.ends, nd, n) != 0) {
    no_room_message(a.ctx->einfo);
    a.fault = fault_codes::kSpace;
    return false;
  }
  a.base = b;
  if (a.timing) w6vtme(a.ctx->timecall, a.unit, " SYMBOLICABS");
  // Recording the cell count lets the next call compare it and take the reuse path.
  a.key(0) = st.count;
  // End markers behind the last row, where they do not touch the saved pattern.
  const int64_t saved_lo = cap - (a.key(n) - 1) + 1;
  if (a.base + a.key(n) <= cap) st.links.set_col(a.base + a.key(n), n + 1);
  if (st.count + a.key(n) < saved_lo) st.links.set_next(st.count + a.key(n), n + 1);
  return true;
}

}  // namespace

bool saved_pattern_intact(const Store& st, const RowKeys& key, int64_t capacity) {
  const int32_t nd = st.ndense, n = st.n;
  // The saved pattern is rejected unless its keys ascend, its first sparse cell lies inside the
  // capacity, the copy fits, and the saved column there is 1.
  if (key(nd) < 1 || key(n) < key(nd)) return false;
  const int64_t m = std::min(capacity - key(n) + 1, capacity - key(nd));
  const int64_t cell = key(nd) + m;
  if (cell < 1 || cell > capacity) return false;
  if (st.count + key(n) - 1 > capacity) return false;
  return st.links.next(cell) == 1;
}

// Candidates are sparse equations whose cell ending a chain holds an exact zero; each is flagged
// in posmap and listed in invmap's first parts, which this pass overwrites.
void zero_diagonal_pass(Absorption& a) {
  Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  int32_t ncand = 0;
  for (int64_t c = 1; c <= st.count; ++c) {
    if (st.links.next(c) != 0) continue;
    const int32_t j = st.links.col(c);
    if (j <= nd || j > n || st.vals(c) != 0.0) continue;
    if (st.links.col(static_cast<int64_t>(j) - nd) == 0 || a.posmap.first(j) == 1) continue;
    a.posmap.set_first(j, 1);
    ++ncand;
    a.invmap.set(ncand, j, 0);
  }
  for (int32_t k = 1; k <= ncand; ++k) {
    const int32_t j = a.invmap.first(k);
    const int64_t h = static_cast<int64_t>(j) - nd;
    if (st.links.col(h) <= 0) continue;
    const int32_t q = a.posmap.second(j);
    int32_t lowest = q;
    for (int64_t c = h; c > 0; c = st.links.next(c)) {
      const int32_t col = st.links.col(c);
      if (col <= nd || col > n) continue;
      // A coupling to another candidate is recorded negated and never moves the candidate.
      if (a.posmap.first(col) == 1) {
        a.invmap.set_second(k, -col);
      } else if (std::fabs(st.vals(c)) > kCouplingMin) {
        lowest = std::min(lowest, a.posmap.second(col));
      }
    }
    // The rotation puts the lowest coupled equation at the candidate's place and the candidate one
    // below it, so the coupled equation is eliminated first; for example candidate at 12 coupled
    // at 7: the equation at 7 goes to 12 and positions 8..12 move down one.
    if (lowest < q) {
      const int32_t moved = a.order.second(lowest);
      move_up(a, lowest, q);
      a.invmap.set_second(k, moved);
    }
  }
  // A candidate left unplaced either already follows a coupled equation placed above it, or is
  // coupled only to constraint equations, which no move of another equation can help.
}

bool absorber_reorder(Absorption& a, int64_t cap) {
  Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  form_inverse_map(a);
  // key(0) holds the cell count of the saved pattern, so equality means the store is the one that
  // pattern was built for.
  if (st.count == a.key(0)) {
    if (saved_pattern_intact(st, a.key, cap)) {
      reuse_pattern(a, cap);
    } else if (!key_path(a, cap)) {
      return false;
    }
  } else {
    for (int32_t k = nd + 1; k <= n; ++k) {
      const int32_t e = a.order.second(k);
      if (e >= 1 && e <= n) a.posmap.set(e, 0, k);
    }
    // After a call with Lagrangian swaps the order already carries them, so the pass is skipped.
    if (a.lagrangian_swaps <= 0) {
      zero_diagonal_pass(a);
      // The pass used invmap as work, so the map is rebuilt before the rows are mapped.
      form_inverse_map(a);
    }
    if (n >= 3) {
      shuffled(a.ctx->einfo, st.links, st.vals, nd, n, st.count, cap, a.key, a.pivots, a.t, a.order, a.iwork.ints(),
               a.fault, a.threads, a.grain, &a.ctx->interrupt);
      if (a.ctx->einfo.fatal || a.fault > 0) return false;
      // A zero key at nd means the reordering laid out no region for the sparse rows.
      if (a.key(nd) == 0) {
        a.fault = fault_codes::kNoRegion;
        return false;
      }
      a.base = st.count;
      if (a.timing) {
        std::ostream& out = lumexa::diagnostic_output();
        out << " XXAO_KEYA" << std::setw(12) << a.key(nd) << std::setw(12) << a.key(n) << std::setw(12)
            << (a.key(n) - a.key(nd)) << '\n';
        out << " XXAO_KEYA";
        for (int64_t c = 1; c <= std::min<int64_t>(5, a.key(n) - 1); ++c)
          out << std::setw(12) << st.links.col(a.base + c);
        out << '\n';
        w6vtme(a.ctx->timecall, a.unit, " C reordered");
      }
    } else if (!key_path(a, cap)) {
      return false;
    }
  }
  return true;
}

}  // namespace mme
