#include "engine/fit/covariate_scales.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/equations/absorber.h"
#include "engine/fit/fixed_rank.h"
#include "engine/fit/slope_centre.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/records/control.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/numerics/spread.h"
#include "engine/setup/codes.h"
#include "engine/setup/structure_units.h"

namespace covariate_scales {

namespace {

// Scales whose squares and products stay normal numbers.
constexpr double kLeast = 1e-100;
constexpr double kMost = 1e100;

enum class Leaf { other, unit_free, covariate };

// Factor indicators, the constant and the trait are free of units; a covariate is a one-column leaf
// read from the data.
Leaf leaf_of(const inter_arrays::inter_s& t, int32_t n) {
  const auto entry = inter_arrays::term(t, n);
  if (entry.is(factor_kind::kIntercept)) return Leaf::unit_free;
  if (!entry.is_plain() || t.nlev(n) != 1) return Leaf::other;
  if (t.flevel(n) >= 2) return Leaf::unit_free;
  return t.flevel(n) == 1 && entry.coding() >= 0 && t.facarg(n) == 0.0 ? Leaf::covariate : Leaf::other;
}

// The covariate leaves of the term tree at n, -1 when a leaf is neither a covariate nor free of units.
int32_t covariate_leaves(const inter_arrays::inter_s& t, int32_t n, int32_t depth) {
  if (n < 1 || n > t.nfact || depth > t.nfact) return -1;
  const auto entry = inter_arrays::term(t, n);
  if (entry.is_node()) {
    if (entry.left_levels() < 0) return -1;
    const int32_t a = covariate_leaves(t, entry.left(), depth + 1);
    const int32_t b = a < 0 ? -1 : covariate_leaves(t, entry.right(), depth + 1);
    return b < 0 ? -1 : a + b;
  }
  switch (leaf_of(t, n)) {
    case Leaf::covariate: return 1;
    case Leaf::unit_free: return 0;
    default: return -1;
  }
}

struct Candidate {
  int32_t position = 0;  // in the equation order of the terms
  int32_t entry = 0;
  int32_t lo = 0, hi = 0;
  bool random = false;
  double sum = 0.0;
  double ss = 0.0;
  double scale = 1.0;
  bool keep = true;
};


// Each candidate's scale: the power of two nearest the spread of its design values over the design
// rows (a row without an entry of the term holds 0 there), or their root mean square when they do
// not spread.
void measure(const Design& d, int32_t neq, std::vector<Candidate>& cands) {
  std::vector<int32_t> of_eq(static_cast<std::size_t>(neq) + 1, -1);
  for (std::size_t i = 0; i < cands.size(); ++i)
    for (int32_t e = cands[i].lo; e <= cands[i].hi; ++e) of_eq[static_cast<std::size_t>(e)] = static_cast<int32_t>(i);
  int64_t rows = 0;
  for (int64_t p = 1; p <= d.entries; ++p) {
    const int32_t e = d.codes.get(p);
    if (e < 2) {
      ++rows;
      continue;
    }
    if (e > neq || of_eq[static_cast<std::size_t>(e)] < 0) continue;
    Candidate& c = cands[static_cast<std::size_t>(of_eq[static_cast<std::size_t>(e)])];
    c.sum += d.values(p);
    c.ss += d.values(p) * d.values(p);
  }
  for (Candidate& c : cands) {
    const double n = static_cast<double>(rows), mean = rows > 0 ? c.sum / n : 0.0;
    const double rms = rows > 0 ? std::sqrt(c.ss / n) : 0.0;
    const double spread = std::sqrt(std::max(c.ss / std::max(n, 1.0) - mean * mean, 0.0));
    const double scale = spread > 1e-8 * rms ? spread : rms;
    c.keep = std::isfinite(scale) && scale >= kLeast && scale <= kMost;
    // A power of two: the fit's columns are the user's exactly, and so is the way back (a covariate
    // of dates 2000 spreads from zero, divided by its spread itself, lost 1.5e-6 of REML to rounding).
    c.scale = c.keep ? numerics::nearest_power_of_two(scale) : 1.0;
  }
}

// Whether random terms may carry a scale at all: no result reads their parameters but those
// mapped back (working variables and marker effects are by parameter and by level), and no
// model of the parameters ties them together.
bool random_scalable(const reml_struct::reml_s& rs) {
  if (rs.control != nullptr && rs.control->return_working_variables) return false;
  if (rs.mres != nullptr) {
    // A constraint model of one zero is the readers' way of saying there is none.
    const v_model::vccm& x = rs.mres->vcm;
    const int64_t rows = x.rownames.size(), cols = x.colnames.size();
    const bool none = rows < 1 || cols < 1 || (rows == 1 && cols == 1 && x.vcmat.size() >= 1 && x.vcmat(1) == 0.0);
    if (!none) return false;
  }
  if (rs.random != nullptr)
    for (int64_t g = 1; g <= rs.random->struc_group.size(); ++g) {
      const auto& grp = rs.random->struc_group(g);
      for (int64_t k = 1; k <= grp.terms.size(); ++k)
        if (grp.terms(k).mkr_factor >= 1) return false;
    }
  return true;
}

// The parameters' factors (user value = value in the fit x factor), 0 where none is set yet, and
// the divisors that move a value the user fixed into the fit's scale.
struct ParameterFactors {
  const var_arrays::var_s& v;
  std::vector<double> factor;
  std::vector<double> start;

