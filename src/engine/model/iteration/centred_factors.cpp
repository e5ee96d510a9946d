/*
 * Carries the packed L D L' factors of a matrix over several intercept-and-slope pairs into the
 * centred frame A G A' and back. The factors are expanded to G, moved by into_pairs_frame, and
 * factored again. Derivatives go the same way, one input factor at a time: dG is moved linearly,
 * and the centred factors' derivative is recovered by triangular solves with the centred L.
 * factor_maps ties these together: it checks both frames and returns the Jacobian in each
 * direction.
 */
#include "engine/model/iteration/centred_factors.h"

#include <cmath>
#include <cstddef>

#include "engine/model/iteration/centred_frame.h"

namespace centred_frame {

namespace {

// Arguments in either order address the same lower cell. For example, (3, 2) and (2, 3) both give
// 3*2/2 + 2 - 1 = 4.
std::size_t pk(int32_t i, int32_t j) {  // 0-based packed position of (i, j), 1-based, lower
  return i >= j ? static_cast<std::size_t>(i) * (i - 1) / 2 + j - 1 : static_cast<std::size_t>(j) * (j - 1) / 2 + i - 1;
}

// Square q x q, row-major, 1-based access.
struct Square {
  int32_t q;
  std::vector<double> v;
  // Zero-filled, so unpack writing only the diagonal and the strict lower part leaves a unit lower
  // L.
  explicit Square(int32_t n) : q(n), v(static_cast<std::size_t>(n) * n, 0.0) {}
  double& operator()(int32_t i, int32_t j) { return v[static_cast<std::size_t>(i - 1) * q + (j - 1)]; }
  double operator()(int32_t i, int32_t j) const { return v[static_cast<std::size_t>(i - 1) * q + (j - 1)]; }
};

// L (unit lower) and the pivots d of the packed factors.
void unpack(int32_t q, const double* f, Square& l, std::vector<double>& d) {
  // Has q + 1 entries so that pivots sit at their 1-based positions; d[0] stays unused.
  d.assign(static_cast<std::size_t>(q) + 1, 0.0);
  for (int32_t i = 1; i <= q; ++i) {
    l(i, i) = 1.0;
    d[static_cast<std::size_t>(i)] = f[pk(i, i)];
    for (int32_t j = 1; j < i; ++j) l(i, j) = f[pk(i, j)];
  }
}

// x L D L' (or its derivative's terms): sum_k a(i, k) b_k c(j, k), packed.
std::vector<double> triple(int32_t q, const Square& a, const std::vector<double>& b, const Square& c) {
  std::vector<double> out(static_cast<std::size_t>(q) * (q + 1) / 2, 0.0);
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int32_t k = 1; k <= q; ++k) s += a(i, k) * b[static_cast<std::size_t>(k)] * c(j, k);
      out[pk(i, j)] = s;
    }
  return out;
}

// All entries must be finite and every pivot except the last positive. jacobian divides only by
// pivots 1 to q-1, so the last may be zero or negative.
bool sound(int32_t q, const std::vector<double>& f) {
  for (double x : f)
    if (!std::isfinite(x)) return false;
  for (int32_t i = 1; i < q; ++i)
    if (!(f[pk(i, i)] > 0.0)) return false;
  return true;
}

