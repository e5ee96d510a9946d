/*
 * Writes one aov row per reported fixed term, walking the terms from last to first. Each row holds
 * the term id, df, the denominator df and lambda from the Kenward-Roger pair, F-inc scaled by
 * lambda, F-con and its marginality code when typeiii is positive, and an upper-tail probability
 * from fish. Values that a branch does not set carry over from the previous term.
 */
#include "engine/inference/wald_table.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

// Last: R's standalone mathematics header defines macros over common names.
#define MATHLIB_STANDALONE
#include <Rmath.h>

namespace inference {

namespace {

constexpr const char* kRoutine = "TVK_WORK:AOVTBL";

// Bounds-checked read: `otherwise` for an unallocated array or an index outside it.
template <class T>
T entry(const lumexa::OwnedArray1<T>& v, int64_t i, T otherwise = T()) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : otherwise;
}

double work_entry(const lumexa::OwnedArray2<double>& m, int64_t i, int64_t j) {
  return m.allocated() && i >= 1 && i <= m.rows() && j >= 1 && j <= m.cols() ? m(i, j) : 0.0;
}

}  // namespace

double fish(double f, double df1, double df2) {
  if (!(f > 0.0) || !(df1 > 0.0) || !(df2 > 0.0)) return 1.0;
  return pf(f, df1, df2, 1, 0);
}

void aovtbl(reml_struct::reml_s& rs, const inter_arrays::inter_s& inter, const var_arrays::var_s& var,
            const known_arrays::known_s& known, const work_arrays::work_s& work, int64_t kr_start) {
  using error_handler_type::add;
  using error_handler_type::Msg;
  class_model::model& m = *rs.mres;
  const options::control& c = *rs.control;
  const double mvi = rs.data != nullptr ? rs.data->mvi : 0.0;

  // With neither traits nor sections s is 1, so F-con below becomes lambda sigma2 cs; otherwise s
  // = sigma2 and F-con is lambda cs.
  const double s = inter.ntrait + var.nsect < 1 ? 1.0 : m.sigma2;
  if (!m.yssqu.allocated()) {
    add(rs.context().einfo, Msg("YSSQU is not allocated").type(error_handler_type::kFatal).routine(kRoutine));
    return;
  }
  // With fewer than 7 columns no row is written.
  const int64_t rows = m.aov.allocated() && m.aov.cols() >= 7 ? m.aov.rows() : 0;

  int64_t r = 1;
  // e is the last equation of term i, counted down from neq by each term's levels. Empty terms
  // leave e unchanged, and a term is reported only while e lies within the first neqd equations.
  int64_t e = inter.neq;
  double nu = mvi, lambda = 1.0, fprob = 0.0, fcon = 0.0, code = 0.0;
  int64_t ddf = 0;
  for (int32_t i = inter.nfactp; i >= 1; --i) {
    const int32_t ni = entry(inter.flevp, i);
    if (ni == 0) continue;
    const int32_t sub = entry(inter.submds, i);
    const int32_t df = entry(m.noeff, i);
    const bool reported = entry(var.tyfact, i) == 0 && (sub <= 0 || sub == inter.hidlim) && df > 0 && e <= inter.neqd;
    // Once r passes the table's rows, the remaining terms are only counted off.
    if (!reported || r > rows) {
      e -= ni;
      continue;
    }
    if (c.kenwrd > 0) {
      const int64_t wl = kr_start + 2 * static_cast<int64_t>(i) - 2;
      const bool have = kr_start >= 1 && wl >= known.ainv.lbound() && wl + 1 <= known.ainv.ubound();
      const double nu_i = have ? known.ainv(wl + 1) : std::nan("");
      // A pair outside ainv leaves nu NaN, which fails nu > 0. With nedf = 20, nu_i = 12.4 gives
      // nu 12.4 and ddf 12; nu_i = 30 gives 20 for both.
      nu = std::isnan(nu_i) ? nu_i : std::min(nu_i, static_cast<double>(m.nedf));
      if (nu > 0.0) {
        lambda = known.ainv(wl);
        ddf = std::min(static_cast<int64_t>(nu + 0.5), static_cast<int64_t>(m.nedf));
      } else {
        lambda = 1.0;
        ddf = 0;
        nu = mvi;
        fprob = mvi;
      }
    }
    const double finc = lambda * work_entry(work.waov, i, 2);
    double statistic = finc;
    bool probability = true;
    if (c.typeiii > 0) {
      code = 0.0;
      fcon = mvi;
      if (c.kenwrd > 0) fprob = mvi;
      // typeiii below nfactp is fatal; the term is still written, with no new probability.
      if (c.typeiii < inter.nfactp) {
        add(rs.context().einfo, Msg("TYPEIII < NFACTP, TYPEIII = " + std::to_string(c.typeiii) +
                       ", NFACTP = " + std::to_string(inter.nfactp))
                       .type(error_handler_type::kFatal)
                       .routine(kRoutine));
        probability = false;
      } else {
        const double cs = work_entry(work.waov, i, 1);
        if (cs > 0.0) {
          fcon = lambda * m.sigma2 * cs / s;
          const int32_t t = entry(inter.neword, i);
          // The intercept (and the trait factor) keep their code to themselves: aliased with
          // every main effect, their test always leaves those out, and a level of 32 + c says
          // nothing of their place in the model. This term table keeps the kind in code 1.
          const bool hidden_code =
              t >= 1 && t <= inter.inter.cols() && inter_arrays::term(inter, t).is(factor_kind::kIntercept);
          if (!hidden_code) code = entry(work.kfixt, i);
        }
        // A cs of 0 or less becomes the statistic itself; fish gives 1 for it, so F-prob is 0 when
        // ddf > 0.
        statistic = cs > 0.0 ? fcon : cs;
      }
    }
    if (probability) {
      // ddf is set only when kenwrd > 0, so without it no probability is formed and column 7 keeps
      // 0. The tail uses the unrounded nu.
      if (ddf > 0) {
        fprob = 1.0 - fish(statistic, static_cast<double>(df), nu);
      } else if (c.kenwrd > 0) {
        fprob = mvi;
      }
    }
    // The term's position in the term table, counted past the response columns.
    m.aov(r, 1) = static_cast<double>(entry(inter.neword, i) - inter.nresp);
    m.aov(r, 2) = df;
    m.aov(r, 3) = nu;
    m.aov(r, 4) = finc;
    m.aov(r, 5) = fcon;
    m.aov(r, 6) = code;
    m.aov(r, 7) = fprob;
    ++r;
    e -= ni;
  }
}

}  // namespace inference
