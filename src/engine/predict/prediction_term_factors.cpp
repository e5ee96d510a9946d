// Coefficients of factor entries of a prediction row: plain, Helmert and last-through-others
// codings, subsets, groupings and maps, at() and conditional terms, associated factors, and the
// walk down a term's interaction chain (`chain`).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/predict/prediction_term_rows.h"
#include "engine/setup/column_codings.h"

namespace predict_arrays::design {

using error_handler_type::add;
using error_handler_type::Msg;

// Turns one leaf factor f into (column within the term, coefficient) pairs scaled by s. The kinds
// are tested in order, so the intercept, the kinds without a coefficient, direct prediction and
// single-column covariates are settled before codings and constructors. Any kind not listed ends
// in refuse(), which clears ok and records the factor's name in bad.
term_builder::pairs term_builder::factor(int32_t f, double s) {
  pairs out;
  const int32_t k = kind(t, f);
  const int32_t levels = at(t.flevel, f);
  const int32_t nlev = at(t.nlev, f);
  // The cell is indexed by 1-based data column, with word 0 holding the trait, so column0() + 1 is
  // this factor's entry in the cell.
  const int32_t column = term(t, f).column0() + 1;
  const std::string name = trimmed(t.facnam, f);
  // The intercept, and the trait factor of a single trait: one column of ones.
  if (k == fk::kIntercept && levels == 1) {
    out.emplace_back(1, 1.0);
    return out;
  }
  // Terms that never carry a prediction coefficient.
  if (k == fk::kMv || k == fk::kSingleRecord || k == fk::kUni || k == fk::kDropRecord || k == fk::kSelection) return out;
  // Predicted directly, a factor of levels takes the cell's level or nothing; covariates keep
  // their value or mean.
  if (direct && k > 0 && nlev == 1 && levels > 1) {
    double x = 0.0;
    if (given(column, x)) {
      const int32_t level = nearest(x);
      if (level >= 1 && level <= levels) out.emplace_back(level, s);
    }
    return out;
  }
  // A one-column covariate is centred on the term's constant from facarg. A given x = 5 with
  // constant 2 gives 3; without a value it takes s times (column mean - constant).
  if (k > 0 && nlev == 1 && levels == 1) {
    const double c = constant(f);
    double x = 0.0;
    if (given(column, x))
      out.emplace_back(1, x - c);
    else
      out.emplace_back(1, s * (data_mean(d, column) - c));
    return out;
  }
  const int32_t coding = term(t, f).coding();
  const bool plain = k > 0 && nlev == 1;
  // Helmert is taken when the entry's kind is Helmert, or when a plain factor carries the Helmert
  // coding. It is tested before the plain-level branch so that coded factors do not fall into
  // equal averaging.
  if ((k == factor_coding::kHelmert || (plain && coding == factor_coding::kHelmert)) && levels >= 1)
    return helmert(f, s, column, levels);
  if (plain && levels > 1 && coding == factor_coding::kLastThroughOthers)
    return last_through_others(f, s, column, levels);
  // A factor over a known matrix (vm, ide) takes its levels' equations as a plain factor does.
  if ((k > 0 && nlev == 1 && levels > 1) || (k == fk::kIntercept && levels > 1) ||
      (k == fk::kVm && nlev == 1 && levels >= 1)) {
    double x = 0.0;
    // The intercept's level is the trait in word 0 of the cell, not a data column.
    if (given(k == fk::kIntercept ? 0 : column, x)) {
      const int32_t level = nearest(x);
      if (level >= 1 && level <= levels) out.emplace_back(level, s);
      return out;
    }
    const base_factor* b = base_of(f);
    // Association weights come first, ahead of both the left-out rule and the factor's own
    // weights.
    if (b != nullptr && b->assoc >= 0 && !ps.assoc[static_cast<std::size_t>(b->assoc_group)].weight.empty())
      return associated(*b, s, levels);
    if (left_out(b)) return out;
    if (b != nullptr && !b->weights.empty()) {
      // Weights beyond the factor's levels are ignored and zero weights add no pair. If there are
      // fewer weights than levels, the remaining levels get nothing.
      const std::size_t q = std::min<std::size_t>(b->weights.size(), static_cast<std::size_t>(levels));
      for (std::size_t l = 0; l < q; ++l)
        if (b->weights[l] != 0.0) out.emplace_back(static_cast<int32_t>(l + 1), s * b->weights[l]);
      return out;
    }
    // An unweighted average gives every level the same share; with 4 levels and s = 1, each column
    // gets 0.25.
    for (int32_t l = 1; l <= levels; ++l) out.emplace_back(l, s / levels);
    return out;
  }
  // A multi-column entry goes to columns(), which does not take s.
  if (k > 0 && nlev > 1) return columns(f, column, nlev);
  if (k == fk::kAt) return at_level(f, s, column, name);
  if (k <= fk::kSin && k >= fk::kBelow) return transformed(f, s, column);
  if (k == fk::kSpl) return spline(f, s, column, levels, base_of(f));
  if (k == fk::kPol || k == fk::kLeg || k == fk::kMbf || k == fk::kSparseLookup) return tabulated_basis(f, column, levels);
  if (k == fk::kPow) return power(f, s, column, levels);
  if (k == fk::kContrast) return stored_column(f, s, column, base_of(f));
  if (k == fk::kDev) return deviation(f, s, column, levels, base_of(f));
  if (k == fk::kCombination) return combination(f, s, column);
  if (k == fk::kSbs) return subset(f, s, column, levels);
  if (k == fk::kBisquare) return bisquare(f, column, levels);
  if (k == fk::kTraitColumn) return per_trait(column);
  if (k == fk::kIntLookup || k == fk::kRealLookup) return mapped(f, s, column, levels);
  if (k == fk::kGpf) return grouping(f, s, column, levels);
  if (k == fk::kMarker) return marker(f, s, column);
  return refuse(f);
}

// Helmert columns for a given level, or a weighted average over all levels. A term with a variance
// model is refused.
term_builder::pairs term_builder::helmert(int32_t f, double s, int32_t column, int32_t levels) {
  pairs out;
  if (term_has_variance_model(t, f)) return refuse(f);
  double x = 0.0;
  if (given(column, x)) {
    // Given level L: level 1 gives -s on every column, and L = 3 with 4 columns gives (2, 2s), (3,
    // -s), (4, -s). A level above levels + 1 gives nothing.
    const int32_t L = nearest(x);
    if (L < 1) return out;
    if (L > 1 && L - 1 <= levels) out.emplace_back(L - 1, (L - 1) * s);
    for (int32_t l = L; l <= levels; ++l) out.emplace_back(l, -s);
    return out;
  }
  const base_factor* b = base_of(f);
  // Averaging needs exactly levels + 1 weights, one per data level; otherwise the result is empty.
  // With weights 0.2, 0.3, 0.5, column 1 gets s(0.3 - 0.2) = 0.1s and column 2 gets s(2·0.5 - 0.5)
  // = 0.5s.
  if (b == nullptr || static_cast<int32_t>(b->weights.size()) != levels + 1) return out;
  double cum = 0.0;
  for (int32_t l = 1; l <= levels; ++l) {
    cum += b->weights[static_cast<std::size_t>(l - 1)];
    const double v = s * (l * b->weights[static_cast<std::size_t>(l)] - cum);
    if (v != 0.0) out.emplace_back(l, v);
  }
  return out;
}

term_builder::pairs term_builder::last_through_others(int32_t f, double s, int32_t column, int32_t levels) {
  pairs out;
  if (term_has_variance_model(t, f)) return refuse(f);
  double x = 0.0;
  if (given(column, x)) {
    const int32_t level = nearest(x);
    if (level >= 1 && level <= levels) {
      out.emplace_back(level, s);
    } else if (level > levels) {
      for (int32_t l = 1; l <= levels; ++l) out.emplace_back(l, -s);
    }
    return out;
  }
  const base_factor* b = base_of(f);
  if (b == nullptr || static_cast<int32_t>(b->weights.size()) != levels + 1) return out;
  // Averaged, column l takes s(w_l - w_last); weights 0.5, 0.3, 0.2 give 0.3s and 0.1s.
  const double last = b->weights[static_cast<std::size_t>(levels)];
  for (int32_t l = 1; l <= levels; ++l) {
    const double v = (b->weights[static_cast<std::size_t>(l - 1)] - last) * s;
    if (v != 0.0) out.emplace_back(l, v);
  }
  return out;
}

// Three shapes chosen by nlev: a list of traits (nlev <= 0), a subset of one factor's levels (nlev
// == 1), or a list of data columns.
term_builder::pairs term_builder::subset(int32_t f, double s, int32_t column, int32_t levels) {
  pairs out;
  const int32_t n = term(t, f).count();
  const int64_t a = term(t, f).start();
  const base_factor* b = base_of(f);
  double x = 0.0;
  if (at(t.nlev, f) <= 0) {  // a list of traits
    // A trait list needs the trait in word 0, otherwise the term is refused. Each listed word
    // equal to the trait adds s, so a repeated trait counts twice.
    if (!given(0, x)) return refuse(f);
    double v = 0.0;
    for (int32_t i = 1; i <= n; ++i)
      if (word(a + i) == x) v += s;
    if (v != 0.0) out.emplace_back(1, v);
    return out;
  }
  if (at(t.nlev, f) == 1) {
    const lumexa::View1<const double> vals = run(a, n);
    if (vals.size() < n) return refuse(f);
    if (given(column, x)) {
      const int32_t l = subsetfac(x, vals, n);
      if (l >= 1 && l <= levels) out.emplace_back(l, s);
      return out;
    }
    if (left_out(b)) return out;
    // The levels of the factor the list is drawn from: its weights, or all of its data levels.
    const int32_t N = b != nullptr && !b->weights.empty() ? static_cast<int32_t>(b->weights.size())
                                                           : std::max(base_levels(b, column), 1);
    std::vector<double> v(static_cast<std::size_t>(levels) + 1, 0.0);
    for (int32_t level = 1; level <= N; ++level) {
      const int32_t l = subsetfac(level, vals, n);
      if (l < 1 || l > levels) continue;
      v[static_cast<std::size_t>(l)] +=
          b != nullptr && !b->weights.empty() ? b->weights[static_cast<std::size_t>(level - 1)] : 1.0 / N;
    }
    for (int32_t l = 1; l <= levels; ++l)
      if (v[static_cast<std::size_t>(l)] != 0.0) out.emplace_back(l, s * v[static_cast<std::size_t>(l)]);
    return out;
  }
  const int32_t q = b != nullptr ? static_cast<int32_t>(b->weights.size()) : 0;
  // With start 0 there is one column from data column column + n - 1. Its mean is weighted by
  // weight n only when the weights cover n.
  if (a == 0) {  // one column, data column c + n - 1
    const int32_t c = column + n - 1;
    double v = 0.0;
    if (given(c, x))
      v = s * x;
    else
      v = s * data_mean(d, c) * (q >= n && n >= 1 ? b->weights[static_cast<std::size_t>(n - 1)] : 1.0);
    if (v != 0.0) out.emplace_back(1, v);
    return out;
  }
  // Each listed word j picks data column column + j - 1 for output column l. A given value is used
  // as it is; otherwise the column's mean is used, times weight j when the weights cover the list.
  for (int32_t l = 1; l <= n; ++l) {
    const int32_t j = static_cast<int32_t>(word(a + l));
    const int32_t c = column + j - 1;
    double v = 0.0;
    if (given(c, x))
      v = s * x;
    else
      v = s * data_mean(d, c) * (q >= n && j >= 1 && j <= q ? b->weights[static_cast<std::size_t>(j - 1)] : 1.0);
    if (v != 0.0) out.emplace_back(l, v);
  }
  return out;
}

term_builder::pairs term_builder::grouping(int32_t f, double s, int32_t column, int32_t levels) {
  pairs out;
  const int32_t n = term(t, f).count();
  const lumexa::View1<const double> g = run(term(t, f).start(), n);
  if (g.size() < n) return refuse(f);
  double x = 0.0;
  if (given(column, x)) {
    const int32_t l = groupfac(x, g, n);
    if (l >= 1 && l <= levels) out.emplace_back(l, s);
    return out;
  }
  const base_factor* b = base_of(f);
  if (left_out(b)) return out;
  // Value i falls in group g(i), rounded. With g = 1, 1, 2, 2 and no weights, groups 1 and 2 each
  // take 0.5s.
  add_level_shares(b, n, levels, [&](int32_t i) { return nearest(g(i)); }, 1.0, s, out);
  return out;
}

term_builder::pairs term_builder::mapped(int32_t f, double s, int32_t column, int32_t levels) {
  pairs out;
  const int32_t a = term(t, f).table();
  // kzbkey column a describes the map: row 1 gives its first word and row 3 its length n.
  if (w == nullptr || !w->kzbkey.allocated() || a < 1 || a > w->kzbkey.cols()) return refuse(f);
  const int64_t first = w->kzbkey(1, a);
  const int32_t n = w->kzbkey(3, a);
  const bool real_map = kind(t, f) == fk::kRealLookup;
  auto target = [&](int32_t i) {
    return real_map ? nearest(word(first + n + i)) : iword(first + i);
  };
  double x = 0.0;
  if (given(column, x)) {
    // A given x is truncated to a map index; an index outside 1..n gives nothing.
    const int32_t i = static_cast<int32_t>(x);
    if (i < 1 || i > n) return out;
    const int32_t e = real_map ? static_cast<int32_t>(word(first + n + i)) : iword(first + i);
    if (e >= 1 && e <= levels) out.emplace_back(e, s);
    return out;
  }
  const base_factor* b = base_of(f);
  if (left_out(b)) return out;
  // A map entry outside the term would land in another term's equations.
  add_level_shares(b, n, levels, target, s, 1.0, out);
  return out;
}

term_builder::pairs term_builder::associated(const base_factor& b, double s, int32_t levels) {
  pairs out;
  // The association's weight vector for entry b.assoc is indexed directly by level, so index 0 is
  // never read.
  const auto& a = ps.assoc[static_cast<std::size_t>(b.assoc_group)];
  const auto& w = a.weight[static_cast<std::size_t>(b.assoc)];
  int32_t at_level = 0;
  // When the list has a classified entry, the cell's level of that entry is read from its data
  // column. Otherwise at_level stays 0.
  if (a.classified >= 0) {
    const base_factor& c = ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(a.classified)])];
    double x = 0.0;
    if (given(c.column, x)) at_level = nearest(x);
  }
  // The loop stops at the smaller of levels and the weight vector's last index.
  for (int32_t l = 1; l <= levels && l < static_cast<int32_t>(w.size()); ++l) {
    if (w[static_cast<std::size_t>(l)] == 0.0) continue;
    // Entries after the classified one keep only levels whose outer level in the classified entry
    // equals the cell's level.
    if (a.classified >= 0 && b.assoc > a.classified && a.outer(b.assoc, l, a.classified) != at_level) continue;
    out.emplace_back(l, s * w[static_cast<std::size_t>(l)]);
  }
  return out;
}

