// Straightforward dense references for the tests of the packed symmetric inversions: full
// matrices, Gauss-Jordan inversion with full pivoting in extended precision, products, and
// random symmetric matrices of known pivots built as U D U' (U unit upper triangular).
#ifndef LUMEXA_TESTS_UNIT_DENSE_SYMMETRIC_REFERENCE_H
#define LUMEXA_TESTS_UNIT_DENSE_SYMMETRIC_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace dense_ref {

// Full n x n matrix, entry (i, j) 1-based.
struct Matrix {
  int n = 0;
  std::vector<double> v;
  explicit Matrix(int order = 0) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
};

inline Matrix from_rows(const std::vector<std::vector<double>>& rows) {
  Matrix m(static_cast<int>(rows.size()));
  for (int i = 1; i <= m.n; ++i) {
    for (int j = 1; j <= m.n; ++j) m(i, j) = rows[i - 1][j - 1];
  }
  return m;
}

// Packed symmetric: (i, j), i <= j, at j(j-1)/2 + i (the same numbers as the lower triangle by rows).
inline std::vector<double> packed(const Matrix& m) {
  std::vector<double> p;
  p.reserve(static_cast<std::size_t>(m.n) * (m.n + 1) / 2);
  for (int j = 1; j <= m.n; ++j) {
    for (int i = 1; i <= j; ++i) p.push_back(m(i, j));
  }
  return p;
}
inline Matrix unpacked(const double* p, int n) {
  Matrix m(n);
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= j; ++i) {
      const double x = p[static_cast<std::size_t>(j) * (j - 1) / 2 + (i - 1)];
      m(i, j) = x;
      m(j, i) = x;
    }
  }
  return m;
}

// Inverse by Gauss-Jordan elimination with full pivoting in long double; ok false when a pivot
// is exactly zero. logabsdet receives ln|det|.
struct Inverse {
  Matrix inv;
  long double logabsdet = 0.0L;
  bool ok = true;
};
inline Inverse gauss_jordan(const Matrix& a) {
  const int n = a.n;
  std::vector<long double> m(static_cast<std::size_t>(n) * n);
  std::vector<long double> r(static_cast<std::size_t>(n) * n, 0.0L);
  auto M = [&](int i, int j) -> long double& { return m[static_cast<std::size_t>(j) * n + i]; };
  auto R = [&](int i, int j) -> long double& { return r[static_cast<std::size_t>(j) * n + i]; };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) M(i, j) = a(i + 1, j + 1);
    R(j, j) = 1.0L;
  }
  std::vector<int> colperm(n);
  for (int j = 0; j < n; ++j) colperm[j] = j;
  Inverse out;
  for (int k = 0; k < n; ++k) {
    int pi = k, pj = k;
    long double best = -1.0L;
    for (int j = k; j < n; ++j) {
      for (int i = k; i < n; ++i) {
        if (std::fabs(M(i, j)) > best) {
          best = std::fabs(M(i, j));
          pi = i;
          pj = j;
        }
      }
    }
    if (best == 0.0L) {
      out.ok = false;
      return out;
    }
    if (pi != k) {
      for (int j = 0; j < n; ++j) {
        std::swap(M(pi, j), M(k, j));
        std::swap(R(pi, j), R(k, j));
      }
    }
    if (pj != k) {
      for (int i = 0; i < n; ++i) std::swap(M(i, pj), M(i, k));
      std::swap(colperm[pj], colperm[k]);
    }
    const long double p = M(k, k);
    out.logabsdet += std::log(std::fabs(p));
    for (int j = 0; j < n; ++j) {
      M(k, j) /= p;
      R(k, j) /= p;
    }
    for (int i = 0; i < n; ++i) {
      if (i == k) continue;
      const long double f = M(i, k);
      if (f == 0.0L) continue;
      for (int j = 0; j < n; ++j) {
        M(i, j) -= f * M(k, j);
        R(i, j) -= f * R(k, j);
      }
    }
  }
  // Column interchanges of A become row interchanges of the inverse.
  out.inv = Matrix(n);
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) out.inv(colperm[k] + 1, j + 1) = static_cast<double>(R(k, j));
  }
  return out;
}

inline Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix c(a.n);
  for (int j = 1; j <= a.n; ++j) {
    for (int k = 1; k <= a.n; ++k) {
      const double bkj = b(k, j);
      if (bkj == 0.0) continue;
      for (int i = 1; i <= a.n; ++i) c(i, j) += a(i, k) * bkj;
    }
  }
  return c;
}

inline double max_abs(const Matrix& a) {
  double m = 0.0;
  for (double x : a.v) m = std::fabs(x) > m ? std::fabs(x) : m;
  return m;
}

// max |a - b| / max(max|b|, tiny).
inline double max_rel_diff(const Matrix& a, const Matrix& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) d = std::fabs(a.v[k] - b.v[k]) > d ? std::fabs(a.v[k] - b.v[k]) : d;
  const double s = max_abs(b);
  return d / (s > 1e-300 ? s : 1e-300);
}

// The principal submatrix on `keep` (1-based indices, ascending).
inline Matrix principal(const Matrix& a, const std::vector<int>& keep) {
  Matrix s(static_cast<int>(keep.size()));
  for (int j = 1; j <= s.n; ++j) {
    for (int i = 1; i <= s.n; ++i) s(i, j) = a(keep[i - 1], keep[j - 1]);
  }
  return s;
}

// A = U D U' with U unit upper triangular (off-diagonal entries uniform in (-c, c), c = 1/sqrt(n)),
// so that eliminating from the last variable to the first meets exactly the pivots d (in exact
// arithmetic): a zero in d is a singular variable, a negative one a negative pivot.
inline Matrix udu(const std::vector<double>& d, std::mt19937_64& gen) {
  const int n = static_cast<int>(d.size());
  const double c = 1.0 / std::sqrt(static_cast<double>(n));
  std::uniform_real_distribution<double> off(-c, c);
  Matrix u(n);
  for (int j = 1; j <= n; ++j) {
    u(j, j) = 1.0;
    for (int i = 1; i < j; ++i) u(i, j) = off(gen);
  }
  Matrix a(n);
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= j; ++i) {
      long double s = 0.0L;
      for (int k = j; k <= n; ++k) s += static_cast<long double>(u(i, k)) * d[k - 1] * u(j, k);
      a(i, j) = static_cast<double>(s);
      a(j, i) = a(i, j);
    }
  }
  return a;
}

}  // namespace dense_ref

#endif
