/*
 * Rewrites each prediction row so that its coefficients on trait equations dropped for a zero
 * specific variance go onto the factor equations of the same level, each weighted by that trait's
 * loading. The new start, eq and val arrays are built beside the old ones and swapped into `p` at
 * the end. Rows that move nothing keep their order. Rows that move something are sorted and merged
 * by equation.
 */
#include "engine/equations/prediction_fa.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace mme {

void w6vprb(PredictionRows& p, const XfaZeroTerm& t, lumexa::View1<const double> gamma) {
  const int32_t order = t.q + t.m;
  const int64_t span = static_cast<int64_t>(order) * t.L;
  // A term of impossible shape, or a gamma too short for q specific variances plus q*m loadings
  // from p1, leaves the rows as they are.
  if (t.q < 1 || t.m < 0 || t.L < 1 || t.p1 < 1 || t.p1 + static_cast<int64_t>(t.q) * (t.m + 1) - 1 > gamma.size())
    return;
  const int32_t nrows = p.rows();
  std::vector<int64_t> start{0};
  std::vector<int32_t> eq;
  std::vector<double> val;
  start.reserve(p.start.size());
  eq.reserve(p.eq.size());
  val.reserve(p.val.size());
  std::vector<std::pair<int32_t, double>> row;
  for (int32_t r = 1; r <= nrows; ++r) {
    row.clear();
    bool moved = false;
    for (int64_t i = p.start[static_cast<std::size_t>(r - 1)]; i < p.start[static_cast<std::size_t>(r)]; ++i) {
      const int32_t e = p.eq[static_cast<std::size_t>(i)];
      const double v = p.val[static_cast<std::size_t>(i)];
      // k is the offset of equation e in the term's block of (q + m) * L equations after t.o. Any
      // e outside that block is copied unchanged.
      const int64_t k = static_cast<int64_t>(e) - t.o - 1;
      if (k >= 0 && k < span) {
        // Position 1 lays the block out index-major, so k = (idx - 1) * L + level - 1. Otherwise
        // it is level-major: with order 3, k = 7 gives idx 2 and level 3.
        const int32_t idx = static_cast<int32_t>(t.position == 1 ? k / t.L : k % order) + 1;
        const int32_t level = static_cast<int32_t>(t.position == 1 ? k % t.L : k / order) + 1;
        // Only trait indices (idx <= q) with a specific variance of exactly 0 are moved.
        if (idx <= t.q && gamma(t.p1 + idx - 1) == 0.0) {
          for (int32_t f = 1; f <= t.m; ++f) {
            const double lambda = gamma(t.lambda_index(idx, f));
            if (lambda != 0.0) row.emplace_back(t.factor_eq(f, level), v * lambda);
          }
          moved = true;
          continue;
        }
      }
      row.emplace_back(e, v);
    }
    if (moved) {
      // After the sort, equal equations sit next to each other, so one pass sums them in place.
      std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t w = 0;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (w > 0 && row[w - 1].first == row[i].first)
          row[w - 1].second += row[i].second;
        else
          row[w++] = row[i];
      }
      row.resize(w);
    }
    for (const auto& [e, v] : row) {
      // Zero coefficients, including sums that cancel, are not stored.
      if (v == 0.0) continue;
      eq.push_back(e);
      val.push_back(v);
    }
    start.push_back(static_cast<int64_t>(eq.size()));
  }
  p.start.swap(start);
  p.eq.swap(eq);
  p.val.swap(val);
}

}  // namespace mme
