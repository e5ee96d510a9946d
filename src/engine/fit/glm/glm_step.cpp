/*
 * Turns each response of a univariate GLM into a working variate and each record weight into an
 * iterative weight, once per GLM iteration. `check_codes` runs before the first iteration: it
 * rejects unknown or unsupported family and link names and sends ordinal and several-trait fits to
 * their own checks. `aiglmm` routes those fits to their own steps. Otherwise, on iteration 1 it
 * sets the starting predictor through `initql`; each pass then has `aiglms` fill the shared
 * `glmmcm` block and the deviance. The pass writes the working variate into the design's response
 * slot and hands the predictors to `end_pass`. `predictors_with_offset` later puts the offset back
 * into the reported predictors.
 */
#include "engine/fit/glm/glm_step.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/glm/glm_families.h"
#include "engine/fit/glm/glm_ordinal.h"
#include "engine/fit/glm/glm_pass.h"
#include "engine/fit/glm/glm_setup.h"
#include "engine/fit/glm/glm_traits.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/residual_record.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace glm {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;


// Outside the GLM step the design takes the offset off the response and the linear predictors put
// it back record by record; a fit of several traits without a GLM step is not given that path.
bool offset_fits(const iteration_seam::iteration_args& a) {
  // With no offset column, or with one trait, the offset path needs no check.
  if (a.work.koffs < 1 || a.inter.ntrait <= 1) return true;
  step_fatal(a.rs.context().einfo,
             "An offset is not available in fits of more than one trait in this version of the engine");
  return false;
}

// The predictor every record starts from, from the mean response (of the coded response for
// indicator codings), and the family's settings of the first pass.
void start_predictor(lumexa::FitContext& ctx, work_arrays::work_s& w, const class_data::data& d,
                     const class_family::family& fam, const CategoryCoding& coding, int32_t family, int32_t ycol,
                     int32_t wcol, int32_t nrec, StepState& tab) {
  lumexa::FitContext::Glmmcm& cm = ctx.glmmcm;
  const double mvi = d.mvi;
  tab.counts = false;
  // With no weight column the mean weight is 1. A nonpositive mean is also replaced by 1 before it
  // reaches `initql`.
  const double wmean = wcol > 0 ? column_mean(d, wcol) : 1.0;
  double ymean = column_mean(d, ycol);
  // For an indicator coding the raw column mean is replaced by the mean of the coded values.
  // Missing codes are skipped, and with no present value the mean is 0.
  if (coding.indicator()) {
    double sum = 0.0;
    int64_t n = 0;
    for (int32_t r = 1; r <= nrec; ++r) {
      const double y = coding.code(class_data::element(d, r, ycol), mvi);
      if (y == mvi) continue;
      sum += y;
      ++n;
    }
    ymean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  }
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
  // The Poisson minimum mean per record: the response mean, floored like `choose` floors it,
  // divided by the record count.
  if (family == kPoisson) cm.ybmin = (ymean < 0.009999999776482582 ? 0.10000000149011612 : ymean) / nrec;
  initql(ctx.einfo, in);
  // `initql` may replace an unsupported link, so the workspace link code is updated before later
  // passes read it.
  w.klnk[0] = in.link;
  tab.eta0 = in.eta0;
  tab.od = in.overdispersion;
  tab.phi = in.phi;
  tab.counts = in.counts;
  add(ctx.einfo, Msg("The LogL value is unsuitable for comparing GLM models").type(error_handler_type::kNotice));
}

// A response of record r the family cannot take on the first pass (named in a warning where the
// user must mend the data).
bool invalid_response(error_handler_type::error_handler& err, int32_t family, int32_t link, double y, double total,
                      bool total_missing, int32_t r) {
  bool bad = false;
  if (family == kBinomial) {
    // A binomial record needs its total: without it the record would silently drop out.
    if (total_missing) {
      add(err, Msg(" Missing binomial total in record " + std::to_string(r)).type(error_handler_type::kWarning));
      bad = true;
    } else if (y > total || y < 0.0) {
      add(err, Msg(" Invalid Binomial/mltinomial proportion " + fixed3(y) + "/" + fixed3(total) + "in record " +
                   std::to_string(r))
                   .type(error_handler_type::kWarning));
      bad = true;
    }
  } else if (family == kGaussian && link != kIdentity) {
    // A negative response under a non-identity gaussian link, or of a negative binomial, counts as
    // invalid without a warning.
    bad = y < 0.0;
  } else if (family == kPoisson || family == kGamma) {
    if (y < 0.0) {
      add(err, Msg(std::string(" Invalid ") + (family == kPoisson ? "Poisson" : "Gamma") + " data value" + fixed3(y) +
                   " in record " + std::to_string(r))
                   .type(error_handler_type::kWarning));
      bad = true;
    }
  } else if (family == kNegativeBinomial) {
    bad = y < 0.0;
  } else if (family == kInverseGaussian) {
    if (y <= 0.0) {
      add(err, Msg(" Invalid Inverse Gaussian data value" + fixed3(y) + " in record " + std::to_string(r))
                   .type(error_handler_type::kWarning));
      bad = true;
    }
  }
  return bad;
}

}  // namespace


