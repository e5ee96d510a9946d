#include "engine/model/messages/fault_codes.h"
#include "engine/update/score_contractions.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/listings.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"

namespace scores {

using lumexa::View1;

int64_t InverseStore::row_top(int32_t i) const {
  if (i <= nd() || i > n()) return 0;
  const int64_t top = ends(i), lo = ends(i - 1);
  if (top > store->vals.size() || top > store->links.cells() || lo < 0) return 0;
  return top > lo ? top : 0;
}

double InverseStore::lower(int32_t i, int32_t j, int64_t& cursor, int32_t& fault) const {
  const mme::Store& s = *store;
  if (i < 1 || i > n() || j < 1 || j > i) {
    if (fault == 0) fault = fault_codes::kXijMissing;
    return 0.0;
  }
  if (i <= nd()) return s.d(i, j);
  const int64_t top = ends(i), lo = ends(i - 1) + 1;
  if (top < lo || lo < 1) return 0.0;
  if (top > s.vals.size() || top > s.links.cells()) {
    if (fault == 0) fault = fault_codes::kXijMissing;
    return 0.0;
  }
  if (cursor > top || cursor < lo - 1) cursor = top;
  // A column at or below the last one found means a new walk from the top of the row.
  if (cursor < top && s.links.col(cursor + 1) >= j) cursor = top;
  // Bounded by the row's own cells: an empty or malformed row never reads its neighbours. A few
  // steps down first, as the next column asked for is often near; on a long row halving finds the
  // same cell as the walk would, the first one down whose column is at least j.
  for (int32_t step = 0; step < 8; ++step) {
    if (cursor < lo) return 0.0;
    const int32_t c = s.links.col(cursor);
    if (c == j) return s.vals(cursor--);
    if (c > j) return 0.0;
    --cursor;
  }
  if (cursor < lo) return 0.0;
  if (s.links.col(lo) < j) {
    cursor = lo - 1;
    return 0.0;
  }
  // col(lo) >= j > col(cursor + 1): that cell lies in lo..cursor.
  int64_t below = lo, above = cursor;
  while (below < above) {
    const int64_t mid = below + (above - below + 1) / 2;
    if (s.links.col(mid) >= j)
      below = mid;
    else
      above = mid - 1;
  }
  cursor = below;
  if (s.links.col(cursor) == j) return s.vals(cursor--);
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
  // Rows are checked where they are read; only the sparse part's extent here.
  if (store->n > nd) {
    const int64_t hi = ends(store->n);
    if (ends(nd) < 0 || hi < ends(nd) || hi > store->vals.size() || hi > store->links.cells()) return false;
  }
  return true;
}

int32_t structure_row(const Structures& st, int32_t col, const int64_t triple[3], int32_t r, int32_t selector,
                      RowWork& rw, structure_rows::Row& row, int32_t& fault) {
  if (col < 1 || col > st.struc.cols() || st.struc.rows() < struc_entry::kDoubled)
    return w6vflt(fault, fault_codes::kScoreTables);
  int64_t t[3] = {triple[0], triple[1], triple[2]};
  row.values = rw.values;
  row.cols = rw.cols;
  row.count = 0;
  int64_t prow = r - 1;
  const auto column = structure(st.struc, col);
  return structure_rows::w6vvrw(*st.ctx, row, prow, column.entries(), View1<int64_t>(t, 3), st.work, selector,
                                column.model(), st.known, rw.cursors, fault);
}

namespace {

int32_t set_once(int32_t& fault, int32_t code) {
  if (fault == 0) fault = code;
  return 1;
}

}  // namespace

int32_t w6vscf(ScfArgs& a) {
  if (a.ci == nullptr || !a.ci->usable() || a.outer < 1 || a.inner < 1 || a.d1 < 1 || a.offset < 0)
    return w6vflt(a.fault, fault_codes::kScoreTables);
  const InverseStore& ci = *a.ci;
  const int64_t m = a.outer * a.inner;
  const int64_t msize = m * (m + 1) / 2;
  if (msize > a.p.size()) return set_once(a.fault, fault_codes::kContraction);
  const int64_t neq_term = a.outer * a.d1 * a.inner;
  if (a.offset + 1 + neq_term > ci.n()) return w6vflt(a.fault, fault_codes::kScoreTables);
  for (int64_t k = 1; k <= msize; ++k) a.p(k) = 0.0;

  // First-factor rows: a known matrix from the store, an identity, or a structure's inverse rows.
  const structure_rows::KnownData& kd = a.st != nullptr ? a.st->known : structure_rows::KnownData{};
  int64_t r1 = a.d1, kform = 0, kstart = 0;
  View1<const int32_t> rowstart, colnum;
  View1<const double> kvals;
  if (a.code1 < 0) {
    const int32_t k = -a.code1;
    if (a.st == nullptr || k > kd.locainv.cols() || kd.locainv.rows() < known_arrays::kLocationRows)
      return w6vflt(a.fault, fault_codes::kScoreTables);
    const auto entry = known_arrays::entry(kd.locainv, k);
    r1 = entry.size();
    if (r1 > a.d1) {
      w6verror(a.st->ctx->einfo, "GRM/NRM matrix does not match structure dimension!", 3);
      return w6vflt(a.fault, fault_codes::kKnownSize);
    }
    kform = entry.form();
    kstart = entry.first_value();
    if (kform > 10) {
      kform -= 10;
      kstart += r1;
    }
    if (kform != known_arrays::form::kSparseInverse && kform != known_arrays::form::kPerRecord &&
        kform != known_arrays::form::kDensePacked)
      return set_once(a.fault, fault_codes::kKnownForm);
    if (r1 < 0 || kstart < 1) return w6vflt(a.fault, fault_codes::kScoreTables);
    if (kform == known_arrays::form::kPerRecord && kstart - 1 + r1 > kd.ainv.size())
      return w6vflt(a.fault, fault_codes::kScoreTables);
    if (kform == known_arrays::form::kDensePacked && kstart - 1 + r1 * (r1 + 1) / 2 > kd.ainv.size())
      return w6vflt(a.fault, fault_codes::kScoreTables);
    if (kform == known_arrays::form::kSparseInverse) {
      const int64_t L = entry.words();
      if (L < 1 || L - 1 + r1 > kd.llainv.size() || kstart > kd.ainv.size() + 1)
        return w6vflt(a.fault, fault_codes::kScoreTables);
      rowstart = View1<const int32_t>(kd.llainv.data() + (L - 1), r1);
      const int64_t cb = L - 1 + r1;
      colnum = View1<const int32_t>(kd.llainv.data() + cb, kd.llainv.size() - cb);
      kvals = View1<const double>(kd.ainv.data() + (kstart - 1), kd.ainv.size() - kstart + 1);
      if (a.rows.cursors.size() < r1) return set_once(a.fault, fault_codes::kContraction);
    }
  } else if (a.code1 > 0) {
    if (a.st == nullptr || a.col1 < 1 || a.col1 > a.st->srec.cols() || a.st->srec.rows() < 6)
      return w6vflt(a.fault, fault_codes::kScoreTables);
  }
  if (a.code1 != 0 && (a.rows.values.size() < a.d1 || a.rows.cols.size() < a.d1))
    return set_once(a.fault, fault_codes::kContraction);

  // One search cursor per equation of the term when any of them lies in the sparse rows.
  std::vector<int64_t> cursors;
  const int64_t first_eq = a.offset + 2;
  if (a.offset + 1 + neq_term > ci.nd()) {
    try {
      cursors.assign(static_cast<std::size_t>(neq_term), 0);
    } catch (const std::bad_alloc&) {
      w6verror(a.st->ctx->einfo, "ALLOCATE failure VSCE", 3);
      return set_once(a.fault, fault_codes::kContraction);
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
      if (kform == known_arrays::form::kPerRecord) {
        add_pair(i, i, kd.ainv(kstart - 1 + i));
      } else if (kform == known_arrays::form::kDensePacked) {
        for (int64_t j = 1; j <= r1; ++j) {
          const int64_t hi = std::max(i, j), lo = std::min(i, j);
          const double w = kd.ainv(kstart - 1 + hi * (hi - 1) / 2 + lo);
          if (w != 0.0) add_pair(i, j, w);
        }
      } else {
        // The stored lower row, each element below the diagonal standing for its mirror too: the
        // rows are read once, in order, with no index of the upper half.
        for (int64_t q = static_cast<int64_t>(rowstart(i)) + 1;; ++q) {
          if (q < 1 || q > colnum.size() || q > kvals.size()) return w6vflt(a.fault, fault_codes::kScoreTables);
          const int64_t j = colnum(q);
          if (j < 1 || j > i) return w6vflt(a.fault, fault_codes::kScoreTables);
          const double w = kvals(q);
          if (j == i) {
            add_pair(i, i, w);
            break;
          }
          if (m == 1) {
            a.p(1) += 2.0 * w * cij(eq(1, i, 1), eq(1, j, 1));
          } else {
            add_pair(i, j, w);
            add_pair(j, i, w);
          }
        }
      }
      continue;
    }
    const int64_t t[3] = {a.st->srec(4, a.col1), a.st->srec(5, a.col1), a.st->srec(6, a.col1)};
    if (structure_row(*a.st, a.col1, t, static_cast<int32_t>(i), 0, a.rows, row, a.fault) != 0)
      return set_once(a.fault, fault_codes::kContraction);
    for (int32_t q = 1; q <= row.count; ++q) {
      if (row.cols(q) > a.d1) return w6vflt(a.fault, fault_codes::kScoreTables);
      add_pair(i, row.cols(q), row.values(row.cols(q)));
    }
  }
  if (read_fault != 0) return set_once(a.fault, read_fault);
  return 0;
}

namespace {

// The structures of a product and one current row of each, fetched when its level changes.
struct ProductRows {
  const Structures& st;
  int32_t nf = 0;
  int32_t col[kMaxProduct] = {}, d[kMaxProduct] = {}, cur[kMaxProduct] = {};
  int64_t stride[kMaxProduct] = {};
  int64_t n = 1;
  RowWork rw[kMaxProduct];
  structure_rows::Row row[kMaxProduct];

