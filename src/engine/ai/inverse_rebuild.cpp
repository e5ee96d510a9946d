#include <algorithm>
#include <climits>
#include <cstddef>
#include <ostream>
#include <utility>
#include <vector>

#include "engine/ai/inverse_passes.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/numerics/sorting.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/text/diagnostic_output.h"

namespace ai {

namespace {

using lumexa::View1;

// Most runs the rebuild is split into: each holds two counts per equation.
constexpr int32_t kMaxRuns = 16;

// Each cell of factor row k as (the row's equation, the cell's equation, its value), a singular
// equation's cells holding 0.
template <class Cell>
void factor_row_cells(InverseElements& x, View1<const int32_t> sig, int32_t k, Cell&& cell) {
  mme::Store& st = *x.factor.store;
  auto singular = [&](int32_t e) { return x.factor.order.first(e) < 0; };
  const int32_t o = x.factor.order.second(k);
  const bool o_sing = singular(o);
  for (int64_t c = x.factor.ends(k - 1) + 1; c <= x.factor.ends(k); ++c) {
    const int32_t col = st.links.col(c);
    const int32_t oc = x.factor.order.second(col <= st.ndense ? sig(col) : col);
    cell(o, oc, o_sing || singular(oc) ? 0.0 : st.vals(c));
  }
}

// Ci on the factor's pattern into compacted rows of the order of assembly, as the linked rebuild
// leaves them, in three linear passes: count, bucket by column (in the free cells below the
// factor), then deal each column's bucket out to its rows, which leaves every row's columns
// rising as the position falls. 0 done, 1 fault, -1 when the store or the order is outside what
// these passes assume (the caller then takes the linked rebuild, which reports such stores).
// The rebuilt rows' heads, each a started row of its first cell, and the check that every row's
// lowest cell holds its diagonal. 0 done, 1 fault.
int32_t finish_rows(InverseElements& x, int64_t cells) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  for (int32_t e = nd + 1; e <= n; ++e) {
    const int64_t h = st.head(e);
    st.links.set(h, st.links.col(x.factor.ends(e)), 0);
    st.vals(h) = st.vals(x.factor.ends(e));
  }
  st.count = cells;
  for (int32_t e = n; e >= nd + 1; --e) {
    const double d = st.vals(x.factor.ends(e - 1) + 1);
    if (d != x.factor.pivots(e)) {
      if (x.diagnostic) {
        lumexa::diagnostic_output() << " Error in W6VWVI " << -e << ' ' << d << ' ' << x.factor.pivots(e) << '\n';
        lookat(st, View1<const int64_t>(x.factor.ends.data(), x.factor.ends.size()), e);
      }
      if (e != 2) return 1;
    }
  }
  return 0;
}

int32_t rebuild_in_runs(InverseElements& x, View1<const int32_t> sig, int32_t pieces);

int32_t rebuild_by_columns(InverseElements& x, View1<const int32_t> sig) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  if (x.iwork.size() < 3 * static_cast<int64_t>(n) || x.ibuf.size() < n) return -1;
  // Each cell is read and written three times at places far apart, so the passes wait on memory,
  // which more threads share rather than divide: 8 runs took about as long as one pass at 0.2,
  // 0.9 and 19 million cells. A cell counts one unit, so only the largest factors are split.
  const int64_t factor_cells = x.factor.ends(n) - x.factor.ends(nd);
  const int32_t pieces = std::min({thread_team::for_work(x.threads, factor_cells, x.grain), kMaxRuns, n - nd});
  if (pieces >= 2) return rebuild_in_runs(x, sig, pieces);
  // rows(e): cells of row e (later its next free cell); colfill(j): start of column j's bucket;
  // diag(e): row e met its diagonal.
  View1<int32_t> rows(x.iwork.data() + n, n);
  View1<int32_t> colfill(x.iwork.data() + 2 * static_cast<int64_t>(n), n);
  View1<int32_t> diag(x.ibuf.data(), n);
  for (int32_t e = 1; e <= n; ++e) {
    rows(e) = 0;
    colfill(e) = 0;
    diag(e) = 0;
  }
  // Every sparse position names a distinct sparse equation.
  for (int32_t k = nd + 1; k <= n; ++k) {
    const int32_t e = x.factor.order.second(k);
    if (e <= nd || e > n || diag(e) != 0) return -1;
    diag(e) = -1;
  }
  int64_t cells = 0;
  for (int32_t k = nd + 1; k <= n; ++k) {
    const int32_t o = x.factor.order.second(k);
    for (int64_t c = x.factor.ends(k - 1) + 1; c <= x.factor.ends(k); ++c) {
      const int32_t col = st.links.col(c);
      if (col < 1 || col > n) return -1;
      const int32_t oc = x.factor.order.second(col <= nd ? sig(col) : col);
      if (oc < 1 || oc > n) return -1;
      const int32_t r = std::max(o, oc), j = std::min(o, oc);
      ++rows(r);
      ++colfill(j);
      if (r == j) {
        if (diag(r) > 0) return -1;
        diag(r) = 1;
      }
    }
  }
  // A row without its diagonal still gets one, holding 0.
  for (int32_t e = nd + 1; e <= n; ++e) {
    if (diag(e) < 0) {
      ++rows(e);
      ++colfill(e);
    }
    cells += rows(e);
  }
  const int64_t top = x.factor.ends(n), bottom = top - cells;
  const int64_t first = static_cast<int64_t>(n) - nd + 2;  // above the heads
  if (first + cells > bottom || cells > INT32_MAX) return -1;
  // Column buckets, in ascending columns from cell `first`.
  int64_t at = first;
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t len = colfill(j);
    colfill(j) = static_cast<int32_t>(at - first);
    at += len;
  }
  auto put = [&](int32_t r, int32_t j, double v) {
    const int64_t q = first + colfill(j)++;
    st.links.set_col(q, r);
    st.vals(q) = v;
  };
  for (int32_t k = nd + 1; k <= n; ++k)
    factor_row_cells(x, sig, k, [&](int32_t o, int32_t oc, double v) {
      if (oc < o) put(o, oc, v);
      else put(oc, o, v);
    });
  for (int32_t e = nd + 1; e <= n; ++e)
    if (diag(e) < 0) put(e, e, 0.0);
  // Rows from the old top downwards, the last equation highest.
  int64_t end = top;
  for (int32_t e = n; e >= nd + 1; --e) {
    const int64_t len = rows(e);
    x.factor.ends(e) = end;
    rows(e) = static_cast<int32_t>(end - bottom);
    end -= len;
  }
  x.factor.ends(nd) = bottom;
  // colfill(j) now ends bucket j. The factor has been read whole, so rows may overwrite it.
  int64_t q = first;
  for (int32_t j = 1; j <= n; ++j) {
    for (const int64_t q1 = first + colfill(j); q < q1; ++q) {
      const int32_t r = st.links.col(q);
      const int64_t p = bottom + rows(r)--;
      st.links.set_col(p, j);
      st.vals(p) = st.vals(q);
    }
  }
  return finish_rows(x, cells);
}

