#include "engine/ai/ai_matrix.h"

#include <algorithm>
#include <new>
#include <ostream>
#include <utility>

#include "engine/ai/ai_block.h"
#include "engine/ai/ai_chain_split.h"
#include "engine/ai/ai_rows.h"
#include "engine/ai/g_working_variables.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/text/listings.h"

namespace ai {

namespace {

using lumexa::View1;

// Moves the list's head cells from assembly numbering into positions by following the cycles of
// the order. Every position takes part, so that dense exchanges below the last dense position
// are followed too; without them only nd..n move, as before.
void reorder_heads(AiMatrix& a) {
  tylinklist::linklist_store& list = *a.xdw.list;
  const int32_t n = a.factor.store->n;
  for (int32_t p = 1; p <= n; ++p) a.marker(p) = 0;
  for (int32_t e = 2; e <= n; ++e) {
    if (a.factor.order.second(e) == e || a.marker(e) != 0) continue;
    const tylinklist::linklist_cell kept = list(e);
    int32_t k = e;
    for (int32_t guard = 0; guard < n; ++guard) {
      const int32_t o = a.factor.order.second(k);
      if (o == e || o < 1 || o > n) break;
      list(k) = list(o);
      a.marker(k) = 1;
      k = o;
    }
    list(k) = kept;
    a.marker(k) = 1;
  }
}

}  // namespace

void w6vwvd(const tylinklist::linklist_store& list, int32_t first, int32_t last) {
  auto& out = lumexa::diagnostic_output();
  for (int32_t r = first; r <= last && r <= list.ubound(); ++r) {
    int32_t c = r, k = 0;
    bool open = false;
    while (c > 0 && c <= list.ubound()) {
      if (k % 6 == 0) {
        if (list(c).column == 0) break;
        if (open) out << '\n';
        out << ' ' << r;
        open = true;
      }
      out << ' ' << list(c).column << ' ' << list(c).value;
      ++k;
      c = list(c).next;
    }
    if (open) out << '\n';
  }
}

int32_t w6vwvb(AiMatrix& a) {
  if (a.xfa_zero == nullptr || a.xfa_zero->empty()) return 0;
  tylinklist::linklist_store& list = *a.xdw.list;
  const mme::XfaZeroColumns& z = *a.xfa_zero;
  for (const mme::XfaZeroEquation& e : z.eqs) {
    if (e.eq < 2 || e.eq > a.factor.store->n || list(e.eq).column == 0) continue;
    for (int32_t k = 1; k <= a.nwv; ++k) a.w(k) = 0.0;
    for (int32_t c = e.eq; c > 0; c = list(c).next) {
      const int32_t col = list(c).column;
      if (col >= 1 && col <= a.nwv) a.w(col) += list(c).value;
    }
    list(e.eq) = tylinklist::linklist_cell();
    const mme::XfaZeroTerm& t = z.terms[static_cast<std::size_t>(e.term - 1)];
    for (int32_t f = 1; f <= t.m; ++f) {
      const int64_t li = t.lambda_index(e.trait, f);
      if (li < 1 || li > a.gamma.size()) continue;
      if (!ListRows(a).add(t.factor_eq(f, e.level), a.gamma(li), a.w.data())) return a.fault;
    }
  }
  return 0;
}

namespace {

// Equations times working variables up to which the rows are held densely.
constexpr int64_t kDenseRowsMax = int64_t{1} << 24;

// The back-solve proper over either form of the rows, from the last position to the second.
template <class Rows>
void absorb_rows(AiMatrix& a, Rows& rows) {
  mme::Store& st = *a.factor.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n), nwv = a.nwv;
  // Dense columns of a row are named as they were when the row was eliminated: sig maps them to
  // positions. Rows above the dense block saw no exchange yet; going down, each dense row sees
  // the exchanges below it only.
  auto partner = [&](int32_t i) {
    if (a.factor.exchanges <= 0 || !a.factor.partners.in_range(i)) return 0;
    const int32_t j = a.factor.partners.second(i);
    return (j >= 2 && j < i) ? j : 0;
  };
  for (int32_t k = 1; k <= nd; ++k) a.sig(k) = k;
  for (int32_t i = 2; i <= nd; ++i)
    if (const int32_t j = partner(i); j > 0) std::swap(a.sig(i), a.sig(j));
  auto target = [&](int32_t c) { return c <= nd ? a.sig(c) : c; };
  const int32_t limit = chain_limit(n, nwv);
  int32_t upper = n + 1;
  a.block_count = 0;
  a.split_chains = 0;
  double* w = a.w.data();

