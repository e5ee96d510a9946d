/*
 * Forms Wald statistics on lower triangles packed by rows. aotss gathers a term's nonzero
 * solutions and their block and returns b'M^-1 b, by closed form for one or two estimates and
 * through w6vsmi beyond. w6vkds writes the scale and solutions into the response row, which w6vkdr
 * then adjusts as it sweeps equations out of the same block.
 */
#include "engine/inference/wald_kernel.h"

#include "engine/model/numerics/symmetric_inversion.h"

namespace inference {

namespace {

// Position of (i, j), j <= i: (3, 2) lies at 3 + 2 = 5, and at(n, n) is the length of a block of
// order n.
int64_t at(int64_t i, int64_t j) { return i * (i - 1) / 2 + j; }

}  // namespace

double aotss(lumexa::View1<const double> a, int32_t f, int32_t n, int32_t d, lumexa::View1<double> w,
             lumexa::View1<int32_t> iw) {
  if (a.size() < 1 || !(a(1) > 0.0)) return 0.0;
  if (n < 1 || d < 1 || f < 2) return 0.0;
  const int64_t dd = d;
  // The inversion (three or more estimates) works in the 2d - 1 reals after the block.
  const int64_t need = dd + dd * (dd + 1) / 2 + (dd >= 3 ? 2 * dd - 1 : 0);
  if (w.size() < need || iw.size() < 2 * dd) return 0.0;
  const int64_t last = static_cast<int64_t>(f) + n - 1;
  if (at(last, last) > a.size()) return 0.0;
  const double scale = a(1);

  int64_t m = 0;
  for (int64_t e = f; e <= last; ++e) {
    const double v = a(at(e, 1));
    if (v == 0.0) continue;
    // Row m of M takes equation e's covariances with the nonzero equations found so far. All of
    // them have iw(j) <= e, so every read stays in a's lower triangle; a (d+1)th nonzero solution
    // gives up.
    if (++m > dd) return 0.0;
    w(m) = v;
    iw(m) = static_cast<int32_t>(e);
    for (int64_t j = 1; j <= m; ++j) w(dd + at(m, j)) = a(at(e, iw(j)));
  }
  if (m == 0 || m != dd) return 0.0;

  auto mm = [&](int64_t i, int64_t j) { return w(dd + at(i, j)); };
  double q = 0.0;
  if (m == 1) {
    q = w(1) * w(1) / mm(1, 1);
  } else if (m == 2) {
    const double b1 = w(1), b2 = w(2);
    q = (b1 * b1 * mm(2, 2) - 2.0 * b1 * b2 * mm(2, 1) + b2 * b2 * mm(1, 1)) /
        (mm(1, 1) * mm(2, 2) - mm(2, 1) * mm(2, 1));
  } else {
    double logdet = 0.0;
    int32_t mode = 0, order = static_cast<int32_t>(m), nneg = 0;
    const int32_t offset = static_cast<int32_t>(dd);
    const int32_t scratch = static_cast<int32_t>(dd + at(m, m));
    // mm reads M^-1 after this call; a positive mode counts as a block that cannot be inverted.
    w6vsmi(w.data(), offset, scratch, logdet, iw.data(), iw.data() + dd, mode, order, nneg);
    if (mode > 0) return 0.0;
    for (int64_t i = 1; i <= m; ++i) {
      // Each off-diagonal pair is stored once, so doubling every term and taking one diagonal term
      // back gives the full form.
      for (int64_t j = 1; j <= i; ++j) q += 2.0 * w(i) * w(j) * mm(i, j);
      q -= w(i) * w(i) * mm(i, i);
    }
  }
  return q / scale / d;
}

void w6vkds(lumexa::View1<double> b, int32_t n, double s, lumexa::View1<const double> x) {
  if (n < 1 || b.size() < at(n, n)) return;
  b(1) = s;
  for (int64_t i = 2; i <= n && i <= x.size(); ++i) b(at(i, 1)) = x(i);
}

void w6vkdr(lumexa::View1<double> b, int64_t length, int32_t n, int32_t lo, int32_t hi) {
  if (n < 2 || length < at(n, n) || b.size() < length + n) return;
  if (lo < 2) lo = 2;
  if (hi > n) hi = n;
  auto e = [&](int64_t i, int64_t j) -> double& { return b(at(i, j)); };
  auto buffer = [&](int64_t i) -> double& { return b(length + i); };
  for (int64_t p = lo; p <= hi; ++p) {
    const double d = e(p, p);
    // A zero diagonal marks an equation as out of play: it is skipped as a pivot and its row is
    // passed over below. Zeroing p first keeps p's own row out of this sweep.
    e(p, p) = 0.0;
    if (d == 0.0) continue;
    const double bp = e(p, 1) / d;
    for (int64_t i = 2; i <= n; ++i) {
      if (e(i, i) == 0.0) {
        buffer(i) = 0.0;
        continue;
      }
      double& link = i > p ? e(i, p) : e(p, i);
      const double v = link;
      link = 0.0;
      e(i, 1) -= v * bp;
      buffer(i) = v / d;
      // Rank-one update m - v v'/d of each live row, with buffer(j), j <= i, already set in this
      // sweep. For n = 3, p = 2, row 3 gets e(3,1) -= v e(2,1)/d and e(3,3) -= v^2/d.
      for (int64_t j = 2; j <= i; ++j) e(i, j) -= v * buffer(j);
    }
  }
}

}  // namespace inference
