/*
 * Adds weighted products of design rows into the store: equations up to ndense go to a packed
 * lower-triangle dense array, the rest to sparse linked rows through w6vlld and w6vlli. w6vxxs
 * checks its arguments, adds log-determinant terms to an accumulator and sends the block's records
 * down one of three paths: multivariate units, the general form built from w6vxxr rows, or a
 * per-record loop with one scalar weight. The first two build a Combined row in the caller's
 * scratch (laid out by lay_scratch) and multiply it with the record's own entries. Every path
 * stops at its first fault and reports it through a.status.
 */
#include "engine/equations/assembly.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"

namespace mme {

namespace {

// Only equations within the exclusion array's length can be excluded, and only when their second
// part is at least 1.
bool excluded(const PairArray& ex, int32_t e) { return ex.pairs() >= e && ex.second(e) >= 1; }

// Store-full test of assembly: a third of the capacity keeps room for the G-inverses and fill.
bool full(const Store& s) { return s.count > s.capacity / 3; }

// The combined design row x of one record over the equations it touches: values by equation in
// `x`, the touched equations in `list` (ascending once sorted), a mark per equation. Cleared
// entry by entry, never whole.
struct Combined {
  // Indexed by equation; between records only the equations in `list` hold nonzero values, which
  // is what lets clear() skip the rest.
  lumexa::View1<double> x;       // 1..n
  // Holds the touched equations at 1..count; finish() writes one more entry at count + 1, hence n
  // + 1 slots.
  lumexa::View1<int32_t> list;   // 1..n + 1
  // 1 while the equation is in `list`, so touch() never lists an equation twice however many
  // entries name it.
  lumexa::View1<int32_t> mark;   // 1..n
  int32_t count = 0;

