/*
 * Tests whether a packed symmetric matrix is positive definite and repairs it when it is not.
 * w6vvpd scales the matrix to a correlation matrix and takes its eigenvalues and vectors from
 * w6vvev. If the smallest eigenvalue is too small relative to the largest, it draws every
 * eigenvalue towards the mean and rebuilds and rescales the matrix. w6vvus either runs that test
 * or, once a failing row or pair is known, shrinks the off-diagonal elements of that row or pair.
 * The work array of w6vvpd is carved into fixed slices that w6vvev uses for its vectors and
 * scratch.
 */
#include "engine/varstruct/positive_definiteness.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace varstruct {

namespace {

// A diagonal element below this leaves the matrix untested, with status -1.
constexpr double kVarianceFloor = 1e-8;
// The matrix passes when its smallest correlation eigenvalue exceeds this times the largest
// eigenvalue divided by n.
constexpr double kPassRatio = 9.999999747378752e-06;
constexpr double kMaxShrink = 0.999;
// Numerator of the row-shrink factor in w6vvus; kPairShrink is the target ratio in pair mode.
constexpr double kRowShrink = 0.9900000095367432;
constexpr double kPairShrink = 0.9990000128746033;

// Zero counts as positive, which the Sturm counts below rely on.
inline double sgn(double x) { return x < 0.0 ? -1.0 : 1.0; }
inline std::size_t pk(int64_t i, int64_t j) {  // packed (i, j), 1-based, to a 0-based index
  if (i > j) std::swap(i, j);
  return static_cast<std::size_t>(j * (j - 1) / 2 + i - 1);
}

}  // namespace