term_builder::pairs term_builder::at_level(int32_t f, double s, int32_t column, const std::string& name) {
  pairs out;
  // at(trait, K) counts the traits (the data's trait column holds a single code).
  const int32_t n = column == 0 && t.ntrait > 1 ? t.ntrait : term(t, f).data_levels(), K = term(t, f).level();
  double x = 0.0;
  if (given(column, x)) {
    // The given value is truncated, not rounded, before it is compared with K.
    if (static_cast<int32_t>(x) == K) out.emplace_back(1, s);
    return out;
  }
  const base_factor* b = base_of(f);
  if (b != nullptr && !b->weights.empty()) {
    const int32_t q = static_cast<int32_t>(b->weights.size());
    // With more weights than n levels, a zero weight at K falls back to 1/n. Otherwise weight K is
    // used when it exists, and nothing is added when K is beyond the weights.
    if (q > n && K >= 1 && b->weights[static_cast<std::size_t>(K - 1)] == 0.0)
      out.emplace_back(1, s / n);
    else if (q >= K && K >= 1)
      out.emplace_back(1, s * b->weights[static_cast<std::size_t>(K - 1)]);
    return out;
  }
  // A K above n, or n below 1, cannot be weighted: the row is marked failed with a warning and the
  // factor's name.
  if (K > n || n < 1) {
    add(ps.context().einfo, Msg(" Failed to determine weight for " + name).type(error_handler_type::kWarning));
    ok = false;
    bad = name;
    return out;
  }
  if (b != nullptr && !b->fixed && random_term && !use_listed) return out;
  // An associated factor: level K's association weight (within the cell's level of the
  // classified entry of its list).
  if (b != nullptr && b->assoc >= 0 && !ps.assoc[static_cast<std::size_t>(b->assoc_group)].weight.empty()) {
    // The association is computed over levels up to K, and only level K's coefficient is kept,
    // placed in the single at() column.
    for (const auto& [l, v] : associated(*b, s, std::max(K, 1)))
      if (l == K) out.emplace_back(1, v);
    return out;
  }
  // Equal weights: with n = 4, the column takes s/4.
  out.emplace_back(1, s / n);
  return out;
}

