/*
 * Converts an unstructured matrix held at rank r between its packed elements and loadings L, lists
 * L's free elements, and builds G = L L' plus a hair outside L's columns, together with the
 * Jacobian of L L' in those free elements. A cyclic Jacobi eigen decomposition underlies the rest.
 * It gives the leading part of a matrix and the loadings of its r leading eigenpairs: a signed
 * vector for r = 1, a pivoted Cholesky factor otherwise. It also gives the rank counts on entry
 * and once held, and the direction outside L's columns where the scores rise most. L is
 * column-major with its zeros placed by `rows`, so free_of and set_free must use the row order
 * loadings_of produced.
 */
#include "engine/update/us_loadings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace update {
namespace us_loadings {

namespace {

// Swaps first so either triangle may be asked for: (2, 1) and (1, 2) both give 3 + 1 = 4.
std::size_t packed(int32_t i, int32_t j) {
  if (i < j) std::swap(i, j);
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2 + static_cast<std::size_t>(j);
}

// Row-major index of the full n x n work matrices, unlike L, which is column-major.
std::size_t at(int32_t i, int32_t j, int32_t n) { return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j); }

std::vector<double> full_of(const double* g, int32_t q) {
  std::vector<double> a(static_cast<std::size_t>(q) * q);
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) a[at(i, j, q)] = g[packed(i, j)];
  return a;
}

// An orthonormal basis of the columns of L (modified Gram-Schmidt), q x r column-major.
std::vector<double> column_basis(const Loadings& f) {
  std::vector<double> b = f.L;
  const std::size_t q = static_cast<std::size_t>(f.q);
  for (std::size_t j = 0; j < static_cast<std::size_t>(f.r); ++j) {
    double* c = b.data() + j * q;
    for (std::size_t k = 0; k < j; ++k) {
      const double* e = b.data() + k * q;
      const double d = std::inner_product(c, c + q, e, 0.0);
      for (std::size_t i = 0; i < q; ++i) c[i] -= d * e[i];
    }
    // A column that is zero or lies in the span of earlier ones ends up zero rather than unit, so
    // the projection built from this basis then has rank below r.
    const double n = std::sqrt(std::inner_product(c, c + q, c, 0.0));
    for (std::size_t i = 0; i < q; ++i) c[i] = n > 0.0 ? c[i] / n : 0.0;
  }
  return b;
}

}  // namespace

// Column j is free at q - j rows: for q = 4, r = 2 that is 4 + 3 = 7.
int32_t free_count(int32_t q, int32_t r) { return r * q - r * (r - 1) / 2; }

// Reads column j at rows[j], rows[j+1], ..., the same order set_free writes, so the pinned zeros
// at rows[0..j-1] are left out.
std::vector<double> free_of(const Loadings& f) {
  std::vector<double> x;
  for (int32_t j = 0; j < f.r; ++j)
    for (int32_t k = j; k < f.q; ++k) x.push_back(f.L[static_cast<std::size_t>(j) * f.q + f.rows[static_cast<std::size_t>(k)]]);
  return x;
}

void set_free(Loadings& f, const double* x) {
  // Cleared first because x holds no value for the pinned positions, which must be zero.
  std::fill(f.L.begin(), f.L.end(), 0.0);
  for (int32_t j = 0; j < f.r; ++j)
    for (int32_t k = j; k < f.q; ++k) f.L[static_cast<std::size_t>(j) * f.q + f.rows[static_cast<std::size_t>(k)]] = *x++;
}

void matrix_of(const Loadings& f, double hair, double* g) {
  const std::size_t q = static_cast<std::size_t>(f.q);
  double trace = 0.0;
  // trace is tr(L'L), the sum of squares of every loading, which scales the hair.
  for (double l : f.L) trace += l * l;
  const std::vector<double> b = column_basis(f);
  for (int32_t i = 0; i < f.q; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0.0, p = 0.0;
      for (std::size_t k = 0; k < static_cast<std::size_t>(f.r); ++k) {
        s += f.L[k * q + i] * f.L[k * q + j];
        p += b[k * q + i] * b[k * q + j];
      }
      // G keeps the eigenvalues of L L' on the span of L's columns and gets hair * trace on every
      // direction orthogonal to it.
      g[packed(i, j)] = s + hair * trace * ((i == j ? 1.0 : 0.0) - p);
    }
}

std::vector<double> jacobian(const Loadings& f) {
  const int32_t nf = free_count(f.q, f.r), np = f.q * (f.q + 1) / 2;
  std::vector<double> jac(static_cast<std::size_t>(np) * nf, 0.0);
  int32_t col = 0;
  for (int32_t j = 0; j < f.r; ++j)
    for (int32_t k = j; k < f.q; ++k, ++col) {
      // d (L L')_{ab} / d L_{ij} = [a = i] L_{bj} + L_{aj} [b = i].
      const int32_t i = f.rows[static_cast<std::size_t>(k)];
      for (int32_t b = 0; b < f.q; ++b) {
        const double lb = f.L[static_cast<std::size_t>(j) * f.q + b];
        // Each free L_{ij} touches the packed elements (i, b) for every b; the diagonal (i, i)
        // gets 2 L_{ij} because both factors of L L' depend on it.
        jac[static_cast<std::size_t>(packed(i, b)) * nf + col] += b == i ? 2.0 * lb : lb;
      }
    }
  return jac;
}