// rebuild_by_columns on `pieces` threads, every cell put where the serial passes put it. The
// factor's rows are split into runs of about equal cells; a run counts and buckets its own cells,
// placed in each bucket after those of the runs before it. The buckets are then dealt out in runs
// of columns, each run's cells in a row placed after those of the runs before it.
int32_t rebuild_in_runs(InverseElements& x, View1<const int32_t> sig, int32_t pieces) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  View1<int32_t> diag(x.ibuf.data(), n);
  for (int32_t e = 1; e <= n; ++e) diag(e) = 0;
  for (int32_t k = nd + 1; k <= n; ++k) {
    const int32_t e = x.factor.order.second(k);
    if (e <= nd || e > n || diag(e) != 0) return -1;
    diag(e) = -1;
  }
  const auto width = static_cast<std::size_t>(n) + 1;
  // count(t)[e]: run t's cells in bucket e (then its next place there), later in row e.
  std::vector<int32_t> counts(width * static_cast<std::size_t>(pieces), 0);
  auto count = [&](int32_t t) { return counts.data() + width * static_cast<std::size_t>(t); };
  // Runs of rows: run t holds positions first_row[t] .. first_row[t + 1] - 1.
  std::vector<int32_t> first_row(static_cast<std::size_t>(pieces) + 1, n + 1);
  const int64_t low = x.factor.ends(nd), top = x.factor.ends(n);
  first_row[0] = nd + 1;
  for (int32_t t = 1, k = nd + 1; t < pieces; ++t) {
    const int64_t upto = low + (top - low) * t / pieces;
    while (k <= n && x.factor.ends(k) <= upto) ++k;
    first_row[static_cast<std::size_t>(t)] = std::max(k, first_row[static_cast<std::size_t>(t - 1)]);
  }
  int32_t bad = 0;
