#include "engine/equations/reorder_store.h"

#include <algorithm>
#include <cmath>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/numerics/thread_team.h"

namespace mme {

namespace {

// Ascending heap sort of iwork(1..m) (distinct columns: any stable or unstable sort agrees).
void sort_columns(lumexa::IntView1 w, int64_t m) {
  auto sift = [&](int64_t root, int64_t end) {
    while (2 * root <= end) {
      int64_t child = 2 * root;
      if (child < end && w.get(child) < w.get(child + 1)) ++child;
      if (w.get(root) >= w.get(child)) return;
      const int32_t tmp = w.get(root);
      w.set(root, w.get(child));
      w.set(child, tmp);
      root = child;
    }
  };
  for (int64_t s = m / 2; s >= 1; --s) sift(s, m);
  for (int64_t end = m; end > 1; --end) {
    const int32_t tmp = w.get(1);
    w.set(1, w.get(end));
    w.set(end, tmp);
    sift(1, end - 1);
  }
}

void workspace_failure(error_handler_type::error_handler& err, int32_t& fault, RowKeys key) {
  key(0) = kKeyBusy;
  // The shortage is fatal for the fit: the message carries the fatal flag.
  w6vcormsg(
      err, "Insufficient workspace available when reordering matrices. Please try increasing the amount available via "
      "the workspace option",
      core_msg::kFatalError);
  fault = fault_codes::kShuffleWorkspace;
}

}  // namespace

void shuffled(error_handler_type::error_handler& err, CellLinks links, lumexa::View1<double> vals, int32_t nd,
              int32_t n, int64_t count, int64_t capacity, RowKeys key, lumexa::View1<double> tol, double t,
              OrderPairs order, lumexa::IntView1 iwork, int32_t& fault, int32_t threads, int64_t grain,
              lumexa::InterruptPoller* interrupt) {
  const int64_t u = count;
  const int64_t cap = capacity;
  // Map pair k in cell u + 1 + k: first part per position, second part the new position of
  // equation k. List cell k in cell lb + k.
  const int64_t mb = u + 1;
  const int64_t lb = u + n + 1;
  auto map_first = [&](int64_t k) { return links.col(mb + k); };
  auto set_map_first = [&](int64_t k, int32_t v) { links.set_col(mb + k, v); };
  auto newpos = [&](int32_t e) { return links.next(mb + e); };
  auto lcol = [&](int64_t k) { return links.col(lb + k); };
  auto lnext = [&](int64_t k) { return links.next(lb + k); };
  auto set_list = [&](int64_t k, int32_t col, int32_t nxt) {
    links.set_col(lb + k, col);
    links.set_next(lb + k, nxt);
  };
  auto term = [&](int32_t e) { return order.first(e); };
  auto orig = [&](int64_t p) { return order.second(p); };
  const int64_t s = static_cast<int64_t>(n) - nd;
  if (s <= 0) {
    if (nd >= 0 && nd <= n) {
      key(nd) = 1;
      key(n) = 1;
    }
    key(0) = u;
    return;
  }

  // List cells may grow up to `limit` (exclusive); the blocks come down from the capacity.
  int64_t limit = cap - n;
  int64_t lc = n;  // highest list cell in use
  bool short_of_room = false;
  auto append = [&](int32_t col, int32_t nxt) -> int64_t {
    if (lb + lc + 1 >= limit) {
      short_of_room = true;
      return 0;
    }
    ++lc;
    set_list(lc, col, nxt);
    return lc;
  };
  if (lb + n >= limit) {
    workspace_failure(err, fault, key);
    return;
  }

  // Position map.
  for (int64_t k = 1; k <= n; ++k) links.set(mb + k, 0, 0);
  for (int32_t p = nd + 1; p <= n; ++p) {
    const int32_t e = orig(p);
    if (e <= nd || e > n) {
      w6verror(err, "ShuffleD internal mapping error.", 3);
      fault = fault_codes::kShuffleMapping;
      return;
    }
    links.set(mb + e, 0, p);
  }

  // Heads into position order, by the cycles of the permutation.
  for (int32_t p = nd + 1; p <= n; ++p) {
    if (orig(p) == p || map_first(p) != 0) {
      set_map_first(p, 1);
      continue;
    }
    const int64_t hp = p - nd;
    const int32_t sc = links.col(hp), sn = links.next(hp);
    const double sv = vals(hp);
    int32_t k = p;
    for (;;) {
      const int32_t j = orig(k);
      if (j == p) {
        links.set(k - nd, sc, sn);
        vals(k - nd) = sv;
        set_map_first(k, 1);
        break;
      }
      if (map_first(k) != 0) {
        w6verror(err, "ShuffleD internal mapping error.", 3);
        fault = fault_codes::kShuffleMapping;
        return;
      }
      links.set(k - nd, links.col(j - nd), links.next(j - nd));
      vals(k - nd) = vals(j - nd);
      set_map_first(k, 1);
      k = j;
    }
  }

  // Row lists: list cell p holds the head's column; started rows get their diagonal (p, 0),
  // recorded in the first part of map pair p.
  for (int32_t p = nd + 1; p <= n; ++p) set_list(p, links.col(p - nd), 0);
  for (int32_t p = nd + 1; p <= n; ++p) {
    const int64_t h = p - nd;
    const int32_t hc = links.col(h);
    if (hc == 0) order.set_first(orig(p), 0);
    if (hc < 0 || links.next(h) < 1) {
      const int64_t d = append(p, 0);
      set_map_first(p, static_cast<int32_t>(d));
      vals(h) = 0.0;
      tol(p) = t;
    } else {
      const int64_t d = append(p, 0);
      set_list(p, hc, static_cast<int32_t>(d));
      set_map_first(p, static_cast<int32_t>(d));
    }
    if (short_of_room) {
      workspace_failure(err, fault, key);
      return;
    }
  }

  // Transposition of the upper elements and merge of each row's own columns.
  for (int32_t p = nd + 1; p <= n; ++p) {
    const int64_t h = p - nd;
    if (links.col(h) < 0 || links.next(h) < 1) continue;
    int64_t m = 0;
    for (int64_t c = links.next(h); c > 0; c = links.next(c)) {
      int32_t col = links.col(c);
      if (col > nd && col <= n) col = newpos(col);
      if (col > p) {
        // Into row col, right before its diagonal: constant time through the map.
        const int64_t dcell = map_first(col);
        if (dcell <= 0) continue;
        const int64_t copy = append(lcol(dcell), lnext(dcell));
        if (short_of_room) {
          workspace_failure(err, fault, key);
          return;
        }
        set_list(dcell, p, static_cast<int32_t>(copy));
        set_map_first(col, static_cast<int32_t>(copy));
      } else {
        if (m + 1 > iwork.size()) {
          workspace_failure(err, fault, key);
          return;
        }
        iwork.set(++m, col);
      }
    }
    if (m >= 1) --m;  // the row's own diagonal, last in the chain
    if (m >= 2) sort_columns(iwork, m);
    int64_t cur = p;
    for (int64_t x = 1; x <= m; ++x) {
      const int32_t col = iwork.get(x);
      while (lcol(cur) < col && lnext(cur) > 0) cur = lnext(cur);
      if (lcol(cur) == col) continue;
      if (lcol(cur) < col) continue;  // past the diagonal: not a column of this row
      const int64_t copy = append(lcol(cur), lnext(cur));
      if (short_of_room) {
        workspace_failure(err, fault, key);
        return;
      }
      if (map_first(p) == cur) set_map_first(p, static_cast<int32_t>(copy));
      set_list(cur, col, static_cast<int32_t>(copy));
      cur = copy;
    }
  }

  // Fill and blocks, from the highest position down; the gathered columns a_1 < ... < a_m
  // stand in the first parts of the map pairs.
  key(0) = kKeyBusy;
  auto started = [&](int32_t q) { return q > nd && lnext(q) > 0; };
  int64_t top = cap;
  for (int32_t p = n; p > nd; --p) {
    if (lnext(p) <= 0) {
      if (top <= lb + lc) {
        workspace_failure(err, fault, key);
        return;
      }
      links.set_next(top, lcol(p));
      key(p - 1) = top;
      --top;
      continue;
    }
    if (top <= n + lb + lc) {
      workspace_failure(err, fault, key);
      return;
    }
    int64_t m = 0;
    for (int64_t x = lnext(p); x > 0; x = lnext(x)) {
      if (m >= n) break;
      set_map_first(++m, lcol(x));
    }
    // A long step on a first absorption: the fill of a row walks the rows its columns reach.
    if (lumexa::interrupted(interrupt, 4 * m + 1)) return;
    if (term(orig(p)) != 0 && m >= 2 && map_first(m - 1) > nd) {
      // The fill goes to the largest lower column that takes part in the elimination; a dense
      // column (no row list) or a row without cells ends the search.
      int64_t k = m - 1;
      bool fill = true;
      for (;;) {
        const int32_t q = map_first(k);
        if (q <= nd) {
          fill = false;
          break;
        }
        if (term(orig(q)) != 0 && started(q)) break;
        if (k <= 2) {
          fill = false;
          break;
        }
        --k;
      }
      if (fill) {
        const int32_t q = map_first(k);
        limit = top - m - 1;
        int64_t cur = q;
        for (int64_t i = 1; i <= k - 1; ++i) {
          const int32_t a = map_first(i);
          if (term(orig(a)) == 0) continue;
          while (lcol(cur) < a && lnext(cur) > 0) cur = lnext(cur);
          if (lcol(cur) == a || lcol(cur) < a) continue;
          const int64_t copy = append(lcol(cur), lnext(cur));
          if (short_of_room) {
            workspace_failure(err, fault, key);
            return;
          }
          if (map_first(q) == cur) set_map_first(q, static_cast<int32_t>(copy));
          set_list(cur, a, static_cast<int32_t>(copy));
          cur = copy;
        }
      }
    }
    if (top - m <= lb + lc) {
      workspace_failure(err, fault, key);
      return;
    }
    links.set_next(top - m, lcol(p));
    for (int64_t i = 1; i <= m; ++i) links.set_next(top - m + i, map_first(i));
    key(p - 1) = top - m;
    top = top - m - 1;
    limit = top;
  }

  // The region at u + 1 .. u + R, columns copied from the saved pattern. A cell's copy reads only
  // next fields and writes only its own column field and value, so the region is dealt to the
  // threads in runs; on a fit's first absorption its fresh pages are first touched there.
  const int64_t r = cap - top;
  key(n) = cap + 1;
  const int32_t pieces = thread_team::for_work(threads, r, grain);
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads, pieces)) if (pieces > 1)
  for (int64_t j = 1; j <= r; ++j) {
    vals(u + j) = 0.0;
    links.set_col(u + j, links.next(top + j));
  }
  for (int32_t i = nd; i <= n; ++i) key(i) -= top;

  // Values, by binary search in the finished rows; tolerances from the assembled diagonals.
  int64_t infill_errors = 0;
  for (int32_t p = nd + 1; p <= n; ++p) {
    const int64_t h = p - nd;
    if (links.col(h) < 0 || links.next(h) < 1) continue;
    if (lumexa::interrupted(interrupt, key(p) - key(p - 1) + 1)) return;
    int32_t last_j = 0;
    double diag = 0.0;
    for (int64_t c = h; c > 0; c = links.next(c)) {
      int32_t col = links.col(c);
      if (c != h && col < 1) {
        last_j = p;  // a freed cell ends the row without the infill test
        break;
      }
      if (col > nd && col <= n) col = newpos(col);
      const int32_t rr = std::max(p, col);
      const int32_t jj = std::min(p, col);
      const int64_t first = u + key(rr - 1);
      if (links.col(first) >= 0) putxij(err, jj, vals(c), links, vals, first, key(rr) - key(rr - 1));
      last_j = jj;
      if (col == p) diag = vals(c);
    }
    if (last_j != p) ++infill_errors;
    tol(p) = std::max(t, t * std::fabs(diag));
  }
  if (infill_errors > 0) {
    w6verror(err, " ShuffleD infill errors", 3);
    fault = fault_codes::kShuffleInfill;
    return;
  }

  // Key 0 marks the pattern as built for this cell count; closing check of the region.
  key(0) = u;
  bool malformed = false;
  for (int32_t p = nd + 1; p <= n && !malformed; ++p) {
    if (key(p) > key(p - 1) + 1) {
      if (links.col(u + key(p - 1)) > 1 || links.col(u + key(p) - 1) != p) malformed = true;
    }
  }
  if (malformed)
    error_handler_type::add(
        err, error_handler_type::Msg("").type(error_handler_type::kFatal).fatal(true).routine("SHUFFLED"));
}

}  // namespace mme
