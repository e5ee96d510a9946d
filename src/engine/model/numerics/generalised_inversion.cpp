#include "engine/model/numerics/generalised_inversion.h"

#include <algorithm>
#include <cmath>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"

namespace {

using lumexa::packed_index;
using lumexa::View1;

// Variable states while the routines run.
constexpr int32_t kSingular = 0;
constexpr int32_t kAlone = 1;  // not yet reached, or pivoted alone with a positive pivot
constexpr int32_t kNegative = -1;
constexpr int32_t kPairFirst = 2;
constexpr int32_t kQuadLeading = 3;
constexpr int32_t kQuadLast = 4;

// Blocks are tried from this variable on, the parallel update from kParallelFrom on.
constexpr int64_t kBlocksFrom = 10;
constexpr int64_t kParallelFrom = 100;

// A packed symmetric matrix of order n, columns stored one after another (upper triangle).
class Packed {
 public:
  Packed(double* first, int64_t n) : v_(first, n * (n + 1) / 2) {}
  // Any (i, j); the symmetric element is used when i > j.
  double& operator()(int64_t i, int64_t j) const { return v_(packed_index(i, j)); }
  // Rows 1..j of column j.
  View1<double> column(int64_t j) const { return View1<double>(&v_(packed_index(1, j)), j); }

