/*
 * Builds the maps that take an intercept-and-slope covariance to the covariate's centred, scaled
 * frame and back. They come as linear maps on packed or block elements (role_map, cross_map), as
 * per-pair records of a matrix over several pairs (pair_records), and as the in-place congruence
 * of such a matrix (into_pairs_frame). For one 2 x 2 block, it also carries the L D L' factors
 * through a Frame. matrix_of, congruent and factors_of compose that map, factor_jacobian chains
 * their derivatives, and factor_maps inverts the result with invert3.
 */
#include "engine/model/iteration/centred_frame.h"

#include <cmath>

#include "engine/model/arrays/owned_array.h"

namespace centred_frame {

Frame frame_of(const lumexa::CentredSlope& b) {
  Frame a;
  // A larger parameter number for the intercept's variance means the slope's row leads, giving
  // [[s, 0], [c, 1]]. Entries not set keep Frame's identity defaults.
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
  // For either frame built by frame_of the determinant is s.
  const double det = a.a11 * a.a22 - a.a12 * a.a21;
  Frame r;
  r.a11 = a.a22 / det;
  r.a12 = -a.a12 / det;
  r.a21 = -a.a21 / det;
  r.a22 = a.a11 / det;
  return r;
}

// For example, c = 2 and s = 3 give Gc11 = G11 + 4 G21 + 4 G22, Gc21 = 3 G21 + 6 G22 and Gc22 = 9
// G22.
Square3 role_map(double c, double s) { return {{{1.0, 2.0 * c, c * c}, {0.0, s, s * c}, {0.0, 0.0, s * s}}}; }

Square3 role_map_inverse(double c, double s) {
  // This is role_map with c' = -c/s and s' = 1/s, the elements of T^-1.
  const double a = c / s;
  return {{{1.0, -2.0 * a, a * a}, {0.0, 1.0 / s, -a / s}, {0.0, 0.0, 1.0 / (s * s)}}};
}

Square4 widened(const Square3& m) {
  // Value-initialised, so row 3 and column 3 are zero, the corner included.
  Square4 w{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) w[i][j] = m[i][j];
  return w;
}

namespace {

// (C11, C12, C21, C22) -> those of A C A' for the 2 x 2 A: entry (p, q) takes A(p, k) A(q, l) C(k, l).
Square4 kron_map(const double a[2][2]) {
  Square4 m{};
  for (int p = 0; p < 2; ++p)
    for (int q = 0; q < 2; ++q)
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) m[2 * p + q][2 * k + l] = a[p][k] * a[q][l];
  return m;
}

}  // namespace

Square4 cross_map(double c, double s) {
  const double a[2][2] = {{1.0, c}, {0.0, s}};
  return kron_map(a);
}

Square4 cross_map_inverse(double c, double s) {
  const double a[2][2] = {{1.0, -c / s}, {0.0, 1.0 / s}};
  return kron_map(a);
}

std::array<int32_t, 2> pair_rows(int32_t order, bool slope_first, int32_t a) {
  const int32_t n = order / 2;
  // For example, order 6 and pair 2 give (2, 5) with the intercept first and (5, 2) with the slope
  // first. The intercept's row always comes first in the result.
  return slope_first ? std::array<int32_t, 2>{n + a, a} : std::array<int32_t, 2>{a, n + a};
}

std::vector<lumexa::CentredSlope> pair_records(int32_t first, int32_t order, bool slope_first, double c, double s) {
  std::vector<lumexa::CentredSlope> out;
  const int32_t n = order / 2;
  // An odd order, or fewer than two pairs, yields no records.
  if (n < 2 || order != 2 * n) return out;
  // Returns the parameter number of element (i, j). packed_index is 1-based, as into_pairs_frame's
  // pk shows.
  auto k = [first](int32_t i, int32_t j) { return first - 1 + static_cast<int32_t>(lumexa::packed_index(i, j)); };
  lumexa::CentredSlope base;
  base.c = c;
  base.s = s;
  base.first = first;
  base.order = order;
  for (int32_t a = 1; a <= n; ++a) {
    const std::array<int32_t, 2> r = pair_rows(order, slope_first, a);
    lumexa::CentredSlope b = base;
    b.k11 = k(r[0], r[0]);
    // Per-pair records leave k12 at 0, which pairs_matrix_in_frame uses to tell them from the
    // records for two pairs.
    b.k21 = k(r[1], r[0]);
    b.k22 = k(r[1], r[1]);
    out.push_back(b);
  }
  // n per-pair records are followed by n(n-1)/2 cross records, so n = 3 gives 6 records.
  for (int32_t a = 1; a <= n; ++a)
    for (int32_t e = a + 1; e <= n; ++e) {
      const std::array<int32_t, 2> r = pair_rows(order, slope_first, a), t = pair_rows(order, slope_first, e);
      lumexa::CentredSlope b = base;
      b.k11 = k(r[0], t[0]);
      b.k12 = k(r[0], t[1]);
      b.k21 = k(r[1], t[0]);
      b.k22 = k(r[1], t[1]);
      out.push_back(b);
    }
  return out;
}

