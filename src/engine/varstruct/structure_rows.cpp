/*
 * Builds one row of a structure matrix, or of one of its derivative matrices, as a sparse list:
 * each value goes into row.values at its column, and the column is appended to row.cols. w6vvrw
 * takes the row r from prow and leaves the quotient for the caller. It then dispatches on the form
 * word of triple, together with the scaling word triple(2) and the data word triple(3); the data
 * word's magnitude is the position of the packed matrix M in work, and its sign picks the variant.
 * Known matrices are read through known_row and w6vvar, which find the entries above the diagonal
 * by per-row cursors or by a cached column index stamped into cursors(1). Most forms end with
 * post-scaling; the triangular-factor and extended factor-analytic rows return before it.
 */
#include "engine/model/messages/fault_codes.h"
#include "engine/varstruct/structure_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/known_structures.h"

namespace structure_rows {

using lumexa::View1;

namespace {

// Appends (c, v); the caller's vectors are sized for the component's order.
struct Lister {
  // put refuses a column outside values, or a full column list, by returning false. A column put
  // twice is listed twice, its value overwritten.
  Row& row;
  bool put(int64_t c, double v) {
    if (c < 1 || c > row.values.size() || row.count >= row.cols.size()) return false;
    row.values(c) = v;
    row.cols(++row.count) = static_cast<int32_t>(c);
    return true;
  }
};

// Packed symmetric matrix of order n stored from work position P.
struct Packed {
  View1<const double> w;
  int64_t P;
  int64_t n;
  // True only when the whole triangle of order n starting at P lies inside w.
  bool fits() const { return P >= 1 && P - 1 + n * (n + 1) / 2 <= w.size(); }
  // Either order of indices reads the lower triangle: with P = 10, (2, 3) is read as (3, 2) at w(9
  // + 3 + 2) = w(14).
  double operator()(int64_t i, int64_t j) const {
    if (j > i) std::swap(i, j);
    return w(P - 1 + i * (i - 1) / 2 + j);
  }
};

int32_t undefined(error_handler_type::error_handler& err, int32_t& fault) {
  w6verror(err, " W6VVRW Undefined Scructure ", 3);
  return w6vflt(fault, fault_codes::kRowsUnreadable);
}

int32_t not_yet(error_handler_type::error_handler& err, int32_t& fault) {
  w6vrefuse(err, " W6VVRW structure form not yet available");
  return w6vflt(fault, fault_codes::kFormNotYet);
}

// True when the n words from position first all lie inside w.
bool in_work(View1<const double> w, int64_t first, int64_t n) { return first >= 1 && first - 1 + n <= w.size(); }

// Row r of known matrix k times s, all d entries for the packed form.
bool known_row(Lister& out, int32_t k, int32_t r, int32_t d, double s, const KnownData& kd, View1<int32_t> cursors,
               int32_t& fault) {
  // Forms above 10 are read as form - 10, with their values starting order words further on. Every
  // failure sets the known-storage fault and returns false.
  if (k < 1 || k > kd.locainv.cols()) return w6vflt(fault, fault_codes::kKnownStorage), false;
  const int64_t order = known_arrays::entry(kd.locainv, k).size();
  int64_t form = known_arrays::entry(kd.locainv, k).form(), start = known_arrays::entry(kd.locainv, k).first_value();
  if (form > 10) {
    form -= 10;
    start += order;
  }
  if (order < d || r > order) return w6vflt(fault, fault_codes::kKnownStorage), false;
  auto value = [&](int64_t q, double& v) {
    if (q < 1 || start - 1 + q > kd.ainv.size() || start < 1) return false;
    v = kd.ainv(start - 1 + q);
    return true;
  };
  double v = 0.0;
  switch (form) {
    case 8:
      // Diagonal matrix: row r holds only its own scaled value.
      if (!value(r, v) || !out.put(r, s * v)) break;
      return true;
    case 9: {
      bool ok = true;
      // Full packed row: element (r, j) is read at hi(hi - 1)/2 + lo, so r = 2, j = 3 reads
      // position 5.
      for (int64_t j = 1; j <= d && ok; ++j) {
        const int64_t hi = std::max<int64_t>(r, j), lo = std::min<int64_t>(r, j);
        ok = value(hi * (hi - 1) / 2 + lo, v) && out.put(j, s * v);
      }
      if (ok) return true;
      break;
    }
    case 7: {
      // Sparse rows: the row starts sit from word L of llainv with the column numbers after them,
      // the values from start in ainv; w6vvar walks them with the caller's cursors.
      const int64_t L = known_arrays::entry(kd.locainv, k).words();
      if (L < 1 || L - 1 + order > kd.llainv.size() || start < 1 || start > kd.ainv.size() + 1) break;
      const View1<const int32_t> rowstart(kd.llainv.data() + (L - 1), order);
      const int64_t cb = L - 1 + order;
      const View1<const int32_t> colnum(kd.llainv.data() + cb, kd.llainv.size() - cb);
      const View1<const double> kvals(kd.ainv.data() + (start - 1), kd.ainv.size() - start + 1);
      if (cursors.size() < d) break;
      if (w6vvar(out.row, r, d, kvals, s, rowstart, colnum, 0, cursors, kd.indexes)) return true;
      break;
    }
    default:
      // An unrecognised form still puts s on the diagonal before faulting.
      out.put(r, s);
      return w6vflt(fault, fault_codes::kKnownStorage), false;
  }
  return w6vflt(fault, fault_codes::kKnownStorage), false;
}

// Rows of the triangular-factor forms: 6000 + k (Cholesky factor L D L') and 7000 + k
// (antedependence); a positive data word gives dG/dtheta, a negative one G^-1 (dG/dtheta) G^-1.
int32_t triangular_row(Row& row, int32_t r, int32_t d, int64_t form, int64_t sw, int64_t dw,
                       View1<const double> work, int32_t& fault) {
  // The form names the parameter k. A negative scaling word makes it the diagonal element -sw; a
  // positive one makes it the lower element (a, b) with a = sw. Entries go straight into row,
  // zeros included.
  Lister out{row};
  // No data word gives an empty row, not an error.
  if (dw == 0) return 0;
  const bool chol = form <= 7000;
  const int64_t k = form - (chol ? 6000 : 7000);
  const int64_t P = std::llabs(dw);
  // M2 is a second packed triangle of the same order stored right after M.
  const Packed M{work, P, d}, M2{work, P + static_cast<int64_t>(d) * (d + 1) / 2, d};
  if (!M.fits()) return w6vflt(fault, fault_codes::kRowsUnreadable);
  bool ok = true;
  auto& val = row.values;
  if (sw < 0) {
    // Diagonal parameter w scaled by t = work(P + k - 1): with dw > 0 only rows from w down have
    // entries, with dw < 0 only rows up to w.
    const int64_t w = -sw;
    if (w > d || !in_work(work, P + k - 1, 1)) return w6vflt(fault, fault_codes::kRowsUnreadable);
    const double t = work(P + k - 1);
    if (dw > 0) {
      if (r < w) return 0;
      const double m = r > w ? M(r, w) : 1.0;
      const double f = chol ? m : -t * t * m;
      ok = out.put(w, f);
      for (int64_t j = w + 1; j <= d && ok; ++j) ok = out.put(j, f * M(j, w));
    } else {
      if (r > w) return 0;
      const double m = r < w ? M(w, r) : 1.0;
      const double f = chol ? t * t * m : -m;
      for (int64_t j = 1; j < w && ok; ++j) ok = out.put(j, f * M(w, j));
      if (ok) ok = out.put(w, f);
    }
    return ok ? 0 : w6vflt(fault, fault_codes::kRowsUnreadable);
  }
  // k numbers the lower triangle row by row: a = 3, k = 5 gives b = 5 - 3 = 2, element (3, 2).
  const int64_t a = sw, b = k - a * (a - 1) / 2;
  if (a < 1 || a > d || b < 1 || b > a) return w6vflt(fault, fault_codes::kRowsUnreadable);
  // Only these two variants read M2, so only they need it to fit.
  const bool needs_m2 = (chol && dw < 0) || (!chol && dw > 0);
  if (needs_m2 && !M2.fits()) return w6vflt(fault, fault_codes::kRowsUnreadable);
  if (chol && dw > 0) {
    const double mbb = M(b, b);
    if (r == a) {
      ok = out.put(b, mbb);
      for (int64_t j = b + 1; j <= d && ok; ++j) ok = out.put(j, mbb * M(j, b));
      // The entry at column a is doubled after listing; since a >= b it is among the columns just
      // put.
      if (ok) val(a) *= 2.0;
    } else if (r == b) {
      ok = out.put(a, mbb);
    } else if (r > b) {
      ok = out.put(a, mbb * M(r, b));
    }
  } else if (chol) {
    const double g = M2(r, a);
    for (int64_t j = 1; j < b && ok; ++j) ok = out.put(j, g * M(b, j));
    if (ok) ok = out.put(b, g);
    if (ok && r <= b) {
      // f is taken as 0 on a zero pivot. Columns up to b are already listed, so they are updated
      // in place rather than put again.
      const double f = val(b) != 0.0 ? val(r) / val(b) : 0.0;
      for (int64_t j = 1; j <= b; ++j) val(j) += f * M2(a, j);
      for (int64_t j = b + 1; j <= d && ok; ++j) ok = out.put(j, f * M2(a, j));
    }
  } else if (dw > 0) {
    const double g = -M2(r, b);
    // Values are built in row.values first and listed afterwards, so each column is put once.
    val(a) = g;
    for (int64_t j = a + 1; j <= d; ++j) val(j) = g * M(j, a);
    if (r < a) {
      for (int64_t j = a; j <= d && ok; ++j) ok = out.put(j, val(j));
    } else {
      const double f = val(a) != 0.0 ? -val(r) / val(a) : 0.0;
      for (int64_t j = 1; j < a; ++j) val(j) = f * M2(b, j);
      for (int64_t j = a; j <= d; ++j) val(j) += f * M2(b, j);
      for (int64_t j = 1; j <= d && ok; ++j) ok = out.put(j, val(j));
    }
  } else {
    const double maa = M(a, a);
    if (r == b) {
      for (int64_t j = 1; j < a && ok; ++j) ok = out.put(j, -maa * M(a, j));
      if (ok) ok = out.put(a, -maa);
      // The entry at column b is doubled after the row is listed.
      if (ok) val(b) *= 2.0;
    } else if (r == a) {
      ok = out.put(b, -maa);
    } else if (r < a) {
      ok = out.put(b, -maa * M(a, r));
    }
  }
  return ok ? 0 : w6vflt(fault, fault_codes::kRowsUnreadable);
}

// Loading (a, f) of a factor-analytic form, k - 1 = (f - 1) d + (a - 1). Structural: row r != a is
// (a, lambda_r); row a all of lambda, its own entry 0 (or 2 lambda_a for the covariance form).
// Otherwise the row of M D M with D = e_a l' + l e_a', l = lambda without its entry a unless `cov`.
bool fa_loading_row(Lister& out, int32_t r, int32_t d, int64_t k, bool structural, bool cov, int64_t P,
                    View1<const double> work) {
  // k - 1 = (f - 1)d + (a - 1): with d = 3 and k = 5, a = 2 and f = 2.
  const int64_t a = (k - 1) % d + 1, f = (k - 1) / d + 1;
  const int64_t dd = static_cast<int64_t>(d) * (d + 1) / 2;
  if (structural) {
    // Structural loadings of factor f follow the triangle at P; in the other case they follow two
    // triangles.
    const int64_t L = P + dd + (f - 1) * d;
    if (!in_work(work, L, d)) return false;
    if (r != a) return out.put(a, work(L + r - 1));
    for (int64_t j = 1; j <= d; ++j)
      if (!out.put(j, j != a ? work(L + j - 1) : (cov ? 2.0 * work(L + a - 1) : 0.0))) return false;
    return true;
  }
  const Packed M{work, P, d};
  const int64_t L = P + 2 * dd + (f - 1) * d;
  if (!M.fits() || !in_work(work, L, d)) return false;
  // value(j) = M(r, a) (M l)(j) + (M l)(r) M(a, j).
  double mlr = 0.0;
  // mlr is (M l)(r), skipping entry a of the loadings unless cov.
  for (int64_t m = 1; m <= d; ++m)
    if (cov || m != a) mlr += M(r, m) * work(L + m - 1);
  for (int64_t j = 1; j <= d; ++j) {
    double mlj = 0.0;
    for (int64_t m = 1; m <= d; ++m)
      if (cov || m != a) mlj += M(j, m) * work(L + m - 1);
    if (!out.put(j, M(r, a) * mlj + mlr * M(a, j))) return false;
  }
  return true;
}

// Extended factor-analytic forms: order d = q + factors, parameter k a specific variance (k <= q)
// or the loading of trait a on the factor equation F.
bool xfa_row(Lister& out, int32_t r, int32_t d, int64_t k, int64_t q, int64_t dw, const Packed& M,
             View1<int64_t> triple) {
  // The q specific variances come first and the factor equations take rows q + 1 to d, so q must
  // leave at least one of those rows.
  if (q < 1 || q >= d || k < 1) return false;
  if (k <= q) {
    // The structural derivative of a specific variance has 1 at (k, k) and a single 0 entry in
    // every other row.
    if (dw > 0) return out.put(r, r == k ? 1.0 : 0.0);
    if (!M.fits()) return false;
    // t = M(k, k) scales row k and the factor rows.
    const double t = M(k, k);
    if (r == k) {
      if (!out.put(k, t * t)) return false;
      for (int64_t c = q + 1; c <= d; ++c)
        if (!out.put(c, t * M(c, k))) return false;
      return true;
    }
    if (r > q) {
      if (!out.put(k, t * M(r, k))) return false;
      for (int64_t c = q + 1; c <= d; ++c)
        if (!out.put(c, M(r, k) * M(c, k))) return false;
      return true;
    }
    // The other rows among the first q get a single zero entry at the lower of r and k.
    return out.put(std::min<int64_t>(r, k), 0.0);
  }
  // a is the trait and F the row of its factor equation: q = 3, k = 5 gives a = 2 and F = 3 + 1 =
  // 4.
  const int64_t a = (k - 1) % q + 1, F = q + (k - 1) / q;
  if (F > d || !M.fits()) return false;
  if (dw > 0) {
    // The sign of the scaling word decides whether the unit entries at F are put.
    const bool sw_positive = triple(2) > 0;
    if (r == a) {
      for (int64_t j = 1; j <= q; ++j)
        if (!out.put(j, M(F, j))) return false;
      out.row.values(a) *= 2.0;
      return sw_positive ? out.put(F, 1.0) : true;
    }
    if (r <= q) return out.put(a, M(F, r));
    if (r == F && sw_positive) return out.put(a, 1.0);
    // Later rows then read the structural form with the scaling word made positive.
    triple(2) = q;
    return out.put(r, 0.0);
  }
  const double m = M(a, a);
  // A near-zero M(a, a) switches to unit entries in place of the M-scaled ones.
  const bool tiny = std::fabs(m) <= 1e-16;
  if (r == a) return out.put(F, tiny ? 1.0 : m);
  if (r == F) {
    if (tiny) return out.put(a, 1.0);
    if (!out.put(a, m)) return false;
    for (int64_t c = q + 1; c <= d; ++c)
      if (!out.put(c, M(c, a))) return false;
    out.row.values(F) *= 2.0;
    return true;
  }
  if (r > q && !tiny) return out.put(F, M(r, a));
  return out.put(a, 0.0);
}

}  // namespace

namespace {

// Builds the index of rows 1..d into the spare arrays. False when a row does not run with
// ascending columns from its start to its diagonal.
bool build_upper(KnownIndexes& ic, int32_t d, View1<const int32_t> rowstart, View1<const int32_t> colnum) {
  // Counts the entries per column, turns the counts into prefix sums, then fills. Rows {1, 2} and
  // {1, 3} with d = 3 put two entries in column 1, head becomes 0, 2, 2, 2, and column c's entries
  // run from head[c - 1] to head[c].
  ic.head.assign(static_cast<std::size_t>(d) + 1, 0);
  for (int32_t j = 1; j <= d; ++j) {
    int32_t prev = 0;
    // Each row's columns must rise strictly and end on the diagonal; checking this here lets the
    // filling pass walk without bounds checks.
    for (int64_t q = static_cast<int64_t>(rowstart(j)) + 1;; ++q) {
      if (q < 1 || q > colnum.size()) return false;
      const int32_t c = colnum(q);
      if (c <= prev || c > j) return false;
      if (c == j) break;
      ++ic.head[static_cast<std::size_t>(c)];
      prev = c;
    }
  }
  for (int32_t c = 1; c <= d; ++c) ic.head[static_cast<std::size_t>(c)] += ic.head[static_cast<std::size_t>(c) - 1];
  const std::size_t n = static_cast<std::size_t>(ic.head[static_cast<std::size_t>(d)]);
  ic.row.resize(n);
  ic.pos.resize(n);
  // Filled by ascending rows, so each column lists its rows in order; head[c - 1] runs as the
  // fill point of column c and is shifted back afterwards.
  for (int32_t j = 1; j <= d; ++j)
    for (int64_t q = static_cast<int64_t>(rowstart(j)) + 1; colnum(q) != j; ++q) {
      const std::size_t at = static_cast<std::size_t>(ic.head[static_cast<std::size_t>(colnum(q)) - 1]++);
      ic.row[at] = j;
      ic.pos[at] = q;
    }
  for (int32_t c = d; c >= 1; --c) ic.head[static_cast<std::size_t>(c)] = ic.head[static_cast<std::size_t>(c) - 1];
  ic.head[0] = 0;
  return true;
}

// The index of the matrix, built when row 1 is asked, when it is missing, or when the caller's
// cursors were not stamped by it. Null when the stored rows are malformed.
const KnownIndexes::UpperIndex* upper_index(KnownIndexes& ic, int32_t r, int32_t d, View1<const int32_t> rowstart,
                                            View1<const int32_t> colnum, View1<int32_t> cursors) {
  // Slots are matched on the arrays' addresses, their length and the order; a miss rebuilds into
  // the least recently used slot.
  KnownIndexes::UpperIndex* hit = nullptr;
  KnownIndexes::UpperIndex* victim = &ic.slot[0];
  for (KnownIndexes::UpperIndex& u : ic.slot) {
    if (u.gen != 0 && u.rowstart == rowstart.data() && u.colnum == colnum.data() && u.ncol == colnum.size() &&
        u.d == d) {
      hit = &u;
      break;
    }
    if (u.used < victim->used) victim = &u;
  }
  ++ic.clock;
  // A hit is reused only past row 1 and only when the caller's stamp matches, so a caller
  // restarting at row 1 always rebuilds.
  if (hit != nullptr && r != 1 && cursors(1) == hit->gen) {
    hit->used = ic.clock;
    return hit;
  }
  if (!build_upper(ic, d, rowstart, colnum)) return nullptr;
  KnownIndexes::UpperIndex& u = hit != nullptr ? *hit : *victim;
  // A rebuild that finds the same pattern keeps its stamp, so that callers reading the same
  // matrix through cursors of their own do not rebuild each other's index.
  const bool same = hit != nullptr && u.head == ic.head && u.row == ic.row && u.pos == ic.pos;
  if (!same) {
    u.head.swap(ic.head);
    u.row.swap(ic.row);
    u.pos.swap(ic.pos);
    // Stamps stay positive, because a stamp of 0 marks an empty slot.
    if (++ic.next_gen <= 0) ic.next_gen = 1;
    u.gen = ic.next_gen;
  }
  u.rowstart = rowstart.data();
  u.colnum = colnum.data();
  u.ncol = colnum.size();
  u.d = d;
  u.used = ic.clock;
  // The stamp handed back through cursors(1) is what the next call for a later row compares.
  cursors(1) = u.gen;
  return &u;
}

}  // namespace

// Lists the stored part of row r (columns up to its diagonal) and then, unless upper_off is
// nonzero, the entries (j, r) for j > r that complete the symmetric row, all scaled by s.
bool w6vvar(Row& row, int32_t r, int32_t d, View1<const double> kvals, double s, View1<const int32_t> rowstart,
            View1<const int32_t> colnum, int32_t upper_off, View1<int32_t> cursors, KnownIndexes* indexes) {
  Lister out{row};
  if (r < 1 || r > d || rowstart.size() < d) return false;
  for (int64_t q = static_cast<int64_t>(rowstart(r)) + 1;; ++q) {
    if (q < 1 || q > colnum.size() || q > kvals.size()) return false;
    const int32_t c = colnum(q);
    if (c < 1 || c > r || !out.put(c, kvals(q) * s)) return false;
    if (c == r) break;
  }
  if (upper_off != 0) return true;
  if (cursors.size() < d) return false;
  if (indexes == nullptr) {
    // No index held: the entries (j, r), j > r, follow through one cursor per later row.
    if (r == 1)
      for (int32_t j = 1; j <= d; ++j) cursors(j) = rowstart(j) + 1;
    for (int32_t j = r + 1; j <= d; ++j) {
      int32_t& q = cursors(j);
      // Every row ends with its diagonal, so the walk stops there at the latest.
      for (;;) {
        if (q < 1 || q > colnum.size() || q > kvals.size()) return false;
        const int32_t c = colnum(q);
        if (c < 1 || c > j) return false;
        // The cursor stops on the first column at or past r, where row r's entry would be if
        // stored, and stays there for the next row.
        if (c >= r) break;
        ++q;
      }
      if (colnum(q) == r && !out.put(j, kvals(q) * s)) return false;
    }
    return true;
  }
  const KnownIndexes::UpperIndex* u = upper_index(*indexes, r, d, rowstart, colnum, cursors);
  if (u == nullptr) return false;
  // Column r's rows lie in ascending order between head[r - 1] and head[r].
  for (int64_t x = u->head[static_cast<std::size_t>(r) - 1]; x < u->head[static_cast<std::size_t>(r)]; ++x) {
    const int64_t q = u->pos[static_cast<std::size_t>(x)];
    if (q > kvals.size() || !out.put(u->row[static_cast<std::size_t>(x)], kvals(q) * s)) return false;
  }
  return true;
}

int32_t w6vvrw(lumexa::FitContext& ctx, Row& row, int64_t& prow, View1<const int32_t> desc, View1<int64_t> triple,
               View1<const double> work, int32_t selector, int32_t model_code, const KnownData& known,
               View1<int32_t> cursors, int32_t& fault) {
  row.count = 0;
  Lister out{row};
  if (desc.size() < 15) return w6vflt(fault, fault_codes::kRowsUnreadable);
  const int32_t d = desc(1);
  if (d < 1 || prow < 0 || row.values.size() < d || row.cols.size() < d) return w6vflt(fault, fault_codes::kRowsUnreadable);
  // d = 4 and prow = 9 give r = 2 and leave prow = 2.
  const int32_t r = static_cast<int32_t>(prow % d) + 1;
  prow /= d;
  const int32_t e9 = desc(9), e15 = desc(15);
  const int64_t form = triple(1), sw = triple(2), dw = triple(3);
  const int64_t P = std::llabs(dw);
  const Packed M{work, P, d};

  // A linked known pattern may make forms 2 and 9 block-diagonal.
  bool toeplitz_blocks = false, packed_blocks = false;
  int64_t L = 0, L2 = 0;
  const View1<const int32_t>& pat = known.llainv;
  auto pattern = [&](int64_t i, int64_t& v) {
    if (i < 1 || i > pat.size()) return false;
    v = pat(i);
    return true;
  };
  // A negative e9 names known entry -e9, whose pattern in llainv may split forms 2 and 9 into
  // blocks.
  if (e9 < 0 && (form == 2 || form == 9)) {
    const int32_t k2 = -e9;
    if (k2 > known.locainv.cols()) return w6vflt(fault, fault_codes::kRowsUnreadable);
    const int64_t kform = known_arrays::entry(known.locainv, k2).form();
    L = known_arrays::entry(known.locainv, k2).words();
    L2 = known_arrays::entry(known.locainv, k2).extra();
    int64_t nblocks = 0;
    toeplitz_blocks = form == 2 && kform == 10 && L != 0;
    // Packed blocks need a known form in 6000..6999, an extra table apart from L, and at least two
    // blocks in word L + 3.
    packed_blocks = form == 9 && kform >= 6000 && kform <= 6999 && L2 != L && pattern(L + 3, nblocks) && nblocks >= 2;
    if (packed_blocks && e15 != 1) return not_yet(ctx.einfo, fault);
  }

  bool ok = true;
  // Form -1 lists only its diagonal with value 0; forms below 100 without a data word give the
  // identity row.
  if (form == -1) {
    ok = out.put(r, 0.0);
  } else if (form < 100 && dw == 0) {
    ok = out.put(r, 1.0);
  } else if (form < 100) {
    switch (form) {
      case 0: {
        if (!in_work(work, P, 1)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        const double s = work(P);
        // A negative model code names the known matrix -model_code, scaled by s.
        if (model_code >= 0) {
          ok = out.put(r, s);
        } else if (!known_row(out, -model_code, r, d, s, known, cursors, fault)) {
          return 1;
        }
        break;
      }
      case 1:
        return w6vflt(fault, fault_codes::kRowsUnreadable);
      case 6:
        return w6vflt(fault, fault_codes::kForm6);
      case 2:
        if (!in_work(work, P, d)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        if (toeplitz_blocks) {
          // Each block reads its own stretch of t, starting at its first row g(r).
          int64_t g = 0, gc = 0;
          if (!pattern(L + 2 * static_cast<int64_t>(r) - 1, g) || g < 1 || g > r) return w6vflt(fault, fault_codes::kRowsUnreadable);
          for (int64_t c = g; c <= d && ok; ++c) {
            if (!pattern(L + 2 * c - 1, gc)) return w6vflt(fault, fault_codes::kRowsUnreadable);
            if (gc != g) break;
            // k - 1 = g - 1 + |r - c| steps from the block's own start: g = 3, r = 4, c = 3 reads
            // work(P + 3).
            const int64_t k = g + std::llabs(r - c);
            if (k > d) return w6vflt(fault, fault_codes::kRowsUnreadable);
            ok = out.put(c, work(P + k - 1));
          }
        } else {
          // Element (r, j) is work(P + |r - j|), so r = 3, j = 1 reads work(P + 2).
          for (int32_t j = 1; j <= d && ok; ++j) ok = out.put(j, work(P + std::abs(r - j)));
        }
        break;
      case 3:
      case 4:
      case 5: {
        // Forms 3, 4 and 5 carry 1, 2 and 3 sub-diagonals after the diagonal, band b holding d - b
        // values: d = 4 with two bands needs 4 + 3 + 2 = 9 words.
        const int64_t bands = form - 2;  // sub-diagonals stored after the diagonal
        if (!in_work(work, P, (bands + 1) * d - bands * (bands + 1) / 2)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        // Band b (1 = first sub-diagonal) starts after the diagonal and the shorter bands before it.
        auto sub = [&](int64_t b, int64_t c) { return work(P + d + (b - 1) * d - b * (b - 1) / 2 + c - 1); };
        for (int64_t b = bands; b >= 1 && ok; --b)
          if (r > b) ok = out.put(r - b, sub(b, r - b));
        if (ok) ok = out.put(r, work(P + r - 1));
        for (int64_t b = 1; b <= bands && ok; ++b)
          if (r + b <= d) ok = out.put(r + b, sub(b, r));
        break;
      }
      case 8: {
        if (!in_work(work, P, d)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        // A diagonal value equal to the missing-value marker gives an empty row.
        if (work(P + r - 1) == ctx.missing_value.stored_dpmv) break;
        if (e15 == 1) {
          ok = out.put(r, work(P + r - 1));
        } else {
          // Rows of the first half h put 1 in the second half; rows of the second half put 1 in
          // the first half and minus the stored value at their own column.
          const int32_t h = d / 2;
          if (r <= h) {
            ok = out.put(h + r, 1.0);
          } else {
            ok = out.put(r - h, 1.0) && out.put(r, -work(P + r - h - 1));
          }
        }
        break;
      }
      case 9: {
        if (packed_blocks) {
          int64_t b = 0, first = 0, nb = 0, ob = 0;
          if (!pattern(L + 2 * static_cast<int64_t>(r) + 2, b) || !pattern(L + 2 * static_cast<int64_t>(r) + 3, first) ||
              !pattern(L2 + 2 * b - 2, nb) || !pattern(L2 + 2 * b - 1, ob) || first < 1 || nb < 1 ||
              r - first + 1 < 1 || r - first + 1 > nb || first + nb - 1 > d)
            return w6vflt(fault, fault_codes::kRowsUnreadable);
          const Packed B{work, P + ob, nb};
          if (!B.fits()) return w6vflt(fault, fault_codes::kRowsUnreadable);
          // Zero entries are left out, and the block's columns are shifted to its first point.
          for (int64_t c = 1; c <= nb && ok; ++c) {
            const double v = B(r - first + 1, c);
            if (v != 0.0) ok = out.put(first + c - 1, v);
          }
        } else if (e15 == 1) {
          if (!M.fits()) return w6vflt(fault, fault_codes::kRowsUnreadable);
          for (int32_t j = 1; j <= d && ok; ++j) {
            const double v = M(r, j);
            if (v != 0.0) ok = out.put(j, v);
          }
        } else {
          const int32_t h = d / 2;
          const Packed H{work, P, h};
          if (!H.fits()) return w6vflt(fault, fault_codes::kRowsUnreadable);
          if (r <= h) {
            ok = out.put(h + r, 1.0);
          } else {
            ok = out.put(r - h, 1.0);
            for (int32_t c = 1; c <= h && ok; ++c) {
              const double v = H(r - h, c);
              if (v != 0.0) ok = out.put(h + c, -v);
            }
          }
        }
        break;
      }
      default:
        if (form == 7 || form >= 10 || form < -1) return undefined(ctx.einfo, fault);
        return w6vflt(fault, fault_codes::kRowsUnreadable);
    }
  } else if (form == 100) {
    return undefined(ctx.einfo, fault);
  } else if (form <= 1000) {
    // Only row k has an entry: 1 without a data word, or else the square of work(P + k - 1).
    const int64_t k = form - 100;
    if (r == k) {
      if (dw == 0) {
        if (e15 > 1) {
          w6verror(ctx.einfo, " W6VVRW DERIV DIAG SING G", 3);
          return w6vflt(fault, fault_codes::kDerivDiagDoubled);
        }
        ok = out.put(k, 1.0);
      } else {
        // Whatever the scaling word, the row holds the value: a stale caller value is no answer.
        if (!in_work(work, P, k)) return w6vflt(fault, fault_codes::kRowsUnreadable);
        const double x = work(P + k - 1);
        ok = out.put(k, x * x);
      }
    }
  } else if (form < 6000) {
    int64_t a = 0, b = 0;
    const bool band = form > 5000 && form <= 5100;
    if (!band) {
      // a is the smallest row with a(a + 1)/2 >= k, so k = 5 gives a = 3, b = 2; forms above 5100
      // move a down by one row.
      const int64_t k = form > 5100 ? form - 5100 : form - 1000;
      a = 1;
      while (a * (a + 1) / 2 < k) ++a;
      b = k - a * (a - 1) / 2;
      if (form > 5100) ++a;  // correlation element (a + 1, b)
      if (a > d) return w6vflt(fault, fault_codes::kRowsUnreadable);
    }
    // lag is only read by the band forms 5001..5100.
    const int64_t lag = form - 5000;
    // Without a data word the row holds the pattern's ones at (a, b) and (b, a), or a single one
    // when a = b; with a data word it is row r of M E M, E being that pattern.
    if (dw == 0) {
      if (band) {
        if (r > lag) ok = out.put(r - lag, 1.0);
        if (ok && r + lag <= d) ok = out.put(r + lag, 1.0);
      } else if (r == a) {
        ok = out.put(b, 1.0);
      } else if (r == b) {
        ok = out.put(a, 1.0);
      }
    } else {
      if (!M.fits()) return w6vflt(fault, fault_codes::kRowsUnreadable);
      for (int32_t j = 1; j <= d && ok; ++j) {
        double v = 0.0;
        // For the band forms E has ones on both diagonals at distance lag.
        if (band) {
          for (int64_t i = 1; i <= d; ++i) {
            double t = 0.0;
            if (i - lag >= 1) t += M(i - lag, j);
            if (i + lag <= d) t += M(i + lag, j);
            v += M(r, i) * t;
          }
        } else if (a != b) {
          v = M(j, b) * M(a, r) + M(j, a) * M(b, r);
        } else {
          v = M(j, a) * M(a, r);
        }
        ok = out.put(j, v);
      }
    }
  } else if (form <= 10000) {
    // Triangular-factor rows are complete as they stand: no post-scaling.
    return triangular_row(row, r, d, form, sw, dw, work, fault);
  } else if (form <= 15000) {
    const bool cov = form > 13000;
    const int64_t k = form - (cov ? 13000 : 10000);
    const int64_t half = static_cast<int64_t>(d) * (d - 1) / 2;
    // Structural when dw > 0 and k lies within the d(d - 1)/2 loadings, or within d for the
    // covariance form.
    const bool structural = dw > 0 && (k <= half || (cov && k <= d));
    if (!fa_loading_row(out, r, d, k, structural, cov, P, work)) return w6vflt(fault, fault_codes::kRowsUnreadable);
  } else if (form <= 17500) {
    // The order includes the factor equations; post-scaling would see q, which leaves the row.
    const int64_t q = std::llabs(sw);
    if (!xfa_row(out, r, d, form - 15000, q, dw, M, triple)) return w6vflt(fault, fault_codes::kRowsUnreadable);
    return 0;
  } else {
    const int64_t k = form - 17500;
    const int64_t half = static_cast<int64_t>(d) * (d - 1) / 2;
    // With dw > 0 k may reach d(d - 1)/2, otherwise it must stay below it; the covariance variant
    // is always used.
    if (dw > 0 ? k > half : k >= half) return w6vflt(fault, fault_codes::kRowsUnreadable);
    if (!fa_loading_row(out, r, d, k, dw > 0, true, P, work)) return w6vflt(fault, fault_codes::kRowsUnreadable);
  }
  if (!ok) return w6vflt(fault, fault_codes::kRowsUnreadable);

  // Post-scaling.
  if (sw < 0) {
    if (!in_work(work, -sw, 1)) return w6vflt(fault, fault_codes::kRowsUnreadable);
    const double s = work(-sw);
    double f = 1.0;
    if (selector == 0 || (selector == d - 1 && d > 2)) f = s;
    else if (selector < 0) f = s * s;
    if (f != 1.0)
      for (int32_t q = 1; q <= row.count; ++q) row.values(row.cols(q)) *= f;
  } else if (sw > 1000) {
    if (!in_work(work, sw, d)) return w6vflt(fault, fault_codes::kRowsUnreadable);
    auto t = [&](int64_t j) { return work(sw + j - 1); };
    const int32_t k = std::abs(selector);
    if (k > d) return w6vflt(fault, fault_codes::kRowsUnreadable);
    for (int32_t q = 1; q <= row.count; ++q) {
      const int32_t j = row.cols(q);
      double& v = row.values(j);
      if (selector == 0) {
        // Entry (r, j) is scaled by t(r) t(j): t(1) = 2, t(2) = 3 multiplies (1, 2) by 6.
        v *= t(r) * t(j);
      } else if (selector == -r) {
        v *= 0.5 * t(r) * t(r) * t(r) * t(j);
        if (j == r) v *= 2.0;
      } else if (selector < 0) {
        // Any other negative selector keeps only column k.
        v = j == k ? v * 0.5 * t(r) * t(k) * t(k) * t(k) : 0.0;
      } else if (selector == r) {
        // The diagonal is kept, and the off-diagonals are scaled by 0.5 t(j)/t(r).
        if (j != r) v *= 0.5 * t(j) / t(r);
      } else {
        // Any other positive selector keeps only column k.
        v = j == k ? v * 0.5 * t(r) / t(k) : 0.0;
      }
    }
  }
  return 0;
}

}  // namespace structure_rows
