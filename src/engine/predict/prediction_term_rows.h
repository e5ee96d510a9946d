// The design-row coefficients of one model term at one cell of a prediction table
// (`term_builder`, with `prd_assoc_check`), and the term-table readings that the table's
// classification and its rows share.
#ifndef LUMEXA_ENGINE_PREDICT_PREDICTION_TERM_ROWS_H
#define LUMEXA_ENGINE_PREDICT_PREDICTION_TERM_ROWS_H

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model/records/data_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace predict_arrays::design {

using inter_arrays::term;
namespace fk = factor_kind;

inline int32_t at(const lumexa::OwnedArray1<int32_t>& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : 0;
}
inline int32_t kind(const inter_arrays::inter_s& t, int32_t f) { return term(t, f).kind(); }
inline std::string trimmed(const lumexa::TextArray1& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? std::string(v(i).trimmed()) : std::string();
}

// A node of an interaction chain: its first component and the rest of the chain.
inline bool is_node(const inter_arrays::inter_s& t, int32_t f) { return kind(t, f) > 0 && at(t.nlev, f) == 0; }

inline int32_t find_base(const predict_s& ps, std::string_view name) {
  for (std::size_t u = 0; u < ps.uname.size(); ++u)
    if (ps.uname[u].name == name) return static_cast<int32_t>(u);
  return -1;
}

// The plain factor (two or more levels) reading data column `column`, -1 for none.
inline int32_t plain_on_column(const predict_s& ps, const inter_arrays::inter_s& t, int32_t column) {
  for (std::size_t u = 0; u < ps.uname.size(); ++u) {
    const base_factor& b = ps.uname[u];
    if (b.column == column && column >= 1 && b.levels > 1 && kind(t, b.factor) > 0 && at(t.nlev, b.factor) == 1)
      return static_cast<int32_t>(u);
  }
  return -1;
}

// The base name entry of factor f. An at() column named by its call ("at(Site)") belongs to the
// plain factor of its data column.
inline int32_t base_index(const predict_s& ps, const inter_arrays::inter_s& t, int32_t f) {
  const int32_t u = find_base(ps, trimmed(t.base_name, f));
  if (u >= 0 || kind(t, f) != fk::kAt) return u;
  return plain_on_column(ps, t, term(t, f).column0() + 1);
}

// Leaf factors of the term rooted at f.
inline void leaves(const inter_arrays::inter_s& t, int32_t f, std::vector<int32_t>& out, int depth = 0) {
  if (f < 1 || f > t.nfact || depth > 64) return;
  if (is_node(t, f)) {
    if (term(t, f).left_levels() > 0) leaves(t, term(t, f).left(), out, depth + 1);
    leaves(t, term(t, f).right(), out, depth + 1);
    return;
  }
  out.push_back(f);
}

// Every factor of the term rooted at f, the condition factors of conditional nodes included.
inline void factors_of(const inter_arrays::inter_s& t, int32_t f, std::vector<int32_t>& out, int depth = 0) {
  if (f < 1 || f > t.nfact || depth > 64) return;
  if (is_node(t, f)) {
    factors_of(t, term(t, f).left(), out, depth + 1);
    factors_of(t, term(t, f).right(), out, depth + 1);
    return;
  }
  if (kind(t, f) == fk::kFa && term(t, f).base_factor() > 0) return factors_of(t, term(t, f).base_factor(), out, depth + 1);
  out.push_back(f);
}

inline bool term_has_variance_model(const inter_arrays::inter_s& t, int32_t f) { return at(t.term_type, f) == term_type_code::kRandom; }

inline double data_mean(const class_data::data& d, int32_t column) {
  if (column < 1 || column > d.ncol || !d.summary.allocated() || d.summary.cols() < column) return 0.0;
  return d.summary(2, column);
}

inline int32_t nearest(double v) { return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5); }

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
  pairs spline(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b);

  // Orthogonal and Legendre polynomials, model-by-frame bases: the tabulated row of the point
  // nearest x (a value halfway between two points takes the lower); they cannot be averaged.
  pairs tabulated_basis(int32_t f, int32_t column, int32_t levels);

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

  pairs factor(int32_t f, double s);

  // Helmert coding: level L has L - 1 on column L - 1 and -1 on columns L onwards; averaged with
  // explicit weights over the flevel + 1 levels, column l takes l w(l + 1) - (w(1) + ... + w(l)).
  pairs helmert(int32_t f, double s, int32_t column, int32_t levels);

  // con(): the last level is coded as minus every other; averaged only with weights over all
  // flevel + 1 levels.
  pairs last_through_others(int32_t f, double s, int32_t column, int32_t levels);

  // A term entry over several data columns (grp()): column l's value, its weight, or its mean.
  pairs columns(int32_t f, int32_t column, int32_t nlev);

  // sin, cos, sqrt, exp, inverse, log and the two steps of x + k (k the term's constant); an
  // argument outside the function's domain gives 0 and is counted.
  pairs transformed(int32_t f, double s, int32_t column);

  // a x(c) + b x(c + 1), a and b single-precision reals held in the entry's own words.
  pairs combination(int32_t f, double s, int32_t column);

  // The `n` words after word a of the real workspace, or nothing when they are not all there.
  lumexa::View1<const double> run(int64_t a, int32_t n) const {
    if (w == nullptr || a < 0 || n < 1 || a + n > w->wspace.size()) return {};
    return lumexa::View1<const double>(w->wspace.data() + a, n);
  }

  // sbs(): the listed levels of a factor, each a column; without the factor's level the mean of
  // the records' rows over its levels (or their weighted sum).
  pairs subset(int32_t f, double s, int32_t column, int32_t levels);

  // Levels of the factor behind a constructor: the plain factor's, else the largest data code.
  int32_t base_levels(const base_factor* b, int32_t column) const {
    if (b != nullptr && b->levels > 1 && kind(t, b->factor) > 0) return b->levels;
    if (column < 1 || column > d.ncol || !d.summary.allocated() || d.summary.cols() < column) return 0;
    return static_cast<int32_t>(d.summary(3, column) + 0.5);
  }

  // gpf(): level x of a factor falls in group g(x); averaged, group l takes the share of the
  // factor's levels in it (or their summed weights).
  pairs grouping(int32_t f, double s, int32_t column, int32_t levels);

  // Mapped factors: level i of the factor lands on the column its map entry names (an integer
  // map, or a real one held after the levels); averaged, each level's share lands there.
  pairs mapped(int32_t f, double s, int32_t column, int32_t levels);

  // The bisquare basis at the cell's two coordinates.
  pairs bisquare(int32_t f, int32_t column, int32_t levels);

  // The covariate of trait j: the j-th data column from the entry's own (as the records read it),
  // at its mean when the cell does not fix it.
  pairs per_trait(int32_t column);

  // A marker covariate: the marker score of the cell's individual; none without one.
  pairs marker(int32_t f, double s, int32_t column);

  // An associated factor the cell does not fix takes the association's weights; below a
  // classified entry only its levels nested in the cell's level of that entry.
  pairs associated(const base_factor& b, double s, int32_t levels);

  // dev(x): one level per tabulated point; a given x takes its nearest point (halfway the lower),
  // without x the levels are averaged unless the term is random. Over two coordinates (the
  // second's column in the thousands of the entry's column) the nearest point is the first within
  // 1e-10 in squared distance, else the closest, the earlier on ties; without both, nothing.
  pairs deviation(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b);

  // C(F, codes): the code of F's level; without F, the mean of the codes or their weighted sum.
  pairs stored_column(int32_t f, double s, int32_t column, const base_factor* b);

  // pow(x, p, k): (x + k) to the power p, column l from data column c + l - 1, at the data mean
  // when the cell does not fix it; integer powers of a negative base as the records get them.
  pairs power(int32_t f, double s, int32_t column, int32_t levels);

  // at(F, K): one column that is 1 where F is at level K. Given F, the cell either is at K or not;
  // averaged over F, the column takes F's weight of level K (1/n for equal weights).
  pairs at_level(int32_t f, double s, int32_t column, const std::string& name);

  // A term that holds at level K of a condition factor only: the cell's level of that factor (the
  // trait pass for the trait), or, when the cell leaves it open, level K with the factor's
  // weight of K (1/flevel for a used random term without weights, else nothing).
  pairs conditional(int32_t f, double s, int depth);

  // prd_assoc_check: factor f, whose levels step by `stride` in the term's columns, against the
  // associated factor met before it in the term. Returns the entry of that factor when f is an
  // outer factor of the same list that the cell does not fix, whose columns then follow the
  // nesting of the inner factor's levels; -1 otherwise.
  int32_t prd_assoc_check(int32_t f, int64_t stride);

  pairs chain(int32_t f, double s, int depth = 0);
};

}  // namespace predict_arrays::design

#endif  // LUMEXA_ENGINE_PREDICT_PREDICTION_TERM_ROWS_H
