#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/ai/inverse_node_kernel.h"
#include "engine/ai/inverse_passes.h"
#include "engine/ai/inverse_subtrees.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/numerics/node_product.h"
#include "engine/model/numerics/thread_team.h"

namespace ai {

namespace {

using lumexa::View1;

// Single-precision 1e-10: a diagonal below it relative to its inverse pivot is cancellation noise.
constexpr double kRelZero = 1.0000000133514320e-10;

// Bytes per equation the node buffers leave free for the rebuild's counts (an integer per run of
// rows, up to 24, and a bucket end per equation).
constexpr int64_t kHeadroomPerEquation = 128;

// Largest share of zeros in a node's dense block of factor rows.
constexpr double kRelaxZeros = 0.25;

// Work units of one element of Y cut from the last node's block.
constexpr int64_t kCutCost = 4;

// Z(c, c2), c >= c2, two columns of a sparse row; dense columns are named by their places before
// the dense exchanges. Sparse rows are read by a merge walk kept in `pos`, which only moves down
// (rising columns). Rows whose cells do not hold Ci (formed(c) == 0) give 0.
struct PairReader {
  mme::Store& st;
  View1<int64_t> ends;
  View1<const int32_t> sig;
  View1<const int32_t> formed;
  int32_t nd;
  double dense(int32_t c, int32_t c2) const { return dz(st, sig(c), sig(c2)); }
  // Starts the walk of column c's row.
  int64_t start(int32_t c) const { return c > nd ? ends(c) : 0; }
  double get(int32_t c, int32_t c2, int64_t& pos) const {
    if (c <= nd) return dz(st, sig(c), sig(c2));
    if (formed(c) == 0) return 0.0;
    const int64_t lo = ends(c - 1) + 1;
    pos = mme::seek_column_down(st.links, pos, lo, c2);
    if (pos >= lo && st.links.col(pos) == c2) return st.vals(pos);
    return 0.0;
  }
};

// Second pass, one sparse row i (cells lo..top, the top column-1 cell already excluded): the cells'
// values become Z(i, c_m); returns z for the diagonal.
double sparse_row(InverseElements& x, const PairReader& rd, int32_t i, int64_t lo, int64_t top) {
  mme::Store& st = *x.factor.store;
  const double d = x.factor.pivots(i);
  const int64_t len = top - lo + 1;
  View1<double> w = x.w;
  auto wv = [&](int64_t m) -> double& { return w(m + 1); };
  auto col = [&](int64_t m) { return st.links.col(lo + m); };
  // Cells naming no earlier equation (only in a row the absorber left inconsistent) take no part.
  auto usable = [&](int64_t m) { return col(m) >= 2 && col(m) < i; };
  for (int64_t m = 0; m < len; ++m) wv(m) = st.vals(lo + m) * d;
  for (int64_t m = 1; m < len; ++m) {
    if (!usable(m)) {
      wv(m) = 0.0;
      st.vals(lo + m) = 0.0;
      continue;
    }
    const int32_t c = col(m);
    st.vals(lo + m) = x.factor.pivots(c <= rd.nd ? rd.sig(c) : c) * wv(m);
  }
  // Pairs m < m' (the diagonal pair m' = m is the starting value with its sign turned): cell m
  // loses w_m' Z(c_m, c_m'), cell m' loses w_m Z(c_m, c_m').
  auto pairs_of = [&](int64_t m, auto&& sub) {
    if (!usable(m)) return;
    const int32_t c = col(m);
    if (c > rd.nd) {
      // rd.get with its tests on row c taken out of the walk.
      if (rd.formed(c) == 0) return;
      const int64_t rlo = rd.ends(c - 1) + 1;
      int64_t pos = rd.ends(c);
      for (int64_t mp = len - 1; mp > m; --mp) {
        if (!usable(mp)) continue;
        const int32_t c2 = col(mp);
        pos = mme::seek_column_down(st.links, pos, rlo, c2);
        if (pos < rlo || st.links.col(pos) != c2) continue;
        const double z = st.vals(pos);
        if (z == 0.0) continue;
        sub(m, wv(mp) * z);
        sub(mp, wv(m) * z);
      }
      return;
    }
    int64_t pos = rd.start(c);
    for (int64_t mp = len - 1; mp > m; --mp) {
      if (!usable(mp)) continue;
      const double z = rd.get(c, col(mp), pos);
      if (z == 0.0) continue;
      sub(m, wv(mp) * z);
      sub(mp, wv(m) * z);
    }
  };
  // Each pair reads a cell of the earlier row by a walk down it.
  const int64_t pairs = len * len / 2 * thread_team::kWalkCost;
  const int64_t pieces =
      std::min<int64_t>({thread_team::for_work(x.threads, pairs, x.grain), 24, len / 10, x.work.cols()});
  for (int64_t m = 1; m < len; ++m) st.vals(lo + m) = -st.vals(lo + m);
  if (pieces < 2) {
    for (int64_t m = 1; m < len; ++m) {
      // Each m walks another row from its top: ask for that of a later m first.
      const int64_t ahead = m + mme::kPrefetchRows;
      if (ahead < len && usable(ahead) && col(ahead) > rd.nd)
        mme::prefetch_cell(st.vals, st.links, x.factor.ends(col(ahead)));
      pairs_of(m, [&](int64_t k, double v) { st.vals(lo + k) -= v; });
    }
  } else {
#pragma omp parallel for schedule(static) num_threads(thread_team::team(x.threads, pieces))
    for (int64_t p = 1; p <= pieces; ++p) {
      double* colp = &x.work(1, p);  // colp[k] = amount for cell k
      for (int64_t k = 0; k < len; ++k) colp[k] = 0.0;
      for (int64_t m = p; m < len; m += pieces) pairs_of(m, [&](int64_t k, double v) { colp[k] -= v; });
    }
    for (int64_t p = 1; p <= pieces; ++p)
      for (int64_t k = 1; k < len; ++k) st.vals(lo + k) += x.work(k + 1, p);
  }
  double s = 0.0;
  for (int64_t m = 1; m < len; ++m) s += wv(m) * st.vals(lo + m);
  double z = d - s;
  if (std::fabs(z / d) < kRelZero) z = 0.0;
  return z;
}

// A factor row a node may hold: the diagonal cell first, the column-1 cell last, some column
// between them, and a pivot.
bool node_row(const InverseElements& x, int32_t r) {
  const mme::Store& st = *x.factor.store;
  const int64_t rlo = x.factor.ends(r - 1) + 1, rtop = x.factor.ends(r);
  return x.factor.pivots(r) != 0.0 && rtop - rlo >= 2 && st.links.col(rtop) == 1 && st.links.col(rlo) == r;
}

// next(p): the child of sparse row p in the elimination tree (the row whose first column after
// the diagonal is p) with the longest row, 0 for none. A node follows these links upwards from
// its first row, so it is the path of the tree that carries the most cells.
void heaviest_children(const InverseElements& x, View1<int32_t> next) {
  const mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  for (int32_t r = nd + 1; r <= n; ++r) next(r) = 0;
  for (int32_t r = nd + 1; r <= n; ++r) {
    if (!node_row(x, r)) continue;
    const int32_t p = st.links.col(x.factor.ends(r - 1) + 2);
    if (p <= nd || p >= r) continue;
    const int32_t c = next(p);
    if (c == 0 || x.factor.ends(r) - x.factor.ends(r - 1) > x.factor.ends(c) - x.factor.ends(c - 1)) next(p) = r;
  }
}

// The rows of the node that starts at row i (cells lo..top, the column-1 cell excluded) into
// nk.rows; their number, 1 when there is none. Row r joins through next() from the node's last
// row, its parent: its other columns then lie among the node's rows J and S, the columns of row
// i. The node's block is held dense over J and S; r joins while that block stays mostly cells of
// the factor (the zeros cost flops; a row alone costs one read of a long row per pair of cells).
// Leaves slot() marking S by 1..s and J by -1..-k.
int32_t node_rows(const InverseElements& x, NodeKernel& nk, View1<int32_t> slot, View1<const int32_t> next, int32_t i,
                  int64_t lo, int64_t top) {
  const mme::Store& st = *x.factor.store;
  const int64_t len = top - lo + 1, s = len - 1;
  if (s < NodeKernel::kMinWidth || s * s > nk.max_square || next(i) == 0) return 1;
  int32_t last = i;
  for (int64_t m = 1; m < len; ++m) {
    const int32_t c = st.links.col(lo + m);
    if (c < 2 || c >= last) {
      for (int64_t q = 1; q < m; ++q) slot(st.links.col(lo + q)) = 0;
      return 1;
    }
    slot(c) = static_cast<int32_t>(m);
    last = c;
  }
  nk.rows.clear();
  nk.rows.push_back(i);
  slot(i) = -1;
  int64_t zeros = 0, cells = s;
  for (int32_t r = next(i); r != 0 && static_cast<int32_t>(nk.rows.size()) < NodeKernel::kMaxRows; r = next(r)) {
    const auto t = static_cast<int64_t>(nk.rows.size());
    const int64_t rlo = x.factor.ends(r - 1) + 1, rtop = x.factor.ends(r);
    // Columns falling, each in J before r or in S.
    bool fits = true;
    int32_t prev = r;
    for (int64_t p = rlo + 1; p < rtop && fits; ++p) {
      const int32_t c = st.links.col(p);
      fits = c < prev && (c >= i ? slot(c) < 0 : c >= 2 && slot(c) > 0);
      prev = c;
    }
    const int64_t full = t + s, held = rtop - rlo - 1;
    if (!fits || kRelaxZeros * static_cast<double>(cells + full) < static_cast<double>(zeros + full - held)) break;
    zeros += full - held;
    cells += full;
    nk.rows.push_back(r);
    slot(r) = static_cast<int32_t>(-t - 1);
  }
  const auto k = static_cast<int32_t>(nk.rows.size());
  if (k < 2) {
    for (int64_t m = 1; m < len; ++m) slot(st.links.col(lo + m)) = 0;
    slot(i) = 0;
  }
  return k;
}

// P = W Z(S, S) for a node whose Z(S, S) is not held whole: panels of nk.panel columns of it,
// both triangles, each gathered from the rows of S and multiplied alone. Element (a, b) of a
// panel comes from the row of the earlier column of the two, so a panel needs the rows of S up to
// its last column, and each element has one writer. Every element of P is the same sum as from
// the whole block.
void panel_product(InverseElements& x, const PairReader& rd, NodeKernel& nk, View1<int32_t> slot, int64_t s,
                   bool reference, bool split) {
  mme::Store& st = *x.factor.store;
  const auto k = static_cast<int32_t>(nk.rows.size());
  const int32_t* cols = nk.cols.data();
  double* y = nk.y.data();
  const int all = std::max(x.threads, 1);
  for (int64_t j0 = 0; j0 < s; j0 += nk.panel) {
    const int64_t j1 = std::min(s, j0 + nk.panel);
    // Walker a writes column a of the panel below the diagonal (a in the panel) and row a right of
    // it.
#pragma omp parallel for schedule(dynamic, 16) num_threads(all) if (split)
    for (int64_t a = 0; a < j1; ++a) {
      const bool own = a >= j0;
      double* ya = y + (a - j0) * s;  // column a of the panel, when it has one
      const int64_t b0 = std::max(j0, a + 1);
      auto put = [&](int64_t b, double v) {
        if (own) ya[b] = v;
        if (b >= b0 && b < j1) y[a + (b - j0) * s] = v;
      };
      const int32_t c = cols[a];
      if (own) {
        ya[a] = x.factor.pivots(c <= rd.nd ? rd.sig(c) : c);
        std::fill(ya + a + 1, ya + s, 0.0);
      }
      for (int64_t b = b0; b < j1; ++b) y[a + (b - j0) * s] = 0.0;
      if (c <= rd.nd) {
        for (int64_t b = a + 1; b < s; ++b) put(b, rd.dense(c, cols[b]));
        continue;
      }
      if (rd.formed(c) == 0) continue;
      for (int64_t p = x.factor.ends(c); p > x.factor.ends(c - 1) + 1; --p) {
        const int32_t c2 = st.links.col(p);
        if (c2 < 2 || c2 >= c) continue;
        const int64_t b = slot(c2) - 1;
        if (b > a) put(b, st.vals(p));
      }
    }
    const auto width = static_cast<int32_t>(j1 - j0), s32 = static_cast<int32_t>(s);
    double* pj = nk.p.data() + j0 * k;
    if (reference) lumexa::node_product_shared(x.threads, x.grain, k, width, s32, nk.w.data(), k, y, 1, s, pj, k);
    else
      wrp_dgemm(*x.ctx, 'N', 'N', k, width, s32, 1.0, nk.w.data(), k, y, s32, 0.0, pj, k);
  }
}

// The most rows and the most columns of the nodes the pass will form: a run of its choices
// that forms none. Leaves slot and formed clear.
std::pair<int32_t, int64_t> largest_node(const InverseElements& x, NodeKernel& nk, View1<int32_t> slot,
                                         View1<const int32_t> next, View1<int32_t> formed) {
  const mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  int32_t most_rows = 0;
  int64_t most_cols = 0;
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int64_t lo = x.factor.ends(i - 1) + 1, top = x.factor.ends(i) - 1;
    if (formed(i) != 0 || top < lo || st.links.col(top + 1) != 1 || x.factor.pivots(i) == 0.0) continue;
    const int32_t k = node_rows(x, nk, slot, next, i, lo, top);
    if (k < 2) continue;
    most_rows = std::max(most_rows, k);
    most_cols = std::max(most_cols, top - lo);
    for (int64_t m = lo + 1; m <= top; ++m) slot(st.links.col(m)) = 0;
    for (const int32_t r : nk.rows) {
      slot(r) = 0;
      formed(r) = 1;
    }
  }
  for (int32_t i = nd + 1; i <= n; ++i) formed(i) = 0;
  return {most_rows, most_cols};
}

// Forms the k rows of the node from row i (cells lo..top as for node_rows) by the recursion of
// the generic row. With J the node's own columns, w the scaled factor rows:
//   Z(J, S) = -(w(J, S) Z(S, S) + w(J, J) Z(J, S)), solved row by row down the node;
//   Z(r, j) = -(Z(j, S) w(r, S)' + Z(j, J) w(r, J)'), j < r in J;
//   Z(r, r) = d_r - w(r, .) Z(r, .)'.
void node_pass(InverseElements& x, const PairReader& rd, NodeKernel& nk, View1<int32_t> slot, View1<int32_t> formed,
               int64_t lo, int64_t top) {
  mme::Store& st = *x.factor.store;
  const int64_t s = top - lo;
  const auto k = static_cast<int32_t>(nk.rows.size());
  const int32_t* rows = nk.rows.data();
  int32_t* cols = nk.cols.data();
  for (int64_t q = 0; q < s; ++q) cols[q] = st.links.col(lo + 1 + q);
  // Y = Z(S, S), column-major: the lower triangle column by column, then mirrored in tiles. When
  // the last node's block covers S (this node hangs from the last one), Y is cut from it;
  // otherwise it is gathered from the rows of S (absent elements, and rows that hold no Ci, are 0).
  double* y = nk.y.data();
  const int32_t* place_of = nk.b.last_place.data();
  const bool whole = nk.panel >= s;  // else Y is formed a panel at a time by panel_product
  bool cut = whole && nk.last_k > 0 && (!nk.parent_only || place_of[cols[0]] < 0);
  for (int64_t q = 0; q < s && cut; ++q) cut = place_of[cols[q]] != 0;
  // Every column, tile and block below is written by one thread only, and each element is summed
  // in the same order whatever the split: results do not depend on the thread count.
  // Teams sized by the work of each step: Y's s^2 / 2 cells, the product's k s^2 multiply-adds (in
  // blocks) and the solves' k^2 s / 2.
  const auto team = [&](int64_t work) {
    const auto most = static_cast<int>(std::max<int64_t>(1, s / 8));
    return std::min({thread_team::for_work(x.threads, work, x.grain), 24, most});
  };
  // A gathered column walks the whole of its row, every cell a look-up of its slot, and the rows
  // of S reach far below S; a cut cell is a branch on the signs of two places that mispredicts,
  // read across the last block's columns. The rows' fill and write-back walk each node row once.
  int64_t gather = s * s / 2 * kCutCost;
  if (!cut) {
    gather = 0;
    for (int64_t q = 0; q < s; ++q)
      if (cols[q] > rd.nd) gather += x.factor.ends(cols[q]) - x.factor.ends(cols[q] - 1);
    gather = std::max(gather, s * s / 2) * thread_team::kWalkCost;
  }
  const int ny = team(gather), nt = team(k * s * s / lumexa::kMaddsPerUnit),
            ns = team(int64_t{k} * k * s / 2), nw = std::min(team(k * s * thread_team::kWalkCost), k);
  // Regions start with every thread (thread_team::team); ny, ns and nw only decide whether to split.
  const int all = std::max(x.threads, 1);
  // A node at the top of a large factor takes long: the calling thread looks for an interrupt
  // between the columns Y is gathered by and between the steps, every thread leaves the rest of
  // a gather once it has seen one, and an interrupted node is left unfinished.
  lumexa::InterruptPoller* const watch = x.ctx != nullptr ? &x.ctx->interrupt : nullptr;
  if (cut) {
    const int64_t k1 = nk.last_k, s1 = nk.last_s;
    const double *y1 = nk.b.last_y.data(), *zs1 = nk.b.last_zs.data(), *zj1 = nk.b.last_zj.data();
    // Each column's place looked up once, not once per pair.
    int32_t* place_in_last = nk.b.cut.data();
    for (int64_t q = 0; q < s; ++q) place_in_last[q] = place_of[cols[q]];
    // Element (a, b) of the last block by places: both columns in y1 (its lower triangle), both
    // rows in zj1, else zs1.
    auto last_at = [&](int64_t pa, int64_t pb) {
      if (pa > 0)
        return pb > 0 ? y1[(std::min(pa, pb) - 1) * s1 + std::max(pa, pb) - 1] : zs1[(-pb - 1) + (pa - 1) * k1];
      return pb > 0 ? zs1[(-pa - 1) + (pb - 1) * k1] : zj1[(-pa - 1) + (-pb - 1) * k1];
    };
#pragma omp parallel for schedule(dynamic, 16) num_threads(all) if (ny > 1)
    for (int64_t a = 0; a < s; ++a) {
      if (lumexa::stopped(watch) || (omp_get_thread_num() == 0 && lumexa::interrupted(watch, s * kCutCost))) continue;
      double* ya = y + a * s;
      const int32_t c = cols[a];
      const int64_t pa = place_in_last[a];
      ya[a] = x.factor.pivots(c <= rd.nd ? rd.sig(c) : c);
      for (int64_t b = a + 1; b < s; ++b) ya[b] = last_at(pa, place_in_last[b]);
    }
  } else if (whole) {
#pragma omp parallel for schedule(dynamic, 16) num_threads(all) if (ny > 1)
  for (int64_t a = 0; a < s; ++a) {
    if (lumexa::stopped(watch) || (omp_get_thread_num() == 0 && lumexa::interrupted(watch, s))) continue;
    double* ya = y + a * s;
    std::fill(ya + a + 1, ya + s, 0.0);
    const int32_t c = cols[a];
    ya[a] = x.factor.pivots(c <= rd.nd ? rd.sig(c) : c);
    if (c <= rd.nd) {
      for (int64_t b = a + 1; b < s; ++b) ya[b] = rd.dense(c, cols[b]);
      continue;
    }
    if (rd.formed(c) == 0) continue;
    for (int64_t p = x.factor.ends(c); p > x.factor.ends(c - 1) + 1; --p) {
      const int32_t c2 = st.links.col(p);
      if (c2 < 2 || c2 >= c) continue;
      const int64_t b = slot(c2) - 1;
      if (b > a) ya[b] = st.vals(p);
    }
  }
  }
  if (lumexa::interrupted(watch, gather)) return;
  // With the reference BLAS chosen the products are formed by node_product, which sums as the
  // reference routine does, and reads Y's lower triangle alone; OpenBLAS needs Y whole.
  const bool reference = use_van_version(*x.ctx, "dgemm");
  // Tiles small enough that the lines they read and write all stay in the first-level cache; each
  // column of a tile written in one run.
  constexpr int64_t kTile = 32;
#pragma omp parallel for schedule(dynamic, 1) num_threads(all) if (ny > 1 && !reference && whole)
  for (int64_t a0 = reference || !whole ? s : 0; a0 < s; a0 += kTile)
    for (int64_t b0 = a0; b0 < s; b0 += kTile)
      for (int64_t b = std::max(b0, a0 + 1); b < std::min(s, b0 + kTile); ++b) {
        double* yb = y + b * s;
        for (int64_t a = a0; a < std::min(b, a0 + kTile); ++a) yb[a] = y[a * s + b];
      }
  // W(t, q) = w of node row t in column S_q, column-major; wj[u + t k] = w of node row t in the
  // column of node row u < t, by rows, so that the solves below read it in runs.
  double *w = nk.w.data(), *p = nk.p.data(), *zs = nk.zs.data(), *g = nk.g.data(), *wj = nk.wj.data(),
         *zj = nk.zj.data(), *zd = nk.zd.data();
  // A row's cells: its columns in J (from i) and in S (by slot); the columns it lacks hold 0.
  auto place = [&](int32_t t, auto&& cell) {
    const int32_t r = rows[t];
    for (int64_t p = x.factor.ends(r - 1) + 2, p1 = x.factor.ends(r); p < p1; ++p) {
      const int32_t q = slot(st.links.col(p));
      cell(t, q < 0 ? -q - 1 : -1, static_cast<int64_t>(q) - 1, p);
    }
  };
  std::fill(w, w + k * s, 0.0);
  std::fill(wj, wj + k * k, 0.0);
  // Runs of rows: W is by columns, so rows dealt one by one would share its lines.
#pragma omp parallel for schedule(static) num_threads(all) if (nw > 1)
  for (int32_t t = 0; t < k; ++t) {
    const double d = x.factor.pivots(rows[t]);
    place(t, [&](int32_t tt, int32_t u, int64_t q, int64_t p) {
      if (u >= 0) wj[u + tt * k] = st.vals(p) * d;
      else w[tt + q * k] = st.vals(p) * d;
    });
  }
  const auto s32 = static_cast<int32_t>(s);
  // The reference products on the calling thread, or P split over blocks of eight columns, each
  // thread with its own panel. OpenBLAS threads itself.
  if (!whole) {
    panel_product(x, rd, nk, slot, s, reference, ny > 1);
  } else if (nt > 1 && reference) {
    const int64_t chunk = ((s + nt - 1) / nt + 7) / 8 * 8;
#pragma omp parallel for schedule(static) num_threads(thread_team::team(x.threads, nt))
    for (int piece = 0; piece < nt; ++piece) {
      const int64_t q0 = piece * chunk, q1 = std::min(s, q0 + chunk);
      double* panel = nk.b.panels.data() + omp_get_thread_num() * lumexa::node_product_lower_scratch(k, s32);
      if (q1 > q0)
        lumexa::node_product_lower(k, s32, static_cast<int32_t>(q0), static_cast<int32_t>(q1), w, k, y, s, p, k, panel);
    }
  } else if (reference) {
    lumexa::node_product_lower(k, s32, 0, s32, w, k, y, s, p, k, nk.b.panels.data());
  } else {
    wrp_dgemm(*x.ctx, 'N', 'N', k, s32, s32, 1.0, w, k, y, s32, 0.0, p, k);
  }
  // Four columns at a time share each read of wj; every element is the same sum as alone.
  const int64_t s4 = s - s % 4;
#pragma omp parallel for schedule(static) num_threads(all) if (ns > 1)
  for (int64_t q = 0; q < s4; q += 4) {
    const double* pq = p + q * k;
    double* z0 = zs + q * k;
    double *z1 = z0 + k, *z2 = z1 + k, *z3 = z2 + k;
    for (int32_t t = 0; t < k; ++t) {
      double v0 = -pq[t], v1 = -pq[t + k], v2 = -pq[t + 2 * k], v3 = -pq[t + 3 * k];
      const double* wt = wj + static_cast<int64_t>(t) * k;
      for (int32_t u = 0; u < t; ++u) {
        v0 -= wt[u] * z0[u];
        v1 -= wt[u] * z1[u];
        v2 -= wt[u] * z2[u];
        v3 -= wt[u] * z3[u];
      }
      z0[t] = v0;
      z1[t] = v1;
      z2[t] = v2;
      z3[t] = v3;
    }
  }
  for (int64_t q = s4; q < s; ++q) {
    const double* pq = p + q * k;
    double* zq = zs + q * k;
    for (int32_t t = 0; t < k; ++t) {
      double v = -pq[t];
      const double* wt = wj + static_cast<int64_t>(t) * k;
      for (int32_t u = 0; u < t; ++u) v -= wt[u] * zq[u];
      zq[t] = v;
    }
  }
  if (lumexa::interrupted(watch, k * s * s / lumexa::kMaddsPerUnit)) return;
  // G(u, t) = Z(rows[u], S) w(rows[t], S)'.
  if (reference) lumexa::node_product_shared(x.threads, x.grain, k, k, s32, zs, k, w, k, 1, g, k);
  else
    wrp_dgemm(*x.ctx, 'N', 'T', k, k, s32, 1.0, zs, k, w, k, 0.0, g, k);
  // zj: Z(J, J) held whole (both triangles, the diagonal as it is formed).
  for (int32_t t = 0; t < k; ++t) {
    const double* wt = wj + static_cast<int64_t>(t) * k;
    double* zt = zj + static_cast<int64_t>(t) * k;
    for (int32_t u = 0; u < t; ++u) {
      const double* zu = zj + static_cast<int64_t>(u) * k;
      double v = -g[u + t * k];
      for (int32_t u2 = 0; u2 < t; ++u2) v -= zu[u2] * wt[u2];
      zt[u] = v;
    }
    double sum = g[t + t * k];
    for (int32_t u = 0; u < t; ++u) sum += wt[u] * zt[u];
    for (int32_t u = 0; u < t; ++u) zj[t + static_cast<int64_t>(u) * k] = zt[u];
    const double d = x.factor.pivots(rows[t]);
    double z = d - sum;
    if (std::fabs(z / d) < kRelZero) z = 0.0;
    zd[t] = z;
    zt[t] = z;
  }
#pragma omp parallel for schedule(static, 1) num_threads(all) if (nw > 1)
  for (int32_t t = 0; t < k; ++t) {
    const int32_t r = rows[t];
    place(t, [&](int32_t tt, int32_t u, int64_t q, int64_t p) {
      st.vals(p) = u >= 0 ? zj[u + static_cast<int64_t>(tt) * k] : zs[tt + q * k];
    });
    st.vals(x.factor.ends(r - 1) + 1) = zd[t];
    x.factor.pivots(r) = zd[t];
    st.vals(x.factor.ends(r)) = 0.0;
    formed(r) = 1;
  }
  for (int64_t q = 0; q < s; ++q) slot(cols[q]) = 0;
  for (int32_t t = 0; t < k; ++t) slot(rows[t]) = 0;
  if (whole && !nk.short_of_memory) nk.keep_block(k, s);
}
// Row i, or the node it starts (none is started from a row a node has formed); false when the
// node's memory is not there.
bool form_row(InverseElements& x, const PairReader& rd, NodeKernel& nk, View1<int32_t> slot, View1<int32_t> formed,
              View1<const int32_t> next, int32_t i, NodeTally& tally) {
  mme::Store& st = *x.factor.store;
  if (formed(i) != 0) return true;  // formed with a node
  const int64_t lo = x.factor.ends(i - 1) + 1;
  int64_t top = x.factor.ends(i);
  if (top <= lo) return true;
  const int32_t tc = st.links.col(top);
  if (tc == 1) {
    st.vals(top) = 0.0;
    --top;
  } else if (tc == 0) {
    for (int64_t c = lo; c <= top; ++c)
      if (st.links.col(c) == i) {
        x.factor.pivots(i) = st.vals(c);
        return true;
      }
  } else if (st.links.col(lo) == i) {
    x.factor.pivots(i) = st.vals(lo);
    return true;
  }
  if (x.factor.pivots(i) == 0.0) return true;
  if (tc == 1 && x.nodes) {
    const int32_t k = node_rows(x, nk, slot, next, i, lo, top);
    if (k >= 2) {
      if (!nk.reserve(k, top - lo, x.threads)) return false;
      node_pass(x, rd, nk, slot, formed, lo, top);
      ++tally.nodes;
      tally.extra_rows += static_cast<float>(k - 1);
      if (nk.panel < top - lo) ++tally.panelled;
      return true;
    }
  }
  const double z = sparse_row(x, rd, i, lo, top);
  x.factor.pivots(i) = z;
  st.vals(lo) = z;
  formed(i) = 1;
  return true;
}

// The scratch of a thread other than the calling one for the rows below the cut: its own w, slot
// and node buffers (grown as its nodes need them, let go with the pass).
struct Lane {
  std::vector<double> w;
  std::vector<int32_t> slot;
  InverseElements x;
  NodeKernel nk{nullptr};
  Lane(const InverseElements& one, const NodeKernel& main, int32_t n)
      : w(static_cast<std::size_t>(one.w.size())), slot(static_cast<std::size_t>(n), 0), x(one) {
    x.w = View1<double>(w.data(), one.w.size());
    nk.b.last_place.assign(static_cast<std::size_t>(n) + 1, 0);
    nk.rows.reserve(NodeKernel::kMaxRows);  // node_rows then never allocates
    nk.headroom = main.headroom;
    nk.max_square = main.max_square;
    nk.parent_only = true;
  }
};

// The rows below the cut, once every row above it is formed: the subtrees dealt to the threads,
// the largest first, each formed in rising position order on one thread (threads = 1 inside)
// with that thread's scratch, so each element is the same sum as on one thread. The calling
// thread keeps its own scratch and the fit's node buffers. A subtree whose thread cannot have
// the memory (or its scratch) is finished after the others on the calling thread, whose buffers
// were taken for the largest node of the pass; false when even they refuse. An interrupt leaves
// the subtrees not yet started undone.
bool subtree_pass(InverseElements& x, const PairReader& rd, NodeKernel& nk, View1<int32_t> slot,
                  View1<int32_t> formed, View1<const int32_t> next, SubtreePlan& plan, NodeTally& tally) {
  const auto subtrees = static_cast<int64_t>(plan.order.size());
  const int32_t n = x.factor.store->n;
  InverseElements one = x;
  one.threads = 1;
  nk.parent_only = true;
  bool calling_ok = true;
  lumexa::InterruptPoller* const watch = x.ctx != nullptr ? &x.ctx->interrupt : nullptr;
#pragma omp parallel num_threads(thread_team::team(x.threads, std::min<int64_t>(subtrees, x.threads)))
  {
    std::unique_ptr<Lane> lane;
    InverseElements* lx = &one;
    NodeKernel* lk = &nk;
    View1<int32_t> ls = slot;
    NodeTally lt;
    bool ok = true;
    if (omp_get_thread_num() != 0) {
      try {
        lane = std::make_unique<Lane>(one, nk, n);
        lx = &lane->x;
        lk = &lane->nk;
        ls = View1<int32_t>(lane->slot.data(), n);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
#pragma omp for schedule(dynamic, 1)
    for (int64_t q = 0; q < subtrees; ++q) {
      // The calling thread (R's) looks for an interrupt between subtrees; once one is seen, every
      // thread leaves the subtrees left as they are.
      if (lumexa::stopped(watch) || (omp_get_thread_num() == 0 && lumexa::interrupted(watch, thread_team::kGrain)))
        continue;
      const int32_t t = plan.order[q];
      int64_t r = plan.starts[t];
      try {
        for (; ok && r < plan.starts[t + 1]; ++r)
          if (!form_row(*lx, rd, *lk, ls, formed, next, plan.rows[r], lt)) break;
      } catch (...) {
        ok = false;  // the row is formed again from its start
      }
      if (r < plan.starts[t + 1]) plan.resume[t] = r;
    }
#pragma omp critical(inverse_subtree_tally)
    {
      tally.nodes += lt.nodes;
      tally.extra_rows += lt.extra_rows;
      tally.panelled += lt.panelled;
      if (omp_get_thread_num() == 0) calling_ok = ok;
    }
  }
  // Interrupted (looked at once more, should the calling thread have had no subtree): the pass
  // ends here, its rows unfinished.
  if (lumexa::interrupted(watch, thread_team::kGrain)) {
    nk.parent_only = false;
    return true;
  }
  // A row that failed part-way may have left marks in the calling thread's slots.
  if (!calling_ok) std::fill(slot.data(), slot.data() + slot.size(), 0);
  for (int32_t t = 0; t < static_cast<int32_t>(subtrees); ++t)
    for (int64_t r = plan.resume[t]; r >= 0 && r < plan.starts[t + 1]; ++r)
      if (!form_row(one, rd, nk, slot, formed, next, plan.rows[r], tally)) return false;
  nk.parent_only = false;
  return true;
}
}  // namespace

// Second pass: the sparse positions nd+1..n. On threads, the rows above the elimination tree's cut
// first, in position order, threads inside their nodes and long rows; then the subtrees below it.
NodeTally sparse_rows(InverseElements& x, View1<int32_t> sig, View1<int32_t> formed, View1<int32_t> slot,
                      View1<int32_t> next) {
  NodeTally tally;
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  PairReader rd{st, x.factor.ends, View1<const int32_t>(sig.data(), sig.size()),
                View1<const int32_t>(formed.data(), formed.size()), nd};
  std::fill(slot.data(), slot.data() + slot.size(), 0);
  NodeKernel nk(x.kept);
  // Memory the pass cannot have is refused as the workspace is: the fit stops and says so.
  const auto refuse = [&] {
    x.fault = fault_codes::kSpace;
    return tally;
  };
  try {
    nk.b.last_place.assign(static_cast<std::size_t>(n) + 1, 0);
  } catch (const std::bad_alloc&) {
    return refuse();
  }
  nk.headroom = kHeadroomPerEquation * (int64_t{n} + 1);
  // A gathered block never holds more than twice the factor's cells.
  nk.max_square = 2 * (x.factor.ends(n) - x.factor.ends(nd));
  for (int32_t i = nd + 1; i <= n; ++i) formed(i) = 0;
  const View1<const int32_t> cnext(next.data(), next.size());
  if (x.nodes) {
    heaviest_children(x, next);
    // The buffers for the largest node, taken before any row is overwritten.
    const auto [k, s] = largest_node(x, nk, slot, cnext, formed);
    if (k >= 2 && !nk.reserve(k, s, x.threads)) return refuse();
  }
  SubtreePlan plan;
  const bool split = plan_subtrees(x, plan);
  // A row's inverse elements come from about len^2/2 products of the rows below it.
  lumexa::InterruptPoller* const watch = x.ctx != nullptr ? &x.ctx->interrupt : nullptr;
  for (int32_t i = nd + 1; i <= n; ++i) {
    if (split && plan.below[i] != 0) continue;
    const int64_t len = x.factor.ends(i) - x.factor.ends(i - 1);
    if (lumexa::interrupted(watch, len * len / 2 + 1)) return tally;
    if (!form_row(x, rd, nk, slot, formed, cnext, i, tally)) return refuse();
  }
  if (split && !subtree_pass(x, rd, nk, slot, formed, cnext, plan, tally)) return refuse();
  if (lumexa::stopped(watch)) return tally;
  // Short of memory, the buffers are let go rather than kept for the next pass: the rest of the
  // iteration needs the room.
  if (nk.short_of_memory) nk.b = lumexa::NodeBuffers();
  return tally;
}

}  // namespace ai
