#include "engine/model/iteration/centred_frame.h"

#include <cmath>

namespace centred_frame {

Frame frame_of(const lumexa::CentredSlope& b) {
  Frame a;
  if (b.k11 > b.k22) {
    a.a11 = b.s;
    a.a21 = b.c;
  } else {
    a.a12 = b.c;
    a.a22 = b.s;
  }
  return a;
}

Frame inverse(const Frame& a) {
  const double det = a.a11 * a.a22 - a.a12 * a.a21;
  Frame r;
  r.a11 = a.a22 / det;
  r.a12 = -a.a12 / det;
  r.a21 = -a.a21 / det;
  r.a22 = a.a11 / det;
  return r;
}

Square3 role_map(double c, double s) { return {{{1.0, 2.0 * c, c * c}, {0.0, s, s * c}, {0.0, 0.0, s * s}}}; }

Square3 role_map_inverse(double c, double s) {
  const double a = c / s;
  return {{{1.0, -2.0 * a, a * a}, {0.0, 1.0 / s, -a / s}, {0.0, 0.0, 1.0 / (s * s)}}};
}

namespace {

// The packed-element map of M -> A M A'.
Square3 element_map(const Frame& a) {
  return {{{a.a11 * a.a11, 2.0 * a.a11 * a.a12, a.a12 * a.a12},
           {a.a21 * a.a11, a.a21 * a.a12 + a.a22 * a.a11, a.a22 * a.a12},
           {a.a21 * a.a21, 2.0 * a.a21 * a.a22, a.a22 * a.a22}}};
}

Square3 product(const Square3& x, const Square3& y) {
  Square3 p{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) p[i][j] += x[i][k] * y[k][j];
  return p;
}

}  // namespace

Packed congruent(const Frame& a, const Packed& m) {
  const Square3 e = element_map(a);
  Packed r{};
  for (int i = 0; i < 3; ++i) r[i] = e[i][0] * m[0] + e[i][1] * m[1] + e[i][2] * m[2];
  return r;
}

Packed matrix_of(const Packed& f) { return {f[0], f[1] * f[0], f[1] * f[1] * f[0] + f[2]}; }

Packed factors_of(const Packed& m) {
  if (m[0] == 0.0) return {0.0, 0.0, m[2]};
  const double l = m[1] / m[0];
  return {m[0], l, m[2] - l * m[1]};
}

Packed factors_through(const Frame& a, const Packed& f) { return factors_of(congruent(a, matrix_of(f))); }

Square3 factor_jacobian(const Frame& a, const Packed& f) {
  const double d1 = f[0], l = f[1];
  // d(M11, M21, M22) / d(d1, l, d2).
  const Square3 dm = {{{1.0, 0.0, 0.0}, {l, d1, 0.0}, {l * l, 2.0 * l * d1, 1.0}}};
  const Packed mc = congruent(a, matrix_of(f));
  const double c11 = mc[0], c21 = mc[1];
  // d(factors) / d(Mc11, Mc21, Mc22).
  Square3 df{};
  if (c11 != 0.0) {
    const double r = c21 / c11;
    df = {{{1.0, 0.0, 0.0}, {-r / c11, 1.0 / c11, 0.0}, {r * r, -2.0 * r, 1.0}}};
  }
  return product(df, product(element_map(a), dm));
}

bool invert3(const Square3& j, Square3& out) {
  const double det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                     j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                     j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
  if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Cofactor of (c, r) over the determinant.
      const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
      out[r][c] = (j[r0][c0] * j[r1][c1] - j[r0][c1] * j[r1][c0]) / det;
    }
  return true;
}

}  // namespace centred_frame