void symmetric_eigen(int32_t n, std::vector<double> a, std::vector<double>& lambda, std::vector<double>& v) {
  v.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i) v[at(i, i, n)] = 1.0;
  // At most 60 sweeps; written as !(off > ...), the test also stops when a sum is NaN.
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      diag += a[at(i, i, n)] * a[at(i, i, n)];
      for (int32_t j = 0; j < i; ++j) off += a[at(i, j, n)] * a[at(i, j, n)];
    }
    if (!(off > 1e-32 * diag)) break;
    for (int32_t p = 0; p < n; ++p)
      for (int32_t r = p + 1; r < n; ++r) {
        const double apr = a[at(p, r, n)];
        if (apr == 0.0) continue;
        // t is the tangent of the smaller angle that zeroes a(p, r), in the form 1 / (|theta| +
        // sqrt(theta^2 + 1)), which avoids cancellation.
        const double theta = (a[at(r, r, n)] - a[at(p, p, n)]) / (2.0 * apr);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        // Rotating columns, then rows, keeps a symmetric; v accumulates the same rotations so its
        // columns become the eigenvectors.
        for (int32_t k = 0; k < n; ++k) {
          const double akp = a[at(k, p, n)], akr = a[at(k, r, n)];
          a[at(k, p, n)] = c * akp - s * akr;
          a[at(k, r, n)] = s * akp + c * akr;
        }
        for (int32_t k = 0; k < n; ++k) {
          const double apk = a[at(p, k, n)], ark = a[at(r, k, n)];
          a[at(p, k, n)] = c * apk - s * ark;
          a[at(r, k, n)] = s * apk + c * ark;
        }
        for (int32_t k = 0; k < n; ++k) {
          const double vkp = v[at(k, p, n)], vkr = v[at(k, r, n)];
          v[at(k, p, n)] = c * vkp - s * vkr;
          v[at(k, r, n)] = s * vkp + c * vkr;
        }
      }
  }
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Largest first; a stable sort keeps equal eigenvalues in their column order. w holds the
  // unpermuted columns while v is rewritten.
  std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return a[at(x, x, n)] > a[at(y, y, n)]; });
  const std::vector<double> w = v;
  lambda.assign(static_cast<std::size_t>(n), 0.0);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t o = order[static_cast<std::size_t>(k)];
    lambda[static_cast<std::size_t>(k)] = a[at(o, o, n)];
    for (int32_t i = 0; i < n; ++i) v[at(i, k, n)] = w[at(i, o, n)];
  }
}

void leading_part(const double* g, int32_t q, int32_t r, double* out) {
  std::vector<double> lambda, v;
  symmetric_eigen(q, full_of(g, q), lambda, v);
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // Eigenvalues past the r-th are dropped whatever their sign; the r kept enter as they are.
      for (int32_t k = 0; k < r; ++k) s += v[at(i, k, q)] * lambda[static_cast<std::size_t>(k)] * v[at(j, k, q)];
      out[packed(i, j)] = s;
    }
}

bool loadings_of(const double* g, int32_t q, int32_t r, Loadings& out) {
  if (r < 1 || r > q) return false;
  std::vector<double> lambda, v;
  symmetric_eigen(q, full_of(g, q), lambda, v);
  // Rounding leaves the eigenvalues past the rank at some 1e-16 of the largest, either sign.
  if (!(lambda[static_cast<std::size_t>(r - 1)] > 1e-12 * lambda[0]) || !std::isfinite(lambda[0])) return false;
  out.q = q;
  out.r = r;
  out.rows.resize(static_cast<std::size_t>(q));
  std::iota(out.rows.begin(), out.rows.end(), 0);
  out.L.assign(static_cast<std::size_t>(q) * r, 0.0);
  if (r == 1) {
    int32_t big = 0;
    for (int32_t i = 1; i < q; ++i)
      if (std::fabs(v[at(i, 0, q)]) > std::fabs(v[at(big, 0, q)])) big = i;
    // The element of largest magnitude is made positive, the first one on ties: v = (0.6, -0.8)
    // gives s < 0 and l = sqrt(lambda) (-0.6, 0.8).
    const double s = std::sqrt(lambda[0]) * (v[at(big, 0, q)] < 0.0 ? -1.0 : 1.0);
    for (int32_t i = 0; i < q; ++i) out.L[static_cast<std::size_t>(i)] = s * v[at(i, 0, q)];
    return true;
  }
  // The pivoted Cholesky factor of the leading part, its pivots the largest remaining diagonals.
  std::vector<double> res(static_cast<std::size_t>(q) * q, 0.0);
  // res starts as the rank-r leading part in full form; each Cholesky column deflates it.
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j)
      for (int32_t k = 0; k < r; ++k) res[at(i, j, q)] += v[at(i, k, q)] * lambda[static_cast<std::size_t>(k)] * v[at(j, k, q)];
  std::vector<bool> taken(static_cast<std::size_t>(q), false);
  std::vector<int32_t> rows;
  for (int32_t j = 0; j < r; ++j) {
    int32_t p = -1;
    for (int32_t i = 0; i < q; ++i)
      if (!taken[static_cast<std::size_t>(i)] && (p < 0 || res[at(i, i, q)] > res[at(p, p, q)])) p = i;
    const double d = res[at(p, p, q)];
    if (!(d > 0.0)) return false;
    taken[static_cast<std::size_t>(p)] = true;
    rows.push_back(p);
    const double s = std::sqrt(d);
    double* col = out.L.data() + static_cast<std::size_t>(j) * q;
    // Zeros at rows taken earlier give the trapezoid; the pivot row gets res(p, p) / sqrt(d) =
    // sqrt(d), which is positive.
    for (int32_t i = 0; i < q; ++i) col[i] = taken[static_cast<std::size_t>(i)] && i != p ? 0.0 : res[at(i, p, q)] / s;
    for (int32_t i = 0; i < q; ++i)
      for (int32_t k = 0; k < q; ++k) res[at(i, k, q)] -= col[i] * col[k];
  }
  // Untaken rows follow the pivots in ascending order, completing the row order that free_of and
  // set_free read.
  for (int32_t i = 0; i < q; ++i)
    if (!taken[static_cast<std::size_t>(i)]) rows.push_back(i);
  out.rows = rows;
  return true;
}

