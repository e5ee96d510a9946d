#include "engine/varstruct/packed_kernels.h"

#include <cmath>
#include <cstddef>

namespace {

// 0-based offset of packed element (i, j), i <= j, 1-based indices.
inline std::size_t pk(int64_t i, int64_t j) {
  if (i > j) {
    const int64_t t = i;
    i = j;
    j = t;
  }
  return static_cast<std::size_t>(j * (j - 1) / 2 + i - 1);
}
inline std::size_t fl(int64_t i, int64_t j, int64_t n) { return static_cast<std::size_t>((j - 1) * n + (i - 1)); }

// The single-precision value of 1e-12, as the first product compares with it.
constexpr double kSkipFirst = 9.999999960041972e-13;
constexpr double kSkipSecond = 1e-12;

}  // namespace

void w6vldl(double* a, int32_t n) {
  if (n <= 1) return;
  // Columns from the last and rows upward: every value still needed lies in an earlier column or
  // higher in this one, neither yet overwritten.
  for (int64_t j = n; j >= 1; --j) {
    for (int64_t i = j; i >= 1; --i) {
      double sum = 0.0;
      for (int64_t k = 1; k <= i; ++k) {
        const double uki = (k == i) ? 1.0 : a[pk(k, i)];
        const double ukj = (k == j) ? 1.0 : a[pk(k, j)];
        sum += uki * a[pk(k, k)] * ukj;
      }
      a[pk(i, j)] = sum;
    }
  }
}

void w6vldi(double* a, double& logdet, int32_t n) {
  logdet = 0.0;
  if (n <= 0) return;
  double sum = 0.0;
  for (int64_t j = 1; j <= n; ++j) {
    double& d = a[pk(j, j)];
    if (std::fabs(d) > 1e-20) {
      sum += std::log(std::fabs(d));
      d = 1.0 / d;
    }
    // V = U^-1 from V U = I: earlier columns already hold V, this one still holds U.
    for (int64_t i = 1; i < j; ++i) {
      double v = -a[pk(i, j)];
      for (int64_t k = i + 1; k < j; ++k) v -= a[pk(i, k)] * a[pk(k, j)];
      a[pk(i, j)] = v;
    }
  }
  logdet = sum;
}

void w6vudu(double* a, int32_t n) {
  if (n <= 1) return;
  // Columns from the first and rows downward: later columns are read only.
  for (int64_t j = 1; j <= n; ++j) {
    for (int64_t i = 1; i <= j; ++i) {
      double sum = 0.0;
      for (int64_t k = j; k <= n; ++k) {
        const double uik = (i == k) ? 1.0 : a[pk(i, k)];
        const double ujk = (j == k) ? 1.0 : a[pk(j, k)];
        sum += uik * a[pk(k, k)] * ujk;
      }
      a[pk(i, j)] = sum;
    }
  }
}

void w6vvma(double b, double c, double* a, int32_t n) {
  if (n <= 0) return;
  if (n == 1) {
    a[0] = 1.0 / b;
    return;
  }
  if (n == 2) {
    const double q = (b + c) * (b - c);
    a[0] = b / q;
    a[1] = -c / q;
    a[2] = b / q;
    return;
  }
  if (c == 0.0) {
    for (int64_t j = 1; j <= n; ++j)
      for (int64_t i = 1; i <= j; ++i) a[pk(i, j)] = (i == j) ? 1.0 / b : 0.0;
    return;
  }
  // Ratios q_k of successive leading minors rather than the minors themselves (which over- or
  // underflow on long series): (T^-1)_ii = 1/(b - c^2/q_(i-1) - c^2/q_(n-i)) and along a row
  // (T^-1)_(i,j) = (T^-1)_(i,j-1) (-c)/q_(n-j+1). The ratios are parked in row 1, which is
  // written last, from the persymmetric column n.
  const double c2 = c * c;
  for (int64_t k = 1; k <= n; ++k) a[pk(1, k)] = (k == 1) ? b : b - c2 / a[pk(1, k - 1)];
  auto q = [&](int64_t k) { return a[pk(1, k)]; };
  for (int64_t i = n; i >= 2; --i) {
    double diag = b - c2 / q(i - 1);
    if (i < n) diag -= c2 / q(n - i);
    double v = 1.0 / diag;
    a[pk(i, i)] = v;
    for (int64_t j = i + 1; j <= n; ++j) {
      v = v * (-c) / q(n - j + 1);
      a[pk(i, j)] = v;
    }
  }
  const double q1 = q(1);
  const double t1n = a[pk(2, n)] * (-c) / q1;
  for (int64_t j = 1; j < n; ++j) a[pk(1, j)] = a[pk(n - j + 1, n)];
  a[pk(1, n)] = t1n;
}

