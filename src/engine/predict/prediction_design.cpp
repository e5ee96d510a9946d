#include <algorithm>
#include <cstdint>
#include <cmath>
#include <string>
#include <string_view>

#include "engine/model/error_handler.h"
#include "engine/model/data_record.h"
#include "engine/model/prediction_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/model/core_messages.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace predict_arrays {

namespace {

using error_handler_type::add;
using error_handler_type::einfo;
using error_handler_type::Msg;

int32_t at(const lumexa::OwnedArray1<int32_t>& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : 0;
}
int32_t kind(const inter_arrays::inter_s& t, int32_t f) { return t.inter(1, f); }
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

// Leaf factors of the term rooted at f.
void leaves(const inter_arrays::inter_s& t, int32_t f, std::vector<int32_t>& out, int depth = 0) {
  if (f < 1 || f > t.nfact || depth > 64) return;
  if (is_node(t, f)) {
    if (t.inter(3, f) > 0) leaves(t, t.inter(1, f), out, depth + 1);
    leaves(t, t.inter(2, f), out, depth + 1);
    return;
  }
  out.push_back(f);
}

bool term_has_variance_model(const inter_arrays::inter_s& t, int32_t f) { return at(t.term_type, f) == 2; }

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

  using pairs = std::vector<std::pair<int32_t, double>>;

  term_builder(const predict_s& p, const inter_arrays::inter_s& terms, const class_data::data& data,
               const std::vector<double>& values)
      : ps(p), t(terms), d(data), cell(values) {}