int32_t entry_rank(const double* g, int32_t q, double gap) {
  // Scaling to the correlation matrix makes the count independent of the variances' units.
  std::vector<double> a = full_of(g, q), sd(static_cast<std::size_t>(q));
  for (int32_t i = 0; i < q; ++i) {
    const double d = a[at(i, i, q)];
    if (!(d > 0.0) || !std::isfinite(d)) return 0;
    sd[static_cast<std::size_t>(i)] = std::sqrt(d);
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) {
      if (!std::isfinite(a[at(i, j, q)])) return 0;
      a[at(i, j, q)] /= sd[static_cast<std::size_t>(i)] * sd[static_cast<std::size_t>(j)];
    }
  std::vector<double> lambda, v;
  symmetric_eigen(q, a, lambda, v);
  // At order 2 with correlation rho the eigenvalues are 1 + rho and 1 - rho. rho = 0.9995 leaves
  // 0.0005, below the default gap of 1e-3, so the rank is 1.
  return static_cast<int32_t>(std::count_if(lambda.begin(), lambda.end(), [gap](double l) { return l > gap; }));
}

int32_t held_rank(const double* g, int32_t q) {
  std::vector<double> a = full_of(g, q);
  double trace = 0.0;
  for (int32_t i = 0; i < q; ++i) trace += a[at(i, i, q)];
  if (!(trace > 0.0) || !std::isfinite(trace)) return 0;
  std::vector<double> lambda, v;
  symmetric_eigen(q, a, lambda, v);
  // Measured against G's own trace: a trace of 10 counts only eigenvalues above 1e-3.
  return static_cast<int32_t>(std::count_if(lambda.begin(), lambda.end(), [&](double l) { return l > kHeldGap * trace; }));
}

double steepest_outside(const Loadings& f, const double* scores, std::vector<double>& v) {
  const int32_t q = f.q;
  const std::size_t n = static_cast<std::size_t>(q);
  // (I - P) S (I - P), S the scores as a symmetric matrix: v' S v is the score along v v'.
  const std::vector<double> b = column_basis(f);
  std::vector<double> m(n * n, 0.0), s(n * n), t(n * n, 0.0);
  for (int32_t i = 0; i < q; ++i) {
    for (int32_t j = 0; j < q; ++j) {
      double p = 0.0;
      for (std::size_t k = 0; k < static_cast<std::size_t>(f.r); ++k) p += b[k * n + i] * b[k * n + j];
      m[at(i, j, q)] = (i == j ? 1.0 : 0.0) - p;
      // Off-diagonal scores are halved because each counts both triangles. Then v' S v equals the
      // packed scores dotted with the packed elements of v v'.
      s[at(i, j, q)] = i == j ? scores[packed(i, j)] : 0.5 * scores[packed(i, j)];
    }
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j)
      for (int32_t k = 0; k < q; ++k) t[at(i, j, q)] += m[at(i, k, q)] * s[at(k, j, q)];
  std::vector<double> a(n * n, 0.0);
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j)
      for (int32_t k = 0; k < q; ++k) a[at(i, j, q)] += t[at(i, k, q)] * m[at(k, j, q)];
  std::vector<double> lambda, vec;
  // The leading eigenvector of (I - P) S (I - P) maximises v' S v over unit v outside the columns.
  // When no direction there rises, the eigenvalue returned is not positive.
  symmetric_eigen(q, a, lambda, vec);
  v.assign(n, 0.0);
  // The eigenvector's sign is arbitrary, which v v' does not see.
  for (int32_t i = 0; i < q; ++i) v[static_cast<std::size_t>(i)] = vec[at(i, 0, q)];
  return lambda[0];
}

}  // namespace us_loadings
}  // namespace update