  explicit ParameterFactors(const var_arrays::var_s& vs)
      : v(vs), factor(static_cast<std::size_t>(std::max(vs.ngamma, 0)) + 1, 0.0), start(factor.size(), 1.0) {}

  // A factor other than 1 is taken only by a parameter that no constraint ties to another and that
  // no other structure has given another factor.
  bool can_take(int32_t k, double f) const {
    if (k < 1 || k > v.ngamma || !std::isfinite(f) || !(f > 0.0)) return false;
    const double now = factor[static_cast<std::size_t>(k)];
    if (now != 0.0) return now == f;
    if (f == 1.0) return true;
    if (k <= v.gmcstr.size() && v.gmcstr(k) == gmcstr_code::kConstrained) return false;
    if (k <= v.tgamma.size() && v.tgamma(k) == tgamma_code::kFixedRatio) return false;
    return !var_arrays::tied(v, k);
  }
  // All of `want` or none.
  bool take(const std::vector<structure_units::Parameter>& want) {
    for (const auto& p : want)
      if (!can_take(p.k, p.factor)) return false;
    for (const auto& p : want) {
      factor[static_cast<std::size_t>(p.k)] = p.factor;
      start[static_cast<std::size_t>(p.k)] = p.start;
    }
    return true;
  }
};

bool is_variance(const var_arrays::var_s& v, int32_t k) {
  return k >= 1 && k <= v.tgamma.size() && (v.tgamma(k) == tgamma_code::kVariance || v.tgamma(k) == tgamma_code::kGamma);
}

// The factors of a matrix of order q over the terms of a group whose row i carries the scale
// a[i - 1]: the fit's matrix is A G A', A = diag(a), so the user's rows are the fit's times 1 / a.
// Empty when the structure cannot carry the scales.
std::vector<structure_units::Parameter> block_factors(const var_arrays::var_s& v, int32_t j, const std::vector<double>& a,
                                                      const lumexa::OwnedArray1<double>& starts) {
  std::vector<double> c(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) c[i] = 1.0 / a[i];
  return structure_units::of_matrix(v, j, c, starts);
}

// The scales of the random terms `cands` indexes by position (-1: unscaled) carried by the
// variance parameters; a term whose structure cannot carry its scale is dropped.
void plan_random(const inter_arrays::inter_s& t, const var_arrays::var_s& v, const lumexa::OwnedArray1<double>& starts,
                 const std::vector<int32_t>& at, std::vector<Candidate>& cands, ParameterFactors& pf) {
  const int32_t terms = static_cast<int32_t>(std::min<int64_t>(t.nfactp, v.tyfact.size()));
  auto scale_at = [&](int32_t r) {
    const int32_t i = at[static_cast<std::size_t>(r)];
    return i >= 0 && cands[static_cast<std::size_t>(i)].keep ? cands[static_cast<std::size_t>(i)].scale : 1.0;
  };
  auto drop = [&](int32_t r) {
    const int32_t i = at[static_cast<std::size_t>(r)];
    if (i >= 0) cands[static_cast<std::size_t>(i)].keep = false;
  };
  auto random = [&](int32_t r) {
    const int32_t e = t.neword(r);
    return e >= 1 && e <= t.nfact && t.term_type(e) == term_type_code::kRandom;
  };
  std::vector<char> covered(static_cast<std::size_t>(terms) + 1, 0);
  for (int32_t r = 1; r <= terms; ++r) {
    const int32_t code = v.tyfact(r);
    if (covered[static_cast<std::size_t>(r)] || !random(r) || code == 0 || code == tyfact_code::kLaterTerm) continue;
    std::vector<int32_t> unit;
    std::vector<structure_units::Parameter> want;
    bool ok = true;
    if (code >= 1 && code < tyfact_code::kGroup) {
      // Scaled identities sharing one variance: one scale for all of them.
      for (int32_t s = r; s <= terms; ++s)
        if (v.tyfact(s) == code) unit.push_back(s);
      const double a = scale_at(r);
      for (int32_t s : unit) ok = ok && scale_at(s) == a;
      ok = ok && (a == 1.0 || is_variance(v, code));
      want.push_back({code, 1.0 / (a * a), 1.0 / (a * a)});
    } else if (code >= tyfact_code::kGroup) {
      unit.push_back(r);
      for (int32_t s = r + 1; s <= terms && v.tyfact(s) == tyfact_code::kLaterTerm; ++s) unit.push_back(s);
      const int32_t j = code % tyfact_code::kGroup, ncomp = code / tyfact_code::kGroup;
      const int32_t n_terms = static_cast<int32_t>(unit.size());
      bool any = false;
      for (int32_t s : unit) any = any || scale_at(s) != 1.0;
      if (any) {
        ok = j >= 1 && j + ncomp - 1 <= v.nstruc;
        if (ok) {
          const auto block = structure(v.struc, j);
          const int32_t q = block.order();
          int64_t others = 1;
          for (int32_t c = j + 1; c < j + ncomp; ++c) others *= structure(v.struc, c).order();
          ok = q >= n_terms && q % n_terms == 0 && block.doubled() <= 1 && block.repeats() != -1 &&
               block.first_param() >= 1;
          const int32_t per = ok ? q / n_terms : 1;
          for (int32_t s : unit) ok = ok && int64_t{t.flevel(t.neword(s))} == int64_t{per} * others;
          if (ok) {
            std::vector<double> a(static_cast<std::size_t>(q), 1.0);
            for (int32_t i = 0; i < q; ++i) a[static_cast<std::size_t>(i)] = scale_at(unit[static_cast<std::size_t>(i / per)]);
            want = block_factors(v, j, a, starts);
            ok = !want.empty() && static_cast<int32_t>(want.size()) == block.nparam();
          }
        }
      }
    } else {
      unit.push_back(r);
      ok = scale_at(r) == 1.0;
    }
    for (int32_t s : unit) covered[static_cast<std::size_t>(s)] = 1;
    if (!ok || !pf.take(want))
      for (int32_t s : unit) drop(s);
  }
  for (int32_t r = 1; r <= terms; ++r)
    if (!covered[static_cast<std::size_t>(r)] && random(r)) drop(r);
  // Random terms past the parameters' reach.
  for (Candidate& c : cands)
    if (c.random && c.position > terms) c.keep = false;
}

}  // namespace

Design design_of(work_arrays::work_s& w) {
  Design d;
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  if (!w.wspace.allocated() || w.kyxz < 0 || w.lyxz < 0 || w.kyxz + int64_t{w.lyxz} > w.wspace.size() ||
      w.kdcopy + int64_t{w.lyxz} > lower.size())
    return d;
  d.values = lumexa::View1<double>(w.wspace.data() + w.kyxz, w.lyxz);
  d.codes = lower.shifted(w.kdcopy);
  d.entries = w.lyxz;
  return d;
}

void set_up(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
            const reml_struct::reml_s& rs, predict_arrays::predict_s* table, bool plain) {
  lumexa::Covariates& cov = w.keep.scales.covariates;
  class_model::model& m = *rs.mres;
  cov = lumexa::Covariates();
  const Design d = design_of(w);
  if (plain && d.entries > 0 && t.neq >= 2) {
    std::vector<Candidate> cands;
    // Candidate index by term position, -1 for none.
    std::vector<int32_t> at(static_cast<std::size_t>(std::max(t.nfactp, 0)) + 1, -1);
    for (int32_t r = 1; r <= t.nfactp && r <= t.neword.size(); ++r) {
      const int32_t e = t.neword(r);
      if (e < 1 || e > t.nfact || t.hidden(e) != 0 || (r <= t.submds.size() && t.submds(r) != 0)) continue;
      const int32_t type = t.term_type(e);
      if (type != term_type_code::kFixed && type != term_type_code::kRandom && type != term_type_code::kSparse) continue;
      const int32_t lo = t.equations(e, 1), hi = t.equations(e, 2);
      if (lo < 2 || hi < lo || hi > t.neq || covariate_leaves(t, e, 0) < 1) continue;
      Candidate c;
      c.position = r;
      c.entry = e;
      c.lo = lo;
      c.hi = hi;
      c.random = type == term_type_code::kRandom;
      at[static_cast<std::size_t>(r)] = static_cast<int32_t>(cands.size());
      cands.push_back(c);
    }
    measure(d, t.neq, cands);
    ParameterFactors pf(v);
    if (random_scalable(rs)) {
      plan_random(t, v, m.vparameters, at, cands, pf);
    } else {
      for (Candidate& c : cands) c.keep = c.keep && !c.random;
    }
    cov.equation.assign(static_cast<std::size_t>(t.neq) + 1, 1.0);
    for (const Candidate& c : cands) {
      if (!c.keep) continue;
      cov.terms.push_back({c.entry, c.position, c.lo, c.hi, c.scale, c.random});
      for (int32_t e = c.lo; e <= c.hi; ++e) cov.equation[static_cast<std::size_t>(e)] = c.scale;
    }
    if (cov.any()) {
      for (int64_t p = 1; p <= d.entries; ++p) {
        const int32_t e = d.codes.get(p);
        if (e >= 2 && e <= t.neq) d.values(p) /= cov.equation[static_cast<std::size_t>(e)];
      }
      if (table != nullptr)
        for (predict_arrays::design_row& row : table->rows)
          for (std::size_t i = 0; i < row.eq.size() && i < row.val.size(); ++i)
            row.val[i] /= cov.of_equation(row.eq[i]);
      cov.parameter.assign(pf.factor.size(), 1.0);
      for (std::size_t k = 1; k < pf.factor.size(); ++k) {
        if (pf.factor[k] == 0.0 || pf.factor[k] == 1.0) continue;
        cov.parameter[k] = pf.factor[k];
        // A value the user fixed means what it says in the user's units.
        const int32_t kk = static_cast<int32_t>(k);
        if (kk <= v.gmcstr.size() && v.gmcstr(kk) == gmcstr_code::kFixed && kk <= m.vparameters.size())
          m.vparameters(kk) /= pf.start[k];
      }
    } else {
      cov.equation.clear();
    }
  }
  slope_centre::find_blocks(w, t, v, m);
  // Whether a fixed column is aliased is read from X itself, its columns in any units.
  const double mvi = rs.data != nullptr ? rs.data->mvi : 0.0;
  w.keep.sound_columns = fixed_rank::sound_columns(
      w, t, mvi, mme::base_tolerance(static_cast<int32_t>(w.ictl(ctl::kTol1)), static_cast<int32_t>(w.ictl(ctl::kTol2)), t.neq, 1));
}

}  // namespace covariate_scales
