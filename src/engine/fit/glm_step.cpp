#include "engine/fit/glm_step.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/glm_families.h"
#include "engine/fit/glm_ordinal.h"
#include "engine/fit/glm_setup.h"
#include "engine/model/data_record.h"
#include "engine/model/diagnostic_output.h"
#include "engine/model/error_handler.h"
#include "engine/model/fit_bundle.h"
#include "engine/model/fortran_format.h"
#include "engine/model/missing_value.h"
#include "engine/model/model_record.h"
#include "engine/model/residual_record.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace glm {

namespace {

using error_handler_type::add;
using error_handler_type::einfo;
using error_handler_type::Msg;


std::string fixed3(double v) {
  const std::string t = lumexa::fortran::edit_f(v, 40, 3);
  const auto b = t.find_first_not_of(' ');
  return b == std::string::npos ? t : t.substr(b);
}

std::string num(int64_t v) { return std::to_string(v); }

void fatal(const std::string& text) {
  add(einfo, Msg(text).type(error_handler_type::kError).fatal(true).routine("AIGLMM"));
}

// Outside the GLM step the design takes the offset off the response and the linear predictors put
// it back record by record, which holds only while a record is a data row.
bool offset_fits(const iteration_seam::iteration_args& a) {
  if (a.work.koffs < 1 || a.inter.ntrait <= 1) return true;
  fatal("An offset is not available in fits of more than one trait in this version of the engine");
  return false;
}

// The design store of the fit: values from word kyxz + 1, equations from integer kdcopy + 1 of the
// lower view, 0-based row starts at integer key + r.
struct Design {
  double* values = nullptr;
  lumexa::IntView1 codes;
  lumexa::IntView1 starts;
  int64_t entries = 0;
  int32_t records = 0;

