/*
 * Builds, for each association list of a prediction, the nesting of its entries' levels found in
 * the data and the averaging weight of each level. associate_levels runs associate_list on every
 * list in ps.assoc. associate_list sizes parent, occurs and weight with one slot per level plus an
 * unused slot 0, scans the records to fill parent and occurs, and then works out weights from the
 * first weighted entry downwards. association::outer follows parent links upwards, and the weight
 * step uses it to find a level's enclosing level of the classified entry.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/records/data_record.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"

namespace predict_arrays {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// Nesting conflicts named one by one before they are only counted.
constexpr int32_t kNamedNestingErrors = 20;

// Rounds half away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t nearest(double v) { return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5); }

// A value counts as missing if it equals the data's missing value or if R treats it as missing.
bool missing(const class_data::data& d, double v) { return v == d.mvi || api_utilities::r_is_missing(v); }

int32_t response_column(const inter_arrays::inter_s& t) {
  for (int32_t f = 1; f <= t.nfact; ++f)
    if (t.plusnn.allocated() && f <= t.plusnn.ubound() && t.plusnn(f) > 0) return inter_arrays::term(t, f).column0() + 1;
  return 0;
}

}  // namespace

int32_t predict_s::association::outer(int32_t k, int32_t l, int32_t to) const {
  // Applies the parent maps of entries k down to to + 1: with k 3 and to 1, a level of entry 3
  // becomes a level of entry 1, and 0 or an out-of-range level gives 0.
  for (int32_t j = k; j > to && l >= 1; --j) {
    const auto& p = parent[static_cast<std::size_t>(j)];
    l = l < static_cast<int32_t>(p.size()) ? p[static_cast<std::size_t>(l)] : 0;
  }
  return l;
}

namespace {

// One association list: its nesting in the data and its weights.
void associate_list(predict_s& ps, predict_s::association& a, const inter_arrays::inter_s& t,
                    const class_data::data& d) {
  const int32_t n = static_cast<int32_t>(a.entry.size());
  auto base = [&](int32_t k) -> const base_factor& { return ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(k)])]; };
  auto size = [&](int32_t k) { return base(k).levels; };
  // Index 0 of each per-entry vector stands for "no level".
  a.parent.assign(static_cast<std::size_t>(n), {});
  a.occurs.assign(static_cast<std::size_t>(n), {});
  a.weight.assign(static_cast<std::size_t>(n), {});
  for (int32_t k = 0; k < n; ++k) {
    a.parent[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(size(k)) + 1, 0);
    a.occurs[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(size(k)) + 1, 0);
    a.weight[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(size(k)) + 1, 0.0);
  }

  // The nesting map: each level of an entry is nested in one level of the entry before it; a
  // record that links it to another keeps the first link and is reported.
  const int32_t ycol = response_column(t);
  int32_t errors = 0;
  for (int32_t r = 1; d.dta.data() != nullptr && r <= d.nrow; ++r) {
    // Records whose response is missing add nothing to the nesting.
    if (ycol >= 1 && ycol <= d.ncol && missing(d, class_data::element(d, r, ycol))) continue;
    std::vector<int32_t> lev(static_cast<std::size_t>(n), 0);
    for (int32_t k = 0; k < n; ++k) {
      const double v = class_data::element(d, r, base(k).column);
      const int32_t l = missing(d, v) ? 0 : nearest(v);
      // A missing value or a level outside 1..levels becomes 0.
      lev[static_cast<std::size_t>(k)] = l >= 1 && l <= size(k) ? l : 0;
    }
    if (lev[0] == 0) continue;
    a.occurs[0][static_cast<std::size_t>(lev[0])] = 1;
    for (int32_t k = 1; k < n; ++k) {
      const int32_t l = lev[static_cast<std::size_t>(k)], up = lev[static_cast<std::size_t>(k - 1)];
      // The chain stops at the first entry without a level, so that record links nothing deeper.
      if (l == 0 || up == 0) break;
      int32_t& p = a.parent[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)];
      a.occurs[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)] = 1;
      if (p == 0) {
        p = up;
      } else if (p != up && ++errors <= kNamedNestingErrors) {
        add(ps.context().einfo, Msg(" Warning: Nesting Error detected in PREDICT (unit " + std::to_string(r) + "): level " +
                       std::to_string(l) + " of " + base(k).name + " is associated with levels " + std::to_string(p) +
                       " and " + std::to_string(up) + " of " + base(k - 1).name)
                       .type(error_handler_type::kWarning));
      }
    }
  }

  // Weights: equal over the outer levels that hold nested levels, each shared equally among the
  // levels nested in it; below a classified entry, equal over the levels nested in the cell's level.
  auto& w = a.weight;
  const int32_t c = a.classified;
  // The weighted entries start at entry 0 when nothing is classified, and otherwise at the entry
  // after the classified one.
  const int32_t o = c < 0 ? 0 : c + 1;
  auto occurs = [&](int32_t k, int32_t l) { return a.occurs[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)] != 0; };
  // When the classified entry is the last one, there is nothing below it to weight.
  if (o < n) {
    const base_factor& bo = base(o);
    std::vector<double> nested(static_cast<std::size_t>(c >= 0 ? size(c) : 0) + 1, 0.0);
    int32_t count = 0;
    for (int32_t l = 1; l <= size(o); ++l) {
      if (!occurs(o, l)) continue;
      ++count;
      // For each level of the classified entry, this counts the occurring levels of entry o nested
      // in it.
      if (c >= 0) nested[static_cast<std::size_t>(a.outer(o, l, c))] += 1.0;
    }
    for (int32_t l = 1; l <= size(o); ++l) {
      if (!occurs(o, l)) continue;
      double v = 0.0;
      // Weights given for the base factor are used by level, and a level beyond them gets 0;
      // otherwise weights are equal, e.g. four occurring levels get 0.25 each.
      if (!bo.weights.empty())
        v = l <= static_cast<int32_t>(bo.weights.size()) ? bo.weights[static_cast<std::size_t>(l - 1)] : 0.0;
      else if (c >= 0)
        v = 1.0 / nested[static_cast<std::size_t>(a.outer(o, l, c))];
      else
        v = 1.0 / count;
      w[static_cast<std::size_t>(o)][static_cast<std::size_t>(l)] = v;
    }
    for (int32_t j = o + 1; j < n; ++j) {
      std::vector<double> under(static_cast<std::size_t>(size(j - 1)) + 1, 0.0);
      for (int32_t l = 1; l <= size(j); ++l)
        if (occurs(j, l)) under[static_cast<std::size_t>(a.parent[static_cast<std::size_t>(j)][static_cast<std::size_t>(l)])] += 1.0;
      for (int32_t l = 1; l <= size(j); ++l) {
        if (!occurs(j, l)) continue;
        const int32_t K = a.parent[static_cast<std::size_t>(j)][static_cast<std::size_t>(l)];
        // Each level shares its parent's weight equally: a parent weighted 0.25 with two occurring
        // nested levels gives each of them 0.125.
        w[static_cast<std::size_t>(j)][static_cast<std::size_t>(l)] =
            w[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(K)] / under[static_cast<std::size_t>(K)];
      }
    }
  }
}

}  // namespace

int32_t associate_levels(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d) {
  for (auto& a : ps.assoc) associate_list(ps, a, t, d);
  // Always returns 0, because nesting conflicts are only warned about.
  return 0;
}

}  // namespace predict_arrays