void w6vva0(int64_t* rec, double* work, int64_t& top, double x, double y) {
  work[top - 1] = x;
  work[top - 2] = y;
  rec[0] = 0;
  rec[1] = 0;
  rec[2] = top;
  rec[3] = 0;
  rec[4] = 0;
  rec[5] = top - 1;
  top -= 2;
}

double w6vvtr(const double* a, const double* b, int32_t n) {
  if (n < 1) return 0.0;
  double sum = 0.0;
  for (int64_t j = 1; j <= n; ++j) {
    double col = 0.0;
    for (int64_t i = 1; i <= j; ++i) col += a[pk(i, j)] * b[pk(i, j)];
    col -= 0.5 * a[pk(j, j)] * b[pk(j, j)];
    sum += col;
  }
  return 2.0 * sum;
}

void w6vvab(double* p, const double* s, const double* t, int32_t n) {
  if (n <= 0) return;
  for (int64_t l = 1; l <= n; ++l) {
    for (int64_t m = 1; m <= n; ++m) p[fl(l, m, n)] = 0.0;
    for (int64_t k = 1; k <= l; ++k) {
      const double x = s[pk(k, l)];
      if (!(std::fabs(x) >= kSkipFirst)) continue;
      for (int64_t m = 1; m <= n; ++m) p[fl(k, m, n)] += x * t[pk(l, m)];
      if (k != l)
        for (int64_t m = 1; m <= n; ++m) p[fl(l, m, n)] += x * t[pk(k, m)];
    }
  }
}

void w6vvaa(double* c, const double* s, const double* t, double* w, int32_t n) {
  if (n <= 0) return;
  w6vvab(w, s, t, n);
  const std::size_t m = static_cast<std::size_t>(n) * (n + 1) / 2;
  for (std::size_t k = 0; k < m; ++k) c[k] = 0.0;
  // C(i, j) = sum_l S(i, l) W(j, l), each stored S(k, l) serving (k, l) and (l, k).
  for (int64_t l = 1; l <= n; ++l) {
    for (int64_t k = 1; k <= l; ++k) {
      const double x = s[pk(k, l)];
      if (!(std::fabs(x) >= kSkipSecond)) continue;
      for (int64_t j = k; j <= n; ++j) c[pk(k, j)] += x * w[fl(j, l, n)];
      if (k != l)
        for (int64_t j = l; j <= n; ++j) c[pk(l, j)] += x * w[fl(j, k, n)];
    }
  }
}

void w6vvas(double* c, double scale, const double* s, const double* x, int32_t n) {
  if (n < 1) return;
  for (int64_t j = 1; j <= n; ++j) {
    for (int64_t i = 1; i <= j; ++i) {
      double sum = 0.0;
      for (int64_t k = 1; k <= n; ++k) sum += x[fl(i, k, n)] * s[pk(k, j)] + s[pk(i, k)] * x[fl(j, k, n)];
      c[pk(i, j)] += scale * sum;
    }
  }
}

void w6vvast(double* c, double scale, const double* s, const double* x, int32_t n) {
  if (n < 1) return;
  for (int64_t j = 1; j <= n; ++j) {
    for (int64_t i = 1; i <= j; ++i) {
      double sum = 0.0;
      for (int64_t k = 1; k <= n; ++k) {
        const double e = s[pk(i, k)];
        if (std::fabs(e) >= kSkipSecond) sum += e * x[fl(j, k, n)];
      }
      c[pk(i, j)] += scale * sum;
    }
  }
}
