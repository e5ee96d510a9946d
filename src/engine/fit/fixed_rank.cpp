/*
 * Judges which dense fixed-effect equations can be estimated. It collects those equations and
 * builds their cross-product X'X from the stored design rows of records whose response is present.
 * It then scales the product to unit diagonal and eliminates from the last column down, marking
 * each column whose pivot exceeds the tolerance. The result is indexed by equation number, with 1
 * for a sound column; an empty vector means the model is not judged.
 */
#include "engine/fit/fixed_rank.h"

#include <algorithm>
#include <cmath>

#include "engine/setup/codes.h"
#include "engine/setup/missing_responses.h"

namespace fixed_rank {

namespace {

// Above this many dense fixed columns the cross-product and its elimination cost more than the
// judgement is worth; the absorber's own test stands.
constexpr std::size_t kMostColumns = 600;

// The dense fixed equations, ascending; empty when the model is not judged.
std::vector<int32_t> dense_fixed(const work_arrays::work_s& w, const inter_arrays::inter_s& t) {
  std::vector<int32_t> eqs;
  for (int32_t k = 1; k <= t.nfactp && k <= t.neword.size(); ++k) {
    const int32_t f = t.neword(k);
    if (f < 1 || f > t.nfact) continue;
    const int32_t type = t.term_type(f);
    // Any sparse term other than the one named by `mvmeth` leaves the whole model unjudged.
    if (type == term_type_code::kSparse && f != w.mvmeth) return {};
    if (type != term_type_code::kFixed || k > t.nfixo) continue;
    // Equations start at 2 at the lowest, and those beyond `neqd` are left out.
    for (int32_t e = std::max(t.equations(f, 1), 2); e <= t.equations(f, 2) && e <= t.neqd; ++e) eqs.push_back(e);
  }
  // Terms may share equations, so the list is sorted and its duplicates removed.
  std::sort(eqs.begin(), eqs.end());
  eqs.erase(std::unique(eqs.begin(), eqs.end()), eqs.end());
  return eqs.size() <= kMostColumns ? eqs : std::vector<int32_t>();
}

}  // namespace

std::vector<int32_t> sound_columns(work_arrays::work_s& w, const inter_arrays::inter_s& t, double mvi,
                                   double tolerance) {
  const std::vector<int32_t> eqs = dense_fixed(w, t);
  const std::size_t n = eqs.size();
  if (n == 0 || t.neq < 2 || !w.wspace.allocated()) return {};
  // Maps an equation number to its matrix column, with -1 for every equation outside the list.
  std::vector<int32_t> at(static_cast<std::size_t>(t.neq) + 1, -1);
  for (std::size_t i = 0; i < n; ++i) at[static_cast<std::size_t>(eqs[i])] = static_cast<int32_t>(i);

  // X'X over the records whose response is present.
  const lumexa::View1<double> words = work_arrays::reals(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  const int64_t first = int64_t{w.kyxz} + 1, last = int64_t{w.kyxz} + w.lyxz;
  // Design words or equation indices out of range end the judgement with an empty result.
  if (last > words.ubound() || w.kdcopy - w.kyxz + last > lower.size()) return {};
  auto eq = [&](int64_t p) { return lower.get(w.kdcopy - w.kyxz + p); };
  std::vector<double> m(n * n, 0.0);
  std::vector<std::pair<std::size_t, double>> row;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    if (!lower.in_range(w.key + r)) return {};
    // A row's response sits at p0, and the entries after it carry rising equation numbers. The
    // scan stops where the number no longer rises, which marks the next row.
    const int64_t p0 = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
    if (p0 < first || p0 > last) return {};
    if (work_arrays::response_absent(w, r) || words(p0) == mvi) continue;
    row.clear();
    for (int64_t p = p0 + 1; p <= last && eq(p) > eq(p - 1); ++p) {
      const int32_t e = eq(p);
      // Zero entries and equations outside the dense fixed list add nothing to X'X.
      if (e <= t.neq && at[static_cast<std::size_t>(e)] >= 0 && words(p) != 0.0)
        row.emplace_back(static_cast<std::size_t>(at[static_cast<std::size_t>(e)]), words(p));
    }
    for (const auto& a : row)
      for (const auto& b : row) m[a.first * n + b.first] += a.second * b.second;
  }
  // Scaled to unit diagonal and eliminated from the last equation down, as the absorber does.
  std::vector<double> d(n, 0.0);
  // A non-positive or non-finite diagonal gets scale 0, and such a column is never marked sound.
  for (std::size_t i = 0; i < n; ++i) d[i] = m[i * n + i] > 0.0 && std::isfinite(m[i * n + i]) ? 1.0 / std::sqrt(m[i * n + i]) : 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i * n + j] *= d[i] * d[j];
  std::vector<int32_t> sound(static_cast<std::size_t>(t.neq) + 1, 0);
  std::vector<char> done(n, 0);
  // Each accepted pivot column is eliminated from the columns not yet done, so a column that is a
  // combination of later ones is left with a pivot near zero. For example, with two identical
  // scaled columns the last has pivot 1 and is marked, while the first drops to 0 and is not.
  for (std::size_t jj = n; jj-- > 0;) {
    done[jj] = 1;
    const double pivot = m[jj * n + jj];
    if (d[jj] == 0.0 || !(pivot > tolerance)) continue;
    sound[static_cast<std::size_t>(eqs[jj])] = 1;
    for (std::size_t k = 0; k < n; ++k) {
      if (done[k] || m[k * n + jj] == 0.0) continue;
      const double f = m[k * n + jj] / pivot;
      for (std::size_t l = 0; l < n; ++l)
        if (!done[l]) m[k * n + l] -= f * m[jj * n + l];
    }
  }
  return sound;
}

}  // namespace fixed_rank
