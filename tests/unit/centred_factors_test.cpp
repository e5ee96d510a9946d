#include "engine/model/iteration/centred_factors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

using Wide = std::vector<long double>;
using WideSquare = std::vector<std::vector<long double>>;

std::size_t pk(int i, int j) { return static_cast<std::size_t>(i * (i - 1) / 2 + j - 1); }

// A = I (x) T over the pairs, in the matrix's row order: pair p's intercept row gains c times its
// slope's, the slope's row is s times its own.
WideSquare frame_matrix(int q, bool slope_first, long double c, long double s) {
  WideSquare a(static_cast<std::size_t>(q), std::vector<long double>(static_cast<std::size_t>(q), 0.0L));
  const int n = q / 2;
  for (int p = 1; p <= n; ++p) {
    const int ri = slope_first ? n + p : p, rs = slope_first ? p : n + p;
    a[ri - 1][ri - 1] = 1.0L;
    a[ri - 1][rs - 1] = c;
    a[rs - 1][rs - 1] = s;
  }
  return a;
}

// The factors of A L D L' A' from the packed factors, by full products and an LDL' in long double
// (or complex long double, for derivatives by the complex step).
template <class T>
std::vector<T> wide_through(const WideSquare& a, const std::vector<T>& f, int q) {
  using Square = std::vector<std::vector<T>>;
  Square l(static_cast<std::size_t>(q), std::vector<T>(static_cast<std::size_t>(q), T(0.0L))), al = l, m = l;
  for (int i = 1; i <= q; ++i) {
    l[i - 1][i - 1] = T(1.0L);
    for (int j = 1; j < i; ++j) l[i - 1][j - 1] = f[pk(i, j)];
  }
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k) al[i][j] += a[i][k] * l[k][j];
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k) m[i][j] += al[i][k] * f[pk(k + 1, k + 1)] * al[j][k];
  std::vector<T> out(f.size(), T(0.0L));
  Square lc = l;
  std::vector<T> d(static_cast<std::size_t>(q) + 1, T(0.0L));
  for (int j = 1; j <= q; ++j) {
    T dj = m[j - 1][j - 1];
    for (int k = 1; k < j; ++k) dj -= lc[j - 1][k - 1] * lc[j - 1][k - 1] * d[k];
    d[j] = dj;
    out[pk(j, j)] = dj;
    for (int i = j + 1; i <= q; ++i) {
      T x = m[i - 1][j - 1];
      for (int k = 1; k < j; ++k) x -= lc[i - 1][k - 1] * lc[j - 1][k - 1] * d[k];
      lc[i - 1][j - 1] = x / dj;
      out[pk(i, j)] = x / dj;
    }
  }
  return out;
}

WideSquare inverse_frame(int q, bool slope_first, long double c, long double s) {
  return frame_matrix(q, slope_first, -c / s, 1.0L / s);
}

}  // namespace