void w6vvev(int32_t n, int32_t lda, int32_t nvec, double* A, double* lambda, double* Z, double* d, double* e,
            double* u, double* w, int32_t& ierr) {
  ierr = 0;
  if (n < 1) return;
  // 1-based column-major accessors with leading dimension lda.
  auto a = [A, lda](int64_t i, int64_t j) -> double& { return A[(j - 1) * lda + (i - 1)]; };
  auto z = [Z, lda](int64_t i, int64_t j) -> double& { return Z[(j - 1) * lda + (i - 1)]; };
  // 1-based views of the work vectors.
  double* D = d - 1;
  double* E = e - 1;
  double* U = u - 1;
  double* W = w - 1;
  double* L = lambda - 1;
  // With n = 1 the eigenvalue is a(1, 1) and the eigenvector is the single unit element.
  if (n == 1) {
    L[1] = a(1, 1);
    Z[0] = a(1, 1);
    a(1, 1) = 1.0;
    return;
  }
  E[1] = 0.0;
  // Householder reduction of the lower triangle, column j - 1 at step j.
  for (int32_t j = 2; j <= n - 1; ++j) {
    double s2 = 0.0;
    for (int32_t k = j; k <= n; ++k) s2 += a(k, j - 1) * a(k, j - 1);
    // Any column that is exactly zero from the sub-diagonal down ends the solve here.
    if (s2 == 0.0) {
      ierr = 1;
      return;
    }
    const double sigma = std::sqrt(s2);
    const double av = a(j, j - 1), sa = sgn(av);
    E[j] = -sa * sigma;
    // The vector is normalised so that U'U = 2, which makes H = I - U U' a reflection.
    const double uj = std::sqrt(1.0 + std::fabs(av) / sigma);
    U[j] = uj;
    for (int32_t k = j + 1; k <= n; ++k) U[k] = sa * a(k, j - 1) / (sigma * uj);
    // The reflector is kept in column j-1 below the diagonal, for the back-transformation of the
    // eigenvectors.
    for (int32_t k = j; k <= n; ++k) a(k, j - 1) = U[k];
    // B <- H B H on the trailing block (lower triangle), p in W.
    auto b = [&](int32_t r, int32_t c) -> double& { return r >= c ? a(r, c) : a(c, r); };
    double K = 0.0;
    for (int32_t r = j; r <= n; ++r) {
      double p = 0.0;
      for (int32_t c = j; c <= n; ++c) p += b(r, c) * U[c];
      W[r] = p;
      K += U[r] * p;
    }
    K *= 0.5;
    // With W = BU - K U and K = U'BU/2, B - U W' - W U' equals H B H.
    for (int32_t r = j; r <= n; ++r) W[r] -= K * U[r];
    for (int32_t c = j; c <= n; ++c)
      for (int32_t r = c; r <= n; ++r) a(r, c) -= U[r] * W[c] + W[r] * U[c];
  }
  for (int32_t i = 1; i <= n; ++i) D[i] = a(i, i);
  E[n] = a(n, n - 1);

  // Scaling, then bisection on Sturm counts; lower brackets in lambda, upper ones in w.
  double s = std::fabs(D[1]);
  // All of D and E are divided by s, and every bracket then starts at [-1, 1].
  for (int32_t i = 2; i <= n; ++i) s = std::max(s, std::fabs(D[i]) + E[i] * E[i]);
  s += 1.0;
  for (int32_t i = 1; i <= n; ++i) {
    D[i] /= s;
    E[i] /= s;
    L[i] = -1.0;
    W[i] = 1.0;
  }
  for (int32_t i = 1; i <= n; ++i) {
    // Bisection runs until each bracket's width is within 1e-6 of its largest bound, with 1e-9 as
    // the smallest divisor.
    while ((W[i] - L[i]) / std::max({std::fabs(W[i]), std::fabs(L[i]), 1e-9}) > 1e-6) {
      const double x = 0.5 * (W[i] + L[i]);
      double pm2 = 1.0, pm1 = D[1] - x;
      double sm1 = pm1 == 0.0 ? sgn(pm2) : sgn(pm1);
      // `above` counts sign agreements of the Sturm sequence det(T_k - xI), that is, the
      // eigenvalues greater than x.
      int32_t above = sm1 == sgn(pm2) ? 1 : 0;
      double sm2 = sgn(pm2);
      for (int32_t k = 2; k <= n; ++k) {
        double pk_;
        // A zero off-diagonal splits the sequence, and the next term restarts from the carried
        // sign.
        if (E[k] == 0.0) {
          pk_ = (D[k] - x) * sm1;
        } else if (E[k - 1] == 0.0) {
          pk_ = (D[k] - x) * pm1 - sm2 * E[k] * E[k];
        } else {
          // Both terms are rescaled together so that long sequences do not underflow. Only their
          // signs matter.
          if (std::fabs(pm1) + std::fabs(pm2) < 1e-15) {
            pm1 *= 1e15;
            pm2 *= 1e15;
          }
          pk_ = (D[k] - x) * pm1 - E[k] * E[k] * pm2;
        }
        const double sk = pk_ == 0.0 ? sm1 : sgn(pk_);
        if (sk == sm1) ++above;
        pm2 = pm1;
        sm2 = sm1;
        pm1 = pk_;
        sm1 = sk;
      }
      // Brackets are indexed in ascending order. Those at or below n - above lie under x and get x
      // as their upper bound; those above it get x as their lower bound.
      for (int32_t m = i; m <= n - above; ++m) W[m] = x;
      for (int32_t m = n - above + 1; m <= n; ++m) {
        if (L[m] >= x) break;
        L[m] = x;
      }
    }
    // The scaled midpoint is stored in U until the sort.
    U[i] = s * 0.5 * (W[i] + L[i]);
  }
  for (int32_t i = 1; i <= n; ++i) {
    D[i] *= s;
    E[i] *= s;
  }
  // Descending by repeated selection; the last remaining value fills the gap.
  int32_t left = n;
  for (int32_t t = 1; t <= n; ++t) {
    int32_t best = 1;
    for (int32_t k = 2; k <= left; ++k)
      if (U[k] > U[best]) best = k;
    L[t] = U[best];
    U[best] = U[left];
    --left;
  }
  if (nvec < 0) std::reverse(lambda, lambda + n);
  const int32_t nv = std::min(std::abs(nvec), n);
  // One step of inverse iteration per wanted vector, held in Z until the reflectors are used.
  for (int32_t v = 1; v <= nv; ++v) {
    const double mu = L[v];
    // Magnitudes below 1e-10 become ±1e-10 with their sign kept, and zero becomes +1e-10.
    auto guard = [](double p) { return std::fabs(p) < 1e-10 ? (p < 0.0 ? -1e-10 : 1e-10) : p; };
    // The factor's rows: pivots in column v of Z (solved in place into the vector), first and
    // second super-diagonals in the spent bracket and eigenvalue vectors w and u.
    double* u0 = &z(1, v) - 1;
    double p = D[1] - mu, c1 = n >= 2 ? E[2] : 0.0;
    // LU factorisation of T - mu I, swapping rows whenever the sub-diagonal element outweighs the
    // current pivot.
    for (int32_t k = 1; k <= n - 1; ++k) {
      const double below = E[k + 1], dn = D[k + 1] - mu, e2 = k + 2 <= n ? E[k + 2] : 0.0;
      if (std::fabs(below) > std::fabs(p)) {
        const double f = p / below;
        u0[k] = guard(below);
        W[k] = dn;
        U[k] = e2;
        p = c1 - f * dn;
        c1 = -f * e2;
      } else {
        if (p == 0.0 && below == 0.0) p = 1e-10;
        p = guard(p);
        const double f = below / p;
        u0[k] = p;
        W[k] = c1;
        U[k] = 0.0;
        p = dn - f * c1;
        c1 = e2;
      }
    }
    u0[n] = guard(p);
    // Back substitution of U x = (1, ..., 1)': x_k replaces the pivot once the rows below are done.
    double x1 = 0.0, x2 = 0.0;  // x_{k+1}, x_{k+2}
    for (int32_t k = n; k >= 1; --k) {
      double x = k == n ? 1.0 / u0[n] : (1.0 - W[k] * x1 - U[k] * x2) / u0[k];
      // Every component except the last is capped at 1e10 in magnitude.
      if (k < n && std::fabs(x) > 1e10) x = std::copysign(1e10, x);
      x2 = x1;
      x1 = x;
      u0[k] = x;
    }
    double len = 0.0;
    for (int32_t k = 1; k <= n; ++k) len += u0[k] * u0[k];
    len = std::sqrt(len);
    for (int32_t k = 1; k <= n; ++k) u0[k] /= len;
    // The stored reflectors are applied in reverse order, taking the tridiagonal eigenvector back
    // to the original basis.
    for (int32_t j = n - 1; j >= 2; --j) {
      double dot = 0.0;
      for (int32_t k = j; k <= n; ++k) dot += a(k, j - 1) * u0[k];
      for (int32_t k = j; k <= n; ++k) u0[k] -= dot * a(k, j - 1);
    }
    int32_t nonneg = 0;
    for (int32_t k = 1; k <= n; ++k) nonneg += u0[k] >= 0.0 ? 1 : 0;
    if (nonneg <= n / 2)
      for (int32_t k = 1; k <= n; ++k) u0[k] = -u0[k];
  }
  // The vectors are copied into A only after every vector is done, because the columns they fill
  // still hold reflectors that the earlier loop needs.
  for (int32_t v = 1; v <= nv; ++v) {
    const double r = std::sqrt(std::fabs(L[v]));
    for (int32_t k = 1; k <= n; ++k) {
      a(k, v) = z(k, v);
      z(k, v) *= r;
    }
  }
}

