#include "engine/ai/inverse_elements.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

#include "engine/model/numerics/node_product.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/sorting.h"

namespace ai {

namespace ff = lumexa::fortran;

namespace {

using lumexa::View1;

// Single-precision 1e-10: a diagonal below it relative to its inverse pivot is cancellation noise.
constexpr double kRelZero = 1.0000000133514320e-10;

// Largest share of zeros in a node's dense block of factor rows.
constexpr double kRelaxZeros = 0.25;

// Z(i, j) of the dense block for any order of the two positions.
double& dz(mme::Store& st, int32_t i, int32_t j) { return i >= j ? st.d(i, j) : st.d(j, i); }

// w(2..i-1) = Z(2..i-1, 2..i-1) f over the rows already formed. A row with a zero pivot is zero,
// so it is skipped and leaves its entry at 0.
void dense_product_serial(mme::Store& st, View1<double> vsoln, int32_t i, View1<double> f, View1<double> w) {
  for (int32_t j = 2; j <= i - 1; ++j) w(j) = 0.0;
  for (int32_t j = 2; j <= i - 1; ++j) {
    if (vsoln(j) == 0.0) continue;
    const double* zj = &st.d(j, 1);  // zj[k - 1] = Z(j, k)
    double s = 0.0;
    for (int32_t k = 2; k <= j; ++k) s += zj[k - 1] * f(k);
    w(j) += s;
    const double fj = f(j);
    for (int32_t k = 2; k <= j - 1; ++k) w(k) += zj[k - 1] * fj;
  }
}

// The same product split into interleaved pieces, each into its own work column, summed in
// piece order afterwards.
void dense_product_parallel(mme::Store& st, View1<double> vsoln, int32_t i, View1<double> f,
                            lumexa::View2<double> work, int32_t pieces) {
#pragma omp parallel for schedule(static) num_threads(pieces)
  for (int32_t p = 1; p <= pieces; ++p) {
    double* col = &work(1, p);  // col[k - 1] = entry k
    for (int32_t k = 1; k <= i; ++k) col[k - 1] = 0.0;
    for (int32_t j = p; j <= i - 1; j += pieces) {
      if (j < 2 || vsoln(j) == 0.0) continue;
      const double* zj = &st.d(j, 1);
      double s = 0.0;
      for (int32_t k = 2; k <= j; ++k) s += zj[k - 1] * f(k);
      col[j - 1] += s;
      const double fj = f(j);
      for (int32_t k = 2; k <= j - 1; ++k) col[k - 1] += zj[k - 1] * fj;
    }
  }
  for (int32_t p = 2; p <= pieces; ++p)
    for (int32_t k = 2; k <= i - 1; ++k) work(k, 1) += work(k, p);
}

// Factor row i of the dense block into f(2..i-1), its columns renamed to the current positions.
void gather_dense_row(mme::Store& st, View1<const int32_t> sig, int32_t i, View1<double> f) {
  for (int32_t c = 2; c <= i - 1; ++c) f(sig(c)) = st.d(i, c);
}

// Row i of Z from w = Z(2..i-1, 2..i-1) f.
void finish_dense_row(mme::Store& st, View1<double> vsoln, int32_t i, View1<double> f, const double* w) {
  const double d = vsoln(i);
  double s = 0.0;
  for (int32_t j = 2; j <= i - 1; ++j) s += w[j - 1] * f(j);
  st.d(i, 1) = 0.0;
  for (int32_t j = 2; j <= i - 1; ++j) st.d(i, j) = -d * w[j - 1];
  st.d(i, i) = d * (1.0 + d * s);
  vsoln(i) = st.d(i, i);
}

void zero_dense_row(mme::Store& st, int32_t i) {
  for (int32_t j = 1; j <= i; ++j) st.d(i, j) = 0.0;
}

// First pass: the dense block, positions 2..nd.
void dense_block(InverseElements& x, View1<int32_t> sig) {
  mme::Store& st = *x.factor.store;
  const int32_t nd = st.ndense;
  View1<double> f = x.w;
  View1<double> w(&x.work(1, 1), x.work.rows());
  for (int32_t k = 1; k <= nd; ++k) sig(k) = k;
  // Exchange partner of dense position i, when there is one.
  auto partner = [&](int32_t i) {
    if (x.factor.exchanges <= 0 || !x.factor.partners.in_range(i)) return 0;
    const int32_t j = x.factor.partners.second(i);
    return (j >= 2 && j < i) ? j : 0;
  };
  auto after_row = [&](int32_t i) {
    const int32_t j = partner(i);
    if (j > 0) std::swap(sig(i), sig(j));
  };
  if (nd >= 1) st.d(1, 1) = 0.0;
  if (nd >= 2) {
    st.d(2, 1) = 0.0;
    if (x.factor.pivots(2) == 0.0) st.d(2, 2) = 0.0;
    else st.d(2, 2) = x.factor.pivots(2);
    after_row(2);
  }
  const int32_t pieces_max = std::max<int32_t>(1, std::min<int64_t>({x.threads, 16, x.work.cols()}));
  int32_t done = 2;
  for (int32_t i = 3; i <= nd; ++i) {
    if (i <= done) continue;
    if (x.factor.pivots(i) == 0.0) {
      zero_dense_row(st, i);
      after_row(i);
      continue;
    }
    if (i >= 250 && i < nd) {
      const int32_t i1 = std::min(nd, i + 39);
      // The block's rows see the exchanges made below each of them, one row at a time.
      for (int32_t r = i; r <= i1; ++r) {
        int32_t row_done = 0;
        if (x.factor.pivots(r) == 0.0) zero_dense_row(st, r);
        else dsnodebackpass(st, x.factor.pivots, View1<const int32_t>(sig.data(), sig.size()), r, r, f, w, row_done);
        after_row(r);
      }
      done = i1;
      continue;
    }
    gather_dense_row(st, View1<const int32_t>(sig.data(), sig.size()), i, f);
    if (i < 100 || pieces_max < 2) {
      dense_product_serial(st, x.factor.pivots, i, f, w);
    } else {
      dense_product_parallel(st, x.factor.pivots, i, f, x.work, pieces_max);
    }
    finish_dense_row(st, x.factor.pivots, i, f, w.data());
    after_row(i);
  }
}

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
    int64_t pos = rd.start(c);
    for (int64_t mp = len - 1; mp > m; --mp) {
      if (!usable(mp)) continue;
      const double z = rd.get(c, col(mp), pos);
      if (z == 0.0) continue;
      sub(m, wv(mp) * z);
      sub(mp, wv(m) * z);
    }
  };
  const int64_t pieces = std::min<int64_t>({x.threads, 24, len / 10, x.work.cols()});
  for (int64_t m = 1; m < len; ++m) st.vals(lo + m) = -st.vals(lo + m);
  if (pieces < 2) {
    for (int64_t m = 1; m < len; ++m) pairs_of(m, [&](int64_t k, double v) { st.vals(lo + k) -= v; });
  } else {
#pragma omp parallel for schedule(static) num_threads(static_cast<int>(pieces))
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

// Rows i..i+k-1 whose factor rows nest (row r: columns r-1..i, then the columns S of row i, then
// column 1) form a node. Row by row, every row of the node walks the rows of all of S, one
// mispredicted branch per pair; gathering Z(S, S) once per node turns the bulk of the work into
// one matrix product. Buffers grow on demand and live for the pass, or for the fit when it keeps
// them.
struct NodeKernel {
  static constexpr int32_t kMaxRows = 64;
  static constexpr int64_t kMinWidth = 16;
  int64_t max_square = 0;  // largest S x S block gathered; wider nodes take the generic rows
  lumexa::NodeBuffers own;
  lumexa::NodeBuffers& b;
  std::vector<int32_t>&cols, &rows;
  std::vector<double>&y, &w, &p, &zs, &g, &wj, &zj, &zd;
  // The last node's block: k and s, 0 when there is none; last_place(e) = q + 1 for its column
  // S_q, -t - 1 for its row t, 0 for an equation outside it.
  int32_t last_k = 0;
  int64_t last_s = 0;

  explicit NodeKernel(lumexa::NodeBuffers* kept)
      : b(kept != nullptr ? *kept : own), cols(b.cols), rows(b.rows), y(b.y), w(b.w), p(b.p), zs(b.zs), g(b.g), wj(b.wj),
        zj(b.zj), zd(b.zd) {}

  // Room for a node of k rows over s columns; false (and no nodes this wide again) when the
  // memory is not there.
  // Keeps the node just formed (k rows over s columns) as the last block: its buffers trade
  // places with the last block's, which the next node then overwrites.
  void keep_block(int32_t k, int64_t s) {
    int32_t* place = b.last_place.data();
    if (last_k > 0) {
      for (int64_t q = 0; q < last_s; ++q) place[b.last_cols[q]] = 0;
      for (int32_t t = 0; t < last_k; ++t) place[b.last_rows[t]] = 0;
    }
    std::swap(b.y, b.last_y);
    std::swap(b.zs, b.last_zs);
    std::swap(b.zj, b.last_zj);
    std::swap(b.cols, b.last_cols);
    std::swap(b.rows, b.last_rows);
    last_k = k;
    last_s = s;
    for (int64_t q = 0; q < s; ++q) place[b.last_cols[q]] = static_cast<int32_t>(q + 1);
    for (int32_t t = 0; t < k; ++t) place[b.last_rows[t]] = -t - 1;
  }

  bool reserve(int64_t k, int64_t s) {
    // Nodes widen as the pass goes on: grow geometrically (up to `cap`) so the zeroing of fresh
    // memory is paid about once. The contents need not survive: a buffer is dropped before it
    // grows, never held twice.
    auto grow = [](auto& v, int64_t size, int64_t cap) {
      if (v.size() >= static_cast<std::size_t>(size)) return;
      const int64_t want = std::max(size, std::min(cap, 2 * static_cast<int64_t>(v.size())));
      v = {};
      v.resize(static_cast<std::size_t>(want));
    };
    try {
      grow(y, s * s, max_square);
      for (auto* v : {&w, &p, &zs}) grow(*v, k * s, 2 * k * s);
      for (auto* v : {&g, &wj, &zj}) grow(*v, k * k, k * k);
      grow(zd, k, k);
      grow(cols, s, 2 * s);
      return true;
    } catch (const std::bad_alloc&) {
      max_square = std::min(max_square, s * s - 1);
      return false;
    }
  }
};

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

// C = A B (node_product's arguments) in panels of rows of A that stay in cache while B streams
// past; every element is the same sum as from one call.
constexpr int32_t kPanel = 64;
void panel_product(int32_t m, int32_t n, int32_t k, const double* a, int32_t lda, const double* b, int64_t b_row,
                   int64_t b_col, double* c, int32_t ldc) {
  for (int32_t i0 = 0; i0 < m; i0 += kPanel)
    lumexa::node_product(std::min(kPanel, m - i0), n, k, a + i0, lda, b, b_row, b_col, c + i0, ldc);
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
  bool cut = nk.last_k > 0;
  for (int64_t q = 0; q < s && cut; ++q) cut = place_of[cols[q]] != 0;
  // Every column, tile and block below is written by one thread only, and each element is summed
  // in the same order whatever the split: results do not depend on the thread count.
  const int nt = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({x.threads, 24, s / 64})));
  if (cut) {
    const int64_t k1 = nk.last_k, s1 = nk.last_s;
    const double *y1 = nk.b.last_y.data(), *zs1 = nk.b.last_zs.data(), *zj1 = nk.b.last_zj.data();
    // Element (a, b) of the last block by places: both columns in y1, both rows in zj1, else zs1.
    auto last_at = [&](int64_t pa, int64_t pb) {
      if (pa > 0) return pb > 0 ? y1[(pa - 1) * s1 + pb - 1] : zs1[(-pb - 1) + (pa - 1) * k1];
      return pb > 0 ? zs1[(-pa - 1) + (pb - 1) * k1] : zj1[(-pa - 1) + (-pb - 1) * k1];
    };
#pragma omp parallel for schedule(dynamic, 16) num_threads(nt) if (nt > 1)
    for (int64_t a = 0; a < s; ++a) {
      double* ya = y + a * s;
      const int32_t c = cols[a];
      const int64_t pa = place_of[c];
      ya[a] = x.factor.pivots(c <= rd.nd ? rd.sig(c) : c);
      for (int64_t b = a + 1; b < s; ++b) ya[b] = last_at(pa, place_of[cols[b]]);
    }
  } else {
#pragma omp parallel for schedule(dynamic, 16) num_threads(nt) if (nt > 1)
  for (int64_t a = 0; a < s; ++a) {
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
  constexpr int64_t kTile = 64;
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
  for (int64_t a0 = 0; a0 < s; a0 += kTile)
    for (int64_t b0 = a0; b0 < s; b0 += kTile)
      for (int64_t a = a0; a < std::min(s, a0 + kTile); ++a)
        for (int64_t b = std::max(b0, a + 1); b < std::min(s, b0 + kTile); ++b) y[b * s + a] = y[a * s + b];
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
  for (int32_t t = 0; t < k; ++t) {
    const double d = x.factor.pivots(rows[t]);
    place(t, [&](int32_t tt, int32_t u, int64_t q, int64_t p) {
      if (u >= 0) wj[u + tt * k] = st.vals(p) * d;
      else w[tt + q * k] = st.vals(p) * d;
    });
  }
  const auto s32 = static_cast<int32_t>(s);
  // With the reference BLAS chosen the products are formed by node_product, which sums as the
  // reference routine does, on the calling thread: split P over column blocks. OpenBLAS threads
  // itself.
  const bool reference = use_van_version("dgemm");
  if (nt > 1 && reference) {
    const int64_t chunk = (s + nt - 1) / nt;
#pragma omp parallel for schedule(static) num_threads(nt)
    for (int piece = 0; piece < nt; ++piece) {
      const int64_t q0 = piece * chunk, q1 = std::min(s, q0 + chunk);
      if (q1 > q0) panel_product(k, static_cast<int32_t>(q1 - q0), s32, w, k, y + q0 * s, 1, s, p + q0 * k, k);
    }
  } else if (reference) {
    panel_product(k, s32, s32, w, k, y, 1, s, p, k);
  } else {
    wrp_dgemm('N', 'N', k, s32, s32, 1.0, w, k, y, s32, 0.0, p, k);
  }
  // Four columns at a time share each read of wj; every element is the same sum as alone.
  const int64_t s4 = s - s % 4;
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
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
  // G(u, t) = Z(rows[u], S) w(rows[t], S)'.
  if (reference) panel_product(k, k, s32, zs, k, w, k, 1, g, k);
  else wrp_dgemm('N', 'T', k, k, s32, 1.0, zs, k, w, k, 0.0, g, k);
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
  nk.keep_block(k, s);
}

// Nodes formed by the sparse pass and the sum of their rows beyond the first.
struct NodeTally {
  int32_t nodes = 0;
  float extra_rows = 0.0F;
};

// Second pass: the sparse positions nd+1..n.
NodeTally sparse_rows(InverseElements& x, View1<int32_t> sig, View1<int32_t> formed, View1<int32_t> slot,
                      View1<int32_t> next) {
  NodeTally tally;
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  PairReader rd{st, x.factor.ends, View1<const int32_t>(sig.data(), sig.size()),
                View1<const int32_t>(formed.data(), formed.size()), nd};
  std::fill(slot.data(), slot.data() + slot.size(), 0);
  NodeKernel nk(x.kept);
  nk.b.last_place.assign(static_cast<std::size_t>(n) + 1, 0);
  // A gathered block never holds more than twice the factor's cells.
  nk.max_square = 2 * (x.factor.ends(n) - x.factor.ends(nd));
  for (int32_t i = nd + 1; i <= n; ++i) formed(i) = 0;
  if (x.nodes) heaviest_children(x, next);
  for (int32_t i = nd + 1; i <= n; ++i) {
    if (formed(i) != 0) continue;  // formed with a node
    const int64_t lo = x.factor.ends(i - 1) + 1;
    int64_t top = x.factor.ends(i);
    if (top <= lo) continue;
    const int32_t tc = st.links.col(top);
    if (tc == 1) {
      st.vals(top) = 0.0;
      --top;
    } else if (tc == 0) {
      bool done = false;
      for (int64_t c = lo; c <= top; ++c)
        if (st.links.col(c) == i) {
          x.factor.pivots(i) = st.vals(c);
          done = true;
          break;
        }
      if (done) continue;
    } else if (st.links.col(lo) == i) {
      x.factor.pivots(i) = st.vals(lo);
      continue;
    }
    if (x.factor.pivots(i) == 0.0) continue;
    if (tc == 1 && x.nodes) {
      const int32_t k = node_rows(x, nk, slot, View1<const int32_t>(next.data(), next.size()), i, lo, top);
      if (k >= 2) {
        if (nk.reserve(k, top - lo)) {
          node_pass(x, rd, nk, slot, formed, lo, top);
          ++tally.nodes;
          tally.extra_rows += static_cast<float>(k - 1);
          continue;
        }
        for (int64_t m = lo + 1; m <= top; ++m) slot(st.links.col(m)) = 0;
        for (const int32_t r : nk.rows) slot(r) = 0;
      }
    }
    const double z = sparse_row(x, rd, i, lo, top);
    x.factor.pivots(i) = z;
    st.vals(lo) = z;
    formed(i) = 1;
  }
  return tally;
}

// Ci on the factor's pattern into compacted rows of the order of assembly, as the linked rebuild
// leaves them, in three linear passes: count, bucket by column (in the free cells below the
// factor), then deal each column's bucket out to its rows, which leaves every row's columns
// rising as the position falls. 0 done, 1 fault, -1 when the store or the order is outside what
// these passes assume (the caller then takes the linked rebuild, which reports such stores).
int32_t rebuild_by_columns(InverseElements& x, View1<const int32_t> sig) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  if (x.iwork.size() < 3 * static_cast<int64_t>(n) || x.ibuf.size() < n) return -1;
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
  auto singular = [&](int32_t e) { return x.factor.order.first(e) < 0; };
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
  for (int32_t k = nd + 1; k <= n; ++k) {
    const int32_t o = x.factor.order.second(k);
    const bool o_sing = singular(o);
    for (int64_t c = x.factor.ends(k - 1) + 1; c <= x.factor.ends(k); ++c) {
      const int32_t col = st.links.col(c);
      const int32_t oc = x.factor.order.second(col <= nd ? sig(col) : col);
      const double v = o_sing || singular(oc) ? 0.0 : st.vals(c);
      if (oc < o) put(o, oc, v);
      else put(oc, o, v);
    }
  }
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
  // Each head as a started row of its first cell.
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

void swap_dense_equations(mme::Store& st, int32_t a, int32_t b) {
  const int32_t nd = st.ndense;
  for (int32_t k = 1; k <= nd; ++k) {
    if (k == a || k == b) continue;
    std::swap(dz(st, a, k), dz(st, b, k));
  }
  std::swap(st.d(a, a), st.d(b, b));
}

}  // namespace

void dsnodebackpass(mme::Store& st, View1<double> vsoln, View1<const int32_t> sig, int32_t i0, int32_t i1,
                    View1<double> f, View1<double> w, int32_t& done) {
  for (int32_t i = i0; i <= i1; ++i) {
    if (vsoln(i) == 0.0) {
      zero_dense_row(st, i);
      continue;
    }
    gather_dense_row(st, sig, i, f);
    dense_product_serial(st, vsoln, i, f, w);
    finish_dense_row(st, vsoln, i, f, w.data());
  }
  done = i1;
}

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

int32_t w6vwva_inverse(InverseElements& x) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n);
  View1<int32_t> sig(x.iwork.data(), std::max(nd, 1));
  View1<int32_t> formed(x.iwork.data(), n);  // sparse positions only: sig uses 1..nd
  View1<int32_t> slot(x.iwork.data() + n, n);  // free until w6vwvi
  View1<int32_t> next(x.iwork.data() + 2 * static_cast<int64_t>(n), n);  // the same
  dense_block(x, sig);
  const NodeTally tally = sparse_rows(x, sig, formed, slot, next);
  if (x.diagnostic) w6vtme(x.unit, "Ci formed");
  if (x.diagnostic && tally.nodes >= 20)
    lumexa::diagnostic_output() << ff::edit_i(tally.nodes, 12) << " >> Ci nodal blocks; average "
                                << ff::edit_g(1.0F + tally.extra_rows / static_cast<float>(tally.nodes), 15, 8)
                                << '\n';
  mme::w6vxxi(x.factor.pivots, x.scratch, x.factor.order, n);
  // sig is needed once more by w6vwvi; formed (above nd) is not.
  if (w6vwvi(x, View1<const int32_t>(sig.data(), sig.size())) == 1) x.fault = fault_codes::kInverseRebuild;
  return x.fault;
}

}  // namespace ai
