/*
 * Checks that the family and link codes can take a GLM step, then runs one working-variate pass.
 * check_codes and aiglmm send ordinal and two-trait fits to their own check and step in the same
 * order. Otherwise each design record is one data row: the pass writes a weight per record into
 * the known store at locwts and the working variate, less any offset, into the design. The first
 * iteration sets the StepState through initql and tests each value; later ones use the solution
 * plus the offset. predictors_with_offset adds the offset back to the linear predictors.
 */
#include "engine/fit/glm_step.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/glm_bivariate.h"
#include "engine/fit/glm_families.h"
#include "engine/fit/glm_ordinal.h"
#include "engine/fit/glm_pass.h"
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


std::string num(int64_t v) { return std::to_string(v); }

void fatal(const std::string& text) { step_fatal(text); }

// Outside the GLM step the design takes the offset off the response and the linear predictors put
// it back record by record, which holds only while a record is a data row.
bool offset_fits(const iteration_seam::iteration_args& a) {
  // The check passes when there is no offset column or only one trait.
  if (a.work.koffs < 1 || a.inter.ntrait <= 1) return true;
  fatal("An offset is not available in fits of more than one trait in this version of the engine");
  return false;
}

}  // namespace


bool check_codes(iteration_seam::iteration_args& a) {
  const work_arrays::work_s& w = a.work;
  const class_residual::residual* res = a.rs.residual;
  // With no residual families, only the offset rule applies.
  if (res == nullptr || res->family.size() < 1) return offset_fits(a);
  // Only the first two family entries are checked.
  const int64_t n = std::min<int64_t>(res->family.size(), 2);
  for (int64_t c = 1; c <= n; ++c) {
    const auto& f = res->family(c);
    // A family code of -1 is tolerated here only for log.normal, which is then refused after the
    // loop.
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
  // An entry counts as a GLM when the product of its family and link codes exceeds 1; otherwise no
  // GLM step runs and only the offset rule applies.
  const bool glm = w.kfam[0] * w.klnk[0] > 1 || (n >= 2 && w.kfam[1] * w.klnk[1] > 1);
  if (!glm) return offset_fits(a);
  if (w.kfam[0] == kMultinomial) return ordinal_codes_ok(a);
  // Any offset fails this for two traits, before the bivariate checks run.
  if (a.inter.ntrait == 2 && res->family.size() == 2) return offset_fits(a) && bivariate_codes_ok(a);
  if (a.inter.ntrait > 1 || n >= 2) {
    fatal("GLM fits of more than one response value per record are not available in this version of the engine");
    return false;
  }
  // The univariate pass reads data row r for design record r.
  if (a.rs.data == nullptr || w.nrow_yxz != a.rs.data->nrow) {
    fatal("GLM fits need one design record per data row");
    return false;
  }
  // The known store must hold nrow_yxz weights starting at locwts.
  if (a.known.locwts < 1 || !a.known.ainv.allocated() ||
      static_cast<int64_t>(a.known.locwts) + w.nrow_yxz - 1 > a.known.ainv.ubound()) {
    fatal("The GLM weights have no place in the known store");
    return false;
  }
  return true;
}

// Dispatches in the same order as check_codes, so check_codes must have passed for the branch
// taken.
int32_t aiglmm(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab) {
  work_arrays::work_s& w = a.work;
  if (w.kfam[0] == kMultinomial) return ordinal_step(a, it, debug, tab);
  if (a.inter.ntrait == 2 && a.rs.residual != nullptr && a.rs.residual->family.size() == 2)
    return bivariate_step(a, it, debug, tab);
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
  // kplusn(1) is the response column; 0 when kplusn is absent, which fails the check below.
  const int32_t ycol = w.kplusn.allocated() && w.kplusn.size() >= 1 ? w.kplusn(1) : 0;
  const int32_t wcol = w.kwtdc;
  const int32_t ocol = w.koffs;
  // With binomial totals the totals take the weight column; prior weights then multiply them, as
  // glm combines weights with cbind() responses.
  const std::string prior_name(m.wt_col.trimmed());
  const int32_t pcol = prior_name.empty() ? 0 : class_data::which_data_col(*a.rs.data, prior_name);
  // When the prior column is the weight column itself, it is not applied a second time.
  const bool prior_apart = pcol > 0 && pcol != wcol;
  DesignStore design;
  if (ycol < 1 || ycol > d.ncol || !design.bind(w)) {
    fatal("The GLM step cannot read the design records");
    return 0;
  }
  const double mvi = d.mvi;
  const int32_t nrec = w.nrow_yxz;
  const int32_t neq = a.inter.neq;
  // A(1, r) is record r's weight within the known store.
  lumexa::View2<double> A(&a.known.ainv(a.known.locwts), 1, nrec);
  const double gfac[2] = {1.0, 1.0};

  if (it == 1) {
    tab.counts = false;
    // Without a weight column the mean weight is 1.
    const double wmean = wcol > 0 ? column_mean(d, wcol) : 1.0;
    const double ymean = column_mean(d, ycol);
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
    // For Poisson, a small mean is raised to a fixed floor, then divided by the record count to
    // give ybmin.
    if (family == kPoisson) glmmcm::ybmin = (ymean < 0.009999999776482582 ? 0.10000000149011612 : ymean) / nrec;
    initql(in);
    w.klnk[0] = in.link;
    tab.eta0 = in.eta0;
    tab.od = in.overdispersion;
    tab.phi = in.phi;
    // initql's counts flag can still be switched on during the first pass.
    tab.counts = in.counts;
    add(einfo, Msg("The LogL value is unsuitable for comparing GLM models").type(error_handler_type::kNotice));
  }
  const int32_t link = w.klnk[0];
  const double* soln = m.soln.allocated() ? m.soln.data() : nullptr;

  int32_t invalid = 0;
  m.deviance = 0.0;
  std::vector<double> etas(static_cast<std::size_t>(nrec), 0.0);
  // The whole pass reruns when counts data is detected after the first record, so earlier records
  // get their proportions. With y = 3 at record 5, the flag is set and the pass restarts from
  // record 1; the rerun does not restart again because the flag is now set.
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
        // A missing weight becomes 0 and marks the binomial total as missing.
        if (wt == mvi) {
          wt = 0.0;
          total_missing = true;
        }
      }
      // total keeps the weight before the prior is applied; it divides counts and bounds binomial
      // values.
      const double total = wt;
      if (prior_apart && !total_missing) {
        const double pw = class_data::element(d, r, pcol);
        // A missing prior zeroes the weight; otherwise a total of 10 with a prior of 2 gives 20.
        wt = pw == mvi ? 0.0 : wt * pw;
      }
      glmmcm::wt = wt;
      const double off = ocol > 0 ? class_data::element(d, r, ocol) : 0.0;
      // A missing response gets design value 0 and weight 1, and its predictor stays 0.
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
          // The first binomial value above 1 turns on counts for the rest of the fit.
          if (!tab.counts && y > 1.0) {
            tab.counts = true;
            glmmcm::yobs = total > 0.0 ? y / total : y;
            add(einfo, Msg("Assuming binomial/multinomial dataexpressed as counts").type(error_handler_type::kNotice));
            // At record 1 nothing precedes it, so the pass continues with the proportion already
            // set.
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
        // Records marked bad are counted but still go through aiglms below.
        if (bad) ++invalid;
      } else {
        // Later iterations add the record's offset to the linear predictor from the solution.
        eta = (soln != nullptr ? design.xb(s, soln, neq) : 0.0) + off;
      }
      aiglms(family, link, eta, A, r, 1, tab.od, dev, tab.phi, 0.0, gfac);
      etas[static_cast<std::size_t>(r - 1)] = eta;
      // The offset is taken off again, since the design holds the response without it.
      design.values[s] = eta - off + (glmmcm::yobs - glmmcm::mu) / glmmcm::dmudy;
    }
    m.deviance = dev;
  }

  // The deviance stored is that of the last pass, after any restart.
  return end_pass(m, it, invalid, debug, std::move(etas), tab);
}

// Adds the offset to every present predictor whose offset is present, over at most as many rows as
// both the array and the data hold. Nothing changes when there is no offset column, no data, an
// unallocated array or a column past the data's last.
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
