#include "engine/fit/trait_scales.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/model/numerics/spread.h"
#include "engine/setup/codes.h"
#include "engine/setup/missing_responses.h"
#include "engine/setup/structure_units.h"

namespace trait_scales {

namespace {

// What find() gathers before anything is changed.
struct Plan {
  int32_t d = 0;
  const lumexa::OwnedArray1<double>* starts = nullptr;
  std::vector<int32_t> equation_trait;  // by equation, 0 none
  std::vector<int32_t> matrices;        // descriptor columns of the matrices across the traits
  std::vector<std::vector<double>> values;  // each trait's present responses
};

// A matrix of order d over the traits whose parameters change exactly with the traits' units.
bool trait_matrix(const var_arrays::var_s& v, int32_t j, int32_t d, const lumexa::OwnedArray1<double>& starts) {
  return !structure_units::of_matrix(v, j, std::vector<double>(static_cast<std::size_t>(d), 1.0), starts).empty();
}

// Records the trait of each equation lo..hi of a structure group whose components are columns
// j..j + n - 1, the first slowest; false unless exactly one of them is a matrix across the traits
// and the others have no parameters.
bool group_equations(const var_arrays::var_s& v, int32_t j, int32_t n, int32_t lo, int32_t hi, Plan& p) {
  int32_t at = 0;
  int64_t levels = 1;
  for (int32_t c = j; c < j + n; ++c) {
    if (c < 1 || c > v.nstruc) return false;
    const auto s = structure(v.struc, c);
    if (trait_matrix(v, c, p.d, *p.starts) && at == 0) {
      at = c;
    } else if (s.nparam() != 0) {
      return false;
    }
    levels *= std::max(s.order(), 0);
  }
  if (at == 0 || lo < 1 || hi - lo + 1 != levels) return false;
  int64_t inner = 1;
  for (int32_t c = at + 1; c < j + n; ++c) inner *= structure(v.struc, c).order();
  for (int32_t e = lo; e <= hi; ++e) p.equation_trait[static_cast<std::size_t>(e)] =
      static_cast<int32_t>(((e - lo) / inner) % p.d) + 1;
  p.matrices.push_back(at);
  return true;
}

// The random terms: each a structure group of one term over the traits.
bool random_terms(const inter_arrays::inter_s& t, const var_arrays::var_s& v, Plan& p) {
  const int32_t terms = static_cast<int32_t>(std::min<int64_t>(t.nfactp, v.tyfact.size()));
  for (int32_t r = 1; r <= terms; ++r) {
    const int32_t code = v.tyfact(r), f = t.neword(r);
    if (f < 1 || f > t.nfact || f > t.equations.rows()) return false;
    const bool random = std::abs(t.equations(f, 3)) == 2 && t.hidden(f) == 0;
    if (code == 0) {
      if (random) return false;
      continue;
    }
    if (code < tyfact_code::kGroup) return false;  // a scaled identity or a group of several terms
    if (r + 1 <= terms && v.tyfact(r + 1) == tyfact_code::kLaterTerm) return false;
    if (!group_equations(v, code % tyfact_code::kGroup, code / tyfact_code::kGroup, t.equations(f, 1),
                         t.equations(f, 2), p))
      return false;
  }
  return true;
}

// Each residual section: units under a fixed scale crossed with a matrix across the traits.
bool residual_sections(const var_arrays::var_s& v, Plan& p) {
  if (v.nsect < 1) return false;
  for (int32_t s = 1; s <= v.nsect; ++s) {
    const int32_t k = section(v.nrsect, s).scale_param(), j = section(v.nrsect, s).first_structure();
    if (k < 1 || k > v.gmcstr.size() || v.gmcstr(k) != gmcstr_code::kFixed) return false;
    if (j < 1 || j > v.nstruc || structure(v.struc, j).nparam() != 0 || !trait_matrix(v, j + 1, p.d, *p.starts)) return false;
    p.matrices.push_back(j + 1);
  }
  return true;
}

// The design rows: every equation's entries from records of one trait (the traits run fastest
// over the rows), agreeing with the trait the random terms' layout gave it; and each trait's
// present responses.
bool design_rows(work_arrays::work_s& w, double mvi, Plan& p) {
  const lumexa::View1<double> words = work_arrays::reals(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  const int64_t first = int64_t{w.kyxz} + 1, last = int64_t{w.kyxz} + w.lyxz;
  auto eq = [&](int64_t p0) { return lower.get(w.kdcopy - w.kyxz + p0); };
  std::vector<int32_t> seen(p.equation_trait.size(), 0);
  p.values.assign(static_cast<std::size_t>(p.d), {});
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int32_t trait = (r - 1) % p.d + 1;
    if (!lower.in_range(w.key + r)) return false;
    const int64_t p0 = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
    if (p0 < first || p0 > last) return false;
    for (int64_t q = p0 + 1; q <= last && eq(q) > eq(q - 1); ++q) {
      const int32_t e = eq(q);
      if (e < 1 || static_cast<std::size_t>(e) >= seen.size()) return false;
      int32_t& s = seen[static_cast<std::size_t>(e)];
      if (s != 0 && s != trait) return false;
      s = trait;
    }
    const double y = words(p0);
    if (y != mvi && std::isfinite(y) && !work_arrays::response_absent(w, r))
      p.values[static_cast<std::size_t>(trait - 1)].push_back(y);
  }
  for (std::size_t e = 1; e < seen.size(); ++e) {
    int32_t& laid = p.equation_trait[e];
    if (laid != 0 && seen[e] != 0 && laid != seen[e]) return false;
    if (laid == 0) laid = seen[e];
  }
  return true;
}

bool any_markers(const reml_struct::reml_s& rs) {
  if (rs.random == nullptr) return false;
  const class_formula::formula& f = *rs.random;
  for (int64_t g = 1; g <= std::min<int64_t>(f.ngroups, f.struc_group.size()); ++g)
    for (int64_t i = 1; i <= std::min<int64_t>(f.struc_group(g).nterm, f.struc_group(g).terms.size()); ++i)
      if (f.struc_group(g).terms(i).mkr_factor >= 1) return true;
  return false;
}

}  // namespace

double scale_of(const std::vector<double>& xs) {
  double mean = 0.0, sd = 0.0;
  if (!numerics::sample_spread(xs, mean, sd)) return 1.0;
  return numerics::nearest_power_of_two(sd);
}

void find(reml_struct::reml_s& rs, work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
          predict_arrays::predict_s* table, bool plain) {
  lumexa::Scales& out = w.keep.scales;
  // The traits' members only: the driver has already put the metric layouts' in.
  out.traits.clear();
  out.equation_trait.clear();
  out.parameter.clear();
  out.mapped = false;
  class_model::model& m = *rs.mres;
  const double mvi = rs.data != nullptr ? rs.data->mvi : 0.0;
  Plan p;
  p.d = t.ntrait;
  p.starts = &m.vparameters;
  if (!plain || p.d < 2 || t.neq < 1 || w.nrow_yxz % p.d != 0 || any_markers(rs)) return;
  p.equation_trait.assign(static_cast<std::size_t>(t.neq) + 1, 0);
  if (!random_terms(t, v, p) || !residual_sections(v, p) || !design_rows(w, mvi, p)) return;

  std::vector<double> c(static_cast<std::size_t>(p.d));
  for (int32_t k = 0; k < p.d; ++k) c[static_cast<std::size_t>(k)] = scale_of(p.values[static_cast<std::size_t>(k)]);
  if (std::all_of(c.begin(), c.end(), [](double x) { return x == 1.0; })) return;

  std::vector<double> factor(static_cast<std::size_t>(v.ngamma) + 1, 1.0), divisor(factor);
  for (int32_t j : p.matrices)
    for (const structure_units::Parameter& x : structure_units::of_matrix(v, j, c, m.vparameters)) {
      if (var_arrays::tied(v, x.k)) return;
      factor[static_cast<std::size_t>(x.k)] = x.factor;
      divisor[static_cast<std::size_t>(x.k)] = x.start;
    }

  // Nothing has changed so far: from here the fit works in the traits' scales.
  out.traits = c;
  out.equation_trait = std::move(p.equation_trait);
  out.parameter = std::move(factor);
  const lumexa::View1<double> words = work_arrays::reals(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p0 = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
    const double y = words(p0);
    if (y != mvi && std::isfinite(y) && !work_arrays::response_absent(w, r)) words(p0) = y / c[(r - 1) % p.d];
  }
  // A start held as the missing-value code is no value to scale.
  auto start = [&](lumexa::OwnedArray1<double>& x, int32_t k, double f) {
    if (k <= x.size() && x(k) != mvi && std::isfinite(x(k))) x(k) /= f;
  };
  for (int32_t k = 1; k <= v.ngamma; ++k) {
    const double f = divisor[static_cast<std::size_t>(k)];
    if (f == 1.0) continue;
    start(m.vparameters, k, f);
    start(m.nextvp, k, f);
  }
  if (table != nullptr)
    for (predict_arrays::design_row& row : table->rows)
      for (std::size_t i = 0; i < row.eq.size() && i < row.val.size(); ++i) row.val[i] *= out.of_equation(row.eq[i]);
}

}  // namespace trait_scales
