// Independent answers for the dense inversion tests: symmetric test matrices of known rank and
// inertia, and inverses and log-determinants from the reference LAPACK, called directly under
// its linked names (the engine reaches it only through its dispatch wrappers).
#ifndef LUMEXA_TESTS_UNIT_DENSE_ORACLE_H
#define LUMEXA_TESTS_UNIT_DENSE_ORACLE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
void van_dsytrf_(const char* uplo, const int32_t* n, double* a, const int32_t* lda, int32_t* ipiv, double* work,
                 const int32_t* lwork, int32_t* info, std::size_t);
void van_dsytri_(const char* uplo, const int32_t* n, double* a, const int32_t* lda, const int32_t* ipiv,
                 double* work, int32_t* info, std::size_t);
void van_dgetrf_(const int32_t* m, const int32_t* n, double* a, const int32_t* lda, int32_t* ipiv, int32_t* info);
void van_dpotrf_(const char* uplo, const int32_t* n, double* a, const int32_t* lda, int32_t* info, std::size_t);
void van_dpotri_(const char* uplo, const int32_t* n, double* a, const int32_t* lda, int32_t* info, std::size_t);
}

namespace oracle {

// Full symmetric matrix, 1-based, column-major.
struct Dense {
  int32_t n = 0;
  std::vector<double> v;
  explicit Dense(int32_t order = 0) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int32_t i, int32_t j) { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
  double operator()(int32_t i, int32_t j) const { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
};

inline Dense from_rows(const std::vector<std::vector<double>>& rows) {
  Dense a(static_cast<int32_t>(rows.size()));
  for (int32_t i = 1; i <= a.n; ++i)
    for (int32_t j = 1; j <= a.n; ++j) a(i, j) = rows[i - 1][j - 1];
  return a;
}

// Packed: (i, j), i <= j, at j(j-1)/2 + i (0-based vector). For a symmetric matrix this is also
// the lower triangle by rows.
inline std::vector<double> pack(const Dense& a) {
  std::vector<double> p;
  p.reserve(static_cast<std::size_t>(a.n) * (a.n + 1) / 2);
  for (int32_t j = 1; j <= a.n; ++j)
    for (int32_t i = 1; i <= j; ++i) p.push_back(a(i, j));
  return p;
}
inline Dense unpack(const double* p, int32_t n) {
  Dense a(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) a(i, j) = a(j, i) = p[static_cast<std::size_t>(j) * (j - 1) / 2 + i - 1];
  return a;
}

// X S X' with X random n x cols and S = diag(signs): rank cols (when cols <= n), as many
// negative eigenvalues as negative signs (Sylvester's law of inertia).
inline Dense congruence(int32_t n, const std::vector<double>& signs, unsigned seed, double shift = 0.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int32_t cols = static_cast<int32_t>(signs.size());
  std::vector<double> x(static_cast<std::size_t>(n) * cols);
  for (double& e : x) e = u(gen);
  Dense a(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      double s = 0.0;
      for (int32_t l = 0; l < cols; ++l) s += x[(i - 1) + static_cast<std::size_t>(l) * n] * signs[l] * x[(j - 1) + static_cast<std::size_t>(l) * n];
      a(i, j) = a(j, i) = s + (i == j ? shift : 0.0);
    }
  return a;
}
inline Dense positive_definite(int32_t n, unsigned seed) {
  return congruence(n, std::vector<double>(static_cast<std::size_t>(n), 1.0), seed, 0.5);
}
inline Dense semidefinite(int32_t n, int32_t rank, unsigned seed) {
  return congruence(n, std::vector<double>(static_cast<std::size_t>(rank), 1.0), seed);
}
inline Dense indefinite(int32_t n, int32_t negatives, unsigned seed) {
  std::vector<double> signs(static_cast<std::size_t>(n), 1.0);
  for (int32_t k = 0; k < negatives; ++k) signs[static_cast<std::size_t>(k) * n / std::max(negatives, 1)] = -1.0;
  return congruence(n, signs, seed);
}

// Strictly diagonally dominant with diagonal signs giving `negatives` negative eigenvalues
// (Gershgorin): indefinite yet well conditioned, and stable to factorise without interchanges.
inline Dense dominant_indefinite(int32_t n, int32_t negatives, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense a(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i < j; ++i) a(i, j) = a(j, i) = u(gen);
  for (int32_t i = 1; i <= n; ++i) {
    const bool negative = negatives > 0 && (i - 1) % std::max(1, n / negatives) == 0 && (i - 1) / std::max(1, n / negatives) < negatives;
    a(i, i) = (negative ? -1.0 : 1.0) * (1.5 * n + 0.5 * n * std::fabs(u(gen)));
  }
  return a;
}

// Rank `rank`: X B X' with X = [W; I] (W random), B positive definite of order `rank`; the last
// `rank` variables are independent and well conditioned, the leading ones combinations of them.
inline Dense trailing_rank(int32_t n, int32_t rank, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Dense b = positive_definite(rank, seed + 1);
  const int32_t lead = n - rank;
  std::vector<double> x(static_cast<std::size_t>(n) * rank, 0.0);  // n x rank
  for (int32_t l = 0; l < rank; ++l) {
    for (int32_t i = 0; i < lead; ++i) x[i + static_cast<std::size_t>(l) * n] = u(gen);
    x[lead + l + static_cast<std::size_t>(l) * n] = 1.0;
  }
  std::vector<double> xb(x.size(), 0.0);  // X B
  for (int32_t l = 0; l < rank; ++l)
    for (int32_t m = 0; m < rank; ++m)
      for (int32_t i = 0; i < n; ++i) xb[i + static_cast<std::size_t>(l) * n] += x[i + static_cast<std::size_t>(m) * n] * b(m + 1, l + 1);
  Dense a(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      double s = 0.0;
      for (int32_t l = 0; l < rank; ++l) s += xb[(i - 1) + static_cast<std::size_t>(l) * n] * x[(j - 1) + static_cast<std::size_t>(l) * n];
      a(i, j) = a(j, i) = s;
    }
  return a;
}

// Rows and columns `keep` (1-based indices) of a.
inline Dense sub(const Dense& a, const std::vector<int32_t>& keep) {
  Dense s(static_cast<int32_t>(keep.size()));
  for (int32_t j = 1; j <= s.n; ++j)
    for (int32_t i = 1; i <= s.n; ++i) s(i, j) = a(keep[i - 1], keep[j - 1]);
  return s;
}

// Inverse of a nonsingular symmetric matrix by Bunch-Kaufman (dsytrf + dsytri).
inline Dense inverse(const Dense& a) {
  Dense w = a;
  if (a.n == 0) return w;
  std::vector<int32_t> ipiv(static_cast<std::size_t>(a.n));
  int32_t info = 0, lwork = 64 * a.n;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  van_dsytrf_("U", &a.n, w.v.data(), &a.n, ipiv.data(), work.data(), &lwork, &info, 1);
  if (info == 0) van_dsytri_("U", &a.n, w.v.data(), &a.n, ipiv.data(), work.data(), &info, 1);
  if (info != 0) return Dense(0);
  for (int32_t j = 1; j <= a.n; ++j)
    for (int32_t i = j + 1; i <= a.n; ++i) w(i, j) = w(j, i);
  return w;
}

// ln |det a| from an LU factorisation (dgetrf).
inline double log_abs_det(const Dense& a) {
  if (a.n == 0) return 0.0;
  Dense w = a;
  std::vector<int32_t> ipiv(static_cast<std::size_t>(a.n));
  int32_t info = 0;
  van_dgetrf_(&a.n, &a.n, w.v.data(), &a.n, ipiv.data(), &info);
  double s = 0.0;
  for (int32_t i = 1; i <= a.n; ++i) s += std::log(std::fabs(w(i, i)));
  return s;
}

// Inverse of a positive-definite matrix by Cholesky (dpotrf + dpotri).
inline Dense cholesky_inverse(const Dense& a, double* logdet = nullptr) {
  Dense w = a;
  int32_t info = 0;
  van_dpotrf_("U", &a.n, w.v.data(), &a.n, &info, 1);
  if (logdet != nullptr) {
    *logdet = 0.0;
    for (int32_t i = 1; i <= a.n; ++i) *logdet += 2.0 * std::log(w(i, i));
  }
  van_dpotri_("U", &a.n, w.v.data(), &a.n, &info, 1);
  for (int32_t j = 1; j <= a.n; ++j)
    for (int32_t i = j + 1; i <= a.n; ++i) w(i, j) = w(j, i);
  return w;
}

inline double max_abs(const Dense& a) {
  double m = 0.0;
  for (double x : a.v) m = std::max(m, std::fabs(x));
  return m;
}
// n max|a| max|a^-1|, a bound of the 1-norm condition number: errors of inverses are judged
// relative to it.
inline double condition(const Dense& a) {
  if (a.n == 0) return 1.0;
  return std::max(1.0, a.n * max_abs(a) * max_abs(inverse(a)));
}
// max |a - b| relative to max |b|.
inline double relative_difference(const Dense& a, const Dense& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) d = std::max(d, std::fabs(a.v[k] - b.v[k]));
  const double scale = max_abs(b);
  return scale > 0.0 ? d / scale : d;
}

}  // namespace oracle

#endif