bool check_codes(iteration_seam::iteration_args& a) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  const work_arrays::work_s& w = a.work;
  const class_residual::residual* res = a.rs.residual;
  // Without residual families the fit is gaussian, so only the offset restriction applies.
  if (res == nullptr || res->family.size() < 1) return offset_fits(a);
  const auto nfam = static_cast<int32_t>(res->family.size());
  bool named_log_normal = false;
  for (int32_t c = 1; c <= nfam; ++c) {
    const auto& f = res->family(c);
    const EntryCodes codes = entry_codes(a, c);
    const bool log_normal = f.distribution.trimmed() == "log.normal";
    named_log_normal = named_log_normal || log_normal;
    // A log.normal name passes this test even with an unknown code, so that the specific message
    // below can report it.
    if (codes.family == -1 && !log_normal) {
      step_fatal(err, "Unknown GLM family: " + std::string(f.distribution.trimmed()));
      return false;
    }
    if (codes.link == -1) {
      step_fatal(err, "Unknown GLM link: " + std::string(f.link.trimmed()));
      return false;
    }
  }
  // Its code would leave no GLM step, so the fit would quietly treat the data as gaussian.
  if (named_log_normal) {
    step_fatal(err, "The log.normal family is not available in this version of the engine");
    return false;
  }
  // The loop runs the step for the families of the first two entries only: a later family alone
  // would be fitted as gaussian without a word.
  const bool stepped = w.kfam[0] * w.klnk[0] > 1 || (nfam >= 2 && w.kfam[1] * w.klnk[1] > 1);
  bool glm = stepped;
  for (int32_t c = 3; c <= nfam; ++c) {
    const EntryCodes codes = entry_codes(a, c);
    glm = glm || codes.family * codes.link > 1;
  }
  if (glm && !stepped) {
    step_fatal(err,
               "In a GLM of several traits the first or the second family must be other than gaussian with identity "
               "link: list such a trait first");
    return false;
  }
  if (!glm) return offset_fits(a);
  // A multinomial first family goes to the ordinal checks before the trait count is looked at.
  if (w.kfam[0] == kMultinomial) return ordinal_codes_ok(a);
  if (a.inter.ntrait > 1) return traits_codes_ok(a);
  if (nfam >= 2) {
    step_fatal(err, "The residual names " + std::to_string(nfam) + " GLM families for a fit of one trait");
    return false;
  }
  // The single-trait step reads record r's data from data row r, so the design must have exactly
  // one record per row.
  if (a.rs.data == nullptr || w.nrow_yxz != a.rs.data->nrow) {
    step_fatal(err, "GLM fits need one design record per data row");
    return false;
  }
  // The iterative weights go into the known store from `locwts` onward, one per record. For
  // example, `locwts` = 10 with 100 records needs an upper bound of at least 109.
  if (a.known.locwts < 1 || !a.known.ainv.allocated() ||
      static_cast<int64_t>(a.known.locwts) + w.nrow_yxz - 1 > a.known.ainv.ubound()) {
    step_fatal(err, "The GLM weights have no place in the known store");
    return false;
  }
  return true;
}