  // The tabulated set of factor f: points at words k1 + 1 .. k2, the basis behind them.
  bool tabulated(int32_t f, int64_t& k1, int64_t& k2) const {
    const int32_t a = t.inter(2, f);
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
    if (!tabulated(f, k1, k2)) {
      ok = false;
      bad = trimmed(t.facnam, f);
      return out;
    }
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

  bool given(int32_t column, double& v) const {
    if (column < 1 || column >= static_cast<int32_t>(cell.size()) || std::isnan(cell[column])) return false;
    v = cell[column];
    return true;
  }

  pairs factor(int32_t f, double s) {
    pairs out;
    const int32_t k = kind(t, f);
    const int32_t levels = at(t.flevel, f);
    const int32_t column = t.inter(3, f) + 1;
    const std::string name = trimmed(t.facnam, f);
    // The intercept, and the trait factor of a single trait: one column of ones.
    if (k == -8 && levels == 1) {
      out.emplace_back(1, 1.0);
      return out;
    }
    if (k > 0 && at(t.nlev, f) == 1 && levels == 1) {
      const double c = t.facarg.allocated() ? t.facarg(f) : 0.0;
      double x = 0.0;
      if (given(column, x))
        out.emplace_back(1, x - c);
      else
        out.emplace_back(1, s * (data_mean(d, column) - c));
      return out;
    }
    if ((k > 0 && at(t.nlev, f) == 1 && levels > 1) || (k == -8 && levels > 1)) {
      double x = 0.0;
      if (k > 0 && given(column, x)) {
        const int32_t level = nearest(x);
        if (level >= 1 && level <= levels) out.emplace_back(level, s);
        return out;
      }
      const int32_t u = find_base(ps, trimmed(t.base_name, f));
      const base_factor* b = u >= 0 ? &ps.uname[static_cast<std::size_t>(u)] : nullptr;
      if (b != nullptr && b->assoc >= 0 && !ps.assoc.weight.empty()) return associated(*b, s, levels);
      if (b != nullptr && !b->fixed && random_term && !use_listed) return out;
      if (b != nullptr && !b->weights.empty()) {
        const std::size_t q = std::min<std::size_t>(b->weights.size(), static_cast<std::size_t>(levels));
        for (std::size_t l = 0; l < q; ++l)
          if (b->weights[l] != 0.0) out.emplace_back(static_cast<int32_t>(l + 1), s * b->weights[l]);
        return out;
      }
      for (int32_t l = 1; l <= levels; ++l) out.emplace_back(l, s / levels);
      return out;
    }
    if (k == -15 && t.inter(3, f) >= 0) return at_level(f, s, column, name);
    if (k == -3) {
      const int32_t u = find_base(ps, trimmed(t.base_name, f));
      return spline(f, s, column, levels, u >= 0 ? &ps.uname[static_cast<std::size_t>(u)] : nullptr);
    }
    if (k == -7 || k == -13 || k == -24) return tabulated_basis(f, column, levels);
    if (k == -30) return power(f, s, column, levels);
    if (k == -25) {
      const int32_t u = find_base(ps, trimmed(t.base_name, f));
      return stored_column(f, s, column, u >= 0 ? &ps.uname[static_cast<std::size_t>(u)] : nullptr);
    }
    if (k == -5 && t.inter(3, f) < 1000) {
      const int32_t u = find_base(ps, trimmed(t.base_name, f));
      return deviation(f, s, column, levels, u >= 0 ? &ps.uname[static_cast<std::size_t>(u)] : nullptr);
    }
    ok = false;
    bad = name;
    return out;
  }

  // An associated factor the cell does not fix takes the association's weights; below a
  // classified entry only its levels nested in the cell's level of that entry.
  pairs associated(const base_factor& b, double s, int32_t levels) {
    pairs out;
    const auto& a = ps.assoc;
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
  // without x the levels are averaged unless the term is random.
  pairs deviation(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b) {
    pairs out;
    double x = 0.0;
    if (given(column, x)) {
      int64_t k1 = 0, k2 = 0;
      if (!tabulated(f, k1, k2)) {
        ok = false;
        bad = trimmed(t.facnam, f);
        return out;
      }
      int32_t j = 1;
      for (int64_t i = 1; i < k2 - k1; ++i)
        if ((word(k1 + i) + word(k1 + i + 1)) / 2.0 < x) ++j;
      if (j <= levels) out.emplace_back(j, s);
      return out;
    }
    const bool weighted = b != nullptr && static_cast<int32_t>(b->weights.size()) == levels;
    if (random_term && !weighted) return out;
    if (b != nullptr && !b->fixed && random_term && !use_listed) return out;
    for (int32_t l = 1; l <= levels; ++l) {
      const double v = weighted ? b->weights[static_cast<std::size_t>(l - 1)] : 1.0 / levels;
      if (v != 0.0) out.emplace_back(l, s * v);
    }
    return out;
  }

  // C(F, codes): the code of F's level; without F, the mean of the codes or their weighted sum.
  pairs stored_column(int32_t f, double s, int32_t column, const base_factor* b) {
    pairs out;
    const int32_t n = t.inter(4, f);
    const int64_t a = t.inter(2, f);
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
    const int32_t e = t.inter(4, f);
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
      else if (e == -1000)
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
    const int32_t n = t.inter(2, f), K = t.inter(4, f);
    double x = 0.0;
    if (given(column, x)) {
      if (static_cast<int32_t>(x) == K) out.emplace_back(1, s);
      return out;
    }
    const int32_t u = find_base(ps, trimmed(t.base_name, f));
    const base_factor* b = u >= 0 ? &ps.uname[static_cast<std::size_t>(u)] : nullptr;
    if (b != nullptr && !b->weights.empty()) {
      const int32_t q = static_cast<int32_t>(b->weights.size());
      if (q > n && K >= 1 && b->weights[static_cast<std::size_t>(K - 1)] == 0.0)
        out.emplace_back(1, s / n);
      else if (q >= K && K >= 1)
        out.emplace_back(1, s * b->weights[static_cast<std::size_t>(K - 1)]);
      return out;
    }
    if (K > n || n < 1) {
      add(einfo, Msg(" Failed to determine weight for " + name).type(error_handler_type::kWarning));
      ok = false;
      bad = name;
      return out;
    }
    if (b != nullptr && !b->fixed && random_term && !use_listed) return out;
    out.emplace_back(1, s / n);
    return out;
  }

  pairs chain(int32_t f, double s, int depth = 0) {
    if (f < 1 || f > t.nfact || depth > 64) {
      ok = false;
      return {};
    }
    if (!is_node(t, f)) return factor(f, s);
    if (t.inter(3, f) <= 0) {  // conditional nodes are not taken by the rows yet
      ok = false;
      bad = trimmed(t.facnam, f);
      return {};
    }
    const int32_t rest = t.inter(2, f);
    pairs tail = chain(rest, s, depth + 1);
    if (tail.empty() || !ok) return {};
    const pairs head = chain(t.inter(1, f), 1.0, depth + 1);
    const int32_t w = at(t.flevel, rest);
    pairs out;
    for (const auto& [a, c1] : head)
      for (const auto& [e, c2] : tail) out.emplace_back((a - 1) * w + e, c1 * c2);
    std::sort(out.begin(), out.end());
    return out;
  }
};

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
                  const class_data::data& d) {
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
      if (plain(e) && !plain(b.factor) && b.levels <= 1 && t.inter(3, e) + 1 == b.column) {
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
    b.column = kind(t, e) == -8 ? 0 : t.inter(3, e) + 1;
    b.covariate = kind(t, e) > 0 && b.levels == 1 && at(t.nlev, e) == 1;
    ps.uname.push_back(b);
  }
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t f = at(t.neword, k);
    if (term_has_variance_model(t, f)) continue;
    std::vector<int32_t> fs;
    leaves(t, f, fs);
    for (int32_t g : fs) {
      const int32_t u = find_base(ps, trimmed(t.base_name, g));
      if (u >= 0) ps.uname[static_cast<std::size_t>(u)].fixed = true;
    }
  }