// Cholesky factors of a matrix over two or three intercept-and-slope pairs, centred factors given
// (sound, some multipliers large, some 0): the user's factors B Gc B' (long double), carried to the
// frame and back; the Jacobian against the complex step of the long-double map, and its inverse.
TEST(CentredFactors, WholeMatrixFactorsGoThroughTheFrameWithTheirJacobian) {
  struct Case {
    const char* name;
    int q;
    bool slope_first;
    long double c, s;
  };
  for (const Case& cs : {Case{"two pairs on years", 4, false, 2003.5L, 4.6L},
                         Case{"two pairs, slopes first, years less 4000", 4, true, -1996.5L, 4.6L},
                         Case{"three pairs near zero", 6, false, 37.0L, 0.25L}}) {
    SCOPED_TRACE(cs.name);
    const int q = cs.q, np = q * (q + 1) / 2;
    Wide fc(static_cast<std::size_t>(np));
    for (int i = 1; i <= q; ++i) {
      fc[pk(i, i)] = 0.5L + 0.3L * i;
      for (int j = 1; j < i; ++j) fc[pk(i, j)] = (i + j) % 3 == 0 ? 0.0L : 0.4L * std::sin(1.0L * i + 2.0L * j);
    }
    const Wide user = wide_through(inverse_frame(q, cs.slope_first, cs.c, cs.s), fc, q);
    std::vector<double> f(user.begin(), user.end());
    const centred_frame::PairsFrame a{q, cs.slope_first, static_cast<double>(cs.c), static_cast<double>(cs.s)};

    const std::vector<double> got = centred_frame::factors_through(a, f.data());
    for (int k = 0; k < np; ++k) EXPECT_NEAR(got[k], static_cast<double>(fc[k]), 1e-6) << "factor " << k + 1;
    const std::vector<double> back = centred_frame::factors_through(centred_frame::inverse(a), got.data());
    for (int k = 0; k < np; ++k) EXPECT_NEAR(back[k], f[k], 1e-6 * std::fabs(f[k]) + 1e-12) << "factor " << k + 1;

    std::vector<double> jac, inv;
    ASSERT_TRUE(centred_frame::factor_maps(a, f.data(), jac, inv));
    ASSERT_EQ(jac.size(), static_cast<std::size_t>(np * np));
    const WideSquare am = frame_matrix(q, cs.slope_first, cs.c, cs.s);
    std::vector<double> d(static_cast<std::size_t>(np * np));
    for (int col = 0; col < np; ++col) {
      std::vector<std::complex<long double>> z(user.begin(), user.end());
      const long double h = 1e-200L;
      z[col] += std::complex<long double>(0.0L, h);
      const auto fz = wide_through(am, z, q);
      for (int row = 0; row < np; ++row) d[static_cast<std::size_t>(row * np + col)] = static_cast<double>(fz[row].imag() / h);
    }
    for (int row = 0; row < np; ++row) {
      // Each entry against the row's largest linear term d_rk f_k taken back to its column's
      // units: on years the map cancels some eight digits, and a residue that far below is no step.
      double term = 0.0;
      for (int k = 0; k < np; ++k) term = std::max(term, std::fabs(d[static_cast<std::size_t>(row * np + k)] * f[k]));
      for (int col = 0; col < np; ++col) {
        const double want = d[static_cast<std::size_t>(row * np + col)];
        EXPECT_NEAR(jac[static_cast<std::size_t>(row * np + col)], want,
                    std::max(1e-5 * std::fabs(want), 1e-8 * term / std::max(std::fabs(f[col]), 1e-12)))
            << "row " << row + 1 << " column " << col + 1;
      }
    }
    for (int r = 0; r < np; ++r)
      for (int k = 0; k < np; ++k) {
        // Against inv's row and jac's column sizes: an entry that is 0 exactly comes as a residue.
        double e = 0.0, row = 0.0, col = 0.0;
        for (int m = 0; m < np; ++m) {
          e += inv[static_cast<std::size_t>(r * np + m)] * jac[static_cast<std::size_t>(m * np + k)];
          row += std::fabs(inv[static_cast<std::size_t>(r * np + m)]);
          col = std::max(col, std::fabs(jac[static_cast<std::size_t>(m * np + k)]));
        }
        EXPECT_NEAR(e, r == k ? 1.0 : 0.0, 1e-9 * row * col) << r << " " << k;
      }
  }
}

// Factors with no centred counterpart to step from: a pivot not positive in the user's frame or in
// the centred one (an indefinite matrix), or not finite. The last pivot may be anything.
TEST(CentredFactors, UnsoundFactorsHaveNoMaps) {
  const centred_frame::PairsFrame a{4, false, 2003.5, 4.6};
  const Wide fc{1.0L, 0.2L, 0.8L, 0.1L, -0.3L, 0.6L, 0.05L, 0.2L, 0.1L, 0.4L};
  const Wide user = wide_through(inverse_frame(4, false, 2003.5L, 4.6L), fc, 4);
  std::vector<double> jac, inv;
  {
    std::vector<double> f(user.begin(), user.end());
    EXPECT_TRUE(centred_frame::factor_maps(a, f.data(), jac, inv));
    f[9] = -1e-9;  // the last pivot: the centred one turns too, but divides nothing
    EXPECT_TRUE(centred_frame::factor_maps(a, f.data(), jac, inv));
  }
  for (const std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
    std::vector<double> f(user.begin(), user.end());
    f[k] = -f[k];
    EXPECT_FALSE(centred_frame::factor_maps(a, f.data(), jac, inv)) << "pivot at " << k + 1;
    f[k] = std::nan("");
    EXPECT_FALSE(centred_frame::factor_maps(a, f.data(), jac, inv)) << "pivot at " << k + 1;
  }
}