#pragma omp parallel for schedule(static, 1) num_threads(thread_team::team(x.threads, pieces)) reduction(| : bad)
  for (int32_t t = 0; t < pieces; ++t) {
    int32_t* ct = count(t);
    for (int32_t k = first_row[static_cast<std::size_t>(t)]; k < first_row[static_cast<std::size_t>(t) + 1] && bad == 0; ++k) {
      const int32_t o = x.factor.order.second(k);
      for (int64_t c = x.factor.ends(k - 1) + 1; c <= x.factor.ends(k); ++c) {
        const int32_t col = st.links.col(c);
        const int32_t oc = col < 1 || col > n ? 0 : x.factor.order.second(col <= nd ? sig(col) : col);
        // A diagonal names the row's own equation, which only this run reaches.
        if (oc < 1 || oc > n || (oc == o && diag(o) > 0)) {
          bad = 1;
          break;
        }
        if (oc == o) diag(o) = 1;
        ++ct[std::min(o, oc)];
      }
    }
  }
  if (bad != 0) return -1;
  // Bucket places, the missing diagonals last in theirs.
  const int64_t first = static_cast<int64_t>(n) - nd + 2;
  int64_t cells = 0;
  for (int32_t j = 1; j <= n; ++j) {
    for (int32_t t = 0; t < pieces; ++t) cells += count(t)[j];
    if (j > nd && diag(j) < 0) ++cells;
  }
  const int64_t bottom = top - cells;
  if (first + cells > bottom || cells > INT32_MAX) return -1;
  std::vector<int64_t> bucket(width + 1, 0);  // bucket j: bucket[j] .. bucket[j + 1] - 1, from `first`
  for (int32_t j = 1, at = 0; j <= n; ++j) {
    bucket[static_cast<std::size_t>(j)] = at;
    for (int32_t t = 0; t < pieces; ++t) {
      const int32_t c = count(t)[j];
      count(t)[j] = at;
      at += c;
    }
    if (j > nd && diag(j) < 0) {
      st.links.set_col(first + at, j);
      st.vals(first + at) = 0.0;
      ++at;
    }
    bucket[static_cast<std::size_t>(j) + 1] = at;
  }
#pragma omp parallel for schedule(static, 1) num_threads(thread_team::team(x.threads, pieces))
  for (int32_t t = 0; t < pieces; ++t) {
    int32_t* ct = count(t);
    for (int32_t k = first_row[static_cast<std::size_t>(t)]; k < first_row[static_cast<std::size_t>(t) + 1]; ++k)
      factor_row_cells(x, sig, k, [&](int32_t o, int32_t oc, double v) {
        const int64_t q = first + ct[std::min(o, oc)]++;
        st.links.set_col(q, std::max(o, oc));
        st.vals(q) = v;
      });
  }
  // Runs of columns of about equal cells; count(t)[r] becomes run t's cells in row r.
  std::vector<int32_t> first_col(static_cast<std::size_t>(pieces) + 1, n + 1);
  first_col[0] = 1;
  for (int32_t t = 1, j = 1; t < pieces; ++t) {
    const int64_t upto = cells * t / pieces;
    while (j <= n && bucket[static_cast<std::size_t>(j) + 1] <= upto) ++j;
    first_col[static_cast<std::size_t>(t)] = std::max(j, first_col[static_cast<std::size_t>(t - 1)]);
  }
  auto column_run = [&](int32_t t, auto&& cell) {
    for (int32_t j = first_col[static_cast<std::size_t>(t)]; j < first_col[static_cast<std::size_t>(t) + 1]; ++j)
      for (int64_t q = bucket[static_cast<std::size_t>(j)]; q < bucket[static_cast<std::size_t>(j) + 1]; ++q)
        cell(j, first + q);
  };
#pragma omp parallel for schedule(static, 1) num_threads(thread_team::team(x.threads, pieces))
  for (int32_t t = 0; t < pieces; ++t) {
    int32_t* ct = count(t);
    std::fill(ct, ct + width, 0);
    column_run(t, [&](int32_t, int64_t q) { ++ct[st.links.col(q)]; });
  }
  // Rows from the old top downwards, the last equation highest; each run fills its part of a
  // row downwards from where the runs before it stopped.
  int64_t end = top;
  for (int32_t e = n; e >= nd + 1; --e) {
    x.factor.ends(e) = end;
    int64_t at = end - bottom;
    for (int32_t t = 0; t < pieces; ++t) {
      const int32_t c = count(t)[e];
      count(t)[e] = static_cast<int32_t>(at);
      at -= c;
    }
    end = bottom + at;
  }
  x.factor.ends(nd) = bottom;
  // The factor has been read whole, so rows may overwrite it.
#pragma omp parallel for schedule(static, 1) num_threads(thread_team::team(x.threads, pieces))
  for (int32_t t = 0; t < pieces; ++t) {
    int32_t* ct = count(t);
    column_run(t, [&](int32_t j, int64_t q) {
      const int64_t p = bottom + ct[st.links.col(q)]--;
      st.links.set_col(p, j);
      st.vals(p) = st.vals(q);
    });
  }
  return finish_rows(x, cells);
}

void swap_dense_equations(mme::Store& st, int32_t a, int32_t b) {
  const int32_t nd = st.ndense;
  for (int32_t k = 1; k <= nd; ++k) {
    if (k == a || k == b) continue;
    std::swap(dz(st, a, k), dz(st, b, k));
  }
  std::swap(st.d(a, a), st.d(b, b));
}

}  // namespace