int32_t aiglmm(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab) {
  lumexa::FitContext& ctx = a.rs.context();
  lumexa::FitContext::Glmmcm& cm = ctx.glmmcm;
  work_arrays::work_s& w = a.work;
  if (w.kfam[0] == kMultinomial) return ordinal_step(a, it, debug, tab);
  if (a.inter.ntrait > 1) return traits_step(a, it, debug, tab);
  if (a.rs.data == nullptr || a.rs.residual == nullptr || a.rs.residual->family.size() < 1 ||
      a.known.locwts < 1 || !a.known.ainv.allocated() ||
      static_cast<int64_t>(a.known.locwts) + w.nrow_yxz - 1 > a.known.ainv.ubound()) {
    step_fatal(ctx.einfo, "The GLM step cannot read the design records");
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
  DesignStore design;
  if (ycol < 1 || ycol > d.ncol || !design.bind(w)) {
    step_fatal(ctx.einfo, "The GLM step cannot read the design records");
    return 0;
  }
  const double mvi = d.mvi;
  const int32_t nrec = w.nrow_yxz;
  const int32_t neq = a.inter.neq;
  // A 1 by nrec view over the known store at `locwts`: column r holds record r's iterative weight,
  // which `aiglms` gets.
  lumexa::View2<double> A(&a.known.ainv(a.known.locwts), 1, nrec);
  const double gfac[2] = {1.0, 1.0};
  const CategoryCoding coding = category_coding(a, 1, false);

  if (it == 1) start_predictor(ctx, w, d, fam, coding, family, ycol, wcol, nrec, tab);
  const int32_t link = w.klnk[0];
  const double* soln = m.soln.allocated() ? m.soln.data() : nullptr;

  int32_t invalid = 0;
  m.deviance = 0.0;
  std::vector<double> etas(static_cast<std::size_t>(nrec), 0.0);
  // The pass repeats only when iteration 1 finds binomial counts after record 1. The bounds, the
  // invalid count and the deviance restart with it, so records read before the switch are redone
  // as proportions.
  for (bool restart = true; restart;) {
    restart = false;
    glmmcm::reset_bounds(cm);
    invalid = 0;
    double dev = 0.0;
    for (int32_t r = 1; r <= nrec && !restart; ++r) {
      cm.ir = r;
      const int64_t s = design.start(r);
      if (s < 0) {
        step_fatal(ctx.einfo, "The GLM step cannot read the design records");
        return 0;
      }
      const double y = coding.code(class_data::element(d, r, ycol), mvi);
      double wt = 1.0;
      bool total_missing = false;
      if (wcol > 0) {
        wt = class_data::element(d, r, wcol);
        // A missing weight or total gives weight 0 and marks the total missing. For a binomial
        // record that is an invalid value on iteration 1.
        if (wt == mvi) {
          wt = 0.0;
          total_missing = true;
        }
      }
      const double total = wt;
      // The prior weight multiplies the total, and a missing prior gives weight 0. A record whose
      // total is missing keeps weight 0 and never reads the prior.
      if (prior_apart && !total_missing) {
        const double pw = class_data::element(d, r, pcol);
        wt = pw == mvi ? 0.0 : wt * pw;
      }
      cm.wt = wt;
      const double off = ocol > 0 ? class_data::element(d, r, ocol) : 0.0;
      // A record with a missing response gets working value 0 and weight 1, and keeps a predictor
      // of 0 in `etas`.
      if (y == mvi) {
        cm.yobs = y;
        design.values[s] = 0.0;
        A(1, r) = 1.0;
        continue;
      }
      // With counts the observed value is a proportion: y = 3 of a total of 10 gives 0.3. A
      // nonpositive total leaves y as it stands.
      cm.yobs = tab.counts && total > 0.0 ? y / total : y;
      double eta = 0.0;
      if (it == 1) {
        // On iteration 1 every record starts from the same predictor from `start_predictor`. Later
        // iterations use the fixed part from the current solutions plus the record's offset.
        eta = tab.eta0;
        // The first response above 1 shows binomial data are counts. At record 1 the pass simply
        // goes on, since no earlier record was read as a proportion.
        if (family == kBinomial && !tab.counts && y > 1.0) {
          tab.counts = true;
          cm.yobs = total > 0.0 ? y / total : y;
          add(ctx.einfo,
              Msg("Assuming binomial/multinomial dataexpressed as counts").type(error_handler_type::kNotice));
          if (r != 1) {
            restart = true;
            continue;
          }
        }
        bool bad = invalid_response(ctx.einfo, family, link, y, total, total_missing, r);
        // glm drops such a record; here it would take the missing-value code as its offset.
        if (ocol > 0 && off == mvi) {
          add(ctx.einfo, Msg(" Missing offset in record " + std::to_string(r)).type(error_handler_type::kWarning));
          bad = true;
        }
        if (bad) ++invalid;
      } else {
        eta = (soln != nullptr ? design.xb(s, soln, neq) : 0.0) + off;
      }
      aiglms(ctx, family, link, eta, A, r, 1, tab.od, dev, tab.phi, 0.0, gfac);
      etas[static_cast<std::size_t>(r - 1)] = eta;
      // The design's response excludes the offset, so it is taken off the predictor. For example,
      // eta = 0, off = 0, yobs = 1, mu = 0.5 and dmudy = 0.25 give 0 + 0.5 / 0.25 = 2.
      design.values[s] = eta - off + (cm.yobs - cm.mu) / cm.dmudy;
    }
    // `aiglms` accumulates into `dev`, so the model's deviance is that of the last, complete pass.
    m.deviance = dev;
  }

  return end_pass(ctx, m, it, invalid, debug, std::move(etas), tab);
}

void predictors_with_offset(const iteration_seam::iteration_args& a, lumexa::OwnedArray1<double>& eta, double mvi) {
  const int32_t ocol = a.work.koffs;
  if (ocol < 1 || a.rs.data == nullptr || !eta.allocated()) return;
  const class_data::data& d = *a.rs.data;
  if (ocol > d.ncol) return;
  // The records of a data row (one per trait or threshold) share its offset.
  const int64_t p = std::max(a.inter.ntrait, 1);
  // When eta has one entry per trait of every data row, consecutive runs of p entries share their
  // row's offset. Otherwise each entry is its own row.
  const int64_t per = p > 1 && eta.ubound() == p * d.nrow ? p : 1;
  const int64_t n = std::min<int64_t>(eta.ubound(), per * d.nrow);
  for (int64_t r = 1; r <= n; ++r) {
    if (eta(r) == mvi) continue;
    // Entry r belongs to row (r - 1) / per + 1: with per = 3, entry 5 reads row 2. A missing
    // offset leaves the predictor unchanged.
    const double off = class_data::element(d, static_cast<int32_t>((r - 1) / per + 1), ocol);
    if (off != mvi) eta(r) += off;
  }
}

}  // namespace glm
