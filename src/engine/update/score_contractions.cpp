#include "engine/update/score_contractions.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/model/core_messages.h"

namespace scores {

using lumexa::View1;

int64_t InverseStore::row_top(int32_t i) const {
  if (i <= nd() || i > n()) return 0;
  const int64_t top = ends(i), lo = ends(i - 1);
  return top > lo ? top : 0;
}

double InverseStore::lower(int32_t i, int32_t j, int64_t& cursor, int32_t& fault) const {
  const mme::Store& s = *store;
  if (i < 1 || i > n() || j < 1 || j > i) {
    if (fault == 0) fault = mme::kFaultXijMissing;
    return 0.0;
  }
  if (i <= nd()) return s.d(i, j);
  const int64_t top = ends(i), lo = ends(i - 1) + 1;
  if (top < lo) return 0.0;
  if (cursor > top || cursor < lo - 1) cursor = top;
  // A column at or below the last one found means a new walk from the top of the row.
  if (cursor < top && s.links.col(cursor + 1) >= j) cursor = top;
  // Bounded by the row's own cells: an empty or malformed row never reads its neighbours.
  while (cursor >= lo) {
    const int32_t c = s.links.col(cursor);
    if (c == j) return s.vals(cursor--);
    if (c > j) return 0.0;
    --cursor;
  }
  return 0.0;
}

double InverseStore::element(int32_t i, int32_t j, int32_t& fault) const {
  if (j > i) std::swap(i, j);
  int64_t cursor = row_top(i);
  return lower(i, j, cursor, fault);
}

bool InverseStore::usable() const {
  if (store == nullptr || store->n < 1 || store->ndense < 1) return false;
  if (ends.size() < store->n) return false;
  const int32_t nd = store->ndense < store->n ? store->ndense : store->n;
  if (store->dense.size() < static_cast<int64_t>(nd) * (nd + 1) / 2) return false;
  if (store->n > nd) {
    const int64_t hi = ends(store->n);
    if (ends(nd) < 0 || hi > store->vals.size() || hi > store->links.cells()) return false;
    for (int32_t i = nd + 1; i <= store->n; ++i)
      if (ends(i) < ends(i - 1)) return false;
  }
  return true;
}

int32_t structure_row(const Structures& st, int32_t col, const int64_t triple[3], int32_t r, int32_t selector,
                      RowWork& rw, structure_rows::Row& row, int32_t& fault) {
  if (col < 1 || col > st.struc.cols() || st.struc.rows() < 15) return w6vflt(fault, kFaultTable);
  int64_t t[3] = {triple[0], triple[1], triple[2]};
  row.values = rw.values;
  row.cols = rw.cols;
  row.count = 0;
  int64_t prow = r - 1;
  const View1<const int32_t> desc(&st.struc(1, col), st.struc.rows());
  return structure_rows::w6vvrw(row, prow, desc, View1<int64_t>(t, 3), st.work, selector, st.struc(3, col),
                                st.known, rw.cursors, fault);
}

namespace {

int32_t set_once(int32_t& fault, int32_t code) {
  if (fault == 0) fault = code;
  return 1;
}

}  // namespace

int32_t w6vscf(ScfArgs& a) {
  if (a.ci == nullptr || !a.ci->usable() || a.outer < 1 || a.inner < 1 || a.d1 < 1 || a.offset < 0)
    return w6vflt(a.fault, kFaultTable);
  const InverseStore& ci = *a.ci;
  const int64_t m = a.outer * a.inner;
  const int64_t msize = m * (m + 1) / 2;
  if (msize > a.p.size()) return set_once(a.fault, kFaultContraction);
  const int64_t neq_term = a.outer * a.d1 * a.inner;
  if (a.offset + 1 + neq_term > ci.n()) return w6vflt(a.fault, kFaultTable);
  for (int64_t k = 1; k <= msize; ++k) a.p(k) = 0.0;

  // First-factor rows: a known matrix from the store, an identity, or a structure's inverse rows.
  const structure_rows::KnownData& kd = a.st != nullptr ? a.st->known : structure_rows::KnownData{};
  int64_t r1 = a.d1, kform = 0, kstart = 0;
  View1<const int32_t> rowstart, colnum;
  View1<const double> kvals;
  if (a.code1 < 0) {
    const int32_t k = -a.code1;
    if (a.st == nullptr || k > kd.locainv.cols() || kd.locainv.rows() < 5) return w6vflt(a.fault, kFaultTable);
    r1 = kd.locainv(1, k);
    if (r1 > a.d1) {
      w6verror("GRM/NRM matrix does not match structure dimension!", 3);
      return w6vflt(a.fault, kFaultKnownSize);
    }
    kform = kd.locainv(2, k);
    kstart = kd.locainv(3, k);
    if (kform > 10) {
      kform -= 10;
      kstart += r1;
    }
    if (kform != 7 && kform != 8 && kform != 9) return set_once(a.fault, kFaultKnownForm);
    if (r1 < 0 || kstart < 1) return w6vflt(a.fault, kFaultTable);
    if (kform == 8 && kstart - 1 + r1 > kd.ainv.size()) return w6vflt(a.fault, kFaultTable);
    if (kform == 9 && kstart - 1 + r1 * (r1 + 1) / 2 > kd.ainv.size()) return w6vflt(a.fault, kFaultTable);
    if (kform == 7) {
      const int64_t L = kd.locainv(4, k);
      if (L < 1 || L - 1 + r1 > kd.llainv.size() || kstart > kd.ainv.size() + 1) return w6vflt(a.fault, kFaultTable);
      rowstart = View1<const int32_t>(kd.llainv.data() + (L - 1), r1);
      const int64_t cb = L - 1 + r1;
      colnum = View1<const int32_t>(kd.llainv.data() + cb, kd.llainv.size() - cb);
      kvals = View1<const double>(kd.ainv.data() + (kstart - 1), kd.ainv.size() - kstart + 1);
      if (a.rows.cursors.size() < r1) return set_once(a.fault, kFaultContraction);
    }
  } else if (a.code1 > 0) {
    if (a.st == nullptr || a.col1 < 1 || a.col1 > a.st->srec.cols() || a.st->srec.rows() < 6)
      return w6vflt(a.fault, kFaultTable);
  }
  if (a.code1 != 0 && (a.rows.values.size() < a.d1 || a.rows.cols.size() < a.d1)) return set_once(a.fault, kFaultContraction);

  // One search cursor per equation of the term when any of them lies in the sparse rows.
  std::vector<int64_t> cursors;
  const int64_t first_eq = a.offset + 2;
  if (a.offset + 1 + neq_term > ci.nd()) {
    try {
      cursors.assign(static_cast<std::size_t>(neq_term), 0);
    } catch (const std::bad_alloc&) {
      w6verror("ALLOCATE failure VSCE", 3);
      return set_once(a.fault, kFaultContraction);
    }
    for (int64_t k = 0; k < neq_term; ++k) cursors[static_cast<std::size_t>(k)] = ci.row_top(static_cast<int32_t>(first_eq + k));
  }
  int64_t dense_cursor = 0;
  int32_t read_fault = 0;
  auto cij = [&](int64_t e1, int64_t e2) {
    if (e1 < e2) std::swap(e1, e2);
    int64_t& cur = cursors.empty() || e1 <= ci.nd() ? dense_cursor : cursors[static_cast<std::size_t>(e1 - first_eq)];
    return ci.lower(static_cast<int32_t>(e1), static_cast<int32_t>(e2), cur, read_fault);
  };
  auto eq = [&](int64_t o, int64_t i, int64_t c) { return a.offset + 1 + ((o - 1) * a.d1 + (i - 1)) * a.inner + c; };
  // P(a, b), a >= b, gains w Ci(level i of a, level j of b) over every scored pair.
  auto add_pair = [&](int64_t i, int64_t j, double w) {
    for (int64_t ra = 1; ra <= m; ++ra) {
      const int64_t oa = (ra - 1) / a.inner + 1, ca = (ra - 1) % a.inner + 1;
      const int64_t ea = eq(oa, i, ca);
      for (int64_t rb = 1; rb <= ra; ++rb) {
        const int64_t ob = (rb - 1) / a.inner + 1, cb = (rb - 1) % a.inner + 1;
        a.p(ra * (ra - 1) / 2 + rb) += w * cij(ea, eq(ob, j, cb));
      }
    }
  };

  structure_rows::Row row;
  for (int64_t i = 1; i <= a.d1; ++i) {
    if (a.code1 == 0 || (a.code1 < 0 && i > r1)) {
      add_pair(i, i, a.code1 == 0 ? a.scale : 1.0);
      continue;
    }
    if (a.code1 < 0) {
      if (kform == 8) {
        add_pair(i, i, kd.ainv(kstart - 1 + i));
      } else if (kform == 9) {
        for (int64_t j = 1; j <= r1; ++j) {
          const int64_t hi = std::max(i, j), lo = std::min(i, j);
          const double w = kd.ainv(kstart - 1 + hi * (hi - 1) / 2 + lo);
          if (w != 0.0) add_pair(i, j, w);
        }
      } else {
        row.values = a.rows.values;
        row.cols = a.rows.cols;
        row.count = 0;
        if (!structure_rows::w6vvar(row, static_cast<int32_t>(i), static_cast<int32_t>(r1), kvals, 1.0, rowstart,
                                    colnum, 0, a.rows.cursors))
          return w6vflt(a.fault, kFaultTable);
        for (int32_t q = 1; q <= row.count; ++q) add_pair(i, row.cols(q), row.values(row.cols(q)));
      }
      continue;
    }
    const int64_t t[3] = {a.st->srec(4, a.col1), a.st->srec(5, a.col1), a.st->srec(6, a.col1)};
    if (structure_row(*a.st, a.col1, t, static_cast<int32_t>(i), 0, a.rows, row, a.fault) != 0)
      return set_once(a.fault, kFaultContraction);
    for (int32_t q = 1; q <= row.count; ++q) add_pair(i, row.cols(q), row.values(row.cols(q)));
  }
  if (read_fault != 0) return set_once(a.fault, read_fault);
  return 0;
}

}  // namespace scores