void lookat(const mme::Store& st, View1<const int64_t> ends, int32_t e) {
  auto& out = lumexa::diagnostic_output();
  for (int32_t r = e - 1; r <= e + 1; ++r) {
    if (r < 1 || r > ends.size()) continue;
    const int64_t end = ends(r);
    out << " CheckWVI " << r << ' ' << end;
    for (int64_t c = end - 1; c <= end + 1; ++c) {
      if (c >= 1 && c <= st.room()) out << ' ' << st.links.col(c) << ' ' << st.vals(c);
    }
    out << '\n';
  }
}

int32_t w6vwvi(InverseElements& x, View1<const int32_t> sig) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  int32_t fault = 0;
  if (n <= nd) {
    st.count = n - nd;
  } else if (const int32_t quick = rebuild_by_columns(x, sig); quick >= 0) {
    if (quick == 1) return 1;
  } else {
    View1<int32_t> ivmap(x.iwork.data() + n, n);
    View1<int32_t> cursor(x.iwork.data() + 2 * static_cast<int64_t>(n), n);
    const int64_t factor_low = x.factor.ends(nd);  // cells above it hold the factor until step 5
    st.count = n - nd;
    for (int32_t k = nd + 1; k <= n; ++k) {
      const int32_t e = x.factor.order.second(k);
      if (e <= nd || e > n) return 1;
      ivmap(e) = k;
      const int64_t h = st.head(k);
      st.links.set(h, k, 0);
      st.vals(h) = 0.0;
      cursor(k) = static_cast<int32_t>(h);
    }
    auto singular = [&](int32_t e) { return e >= 1 && e <= n && x.factor.order.first(e) < 0; };
    // w6vlli may take one new cell: it must stay below the factor still to be read.
    auto add = [&](int32_t& cur, int32_t column, double v) {
      if (st.count >= factor_low) return 1;
      return mme::w6vlli(st.vals, st.links, st.count, cur, column, v) == 0 ? 0 : 1;
    };
    for (int32_t o = nd + 1; o <= n; ++o) {
      const int32_t k = ivmap(o);
      const bool o_sing = singular(o);
      int32_t nset = 0;
      for (int64_t c = x.factor.ends(k); c >= x.factor.ends(k - 1) + 1; --c) {
        int32_t col = st.links.col(c);
        if (col < 1) col = 1;
        if (col > n) return 1;
        const int32_t oc = x.factor.order.second(col <= nd ? sig(col) : col);
        double v = st.vals(c);
        if (o_sing || singular(oc)) v = 0.0;
        if (oc < o) {
          if (2 * (nset + 1) > x.ibuf.size()) return 1;
          ++nset;
          x.ibuf(nset) = oc;
          x.rbuf(nset) = v;
        } else {
          if (oc > n) return 1;
          if (add(cursor(oc), o, v) != 0) return 1;
        }
      }
      int32_t* idx = &x.ibuf(nset + 1);
      if (nset >= 2) sortix(nset, &x.ibuf(1), idx);
      else if (nset == 1) idx[0] = 1;
      int32_t cur = static_cast<int32_t>(st.head(o));
      for (int32_t t = 0; t < nset; ++t) {
        const int32_t s = idx[t];
        if (add(cur, x.ibuf(s), x.rbuf(s)) != 0) return 1;
      }
    }
    int64_t free_pos = x.factor.ends(n);
    int64_t last = st.count;
    for (int32_t e = n; e >= nd + 1; --e) {
      int64_t old_free = 0;
      const double diag = mme::w6vxil(st.vals, st.links, last, free_pos, nd, n, old_free, e, x.diagnostic, fault);
      x.factor.ends(e) = old_free;
      if (fault > 0) return 1;
      if (diag != x.factor.pivots(e)) {
        if (x.diagnostic) {
          lumexa::diagnostic_output() << " Error in W6VWVI " << -e << ' ' << diag << ' ' << x.factor.pivots(e) << '\n';
          lookat(st, View1<const int64_t>(x.factor.ends.data(), x.factor.ends.size()), e);
        }
        if (e != 2) return 1;
      }
    }
    x.factor.ends(nd) = free_pos;
  }
  // The dense block back into the order of assembly, whatever the chain of exchanges.
  if (x.factor.exchanges > 0 && nd >= 2) {
    View1<int32_t> lab(x.iwork.data(), nd);
    for (int32_t p = 1; p <= nd; ++p) lab(p) = x.factor.order.second(p);
    for (int32_t p = nd; p >= 2; --p) {
      while (lab(p) != p) {
        const int32_t e = lab(p);
        if (e < 1 || e > nd) return 1;
        swap_dense_equations(st, p, e);
        std::swap(lab(p), lab(e));
      }
    }
  }
  return 0;
}

}  // namespace ai