void w6vvpd(double* matrix, double* work, int32_t n, int32_t& status, int32_t /*entry_status*/, double shrink) {
  status = -1;
  if (n < 1) return;
  // Work layout: R (n^2), lam (n), Z (n^2), d (n), e (n+1), u (n), w (n+1), sd (n). That totals
  // 2n^2 + 6n + 2.
  const int64_t n2 = static_cast<int64_t>(n) * n;
  double* R = work;
  double* lam = work + n2;
  double* Z = work + n2 + n;
  double* d = work + 2 * n2 + n;
  double* e = work + 2 * n2 + 2 * n;
  double* u = work + 2 * n2 + 3 * n + 1;
  double* w = work + 2 * n2 + 4 * n + 1;
  double* sd = work + 2 * n2 + 5 * n + 2;
  for (int32_t i = 1; i <= n; ++i) {
    const double aii = matrix[pk(i, i)];
    // The return comes before anything is written, so the matrix is left unchanged.
    if (aii < kVarianceFloor) return;
    sd[i - 1] = std::sqrt(aii);
  }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i)
      R[(j - 1) * n + (i - 1)] = i == j ? 1.0 : matrix[pk(i, j)] / (sd[i - 1] * sd[j - 1]);
  int32_t ierr = 0;
  // All n vectors are requested in descending order, so the columns of R become the unit
  // eigenvectors and lam[n-1] is the smallest eigenvalue.
  w6vvev(n, n, n, R, lam, Z, d, e, u, w, ierr);
  if (ierr > 0) {
    status = -ierr;
    return;
  }
  if (lam[n - 1] > kPassRatio * lam[0] / n) {
    status = 0;
    return;
  }
  status = 1;
  double m = 0.0;
  for (int32_t i = 0; i < n; ++i) m += lam[i];
  m /= n;
  const double c = std::min(std::fabs(shrink), kMaxShrink);
  const double low = lam[n - 1];
  for (int32_t l = 0; l < n; ++l) {
    // The spread about the mean is scaled so that the smallest eigenvalue maps to m(1 - c). For
    // example, m = 1, low = -0.2 and c = 0.5 give 1 + 0.5 * (-1.2) / 1.2 = 0.5.
    const double shrunk = m + m * c * (lam[l] - m) / (m - low);
    for (int32_t i = 0; i < n; ++i) Z[static_cast<int64_t>(l) * n + i] = shrunk * R[static_cast<int64_t>(l) * n + i];
  }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      double v = 0.0;
      // Element (i, j) of the sum over l of shrunk_l z_l z_l', rescaled back by the two standard
      // deviations.
      for (int32_t l = 0; l < n; ++l) v += Z[static_cast<int64_t>(l) * n + (i - 1)] * R[static_cast<int64_t>(l) * n + (j - 1)];
      matrix[pk(i, j)] = sd[i - 1] * sd[j - 1] * v;
    }
}

