#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/prediction_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/strings.h"
#include "engine/setup/column_codings.h"
#include "engine/setup/polynomial_bases.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace predict_arrays {

namespace {

using error_handler_type::add;
using error_handler_type::einfo;
using error_handler_type::Msg;
using inter_arrays::term;
namespace fk = factor_kind;

int32_t at(const lumexa::OwnedArray1<int32_t>& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : 0;
}
int32_t kind(const inter_arrays::inter_s& t, int32_t f) { return term(t, f).kind(); }
std::string trimmed(const lumexa::TextArray1& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? std::string(v(i).trimmed()) : std::string();
}

// A node of an interaction chain: its first component and the rest of the chain.
bool is_node(const inter_arrays::inter_s& t, int32_t f) { return kind(t, f) > 0 && at(t.nlev, f) == 0; }

int32_t find_base(const predict_s& ps, std::string_view name) {
  for (std::size_t u = 0; u < ps.uname.size(); ++u)
    if (ps.uname[u].name == name) return static_cast<int32_t>(u);
  return -1;
}

// The plain factor (two or more levels) reading data column `column`, -1 for none.
int32_t plain_on_column(const predict_s& ps, const inter_arrays::inter_s& t, int32_t column) {
  for (std::size_t u = 0; u < ps.uname.size(); ++u) {
    const base_factor& b = ps.uname[u];
    if (b.column == column && column >= 1 && b.levels > 1 && kind(t, b.factor) > 0 && at(t.nlev, b.factor) == 1)
      return static_cast<int32_t>(u);
  }
  return -1;
}

// The base name entry of factor f. An at() column named by its call ("at(Site)") belongs to the
// plain factor of its data column.
int32_t base_index(const predict_s& ps, const inter_arrays::inter_s& t, int32_t f) {
  const int32_t u = find_base(ps, trimmed(t.base_name, f));
  if (u >= 0 || kind(t, f) != fk::kAt) return u;
  return plain_on_column(ps, t, term(t, f).column0() + 1);
}

// Leaf factors of the term rooted at f.
void leaves(const inter_arrays::inter_s& t, int32_t f, std::vector<int32_t>& out, int depth = 0) {
  if (f < 1 || f > t.nfact || depth > 64) return;
  if (is_node(t, f)) {
    if (term(t, f).left_levels() > 0) leaves(t, term(t, f).left(), out, depth + 1);
    leaves(t, term(t, f).right(), out, depth + 1);
    return;
  }
  out.push_back(f);
}

// Every factor of the term rooted at f, the condition factors of conditional nodes included.
void factors_of(const inter_arrays::inter_s& t, int32_t f, std::vector<int32_t>& out, int depth = 0) {
  if (f < 1 || f > t.nfact || depth > 64) return;
  if (is_node(t, f)) {
    factors_of(t, term(t, f).left(), out, depth + 1);
    factors_of(t, term(t, f).right(), out, depth + 1);
    return;
  }
  if (kind(t, f) == fk::kFa && term(t, f).base_factor() > 0) return factors_of(t, term(t, f).base_factor(), out, depth + 1);
  out.push_back(f);
}

bool term_has_variance_model(const inter_arrays::inter_s& t, int32_t f) { return at(t.term_type, f) == term_type_code::kRandom; }

double data_mean(const class_data::data& d, int32_t column) {
  if (column < 1 || column > d.ncol || !d.summary.allocated() || d.summary.cols() < column) return 0.0;
  return d.summary(2, column);
}

int32_t nearest(double v) { return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5); }

// (level, coefficient) pairs of one chain of factors; `ok` false for a kind the rows cannot take.
struct term_builder {
  const predict_s& ps;
  const inter_arrays::inter_s& t;
  const class_data::data& d;
  const std::vector<double>& cell;  // value per data column (index 1..ncol), NaN when not given
  bool random_term = false;
  bool use_listed = false;
  bool ok = true;
  bool cannot_average = false;  // a tabulated basis whose variable the cell does not fix
  std::string bad;
  const work_arrays::work_s* w = nullptr;  // the tabulated points and bases of the design set-up
  bool direct = false;                     // every factor of levels at the cell's level
  int32_t invalid = 0;                     // transformed values whose argument is invalid
  // The associated factor of the term met last (components are met from the last one back): its
  // list, its entry and the step of its levels in the term's columns.
  struct met_factor {
    int32_t group = -1;
    int32_t entry = -1;
    int64_t stride = 1;
  } met;
  bool two_associated = false;  // the term holds an outer associated factor after an inner one
  bool reversed = false;        // ... or an inner one after an outer one: the term cannot be weighted

  using pairs = std::vector<std::pair<int32_t, double>>;

  term_builder(const predict_s& p, const inter_arrays::inter_s& terms, const class_data::data& data,
               const std::vector<double>& values)
      : ps(p), t(terms), d(data), cell(values) {}

  // The tabulated set of factor f: points at words k1 + 1 .. k2, the basis behind them.
  bool tabulated(int32_t f, int64_t& k1, int64_t& k2) const {
    const int32_t a = term(t, f).table();
    if (w == nullptr || !w->kzbkey.allocated() || a < 1 || a > w->kzbkey.cols()) return false;
    k1 = w->kzbkey(1, a);
    k2 = w->kzbkey(2, a);
    return k1 >= 0 && k2 > k1 && k2 <= w->wspace.size();
  }
  double word(int64_t i) const { return i >= 1 && i <= w->wspace.size() ? w->wspace(i) : 0.0; }

  // Spline: the basis row of x, interpolated linearly between the tabulated points (the value at a
  // point is that point's row); without x, the mean of the rows, or their weighted sum.
  pairs spline(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b) {
    pairs out;
    int64_t k1 = 0, k2 = 0;
    if (!tabulated(f, k1, k2)) {
      ok = false;
      bad = trimmed(t.facnam, f);
      return out;
    }
    const int64_t m = k2 - k1;
    auto basis = [&](int64_t j, int32_t l) { return word(k2 + (j - 1) * levels + l); };
    const bool weighted = b != nullptr && !b->weights.empty();
    double x = 0.0;
    bool have = given(column, x);
    if (!have && random_term && !weighted) {
      x = data_mean(d, column);
      have = true;
    }
    if (have) {
      int64_t i = 1;
      double dd = 1.0;
      if (x >= word(k1 + m)) {
        i = m;
      } else if (x > word(k1 + 1)) {
        while (i < m && word(k1 + i + 1) <= x) ++i;
        dd = (word(k1 + i + 1) - x) / (word(k1 + i + 1) - word(k1 + i));
      }
      for (int32_t l = 1; l <= levels; ++l) {
        const double v = 1.0 - dd < 1e-10 ? dd * basis(i, l) : dd * basis(i, l) + (1.0 - dd) * basis(i + 1, l);
        if (v != 0.0) out.emplace_back(l, v);
      }
      return out;
    }
    if (b != nullptr && !b->fixed && random_term && !use_listed && !weighted) return out;
    for (int32_t l = 1; l <= levels; ++l) {
      double v = 0.0;
      for (int64_t j = 1; j <= m; ++j)
        v += basis(j, l) * (weighted && static_cast<int64_t>(b->weights.size()) == m ? b->weights[static_cast<std::size_t>(j - 1)]
                                                                                       : 1.0 / static_cast<double>(m));
      if (v != 0.0) out.emplace_back(l, s * v);
    }
    return out;
  }