// d(factors of A G A') / d(factors of G) at f, fc the factors of A G A'.
std::vector<double> jacobian(const PairsFrame& a, const double* f, const std::vector<double>& fc) {
  const int32_t q = a.order;
  const std::size_t np = static_cast<std::size_t>(q) * (q + 1) / 2;
  Square l(q), lc(q);
  std::vector<double> d, dc;
  unpack(q, f, l, d);
  unpack(q, fc.data(), lc, dc);
  // none is a zero x vector for into_pairs_frame, whose vector result this path does not use.
  std::vector<double> jac(np * np, 0.0), none(static_cast<std::size_t>(q), 0.0);
  for (int32_t r = 1; r <= q; ++r)
    for (int32_t col = 1; col <= r; ++col) {
      // dG = dL D L' + L dD L' + L D dL' for the one factor (r, col).
      Square dl(q);
      std::vector<double> dd(static_cast<std::size_t>(q) + 1, 0.0);
      std::vector<double> dg;
      // A pivot factor moves only D, so dG = L e_r e_r' L'.
      if (r == col) {
        dd[static_cast<std::size_t>(r)] = 1.0;
        dg = triple(q, l, dd, l);
      } else {
        dl(r, col) = 1.0;
        dg = triple(q, dl, d, l);
        const std::vector<double> t = triple(q, l, d, dl);
        for (std::size_t e = 0; e < dg.size(); ++e) dg[e] += t[e];
      }
      // The congruence is linear, so dG is moved in place to dGc = A dG A'.
      into_pairs_frame(q, a.slope_first, a.c, a.s, none.data(), dg.data());
      // X = Lc^-1 dGc Lc^-T: its diagonal is dDc, its strict lower part dLc's Lc^-1 dLc Dc.
      Square x(q);
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = 1; j <= q; ++j) x(i, j) = dg[pk(i, j)];
      // Forward substitution down each column with the unit Lc gives Lc^-1 dGc. The next loop does
      // the same along rows for the right-hand Lc^-T.
      for (int32_t j = 1; j <= q; ++j)
        for (int32_t i = 1; i <= q; ++i)
          for (int32_t k = 1; k < i; ++k) x(i, j) -= lc(i, k) * x(k, j);
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = 1; j <= q; ++j)
          for (int32_t k = 1; k < j; ++k) x(i, j) -= x(i, k) * lc(j, k);
      // This is the Jacobian column of input factor (r, col). Rows are the packed positions of the
      // centred factors.
      const std::size_t at = pk(r, col);
      for (int32_t i = 1; i <= q; ++i) {
        jac[pk(i, i) * np + at] = x(i, i);
        for (int32_t j = 1; j < i; ++j) {
          double s = 0.0;  // (Lc Phi)(i, j), Phi = strict lower of X over Dc's columns
          // j stays below q, so the only divisors are the pivots that sound required to be
          // positive.
          for (int32_t k = j + 1; k <= i; ++k) s += lc(i, k) * x(k, j) / dc[static_cast<std::size_t>(j)];
          jac[pk(i, j) * np + at] = s;
        }
      }
    }
  return jac;
}

}  // namespace

// T^-1 = [[1, -c/s], [0, 1/s]] has the same form. For example, c = 2 and s = 4 give c' = -0.5 and
// s' = 0.25.
PairsFrame inverse(const PairsFrame& a) {
  PairsFrame r = a;
  r.c = -a.c / a.s;
  r.s = 1.0 / a.s;
  return r;
}

std::vector<double> matrix_of_factors(int32_t q, const double* f) {
  Square l(q);
  std::vector<double> d;
  unpack(q, f, l, d);
  return triple(q, l, d, l);
}

// Factors column by column without pivoting, so negative pivots pass through unchanged.
std::vector<double> factors_of_matrix(int32_t q, const double* g) {
  std::vector<double> f(static_cast<std::size_t>(q) * (q + 1) / 2, 0.0);
  Square l(q);
  std::vector<double> d(static_cast<std::size_t>(q) + 1, 0.0);
  for (int32_t j = 1; j <= q; ++j) {
    double dj = g[pk(j, j)];
    for (int32_t k = 1; k < j; ++k) dj -= l(j, k) * l(j, k) * d[static_cast<std::size_t>(k)];
    d[static_cast<std::size_t>(j)] = dj;
    f[pk(j, j)] = dj;
    l(j, j) = 1.0;
    for (int32_t i = j + 1; i <= q; ++i) {
      // With a zero pivot, row i's multiplier keeps the zero from Square's initialisation and f's
      // entry stays 0.
      if (dj == 0.0) continue;
      double s = g[pk(i, j)];
      for (int32_t k = 1; k < j; ++k) s -= l(i, k) * l(j, k) * d[static_cast<std::size_t>(k)];
      l(i, j) = s / dj;
      f[pk(i, j)] = l(i, j);
    }
  }
  return f;
}

std::vector<double> factors_through(const PairsFrame& a, const double* f) {
  std::vector<double> g = matrix_of_factors(a.order, f), none(static_cast<std::size_t>(a.order), 0.0);
  into_pairs_frame(a.order, a.slope_first, a.c, a.s, none.data(), g.data());
  return factors_of_matrix(a.order, g.data());
}

bool factor_maps(const PairsFrame& a, const double* f, std::vector<double>& jac, std::vector<double>& inv) {
  const int32_t q = a.order;
  // The checks are on order, scale and centre: at least one full pair, s positive (so the inverse
  // frame exists) and c finite.
  if (q < 2 || !(a.s > 0.0) || !std::isfinite(a.c)) return false;
  const std::vector<double> user(f, f + static_cast<std::size_t>(q) * (q + 1) / 2);
  if (!sound(q, user)) return false;
  const std::vector<double> fc = factors_through(a, f);
  if (!sound(q, fc)) return false;
  jac = jacobian(a, f, fc);
  // This is the way back, taken at the centred factors, with the user's factors as its refactored
  // result. By the chain rule it is jac's inverse, computed directly rather than by inverting jac.
  inv = jacobian(inverse(a), fc.data(), user);
  // On a false return, jac and inv may already hold the non-finite results.
  for (double x : jac)
    if (!std::isfinite(x)) return false;
  for (double x : inv)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace centred_frame