  // Costs count steps rather than n, relying on every untouched x and mark already being 0.
  void clear() {
    for (int32_t k = 1; k <= count; ++k) {
      x(list(k)) = 0.0;
      mark(list(k)) = 0;
    }
    count = 0;
  }
  void touch(int32_t e) {
    if (mark(e) == 0) {
      mark(e) = 1;
      list(++count) = e;
    }
  }
  // Adds mult times the design row of entries first..last; 0 or fault_codes::kBadEquation.
  int32_t add(const DesignRows& rows, const PairArray& exclusion, int64_t first, int64_t last, double mult, int32_t n) {
    for (int64_t a = first; a <= last; ++a) {
      const int32_t e = rows.eq.get(a);
      if (e < 1 || e > n) return fault_codes::kBadEquation;
      if (excluded(exclusion, e)) continue;
      touch(e);
      x(e) += mult * rows.val(a);
    }
    return 0;
  }
  // The sort is needed by add_combined, whose partner loop stops at the first listed equation
  // above e.
  void finish() {
    std::sort(list.data(), list.data() + count);
    list(count + 1) = static_cast<int32_t>(x.size()) + 1;
  }
};

// For every entry a (equation e, ascending) of entries first..last of `rows`, not excluded, adds
// coef(a) * x_m to element (e, m) for each partner (m, x_m), m <= e, that partners(a, e, take)
// hands to `take` (which returns false once the row has failed), starting sparse rows as needed,
// with the store-full test after every entry. Returns 0 or the status to add.
template <class Coef, class Partners>
int32_t add_row_products(error_handler_type::error_handler& err, Store& s, const DesignRows& rows,
                         const PairArray& exclusion, int64_t first, int64_t last, const char* full_message, Coef coef,
                         Partners partners) {
  // Entry equations must rise strictly: a repeat, a drop or one outside 1..n ends the call with
  // kBadEquation, keeping what earlier entries added.
  int32_t prev = 0;
  for (int64_t a = first; a <= last; ++a) {
    const int32_t e = rows.eq.get(a);
    if (e < 1 || e > s.n || e <= prev) return fault_codes::kBadEquation;
    prev = e;
    if (excluded(exclusion, e)) continue;
    const double v = coef(a);
    if (e <= s.ndense) {
      // Dense row e starts after the e(e - 1)/2 elements of rows 1..e-1, so (e, m) sits at row +
      // m: e = 4, m = 2 gives 6 + 2 = 8.
      const int64_t row = static_cast<int64_t>(e) * (e - 1) / 2;
      partners(a, e, [&](int32_t m, double xm) {
        s.dense(row + m) += v * xm;
        return true;
      });
    } else {
      const int64_t h = s.head(e);
      int32_t rc = 0;
      // A head whose next link is -1 goes to w6vlld with e and 0.0 first; a nonzero return skips
      // every partner of the entry.
      if (s.links.next(h) == -1) rc = w6vlld(s.vals, s.links, s.count, h, e, 0.0);
      // One cursor, starting at the row's head, is passed to every w6vlli call of this entry.
      int32_t cursor = static_cast<int32_t>(h);
      if (rc == 0)
        partners(a, e, [&](int32_t m, double xm) {
          rc = w6vlli(s.vals, s.links, s.count, cursor, m, v * xm);
          return rc == 0;
        });
      // Return 1 from the row calls maps to kAssemblyRowEnd and kNoRoom to kSpace with the
      // store-full message.
      if (rc == 1) return fault_codes::kAssemblyRowEnd;
      if (rc == kNoRoom) {
        w6verror(err, full_message, 3);
        return fault_codes::kSpace;
      }
    }
    // Checked after each added entry, so assembly stops as soon as the store passes its limit
    // rather than at the record's end.
    if (full(s)) {
      w6verror(err, full_message, 3);
      return fault_codes::kSpace;
    }
  }
  return 0;
}

// Adds v_e x_m to (e, m), m <= e listed in `c`, for the record's own entries (e, v) first..last.
int32_t add_combined(error_handler_type::error_handler& err, Store& s, const DesignRows& rows,
                     const PairArray& exclusion, int64_t first, int64_t last, const Combined& c,
                     const char* full_message) {
  // The record's own value v_e multiplies each combined value x_m with m <= e, filling only the
  // lower triangle of the combined product.
  return add_row_products(
      err, s, rows, exclusion, first, last, full_message, [&](int64_t a) { return rows.val(a); },
      [&](int64_t, int32_t e, auto&& take) {
        for (int32_t k = 1; k <= c.count && c.list(k) <= e; ++k)
          if (!take(c.list(k), c.x(c.list(k)))) return;
      });
}

// Rows of the residual blocks of multivariate units, reusing the previous unit's row while the
// pattern code stays the same.
class UnitRows {
 public:
  UnitRows(const UnitForms& f, structure_rows::Row& row, lumexa::View1<int32_t> cursors)
      : f_(f), row_(row), cursors_(cursors) {}

  // The order d of the trait structure, the length of every row get() returns.
  int32_t order() const { return structure(f_.struc, f_.trait_col).order(); }