  // Orthogonal and Legendre polynomials, model-by-frame bases: the tabulated row of the point
  // nearest x (a value halfway between two points takes the lower); they cannot be averaged.
  pairs tabulated_basis(int32_t f, int32_t column, int32_t levels) {
    pairs out;
    int64_t k1 = 0, k2 = 0;
    double x = 0.0;
    if (!given(column, x)) {
      ok = false;
      cannot_average = true;
      bad = trimmed(t.facnam, f);
      return out;
    }
    // The sparse basis keeps its rows in a layout no set-up of this engine writes yet.
    if (kind(t, f) == fk::kSparseLookup || !tabulated(f, k1, k2)) return refuse(f);
    const int64_t m = k2 - k1;
    int64_t j = 1;
    for (int64_t i = 1; i < m; ++i)
      if ((word(k1 + i) + word(k1 + i + 1)) / 2.0 < x) ++j;
    for (int32_t l = 1; l <= levels; ++l) {
      const double v = word(k2 + static_cast<int64_t>(l - 1) * m + j);
      if (v != 0.0) out.emplace_back(l, v);
    }
    return out;
  }

  // Word 0 of the cell is the trait.
  bool given(int32_t column, double& v) const {
    if (column < 0 || column >= static_cast<int32_t>(cell.size()) || std::isnan(cell[column])) return false;
    v = cell[column];
    return true;
  }

  const base_factor* base_of(int32_t f) const {
    const int32_t u = base_index(ps, t, f);
    return u >= 0 ? &ps.uname[static_cast<std::size_t>(u)] : nullptr;
  }
  // A factor the cell does not fix drops out of a term with a variance model unless it is named
  // for averaging or the term is named in a use list.
  bool left_out(const base_factor* b) const { return b != nullptr && !b->fixed && random_term && !use_listed; }