void into_pairs_frame(int32_t order, bool slope_first, double c, double s, double* x, double* p) {
  const int32_t n = order / 2;
  // A row by row: the intercept's row gains c times the slope's, then the slope's is scaled.
  auto rows = [&](auto&& row_op) {
    for (int32_t a = 1; a <= n; ++a) {
      const std::array<int32_t, 2> r = pair_rows(order, slope_first, a);
      row_op(r[0], r[1]);
    }
  };
  rows([&](int32_t ri, int32_t rs) {
    // The intercept's row takes the slope's value before the scaling, as T = [[1, c], [0, s]]
    // requires.
    x[ri - 1] += c * x[rs - 1];
    x[rs - 1] *= s;
  });
  // A full copy is needed because the row pass and the column pass each read both triangles.
  std::vector<double> m(static_cast<std::size_t>(order) * order);
  auto at = [&](int32_t i, int32_t j) -> double& { return m[static_cast<std::size_t>(i - 1) * order + (j - 1)]; };
  auto pk = [](int32_t i, int32_t j) { return lumexa::packed_index(i, j) - 1; };
  for (int32_t i = 1; i <= order; ++i)
    for (int32_t j = 1; j <= order; ++j) at(i, j) = p[pk(i, j)];
  // A P, then (A P) A'.
  rows([&](int32_t ri, int32_t rs) {
    for (int32_t j = 1; j <= order; ++j) {
      at(ri, j) += c * at(rs, j);
      at(rs, j) *= s;
    }
  });
  rows([&](int32_t ri, int32_t rs) {
    for (int32_t i = 1; i <= order; ++i) {
      at(i, ri) += c * at(i, rs);
      at(i, rs) *= s;
    }
  });
  // Only the lower triangle is written back; the result is symmetric.
  for (int32_t i = 1; i <= order; ++i)
    for (int32_t j = 1; j <= i; ++j) p[pk(i, j)] = at(i, j);
}

std::vector<double> pairs_matrix_in_frame(const std::vector<lumexa::CentredSlope>& blocks, int32_t first, int32_t q,
                                          const double* values, int64_t size) {
  const int64_t np = int64_t{q} * (q + 1) / 2;
  // The parameters first to first - 1 + np must all lie within values.
  if (first < 1 || first - 1 + np > size) return {};
  for (const lumexa::CentredSlope& b : blocks) {
    // Takes the first per-pair record of this matrix. Cross records and Cholesky records, whose
    // parameters are factors, are passed over.
    if (b.order != q || b.first != first || b.k12 != 0 || b.cholesky) continue;
    std::vector<double> p(values + first - 1, values + first - 1 + np), x(static_cast<std::size_t>(q), 0.0);
    // The leading row is read from the record as frame_of reads it. x is a dummy here.
    into_pairs_frame(q, b.k11 > b.k22, b.c, b.s, x.data(), p.data());
    return p;
  }
  return {};
}

namespace {

// The packed-element map of M -> A M A'.
Square3 element_map(const Frame& a) {
  // Each row expands one element of A M A'. For example, (A M A')11 = a11² m11 + 2 a11 a12 m21 +
  // a12² m22. With the intercept first, this equals role_map(c, s).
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

// For example, (d1, l, d2) = (2, 0.5, 1) gives (2, 1, 1.5).
Packed matrix_of(const Packed& f) { return {f[0], f[1] * f[0], f[1] * f[1] * f[0] + f[2]}; }

Packed factors_of(const Packed& m) {
  if (m[0] == 0.0) return {0.0, 0.0, m[2]};
  const double l = m[1] / m[0];
  // Takes (2, 1, 1.5) back to l = 0.5 and d2 = 1.5 - 0.5 = 1.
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
  // When c11 is 0, df stays zero and the whole Jacobian is zero, which invert3 then refuses.
  if (c11 != 0.0) {
    const double r = c21 / c11;
    // The rows differentiate c11, r = c21/c11 and c22 - c21²/c11.
    df = {{{1.0, 0.0, 0.0}, {-r / c11, 1.0 / c11, 0.0}, {r * r, -2.0 * r, 1.0}}};
  }
  return product(df, product(element_map(a), dm));
}

bool factor_maps(const Frame& a, const Packed& f, Square3& jac, Square3& inv) {
  const Packed fc = factors_through(a, f);
  for (double x : fc)
    if (!std::isfinite(x)) return false;
  // The first pivot must be positive in both frames; fc was checked above to be finite.
  if (!(f[0] > 0.0) || !(fc[0] > 0.0)) return false;
  jac = factor_jacobian(a, f);
  return invert3(jac, inv);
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