 private:
  View1<double> v_;
};

// y(0..len-1) -= alpha x(0..len-1).
inline void sub_scaled(int64_t len, double alpha, const double* __restrict x, double* __restrict y) {
#pragma omp simd
  for (int64_t i = 0; i < len; ++i) y[i] -= alpha * x[i];
}
// y(0..len-1) += alpha x(0..len-1).
inline void add_scaled(int64_t len, double alpha, const double* __restrict x, double* __restrict y) {
#pragma omp simd
  for (int64_t i = 0; i < len; ++i) y[i] += alpha * x[i];
}
// Four partial sums, so the sum does not wait on one chain of additions.
inline double dot(int64_t len, const double* __restrict x, const double* __restrict y) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int64_t i = 0;
  for (; i + 4 <= len; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < len; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

struct Setup {
  Packed a;
  View1<double> tol;   // tol(1..n)
  View1<double> temp;  // temporaries after the tolerances
};

Setup set_up(double* host, int32_t o, int32_t w, int64_t n, int64_t temp_len) {
  Setup s{Packed(host + o, n), View1<double>(host + w, n), View1<double>(host + w + n, temp_len)};
  for (int64_t i = 1; i <= n; ++i) s.tol(i) = std::max(std::fabs(s.a(i, i)) * 1e-10, 1e-12);
  return s;
}

// Zeroes column k (rows 1..k) and row k of the later columns.
void zero_variable(const Packed& a, int64_t k, int64_t n) {
  View1<double> col = a.column(k);
  for (int64_t i = 1; i <= k; ++i) col(i) = 0.0;
  for (int64_t j = k + 1; j <= n; ++j) a(k, j) = 0.0;
}

// a(i, j) -= a(i, k) u(j) for i = 1..j: column j's share of a one-variable pivot on k.
inline void one_pivot_column(const Packed& a, const View1<double>& colk, const View1<double>& u, int64_t j) {
  if (colk(j) == 0.0) return;
  sub_scaled(j, u(j), colk.data(), a.column(j).data());
}

// One-variable pivot on k (right-looking). Column k above the diagonal keeps its values.
void pivot_one(const Setup& s, int64_t k, double& logdet, bool parallel, int threads) {
  const double d = s.a(k, k);
  logdet += std::log(std::fabs(d));
  s.a(k, k) = 1.0 / d;
  const View1<double> colk = s.a.column(k);
  View1<double> u(s.temp.data(), k - 1);
  for (int64_t j = 1; j < k; ++j) u(j) = colk(j) / d;
  if (parallel) {
    // Columns dealt out cyclically so every slice mixes long and short columns; each column is
    // written by exactly one slice with the same arithmetic, so the result does not depend on the
    // number of threads.
    const Packed& a = s.a;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (int t = 1; t <= threads; ++t) {
      for (int64_t j = k - t; j >= 1; j -= threads) one_pivot_column(a, colk, u, j);
    }
  } else {
    for (int64_t j = k - 1; j >= 1; --j) one_pivot_column(s.a, colk, u, j);
  }
}

// Subtracts V P V' from the leading block of order m, V being the m-by-B block of columns
// r..r+B-1 (r = m + 1) and P the B-by-B inverse of the pivot block, already stored.
template <int B>
void block_update(const Setup& s, int64_t m) {
  const int64_t r = m + 1;
  double p[B][B];
  for (int x = 0; x < B; ++x) {
    for (int y = 0; y < B; ++y) p[x][y] = s.a(r + x, r + y);
  }
  const double* v[B];
  for (int x = 0; x < B; ++x) v[x] = s.a.column(r + x).data();
  // W = V P, column x of W at temp(x m + 1 .. x m + m).
  const double* wcol[B];
  for (int x = 0; x < B; ++x) {
    double* wx = &s.temp(x * m + 1);
    for (int64_t i = 0; i < m; ++i) {
      double sum = 0.0;
      for (int y = 0; y < B; ++y) sum += v[y][i] * p[y][x];
      wx[i] = sum;
    }
    wcol[x] = wx;
  }
  for (int64_t j = 1; j <= m; ++j) {
    double vj[B];
    bool any = false;
    for (int x = 0; x < B; ++x) {
      vj[x] = v[x][j - 1];
      any = any || vj[x] != 0.0;
    }
    if (!any) continue;
    double* colj = s.a.column(j).data();
    for (int x = 0; x < B; ++x) {
      if (vj[x] != 0.0) sub_scaled(j, vj[x], wcol[x], colj);
    }
  }
}

// Two-variable pivot on (k-1, k) with delta the determinant of the pair.
void pivot_two(const Setup& s, int64_t k, double delta, double& logdet) {
  const double a11 = s.a(k - 1, k - 1);
  const double b = s.a(k - 1, k);
  const double d = s.a(k, k);
  logdet += std::log(std::fabs(delta));
  s.a(k - 1, k - 1) = d / delta;
  s.a(k - 1, k) = -b / delta;
  s.a(k, k) = a11 / delta;
  block_update<2>(s, k - 2);
}

// Four-variable block (k-3 .. k), given that the pair (k-1, k) passed its test with determinant
// delta. Returns false, changing nothing, when the block is refused.
bool try_pivot_four(const Setup& s, int64_t k, double delta, double& logdet) {
  const int64_t c = k - 3;
  const double m11 = s.a(c, c), m12 = s.a(c, c + 1), m22 = s.a(c + 1, c + 1);
  if (!(m11 >= s.tol(c) && m22 >= s.tol(c + 1))) return false;
  // Inverse of the pair block (k-1, k).
  const double q11 = s.a(k, k) / delta, q12 = -s.a(k - 1, k) / delta, q22 = s.a(k - 1, k - 1) / delta;
  // Coupling rows c, c+1 by columns k-1, k, and X = coupling times the pair's inverse.
  const double g11 = s.a(c, k - 1), g12 = s.a(c, k), g21 = s.a(c + 1, k - 1), g22 = s.a(c + 1, k);
  const double x11 = g11 * q11 + g12 * q12, x12 = g11 * q12 + g12 * q22;
  const double x21 = g21 * q11 + g22 * q12, x22 = g21 * q12 + g22 * q22;
  // The 2-by-2 block of (c, c+1) after eliminating the pair.
  const double s11 = m11 - (x11 * g11 + x12 * g12);
  const double s12 = m12 - (x11 * g21 + x12 * g22);
  const double s22 = m22 - (x21 * g21 + x22 * g22);
  const double delta2 = s11 * s22 - s12 * s12;
  if (!(delta2 >= s.tol(c + 1) * m22)) return false;

  logdet += std::log(std::fabs(delta * delta2));
  // Inverse of the 4-by-4 block by partitions: [[T, -T X], [-X'T, Q + X'T X]], T = S^-1.
  const double t11 = s22 / delta2, t12 = -s12 / delta2, t22 = s11 / delta2;
  const double y11 = t11 * x11 + t12 * x21, y12 = t11 * x12 + t12 * x22;  // Y = T X
  const double y21 = t12 * x11 + t22 * x21, y22 = t12 * x12 + t22 * x22;
  s.a(c, c) = t11;
  s.a(c, c + 1) = t12;
  s.a(c + 1, c + 1) = t22;
  s.a(c, k - 1) = -y11;
  s.a(c, k) = -y12;
  s.a(c + 1, k - 1) = -y21;
  s.a(c + 1, k) = -y22;
  s.a(k - 1, k - 1) = q11 + (x11 * y11 + x21 * y21);
  s.a(k - 1, k) = q12 + (x11 * y12 + x21 * y22);
  s.a(k, k) = q22 + (x12 * y12 + x22 * y22);
  block_update<4>(s, k - 4);
  return true;
}

// Second phase for the pivot block of B variables starting at r: with G the inverse already
// formed for rows 1..r-1, V the block's stored columns above it and P its stored inverse,
// W = V P; the columns become -G W and the diagonal block P + W'G W.
template <int B>
void invert_block(const Setup& s, int64_t r) {
  const int64_t m = r - 1;
  if (m == 0) return;
  double* y[B];
  double p[B][B];
  for (int x = 0; x < B; ++x) {
    y[x] = s.a.column(r + x).data();
    for (int z = 0; z < B; ++z) p[x][z] = s.a(r + x, r + z);
  }
  // W into the temporaries; the columns are then free to receive G W.
  const double* wcol[B];
  for (int x = 0; x < B; ++x) {
    double* wx = &s.temp(x * m + 1);
    for (int64_t i = 0; i < m; ++i) {
      double sum = 0.0;
      for (int z = 0; z < B; ++z) sum += y[z][i] * p[z][x];
      wx[i] = sum;
    }
    wcol[x] = wx;
  }
  for (int x = 0; x < B; ++x) {
    for (int64_t i = 0; i < m; ++i) y[x][i] = 0.0;
  }
  // y = G W, column by column of G's packed upper triangle: column j adds its strict upper part
  // times w(j) to y(1..j-1) and its dot product with w(1..j) to y(j).
  for (int64_t j = 1; j <= m; ++j) {
    const double* gj = s.a.column(j).data();
    for (int x = 0; x < B; ++x) {
      const double wj = wcol[x][j - 1];
      if (wj != 0.0) add_scaled(j - 1, wj, gj, y[x]);
      y[x][j - 1] += dot(j, gj, wcol[x]);
    }
  }
  for (int x = 0; x < B; ++x) {
    for (int z = x; z < B; ++z) s.a(r + x, r + z) = p[x][z] + dot(m, wcol[x], y[z]);
  }
  for (int x = 0; x < B; ++x) {
    for (int64_t i = 0; i < m; ++i) y[x][i] = -y[x][i];
  }
}

// Phase 2 over the state list, then the list rewritten: +i singular, -i negative, ascending.
void finish_from_states(const Setup& s, View1<int32_t> state, int64_t n) {
  for (int64_t r = 1; r <= n;) {
    switch (state(r)) {
      case kSingular:
        r += 1;
        break;
      case kPairFirst:
        invert_block<2>(s, r);
        r += 2;
        break;
      case kQuadLeading:
        invert_block<4>(s, r);
        r += 4;
        break;
      default:
        invert_block<1>(s, r);
        r += 1;
        break;
    }
  }
  int64_t pos = 0;
  for (int64_t i = 1; i <= n; ++i) {
    if (state(i) == kSingular) {
      state(++pos) = static_cast<int32_t>(i);
    } else if (state(i) == kNegative) {
      state(++pos) = static_cast<int32_t>(-i);
    }
  }
}

// Right-looking factorisation shared by w6vsmige (blocks of 2 and 4 from variable 10 on,
// parallel one-variable updates from variable 100 on) and w6vsmige2 (pairs from variable 2 on).
void right_looking(double* host, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int64_t n,
                   int32_t& nneg, bool with_blocks_of_four) {
  const int threads = with_blocks_of_four ? thread_team::available() : 1;
  logdet = 0.0;
  nsing = 0;
  nneg = 0;
  if (n < 1) return;
  const int64_t temp_len = with_blocks_of_four ? (n < kBlocksFrom ? n - 1 : 4 * n - 16) : 2 * n - 2;
  const Setup s = set_up(host, o, w, n, temp_len);
  View1<int32_t> state(list, n);
  for (int64_t i = 1; i <= n; ++i) state(i) = kAlone;
  const int64_t pairs_from = with_blocks_of_four ? kBlocksFrom : 2;

  double ld = 0.0;
  int32_t ns = 0, ng = 0;
  for (int64_t k = n; k >= 2; --k) {
    if (state(k) >= kPairFirst) continue;
    const double d = s.a(k, k);
    const double tk = s.tol(k);
    if (std::fabs(d) < tk) {
      ++ns;
      state(k) = kSingular;
      zero_variable(s.a, k, n);
      continue;
    }
    const bool parallel = with_blocks_of_four && k >= kParallelFrom;
    if (d < tk) {
      ++ng;
      state(k) = kNegative;
      pivot_one(s, k, ld, parallel, threads);
      continue;
    }
    if (k < pairs_from) {
      pivot_one(s, k, ld, parallel, threads);
      continue;
    }
    const double delta = s.a(k - 1, k - 1) * d - s.a(k - 1, k) * s.a(k - 1, k);
    if (delta < tk * d) {
      pivot_one(s, k, ld, parallel, threads);
      continue;
    }
    if (with_blocks_of_four && try_pivot_four(s, k, delta, ld)) {
      state(k - 3) = kQuadLeading;
      state(k - 2) = kQuadLeading;
      state(k - 1) = kQuadLeading;
      state(k) = kQuadLast;
      continue;
    }
    pivot_two(s, k, delta, ld);
    state(k - 1) = kPairFirst;
  }
  if (state(1) == kAlone) {
    const double a11 = s.a(1, 1);
    if (std::fabs(a11) < s.tol(1)) {
      ++ns;
      state(1) = kSingular;
      zero_variable(s.a, 1, n);
    } else {
      ld += std::log(std::fabs(a11));
      s.a(1, 1) = 1.0 / a11;
      if (s.a(1, 1) < 0.0) {
        ++ng;
        state(1) = kNegative;
      }
    }
  }

  finish_from_states(s, state, n);
  logdet = ld;
  nsing = ns;
  nneg = ng;
}

// Left-looking, one variable at a time: when variable k is reached, column k first receives the
// updates of every later pivot; the list names the variables in the order found.
void left_looking(double* host, int32_t o, int32_t w, double& logdet, int32_t* list_ptr, int32_t& nsing,
                  int64_t n, int32_t& nneg) {
  logdet = 0.0;
  nsing = 0;
  nneg = 0;
  if (n < 1) return;
  const Setup s = set_up(host, o, w, n, n - 1);
  View1<int32_t> list(list_ptr, n);

  double ld = 0.0;
  int32_t ns = 0, ng = 0;
  for (int64_t k = n; k >= 1; --k) {
    View1<double> colk = s.a.column(k);
    for (int64_t j = n; j > k; --j) {
      const double akj = s.a(k, j);
      if (akj == 0.0) continue;
      const double f = s.a(j, j) * akj;  // a(j, j) holds 1/d(j)
      sub_scaled(k, f, s.a.column(j).data(), colk.data());
    }
    const double d = colk(k);
    const double tk = s.tol(k);
    if (std::fabs(d) < tk) {
      ++ns;
      list(ns + ng) = static_cast<int32_t>(k);
      zero_variable(s.a, k, n);
      continue;
    }
    if (d < tk) {
      ++ng;
      list(ns + ng) = static_cast<int32_t>(-k);
    }
    ld += std::log(std::fabs(d));
    colk(k) = 1.0 / d;
  }

  // A singular variable is the only one whose diagonal is now exactly zero.
  for (int64_t r = 1; r <= n; ++r) {
    if (s.a(r, r) != 0.0) invert_block<1>(s, r);
  }
  logdet = ld;
  nsing = ns;
  nneg = ng;
}

}  // namespace

void w6vsmige(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
              int32_t& nneg) {
  right_looking(a, o, w, logdet, list, nsing, n, nneg, true);
}

void w6vsmige1(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
               int32_t& nneg) {
  left_looking(a, o, w, logdet, list, nsing, n, nneg);
}

void w6vsmige0(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
               int32_t& nneg) {
  left_looking(a, o, w, logdet, list, nsing, n, nneg);
}

void w6vsmige2(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
               int32_t& nneg) {
  right_looking(a, o, w, logdet, list, nsing, n, nneg, false);
}
