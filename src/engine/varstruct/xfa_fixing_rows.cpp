/*
 * Chooses and scores the variables whose fixed loadings identify rotated factor-analytic loadings.
 * fixing_margin builds, for the chosen rows, the derivatives of their fixed loadings with respect
 * to the k(k-1)/2 skew rotation angles. It forms the Gram matrix of those derivative rows and
 * returns the square root of its smallest eigenvalue, found by Jacobi sweeps. widest_fixing_rows
 * adds rows greedily, scoring each candidate by fixing_margin on the rows chosen so far plus that
 * candidate.
 */
#include "engine/varstruct/xfa_fixing_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace varstruct {

namespace {

// Smallest eigenvalue of the symmetric n x n matrix S (column-major, overwritten) by cyclic
// Jacobi sweeps; n is at most k(k-1)/2, a handful.
double smallest_eigenvalue(std::vector<double>& S, int32_t n) {
  auto s = [&](int32_t i, int32_t j) -> double& { return S[static_cast<std::size_t>(j) * n + i]; };
  for (int32_t sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      diag += s(i, i) * s(i, i);
      for (int32_t j = i + 1; j < n; ++j) off += s(i, j) * s(i, j);
    }
    // Stops once the off-diagonal mass falls below 1e-30 of the diagonal, or after 60 sweeps; the
    // diagonal then holds the eigenvalue estimates.
    if (off <= 1e-30 * diag || off == 0.0) break;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = i + 1; j < n; ++j) {
        if (s(i, j) == 0.0) continue;
        // t is the smaller root of t^2 + 2 theta t - 1 = 0, the rotation that zeroes s(i,j). The
        // column update and then the row update apply J^T S J.
        const double theta = (s(j, j) - s(i, i)) / (2.0 * s(i, j));
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
        for (int32_t r = 0; r < n; ++r) {
          const double a = s(r, i), b = s(r, j);
          s(r, i) = c * a - sn * b;
          s(r, j) = sn * a + c * b;
        }
        for (int32_t r = 0; r < n; ++r) {
          const double a = s(i, r), b = s(j, r);
          s(i, r) = c * a - sn * b;
          s(j, r) = sn * a + c * b;
        }
      }
  }
  double low = s(0, 0);
  for (int32_t i = 1; i < n; ++i) low = std::min(low, s(i, i));
  return low;
}

}  // namespace

double fixing_margin(const std::vector<double>& L, int32_t p, int32_t k, const std::vector<int32_t>& rows) {
  const int32_t angles = k * (k - 1) / 2;
  if (angles == 0 || rows.empty()) return 0.0;
  auto lam = [&](int32_t r, int32_t f) { return L[static_cast<std::size_t>(f - 1) * p + (r - 1)]; };
  // d (L A)_{r,f} / d a_{gh}, A_{gh} = a = -A_{hg}: L_{r,g} when f = h, -L_{r,h} when f = g.
  std::vector<std::vector<double>> eq;
  // Chosen row j (0-based) is fixed in factors j+1 .. k-1. For k = 3 and two rows, this gives
  // three equations in three angles, a square map.
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (int32_t f = static_cast<int32_t>(j) + 1; f < k; ++f) {
      std::vector<double> e;
      e.reserve(static_cast<std::size_t>(angles));
      for (int32_t g = 1; g <= k; ++g)
        for (int32_t h = g + 1; h <= k; ++h)
          e.push_back((f == h ? lam(rows[j], g) : 0.0) - (f == g ? lam(rows[j], h) : 0.0));
      eq.push_back(std::move(e));
    }
  const int32_t n = static_cast<int32_t>(eq.size());
  if (n == 0) return 0.0;
  // Its eigenvalues are the squared singular values of the equation rows; round-off below zero is
  // clamped before the square root.
  std::vector<double> S(static_cast<std::size_t>(n) * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double t = 0.0;
      for (int32_t a = 0; a < angles; ++a) t += eq[i][a] * eq[j][a];
      S[static_cast<std::size_t>(j) * n + i] = t;
    }
  return std::sqrt(std::max(smallest_eigenvalue(S, n), 0.0));
}

std::vector<int32_t> widest_fixing_rows(const std::vector<double>& L, int32_t p, int32_t k) {
  std::vector<int32_t> rows;
  // The search needs k-1 distinct candidates among 1 .. p-1.
  if (k < 2 || p - 1 < k - 1) return rows;
  for (int32_t j = 1; j < k; ++j) {
    int32_t best = 0;
    double best_margin = -1.0;
    for (int32_t r = 1; r < p; ++r) {
      if (std::find(rows.begin(), rows.end(), r) != rows.end()) continue;
      rows.push_back(r);
      const double m = fixing_margin(L, p, k, rows);
      rows.pop_back();
      // Margins are at least 0, so the first candidate always beats -1; the strict comparison
      // keeps the lower variable on ties.
      if (m > best_margin) {
        best_margin = m;
        best = r;
      }
    }
    rows.push_back(best);
  }
  return rows;
}

}  // namespace varstruct