  ProductRows(const ProductArgs& a) : st(*a.st), nf(a.nf) {}
  // False when the tables or buffers cannot serve the product.
  bool init(const ProductArgs& a) {
    if (nf < 1 || nf > kMaxProduct || a.f0 < 1 || a.f0 + nf - 1 > st.struc.cols() || a.f0 + nf - 1 > st.srec.cols() ||
        st.struc.rows() < struc_entry::kDoubled || st.srec.rows() < 6)
      return false;
    for (int32_t j = nf - 1; j >= 0; --j) {
      col[j] = a.f0 + j;
      d[j] = structure(st.struc, col[j]).order();
      if (d[j] < 1 || d[j] > a.work.stride) return false;
      stride[j] = n;
      n *= d[j];
    }
    if (a.work.values.size() < nf * a.work.stride || a.work.cols.size() < nf * a.work.stride ||
        a.work.cursors.size() < nf * a.work.stride)
      return false;
    for (int32_t j = 0; j < nf; ++j) {
      rw[j].values = lumexa::View1<double>(a.work.values.data() + j * a.work.stride, a.work.stride);
      rw[j].cols = lumexa::View1<int32_t>(a.work.cols.data() + j * a.work.stride, a.work.stride);
      rw[j].cursors = lumexa::View1<int32_t>(a.work.cursors.data() + j * a.work.stride, a.work.stride);
      cur[j] = 0;
    }
    return true;
  }
  int32_t level(int32_t j, int64_t flat) const { return static_cast<int32_t>(((flat - 1) / stride[j]) % d[j]) + 1; }
  // Row r of structure j from `triple` (its structure record's inverse triple when null).
  int32_t fetch(int32_t j, int32_t r, const int64_t* triple, int32_t selector, int32_t& fault) {
    if (cur[j] == r) return 0;
    cur[j] = 0;
    int64_t t[3] = {st.srec(4, col[j]), st.srec(5, col[j]), st.srec(6, col[j])};
    if (triple != nullptr) std::copy(triple, triple + 3, t);
    if (structure_row(st, col[j], t, r, selector, rw[j], row[j], fault) != 0) return 1;
    cur[j] = r;
    return 0;
  }
  int32_t count(int32_t j) const { return row[j].count; }
  int32_t col_at(int32_t j, int32_t q) const { return row[j].cols(q); }
  double value_at(int32_t j, int32_t q) const { return row[j].values(row[j].cols(q)); }
};

// Calls visit(flat column, product value) for every entry of the Kronecker product of the
// current rows of the structures in `which` (positions 0..nf-1), columns ascending.
template <class Visit>
void kronecker_row(const ProductRows& pr, const bool* which, Visit visit) {
  int32_t idx[kMaxProduct];
  for (int32_t j = 0; j < pr.nf; ++j) {
    idx[j] = 1;
    if (which[j] && pr.count(j) < 1) return;
  }
  for (;;) {
    int64_t c = 1;
    double v = 1.0;
    for (int32_t j = 0; j < pr.nf; ++j)
      if (which[j]) {
        c += static_cast<int64_t>(pr.col_at(j, idx[j]) - 1) * pr.stride[j];
        v *= pr.value_at(j, idx[j]);
      }
    visit(c, v);
    int32_t j = pr.nf - 1;
    for (; j >= 0; --j) {
      if (!which[j]) continue;
      if (++idx[j] <= pr.count(j)) break;
      idx[j] = 1;
    }
    if (j < 0) return;
  }
}

}  // namespace

int32_t w6vsca(ProductArgs& a, int32_t param, int32_t selector, double& q) {
  q = 0.0;
  ProductRows pr(a);
  if (a.ci == nullptr || a.st == nullptr || !a.ci->usable() || !pr.init(a) || a.k < 1 || a.k > a.nf ||
      param < 1 || param > a.st->prec.cols() || a.st->prec.rows() < 6)
    return w6vflt(a.fault, fault_codes::kScoreTables);
  const InverseStore& ci = *a.ci;
  if (a.offset + 1 + pr.n > ci.n()) return w6vflt(a.fault, fault_codes::kScoreTables);
  const int32_t k = a.k - 1;
  // The record of an identity's or known matrix's scale holds G^-1 (dG/dtheta) G^-1 (1/scale^2)
  // in its first triple and dG/dtheta (1.0) in its second, the other way round from every other
  // parameter record.
  const int64_t w0 = structure(a.st->struc, pr.col[k]).model() <= model_code::kIdentity ? 1 : 4;
  const int64_t tk[3] = {a.st->prec(w0, param), a.st->prec(w0 + 1, param), a.st->prec(w0 + 2, param)};
  bool all[kMaxProduct];
  for (int32_t j = 0; j < kMaxProduct; ++j) all[j] = true;
  int32_t read_fault = 0;
  for (int64_t r = 1; r <= pr.n; ++r) {
    for (int32_t j = 0; j < pr.nf; ++j)
      if (pr.fetch(j, pr.level(j, r), j == k ? tk : nullptr, j == k ? selector : 0, a.fault) != 0)
        return set_once(a.fault, fault_codes::kContraction);
    const int32_t e1 = static_cast<int32_t>(a.offset + 1 + r);
    int64_t cursor = ci.row_top(e1);
    // The lower half of the row with its diagonal halved gives half the trace of the product.
    kronecker_row(pr, all, [&](int64_t c, double v) {
      if (c > r || v == 0.0) return;
      const double x = v * ci.lower(e1, static_cast<int32_t>(a.offset + 1 + c), cursor, read_fault);
      q += c == r ? 0.5 * x : x;
    });
  }
  if (read_fault != 0) return set_once(a.fault, read_fault);
  return 0;
}

int32_t w6vscb(ProductArgs& a) {
  ProductRows pr(a);
  if (a.ci == nullptr || a.st == nullptr || !a.ci->usable() || !pr.init(a) || a.k < 1 || a.k > a.nf)
    return w6vflt(a.fault, fault_codes::kScoreTables);
  const InverseStore& ci = *a.ci;
  if (a.offset + 1 + pr.n > ci.n()) return w6vflt(a.fault, fault_codes::kScoreTables);
  const int32_t k = a.k - 1, dk = pr.d[k];
  const int64_t size = static_cast<int64_t>(dk) * (dk + 1) / 2;
  if (size > a.p.size()) return set_once(a.fault, fault_codes::kContraction);
  for (int64_t i = 1; i <= size; ++i) a.p(i) = 0.0;
  const bool full = structure(a.st->struc, pr.col[k]).model() == model_code::kUs;
  bool others[kMaxProduct];
  for (int32_t j = 0; j < kMaxProduct; ++j) others[j] = j != k;
  const int64_t n_other = pr.n / dk;
  int32_t read_fault = 0;
  for (int32_t ra = 1; ra <= dk; ++ra) {
    // Structure k's own row a: the pattern of P's row a (all of it for an unstructured matrix).
    if (!full && pr.fetch(k, ra, nullptr, 0, a.fault) != 0) return set_once(a.fault, fault_codes::product_rows(dk));
    const int32_t nb = full ? dk : pr.count(k);
    for (int64_t ro = 1; ro <= n_other; ++ro) {
      // Levels of the other structures, the first outermost.
      int64_t rest = ro - 1, e1 = a.offset + 2 + static_cast<int64_t>(ra - 1) * pr.stride[k];
      for (int32_t j = pr.nf - 1; j >= 0; --j) {
        if (j == k) continue;
        const int32_t lj = static_cast<int32_t>(rest % pr.d[j]) + 1;
        rest /= pr.d[j];
        e1 += static_cast<int64_t>(lj - 1) * pr.stride[j];
        if (pr.fetch(j, lj, nullptr, 0, a.fault) != 0) return set_once(a.fault, fault_codes::product_rows(dk));
      }
      int64_t cursor = ci.row_top(static_cast<int32_t>(e1));
      for (int32_t qb = 1; qb <= nb; ++qb) {
        const int32_t b = full ? qb : pr.col_at(k, qb);
        if (b > dk) return w6vflt(a.fault, fault_codes::kScoreTables);
        const int64_t eb = a.offset + 1 + static_cast<int64_t>(b - 1) * pr.stride[k];
        kronecker_row(pr, others, [&](int64_t c, double w) {
          const int64_t e2 = eb + c;
          if (e2 > e1 || w == 0.0) return;
          const double x = w * ci.lower(static_cast<int32_t>(e1), static_cast<int32_t>(e2), cursor, read_fault);
          // Below the diagonal an element stands for its mirror too.
          if (e2 == e1)
            a.p(static_cast<int64_t>(ra) * (ra + 1) / 2) += x;
          else if (b == ra)
            a.p(static_cast<int64_t>(ra) * (ra + 1) / 2) += 2.0 * x;
          else if (b < ra)
            a.p(static_cast<int64_t>(ra) * (ra - 1) / 2 + b) += x;
          else
            a.p(static_cast<int64_t>(b) * (b - 1) / 2 + ra) += x;
        });
      }
    }
  }
  if (read_fault != 0) return set_once(a.fault, read_fault);
  if (a.debug) w6vplt(" ex W6VSCB", a.p.data(), static_cast<int32_t>(size), a.unit);
  return 0;
}

}  // namespace scores