  for (int32_t i = n; i >= 2; --i) {
    if (i <= nd) {
      if (const int32_t j = partner(i); j > 0) std::swap(a.sig(i), a.sig(j));
    }
    const double d = a.factor.pivots(i);
    if (i >= upper || d == 0.0 || !rows.started(i)) continue;
    if (!rows.room()) return;
    if (a.blocks && block_starts(a, i)) {
      upper = absorb_chain(a, rows, i, limit, View1<const int32_t>(a.sig.data(), a.sig.size()));
      a.block_count += 1;
      if (a.ctx->einfo.fatal || a.fault != 0) return;
      continue;
    }
    if (a.ctx->einfo.fatal) return;
    for (int32_t k = 1; k <= nwv; ++k) a.w(k) = 0.0;
    rows.gather(i, w);
    subtract_pivot_row(a, nwv, d);
    if (i > nd) {
      const int64_t f = a.factor.ends(i), lo = a.factor.ends(i - 1);
      if (f == 0 || st.links.col(f) == 0 || lo + 2 > f) continue;
      for (int64_t c = f; c >= lo + 2; --c) {
        const int32_t col = st.links.col(c);
        const int32_t row = col >= 1 && col <= n ? target(col) : 0;
        if (row >= 1 && !rows.add(row, -st.vals(c), w)) return;
        if (col >= i) break;
      }
    } else {
      for (int32_t j = 2; j <= i - 1; ++j) {
        const double v = st.d(i, j);
        if (v != 0.0 && !rows.add(a.sig(j), -v, w)) return;
      }
    }
  }
}

// The list's rows (by position) copied densely; false when they are too many or the memory is
// not there.
bool dense_copy(AiMatrix& a, lumexa::WorkingVariableRows& buf) {
  const tylinklist::linklist_store& list = *a.xdw.list;
  const int32_t n = a.factor.store->n, nwv = a.nwv;
  const int64_t need = static_cast<int64_t>(n) * nwv;
  if (!a.dense_rows || a.reabsorption > 0 || nwv < 1 || need > kDenseRowsMax || list.ubound() < n) return false;
  try {
    if (buf.values.size() < static_cast<std::size_t>(need)) buf.values.resize(static_cast<std::size_t>(need));
    if (buf.started.size() < static_cast<std::size_t>(n)) buf.started.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    buf = lumexa::WorkingVariableRows();
    return false;
  }
  std::fill(buf.values.begin(), buf.values.begin() + need, 0.0);
  const ListRows rows(a);
  for (int32_t e = 1; e <= n; ++e) {
    const bool started = rows.started(e);
    buf.started[static_cast<std::size_t>(e - 1)] = started ? 1 : 0;
    if (started) rows.gather(e, buf.values.data() + static_cast<int64_t>(e - 1) * nwv);
  }
  return true;
}

}  // namespace

int32_t w6vwva_ai(AiMatrix& a) {
  if (w6vwvb(a) != 0) return a.fault;
  mme::Store& st = *a.factor.store;
  tylinklist::linklist_store& list = *a.xdw.list;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n), nwv = a.nwv;
  if (a.diagnostic && n < 90) w6vwvd(list, 2, n);
  reorder_heads(a);
  for (int32_t e = 2; e <= n; ++e)
    if (list(e).column == 0 && a.factor.pivots(e) != 0.0) list(e).column = 1;

  lumexa::WorkingVariableRows own;
  lumexa::WorkingVariableRows& buf = a.kept_rows != nullptr ? *a.kept_rows : own;
  if (dense_copy(a, buf)) {
    DenseRows rows{buf.values.data(), buf.started.data(), nwv};
    a.split = a.blocks && prepare_chain_split(a, buf, chain_limit(n, nwv)) ? &buf : nullptr;
    absorb_rows(a, rows);
    a.split = nullptr;
  } else {
    ListRows rows(a);
    absorb_rows(a, rows);
  }
  if (a.ctx->einfo.fatal || a.fault != 0) return a.fault;
  if (a.diagnostic && a.block_count > 0) lumexa::diagnostic_output() << a.block_count << " AIWVA WV absorb blocks\n";
  // The dense re-absorption needs the room of its packed matrix in the list; it is not formed, as
  // nothing reads its result, but a request the list cannot hold is withdrawn.
  if (a.reabsorption > 0) {
    const int64_t s = static_cast<int64_t>(nwv + nd) * (nwv + nd + 1) / 2;
    if (*a.xdw.allocated < *a.xdw.inuse + s) a.reabsorption = 0;
  }
  if (a.diagnostic && nwv > 10) w6vtme(a.ctx->timecall, a.unit, "AI formed");
  return a.fault;
}

}  // namespace ai
