/*
 * Builds the working-variable lists of one AI-REML iteration in 1-based cell lists whose rows keep
 * ascending columns and fixed heads. w6vwvs and w6vwvv insert an entry or add to an existing one
 * in a row; w6vwvv can also grow the list and reuse free cells. w6vwvg walks the model terms in
 * equation order, writing each G parameter's working variables into the effect-space list and
 * adding the terms' share of log|G| to *logdet. The in-use and allocated counts pass by reference
 * or pointer, so growth done by growll in one call is seen by every later one.
 */
#include "engine/ai/working_variables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "engine/api/error_handler.h"
#include "engine/update/structure_rows.h"
#include "engine/model/core_messages.h"

namespace working_variables {

using tylinklist::linklist_cell;
using tylinklist::linklist_store;

void w6vwvs(linklist_store& cells, int32_t& inuse, int32_t& hint, int32_t /*allocated*/, int32_t head,
            int32_t column, double value) {
  int32_t c = head;
  // Columns ascend along a row, so a column at or beyond the hint's column cannot lie before it.
  // Example: with the hint on column 5, inserting 7 starts there, while inserting 3 starts again
  // from the head.
  if (hint > 0 && column >= cells(hint).column) c = hint;
  for (;;) {
    linklist_cell& cell = cells(c);
    // Only a head can hold column 0, since appended cells always get a column; the entry fills it.
    if (cell.column == 0) {
      cell.column = column;
      cell.value = value;
      break;
    }
    if (cell.column == column) {
      cell.value += value;
      break;
    }
    if (column < cell.column) {
      // The entry takes this cell so that a head never moves; its old contents go to a new cell.
      const int32_t n = ++inuse;
      cells(n) = cell;
      cells(c) = linklist_cell{column, n, value};
      break;
    }
    // At the row's end a new cell is appended and c moves onto it, so the hint ends on the cell
    // holding the column.
    if (cell.next == 0) {
      const int32_t n = ++inuse;
      cells(n) = linklist_cell{column, 0, value};
      cells(c).next = n;
      c = n;
      break;
    }
    c = cell.next;
  }
  if (hint > 0) hint = c;
}

namespace {

void vv_fault(int32_t which) {
  error_handler_type::add(error_handler_type::einfo,
                          error_handler_type::Msg().type(999).fatal(true).routine("W6VWVV").extra(which));
}

// A cell for a new entry: from the free list while it has more than its terminal cell, else
// appended. 0 when an appended cell would lie beyond the list.
int32_t take_cell(linklist_store& list, int32_t& inuse, int32_t& free_head, int32_t& free_count, int32_t allocated) {
  // A free-list cell is handed out only while it has a successor, so the free list's terminal cell
  // is never reused.
  if (free_head >= 1 && free_head <= allocated && list(free_head).next != 0) {
    const int32_t h = free_head;
    free_head = list(h).next;
    --free_count;
    return h;
  }
  if (inuse >= allocated) return 0;
  // Once a cell is appended, a positive free count drops to 0, so later growth tests in w6vwvv
  // count no free cells.
  if (free_count > 0) free_count = 0;
  return ++inuse;
}

}  // namespace

void w6vwvv(linklist_store& list, int32_t& inuse, int32_t& free_head, int32_t& free_count, int32_t& allocated,
            int32_t row, double coef, lumexa::View1<const double> values, int32_t count) {
  if (std::fabs(coef) < 1e-15) return;
  // Growth is needed only when the appended area may lack 2 x count cells and the free list cannot
  // cover count. Example: allocated 100, inuse 95, count 5, free_count 3: 95 > 90 and 5 > 3, so
  // want = max(200, 105) = 200.
  if (inuse > allocated - 2 * count && count > free_count) {
    // Doubling may not cover a short list; never less than the room the values can take.
    const int64_t want = std::max<int64_t>(2 * static_cast<int64_t>(allocated), static_cast<int64_t>(inuse) + 2 * count);
    if (want > INT32_MAX ||
        growll("WVV_XW", list, inuse, allocated, static_cast<int32_t>(want)) != 0) {
      // A free count of -1 reports the growth failure, and any later call returns at once while it
      // stays negative.
      free_count = -1;
      return;
    }
  }
  if (free_count < 0) return;
  if (inuse > allocated) {
    vv_fault(1);
    return;
  }
  int32_t cur = row;
  // cur carries over from one k to the next; since k ascends, the row is walked once for all count
  // values.
  for (int32_t k = 1; k <= count; ++k) {
    const double x = coef * values(k);
    if (std::fabs(x) <= 1e-15) continue;
    for (;;) {
      if (cur < 1 || cur > allocated) {
        vv_fault(2);
        return;
      }
      linklist_cell& cell = list(cur);
      if (cell.column == 0) {
        cell.column = k;
        cell.value = x;
        break;
      }
      if (cell.column == k) {
        cell.value += x;
        break;
      }
      // As in w6vwvs, the new entry takes the current cell and its old contents move, so the row
      // head stays put.
      if (cell.column > k) {
        const int32_t n = take_cell(list, inuse, free_head, free_count, allocated);
        if (n == 0) {
          vv_fault(2);
          return;
        }
        list(n) = list(cur);
        list(cur) = linklist_cell{k, n, x};
        break;
      }
      if (cell.next == 0) {
        const int32_t n = take_cell(list, inuse, free_head, free_count, allocated);
        if (n == 0) {
          vv_fault(2);
          return;
        }
        list(n) = linklist_cell{k, 0, x};
        list(cur).next = n;
        cur = n;
        break;
      }
      cur = cell.next;
    }
  }
}

namespace {

int32_t not_yet(int32_t& fault) {
  w6verror(" W6VWVG working variables of structured terms not yet available", 3);
  return w6vflt(fault, kFaultStructureNotYet);
}

// A term of one identity structure with its parameter: v = G^-1 u from the structure's inverse
// rows, which for an identity is also (dG/dtheta) G^-1 u, under the parameter's column.
int32_t identity_term(WvgArgs& a, int32_t f, int64_t first, int32_t size) {
  linklist_store& list = *a.list;
  const int32_t d = a.struc(1, f), np = a.struc(2, f), p = a.struc(4, f);
  if (d < 1 || size % d != 0) return w6vflt(a.fault, kFaultTable);
  if (f > a.sldet.size()) return w6vflt(a.fault, kFaultTable);
  *a.logdet += a.sldet(f);
  if (np == 0) return 0;
  if (p < 1 || p > a.wvcol.size() || a.wvcol(p) < 1) return w6vflt(a.fault, kFaultTable);
  const int32_t col = a.wvcol(p);
  int64_t triple[3] = {a.srec(4, f), a.srec(5, f), a.srec(6, f)};
  int32_t desc[16] = {};
  for (int32_t k = 1; k <= 16 && k <= a.struc.rows(); ++k) desc[k - 1] = a.struc(k, f);
  double value = 0.0;
  int32_t column = 0, cursor = 0;
  structure_rows::Row row{lumexa::View1<double>(&value, 1, 1), lumexa::View1<int32_t>(&column, 1)};
  const structure_rows::KnownData none{};
  // Every row of an identity's inverse is the same one diagonal entry: read it once.
  desc[0] = 1;
  // Room for size new cells, one per level row. Example: allocated 500, inuse 495, size 10: 505 >
  // 500, so it grows to 520.
  if (static_cast<int64_t>(*a.allocated) < static_cast<int64_t>(*a.inuse) + size) {
    const int64_t want = static_cast<int64_t>(*a.allocated) + 2 * static_cast<int64_t>(size);
    if (want > INT32_MAX || growll("WVU_WV", list, *a.inuse, *a.allocated, static_cast<int32_t>(want)) != 0)
      return w6vflt(a.fault, kFaultGrowth);
  }
  int64_t prow = 0;
  if (structure_rows::w6vvrw(row, prow, lumexa::View1<const int32_t>(desc, 16), lumexa::View1<int64_t>(triple, 3),
                             a.work, 0, 0, none, lumexa::View1<int32_t>(&cursor, 1), a.fault) != 0)
    return 1;
  double s = row.count == 1 ? value : 0.0;
  if (s == 0.0) s = 1.0;  // a zero diagonal counts as 1
  int32_t nohint = 0;
  for (int32_t i = 1; i <= size; ++i) {
    // first is the offset before the term, so its levels are equations first + 1 .. first + size.
    // With the response at 1, a first term of size 3 covers equations 2..4.
    const int32_t e = static_cast<int32_t>(first + i);
    const double v = s * a.solutions(e);
    if (v != 0.0) w6vwvs(list, *a.inuse, nohint, *a.allocated, e, col, v);
  }
  return 0;
}

}  // namespace

int32_t w6vwvg(WvgArgs& a) {
  linklist_store& list = *a.list;
  // Without terms only the neq row heads are in use.
  if (a.nterms <= 0) {
    *a.inuse = a.neq;
    return 0;
  }
  if (a.neq < 1 || *a.allocated < a.neq || list.size() < *a.allocated) return w6vflt(a.fault, kFaultTable);
  *a.inuse = a.neq;
  int64_t offset = 1;
  for (int32_t t = 1; t <= a.nterms; ++t) {
    const int32_t size = a.term_size(t);
    const int32_t code = a.term_code(t);
    const int32_t group = a.term_group(t);
    const int64_t first = offset;
    offset += size;
    // Fixed terms and terms of other groups are skipped, but offset has already moved past them,
    // so later terms keep their equations.
    if (code <= 0 || (group > 0 && group != a.current_group)) continue;
    // The code splits as nf x 10000 + f: 10003 gives nf 1, f 3, which takes the identity path,
    // while 20003 gives nf 2 and ends in not_yet.
    if (code > 10000) {
      const int32_t nf = code / 10000, f = code % 10000;
      if (offset - 1 > a.neq || offset - 1 > a.solutions.size()) return w6vflt(a.fault, kFaultTable);
      if (nf != 1 || f < 1 || f > a.struc.cols() || a.struc.rows() < 15 || f > a.srec.cols() ||
          a.struc(3, f) != 0 || a.struc(15, f) != 1)
        return not_yet(a.fault);
      if (identity_term(a, f, first, size) != 0) return 1;
      continue;
    }
    if (size < 0 || offset - 1 > a.neq || offset - 1 > a.solutions.size() || code > a.gamma.size() ||
        code > a.wvcol.size() || a.wvcol(code) < 1)
      return w6vflt(a.fault, kFaultTable);
    const double g = a.gamma(code);
    // A zero gamma adds neither entries nor log-determinant, which avoids dividing by zero and
    // taking log(0).
    if (g == 0.0) continue;
    if (static_cast<int64_t>(*a.allocated) < static_cast<int64_t>(*a.inuse) + size) {
      const int64_t want = static_cast<int64_t>(*a.allocated) + a.neq;
      if (want > INT32_MAX || growll("WVG_DG", list, *a.inuse, *a.allocated, static_cast<int32_t>(want)) != 0)
        return w6vflt(a.fault, kFaultGrowth);
    }
    const int32_t col = a.wvcol(code);
    int32_t nohint = 0;
    for (int32_t i = 1; i <= size; ++i) {
      const int32_t e = static_cast<int32_t>(first + i);
      const double s = a.solutions(e);
      // For G = gamma I, G^-1 u is the solution divided by gamma, written under the parameter's
      // column.
      if (s != 0.0) w6vwvs(list, *a.inuse, nohint, *a.allocated, e, col, s / g);
    }
    *a.logdet += a.term_levels(t) * std::log(std::fabs(g));
  }
  return 0;
}

}  // namespace working_variables