  // The R layer labels one column per classify name: every name must give exactly one block.
  const lumexa::TextArray1& cls = request.classify;
  if (cls.size() == 1 && cls(cls.lbound()).trimmed().empty()) return 0;  // no table asked for
  for (int64_t i = cls.lbound(); i <= cls.ubound(); ++i) {
    const std::string name(cls(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(einfo, Msg(name + " is not in the model, unable to predict using it")
                     .type(error_handler_type::kError)
                     .fatal(true)
                     .routine("PRD_STRUC"));
      return 1;
    }
    if (std::find(ps.classify.begin(), ps.classify.end(), u) != ps.classify.end()) {
      add(einfo, Msg(name + " is named twice in classify, unable to predict using it")
                     .type(error_handler_type::kError)
                     .fatal(true)
                     .routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    b.how = role::classify;
    std::vector<double> v;
    const int32_t which = predictions::which_lvec(request, name);
    if (which > 0) {
      const auto& lv = request.levels.elements(request.levels.elements.lbound() + which - 1).vec;
      v.assign(lv.data(), lv.data() + lv.size());
    } else if (b.covariate || b.column == 0) {
      v.push_back(b.column == 0 ? 1.0 : data_mean(d, b.column));
    } else {
      for (int32_t l = 1; l <= b.levels; ++l) v.push_back(l);
    }
    ps.classify.push_back(u);
    ps.values.push_back(std::move(v));
  }
  ps.ncells = 1;
  for (const auto& v : ps.values) ps.ncells *= static_cast<int64_t>(v.size());
  // Parallel classify factors take their i-th values together: as many cells as the first has.
  ps.parallel = request.parallel && ps.classify.size() >= 2;
  if (ps.parallel) {
    ps.ncells = static_cast<int64_t>(ps.values.front().size());
    bool same = ps.ncells > 0;
    for (const auto& v : ps.values) same = same && static_cast<int64_t>(v.size()) == ps.ncells;
    if (!same) {
      add(einfo, Msg("PARALLEL lists not all the same length.").type(error_handler_type::kError));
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
      add(einfo, Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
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

  // Associated factors, outer first: each must be a factor of some model term with two or more
  // levels; the table may classify by one of them at most.
  const lumexa::TextArray1& as = request.associate;
  for (int64_t i = as.lbound(); as.allocated() && i <= as.ubound(); ++i) {
    const std::string name(as(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(einfo, Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
      return 1;
    }
    if (ps.uname[static_cast<std::size_t>(u)].levels < 2 || ps.uname[static_cast<std::size_t>(u)].covariate ||
        ps.uname[static_cast<std::size_t>(u)].column < 1 || ps.uname[static_cast<std::size_t>(u)].assoc >= 0) {
      add(einfo, Msg(" Warning: Failed to set up association for PREDICT in relation to " + name +
                     " Aborting all PREDICT statements.")
                     .type(error_handler_type::kWarning));
      ps.abandoned = true;
      return 0;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    b.assoc = static_cast<int32_t>(ps.assoc.entry.size());
    b.fixed = true;  // associated factors are included in every term that holds them
    if (b.how == role::classify) {
      if (ps.assoc.classified >= 0) {
        const std::string first = ps.uname[static_cast<std::size_t>(ps.assoc.entry[static_cast<std::size_t>(ps.assoc.classified)])].name;
        w6verror(" Predict !ASSOCIATE qualifier confusion " + name, 2);
        add(einfo, Msg("Unable to predict both associated factors " + first + " and " + name)
                       .type(error_handler_type::kContinuation));
        ps.abandoned = true;
        return 0;
      }
      ps.assoc.classified = b.assoc;
    }
    ps.assoc.entry.push_back(u);
  }

  const lumexa::TextArray1& av = request.average;
  for (int64_t i = av.lbound(); av.allocated() && i <= av.ubound(); ++i) {
    const std::string name(av(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(einfo, Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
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

  // Terms named for ignoring, or for use; the residual's "units" term is always ignored.
  ps.term_code.assign(static_cast<std::size_t>(std::max(t.nfactp, 0)), 0);
  auto term_named = [&](const lumexa::TextArray1& names, int32_t k) {
    const std::string term = trimmed(t.facnam, at(t.neword, k));
    for (int64_t i = names.lbound(); names.allocated() && i <= names.ubound(); ++i)
      if (names(i).trimmed() == term) return true;
    return false;
  };
  const bool units = find_base(ps, "units") >= 0;
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    int32_t& code = ps.term_code[static_cast<std::size_t>(k - 1)];
    if (term_named(request.ignore, k) || (units && trimmed(t.facnam, at(t.neword, k)) == "units")) code = -1;
    if (term_named(request.use, k)) code = 1;
  }
  ps.term_list = units || (request.ignore.allocated() && request.ignore.size() > 0) ||
                 (request.use.allocated() && request.use.size() > 0);

  ps.request = (request.vcov_flag ? 1 : 0) + (request.sed_flag ? 2 : 0);
  ps.aliased_request = request.aliased;
  return 0;
}

int32_t w6vprd(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
               const work_arrays::work_s* w) {
  ps.rows.clear();
  ps.unpredictable = false;
  present_weights pw;
  if (!ps.present.empty() && present_table(ps, t, d, pw) != 0) return 1;
  if (!ps.assoc.entry.empty() && associate_levels(ps, t, d) != 0) return 1;
  const std::size_t nc = ps.classify.size();
  std::vector<std::size_t> digit(nc, 0);
  std::vector<double> cell(static_cast<std::size_t>(std::max(d.ncol, 0)) + 1, std::nan(""));
  auto set = [&](int32_t column, double v) {
    if (column >= 1 && column < static_cast<int32_t>(cell.size())) cell[column] = v;
  };
  // The row a record with the values of `cell` would have.
  auto build = [&](design_row& row) {
    int32_t base = 1;
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      const int32_t f = at(t.neword, k);
      const int32_t width = at(t.flevel, f);
      const int32_t code = ps.term_code.empty() ? 0 : ps.term_code[static_cast<std::size_t>(k - 1)];
      // A hidden factor's own block stays empty in the records' design, so it does here too.
      const bool hidden = t.hidlim == 0 && at(t.submds, k) == 1 && at(t.nlev, f) == 1 && kind(t, f) != -12;
      if (code < 0 || hidden) {
        base += width;
        continue;
      }
      term_builder b(ps, t, d, cell);
      b.random_term = term_has_variance_model(t, f);
      b.use_listed = code == 1;
      b.w = w;
      const auto entries = b.chain(f, 1.0);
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
      for (const auto& [l, v] : entries) row.add(base + l, v);
      base += width;
    }
    if (!row.eq.empty() && row.eq.back() > t.neq) {
      add(einfo, Msg("Internal error: Invalid PREDICT design!").type(error_handler_type::kError));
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
    for (std::size_t i = 0; i < nc; ++i) set(ps.uname[static_cast<std::size_t>(ps.classify[i])].column, ps.values[i][digit[i]]);
    // A classified associated factor fixes the levels of the factors it is nested in.
    if (ps.assoc.classified > 0) {
      const auto& a = ps.assoc;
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
  return 0;
}

}  // namespace predict_arrays