  // Row t of B_u into b(1..d). 0, or 1 with the fault.
  int32_t get(int32_t u, int32_t t, lumexa::View1<double> b, int32_t& fault) {
    // Two sources: a banded known block read straight from ainv, or a structure row built by
    // w6vvrw from the unit's pattern code and cached.
    const int32_t d = order();
    const int32_t sc = f_.section_col;
    const auto first_known = known_arrays::entry(f_.known.locainv, 1);
    if (structure(f_.struc, sc).model() == model_code::kKnown && f_.known.locainv.cols() >= 1 &&
        first_known.form() == known_arrays::form::kThresholds && first_known.thresholds() == d) {
      // A banded known block per unit: pair t = (element (t, t-1), element (t, t)).
      for (int32_t j = 1; j <= d; ++j) b(j) = 0.0;
      // Each unit owns 2d values and row t starts at pair t: d = 3, u = 2, t = 2 gives first + 6 +
      // 2, where base + 2 is pair t + 1's first value, element (t + 1, t).
      const int64_t base = first_known.first_value() + static_cast<int64_t>(u - 1) * 2 * d + 2 * (t - 1);
      auto kv = [&](int64_t pos, double& v) {
        if (pos < 1 || pos > f_.known.ainv.size()) return false;
        v = f_.known.ainv(pos);
        return true;
      };
      double v = 0.0;
      if (t > 1) {
        if (!kv(base, v)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        b(t - 1) = v;
      }
      if (!kv(base + 1, v)) return w6vflt(fault, fault_codes::kRowsUnreadable);
      b(t) = v;
      if (t < d) {
        if (!kv(base + 2, v)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        b(t + 1) = v;
      }
    } else {
      if (u < 1 || u > f_.unit_pattern.size()) return w6vflt(fault, fault_codes::kRowsUnreadable);
      const int32_t code = f_.unit_pattern(u);
      // Reuse needs the same code and t as the previous call and u > 1; the first unit always
      // builds its row.
      if (!(code == prev_code_ && t == prev_t_ && u > 1)) {
        for (int32_t j = 1; j <= d; ++j) b(j) = 0.0;
        // Code 0 leaves a zero row, which is still cached below.
        if (code != 0) {
          if (code < 1 || code > f_.pattern_forms.cols()) return w6vflt(fault, fault_codes::kRowsUnreadable);
          // Rows 4 to 6 of the pattern's column are handed to w6vvrw as three words, with row
          // index t - 1.
          int64_t triple_words[3] = {f_.pattern_forms(4, code), f_.pattern_forms(5, code), f_.pattern_forms(6, code)};
          int64_t prow = t - 1;
          const auto traits = structure(f_.struc, f_.trait_col);
          if (structure_rows::w6vvrw(*f_.ctx, row_, prow, traits.entries(), lumexa::View1<int64_t>(triple_words, 3),
                                     f_.work, 0, traits.model(), f_.known, cursors_, fault) != 0)
            return 1;
          // Values are read by column number, not by list position, and scattered into b.
          for (int32_t x = 1; x <= row_.count; ++x) b(row_.cols(x)) = row_.values(row_.cols(x));
        }
        // The caller's b keeps the row; remember it for the next unit of the same pattern.
        for (int32_t j = 1; j <= d; ++j) row_.values(j) = b(j);
        prev_code_ = code;
        prev_t_ = t;
      } else {
        for (int32_t j = 1; j <= d; ++j) b(j) = row_.values(j);
      }
    }
    // Element (t, j) is scaled by the unit's weights w_t and w_j, both read from work starting
    // just past w0.
    if (f_.weight_base >= 1) {
      const int64_t w0 = f_.weight_base + f_.weight_offset + static_cast<int64_t>(u - 1) * d;
      if (w0 + 1 < 1 || w0 + d > f_.work.size()) return w6vflt(fault, fault_codes::kRowsUnreadable);
      const double wt = f_.work(w0 + t);
      for (int32_t j = 1; j <= d; ++j) b(j) *= wt * f_.work(w0 + j);
    }
    return 0;
  }

 private:
  const UnitForms& f_;
  structure_rows::Row& row_;
  lumexa::View1<int32_t> cursors_;
  int32_t prev_code_ = -1;
  int32_t prev_t_ = 0;
};

// Sums the orders of the ncomp structures from sc and returns their largest in dmax, at least 1:
// orders 2 and 3 give 5 and dmax 3.
int32_t sum_orders(const lumexa::View2<const int32_t>& struc, int32_t sc, int32_t ncomp, int32_t& dmax) {
  int32_t sum = 0;
  dmax = 1;
  for (int32_t k = 0; k < ncomp; ++k) {
    const int32_t d = structure(struc, sc + k).order();
    sum += d;
    dmax = std::max(dmax, d);
  }
  return sum;
}

// The record's entry range must be nonempty and lie inside both the value and equation arrays.
bool record_ok(const DesignRows& rows, int32_t r) {
  const int64_t first = rows.first(r), last = rows.last(r);
  return r >= 1 && r <= rows.nrows && first >= 1 && first <= last && last <= rows.val.size() && last <= rows.eq.size();
}

// Writes the combined row as row q of a packed lower triangle: rrs_offset 0, n = 10, i = 2 gives q
// = 12, row 66, and column 3 lands at 69; positions outside rrs are skipped.
void store_record_row(AssemblyArgs& a, const Combined& c, int32_t i) {
  const int64_t q = a.rrs_offset + a.store->n + i;
  const int64_t row = q * (q - 1) / 2;
  for (int32_t k = 1; k <= c.count; ++k) {
    const int64_t pos = row + c.list(k);
    if (pos >= 1 && pos <= a.rrs.size()) a.rrs(pos) = c.x(c.list(k));
  }
}

// Lays the combined row and the structure-row areas over the caller's scratch: x n reals, then P
// reals of a row and d of a component; the list n + 1 and marks n integers, then P + d integers
// and the cursors. False when they do not fit.
bool lay_scratch(AssemblyArgs& a, int64_t P, int32_t d, int64_t ncursors, Combined& c, structure_rows::Row& out,
                 structure_rows::Row& comp, lumexa::View1<int32_t>& cursors) {
  // With n = 10, P = 4, d = 2: x takes reals 1..10, then the row 11..14 and the component 15..16;
  // list takes integers 1..11, marks 12..21, then 22..25, 26..27 and the cursors.
  const int64_t n = a.store->n;
  if (a.scratch.size() < n + P + d || a.iscratch.size() < 2 * n + 1 + P + d + ncursors) return false;
  double* r = a.scratch.data();
  int32_t* ic = a.iscratch.data();
  c.x = lumexa::View1<double>(r, n);
  c.list = lumexa::View1<int32_t>(ic, n + 1);
  c.mark = lumexa::View1<int32_t>(ic + n + 1, n);
  for (int64_t e = 1; e <= n; ++e) {
    c.x(e) = 0.0;
    c.mark(e) = 0;
  }
  c.count = 0;
  out = structure_rows::Row{lumexa::View1<double>(r + n, P), lumexa::View1<int32_t>(ic + 2 * n + 1, P), 0};
  comp = structure_rows::Row{lumexa::View1<double>(r + n + P, d), lumexa::View1<int32_t>(ic + 2 * n + 1 + P, d), 0};
  cursors = lumexa::View1<int32_t>(ic + 2 * n + 1 + P + d, ncursors);
  return true;
}

// Here the product row spans all nrec records of the block, the component area dmax values and the
// cursors the sum of the component orders.
void general_form(AssemblyArgs& a) {
  Store& s = *a.store;
  int32_t dmax = 1;
  const int32_t ncur = sum_orders(a.forms.struc, a.struc_col, a.ncomp, dmax);
  Combined c;
  structure_rows::Row out, comp;
  lumexa::View1<int32_t> cursors;
  if (!lay_scratch(a, a.nrec, dmax, ncur, c, out, comp, cursors)) {
    a.status = fault_codes::kRowsUnreadable;
    return;
  }
  ProductForms forms{a.forms.struc, a.forms.srec, {}, a.forms.work, a.forms.known, a.forms.ctx};
  ProductRowSpec spec;
  spec.ncomp = a.ncomp;
  spec.first = a.struc_col;
  spec.divisor = a.sigma2;
  spec.weight_base = a.weight_base;
  spec.weight_offset = a.weight_offset;
  const char* msg = "Out of Memory forming SSP";
  // Record i's combined row sums w6vxxr's value for each column j times record j's design row,
  // then multiplies with record i's own entries.
  for (int32_t i = 1; i <= a.nrec; ++i) {
    spec.p = i;
    int32_t fault = 0;
    if (w6vxxr(spec, forms, out, comp, cursors, fault) != 0) {
      a.status = fault;
      return;
    }
    c.clear();
    // Equation 1 is always listed, so it is a partner of every entry even when no record gives it
    // a value.
    c.touch(1);
    for (int32_t k = 1; k <= out.count; ++k) {
      const int32_t j = out.cols(k);
      const int32_t rj = a.first_record + j - 1;
      if (j > a.nrec || !record_ok(a.rows, rj)) {
        a.status = fault_codes::kRowsUnreadable;
        return;
      }
      const int32_t rc = c.add(a.rows, a.exclusion, a.rows.first(rj), a.rows.last(rj), out.values(j), s.n);
      if (rc != 0) {
        a.status = rc;
        return;
      }
      // A store-full stop adds kSpace to the status rather than replacing it, as the other
      // store-full exits here do.
      if (full(s)) {
        w6verror(a.forms.ctx->einfo, msg, 3);
        a.status += fault_codes::kSpace;
        return;
      }
    }
    c.finish();
    if (a.store_rows) store_record_row(a, c, i);
    const int32_t r = a.first_record + i - 1;
    if (!record_ok(a.rows, r)) {
      a.status = fault_codes::kBadEquation;
      return;
    }
    const int32_t rc =
        add_combined(a.forms.ctx->einfo, s, a.rows, a.exclusion, a.rows.first(r), a.rows.last(r), c, msg);
    if (rc == fault_codes::kSpace) {
      a.status += fault_codes::kSpace;
      return;
    }
    if (rc != 0) {
      a.status = rc;
      return;
    }
  }
}

// Records lie unit by unit, trait t of unit u at first_record + (u - 1)d + t - 1 (d = 2, u = 3, t
// = 1 gives first_record + 4); looping t outside u lets UnitRows reuse a row across units of one
// pattern.
void multivariate(AssemblyArgs& a, double& acc) {
  Store& s = *a.store;
  const int32_t sc = a.struc_col;
  const int32_t tc = a.trait_col > 0 ? a.trait_col : sc + 1;
  const int32_t d = a.ntraits;
  if (tc > a.forms.struc.cols() || structure(a.forms.struc, tc).order() != d || a.nrec % d != 0) {
    a.status = fault_codes::kRowsUnreadable;
    return;
  }
  const int32_t units = a.nrec / d;
  // Unlike the univariate path, the structure's log-determinant term is added once, not scaled by
  // the record count.
  if (sc <= a.sldet.size()) acc += a.sldet(sc);
  if (a.print && sc <= a.sldet.size() && a.sldet(sc) != 0.0) lumexa::diagnostic_output() << "XXS 200 log-determinant " << a.sldet(sc) << '\n';
  double c = 1.0;
  if (a.sigma2 != 1.0) c = 1.0 / a.sigma2;
  const auto section = structure(a.forms.struc, sc);
  const int32_t code = section.model();
  int64_t kstart = 0;  // known unit weights from here (storage form 8)
  if (code == model_code::kIdentity) {
    const int32_t p = section.first_param();
    if (section.nparam() == 1) {
      if (p < 1 || p > a.gamma.size()) {
        a.status = fault_codes::kRowsUnreadable;
        return;
      }
      c /= a.gamma(p);
    }
  } else if (code < 0) {
    const int32_t k = -code;
    if (k > a.forms.known.locainv.cols() || known_arrays::entry(a.forms.known.locainv, k).extra() == 1) {
      a.status = fault_codes::structure(sc);
      return;
    }
    const auto weights = known_arrays::entry(a.forms.known.locainv, k);
    // Per-record known weights make each unit's multiplier also depend on its ainv value from
    // kstart.
    if (weights.form() == known_arrays::form::kPerRecord) kstart = weights.first_value();
    if (section.first_param() == 1) {
      if (a.gamma.size() < 1) {
        a.status = fault_codes::kRowsUnreadable;
        return;
      }
      c /= a.gamma(1);
    }
  } else {
    if (a.print) w6verror(a.forms.ctx->einfo, "Invalid Multivariate Error Structure", 3);
    a.status = fault_codes::structure(sc);
    return;
  }

  Combined comb;
  structure_rows::Row out, comp;
  lumexa::View1<int32_t> cursors;
  if (!lay_scratch(a, d, d, d, comb, out, comp, cursors)) {
    a.status = fault_codes::kRowsUnreadable;
    return;
  }
  UnitForms forms{a.forms.struc, tc, sc, a.unit_pattern, a.pattern_forms, a.forms.work, a.weight_base, a.weight_offset,
                  a.forms.known, a.forms.ctx};
  UnitRows rows(forms, comp, cursors);
  lumexa::View1<double> b = out.values;  // row t of B_u by trait
  const char* msg = "Out of Memory forming SSP (MultiV)";
  for (int32_t t = 1; t <= d; ++t) {
    for (int32_t u = 1; u <= units; ++u) {
      const int32_t r = a.first_record + (u - 1) * d + t - 1;
      if (!record_ok(a.rows, r)) {
        a.status = fault_codes::kBadEquation;
        return;
      }
      const int64_t first = a.rows.first(r), last = a.rows.last(r);
      // A record whose first value equals the missing marker is counted in skipped and left out
      // entirely.
      if (a.rows.val(first) == a.missing) {
        ++a.skipped;
        continue;
      }
      int32_t fault = 0;
      if (rows.get(u, t, b, fault) != 0) {
        a.status = fault;
        return;
      }
      double mult = c;
      if (kstart > 0) {
        const int64_t pos = kstart + u - 1;
        // A unit whose position lies past ainv gets multiplier 0.
        mult *= pos <= a.forms.known.ainv.size() ? a.forms.known.ainv(pos) : 0.0;
      }
      if (mult == 0.0) {
        ++a.skipped;
      } else if (mult != 1.0) {
        // Each record with multiplier m not 0 or 1 lowers the accumulator by log|m|: m = 0.5 adds
        // log 2.
        acc -= std::log(std::fabs(mult));  // log|R| of this record's share of the scaling
      }
      comb.clear();
      comb.touch(1);
      for (int32_t t2 = 1; t2 <= d; ++t2) {
        // Traits with a zero coefficient in row t add nothing, so their records are not even
        // checked.
        if (b(t2) == 0.0) continue;
        const int32_t r2 = a.first_record + (u - 1) * d + t2 - 1;
        if (!record_ok(a.rows, r2)) {
          a.status = fault_codes::kBadEquation;
          return;
        }
        const int32_t rc = comb.add(a.rows, a.exclusion, a.rows.first(r2), a.rows.last(r2), mult * b(t2), s.n);
        if (rc != 0) {
          a.status = rc;
          return;
        }
      }
      comb.finish();
      // Stored at the record's place in the block, (u - 1)d + t, the same index the record layout
      // uses.
      if (a.store_rows) store_record_row(a, comb, (u - 1) * d + t);
      const int32_t rc = add_combined(a.forms.ctx->einfo, s, a.rows, a.exclusion, first, last, comb, msg);
      if (rc == fault_codes::kSpace) {
        a.status += fault_codes::kSpace;
        return;
      }
      if (rc != 0) {
        a.status = rc;
        return;
      }
    }
  }
}

}  // namespace

int32_t add_design_products(error_handler_type::error_handler& err, Store& s, const DesignRows& rows,
                            const PairArray& exclusion, int64_t first, int64_t last, double mult,
                            const char* full_message) {
  return add_row_products(
      err, s, rows, exclusion, first, last, full_message, [&](int64_t a) { return mult * rows.val(a); },
      [&](int64_t a, int32_t, auto&& take) {
        for (int64_t b = first; b <= a; ++b) {
          const int32_t m = rows.eq.get(b);
          // Excluded partners are skipped here as their own entries are skipped in
          // add_row_products.
          if (excluded(exclusion, m)) continue;
          if (!take(m, rows.val(b))) return;
        }
      });
}

void w6vxxs(AssemblyArgs& a) {
  a.skipped = 0;
  a.status = 0;
  if (a.store == nullptr) return;
  Store& s = *a.store;
  // Heads that the arrays cannot hold mean the store was never set up for these equations.
  if (s.n > s.ndense && static_cast<int64_t>(s.n) - s.ndense + 1 > s.room()) {
    w6verror(a.forms.ctx->einfo, "Out of Memory forming SSP", 3);
    a.status += fault_codes::kSpace;
    return;
  }
  const int32_t sc = a.struc_col;
  if (sc < 1 || a.ncomp < 1 || sc + a.ncomp - 1 > a.forms.struc.cols() || a.first_record < 1 ||
      static_cast<int64_t>(a.first_record) + a.nrec - 1 > a.rows.nrows) {
    a.status = fault_codes::kRowsUnreadable;
    return;
  }
  const int32_t code = structure(a.forms.struc, sc).model();
  // Only a single component can take the identity or per-record known forms; anything else goes to
  // the general form.
  int32_t form = 0;  // 1 identity, 2 known diagonal, 0 general
  int64_t kstart = 0;
  if (a.ncomp == 1 && code == model_code::kIdentity) {
    form = 1;
  } else if (a.ncomp == 1 && code < 0 && -code <= a.forms.known.locainv.cols() &&
             known_arrays::entry(a.forms.known.locainv, -code).form() == known_arrays::form::kPerRecord) {
    form = 2;
    kstart = known_arrays::entry(a.forms.known.locainv, -code).first_value();
  }
  double scratch_logdet = 0.0;
  // Without a caller accumulator the terms go to a local that is dropped, so the assembly itself
  // still runs.
  double& acc = a.logdet != nullptr ? *a.logdet : scratch_logdet;
  // The multivariate path sets its own scaling and log-determinant terms, so it leaves before
  // those below.
  if (a.ntraits > 0) {
    multivariate(a, acc);
    return;
  }
  // e.g. sigma2 = 2 and gamma(p) = 4 give c = 1/8 for the identity and known forms; the general
  // form keeps only 1/sigma2 through spec.divisor.
  double c = 1.0 / a.sigma2;
  const int32_t p = structure(a.forms.struc, sc).first_param();
  if (form != 0 && p != 0) {
    if (p < 1 || p > a.gamma.size()) {
      a.status = fault_codes::kRowsUnreadable;
      return;
    }
    c /= a.gamma(p);
  }

  const double nrec = static_cast<double>(a.nrec);
  for (int32_t k = 0; k < a.ncomp; ++k) {
    const int32_t order = structure(a.forms.struc, sc + k).order();
    // Each component adds nrec times its log-determinant term divided by its order.
    if (order > 0 && sc + k <= a.sldet.size()) acc += nrec * a.sldet(sc + k) / order;
  }
  if (a.sigma2 > kSigmaFloor) acc += nrec * std::log(a.sigma2);
  if (form == 0) {
    general_form(a);
    return;
  }
  if (a.print && form == 2)
    lumexa::diagnostic_output() << "XXS known diagonal residual " << -code << " records " << a.nrec << '\n';

  const char* msg = "Out of Memory forming SSP";
  for (int32_t i = 1; i <= a.nrec; ++i) {
    const int32_t r = a.first_record + i - 1;
    double ci = c;
    if (form == 2) {
      const int64_t pos = kstart + i - 1;
      // The known form weights each record by its own ainv value; a zero or out-of-range value
      // skips the record.
      ci = (pos >= 1 && pos <= a.forms.known.ainv.size()) ? c * a.forms.known.ainv(pos) : 0.0;
      if (ci == 0.0) {
        ++a.skipped;
        continue;
      }
    }
    if (a.store_rows) {
      // q(q + 1)/2 is the diagonal of packed row q: q = 12 gives 78, where the record's weight is
      // stored.
      const int64_t q = a.rrs_offset + s.n + i;
      const int64_t pq = q * (q + 1) / 2;
      if (pq >= 1 && pq <= a.rrs.size()) a.rrs(pq) = ci;
    }
    const int64_t first = a.rows.first(r), last = a.rows.last(r);
    if (first < 1 || last > a.rows.val.size() || last > a.rows.eq.size()) {
      a.status = fault_codes::kBadEquation;
      return;
    }
    const int32_t rc = add_design_products(a.forms.ctx->einfo, s, a.rows, a.exclusion, first, last, ci, msg);
    if (rc == fault_codes::kSpace) {
      a.status += fault_codes::kSpace;
      return;
    }
    if (rc != 0) {
      a.status = rc;
      return;
    }
  }
}


// Fills column u of block with row t of B_u for each of units units, sharing one UnitRows so the
// pattern cache works across them.
int32_t w6vxxm(lumexa::View2<double> block, int32_t t, int32_t units, const UnitForms& f, structure_rows::Row& row,
               lumexa::View1<int32_t> cursors, int32_t& fault) {
  if (f.trait_col < 1 || f.trait_col > f.struc.cols() || f.section_col < 1 || f.section_col > f.struc.cols())
    return w6vflt(fault, fault_codes::kRowsUnreadable);
  const int32_t d = structure(f.struc, f.trait_col).order();
  if (t < 1 || t > d || block.rows() < d || block.cols() < units || row.values.size() < d)
    return w6vflt(fault, fault_codes::kRowsUnreadable);
  UnitRows rows(f, row, cursors);
  for (int32_t u = 1; u <= units; ++u) {
    const lumexa::View1<double> b(&block(1, u), d);
    if (rows.get(u, t, b, fault) != 0) return 1;
  }
  return 0;
}

}  // namespace mme