void w6vvus(double* matrix, double* work, int32_t n, int32_t& status, int32_t partner, double shrink, int32_t& count) {
  if (status <= 0) {
    w6vvpd(matrix, work, n, status, status, shrink);
    // count rises only when the test rebuilt the matrix (status 1).
    count += std::max(status, 0);
    return;
  }
  if (partner == 0) {
    // f_i is written into work(i) in order of i. Each later diagonal position j(j+1)/2 lies at or
    // beyond position j, so no diagonal is overwritten before it is read.
    for (int32_t i = 1; i <= n; ++i) work[i - 1] = 1.0 / (work[pk(i, i)] * matrix[pk(i, i)]);
    int32_t c = 0;
    for (int32_t i = 1; i <= n; ++i)
      if (work[i - 1] < 0.0 && (c == 0 || work[i - 1] < work[c - 1])) c = i;
    // With no negative f_i, the row with the smallest f_i is shrunk instead.
    if (c == 0) {
      c = 1;
      for (int32_t i = 2; i <= n; ++i)
        if (work[i - 1] < work[c - 1]) c = i;
    }
    // The factor is clamped to [0.05, 0.95]. For example, f = -1 gives 0.99 / 2 = 0.495.
    const double g = std::min(std::max(kRowShrink / (1.0 + std::fabs(work[c - 1])), 0.05), 0.95);
    for (int32_t k = 1; k <= n; ++k)
      if (k != c) matrix[pk(k, c)] *= g;
    count += 1;
    return;
  }
  const int32_t i = std::min(status, partner), j = std::max(status, partner);
  // g is the ratio of 0.999 * sqrt(a_ii a_jj) to a_ij. Every off-diagonal element of rows i and j
  // is multiplied by g, the shared element (i, j) once in each row's pass.
  const double g = kPairShrink * std::sqrt(matrix[pk(i, i)] * matrix[pk(j, j)]) / matrix[pk(i, j)];
  for (int32_t r : {i, j})
    for (int32_t k = 1; k <= n; ++k)
      if (k != r) matrix[pk(k, r)] *= g;
  count += 1;
}

}  // namespace varstruct
