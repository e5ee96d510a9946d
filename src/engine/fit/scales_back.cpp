#include "engine/fit/scales_back.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/fit/ai_iteration.h"
#include "engine/fit/covariate_scales.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/codes.h"
#include "engine/setup/distance_scales.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/missing_responses.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_var_store.h"
#include "engine/setup/workspace.h"

namespace scales_back {

namespace {

// ---------------------------------------------------------------------------------------------
// What every kind of scale on the equations shares.

// The first equation of the term whose term-table index is f (the term fitted first counts from
// the first sparse equation, as Ci's requested rows do); 0 when no term has that index.
int64_t first_equation_of_term(const inter_arrays::inter_s& t, int32_t f) {
  int32_t p = 1;
  while (p <= t.nfactp && t.neword(p) != f) ++p;
  if (p > t.nfactp) return 0;
  if (p == 1) return int64_t{t.neqd} + 1;
  int64_t first = 2;
  for (int32_t q = 1; q < p; ++q) first += t.flevp(q);
  return first;
}

// The effects and what is formed from Ci, where the user's solution of equation e is the fit's
// times f(e): the solutions, the outlier statistics of random effects (G^-1 u and its variance),
// their variances, the draw, Ci's fixed block (element (r, c) that of equations r + 1, c + 1) and
// the elements of Ci asked for by term (term-table index, row and column within the term).
template <typename Factor>
void effects_by(const inter_arrays::inter_s& t, class_model::model& m, Factor f) {
  for (int64_t e = 1; m.soln.allocated() && e <= m.soln.rows(); ++e) {
    const double c = f(e);
    m.soln(e, 1) *= c;
    if (m.soln.cols() >= 3) {
      m.soln(e, 2) /= c;
      m.soln(e, 3) /= c * c;
    }
  }
  for (int64_t e = m.vsoln.lbound(); m.vsoln.allocated() && e <= m.vsoln.ubound(); ++e) m.vsoln(e) *= f(e) * f(e);
  for (int64_t e = m.draw.lbound(); m.draw.allocated() && e <= m.draw.ubound(); ++e) m.draw(e) *= f(e);
  if (m.cfixed.allocated() && m.cfixed.size() > 0) {
    int64_t k = m.cfixed.lbound();
    for (int64_t r = 1; k <= m.cfixed.ubound(); ++r)
      for (int64_t c = 1; c <= r && k <= m.cfixed.ubound(); ++c, ++k) m.cfixed(k) *= f(r + 1) * f(c + 1);
  }
  if (m.csparse_val.allocated() && m.csparse_id.allocated() && m.csparse_id.rows() >= 3)
    for (int64_t k = 1; k <= m.csparse_id.cols() && k <= m.csparse_val.size(); ++k) {
      const int64_t first = first_equation_of_term(t, m.csparse_id(1, k));
      if (first == 0) continue;
      m.csparse_val(m.csparse_val.lbound() + k - 1) *= f(first + m.csparse_id(2, k) - 1) * f(first + m.csparse_id(3, k) - 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Traits.

// A result's slot that holds the missing-value code (or nothing finite) is left as it is.
bool value(double x, double mvi) { return x != mvi && std::isfinite(x); }

// The traits' records in the likelihood (a response present, a weight above 0) and their fixed
// equations that are not aliased (a positive variance in Ci), those of the missing responses'
// own "mv" equations left out as their records are.
void counts(iteration_seam::iteration_args& a, double mvi, std::vector<int64_t>& present, std::vector<int64_t>& rank) {
  work_arrays::work_s& w = a.work;
  const lumexa::Scales& sc = w.keep.scales;
  const class_model::model& m = *a.rs.mres;
  const inter_arrays::inter_s& t = a.inter;
  const std::size_t d = sc.traits.size();
  present.assign(d, 0);
  rank.assign(d, 0);
  const int64_t wloc = w.ictl(ctl::kWeights);
  const lumexa::OwnedArray1<double>& ainv = a.known.ainv;
  const lumexa::View1<double> words = work_arrays::reals(w);
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = work_arrays::response_word(w, r, words.ubound());
    if (p == 0 || !value(words(p), mvi) || work_arrays::response_absent(w, r)) continue;
    const int64_t at = wloc + r - 1;
    if (wloc > 0 && ainv.allocated() && at <= ainv.ubound() && !(ainv(at) > 0.0)) continue;
    ++present[static_cast<std::size_t>(r - 1) % d];
  }
  for (int32_t f = 1; f <= t.nfact && f <= t.equations.rows(); ++f) {
    const int32_t type = std::abs(t.equations(f, 3));
    if ((type != 1 && type != 3) || f == w.mvmeth) continue;
    for (int32_t e = t.equations(f, 1); e >= 1 && e <= t.equations(f, 2); ++e) {
      const int32_t trait = static_cast<std::size_t>(e) < sc.equation_trait.size() ? sc.equation_trait[e] : 0;
      if (trait > 0 && m.vsoln.allocated() && e <= m.vsoln.ubound() && m.vsoln(e) > 0.0)
        ++rank[static_cast<std::size_t>(trait - 1)];
    }
  }
}

// The variance parameters and what is formed from them.
void parameters(iteration_seam::iteration_args& a, double mvi) {
  class_model::model& m = *a.rs.mres;
  const lumexa::Scales& sc = a.work.keep.scales;
  const int32_t nfactp = a.inter.nfactp;
  for (int64_t k = 1; k <= m.vparameters.size(); ++k)
    if (value(m.vparameters(k), mvi)) m.vparameters(k) *= sc.of_parameter(k);
  for (int64_t k = 1; k <= m.nextvp.size(); ++k)
    if (value(m.nextvp(k), mvi)) m.nextvp(k) *= sc.of_parameter(k);
  // The trace: log-likelihood, sigma2, df and step, then the parameters from nfrstg on.
  for (int64_t i = 5; i <= m.trace.rows(); ++i)
    for (int64_t j = 1; j <= m.trace.cols(); ++j) m.trace(i, j) *= sc.of_parameter(a.var.nfrstg + i - 5);
  // Scores: entries 1..n - nfactp are the parameters nfactp + 1..n.
  for (int64_t i = 1; i <= m.score.size(); ++i)
    if (std::isfinite(m.score(i))) m.score(i) /= sc.of_parameter(nfactp + i);
  // The inverse AI matrix, packed, one row per working variable: the term-level placeholders that
  // hold a value come first (their factors are 1), then every parameter from nfactp + 1 on.
  int32_t lead = 0;
  for (int32_t k = 1; k <= nfactp && k <= m.vparameters.size(); ++k)
    lead += m.vparameters(k) != 0.0 && m.vparameters(k) != mvi ? 1 : 0;
  auto parameter_of = [&](int64_t i) { return i <= lead ? int64_t{0} : nfactp + i - lead; };
  const int64_t nwv = m.nwv;
  if (nwv >= 1 && m.ai.size() >= nwv * (nwv + 1) / 2 && lead + a.var.ngamma - nfactp == nwv)
    for (int64_t j = 1; j <= nwv; ++j)
      for (int64_t i = 1; i <= j; ++i)
        m.ai(lumexa::packed_index(i, j)) *= sc.of_parameter(parameter_of(i)) * sc.of_parameter(parameter_of(j));
}

// The solutions, their variances, log|C| and what is formed from Ci.
void equations(iteration_seam::iteration_args& a) {
  class_model::model& m = *a.rs.mres;
  const lumexa::Scales& sc = a.work.keep.scales;
  // log|C| over the equations that are not aliased: C = E^-1 C_fit E^-1, E the equations' scales.
  for (int64_t e = 1; e <= m.vsoln.size(); ++e)
    if (m.vsoln(e) > 0.0) m.det -= 2.0 * std::log(sc.of_equation(e));
  effects_by(a.inter, m, [&](int64_t e) { return sc.of_equation(e); });
}

// The records' results: residuals with their outlier statistics, the linear predictors and the
// variances of the fitted values, and the working variables.
void records(iteration_seam::iteration_args& a, double mvi) {
  class_model::model& m = *a.rs.mres;
  work_arrays::work_s& w = a.work;
  const lumexa::Scales& sc = w.keep.scales;
  const std::size_t d = sc.traits.size();
  auto of_row = [&](int64_t r) { return r >= 1 ? sc.traits[static_cast<std::size_t>(r - 1) % d] : 1.0; };
  for (int64_t r = 1; r <= m.resid.rows(); ++r) {
    const double c = of_row(r);
    if (value(m.resid(r, 1), mvi)) m.resid(r, 1) *= c;
    // R^-1 e and its variance.
    if (m.resid.cols() >= 3) {
      m.resid(r, 2) /= c;
      m.resid(r, 3) /= c * c;
    }
  }
  for (int64_t r = 1; r <= m.linear_prd.size(); ++r)
    if (value(m.linear_prd(r), mvi)) m.linear_prd(r) *= of_row(r);
  for (int64_t r = 1; r <= m.hat.size(); ++r)
    if (value(m.hat(r), mvi)) m.hat(r) *= of_row(r) * of_row(r);
  // Working variables dV/dtheta_k P y of record r: c_t over the parameter's factor.
  working_var_type::working_var& s = a.store;
  for (int32_t i = 1; i <= s.nused && i <= working_var_type::wvt_size(s); ++i)
    s.val(i) *= of_row(s.row(i)) / sc.of_parameter(a.inter.nfactp + s.col(i));
}

// ---------------------------------------------------------------------------------------------
// Distances.

using error_handler_type::add;
using error_handler_type::Msg;

std::string shown(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", x);
  return b;
}

constexpr double kNotAvailable = std::numeric_limits<double>::quiet_NaN();
// How closely a user-scale value must give back the internal one to count as holding it.
constexpr double kRoundTrip = 1e-8;

// ---------------------------------------------------------------------------------------------
// Distances.

struct Mapped {
  double user = 0.0;
  double jacobian = kNotAvailable;  // d internal / d user
  bool held = true;                 // the user's scale holds the value
};

Mapped distance_value(const lumexa::DistanceParameter& p, double h, double internal) {
  // No correlation at all is none in any unit.
  if (p.power != 0 && !(internal > 0.0)) return {internal, kNotAvailable, true};
  Mapped v;
  v.user = distance_scales::to_user(p, h, internal);
  const double back = distance_scales::to_internal(p, h, v.user);
  if (p.power == 0)
    v.held = std::isfinite(v.user) && std::fabs(back - internal) <= kRoundTrip * std::fabs(internal);
  else
    v.held = v.user > 0.0 && std::isfinite(v.user) &&
             std::fabs(std::log(back) - std::log(internal)) <= kRoundTrip * std::fabs(std::log(internal));
  if (v.held) v.jacobian = distance_scales::jacobian(p, h, internal, v.user);
  return v;
}

void not_held(error_handler_type::error_handler& err, const var_arrays::var_s& var, const lumexa::DistanceParameter& p,
              double h, double internal, double user) {
  const std::string name = p.k <= var.vparameters.size() ? var.vparameters(p.k).trimmed_string() : std::to_string(p.k);
  const std::string spacing = "the layout's median spacing between nearest neighbours, " + shown(h);
  std::string text;
  if (p.power == 0) {
    text = name + " cannot be represented in the units of the positions: it is " + shown(internal) +
           " times " + spacing + ", and is returned as " + shown(user);
  } else {
    text = name + " cannot be represented in the units of the positions: its correlation at distance 1 is exp(" +
           shown(std::log(internal) / std::pow(h, p.power)) + "), returned as " + shown(user) +
           "; at " + spacing + ", the correlation is " + shown(internal);
  }
  add(err, Msg(text).type(error_handler_type::kWarning));
}

// The number of every parameter's working variable in the AI matrix returned (0: none), as the
// last iteration numbered them (from the values returned, those it was formed at) less the scale
// placeholder it took out; empty when that numbering does not give the matrix's order.
std::vector<int32_t> working_variables(const var_arrays::var_s& var, const work_arrays::work_s& work,
                                       const class_model::model& m, double missing) {
  const int32_t np = var.ngamma;
  if (np < 1 || m.vparameters.size() < np || var.tgamma.size() < np || var.gmcstr.size() < np) return {};
  std::vector<int32_t> con(var.gmcstr.data(), var.gmcstr.data() + np), wv(static_cast<std::size_t>(np)),
      param(static_cast<std::size_t>(np));
  const lumexa::View1<const double> values(m.vparameters.data(), np);
  const int32_t nfactp = var.nfrstg - 1;
  const int32_t s1 = var.nsect >= 1 ? section(var.nrsect, 1).scale_param() : 0;
  const int32_t scale = ai_iteration::scale_parameter(var.nsect, s1, nfactp, lumexa::View1<const int32_t>(var.tgamma.data(), np),
                                                      values, lumexa::View1<int32_t>(con.data(), np));
  int32_t nwv = ai_iteration::number_working_variables(np, values, missing, nfactp, scale,
                                                       lumexa::View1<int32_t>(wv.data(), np),
                                                       lumexa::View1<int32_t>(param.data(), np));
  const int64_t removed = work.ictl.allocated() && work.ictl.size() >= ctl::kRemovedScale ? work.ictl(ctl::kRemovedScale) : 0;
  if (removed > 0) {
    for (int32_t& w : wv)
      if (w == removed)
        w = 0;
      else if (w > removed)
        --w;
    --nwv;
  }
  if (nwv != m.nwv) return {};
  return wv;
}

void map_distances(iteration_seam::iteration_args& a) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  const lumexa::Scales& scales = a.work.keep.scales;
  const var_arrays::var_s& var = a.var;
  reml_struct::reml_s& rs = a.rs;
  class_model::model& m = *rs.mres;
  const double missing = rs.data != nullptr ? rs.data->mvi : 0.0;
  const std::vector<int32_t> wv = working_variables(var, a.work, m, missing);
  const int64_t nwv = m.nwv;
  for (const lumexa::DistanceScale& s : scales.distances)
    for (const lumexa::DistanceParameter& p : s.parameters) {
      const int32_t k = p.k;
      if (s.h == 1.0 || k < 1 || k > m.vparameters.size()) continue;
      const double internal = m.vparameters(k);
      const Mapped v = distance_value(p, s.h, internal);
      m.vparameters(k) = v.user;
      if (k <= m.nextvp.size()) m.nextvp(k) = distance_value(p, s.h, m.nextvp(k)).user;
      const int64_t row = 5 + k - var.nfrstg;
      if (m.trace.allocated() && k >= var.nfrstg && row <= m.trace.rows())
        for (int64_t c = 1; c <= m.trace.cols(); ++c) m.trace(row, c) = distance_value(p, s.h, m.trace(row, c)).user;
      // The derivatives were formed where the last likelihood was taken, the values returned.
      const double J = v.jacobian;
      // Scores and working variables are numbered from the first variance parameter.
      const int64_t q = int64_t{k} - var.nfrstg + 1;
      if (m.score.allocated() && q >= 1 && q <= m.score.size()) m.score(q) *= J;
      // The AI matrix returned is its inverse: the parameters' covariance, moved by d user / d internal.
      const int64_t w = static_cast<std::size_t>(k) <= wv.size() ? wv[static_cast<std::size_t>(k - 1)] : 0;
      if (w >= 1 && w <= nwv && m.ai.size() >= nwv * (nwv + 1) / 2)
        for (int64_t j = 1; j <= nwv; ++j) m.ai(lumexa::packed_index(w, j)) /= j == w ? J * J : J;
      working_var_type::working_var& st = a.store;
      for (int32_t i = 1; i <= st.nused && i <= working_var_type::wvt_size(st); ++i)
        if (st.col(i) == q) st.val(i) *= J;
      if (!v.held) not_held(err, var, p, s.h, internal, v.user);
    }
}

// ---------------------------------------------------------------------------------------------
// Covariates.

// The working variables' parameters (AI order): as the iteration numbers them.
std::vector<int32_t> parameters_of_ai(const iteration_seam::iteration_args& a, const class_model::model& m) {
  const var_arrays::var_s& v = a.var;
  const int32_t n = v.ngamma;
  if (n < 1 || m.vparameters.size() < n || v.tgamma.size() < n) return {};
  const double mvi = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
  std::vector<int32_t> codes(static_cast<std::size_t>(n), 0), wv_of(codes.size(), 0), param_of(codes.size(), 0);
  const lumexa::View1<const double> values(m.vparameters.data(), n);
  const int32_t scale = ai_iteration::scale_parameter(
      v.nsect, v.nsect >= 1 ? v.nrsect(2, 1) : 0, a.inter.nfactp, lumexa::View1<const int32_t>(v.tgamma.data(), n),
      values, lumexa::View1<int32_t>(codes.data(), n));
  const int32_t nwv = ai_iteration::number_working_variables(n, values, mvi, a.inter.nfactp, scale,
                                                             lumexa::View1<int32_t>(wv_of.data(), n),
                                                             lumexa::View1<int32_t>(param_of.data(), n));
  if (nwv != m.nwv) return {};
  param_of.resize(static_cast<std::size_t>(nwv));
  return param_of;
}

void parameters_back(const iteration_seam::iteration_args& a, const lumexa::Covariates& cov, class_model::model& m) {
  const int32_t n = static_cast<int32_t>(cov.parameter.size()) - 1;
  if (n < 1) return;
  const int32_t first = m.nfrstg;
  const int32_t lead = a.inter.nfactp;
  for (int32_t k = 1; k <= n; ++k) {
    const double f = cov.of_parameter(k);
    if (f == 1.0) continue;
    if (k <= m.vparameters.size()) m.vparameters(k) *= f;
    if (m.nextvp.allocated() && k <= m.nextvp.ubound() && k >= m.nextvp.lbound()) m.nextvp(k) *= f;
    // Scores are by the parameter: d/d(f g) = (1/f) d/dg.
    const int64_t at = m.score.allocated() ? m.score.lbound() + (k - lead) - 1 : 0;
    if (k > lead && m.score.allocated() && at <= m.score.ubound()) m.score(at) /= f;
    if (m.trace.allocated() && k >= first && 5 + k - first <= m.trace.rows())
      for (int64_t c = 1; c <= m.trace.cols(); ++c) m.trace(5 + k - first, c) *= f;
  }
  // The inverse AI matrix, packed by columns over the working variables: K A^-1 K.
  const std::vector<int32_t> param_of = parameters_of_ai(a, m);
  const int64_t nwv = static_cast<int64_t>(param_of.size());
  if (nwv >= 1 && m.ai.allocated() && m.ai.size() >= nwv * (nwv + 1) / 2) {
    for (int64_t j = 1; j <= nwv; ++j)
      for (int64_t i = 1; i <= j; ++i)
        m.ai(m.ai.lbound() + i + j * (j - 1) / 2 - 1) *=
            cov.of_parameter(param_of[static_cast<std::size_t>(i - 1)]) * cov.of_parameter(param_of[static_cast<std::size_t>(j - 1)]);
  }
  // The approximate variances of the parameters (row k: parameter column 1 counted from the first
  // handed out, its variance component in column 3).
  if (m.appstvar.allocated() && m.appstvar.cols() >= 3)
    for (int64_t r = 1; r <= m.appstvar.rows(); ++r) {
      const double p = m.appstvar(r, 1);
      if (p >= 1.0) m.appstvar(r, 3) *= cov.of_parameter(static_cast<int64_t>(p) + first - 1);
    }
}

// The effects and what goes with them: an effect on a column divided by s is s times the user's
// (s a power of two, so 1 / s is exact).
void effects_back(const iteration_seam::iteration_args& a, const lumexa::Covariates& cov, class_model::model& m) {
  effects_by(a.inter, m, [&](int64_t e) { return 1.0 / cov.of_equation(e); });
}

// REML of the user's columns: log|X'V^-1 X| moves by twice the log of each fixed column's scale, and
// log|C| by that of every scaled equation's, singular equations aside.
void likelihood_back(const lumexa::Covariates& cov, class_model::model& m) {
  double fixed = 0.0, all = 0.0;
  for (const lumexa::CovariateTerm& c : cov.terms) {
    const int32_t used = c.position >= 1 && m.noeff.allocated() && c.position <= m.noeff.ubound() ? m.noeff(c.position) : 0;
    const double d = static_cast<double>(used) * std::log(c.scale);
    all += d;
    if (!c.random) fixed += d;
  }
  if (m.loglik != 0.0) m.loglik -= fixed;
  m.det += 2.0 * all;
  if (m.trace.allocated() && m.trace.rows() >= 1)
    for (int64_t c = 1; c <= m.trace.cols(); ++c)
      if (m.trace(1, c) != 0.0) m.trace(1, c) -= fixed;
}

void covariates_back(iteration_seam::iteration_args& a, const lumexa::Covariates& cov) {
  if (!cov.any() || a.rs.mres == nullptr) return;
  class_model::model& m = *a.rs.mres;
  likelihood_back(cov, m);
  effects_back(a, cov, m);
  parameters_back(a, cov, m);
}

}  // namespace

double loglik_shift(const std::vector<double>& scales, const std::vector<int64_t>& present,
                    const std::vector<int64_t>& rank) {
  double shift = 0.0;
  for (std::size_t t = 0; t < scales.size() && t < present.size() && t < rank.size(); ++t)
    shift += static_cast<double>(present[t] - rank[t]) * std::log(scales[t]);
  return shift;
}

void restore_rows(iteration_seam::iteration_args& a) {
  work_arrays::work_s& w = a.work;
  const lumexa::Scales& sc = w.keep.scales;
  if (sc.traits_scaled()) {
    const double mvi = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
    const std::size_t d = sc.traits.size();
    const lumexa::View1<double> words = work_arrays::reals(w);
    for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
      const int64_t p = work_arrays::response_word(w, r, words.ubound());
      if (p != 0 && value(words(p), mvi) && !work_arrays::response_absent(w, r))
        words(p) *= sc.traits[static_cast<std::size_t>(r - 1) % d];
    }
  }
  restore_covariate_rows(w, sc.covariates);
}

void restore_covariate_rows(work_arrays::work_s& w, const lumexa::Covariates& cov) {
  if (!cov.any()) return;
  const covariate_scales::Design d = covariate_scales::design_of(w);
  for (int64_t p = 1; p <= d.entries; ++p) {
    const int32_t e = d.codes.get(p);
    if (e >= 2) d.values(p) *= cov.of_equation(e);
  }
}
void map_back(iteration_seam::iteration_args& a) {
  lumexa::Scales& sc = a.work.keep.scales;
  if (sc.mapped || a.rs.mres == nullptr) return;
  sc.mapped = true;
  if (sc.traits_scaled()) {
    class_model::model& m = *a.rs.mres;
    const double mvi = a.rs.data != nullptr ? a.rs.data->mvi : 0.0;
    std::vector<int64_t> present, rank;
    counts(a, mvi, present, rank);
    const double shift = loglik_shift(sc.traits, present, rank);
    m.loglik -= shift;
    for (int64_t j = 1; m.trace.rows() >= 1 && j <= m.trace.cols(); ++j) m.trace(1, j) -= shift;
    parameters(a, mvi);
    equations(a);
    records(a, mvi);
  }
  if (!sc.distances.empty()) map_distances(a);
  covariates_back(a, sc.covariates);
}

}  // namespace scales_back