  // Averaged over the n values of a factor, each level takes its share: 1/n a value, or the
  // value's weight when the average has weights; `level(i)` names value i's level (none when out
  // of 1..levels). A share accumulates `inner` a value and is scaled by `outer` at the end.
  template <typename Level>
  static void add_level_shares(const base_factor* b, int32_t n, int32_t levels, Level&& level, double inner,
                               double outer, pairs& out) {
    const bool weighted = b != nullptr && !b->weights.empty();
    std::vector<double> v(static_cast<std::size_t>(levels) + 1, 0.0);
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t l = level(i);
      if (l < 1 || l > levels) continue;
      if (!weighted)
        v[static_cast<std::size_t>(l)] += inner / n;
      else if (i <= static_cast<int32_t>(b->weights.size()))
        v[static_cast<std::size_t>(l)] += inner * b->weights[static_cast<std::size_t>(i - 1)];
    }
    for (int32_t l = 1; l <= levels; ++l)
      if (v[static_cast<std::size_t>(l)] != 0.0) out.emplace_back(l, outer * v[static_cast<std::size_t>(l)]);
  }
  double constant(int32_t f) const { return t.facarg.allocated() ? t.facarg(f) : 0.0; }
  lumexa::IntView1 ints() const {
    return lumexa::IntView1(const_cast<double*>(w->wspace.data()), 2 * w->wspace.size());
  }
  int32_t iword(int64_t i) const {
    const lumexa::IntView1 iw = ints();
    return iw.in_range(i) ? iw.get(i) : 0;
  }
  pairs refuse(int32_t f) {
    ok = false;
    bad = trimmed(t.facnam, f);
    return {};
  }

  pairs factor(int32_t f, double s) {
    pairs out;
    const int32_t k = kind(t, f);
    const int32_t levels = at(t.flevel, f);
    const int32_t nlev = at(t.nlev, f);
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
    if ((k == factor_coding::kHelmert || (plain && coding == factor_coding::kHelmert)) && levels >= 1)
      return helmert(f, s, column, levels);
    if (plain && levels > 1 && coding == factor_coding::kLastThroughOthers)
      return last_through_others(f, s, column, levels);
    if ((k > 0 && nlev == 1 && levels > 1) || (k == fk::kIntercept && levels > 1)) {
      double x = 0.0;
      if (given(k == fk::kIntercept ? 0 : column, x)) {
        const int32_t level = nearest(x);
        if (level >= 1 && level <= levels) out.emplace_back(level, s);
        return out;
      }
      const base_factor* b = base_of(f);
      if (b != nullptr && b->assoc >= 0 && !ps.assoc[static_cast<std::size_t>(b->assoc_group)].weight.empty())
        return associated(*b, s, levels);
      if (left_out(b)) return out;
      if (b != nullptr && !b->weights.empty()) {
        const std::size_t q = std::min<std::size_t>(b->weights.size(), static_cast<std::size_t>(levels));
        for (std::size_t l = 0; l < q; ++l)
          if (b->weights[l] != 0.0) out.emplace_back(static_cast<int32_t>(l + 1), s * b->weights[l]);
        return out;
      }
      for (int32_t l = 1; l <= levels; ++l) out.emplace_back(l, s / levels);
      return out;
    }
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

  // Helmert coding: level L has L - 1 on column L - 1 and -1 on columns L onwards; averaged with
  // explicit weights over the flevel + 1 levels, column l takes l w(l + 1) - (w(1) + ... + w(l)).
  pairs helmert(int32_t f, double s, int32_t column, int32_t levels) {
    pairs out;
    if (term_has_variance_model(t, f)) return refuse(f);
    double x = 0.0;
    if (given(column, x)) {
      const int32_t L = nearest(x);
      if (L < 1) return out;
      if (L > 1 && L - 1 <= levels) out.emplace_back(L - 1, (L - 1) * s);
      for (int32_t l = L; l <= levels; ++l) out.emplace_back(l, -s);
      return out;
    }
    const base_factor* b = base_of(f);
    if (b == nullptr || static_cast<int32_t>(b->weights.size()) != levels + 1) return out;
    double cum = 0.0;
    for (int32_t l = 1; l <= levels; ++l) {
      cum += b->weights[static_cast<std::size_t>(l - 1)];
      const double v = s * (l * b->weights[static_cast<std::size_t>(l)] - cum);
      if (v != 0.0) out.emplace_back(l, v);
    }
    return out;
  }

  // con(): the last level is coded as minus every other; averaged only with weights over all
  // flevel + 1 levels.
  pairs last_through_others(int32_t f, double s, int32_t column, int32_t levels) {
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
    const double last = b->weights[static_cast<std::size_t>(levels)];
    for (int32_t l = 1; l <= levels; ++l) {
      const double v = (b->weights[static_cast<std::size_t>(l - 1)] - last) * s;
      if (v != 0.0) out.emplace_back(l, v);
    }
    return out;
  }

  // A term entry over several data columns (grp()): column l's value, its weight, or its mean.
  pairs columns(int32_t f, int32_t column, int32_t nlev) {
    pairs out;
    const base_factor* b = base_of(f);
    const bool weighted = b != nullptr && static_cast<int32_t>(b->weights.size()) == nlev;
    for (int32_t l = 1; l <= nlev; ++l) {
      double x = 0.0;
      double v = 0.0;
      if (given(column + l - 1, x))
        v = x;
      else if (weighted)
        v = b->weights[static_cast<std::size_t>(l - 1)];
      else if (random_term && !(b != nullptr && b->fixed) && !use_listed)
        return {};
      else
        v = data_mean(d, column + l - 1);
      if (v != 0.0) out.emplace_back(l, v);
    }
    return out;
  }

  // sin, cos, sqrt, exp, inverse, log and the two steps of x + k (k the term's constant); an
  // argument outside the function's domain gives 0 and is counted.
  pairs transformed(int32_t f, double s, int32_t column) {
    pairs out;
    const double k = constant(f);
    double a = 0.0;
    if (!given(column, a)) a = s * data_mean(d, column);
    const double y = a + k;
    constexpr double kPi4 = 3.1415927410125732;
    double v = 0.0;
    bool valid = true;
    switch (kind(t, f)) {
      case fk::kSin: v = std::sin(2.0 * a * kPi4 / k); break;
      case fk::kCos: v = std::cos(2.0 * a * kPi4 / k); break;
      case fk::kSqrt: valid = !(y < 0.0); if (valid) v = std::sqrt(y); break;
      case fk::kExp: valid = std::fabs(y) <= 35.0; if (valid) v = std::exp(y); break;
      case fk::kInverse: valid = y != 0.0; if (valid) v = 1.0 / y; break;
      case fk::kLog: valid = y > 0.0; if (valid) v = std::log(y); break;
      case fk::kAbove: v = a > k ? 1.0 : 0.0; break;
      default: v = a < k ? 1.0 : 0.0; break;
    }
    if (!valid) {
      ++invalid;
      return out;
    }
    if (v != 0.0) out.emplace_back(1, v);
    return out;
  }

  // a x(c) + b x(c + 1), a and b single-precision reals held in the entry's own words.
  pairs combination(int32_t f, double s, int32_t column) {
    pairs out;
    auto real4 = [](int32_t bits) {
      float v;
      std::memcpy(&v, &bits, sizeof v);
      return static_cast<double>(v);
    };
    double x1 = 0.0, x2 = 0.0;
    if (!given(column, x1)) x1 = data_mean(d, column);
    if (!given(column + 1, x2)) x2 = data_mean(d, column + 1);
    const double v = s * (real4(term(t, f).weight1()) * x1 + real4(term(t, f).weight2()) * x2);
    if (v != 0.0) out.emplace_back(1, v);
    return out;
  }

  // The `n` words after word a of the real workspace, or nothing when they are not all there.
  lumexa::View1<const double> run(int64_t a, int32_t n) const {
    if (w == nullptr || a < 0 || n < 1 || a + n > w->wspace.size()) return {};
    return lumexa::View1<const double>(w->wspace.data() + a, n);
  }

  // sbs(): the listed levels of a factor, each a column; without the factor's level the mean of
  // the records' rows over its levels (or their weighted sum).
  pairs subset(int32_t f, double s, int32_t column, int32_t levels) {
    pairs out;
    const int32_t n = term(t, f).count();
    const int64_t a = term(t, f).start();
    const base_factor* b = base_of(f);
    double x = 0.0;
    if (at(t.nlev, f) <= 0) {  // a list of traits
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

  // Levels of the factor behind a constructor: the plain factor's, else the largest data code.
  int32_t base_levels(const base_factor* b, int32_t column) const {
    if (b != nullptr && b->levels > 1 && kind(t, b->factor) > 0) return b->levels;
    if (column < 1 || column > d.ncol || !d.summary.allocated() || d.summary.cols() < column) return 0;
    return static_cast<int32_t>(d.summary(3, column) + 0.5);
  }

  // gpf(): level x of a factor falls in group g(x); averaged, group l takes the share of the
  // factor's levels in it (or their summed weights).
  pairs grouping(int32_t f, double s, int32_t column, int32_t levels) {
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
    add_level_shares(b, n, levels, [&](int32_t i) { return nearest(g(i)); }, 1.0, s, out);
    return out;
  }

  // Mapped factors: level i of the factor lands on the column its map entry names (an integer
  // map, or a real one held after the levels); averaged, each level's share lands there.
  pairs mapped(int32_t f, double s, int32_t column, int32_t levels) {
    pairs out;
    const int32_t a = term(t, f).table();
    if (w == nullptr || !w->kzbkey.allocated() || a < 1 || a > w->kzbkey.cols()) return refuse(f);
    const int64_t first = w->kzbkey(1, a);
    const int32_t n = w->kzbkey(3, a);
    const bool real_map = kind(t, f) == fk::kRealLookup;
    auto target = [&](int32_t i) {
      return real_map ? nearest(word(first + n + i)) : iword(first + i);
    };
    double x = 0.0;
    if (given(column, x)) {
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

  // The bisquare basis at the cell's two coordinates.
  pairs bisquare(int32_t f, int32_t column, int32_t levels) {
    pairs out;
    const int32_t nb = lumexa::fit_context().bisqucom.ntot;
    if (nb < 1) return out;
    double x = 0.0, y = 0.0;
    if (!given(column, x)) x = data_mean(d, column);
    if (!given(term(t, f).second_column(), y)) y = data_mean(d, term(t, f).second_column());
    std::vector<double> v(static_cast<std::size_t>(nb), 0.0);
    bisqubasisfun(x, y, lumexa::View1<double>(v.data(), nb));
    for (int32_t l = 1; l <= levels && l <= nb; ++l)
      if (v[static_cast<std::size_t>(l - 1)] != 0.0) out.emplace_back(l, v[static_cast<std::size_t>(l - 1)]);
    return out;
  }

  // The covariate of trait j: the j-th data column from the entry's own (as the records read it),
  // at its mean when the cell does not fix it.
  pairs per_trait(int32_t column) {
    pairs out;
    double j = 0.0;
    if (!given(0, j)) return out;
    const int32_t c = column - 1 + static_cast<int32_t>(j);
    double x = 0.0;
    if (!given(c, x)) x = data_mean(d, c);
    if (x != 0.0) out.emplace_back(1, x);
    return out;
  }

  // A marker covariate: the marker score of the cell's individual; none without one.
  pairs marker(int32_t f, double s, int32_t column) {
    pairs out;
    double x = 0.0;
    if (w == nullptr || !given(column, x)) return out;
    const double v = snp(static_cast<int32_t>(x), term(t, f).marker(), ints().shifted(w->mkrdta));
    if (v != lumexa::fit_context().missing_value.stored_dpmv && v != 0.0) out.emplace_back(1, s * v);
    return out;
  }

  // An associated factor the cell does not fix takes the association's weights; below a
  // classified entry only its levels nested in the cell's level of that entry.
  pairs associated(const base_factor& b, double s, int32_t levels) {
    pairs out;
    const auto& a = ps.assoc[static_cast<std::size_t>(b.assoc_group)];
    const auto& w = a.weight[static_cast<std::size_t>(b.assoc)];
    int32_t at_level = 0;
    if (a.classified >= 0) {
      const base_factor& c = ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(a.classified)])];
      double x = 0.0;
      if (given(c.column, x)) at_level = nearest(x);
    }
    for (int32_t l = 1; l <= levels && l < static_cast<int32_t>(w.size()); ++l) {
      if (w[static_cast<std::size_t>(l)] == 0.0) continue;
      if (a.classified >= 0 && b.assoc > a.classified && a.outer(b.assoc, l, a.classified) != at_level) continue;
      out.emplace_back(l, s * w[static_cast<std::size_t>(l)]);
    }
    return out;
  }

  // dev(x): one level per tabulated point; a given x takes its nearest point (halfway the lower),
  // without x the levels are averaged unless the term is random. Over two coordinates (the
  // second's column in the thousands of the entry's column) the nearest point is the first within
  // 1e-10 in squared distance, else the closest, the earlier on ties; without both, nothing.
  pairs deviation(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b) {
    pairs out;
    double x = 0.0;
    if (term(t, f).column0() >= 1000) {
      const int32_t cx = term(t, f).column0() % 1000 + 1, cy = term(t, f).column0() / 1000;
      double y = 0.0;
      if (!given(cx, x) || !given(cy, y)) return out;
      int64_t k1 = 0, k2 = 0;
      if (!tabulated(f, k1, k2) || k1 + 2 * static_cast<int64_t>(levels) > w->wspace.size()) return refuse(f);
      constexpr double kSame = 1.000000013351432e-10;
      int32_t best = 0;
      double dmin = 0.0;
      for (int32_t p = 1; p <= levels; ++p) {
        const double dx = word(k1 + 2 * p - 1) - x, dy = word(k1 + 2 * p) - y;
        const double dd = dx * dx + dy * dy;
        if (dd < kSame) {
          best = p;
          break;
        }
        if (best == 0 || dd < dmin) {
          best = p;
          dmin = dd;
        }
      }
      if (best >= 1) out.emplace_back(best, s);
      return out;
    }
    if (given(column, x)) {
      int64_t k1 = 0, k2 = 0;
      if (!tabulated(f, k1, k2)) return refuse(f);
      int32_t j = 1;
      for (int64_t i = 1; i < k2 - k1; ++i)
        if ((word(k1 + i) + word(k1 + i + 1)) / 2.0 < x) ++j;
      if (j <= levels) out.emplace_back(j, s);
      return out;
    }
    const bool weighted = b != nullptr && static_cast<int32_t>(b->weights.size()) == levels;
    if (random_term && !weighted) return out;
    if (left_out(b)) return out;
    for (int32_t l = 1; l <= levels; ++l) {
      const double v = weighted ? b->weights[static_cast<std::size_t>(l - 1)] : 1.0 / levels;
      if (v != 0.0) out.emplace_back(l, s * v);
    }
    return out;
  }

  // C(F, codes): the code of F's level; without F, the mean of the codes or their weighted sum.
  pairs stored_column(int32_t f, double s, int32_t column, const base_factor* b) {
    pairs out;
    const int32_t n = term(t, f).count();
    const int64_t a = term(t, f).start();
    if (w == nullptr || n < 1) {
      ok = false;
      bad = trimmed(t.facnam, f);
      return out;
    }
    double x = 0.0, v = 0.0;
    if (given(column, x)) {
      const int32_t i = static_cast<int32_t>(x);
      if (i >= 1 && i <= n) v = word(a + i);
    } else if (b != nullptr && !b->weights.empty()) {
      for (int32_t i = 1; i <= n && i <= static_cast<int32_t>(b->weights.size()); ++i)
        v += word(a + i) * b->weights[static_cast<std::size_t>(i - 1)];
    } else {
      for (int32_t i = 1; i <= n; ++i) v += word(a + i) / n;
    }
    if (v != 0.0) out.emplace_back(1, s * v);
    return out;
  }

  // pow(x, p, k): (x + k) to the power p, column l from data column c + l - 1, at the data mean
  // when the cell does not fix it; integer powers of a negative base as the records get them.
  pairs power(int32_t f, double s, int32_t column, int32_t levels) {
    pairs out;
    const int32_t e = term(t, f).power();
    const double k = t.facarg.allocated() ? t.facarg(f) : 0.0;
    for (int32_t l = 1; l <= levels; ++l) {
      double x = 0.0;
      if (!given(column + l - 1, x)) x = data_mean(d, column + l - 1);
      const double z = x + k;
      double v = 0.0;
      if (e == 1000)
        v = z;
      else if (e == 2000)
        v = z * z;
      else if (e == 3000)
        v = z * z * z;
      else if (z < 1e-09)
        v = 0.0;
      else if (e == factor_coding::kPowerInverse)
        v = 1.0 / z;
      else
        v = std::pow(z, static_cast<double>(static_cast<float>(e) * 0.001f));
      if (v != 0.0) out.emplace_back(l, s * v);
    }
    return out;
  }

  // at(F, K): one column that is 1 where F is at level K. Given F, the cell either is at K or not;
  // averaged over F, the column takes F's weight of level K (1/n for equal weights).
  pairs at_level(int32_t f, double s, int32_t column, const std::string& name) {
    pairs out;
    // at(trait, K) counts the traits (the data's trait column holds a single code).
    const int32_t n = column == 0 && t.ntrait > 1 ? t.ntrait : term(t, f).data_levels(), K = term(t, f).level();
    double x = 0.0;
    if (given(column, x)) {
      if (static_cast<int32_t>(x) == K) out.emplace_back(1, s);
      return out;
    }
    const base_factor* b = base_of(f);
    if (b != nullptr && !b->weights.empty()) {
      const int32_t q = static_cast<int32_t>(b->weights.size());
      if (q > n && K >= 1 && b->weights[static_cast<std::size_t>(K - 1)] == 0.0)
        out.emplace_back(1, s / n);
      else if (q >= K && K >= 1)
        out.emplace_back(1, s * b->weights[static_cast<std::size_t>(K - 1)]);
      return out;
    }
    if (K > n || n < 1) {
      add(einfo(), Msg(" Failed to determine weight for " + name).type(error_handler_type::kWarning));
      ok = false;
      bad = name;
      return out;
    }
    if (b != nullptr && !b->fixed && random_term && !use_listed) return out;
    // An associated factor: level K's association weight (within the cell's level of the
    // classified entry of its list).
    if (b != nullptr && b->assoc >= 0 && !ps.assoc[static_cast<std::size_t>(b->assoc_group)].weight.empty()) {
      for (const auto& [l, v] : associated(*b, s, std::max(K, 1)))
        if (l == K) out.emplace_back(1, v);
      return out;
    }
    out.emplace_back(1, s / n);
    return out;
  }

  // A term that holds at level K of a condition factor only: the cell's level of that factor (the
  // trait pass for the trait), or, when the cell leaves it open, level K with the factor's
  // weight of K (1/flevel for a used random term without weights, else nothing).
  pairs conditional(int32_t f, double s, int depth) {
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
    if (level != K || s == 0.0) return {};
    if (term(t, f).right() <= 0) return {};
    return chain(term(t, f).right(), s, depth + 1);
  }

  // prd_assoc_check: factor f, whose levels step by `stride` in the term's columns, against the
  // associated factor met before it in the term. Returns the entry of that factor when f is an
  // outer factor of the same list that the cell does not fix, whose columns then follow the
  // nesting of the inner factor's levels; -1 otherwise.
  int32_t prd_assoc_check(int32_t f, int64_t stride) {
    if (ps.assoc.empty() || kind(t, f) <= 0 || at(t.nlev, f) != 1 || at(t.flevel, f) < 2) return -1;
    const base_factor* b = base_of(f);
    if (b == nullptr || b->assoc < 0) return -1;
    const met_factor before = met;
    met = {b->assoc_group, b->assoc, stride};
    if (before.group != b->assoc_group) return -1;  // none met yet, or one of the other list
    if (b->assoc >= before.entry) {
      reversed = true;
      ok = false;
      return -1;
    }
    two_associated = true;
    double x = 0.0;
    return given(term(t, f).column0() + 1, x) ? -1 : before.entry;
  }

  pairs chain(int32_t f, double s, int depth = 0) {
    if (f < 1 || f > t.nfact || depth > 64) {
      ok = false;
      return {};
    }
    // A factor-analytic entry stands for its base factor.
    if (kind(t, f) == fk::kFa && !is_node(t, f)) return term(t, f).base_factor() > 0 ? chain(term(t, f).base_factor(), s, depth + 1) : pairs{};
    if (!is_node(t, f)) {
      prd_assoc_check(f, 1);
      return ok ? factor(f, s) : pairs{};
    }
    if (term(t, f).left_levels() <= 0) return conditional(f, s, depth);
    const int32_t rest = term(t, f).right();
    pairs tail = chain(rest, s, depth + 1);
    if (tail.empty() || !ok) return {};
    const int32_t w = at(t.flevel, rest);
    // The first component, through any factor-analytic entry to its base factor.
    int32_t h = term(t, f).left();
    for (int hop = 0; h >= 1 && h <= t.nfact && kind(t, h) == fk::kFa && !is_node(t, h) && hop < 64; ++hop) h = term(t, h).base_factor();
    if (h < 1 || h > t.nfact) return {};
    const bool leaf = !is_node(t, h);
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
        const int32_t l = static_cast<int32_t>(((e - 1) / before.stride) % n) + 1;
        const int32_t o = a.outer(inner, l, outer);
        if (o >= 1) out.emplace_back((o - 1) * w + e, c2);
      }
    } else {
      const pairs head = leaf ? factor(h, 1.0) : chain(h, 1.0, depth + 1);
      for (const auto& [a, c1] : head)
        for (const auto& [e, c2] : tail) out.emplace_back((a - 1) * w + e, c1 * c2);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The design points the request gives for `name`: their values (null when none) and coordinates.
struct given_points {
  const lumexa::OwnedArray1<double>* values = nullptr;
  int32_t dim = 1;
};
given_points design_points(const predictions::predict& p, const std::string& name) {
  const auto& labs = p.design_pt_labs;
  const auto& pts = p.design_points.elements;
  if (!labs.allocated() || !pts.allocated()) return {};
  const int64_t n = std::min(labs.size(), pts.size());
  for (int64_t i = 0; i < n; ++i) {
    if (labs(labs.lbound() + i).trimmed() != name) continue;
    const auto& dims = p.design_pt_dim;
    const int64_t j = dims.allocated() ? dims.lbound() + i : 0;
    const int32_t dim = dims.allocated() && j <= dims.ubound() ? dims(j) : 1;
    return {&pts(pts.lbound() + i).vec, std::max(dim, 1)};
  }
  return {};
}

// Where a spline-kind term is built on a classify covariate, the covariate is predicted at the
// term's tabulated points (`spline` set): those of its last spl(), pol() or leg() factor. Without
// such a term, a one-coordinate dev() term on it gives the minimum, mean and maximum of its data
// column. Empty otherwise.
std::vector<double> term_points(const inter_arrays::inter_s& t, const class_data::data& d, const work_arrays::work_s* w,
                                const std::string& base, bool& spline) {
  spline = false;
  int32_t s = 0, dev = 0;
  for (int32_t e = 1; e <= t.nfact; ++e) {
    if (is_node(t, e) || trimmed(t.base_name, e) != base) continue;
    const int32_t k = kind(t, e);
    if (k == fk::kSpl || k == fk::kPol || k == fk::kLeg) s = e;
    if (k == fk::kDev && term(t, e).column0() >= 0 && term(t, e).column0() < 1000) dev = e;
  }
  std::vector<double> out;
  if (s > 0) {
    const int32_t a = term(t, s).table();
    if (w == nullptr || !w->kzbkey.allocated() || a < 1 || a > w->kzbkey.cols()) return out;
    const int64_t k1 = w->kzbkey(1, a), k2 = w->kzbkey(2, a);
    if (k1 < 0 || k2 <= k1 || k2 > w->wspace.size()) return out;
    for (int64_t i = k1 + 1; i <= k2; ++i) out.push_back(w->wspace(i));
    spline = true;
    return out;
  }
  const int32_t column = dev > 0 ? term(t, dev).column0() + 1 : 0;
  if (column < 1 || column > d.ncol || !d.summary.allocated() || d.summary.cols() < column) return out;
  return {d.summary(1, column), d.summary(2, column), d.summary(3, column)};
}

}  // namespace

void design_row::add(int32_t e, double v) {
  auto it = std::lower_bound(eq.begin(), eq.end(), e);
  const auto pos = it - eq.begin();
  if (it != eq.end() && *it == e) {
    val[static_cast<std::size_t>(pos)] += v;
    return;
  }
  eq.insert(it, e);
  val.insert(val.begin() + pos, v);
}

int64_t predict_s::table_words() const {
  if (ncells > (int64_t{1} << 30)) return INT64_MAX;
  const int64_t n = ncells + (variances_only() ? 1 : 0);
  const int64_t block = variances_only() ? n : n * (n + 1) / 2;
  const int64_t matrices = (request % 2 == 1 ? n * (n + 1) / 2 : 0) + (request / 2 == 1 ? n * (n - 1) / 2 : 0);
  return 5 * n + block + matrices;
}

int32_t prd_struc(predict_s& ps, const predictions::predict& request, const inter_arrays::inter_s& t,
                  const class_data::data& d, const work_arrays::work_s* w) {
  ps = predict_s{};
  // Base names in term-table order; a name counts at its first factor, unless a later one is the
  // plain factor of that name (a C() or at() column of one level comes before its base factor).
  auto plain = [&](int32_t e) { return kind(t, e) > 0 && at(t.nlev, e) == 1 && at(t.flevel, e) > 1; };
  for (int32_t e = 1; e <= t.nfact; ++e) {
    if (at(t.plusnn, e) > 0 || is_node(t, e)) continue;
    const std::string name = trimmed(t.base_name, e);
    if (name.empty() || name == "mv") continue;
    if (const int32_t u = find_base(ps, name); u >= 0) {
      base_factor& b = ps.uname[static_cast<std::size_t>(u)];
      const bool drawn = kind(t, b.factor) == fk::kSbs || kind(t, b.factor) == fk::kGpf;
      if (plain(e) && !plain(b.factor) && (b.levels <= 1 || drawn) && term(t, e).column0() + 1 == b.column) {
        b.factor = e;
        b.levels = at(t.flevel, e);
        b.covariate = false;
      }
      continue;
    }
    base_factor b;
    b.name = name;
    b.factor = e;
    b.levels = at(t.flevel, e);
    b.column = kind(t, e) == fk::kIntercept ? 0 : term(t, e).column0() + 1;
    b.covariate = kind(t, e) > 0 && b.levels == 1 && at(t.nlev, e) == 1;
    // A subset or grouping factor names the factor it is drawn from: that factor's levels are the
    // groups' members (gpf) or the data's codes (sbs).
    if (kind(t, e) == fk::kGpf && at(t.nlev, e) == 1) {
      b.levels = std::max(term(t, e).count(), 1);
    } else if (kind(t, e) == fk::kSbs && at(t.nlev, e) == 1 && b.column >= 1 && b.column <= d.ncol &&
               d.summary.allocated() && d.summary.cols() >= b.column) {
      b.levels = std::max(nearest(d.summary(3, b.column)), 1);
    }
    ps.uname.push_back(b);
  }
  // An at() column named by its call is no base name of its own when the plain factor of its
  // column is in the model.
  for (std::size_t u = ps.uname.size(); u-- > 0;) {
    const base_factor& b = ps.uname[u];
    if (kind(t, b.factor) == fk::kAt && b.name.rfind("at(", 0) == 0 && plain_on_column(ps, t, b.column) >= 0)
      ps.uname.erase(ps.uname.begin() + static_cast<std::ptrdiff_t>(u));
  }
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t f = at(t.neword, k);
    if (term_has_variance_model(t, f)) continue;
    std::vector<int32_t> fs;
    leaves(t, f, fs);
    for (int32_t g : fs) {
      const int32_t u = base_index(ps, t, g);
      if (u >= 0) ps.uname[static_cast<std::size_t>(u)].fixed = true;
    }
  }

  // The R layer labels one column per classify name: every name must give exactly one block.
  const lumexa::TextArray1& cls = request.classify;
  if (cls.size() == 1 && cls(cls.lbound()).trimmed().empty()) return 0;  // no table asked for
  // Design points over m coordinates given for a covariate: its own values are the first column,
  // the next m - 1 classify names take the others, and the names are walked together, one cell
  // per point.
  std::vector<std::vector<double>> coordinate(static_cast<std::size_t>(cls.size()));
  bool coordinates = false;
  for (int64_t i = cls.lbound(); i <= cls.ubound(); ++i) {
    const std::string name(cls(i).trimmed());
    const given_points dp = design_points(request, name);
    const int32_t u = find_base(ps, name);
    if (dp.values == nullptr || dp.dim < 2 || u < 0 || !ps.uname[static_cast<std::size_t>(u)].covariate) continue;
    const int64_t m = dp.dim, n = dp.values->size() / m;
    if (n * m != dp.values->size() || i + m - 1 > cls.ubound()) {
      add(einfo(), Msg(name + " has design points of " + std::to_string(m) + " coordinates; the " +
                       std::to_string(m - 1) + " classify names after it must take the others")
                       .type(error_handler_type::kError)
                       .fatal(true)
                       .routine("PRD_STRUC"));
      return 1;
    }
    for (int64_t c = 0; c < m; ++c) {
      auto& v = coordinate[static_cast<std::size_t>(i - cls.lbound() + c)];
      v.assign(dp.values->data() + c * n, dp.values->data() + (c + 1) * n);
    }
    coordinates = true;
  }
  // A classify name with two design-point tables of the data (a layout over two coordinates)
  // walks the classify names together too.
  for (int64_t i = cls.lbound(); i <= cls.ubound() && !coordinates; ++i)
    if (class_data::dim_design_pts(d, cls(i).trimmed()) == 2) coordinates = true;
  for (int64_t i = cls.lbound(); i <= cls.ubound(); ++i) {
    const std::string name(cls(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(einfo(), Msg(name + " is not in the model, unable to predict using it")
                     .type(error_handler_type::kError)
                     .fatal(true)
                     .routine("PRD_STRUC"));
      return 1;
    }
    if (std::find(ps.classify.begin(), ps.classify.end(), u) != ps.classify.end()) {
      add(einfo(), Msg(name + " is named twice in classify, unable to predict using it")
                     .type(error_handler_type::kError)
                     .fatal(true)
                     .routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    b.how = role::classify;
    std::vector<double> v;
    const int32_t which = predictions::which_lvec(request, name);
    bool spline = false;
    std::vector<double> points = which > 0 || b.column < 1 ? std::vector<double>() : term_points(t, d, w, b.name, spline);
    const given_points given = design_points(request, name);
    const auto* dp = given.values;
    auto& coord = coordinate[static_cast<std::size_t>(i - cls.lbound())];
    if (which > 0) {
      const auto& lv = request.levels.elements(request.levels.elements.lbound() + which - 1).vec;
      v.assign(lv.data(), lv.data() + lv.size());
    } else if (!coord.empty()) {
      if (!b.covariate) {
        add(einfo(), Msg(name + " takes a coordinate of design points but is not a covariate")
                       .type(error_handler_type::kError)
                       .fatal(true)
                       .routine("PRD_STRUC"));
        return 1;
      }
      v = std::move(coord);
    } else if (!points.empty() && (spline || dp == nullptr)) {
      if (spline) {
        ps.spline_class.push_back(static_cast<int32_t>(ps.classify.size()) + 1);
        ps.spline_points.push_back(points);
      }
      v = std::move(points);
    } else if (b.column == 0 && b.levels > 1) {  // the traits
      for (int32_t l = 1; l <= b.levels; ++l) v.push_back(l);
    } else if (b.covariate && dp != nullptr) {
      v.assign(dp->data(), dp->data() + dp->size());
    } else if (b.covariate || b.column == 0) {
      v.push_back(b.column == 0 ? 1.0 : data_mean(d, b.column));
    } else {
      // A factor whose last level is coded through the others has one level more than columns.
      const int32_t n = b.levels + (term(t, b.factor).coding() == factor_coding::kLastThroughOthers && kind(t, b.factor) > 0 ? 1 : 0);
      for (int32_t l = 1; l <= n; ++l) v.push_back(l);
      // Design points of a factor are further levels after its own, one per point.
      if (dp != nullptr)
        for (int64_t l = 1; l <= dp->size() / given.dim; ++l) v.push_back(static_cast<double>(n + l));
    }
    // A classify name without values would leave the table without cells: it is given up.
    if (v.empty() && !ps.abandoned) {
      add(einfo(), Msg("W6VPRD FAILURE AA 100").type(error_handler_type::kWarning));
      add(einfo(), Msg(name + " has no values to predict at").type(error_handler_type::kContinuation));
      ps.abandoned = true;
    }
    ps.classify.push_back(u);
    ps.values.push_back(std::move(v));
  }
  // The traits are classified last, so that they turn fastest, as the R layer labels them.
  for (std::size_t i = 0; i + 1 < ps.classify.size(); ++i) {
    if (ps.uname[static_cast<std::size_t>(ps.classify[i])].name != "trait") continue;
    std::rotate(ps.classify.begin() + static_cast<std::ptrdiff_t>(i), ps.classify.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                ps.classify.end());
    std::rotate(ps.values.begin() + static_cast<std::ptrdiff_t>(i), ps.values.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                ps.values.end());
    break;
  }
  ps.ncells = 1;
  for (const auto& v : ps.values) ps.ncells *= static_cast<int64_t>(v.size());
  // Parallel classify factors take their i-th values together: as many cells as the first has.
  ps.parallel = (request.parallel || coordinates) && ps.classify.size() >= 2;
  if (ps.parallel) {
    ps.ncells = static_cast<int64_t>(ps.values.front().size());
    bool same = ps.ncells > 0;
    for (const auto& v : ps.values) same = same && static_cast<int64_t>(v.size()) == ps.ncells;
    if (!same) {
      add(einfo(), Msg("PARALLEL lists not all the same length.").type(error_handler_type::kError));
      ps.abandoned = true;
    }
  }

  // Present sets: the combinations of these factors that the data hold are averaged over.
  for (int32_t group = 1; group <= 2; ++group) {
  const lumexa::TextArray1& pr = group == 1 ? request.present : request.presen2;
  for (int64_t i = pr.lbound(); pr.allocated() && i <= pr.ubound(); ++i) {
    const std::string name(pr(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(einfo(), Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    if (b.present > 0) continue;
    b.present = static_cast<int32_t>(ps.present.size()) + 1;
    std::vector<double> v;
    const auto c = std::find(ps.classify.begin(), ps.classify.end(), u);
    if (c != ps.classify.end()) {
      v = ps.values[static_cast<std::size_t>(c - ps.classify.begin())];
    } else if (const int32_t which = predictions::which_lvec(request, name); which > 0) {
      const auto& lv = request.levels.elements(request.levels.elements.lbound() + which - 1).vec;
      v.assign(lv.data(), lv.data() + lv.size());
    } else {
      for (int32_t l = 1; l <= b.levels; ++l) v.push_back(l);
    }
    ps.present.push_back(u);
    ps.present_group.push_back(group);
    ps.present_values.push_back(std::move(v));
  }
  }
  if (request.prwts.allocated() && request.prwts.size() > 0)
    ps.prwts.assign(request.prwts.data(), request.prwts.data() + request.prwts.size());

  // Associated factors, one or two lists, each outer first: each must be a factor of some model
  // term with two or more levels and in one list only; the table may classify by one factor of
  // each list at most.
  for (int group = 0; group < 2; ++group) {
    const lumexa::TextArray1& as = group == 0 ? request.associate : request.associat2;
    if (!(as.allocated() && as.size() > 0)) continue;
    if (group == 1 && ps.assoc.empty()) break;  // a second list counts only after a first
    ps.assoc.emplace_back();
    auto& list = ps.assoc.back();
    for (int64_t i = as.lbound(); i <= as.ubound(); ++i) {
      const std::string name(as(i).trimmed());
      const int32_t u = find_base(ps, name);
      if (u < 0) {
        add(einfo(), Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
        return 1;
      }
      if (ps.uname[static_cast<std::size_t>(u)].levels < 2 || ps.uname[static_cast<std::size_t>(u)].covariate ||
          ps.uname[static_cast<std::size_t>(u)].column < 1 || ps.uname[static_cast<std::size_t>(u)].assoc >= 0) {
        add(einfo(), Msg(" Warning: Failed to set up association for PREDICT in relation to " + name +
                       " Aborting all PREDICT statements.")
                       .type(error_handler_type::kWarning));
        ps.abandoned = true;
        return 0;
      }
      base_factor& b = ps.uname[static_cast<std::size_t>(u)];
      b.assoc = static_cast<int32_t>(list.entry.size());
      b.assoc_group = static_cast<int32_t>(ps.assoc.size()) - 1;
      b.fixed = true;  // associated factors are included in every term that holds them
      if (b.how == role::classify) {
        if (list.classified >= 0) {
          const std::string first = ps.uname[static_cast<std::size_t>(list.entry[static_cast<std::size_t>(list.classified)])].name;
          w6verror(" Predict !ASSOCIATE qualifier confusion " + name, 2);
          add(einfo(), Msg("Unable to predict both associated factors " + first + " and " + name)
                         .type(error_handler_type::kContinuation));
          ps.abandoned = true;
          return 0;
        }
        list.classified = b.assoc;
      }
      list.entry.push_back(u);
    }
  }

  const lumexa::TextArray1& av = request.average;
  for (int64_t i = av.lbound(); av.allocated() && i <= av.ubound(); ++i) {
    const std::string name(av(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(einfo(), Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    if (b.how == role::classify) continue;
    const int64_t j = i - av.lbound() + request.av_vals.elements.lbound();
    if (request.av_vals.elements.allocated() && j <= request.av_vals.elements.ubound()) {
      const auto& w = request.av_vals.elements(j).vec;
      b.weights.assign(w.data(), w.data() + w.size());
    }
    b.fixed = true;  // named for averaging: averaged even in terms with a variance model
  }
  for (base_factor& b : ps.uname) {
    if (b.how == role::classify) continue;
    if (b.present > 0) {
      b.how = role::present;
      continue;
    }
    if (b.column == 0) {
      b.how = role::none;
    } else if (b.covariate) {
      b.how = role::covariate_mean;
    } else if (!b.weights.empty()) {
      b.how = role::weighted;
    } else {
      b.how = b.fixed ? role::averaged : role::ignored;
    }
  }

  // Terms named for ignoring (the residual's "units" term always), for use, as exceptions or as
  // the only ones: of the lists that name some model term the last one decides. A code of 1 uses
  // the term even when it has a variance model, -1 leaves it out.
  const std::size_t nterms = static_cast<std::size_t>(std::max(t.nfactp, 0));
  ps.term_code.assign(nterms, 0);
  auto term_named = [&](const lumexa::TextArray1& names, int32_t k) {
    const std::string term = trimmed(t.facnam, at(t.neword, k));
    for (int64_t i = names.lbound(); names.allocated() && i <= names.ubound(); ++i)
      if (names(i).trimmed() == term) return true;
    return false;
  };
  const bool units = find_base(ps, "units") >= 0;
  ps.term_list = false;
  for (int list = 0; list < 4; ++list) {
    const lumexa::TextArray1& names = list == 0 ? request.ignore : list == 1 ? request.use : list == 2 ? request.except : request.only;
    if (list > 0 && !(names.allocated() && names.size() > 0)) continue;
    std::vector<int32_t> code(nterms, 0);
    bool any = false;
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      bool named = term_named(names, k);
      if (list == 0) named = named || (units && trimmed(t.facnam, at(t.neword, k)) == "units");
      any = any || named;
      int32_t& c = code[static_cast<std::size_t>(k - 1)];
      switch (list) {
        case 0: c = named ? -1 : 0; break;
        case 1: c = named ? 1 : 0; break;
        case 2: c = named ? -1 : 1; break;
        default: c = named ? 1 : -1; break;
      }
    }
    if (!any) continue;
    ps.term_code = std::move(code);
    ps.term_list = true;
  }

  ps.request = (request.vcov_flag ? 1 : 0) + (request.sed_flag ? 2 : 0);
  ps.aliased_request = request.aliased;
  ps.direct = request.direct > 0;
  return 0;
}

int32_t w6vprd(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
               const work_arrays::work_s* w) {
  ps.rows.clear();
  ps.unpredictable = false;
  present_weights pw;
  if (!ps.present.empty() && present_table(ps, t, d, pw) != 0) return 1;
  if (!ps.assoc.empty() && associate_levels(ps, t, d) != 0) return 1;
  const std::size_t nc = ps.classify.size();
  std::vector<std::size_t> digit(nc, 0);
  std::vector<double> cell(static_cast<std::size_t>(std::max(d.ncol, 0)) + 1, std::nan(""));
  // Word 0 holds the trait.
  auto set = [&](int32_t column, double v) {
    if (column >= 0 && column < static_cast<int32_t>(cell.size())) cell[column] = v;
  };
  // Explicit averaging weights that add up to S != 1 make a cell the weighted sum, not the mean,
  // of its records' rows: a term that does not average over that factor is scaled by S.
  std::vector<double> term_scale(static_cast<std::size_t>(std::max(t.nfactp, 0)), 1.0);
  {
    std::vector<double> total(ps.uname.size(), 1.0);
    bool any = false;
    for (std::size_t u = 0; u < ps.uname.size(); ++u) {
      if (ps.uname[u].how != role::weighted) continue;
      double sum = 0.0;
      for (double v : ps.uname[u].weights) sum += v;
      total[u] = sum;
      any = any || std::fabs(sum - 1.0) > 1e-7;
    }
    for (int32_t k = 1; any && k <= t.nfactp; ++k) {
      int32_t f = at(t.neword, k);
      if (kind(t, f) == fk::kAnd) f = term(t, f).overlaid();
      std::vector<int32_t> fs;
      factors_of(t, f, fs);
      std::vector<char> used(ps.uname.size(), 0);
      for (int32_t g : fs) {
        const int32_t kg = kind(t, g);
        const bool averages = (kg > 0 && at(t.nlev, g) == 1) || kg == fk::kAt || kg == fk::kContrast || kg == factor_coding::kHelmert || kg == fk::kGpf ||
                              (kg == fk::kSbs && at(t.nlev, g) == 1);
        const int32_t u = base_index(ps, t, g);
        if (averages && u >= 0) used[static_cast<std::size_t>(u)] = 1;
      }
      double P = 1.0;
      for (std::size_t u = 0; u < ps.uname.size(); ++u)
        if (!used[u]) P *= total[u];
      if (std::fabs(P - 1.0) > 1e-7) term_scale[static_cast<std::size_t>(k - 1)] = P;
    }
  }
  int32_t invalid = 0;
  std::vector<int32_t> warned;  // terms already named for holding two associated factors
  // The row a record with the values of `cell` would have.
  auto build = [&](design_row& row) {
    int32_t base = 1;
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      const int32_t f = at(t.neword, k);
      // An and() overlay adds its scaled entries to the equations of the term just before it.
      const bool overlay = kind(t, f) == fk::kAnd;
      const int32_t width = overlay ? 0 : at(t.flevel, f);
      const int32_t code = ps.term_code.empty() ? 0 : ps.term_code[static_cast<std::size_t>(k - 1)];
      // A hidden factor's own block stays empty in the records' design, so it does here too.
      const bool hidden = t.hidlim == 0 && at(t.submds, k) == 1 && at(t.nlev, f) == 1 && kind(t, f) != fk::kAnd;
      if (code < 0 || hidden) {
        base += width;
        continue;
      }
      term_builder b(ps, t, d, cell);
      b.random_term = term_has_variance_model(t, f);
      b.use_listed = code == 1;
      b.w = w;
      b.direct = ps.direct;
      int32_t start = f, from = base;
      double scale = term_scale[static_cast<std::size_t>(k - 1)];
      if (overlay) {
        start = term(t, f).overlaid();
        from = base - at(t.flevel, f);
        scale *= static_cast<double>(term(t, f).overlay_scale());
      }
      const auto entries = b.chain(start, 1.0);
      invalid += b.invalid;
      const std::string term = trimmed(t.facnam, f);
      if (b.reversed) {
        add(einfo(), Msg(" Error in PREDICT  1 Unable to properly weight " + term).type(error_handler_type::kWarning));
        add(einfo(),
            Msg("Reverse the order of the two associated components.  ").type(error_handler_type::kContinuation));
        return 1;
      }
      if (b.two_associated && ps.rows.empty() &&
          std::find(warned.begin(), warned.end(), k) == warned.end()) {
        warned.push_back(k);
        add(einfo(), Msg(" Warn in PREDICT  1. Model term " + term + " involves two associated factors.")
                       .type(error_handler_type::kWarning));
        add(einfo(), Msg("This is usually not necessary and should be avoided if possible.")
                       .type(error_handler_type::kContinuation));
      }
      if (b.cannot_average) {
        // The name inside the call: "pol(x,2)" gives x.
        const std::size_t open = b.bad.find('(') == std::string::npos ? 0 : b.bad.find('(') + 1;
        const std::size_t close = std::min(b.bad.find(','), b.bad.find(')'));
        w6vcormsg("Predict statement aborted: cannot average over " + b.bad, core_msg::kFatalError);
        w6vcormsg("Nominate a particular level of " + b.bad.substr(open, close == std::string::npos ? std::string::npos : close - open) +
                      " to predict",
                  core_msg::kContinuation);
        return 1;
      }
      if (!b.ok) {
        ps.unpredictable = true;
        ps.unpredictable_name = b.bad;
        return 1;
      }
      for (const auto& [l, v] : entries) row.add(from + l, scale * v);
      base += width;
    }
    if (!row.eq.empty() && row.eq.back() > t.neq) {
      add(einfo(), Msg("Internal error: Invalid PREDICT design!").type(error_handler_type::kError));
      return 1;
    }
    return 0;
  };
  // Present factors that the table does not classify by are walked inside each cell.
  std::vector<std::size_t> walked;
  for (std::size_t j = 0; j < ps.present.size(); ++j)
    if (ps.uname[static_cast<std::size_t>(ps.present[j])].how == role::present) walked.push_back(j);
  design_row sum;
  for (int64_t c = 0; c < ps.ncells; ++c) {
    std::fill(cell.begin(), cell.end(), std::nan(""));
    if (t.ntrait <= 1) cell[0] = 1.0;  // a single trait is always the first
    for (std::size_t i = 0; i < nc; ++i) set(ps.uname[static_cast<std::size_t>(ps.classify[i])].column, ps.values[i][digit[i]]);
    // A classified associated factor fixes the levels of the factors it is nested in.
    for (const auto& a : ps.assoc) {
      if (a.classified <= 0) continue;
      const int32_t c = a.classified;
      const int32_t col = ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(c)])].column;
      const int32_t l = col >= 1 && col < static_cast<int32_t>(cell.size()) && !std::isnan(cell[col]) ? nearest(cell[col]) : 0;
      for (int32_t j = c - 1; j >= 0; --j)
        set(ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(j)])].column, a.outer(c, l, j));
    }
    design_row row;
    if (ps.present.empty()) {
      if (build(row) != 0) return 1;
    } else {
      // The cell's key on the classify factors that are present factors; a level outside the
      // factor gives the cell no weight.
      int64_t key0 = 0;
      bool inside = true;
      for (std::size_t j = 0; j < ps.present.size(); ++j) {
        const base_factor& b = ps.uname[static_cast<std::size_t>(ps.present[j])];
        if (b.how != role::classify) continue;
        const auto i = std::find(ps.classify.begin(), ps.classify.end(), ps.present[j]) - ps.classify.begin();
        const int32_t l = nearest(ps.values[static_cast<std::size_t>(i)][digit[static_cast<std::size_t>(i)]]);
        if (l < 1 || l > pw.size[j]) inside = false;
        key0 += static_cast<int64_t>(l - 1) * pw.stride[j];
      }
      std::vector<int32_t> level(walked.size(), 1);
      while (inside) {
        int64_t key = key0;
        for (std::size_t q = 0; q < walked.size(); ++q) key += static_cast<int64_t>(level[q] - 1) * pw.stride[walked[q]];
        const double weight = pw.weight_of(key);
        if (weight != 0.0) {
          for (std::size_t q = 0; q < walked.size(); ++q)
            set(ps.uname[static_cast<std::size_t>(ps.present[walked[q]])].column, level[q]);
          design_row part;
          if (build(part) != 0) return 1;
          for (std::size_t i = 0; i < part.eq.size(); ++i) row.add(part.eq[i], weight * part.val[i]);
        }
        std::size_t q = walked.size();
        while (q-- > 0) {
          if (++level[q] <= pw.size[walked[q]]) break;
          level[q] = 1;
        }
        if (q == static_cast<std::size_t>(-1)) break;
      }
    }
    if (ps.variances_only())
      for (std::size_t i = 0; i < row.eq.size(); ++i) sum.add(row.eq[i], row.val[i]);
    ps.rows.push_back(std::move(row));
    if (ps.parallel) {
      for (std::size_t i = 0; i < nc; ++i) digit[i] = static_cast<std::size_t>(c + 1) % ps.values[i].size();
      continue;
    }
    for (std::size_t i = nc; i-- > 0;) {  // the last classify name turns fastest
      if (++digit[i] < ps.values[i].size()) break;
      digit[i] = 0;
    }
  }
  if (ps.variances_only()) ps.rows.push_back(std::move(sum));
  if (invalid > 0) {
    w6verror("Invalid levels specified for sqrt/log/exp/inv functions.", 3);
    add(einfo(), Msg(" Warning: " + strings::to_string_integer_i8b(invalid) +
                   " invalid arguments to sqrt(), log(), exp() and/or inv() model terms")
                   .type(error_handler_type::kWarning));
    add(einfo(), Msg("have been given the result ZERO.").type(error_handler_type::kContinuation));
  }
  return 0;
}

}  // namespace predict_arrays
