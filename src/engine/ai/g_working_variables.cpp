/*
 * Builds the working-variable rows of the random terms in a linked list of cells, each equation's
 * row headed at its own cell with its cells in rising column order, and adds up the terms'
 * log-determinants. w6vwvg goes through the terms in equation order. A single-parameter term puts
 * solution over parameter in that parameter's column, while a structured term gets its
 * log-determinant from term_logdet and its rows from w6vwvr. w6vwvr takes each structure of the
 * term's direct product in turn, forms v from u with w6vwvp, and writes the structure's columns
 * through w6vwvu, the framed forms, or one more w6vwvp per parameter. Cells enter through w6vwvs
 * or w6vwvv, and the list grows through growll.
 */
#include "engine/ai/g_working_variables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/ai/xfa_known_solve.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "engine/varstruct/structure_rows.h"
#include "engine/model/messages/core_messages.h"

namespace working_variables {

using tylinklist::linklist_cell;
using tylinklist::linklist_store;

// Adds value at `column` to the row headed at cell `head`. An equal column sums, a missing one
// gets a cell in order, and an empty head takes the entry itself. With a positive hint the walk
// starts at the hint cell when column is not below that cell's column, and on return the hint
// holds the cell the entry went to. Every caller in this file passes a hint of 0.
void w6vwvs(linklist_store& cells, int32_t& inuse, int32_t& hint, int32_t /*allocated*/, int32_t head,
            int32_t column, double value) {
  int32_t c = head;
  if (hint > 0 && column >= cells(hint).column) c = hint;
  for (;;) {
    linklist_cell& cell = cells(c);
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

void vv_fault(error_handler_type::error_handler& err, int32_t which) {
  namespace eh = error_handler_type;
  eh::add(err, eh::Msg().type(eh::kFatal).fatal(true).routine("W6VWVV").extra(which));
}

// A cell for a new entry: from the free list while it has more than its terminal cell, else
// appended. 0 when an appended cell would lie beyond the list.
int32_t take_cell(linklist_store& list, int32_t& inuse, int32_t& free_head, int32_t& free_count, int32_t allocated) {
  // The free list's last cell is never handed out; a head whose next is 0 sends the request to the
  // end of the list.
  if (free_head >= 1 && free_head <= allocated && list(free_head).next != 0) {
    const int32_t h = free_head;
    free_head = list(h).next;
    --free_count;
    return h;
  }
  if (inuse >= allocated) return 0;
  // Once cells are appended, a positive free count is cleared, so w6vwvv's growth test stops
  // counting on the free list.
  if (free_count > 0) free_count = 0;
  return ++inuse;
}

}  // namespace

// Adds coef times values(k) to column k of row `row`, for k = 1..count. Because k rises, each
// search resumes at the cell the previous value went to, so one pass covers the row. Nothing is
// added when |coef| < 1e-15, and a value is skipped when |coef values(k)| <= 1e-15. A failed
// growth sets free_count to -1, which callers test, and later calls then do nothing. A cell
// outside the list adds a fatal W6VWVV message with code 1 or 2.
void w6vwvv(error_handler_type::error_handler& err, linklist_store& list, int32_t& inuse, int32_t& free_head, int32_t& free_count, int32_t& allocated,
            int32_t row, double coef, lumexa::View1<const double> values, int32_t count) {
  if (std::fabs(coef) < 1e-15) return;
  // Growth is asked for only when neither the room left nor the free list can take two cells per
  // value. Example: allocated 1000, inuse 995, count 4 and no free cells ask for max(2000, 1003) =
  // 2000.
  if (inuse > allocated - 2 * count && count > free_count) {
    // Doubling may not cover a short list; never less than the room the values can take.
    const int64_t want = std::max<int64_t>(2 * static_cast<int64_t>(allocated), static_cast<int64_t>(inuse) + 2 * count);
    if (want > INT32_MAX || growll(err, "WVV_XW", list, inuse, allocated, static_cast<int32_t>(want)) != 0) {
      free_count = -1;
      return;
    }
  }
  if (free_count < 0) return;
  if (inuse > allocated) {
    vv_fault(err, 1);
    return;
  }
  int32_t cur = row;
  for (int32_t k = 1; k <= count; ++k) {
    const double x = coef * values(k);
    if (std::fabs(x) <= 1e-15) continue;
    for (;;) {
      if (cur < 1 || cur > allocated) {
        vv_fault(err, 2);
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
      if (cell.column > k) {
        const int32_t n = take_cell(list, inuse, free_head, free_count, allocated);
        if (n == 0) {
          vv_fault(err, 2);
          return;
        }
        list(n) = list(cur);
        // The new value takes the current cell, as in w6vwvs, so the row's head never moves; cur
        // stays on it for the next k.
        list(cur) = linklist_cell{k, n, x};
        break;
      }
      if (cell.next == 0) {
        const int32_t n = take_cell(list, inuse, free_head, free_count, allocated);
        if (n == 0) {
          vv_fault(err, 2);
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

// Room for `cells` more cells; the list grows by at least `step` cells.
bool room(error_handler_type::error_handler& err, linklist_store& list, int32_t& inuse, int32_t& allocated,
          int64_t cells, int64_t step, const char* tag) {
  if (static_cast<int64_t>(allocated) >= static_cast<int64_t>(inuse) + cells) return true;
  const int64_t want = static_cast<int64_t>(allocated) + std::max(step, static_cast<int64_t>(inuse) + cells - allocated);
  return want <= INT32_MAX && growll(err, tag, list, inuse, allocated, static_cast<int32_t>(want)) == 0;
}

// Position of element (r, c), c <= r, in a lower triangle packed by rows from 1; for example,
// packed(3, 2) = 5.
inline int64_t packed(int64_t r, int64_t c) { return r * (r - 1) / 2 + c; }

// The centred unstructured or Cholesky block whose parameters start at e4 (recorded as framed), or
// null. Factors with no centred counterpart stay in the user's frame, as the update leaves them.
const lumexa::CentredSlope* centred_block(WvrArgs& a, int32_t e4, bool cholesky) {
  // A block matches when its Cholesky flag agrees, its q is not positive, and k11, k21, k22 are
  // e4, e4 + 1 and e4 + 2, with the two diagonal ones in either order. A matching Cholesky block
  // also needs its three parameters inside gamma and a successful factor_maps; otherwise null is
  // returned without looking at later blocks. A match's index is added to framed only once.
  if (a.centred == nullptr) return nullptr;
  for (std::size_t i = 0; i < a.centred->size(); ++i) {
    const lumexa::CentredSlope& b = (*a.centred)[i];
    if (b.cholesky != cholesky || b.q > 0.0 || std::min(b.k11, b.k22) != e4 || b.k21 != e4 + 1 ||
        std::max(b.k11, b.k22) != e4 + 2)
      continue;
    centred_frame::Square3 jac{}, inv{};
    if (cholesky && (e4 + 2 > a.s.gamma.size() ||
                     !centred_frame::factor_maps(centred_frame::frame_of(b), {a.s.gamma(e4), a.s.gamma(e4 + 1), a.s.gamma(e4 + 2)},
                                                 jac, inv)))
      return nullptr;
    if (a.framed != nullptr && std::find(a.framed->begin(), a.framed->end(), static_cast<int32_t>(i)) == a.framed->end())
      a.framed->push_back(static_cast<int32_t>(i));
    return &b;
  }
  return nullptr;
}

}  // namespace

// Forms out = (I (x) A (x) I) x, where row j of the dim x dim matrix A comes from
// structure_rows::w6vvrw for f's descriptor and the record at `triple`. x holds outer blocks of
// dim runs of inner values, and run j of out gains a_jk times run k of x, with a_jk read as
// rs.values(k) for each column k listed in rs.cols. A zero diagonal value is taken as zero_diag,
// and a row with no diagonal entry gains zero_diag times its own run.
int32_t w6vwvp(lumexa::View1<const double> x, int64_t inner, int32_t dim, int64_t outer, lumexa::View1<double> out,
               const Structures& s, int32_t f, const int64_t* triple, int32_t selector, double zero_diag,
               RowScratch& rs, int32_t& fault) {
  const int64_t len = inner * dim * outer;
  if (dim < 1 || inner < 1 || outer < 1 || x.size() < len || out.size() < len || rs.values.size() < dim ||
      rs.cols.size() < dim || rs.cursors.size() < dim || f < 1 || f > s.struc.cols() ||
      s.struc.rows() < struc_entry::kDoubled)
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  for (int64_t q = 1; q <= len; ++q) out(q) = 0.0;
  const auto column = structure(s.struc, f);
  const lumexa::View1<const int32_t> desc = column.entries();
  if (column.order() != dim) return w6vflt(fault, fault_codes::kWorkingVariableTables);
  // The extended factor-analytic loading form rewrites its scaling word for the later rows.
  int64_t t3[3] = {triple[0], triple[1], triple[2]};
  const int64_t stride = inner * dim;
  auto add = [&](int64_t k, int64_t j, double a) {
    for (int64_t o = 0; o < outer; ++o) {
      // Example: inner 2, dim 3 and block index o = 1 put run k = 2 after 2 + 6 = 8 values, at
      // x(9..10).
      const int64_t src = inner * (k - 1) + stride * o, dst = inner * (j - 1) + stride * o;
      for (int64_t i = 1; i <= inner; ++i) out(dst + i) += a * x(src + i);
    }
  };
  for (int32_t j = 1; j <= dim; ++j) {
    structure_rows::Row row{rs.values, rs.cols};
    int64_t prow = j - 1;
    if (structure_rows::w6vvrw(*s.ctx, row, prow, desc, lumexa::View1<int64_t>(t3, 3), s.work, selector, column.model(),
                               s.known, rs.cursors, fault) != 0)
      return 1;
    bool diag = false;
    for (int32_t q = 1; q <= row.count; ++q) {
      const int32_t k = rs.cols(q);
      double a = rs.values(k);
      if (k == j) {
        diag = true;
        if (a == 0.0) a = zero_diag;
      }
      if (a != 0.0) add(k, j, a);
    }
    if (!diag && zero_diag != 0.0) add(j, j, zero_diag);
  }
  return 0;
}

int32_t w6vwvu(error_handler_type::error_handler& err, linklist_store& list, int64_t offset, int32_t& inuse,
               int32_t& allocated, int32_t col1, int64_t h, int32_t t, int64_t reps, lumexa::View1<double> v,
               int32_t code, lumexa::View1<const double> gamma, int32_t p1, bool doubled, int32_t& fault,
               const centred_frame::Frame* frame) {
  // Writes the columns of a diagonal, unstructured or Cholesky structure's parameters, from col1,
  // into rows offset + pos. v holds reps blocks of t traits by h levels, and each parameter's
  // column gets its derivative form applied to v. A doubled structure negates v and takes only
  // traits t/2 + 1..t, counting its parameters from there. Two-trait frames go to their own forms,
  // and everything else runs trait by trait.
  if (h < 1 || t < 1 || reps < 1 || v.size() < h * t * reps || col1 < 1 || (doubled && t % 2 != 0) ||
      offset < 0 || offset + h * t * reps > std::min<int64_t>(list.size(), allocated))
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  // The caller's v is changed in place.
  if (doubled)
    for (int64_t q = 1; q <= h * t * reps; ++q) v(q) = -v(q);
  const int32_t base = doubled ? t / 2 : 0;  // traits before the first one processed
  const int32_t order = t - base;
  if (code == model_code::kChol && (p1 < 1 || p1 + packed(order, order) - 1 > gamma.size()))
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  const int64_t hr = h * reps;
  // Example: h 4, t 3: trait 2 of rep 2 at level 1 is position 4 (3 + 1) + 1 = 17.
  auto at = [&](int64_t b, int32_t trait, int64_t k) { return h * (static_cast<int64_t>(t) * (b - 1) + trait - 1) + k; };
  auto put = [&](int64_t pos, int32_t col, double value) {
    int32_t nohint = 0;
    w6vwvs(list, inuse, nohint, allocated, static_cast<int32_t>(offset + pos), col, value);
  };
  // Room of 1 or 2 trait rows per parameter is too little for a Cholesky element, which fills
  // the rows of every trait from its column down.
  auto make_room = [&](int64_t traits) {
    return room(err, list, inuse, allocated, hr * traits, 2 * hr, "WVU_WV") ? 0 : w6vflt(fault, fault_codes::kSpace);
  };
  auto lval = [&](int32_t r, int32_t c) {  // factor element (r, c), r >= c, traits counted from 1
    // The factor's diagonal is taken as 1 here, and the diagonal parameters enter as df below.
    return r == c ? 1.0 : gamma(p1 + packed(r - base, c - base) - 1);
  };
  if (frame != nullptr && code == model_code::kChol && !doubled && t == 2) {
    const centred_frame::Packed fc = centred_frame::factors_through(*frame, {gamma(p1), gamma(p1 + 1), gamma(p1 + 2)});
    return w6vwvu_cholesky_frame(err, list, offset, inuse, allocated, col1, h, reps,
                                 lumexa::View1<const double>(v.data(), v.size()), *frame, fc, fault);
  }
  if (frame != nullptr && code == model_code::kUs && !doubled && t == 2) {
    // G = B Gc B', B = A^-1: dG/dGc(ij) G^-1 u = B E(ij) w with w = B' v the centred G^-1 u.
    const centred_frame::Frame b = centred_frame::inverse(*frame);
    // Three columns, each written into both traits' rows.
    if (make_room(6) != 0) return 1;
    for (int64_t r = 1; r <= reps; ++r)
      for (int64_t k = 1; k <= h; ++k) {
        const double v1 = v(at(r, 1, k)), v2 = v(at(r, 2, k));
        // w = B'v with B = [a11 a12; a21 a22]; c1, c2 and c3, given by trait, are B E(ij) w for
        // (1, 1), the symmetric (1, 2) and (2, 2).
        const double w1 = b.a11 * v1 + b.a21 * v2, w2 = b.a12 * v1 + b.a22 * v2;
        const double c1[2] = {w1 * b.a11, w1 * b.a21};
        const double c2[2] = {w2 * b.a11 + w1 * b.a12, w2 * b.a21 + w1 * b.a22};
        const double c3[2] = {w2 * b.a12, w2 * b.a22};
        for (int32_t trait = 1; trait <= 2; ++trait) {
          const int64_t pos = at(r, trait, k);
          if (c1[trait - 1] != 0.0) put(pos, col1, c1[trait - 1]);
          if (c2[trait - 1] != 0.0) put(pos, col1 + 1, c2[trait - 1]);
          if (c3[trait - 1] != 0.0) put(pos, col1 + 2, c3[trait - 1]);
        }
      }
    return inuse > allocated ? w6vflt(fault, fault_codes::kSpace) : 0;
  }
  for (int32_t f = base + 1; f <= t; ++f) {
    if (code == model_code::kUs) {
      for (int32_t i = base + 1; i <= f; ++i) {
        // Column of element (f, i) in packed order. Example: with t 3 and base 0, (2, 1) is col1 +
        // 1 and (3, 1) is col1 + 3.
        const int32_t col = col1 + static_cast<int32_t>(packed(f - base, i - base)) - 1;
        if (make_room(i < f ? 2 : 1) != 0) return 1;
        for (int64_t b = 1; b <= reps; ++b)
          for (int64_t k = 1; k <= h; ++k) {
            // An off-diagonal element puts v_f in trait i's row and v_i in trait f's row, zeros
            // included; a diagonal one puts only a nonzero v_f in its own row.
            if (i < f) {
              put(at(b, i, k), col, v(at(b, f, k)));
              put(at(b, f, k), col, v(at(b, i, k)));
            } else if (v(at(b, f, k)) != 0.0) {
              put(at(b, f, k), col, v(at(b, f, k)));
            }
          }
      }
    } else if (code == model_code::kChol) {
      // df is column f's diagonal parameter, and sf sums L(m, f) v_m over m >= f, with L's
      // diagonal taken as 1.
      const double df = gamma(p1 + packed(f - base, f - base) - 1);
      auto sf = [&](int64_t b, int64_t k) {
        double sum = 0.0;
        for (int32_t m = f; m <= t; ++m) sum += lval(m, f) * v(at(b, m, k));
        return sum;
      };
      if (make_room(t - f + 1) != 0) return 1;
      const int32_t cold = col1 + static_cast<int32_t>(packed(f - base, f - base)) - 1;
      for (int64_t b = 1; b <= reps; ++b)
        for (int64_t k = 1; k <= h; ++k) {
          const double s = sf(b, k);
          // In the diagonal parameter's column, every trait l from f on gets L(l, f) s.
          for (int32_t l = f; l <= t; ++l) put(at(b, l, k), cold, lval(l, f) * s);
        }
      for (int32_t j = f + 1; j <= t; ++j) {
        if (make_room(t - f + 1) != 0) return 1;
        const int32_t col = col1 + static_cast<int32_t>(packed(j - base, f - base)) - 1;
        const double ljf = lval(j, f);
        for (int64_t b = 1; b <= reps; ++b)
          for (int64_t k = 1; k <= h; ++k) {
            const double vj = v(at(b, j, k));
            const double s = sf(b, k);
            for (int32_t l = f; l <= t; ++l)
              put(at(b, l, k), col, l == j ? df * (s + ljf * vj) : df * lval(l, f) * vj);
          }
      }
    } else {
      // Any other code gives parameter f - base the column col1 + f - base - 1, and only trait f's
      // rows gain their own nonzero v.
      const int32_t col = col1 + (f - base) - 1;
      if (make_room(1) != 0) return 1;
      for (int64_t b = 1; b <= reps; ++b)
        for (int64_t k = 1; k <= h; ++k)
          if (v(at(b, f, k)) != 0.0) put(at(b, f, k), col, v(at(b, f, k)));
    }
  }
  if (inuse > allocated) return w6vflt(fault, fault_codes::kSpace);
  return 0;
}

// Forms the rows of a structured term of n equations, the direct product of nf structures from f0.
// The first structure's order may be overridden by first_order. n must be reps times the product N
// of the orders. Each structure is taken with the orders after it as inner runs and reps times the
// orders before it as outer blocks. For each structure, v is formed (u / g, G_f^-1 u, or the
// neighbour's inverse when doubled), and its parameters' columns are written. In r_mode the
// columns skip1 and skip2 are left out.
int32_t w6vwvr(WvrArgs& a) {
  const Structures& s = a.s;
  linklist_store& list = *a.list;
  if (a.nf < 1 || a.f0 < 1 || a.f0 + a.nf - 1 > s.struc.cols() || a.f0 + a.nf - 1 > s.srec.cols() ||
      s.struc.rows() < struc_entry::kDoubled || a.n < 1 || a.u.size() < a.n || a.v.size() < a.n || a.out.size() < a.n ||
      a.offset < 0 || a.offset + a.n > std::min<int64_t>(list.size(), *a.allocated))
    return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  auto order = [&](int32_t f) { return f == a.f0 && a.first_order > 0 ? a.first_order : structure(s.struc, f).order(); };
  int64_t N = 1;
  bool any_parameters = false;
  for (int32_t f = a.f0; f < a.f0 + a.nf; ++f) {
    if (order(f) < 1) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    N *= order(f);
    // Dropped traits need the r the term loop forms from their kept columns.
    if (structure(s.struc, f).is_xfa() && a.xfa_zero_r == nullptr)
      return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    if (structure(s.struc, f).nparam() > 0) any_parameters = true;
  }
  // Example: orders 3 and 4 with n 24 give reps 2.
  if (a.n % N != 0) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  if (a.r_mode && !any_parameters) return w6vflt(a.fault, fault_codes::kNoResidualParameters);
  auto column = [&](int32_t p, int32_t& col) {
    if (p < 1 || p > s.wvcol.size() || p > s.gamma.size() || s.wvcol(p) < 1) return false;
    col = s.wvcol(p);
    return true;
  };
  auto skipped = [&](int32_t col) { return a.r_mode && (col == a.skip1 || col == a.skip2); };
  const lumexa::View1<const double> vc(a.v.data(), a.n);
  const int64_t reps = a.n / N;
  int64_t done = 1;  // product of the orders of the structures before f
  for (int32_t q = 0; q < a.nf; ++q) {
    const auto st = structure(s.struc, a.f0 + q);
    const int32_t f = a.f0 + q, d = order(f), np = st.nparam(), code = st.model();
    const int32_t e4 = st.first_param(), e5 = st.non_variance();
    const bool doubled = st.is_doubled();
    // Example: orders 3 and 4 with reps 2 give the first structure after 4 and outer 2, and the
    // second after 1 and outer 6.
    const int64_t after = N / done / d;
    const int64_t outer = reps * done;
    done *= d;
    // A first-parameter entry of 0 leaves the structure without a parameter of its own (a known
    // matrix whose scale the product does not take): nothing to form, as with no parameters.
    if (np == 0 || e4 == 0) continue;
    if (e4 < 1 || static_cast<int64_t>(e4) + np - 1 > s.gamma.size() ||
        static_cast<int64_t>(e4) + np - 1 > s.wvcol.size())
      return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    if (doubled && code != model_code::kDiag && code != model_code::kUs && code != model_code::kChol) {
      w6vrefuse(s.ctx->einfo, " W6VWVR working variables of this doubled structure not yet available");
      return w6vflt(a.fault, fault_codes::kStructureNotYet);
    }
    if (code <= 0 && !doubled) {
      // A scaled identity or known matrix G_f = g K: (dG_f/dg) G_f^-1 = I / g whatever K is.
      // G_f^-1 u would be right only for K = I, and the parameter's stored first form holds
      // 1/g^2, not dG_f/dg; so u / g is formed directly.
      int32_t col = 0;
      if (!column(e4, col)) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      const double g = s.gamma(e4);
      if (g == 0.0 || skipped(col)) continue;
      // Room for one cell per row, growing by at least 2n.
      if (!room(a.s.ctx->einfo, list, *a.inuse, *a.allocated, a.n, 2 * a.n, "WVR_WV"))
        return w6vflt(a.fault, fault_codes::kSpace);
      int32_t nohint = 0;
      for (int64_t i = 1; i <= a.n; ++i) {
        const double x = a.u(i) / g;
        if (x != 0.0) w6vwvs(list, *a.inuse, nohint, *a.allocated, static_cast<int32_t>(a.offset + i), col, x);
      }
      continue;
    }
    // v = G_f^-1 u in f's position; a doubled structure takes its neighbour's inverse instead.
    if (!doubled && st.is_xfa()) {
      // The pseudo-inverse gives r on the kept traits; the factors carry no data and the dropped
      // traits' r comes from their kept columns.
      if (w6vwvp(a.u, after, d, outer, a.v, s, f, &s.srec(4, f), 0, 0.0, a.rs, a.fault) != 0) return 1;
      // Factor positions are cleared, and each dropped trait's position takes the value
      // xfa_prepare formed for it.
      for (const int64_t q : *a.xfa_factor_pos)
        if (q >= 1 && q <= a.n) a.v(q) = 0.0;
      for (const auto& z : *a.xfa_zero_r)
        if (z.first >= 1 && z.first <= a.n) a.v(z.first) = z.second;
    } else if (!doubled) {
      if (w6vwvp(a.u, after, d, outer, a.v, s, f, &s.srec(4, f), 0, 1.0, a.rs, a.fault) != 0) return 1;
    } else {
      // The neighbour is the next structure when f is first and the previous one otherwise. Its
      // inverse is applied with its own layout: for the next structure f's inner splits by dg and
      // outer grows by d; for the previous one inner grows by d and outer shrinks by dg.
      const int32_t g = q == 0 ? f + 1 : f - 1;
      const auto partner = structure(s.struc, g);
      const bool has = a.nf > 1 && partner.model() != model_code::kIdentity && !partner.is_doubled();
      if (has) {
        const int32_t dg = order(g);
        const int64_t gin = q == 0 ? after / dg : after * d;
        const int64_t gout = q == 0 ? outer * d : outer / dg;
        if (w6vwvp(a.u, gin, dg, gout, a.v, s, g, &s.srec(4, g), 0, 1.0, a.rs, a.fault) != 0) return 1;
      } else {
        for (int64_t i = 1; i <= a.n; ++i) a.v(i) = a.u(i);
      }
    }
    if (code == model_code::kDiag || code == model_code::kUs || code == model_code::kChol) {
      int32_t col = 0;
      if (!column(e4, col)) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      if (skipped(col)) continue;
      // For order above 2, the pairs or factors forms are used when pairs_block or factors_block
      // return a recorded block for e4. For order 2, centred_block's frame is used. Otherwise
      // w6vwvu works in the user's frame.
      const lumexa::CentredSlope* pb = doubled || code != model_code::kUs || d <= 2 ? nullptr : pairs_block(a.centred, a.framed, e4, d);
      std::vector<double> fc;
      const lumexa::CentredSlope* wb = doubled || code != model_code::kChol || d <= 2 ? nullptr
                                       : factors_block(a.centred, a.framed, e4, d, s.gamma, fc);
      if (wb != nullptr) {
        if (w6vwvu_factors_frame(a.s.ctx->einfo, list, a.offset, *a.inuse, *a.allocated, col, after, d, outer, a.v,
                                 pairs_inverse_frame(*wb), fc, a.fault) != 0)
          return 1;
        continue;
      }
      if (pb != nullptr) {
        if (w6vwvu_pairs(a.s.ctx->einfo, list, a.offset, *a.inuse, *a.allocated, col, after, d, outer, a.v,
                         pairs_inverse_frame(*pb), a.fault) != 0)
          return 1;
        continue;
      }
      const bool framable = !doubled && d == 2 && (code == model_code::kUs || code == model_code::kChol);
      const lumexa::CentredSlope* cb = framable ? centred_block(a, e4, code == model_code::kChol) : nullptr;
      const centred_frame::Frame frame = cb != nullptr ? centred_frame::frame_of(*cb) : centred_frame::Frame{};
      if (w6vwvu(a.s.ctx->einfo, list, a.offset, *a.inuse, *a.allocated, col, after, d, outer, a.v, code, s.gamma, e4,
                 doubled, a.fault, cb != nullptr ? &frame : nullptr) != 0)
        return 1;
      continue;
    }
    // Entries below 1e-10 are zeroed before each parameter's form reads v through vc, which shares
    // v's data.
    for (int64_t i = 1; i <= a.n; ++i)
      if (std::fabs(a.v(i)) < 1e-10) a.v(i) = 0.0;
    for (int32_t k = 1; k <= np; ++k) {
      const int32_t p = e4 + k - 1;
      int32_t col = 0;
      if (p > s.prec.cols() || !column(p, col)) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      if (skipped(col)) continue;
      // Selectors below 0 ask for the reversed inverse derivative of a heterogeneous wrapper,
      // which is no first form; the correlations before the last take the value's scaling.
      const int32_t sel = std::max(k - e5, 0);
      // Each parameter's form, at its own prec record, maps v into out with zero_diag 0, so only
      // the form's own entries count.
      if (w6vwvp(vc, after, d, outer, a.out, s, f, &s.prec(1, p), sel, 0.0, a.rs, a.fault) != 0) return 1;
      if (!room(a.s.ctx->einfo, list, *a.inuse, *a.allocated, a.n, 2 * a.n, "WVR_WV"))
        return w6vflt(a.fault, fault_codes::kSpace);
      int32_t nohint = 0;
      for (int64_t i = 1; i <= a.n; ++i)
        if (a.out(i) != 0.0) w6vwvs(list, *a.inuse, nohint, *a.allocated, static_cast<int32_t>(a.offset + i), col, a.out(i));
    }
    if (*a.inuse > *a.allocated) return w6vflt(a.fault, fault_codes::kSpace);
  }
  return 0;
}

// Zeros the last c of the b runs of a values in each of `groups` groups. Example: a 2, b 4, c 1
// and groups 2 zero x(7..8) and x(15..16). Bad arguments change nothing.
void w6vwvn(lumexa::View1<double> x, int64_t a, int64_t b, int64_t groups, int64_t c) {
  if (a < 1 || b < 1 || c < 1 || c > b || groups < 1 || x.size() < a * b * groups) return;
  for (int64_t g = 0; g < groups; ++g)
    for (int64_t q = (g * b + b - c) * a + 1; q <= (g + 1) * b * a; ++q) x(q) = 0.0;
}

// params holds p values, then a p x k matrix lambda by columns, with lambda(i, j) at p + (j - 1) p
// + i; for p 3, lambda(2, 1) is params(5). Only traits i with params(i) equal to 0 are changed.
// Mode 1 sets trait run i of b values to the lambda(i, .) sum of the k runs that follow the p
// trait runs. Mode 2 does the same for entry i of each group of b values, where the k factors
// follow the p traits. Other modes and short arrays change nothing.
void w6vwvf(lumexa::View1<const double> params, lumexa::View1<double> x, int32_t mode, int32_t k, int64_t groups,
            int64_t b, int32_t p) {
  if (p < 1 || k < 1 || b < 1 || params.size() < static_cast<int64_t>(p) * (k + 1)) return;
  auto lambda = [&](int32_t i, int32_t j) { return params(static_cast<int64_t>(p) + static_cast<int64_t>(j - 1) * p + i); };
  if (mode == 1) {
    if (x.size() < b * (p + k)) return;
    for (int32_t i = 1; i <= p; ++i) {
      if (params(i) != 0.0) continue;
      for (int64_t q = 1; q <= b; ++q) {
        double sum = 0.0;
        for (int32_t j = 1; j <= k; ++j) sum += lambda(i, j) * x(b * (p + j - 1) + q);
        x(b * (i - 1) + q) = sum;
      }
    }
  } else if (mode == 2) {
    if (b < p + k || groups < 1 || x.size() < b * groups) return;
    for (int64_t g = 0; g < groups; ++g)
      for (int32_t i = 1; i <= p; ++i) {
        if (params(i) != 0.0) continue;
        double sum = 0.0;
        for (int32_t j = 1; j <= k; ++j) sum += lambda(i, j) * x(g * b + p + j);
        x(g * b + i) = sum;
      }
  }
}

void w6vwvo(lumexa::View1<double> out, lumexa::View1<const double> in, int64_t m, int64_t a, int64_t g,
            lumexa::View1<const double> psi, int32_t p) {
  // For each i with psi(i) equal to 0, copies its m values in each of g groups of a m values from
  // `in` to `out`; other positions of out keep their values. Example: m 2, a 3: i 2 in group 2 is
  // positions 9 and 10.
  if (m < 1 || a < p || g < 1 || psi.size() < p || in.size() < g * a * m || out.size() < g * a * m) return;
  for (int32_t i = 1; i <= p; ++i) {
    if (psi(i) != 0.0) continue;
    for (int64_t r = 1; r <= g; ++r)
      for (int64_t q = 1; q <= m; ++q) {
        const int64_t pos = (r - 1) * a * m + (i - 1) * m + q;
        out(pos) = in(pos);
      }
  }
}

namespace {

// log|G| of a structured term by the first rule that applies.
double term_logdet(const WvgArgs& a, int32_t f0, int32_t nf, int64_t N) {
  auto dim = [&](int32_t f) { return static_cast<int64_t>(structure(a.forms.struc, f).order()); };
  auto code = [&](int32_t f) { return structure(a.forms.struc, f).model(); };
  const int32_t last = f0 + nf - 1;
  int32_t y = 0;
  int64_t z = 0;
  // y ends as the last structure whose code names a known entry with at least one group, and z
  // holds that group count.
  for (int32_t f = f0; f <= last; ++f) {
    const int32_t k = -code(f);
    if (k >= 1 && k <= a.forms.known.locainv.cols() && known_arrays::entry(a.forms.known.locainv, k).group_count() >= 1) {
      y = f;
      z = known_arrays::entry(a.forms.known.locainv, k).group_count();
    }
  }
  double sum = 0.0;
  if (y != 0) {
    if (nf == 1) return a.sldet(y);
    const int64_t ny = N / dim(y);
    // Example: a known y of order 4 with z 1, beside a structure of order 3, gives N 12 and ny 3,
    // so 3 sldet(y) + (3 * 3) / 3 = 3 sldet(f).
    sum = static_cast<double>(ny) * a.sldet(y);
    for (int32_t f = f0; f <= last; ++f)
      if (f != y) sum += static_cast<double>((ny * (dim(y) - z)) / dim(f)) * a.sldet(f);
    return sum;
  }
  if (nf >= 2 && ((code(f0) == model_code::kDiag && code(last) < 0) || (code(f0) < 0 && code(last) == model_code::kDiag))) {
    const int32_t dg = code(f0) == model_code::kDiag ? f0 : last, kn = dg == f0 ? last : f0;
    const auto diag = structure(a.forms.struc, dg);
    // m counts the diagonal structure's nonzero parameters, multiplied by the middle structure's
    // order when there are three structures.
    int64_t m = diag.nparam();
    for (int32_t p = diag.first_param(); p >= 1 && p < diag.first_param() + diag.nparam() && p <= a.gamma.size(); ++p)
      if (a.gamma(p) == 0.0) --m;
    if (nf == 3) m *= dim(f0 + 1);
    return static_cast<double>(N / dim(dg)) * a.sldet(dg) + static_cast<double>(m) * a.sldet(kn);
  }
  // The direct product's rule: orders 2 and 3 give 3 sldet(first) + 2 sldet(second).
  for (int32_t f = f0; f <= last; ++f) sum += static_cast<double>(N / dim(f)) * a.sldet(f);
  return sum;
}

bool is_xfa(const lumexa::View2<const int32_t>& struc, int32_t f) { return structure(struc, f).is_xfa(); }

// The placement rules of extended factor-analytic structures in a product.
int32_t xfa_checks(WvgArgs& a, int32_t f0, int32_t nf) {
  const int32_t last = f0 + nf - 1;
  // An XFA structure may not stand between the first and the last.
  for (int32_t f = f0 + 1; f < last; ++f)
    if (is_xfa(a.forms.struc, f)) {
      w6verror(a.forms.ctx->einfo, "XFA component MUST be first or last", 3);
      w6verror(a.forms.ctx->einfo, "in 3 way structure", 3);
      return w6vflt(a.fault, fault_codes::kXfaPlace);
    }
  // Only the last structure may use a known matrix.
  for (int32_t f = f0; f < last; ++f)
    if (structure(a.forms.struc, f).uses_known()) {
      w6verror(a.forms.ctx->einfo, "NRM/GRM term must be last in XFA.S.GRM structure", 3);
      return w6vflt(a.fault, fault_codes::kXfaPlace);
    }
  return 0;
}

// The scale s of an identity or known structure (its form record points at s in the work
// vector); 1 when the record holds none.
double partner_scale(const WvgArgs& a, int32_t f) {
  const int64_t pos = a.forms.srec(3, f);
  if (a.forms.srec(1, f) != 0 || pos < 1 || pos > a.forms.work.size()) return 1.0;
  return a.forms.work(pos);
}

// An extended factor-analytic structure X with dropped traits in a product with other structures
// (X first or last): the factor positions of the term and, for its dropped traits, M r with r =
// Z'Py from their kept columns and M the product of the other structures' matrices, which is what
// X's inverse alone would leave in their place (u = (X (x) M) r). A known relationship matrix
// K is held only as K^-1, so K r is solved from it. False when no record of the dropped
// equations is held; 1 in `failed` when a structure row or the solve with K failed (a.fault set).
bool xfa_prepare(WvgArgs& a, int32_t f0, int32_t nf, int64_t first, RowScratch& rs,
                 std::vector<int64_t>& factor_pos, std::vector<std::pair<int64_t, double>>& zero_r, bool& failed) {
  failed = false;
  if (a.xfa_zero == nullptr) return false;
  const mme::XfaZeroColumns& z = *a.xfa_zero;
  const int32_t t = z.term_at(first);
  if (t == 0) return false;
  const mme::XfaZeroTerm& zt = z.terms[static_cast<std::size_t>(t - 1)];
  const int32_t x = zt.position == 1 ? f0 : f0 + nf - 1;
  // X's place in the product must match the record; otherwise the term counts as unrecorded.
  if (x != zt.col) return false;
  for (int32_t l = 1; l <= zt.L; ++l)
    for (int32_t f = 1; f <= zt.m; ++f) factor_pos.push_back(zt.factor_eq(f, l) - first);
  // One block of L values per dropped trait, the other structures' levels in term order.
  std::vector<int32_t> slot(static_cast<std::size_t>(zt.q) + 1, 0);
  int32_t nrhs = 0;
  for (const mme::XfaZeroEquation& e : z.eqs)
    if (e.term == t && slot[static_cast<std::size_t>(e.trait)] == 0) slot[static_cast<std::size_t>(e.trait)] = ++nrhs;
  const int64_t len = static_cast<int64_t>(nrhs) * zt.L;
  std::vector<double> b(static_cast<std::size_t>(len), 0.0), tmp;
  std::vector<int64_t> where(b.size(), 0);
  for (std::size_t k = 0; k < z.eqs.size(); ++k) {
    const mme::XfaZeroEquation& e = z.eqs[k];
    if (e.term != t || e.level < 1 || e.level > zt.L) continue;
    // Slot s at level l is entry (s - 1) L + l - 1. `where` keeps each entry's position, and 0
    // marks an entry no equation filled.
    const std::size_t i = static_cast<std::size_t>(slot[static_cast<std::size_t>(e.trait)] - 1) * zt.L + e.level - 1;
    b[i] = mme::xfa_residual_product(z, static_cast<int32_t>(k) + 1, a.solutions);
    where[i] = e.eq - first;
  }
  const Structures s{a.forms, a.gamma, a.wvcol};
  int64_t before = 1;
  for (int32_t g = f0; g < f0 + nf; ++g) {
    if (g == x) continue;
    const int32_t dg = structure(a.forms.struc, g).order(), code = structure(a.forms.struc, g).model();
    // The other structures are taken in term order, skipping X, each with the levels after it as
    // inner runs and the levels before it, times nrhs, as outer blocks.
    const int64_t after = zt.L / before / dg;
    const int64_t outer = before * nrhs;
    before *= dg;
    if (code > 0) {
      tmp.assign(b.size(), 0.0);
      // Applies the form at srec(1, g) with zero_diag 0, through a second vector that is then
      // swapped in.
      if (w6vwvp(lumexa::View1<const double>(b.data(), len), after, dg, outer, lumexa::View1<double>(tmp.data(), len), s,
                 g, &a.forms.srec(1, g), 0, 0.0, rs, a.fault) != 0) {
        failed = true;
        return true;
      }
      b.swap(tmp);
      continue;
    }
    if (code < 0) {
      // K^-1 solves runs of dg values: gathered from their stride when K is not innermost.
      tmp.assign(b.size(), 0.0);
      // Example: dg 2 and after 3 put one block's values 3 apart; they are packed side by side for
      // the solve, then spread back.
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < after; ++i)
          for (int64_t k = 0; k < dg; ++k)
            tmp[static_cast<std::size_t>((o * after + i) * dg + k)] = b[static_cast<std::size_t>((o * dg + k) * after + i)];
      if (w6vwvq(a.forms.ctx->einfo, a.forms.known, -code, dg, tmp, static_cast<int32_t>(outer * after), a.fault) != 0) {
        failed = true;
        return true;
      }
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < after; ++i)
          for (int64_t k = 0; k < dg; ++k)
            b[static_cast<std::size_t>((o * dg + k) * after + i)] = tmp[static_cast<std::size_t>((o * after + i) * dg + k)];
    }
    // Only codes of 0 or below reach the scale, because a positive code has already continued.
    const double scale = partner_scale(a, g);
    if (scale != 1.0)
      for (double& v : b) v *= scale;
  }
  for (std::size_t i = 0; i < b.size(); ++i)
    if (where[i] > 0) zero_r.emplace_back(where[i], b[i]);
  return true;
}

}  // namespace

int32_t w6vwvg(WvgArgs& a) {
  linklist_store& list = *a.list;
  if (a.terms.count <= 0) {
    *a.inuse = a.neq;
    return 0;
  }
  // allocated must cover the neq head cells, which inuse then counts as used, so new cells go
  // after them.
  if (a.neq < 1 || *a.allocated < a.neq || list.size() < *a.allocated) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  *a.inuse = a.neq;

  // A structure group's later terms (code < 0) take their equations from the structure of the
  // group's first term, which spans them all.
  auto span = [&a](int32_t t) {
    int64_t n = a.terms.size(t);
    for (int32_t u = t + 1; u <= a.terms.count && a.terms.code(u) < 0; ++u) n += a.terms.size(u);
    return n;
  };
  // Scratch of the structured terms, sized for the largest.
  int64_t big_n = 0, big_d = 0;
  for (int32_t t = 1; t <= a.terms.count; ++t) {
    const int32_t code = a.terms.code(t);
    // Codes above 10000 are structured terms with nf = code / 10000 structures starting at f0 =
    // code % 10000; for example, 20005 is two structures starting at 5.
    if (code <= 10000) continue;
    big_n = std::max<int64_t>(big_n, span(t));
    const int32_t nf = code / 10000, f0 = code % 10000;
    for (int32_t f = f0; f >= 1 && f < f0 + nf && f <= a.forms.struc.cols(); ++f)
      big_d = std::max<int64_t>(big_d, structure(a.forms.struc, f).order());
  }
  std::vector<double> own;
  std::vector<int32_t> iown;
  double* rw = a.scratch.data();
  int32_t* iw = a.iscratch.data();
  if (big_n > 0) {
    // rw holds v and out (big_n each), then the structure rows' values (big_d); iw holds their
    // columns and cursors. The caller's scratch is used when it is long enough, and local vectors
    // otherwise.
    if (a.scratch.size() < 2 * big_n + 2 * big_d) {
      own.assign(static_cast<std::size_t>(2 * big_n + 2 * big_d), 0.0);
      rw = own.data();
    }
    if (a.iscratch.size() < 3 * big_d) {
      iown.assign(static_cast<std::size_t>(3 * big_d), 0);
      iw = iown.data();
    }
  }

  // offset starts at 1 and first is one before a term's first equation. Term rows are therefore
  // first + 1..first + size, and equation 1 gets none.
  int64_t offset = 1;
  for (int32_t t = 1; t <= a.terms.count; ++t) {
    const int32_t size = a.terms.size(t);
    const int32_t code = a.terms.code(t);
    const int32_t group = a.terms.group(t);
    const int64_t first = offset;
    offset += size;
    // Codes of 0 or below are covered by their group's first term through span, and terms of a
    // group other than current_group are skipped.
    if (code <= 0 || (group > 0 && group != a.current_group)) continue;
    if (size < 0 || offset > a.neq || offset > a.solutions.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    if (code > 10000) {
      const int64_t size = span(t);
      if (first + size > a.neq || first + size > a.solutions.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      const int32_t nf = code / 10000, f0 = code % 10000;
      if (f0 < 1 || f0 + nf - 1 > a.forms.struc.cols() || a.forms.struc.rows() < struc_entry::kDoubled ||
          f0 + nf - 1 > a.forms.srec.cols() || f0 + nf - 1 > a.sldet.size())
        return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      int64_t N = 1;
      bool xfa_term = false;
      for (int32_t f = f0; f < f0 + nf; ++f) {
        if (structure(a.forms.struc, f).order() < 1) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
        N *= structure(a.forms.struc, f).order();
        xfa_term = xfa_term || is_xfa(a.forms.struc, f);
      }
      if (size < 1 || size % N != 0) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      if (a.xfa && nf > 1 && xfa_term && xfa_checks(a, f0, nf) != 0) return 1;
      std::vector<int64_t> factor_pos;
      std::vector<std::pair<int64_t, double>> zero_r;
      RowScratch rs{lumexa::View1<double>(rw + 2 * big_n, big_d), lumexa::View1<int32_t>(iw, big_d),
                    lumexa::View1<int32_t>(iw + big_d, big_d)};
      bool failed = false;
      // The substitution records every term whose traits it drops.
      if (xfa_term && !xfa_prepare(a, f0, nf, first, rs, factor_pos, zero_r, failed))
        return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      // A failed structure row or K solve has already set the fault.
      if (failed) return 1;
      *a.logdet += term_logdet(a, f0, nf, N);
      // The dropped traits' levels leave the equations: each other structure's log-determinant
      // counts once less for every dropped trait and level of the structures beside it.
      if (xfa_term && nf > 1) {
        const int32_t x = is_xfa(a.forms.struc, f0) ? f0 : f0 + nf - 1;
        const auto xfa = structure(a.forms.struc, x);
        // q is the XFA structure's order less its factors, and dropped counts zeros among its
        // first q parameters. Example: order 5 with 2 factors and one zero among the first 3
        // parameters, beside order 4 with N 20, lowers the log-determinant by 1 * (20 / 5 / 4) = 1
        // times the other's sldet.
        const int32_t q = xfa.order() - xfa.factors(), p1 = xfa.first_param();
        int64_t dropped = 0;
        for (int32_t i = 0; i < q; ++i)
          if (p1 >= 1 && p1 + i <= a.gamma.size() && a.gamma(p1 + i) == 0.0) ++dropped;
        for (int32_t f = f0; f < f0 + nf; ++f)
          if (f != x)
            *a.logdet -= static_cast<double>(dropped * (N / xfa.order() / structure(a.forms.struc, f).order())) * a.sldet(f);
      }
      WvrArgs w;
      w.list = a.list;
      w.inuse = a.inuse;
      w.allocated = a.allocated;
      w.offset = first;
      w.n = size;
      w.f0 = f0;
      w.nf = nf;
      // u is the term's solutions after first, and v and out share rw.
      w.u = lumexa::View1<const double>(a.solutions.data() + first, size);
      w.s = Structures{a.forms, a.gamma, a.wvcol};
      w.centred = a.centred;
      w.framed = a.framed;
      w.v = lumexa::View1<double>(rw, size);
      w.out = lumexa::View1<double>(rw + big_n, size);
      w.rs = rs;
      if (xfa_term) {
        w.xfa_factor_pos = &factor_pos;
        w.xfa_zero_r = &zero_r;
      }
      if (w6vwvr(w) != 0) {
        a.fault = w.fault;
        return 1;
      }
      continue;
    }
    // Any other positive code is a single parameter's index; its rows get solution / gamma in that
    // parameter's column.
    if (code > a.gamma.size() || code > a.wvcol.size() || a.wvcol(code) < 1) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    const double g = a.gamma(code);
    // A zero parameter forms no rows and adds no log-determinant.
    if (g == 0.0) continue;
    if (static_cast<int64_t>(*a.allocated) < static_cast<int64_t>(*a.inuse) + size) {
      // Short lists grow by neq cells, which is more than the term's size.
      const int64_t want = static_cast<int64_t>(*a.allocated) + a.neq;
      if (want > INT32_MAX ||
          growll(a.forms.ctx->einfo, "WVG_DG", list, *a.inuse, *a.allocated, static_cast<int32_t>(want)) != 0)
        return w6vflt(a.fault, fault_codes::kSpace);
    }
    const int32_t col = a.wvcol(code);
    int32_t nohint = 0;
    for (int32_t i = 1; i <= size; ++i) {
      const int32_t e = static_cast<int32_t>(first + i);
      const double s = a.solutions(e);
      if (s != 0.0) w6vwvs(list, *a.inuse, nohint, *a.allocated, e, col, s / g);
    }
    *a.logdet += a.term_levels(t) * std::log(std::fabs(g));
  }
  return 0;
}

}  // namespace working_variables
