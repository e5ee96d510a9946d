#include "engine/fit/scales_back.h"

#include <cmath>
#include <vector>

#include "engine/fit/ai_iteration.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"

namespace scales {

namespace {

// ---- Covariates -------------------------------------------------------------------------------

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

void parameters_back(const iteration_seam::iteration_args& a, const Covariates& cov, class_model::model& m) {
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

// The effects and what goes with them: an effect on a column divided by s is s times the user's.
void effects_back(const iteration_seam::iteration_args& a, const Covariates& cov, class_model::model& m) {
  const inter_arrays::inter_s& t = a.inter;
  for (const CovariateTerm& c : cov.terms) {
    const double s = c.scale;
    for (int32_t e = c.first; e <= c.last; ++e) {
      if (m.soln.allocated() && e <= m.soln.rows()) {
        m.soln(e, 1) /= s;
        // The outlier statistics of random effects: G^-1 u and its variance.
        if (m.soln.cols() >= 3) {
          m.soln(e, 2) *= s;
          m.soln(e, 3) *= s * s;
        }
      }
      if (m.vsoln.allocated() && e <= m.vsoln.ubound() && e >= m.vsoln.lbound()) m.vsoln(e) /= s * s;
      if (m.draw.allocated() && e <= m.draw.ubound() && e >= m.draw.lbound()) m.draw(e) /= s;
    }
  }
  // The fixed block of the inverse handed out: element (r, c) is that of equations r + 1, c + 1.
  if (m.cfixed.allocated() && m.cfixed.size() > 0) {
    int64_t k = m.cfixed.lbound();
    for (int64_t r = 1; k <= m.cfixed.ubound(); ++r)
      for (int64_t c = 1; c <= r && k <= m.cfixed.ubound(); ++c, ++k)
        m.cfixed(k) /= cov.of_equation(r + 1) * cov.of_equation(c + 1);
  }
  // Elements of the inverse asked for by term: (term-table index, row and column within the term).
  if (m.csparse_val.allocated() && m.csparse_id.allocated() && m.csparse_id.rows() >= 3)
    for (int64_t k = 1; k <= m.csparse_id.cols() && k <= m.csparse_val.size(); ++k) {
      const int32_t f = m.csparse_id(1, k);
      int32_t p = 1;
      while (p <= t.nfactp && t.neword(p) != f) ++p;
      if (p > t.nfactp) continue;
      int64_t first = 2;
      if (p == 1) {
        first = int64_t{t.neqd} + 1;
      } else {
        for (int32_t q = 1; q < p; ++q) first += t.flevp(q);
      }
      m.csparse_val(m.csparse_val.lbound() + k - 1) /=
          cov.of_equation(first + m.csparse_id(2, k) - 1) * cov.of_equation(first + m.csparse_id(3, k) - 1);
    }
}

// REML of the user's columns: log|X'V^-1 X| moves by twice the log of each fixed column's scale, and
// log|C| by that of every scaled equation's, singular equations aside.
void likelihood_back(const Covariates& cov, class_model::model& m) {
  double fixed = 0.0, all = 0.0;
  for (const CovariateTerm& c : cov.terms) {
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

void covariates_back(iteration_seam::iteration_args& a, const Covariates& cov) {
  if (!cov.any() || a.rs.mres == nullptr) return;
  class_model::model& m = *a.rs.mres;
  likelihood_back(cov, m);
  effects_back(a, cov, m);
  parameters_back(a, cov, m);
}

// ---- end of covariates ------------------------------------------------------------------------

}  // namespace

// ---- Covariates -------------------------------------------------------------------------------
void restore_covariate_rows(work_arrays::work_s& w, const Covariates& cov) {
  if (!cov.any() || !w.wspace.allocated() || w.kyxz < 0 || w.lyxz < 0 ||
      w.kyxz + int64_t{w.lyxz} > w.wspace.size())
    return;
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  if (w.kdcopy + int64_t{w.lyxz} > lower.size()) return;
  const lumexa::View1<double> values(w.wspace.data() + w.kyxz, w.lyxz);
  const lumexa::IntView1 codes = lower.shifted(w.kdcopy);
  for (int64_t p = 1; p <= w.lyxz; ++p) {
    const int32_t e = codes.get(p);
    if (e >= 2) values(p) *= cov.of_equation(e);
  }
}
// ---- end of covariates ------------------------------------------------------------------------

void map_back(iteration_seam::iteration_args& a, const Scales& sc) {
  covariates_back(a, sc.covariates);
}

}  // namespace scales
