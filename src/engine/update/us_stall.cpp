#include "engine/update/us_stall.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/model/numerics/symmetric_inversion.h"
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
  const int32_t n = static_cast<int32_t>(active.size());
  std::vector<double> inv(static_cast<std::size_t>(n) * (n + 1) / 2);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i)
      inv[static_cast<std::size_t>(lumexa::packed_index(i, j) - 1)] =
          c.ai(lumexa::packed_index(active[static_cast<std::size_t>(i - 1)], active[static_cast<std::size_t>(j - 1)]));
  double logdet = 0.0;
  int32_t status = 0;
  smilm(*c.ctx, inv.data(), nullptr, n, logdet, false, status);
  if (status != 0) return {};
  std::vector<double> step(static_cast<std::size_t>(c.m) + 1, 0.0);
  for (int32_t i = 1; i <= n; ++i) {
    double x = 0.0;
    for (int32_t j = 1; j <= n; ++j)
      x += inv[static_cast<std::size_t>(lumexa::packed_index(std::min(i, j), std::max(i, j)) - 1)] *
           c.score(active[static_cast<std::size_t>(j - 1)]);
    if (!std::isfinite(x)) return {};
    step[static_cast<std::size_t>(active[static_cast<std::size_t>(i - 1)])] = x;
  }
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