  bool bind(work_arrays::work_s& w) {
    if (!w.wspace.allocated() || w.kyxz < 0 || w.lyxz < 0 || w.kyxz + static_cast<int64_t>(w.lyxz) > w.wspace.size())
      return false;
    const lumexa::IntView1 lower = work_arrays::lower_ints(w);
    if (w.kdcopy + static_cast<int64_t>(w.lyxz) > lower.size() || w.key + w.nrow_yxz > lower.size()) return false;
    values = w.wspace.data() + w.kyxz;
    codes = lower.shifted(w.kdcopy);
    starts = lower.shifted(w.key);
    entries = w.lyxz;
    records = w.nrow_yxz;
    return true;
  }
  // 0-based position of record r's response, -1 when outside the store.
  int64_t start(int32_t r) const {
    if (r < 1 || r > records) return -1;
    const int64_t s = starts.get(r);
    return s >= 0 && s + 1 <= entries ? s : -1;
  }
  // x'b of the record whose response sits at 0-based position s.
  double xb(int64_t s, const double* soln, int32_t neq) const {
    double sum = 0.0;
    int32_t prev = codes.get(s + 1);
    for (int64_t p = s + 2; p <= entries; ++p) {
      const int32_t c = codes.get(p);
      if (c <= prev) break;
      prev = c;
      if (c <= neq) sum += values[p - 1] * soln[c - 1];
    }
    return sum;
  }
};

double column_mean(const class_data::data& d, int32_t col, bool& any) {
  double sum = 0.0;
  int64_t n = 0;
  for (int32_t i = 1; i <= d.nrow; ++i) {
    const double v = class_data::element(d, i, col);
    if (v == d.mvi) continue;
    sum += v;
    ++n;
  }
  any = n > 0;
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace


bool check_codes(iteration_seam::iteration_args& a) {
  const work_arrays::work_s& w = a.work;
  const class_residual::residual* res = a.rs.residual;
  if (res == nullptr || res->family.size() < 1) return offset_fits(a);
  const int64_t n = std::min<int64_t>(res->family.size(), 2);
  for (int64_t c = 1; c <= n; ++c) {
    const auto& f = res->family(c);
    if (w.kfam[c - 1] == -1 && !(f.distribution.trimmed() == "log.normal")) {
      fatal("Unknown GLM family: " + std::string(f.distribution.trimmed()));
      return false;
    }
    if (w.klnk[c - 1] == -1) {
      fatal("Unknown GLM link: " + std::string(f.link.trimmed()));
      return false;
    }
  }
  // Its code would leave no GLM step, so the fit would quietly treat the data as gaussian.
  if (w.kfam[0] == -1 || (n >= 2 && w.kfam[1] == -1)) {
    fatal("The log.normal family is not available in this version of the engine");
    return false;
  }
  const bool glm = w.kfam[0] * w.klnk[0] > 1 || (n >= 2 && w.kfam[1] * w.klnk[1] > 1);
  if (!glm) return offset_fits(a);
  if (w.kfam[0] == kMultinomial) return ordinal_codes_ok(a);
  if (a.inter.ntrait > 1 || n >= 2) {
    fatal("GLM fits of more than one response value per record are not available in this version of the engine");
    return false;
  }
  if (a.rs.data == nullptr || w.nrow_yxz != a.rs.data->nrow) {
    fatal("GLM fits need one design record per data row");
    return false;
  }
  if (a.known.locwts < 1 || !a.known.ainv.allocated() ||
      static_cast<int64_t>(a.known.locwts) + w.nrow_yxz - 1 > a.known.ainv.ubound()) {
    fatal("The GLM weights have no place in the known store");
    return false;
  }
  return true;
}

int32_t aiglmm(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab) {
  work_arrays::work_s& w = a.work;
  if (w.kfam[0] == kMultinomial) return ordinal_step(a, it, debug, tab);
  if (a.rs.data == nullptr || a.rs.residual == nullptr || a.rs.residual->family.size() < 1 ||
      a.known.locwts < 1 || !a.known.ainv.allocated() ||
      static_cast<int64_t>(a.known.locwts) + w.nrow_yxz - 1 > a.known.ainv.ubound()) {
    fatal("The GLM step cannot read the design records");
    return 0;
  }
  class_model::model& m = *a.rs.mres;
  const class_data::data& d = *a.rs.data;
  const class_family::family& fam = a.rs.residual->family(1);
  const int32_t family = w.kfam[0];
  const int32_t ycol = w.kplusn.allocated() && w.kplusn.size() >= 1 ? w.kplusn(1) : 0;
  const int32_t wcol = w.kwtdc;
  const int32_t ocol = w.koffs;
  // With binomial totals the totals take the weight column; prior weights then multiply them, as
  // glm combines weights with cbind() responses.
  const std::string prior_name(m.wt_col.trimmed());
  const int32_t pcol = prior_name.empty() ? 0 : class_data::which_data_col(*a.rs.data, prior_name);
  const bool prior_apart = pcol > 0 && pcol != wcol;
  Design design;
  if (ycol < 1 || ycol > d.ncol || !design.bind(w)) {
    fatal("The GLM step cannot read the design records");
    return 0;
  }
  const double mvi = d.mvi;
  const int32_t nrec = w.nrow_yxz;
  const int32_t neq = a.inter.neq;
  lumexa::View2<double> A(&a.known.ainv(a.known.locwts), 1, nrec);
  const double gfac[2] = {1.0, 1.0};

  if (it == 1) {
    tab.counts = false;
    bool any = false;
    const double wmean = wcol > 0 ? column_mean(d, wcol, any) : 1.0;
    const double ymean = column_mean(d, ycol, any);
    InitqlArgs in;
    in.family = family;
    in.link = w.klnk[0];
    in.weight_col = wcol;
    in.start_mean = ymean;
    in.weight_mean = wcol > 0 && wmean > 0.0 ? wmean : 1.0;
    in.trait = 1;
    // A dispersion the user did not give arrives as 0: the weights are then left unscaled.
    in.overdispersion = w.disp1 > 0.0 ? w.disp1 : 1.0;
    in.phi = std::isfinite(fam.phi) ? fam.phi : 0.0;
    if (family == kPoisson) glmmcm::ybmin = (ymean < 0.009999999776482582 ? 0.10000000149011612 : ymean) / nrec;
    initql(in);
    w.klnk[0] = in.link;
    tab.eta0 = in.eta0;
    tab.od = in.overdispersion;
    tab.phi = in.phi;
    tab.counts = in.counts;
    add(einfo, Msg("The LogL value is unsuitable for comparing GLM models").type(error_handler_type::kNotice));
  }
  const int32_t link = w.klnk[0];
  const double* soln = m.soln.allocated() ? m.soln.data() : nullptr;

  int32_t invalid = 0;
  m.deviance = 0.0;
  std::vector<double> etas(static_cast<std::size_t>(nrec), 0.0);
  for (bool restart = true; restart;) {
    restart = false;
    glmmcm::reset_bounds();
    invalid = 0;
    double dev = 0.0;
    for (int32_t r = 1; r <= nrec && !restart; ++r) {
      glmmcm::ir = r;
      const int64_t s = design.start(r);
      if (s < 0) {
        fatal("The GLM step cannot read the design records");
        return 0;
      }
      const double y = class_data::element(d, r, ycol);
      double wt = 1.0;
      bool total_missing = false;
      if (wcol > 0) {
        wt = class_data::element(d, r, wcol);
        if (wt == mvi) {
          wt = 0.0;
          total_missing = true;
        }
      }
      const double total = wt;
      if (prior_apart && !total_missing) {
        const double pw = class_data::element(d, r, pcol);
        wt = pw == mvi ? 0.0 : wt * pw;
      }
      glmmcm::wt = wt;
      const double off = ocol > 0 ? class_data::element(d, r, ocol) : 0.0;
      if (y == mvi) {
        glmmcm::yobs = y;
        design.values[s] = 0.0;
        A(1, r) = 1.0;
        continue;
      }
      glmmcm::yobs = tab.counts && total > 0.0 ? y / total : y;
      double eta = 0.0;
      if (it == 1) {
        eta = tab.eta0;
        bool bad = false;
        if (family == kBinomial) {
          if (!tab.counts && y > 1.0) {
            tab.counts = true;
            glmmcm::yobs = total > 0.0 ? y / total : y;
            add(einfo, Msg("Assuming binomial/multinomial dataexpressed as counts").type(error_handler_type::kNotice));
            if (r != 1) {
              restart = true;
              continue;
            }
          }
          // A binomial record needs its total: without it the record would silently drop out.
          if (total_missing) {
            add(einfo, Msg(" Missing binomial total in record " + num(r)).type(error_handler_type::kWarning));
            bad = true;
          } else if (y > total || y < 0.0) {
            add(einfo, Msg(" Invalid Binomial/mltinomial proportion " + fixed3(y) + "/" + fixed3(total) + "in record " +
                           num(r))
                           .type(error_handler_type::kWarning));
            bad = true;
          }
        } else if (family == kGaussian && link != kIdentity) {
          bad = y < 0.0;
        } else if (family == kPoisson || family == kGamma) {
          if (y < 0.0) {
            add(einfo, Msg(std::string(" Invalid ") + (family == kPoisson ? "Poisson" : "Gamma") + " data value" +
                           fixed3(y) + " in record " + num(r))
                           .type(error_handler_type::kWarning));
            bad = true;
          }
        } else if (family == kNegativeBinomial) {
          bad = y < 0.0;
        } else if (family == kInverseGaussian) {
          if (y <= 0.0) {
            add(einfo, Msg(" Invalid Inverse Gaussian data value" + fixed3(y) + " in record " + num(r))
                           .type(error_handler_type::kWarning));
            bad = true;
          }
        }
        // glm drops such a record; here it would take the missing-value code as its offset.
        if (ocol > 0 && off == mvi) {
          add(einfo, Msg(" Missing offset in record " + num(r)).type(error_handler_type::kWarning));
          bad = true;
        }
        if (bad) ++invalid;
      } else {
        eta = (soln != nullptr ? design.xb(s, soln, neq) : 0.0) + off;
      }
      aiglms(family, link, eta, A, r, 1, tab.od, dev, tab.phi, 0.0, gfac);
      etas[static_cast<std::size_t>(r - 1)] = eta;
      design.values[s] = eta - off + (glmmcm::yobs - glmmcm::mu) / glmmcm::dmudy;
    }
    m.deviance = dev;
  }

  if (debug) {
    auto& out = lumexa::diagnostic_output();
    out << " GLM iteration " << it << " deviance " << -2.0 * m.deviance << '\n';
  }
  if (glmmcm::nmin + glmmcm::nmax >= 1) {
    const std::string line = " Warning: GLM Bounds" + lumexa::fortran::edit_i(it, 4) +
                             lumexa::fortran::edit_i(glmmcm::nmin, 6) +
                             lumexa::fortran::edit_f(glmmcm::smin / std::max(glmmcm::nmin, 1), 12, 2) +
                             lumexa::fortran::edit_i(glmmcm::nmax, 6) +
                             lumexa::fortran::edit_f(glmmcm::smax / std::max(glmmcm::nmax, 1), 12, 2);
    add(einfo, Msg(line).type(error_handler_type::kWarning));
    if (it > 10) {
      add(einfo, Msg("Aborting GLM fit because predicted values are out of bounds").type(error_handler_type::kWarning));
      add(einfo, Msg("Try a more reasonable link function").type(error_handler_type::kContinuation));
      return 1;
    }
  }
  if (invalid > 0) {
    fatal(num(invalid) + " INVALID data values for GLMM");
    add(einfo, Msg("NB. Express binomial data as proportions.").type(error_handler_type::kContinuation));
    return 0;
  }
  m.deviance *= -2.0;
  // The REML test sees only the working model's likelihood, which can be steady while the working
  // variates still drift: the loop also asks that neither they nor the deviance move any more.
  double moved = it == 1 || tab.eta.size() != etas.size() ? HUGE_VAL : 0.0;
  auto note = [&moved](double now, double before) {
    const double step = std::fabs(now - before) / (1.0 + std::fabs(now));
    if (!(step <= moved)) moved = step;  // a NaN counts as moving
  };
  for (std::size_t i = 0; i < etas.size() && moved < HUGE_VAL; ++i) note(etas[i], tab.eta[i]);
  if (moved < HUGE_VAL) note(m.deviance, tab.dev);
  tab.change = moved < HUGE_VAL ? moved : HUGE_VAL;
  tab.eta = std::move(etas);
  tab.dev = m.deviance;
  return 0;
}

void predictors_with_offset(const iteration_seam::iteration_args& a, lumexa::OwnedArray1<double>& eta, double mvi) {
  const int32_t ocol = a.work.koffs;
  if (ocol < 1 || a.rs.data == nullptr || !eta.allocated()) return;
  const class_data::data& d = *a.rs.data;
  if (ocol > d.ncol) return;
  const int64_t n = std::min<int64_t>(eta.ubound(), d.nrow);
  for (int64_t r = 1; r <= n; ++r) {
    if (eta(r) == mvi) continue;
    const double off = class_data::element(d, static_cast<int32_t>(r), ocol);
    if (off != mvi) eta(r) += off;
  }
}

}  // namespace glm
