#include "engine/update/us_stall.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/update/newton_step.h"
#include "engine/update/us_loadings.h"

namespace update {
namespace us_stall {

namespace {

constexpr double kHeldShare = 0.1;

// The joint Newton step by AI position (1-based, 0 at the inactive ones); empty when the AI matrix
// of the active positions is not positive definite.
std::vector<double> newton_step(const UpdateContext& c) {
  std::vector<int32_t> active;
  for (int32_t i = 1; i <= c.m; ++i)
    if (position_active(c, i)) active.push_back(i);
  const std::size_t n = active.size();
  std::vector<double> a(n * n), x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = c.score(active[i]);
    for (std::size_t j = 0; j < n; ++j) {
      const int32_t p = std::min(active[i], active[j]), q = std::max(active[i], active[j]);
      a[i * n + j] = c.ai(lumexa::packed_index(p, q));
    }
  }
  // Cholesky a = R'R in the upper triangle, then the two triangular solves.
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[k * n + j] * a[k * n + j];
    if (!(d > 0.0) || !std::isfinite(d)) return {};
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[j * n + i];
      for (std::size_t k = 0; k < j; ++k) s -= a[k * n + j] * a[k * n + i];
      a[j * n + i] = s / d;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) x[i] -= a[k * n + i] * x[k];
    x[i] /= a[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) x[i] -= a[i * n + k] * x[k];
    x[i] /= a[i * n + i];
  }
  std::vector<double> step(static_cast<std::size_t>(c.m) + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) step[static_cast<std::size_t>(active[i])] = x[i];
  return step;
}

}  // namespace

int32_t stalled_rank(const UpdateContext& c, int32_t first, int32_t q, const std::vector<int32_t>& at) {
  const int32_t np = q * (q + 1) / 2;
  if (q < 3 || static_cast<int32_t>(at.size()) != np) return 0;
  const std::vector<double> step = newton_step(c);
  if (step.empty()) return 0;
  // A fit settling inside the space takes steps of about the Newton step's length or longer (each
  // shorter than the one before); one held back takes a small share of it, cycle after cycle.
  double moved = 0.0, wanted = 0.0;
  for (int32_t e = 0; e < np; ++e) {
    const double d = c.gamma(first + e) - c.gamprev(first + e), s = step[static_cast<std::size_t>(at[static_cast<std::size_t>(e)])];
    moved += d * d;
    wanted += s * s;
  }
  if (!(moved < kHeldShare * kHeldShare * wanted)) return 0;
  std::vector<double> a(static_cast<std::size_t>(q) * q);
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      const int32_t e = i * (i + 1) / 2 + j;
      const double g = c.gamma(first + e) + step[static_cast<std::size_t>(at[static_cast<std::size_t>(e)])];
      if (!std::isfinite(g)) return 0;
      a[static_cast<std::size_t>(i) * q + j] = a[static_cast<std::size_t>(j) * q + i] = g;
    }
  std::vector<double> lambda, v;
  us_loadings::symmetric_eigen(q, a, lambda, v);
  if (!(lambda.back() < 0.0)) return 0;
  const int32_t r = static_cast<int32_t>(std::count_if(lambda.begin(), lambda.end(), [](double l) { return l > 0.0; }));
  return std::min(std::max(r, 1), q - 1);
}

}  // namespace us_stall
}  // namespace update