term_builder::pairs term_builder::conditional(int32_t f, double s, int depth) {
  // The condition's level is stored negated in left_levels, which is why a value <= 0 routes a
  // node here.
  const int32_t c = term(t, f).left(), K = -term(t, f).left_levels();
  if (c < 1 || c > t.nfact) return refuse(f);
  const int32_t n = at(t.flevel, c);
  const base_factor* b = base_of(c);
  const bool weighted = b != nullptr && !b->weights.empty();
  const double wK = weighted && K >= 1 && K <= static_cast<int32_t>(b->weights.size())
                        ? b->weights[static_cast<std::size_t>(K - 1)]
                        : 0.0;
  double x = 0.0;
  int32_t level = 0;
  if (kind(t, c) == fk::kIntercept) {
    if (given(0, x)) {
      // A given trait above the trait count is clamped to n.
      level = std::min(static_cast<int32_t>(x), n);
    } else {
      level = K;
      s = weighted ? s * wK : s / std::max(n, 1);
    }
  } else if (given(term(t, c).column0() + 1, x)) {
    level = static_cast<int32_t>(x);
  } else {
    level = K;
    if (!weighted)
      s = random_term && use_listed ? s / std::max(n, 1) : 0.0;
    else if (wK == 0.0 && static_cast<int32_t>(b->weights.size()) > n)
      s /= std::max(n, 1);
    else
      s *= wK;
  }
  // Only the chain to the right is built, carrying the scaled s. A cell at another level, or a
  // zero s, gives no pairs.
  if (level != K || s == 0.0) return {};
  if (term(t, f).right() <= 0) return {};
  return chain(term(t, f).right(), s, depth + 1);
}

int32_t term_builder::prd_assoc_check(int32_t f, int64_t stride) {
  // Only plain factors with two or more levels whose base has an association take part.
  if (ps.assoc.empty() || kind(t, f) <= 0 || at(t.nlev, f) != 1 || at(t.flevel, f) < 2) return -1;
  const base_factor* b = base_of(f);
  if (b == nullptr || b->assoc < 0) return -1;
  const met_factor before = met;
  // met is overwritten before the comparison, so the next component checked sees this factor.
  met = {b->assoc_group, b->assoc, stride};
  if (before.group != b->assoc_group) return -1;  // none met yet, or one of the other list
  // Components are met from the last back, so an entry not below the one met before means an inner
  // factor precedes an outer one. That marks the term unweightable and stops the chain.
  if (b->assoc >= before.entry) {
    reversed = true;
    ok = false;
    return -1;
  }
  two_associated = true;
  double x = 0.0;
  // The earlier entry is returned only when the cell leaves f open; a given f takes its own level
  // as usual.
  return given(term(t, f).column0() + 1, x) ? -1 : before.entry;
}

term_builder::pairs term_builder::chain(int32_t f, double s, int depth) {
  // The depth limit of 64 ends cycles or overlong chains in the term table with ok false.
  if (f < 1 || f > t.nfact || depth > 64) {
    ok = false;
    return {};
  }
  // A factor-analytic entry stands for its base factor.
  if (kind(t, f) == fk::kFa && !is_node(t, f)) return term(t, f).base_factor() > 0 ? chain(term(t, f).base_factor(), s, depth + 1) : pairs{};
  if (!is_node(t, f)) {
    // The check runs first because it can clear ok, and a failed check yields no pairs.
    prd_assoc_check(f, 1);
    return ok ? factor(f, s) : pairs{};
  }
  if (term(t, f).left_levels() <= 0) return conditional(f, s, depth);
  const int32_t rest = term(t, f).right();
  // The tail is built before the head, so the tail's association bookkeeping is in met when the
  // head is checked. The tail alone carries s.
  pairs tail = chain(rest, s, depth + 1);
  if (tail.empty() || !ok) return {};
  // w is the number of columns the rest of the chain spans, and so the step between head levels.
  const int32_t w = at(t.flevel, rest);
  // The first component, through any factor-analytic entry to its base factor.
  int32_t h = term(t, f).left();
  for (int hop = 0; h >= 1 && h <= t.nfact && kind(t, h) == fk::kFa && !is_node(t, h) && hop < 64; ++hop) h = term(t, h).base_factor();
  if (h < 1 || h > t.nfact) return {};
  const bool leaf = !is_node(t, h);
  // met is saved here because prd_assoc_check overwrites it.
  const met_factor before = met;
  const int32_t inner = leaf ? prd_assoc_check(h, w) : -1;
  if (!ok) return {};
  pairs out;
  if (inner >= 0) {
    // An outer factor averaged within the term: each column of the inner factor's level l goes
    // to the outer level that l is nested in, with the inner factor's weight alone.
    const auto& a = ps.assoc[static_cast<std::size_t>(before.group)];
    const int32_t n = ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(inner)])].levels;
    const int32_t outer = met.entry;
    for (const auto& [e, c2] : tail) {
      // The inner level is recovered from the tail column: with stride 2, n = 3 and e = 5, (4/2) %
      // 3 + 1 = 3.
      const int32_t l = static_cast<int32_t>(((e - 1) / before.stride) % n) + 1;
      const int32_t o = a.outer(inner, l, outer);
      if (o >= 1) out.emplace_back((o - 1) * w + e, c2);
    }
  } else {
    const pairs head = leaf ? factor(h, 1.0) : chain(h, 1.0, depth + 1);
    for (const auto& [a, c1] : head)
      for (const auto& [e, c2] : tail) out.emplace_back((a - 1) * w + e, c1 * c2);
  }
  // Pairs are sorted by column; repeated columns are not merged.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace predict_arrays::design
