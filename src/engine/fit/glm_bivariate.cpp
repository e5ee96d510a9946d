/*
 * Runs the working-variate pass of a GLM whose records hold two trait values. bivariate_codes_ok
 * must pass before bivariate_step runs. On the first iteration the step fills the per-trait
 * entries of StepState through initql: starting predictor, phi and the counts flag. Later
 * iterations read those entries and build each predictor from the solution. For every data row and
 * each of its two values, the step writes a weight into the known store at locwts and a working
 * variate into the design, collects the predictors and hands them to end_pass.
 */
#include "engine/fit/glm_bivariate.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/glm_families.h"
#include "engine/fit/glm_pass.h"
#include "engine/fit/glm_setup.h"
#include "engine/model/data_record.h"
#include "engine/model/error_handler.h"
#include "engine/model/fit_bundle.h"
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

// Fixes the record layout: row u's value of trait t sits at record (u - 1) * 2 + t, so row 3,
// trait 2 is record 6.
constexpr int32_t kTraits = 2;

std::string num(int64_t v) { return std::to_string(v); }

void fatal(const std::string& text) { step_fatal(text); }

// The weight slot runs from locwts over nrow_yxz entries; for example, locwts 10 with 6 records
// needs ainv's upper bound to be at least 15.
bool store_fits(const iteration_seam::iteration_args& a) {
  return a.known.locwts >= 1 && a.known.ainv.allocated() &&
         static_cast<int64_t>(a.known.locwts) + a.work.nrow_yxz - 1 <= a.known.ainv.ubound();
}

// The data columns of trait t: response, and the binomial total the family names (0 for none).
struct TraitColumns {
  int32_t y[kTraits] = {0, 0};
  int32_t total[kTraits] = {0, 0};
};

// A response column of 0 means kplusn has no entry for the trait. A total column below 1 when a
// name is given is rejected by bivariate_codes_ok, and a blank name gives 0.
TraitColumns trait_columns(const iteration_seam::iteration_args& a) {
  TraitColumns c;
  const work_arrays::work_s& w = a.work;
  for (int32_t t = 1; t <= kTraits; ++t) {
    c.y[t - 1] = w.kplusn.allocated() && w.kplusn.size() >= t ? w.kplusn(t) : 0;
    const std::string name(a.rs.residual->family(t).total.trimmed());
    c.total[t - 1] = name.empty() ? 0 : class_data::which_data_col(*a.rs.data, name);
  }
  return c;
}

// The first-iteration test of one present value y of family `family` (link `link`) with total
// `total`; true when the value is invalid (warned where the univariate step warns).
bool invalid_value(int32_t family, int32_t link, double y, double total, bool total_missing, bool counts, int32_t r) {
  if (family == kBinomial) {
    if (total_missing) {
      add(einfo, Msg(" Missing binomial total in record " + num(r)).type(error_handler_type::kWarning));
      return true;
    }
    // With counts the value is checked against its own total, so 3 of 10 passes; without counts it
    // must be a proportion within 0 and 1.
    const double limit = counts ? total : 1.0;
    if (y > limit || y < 0.0) {
      add(einfo, Msg(" Invalid Binomial/mltinomial proportion " + fixed3(y) + "/" + fixed3(limit) + "in record " +
                     num(r))
                     .type(error_handler_type::kWarning));
      return true;
    }
    return false;
  }
  // A gaussian with a non-identity link rejects negatives without a warning, and so does the
  // negative binomial below.
  if (family == kGaussian) return link != kIdentity && y < 0.0;
  if (family == kPoisson || family == kGamma) {
    if (y < 0.0) {
      add(einfo, Msg(std::string(" Invalid ") + (family == kPoisson ? "Poisson" : "Gamma") + " data value" +
                     fixed3(y) + " in record " + num(r))
                     .type(error_handler_type::kWarning));
      return true;
    }
    return false;
  }
  if (family == kNegativeBinomial) return y < 0.0;
  // For the inverse gaussian, zero is invalid as well as negative values.
  if (family == kInverseGaussian && y <= 0.0) {
    add(einfo, Msg(" Invalid Inverse Gaussian data value" + fixed3(y) + " in record " + num(r))
                   .type(error_handler_type::kWarning));
    return true;
  }
  // Any other family accepts the value.
  return false;
}

}  // namespace

bool bivariate_codes_ok(iteration_seam::iteration_args& a) {
  const work_arrays::work_s& w = a.work;
  // Both the trait count and the residual's family count must be exactly 2.
  if (a.inter.ntrait != kTraits || a.rs.residual == nullptr || a.rs.residual->family.size() != kTraits) {
    fatal("A GLM of several responses takes two traits, each with its own family: other GLM fits of more than one "
          "response value per record are not available in this version of the engine");
    return false;
  }
  // kfam[1] is the second trait's family; a multinomial there is refused.
  if (w.kfam[1] == kMultinomial) {
    fatal("An ordinal GLM takes one family: bivariate GLM fits are not available in this version of the engine");
    return false;
  }
  // The design must hold two records per data row, for example 100 records for 50 rows.
  if (a.rs.data == nullptr || static_cast<int64_t>(w.nrow_yxz) != static_cast<int64_t>(a.rs.data->nrow) * kTraits) {
    fatal("A bivariate GLM needs one design record per trait of every data row");
    return false;
  }
  if (!store_fits(a)) {
    fatal("The GLM weights have no place in the known store");
    return false;
  }
  const TraitColumns c = trait_columns(a);
  for (int32_t t = 0; t < kTraits; ++t) {
    // A response column of 0 from trait_columns, or one past the data's last column, fails here.
    if (c.y[t] < 1 || c.y[t] > a.rs.data->ncol) {
      fatal("The GLM step cannot read the design records");
      return false;
    }
    const std::string name(a.rs.residual->family(t + 1).total.trimmed());
    if (!name.empty() && c.total[t] < 1) {
      fatal("The total column " + name + " of a GLM family is not in the data");
      return false;
    }
  }
  return true;
}

int32_t bivariate_step(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab) {
  work_arrays::work_s& w = a.work;
  // The pointers and the weight slot are checked again, since the step dereferences them directly.
  if (a.rs.data == nullptr || a.rs.residual == nullptr || a.rs.residual->family.size() != kTraits || !store_fits(a)) {
    fatal("The GLM step cannot read the design records");
    return 0;
  }
  class_model::model& m = *a.rs.mres;
  const class_data::data& d = *a.rs.data;
  const int32_t nrow = d.nrow;
  const TraitColumns cols = trait_columns(a);
  const std::string prior_name(m.wt_col.trimmed());
  // The prior weight column, or 0 when the model names none; it multiplies each value's total
  // below.
  const int32_t pcol = prior_name.empty() ? 0 : class_data::which_data_col(d, prior_name);
  DesignStore design;
  if (!design.bind(w) || design.records != nrow * kTraits) {
    fatal("The GLM step cannot read the design records");
    return 0;
  }
  const double mvi = d.mvi;
  const int32_t neq = a.inter.neq;
  const int32_t nrec = w.nrow_yxz;
  // A(1, r) is record r's weight, laid over the known store starting at locwts.
  lumexa::View2<double> A(&a.known.ainv(a.known.locwts), 1, nrec);
  const double gfac[2] = {1.0, 1.0};

  // Per trait: starting predictor, shape and the counts flag of a binomial with totals above 1.
  if (it == 1) {
    // These vectors are sized only here, so the first iteration must run before any later one
    // indexes them.
    tab.thresholds0.assign(kTraits, 0.0);
    tab.trait_phi.assign(kTraits, 0.0);
    tab.trait_counts.assign(kTraits, 0);
    for (int32_t t = 1; t <= kTraits; ++t) {
      const int32_t tc = cols.total[t - 1];
      const double tmean = tc > 0 ? column_mean(d, tc) : 1.0;
      double ymean = column_mean(d, cols.y[t - 1]);
      bool counts = false;
      // A binomial trait counts as counts data once any present value exceeds 1; the scan stops at
      // the first such value.
      if (w.kfam[t - 1] == kBinomial)
        for (int32_t u = 1; u <= nrow && !counts; ++u) {
          const double y = class_data::element(d, u, cols.y[t - 1]);
          counts = y != mvi && y > 1.0;
        }
      if (counts) {
        add(einfo, Msg("Assuming binomial/multinomial dataexpressed as counts").type(error_handler_type::kNotice));
        // Turns the mean count into a mean proportion: a mean of 4 over a mean total of 10 starts
        // at 0.4.
        ymean /= tmean > 0.0 ? tmean : 1.0;
      }
      InitqlArgs in;
      in.family = w.kfam[t - 1];
      in.link = w.klnk[t - 1];
      in.weight_col = tc;
      in.start_mean = ymean;
      in.weight_mean = tc > 0 && tmean > 0.0 ? tmean : 1.0;
      in.trait = t;
      // A dispersion of 0 or below leaves the weights unscaled at 1.
      in.overdispersion = w.disp1 > 0.0 ? w.disp1 : 1.0;
      const double phi = a.rs.residual->family(t).phi;
      in.phi = std::isfinite(phi) ? phi : 0.0;
      // For a Poisson trait, a small mean is raised to a fixed floor before it is divided by the
      // row count to give ybmin.
      if (in.family == kPoisson) glmmcm::ybmin = (ymean < 0.009999999776482582 ? 0.10000000149011612 : ymean) / nrow;
      initql(in);
      // initql may change the link, and later passes read the stored code.
      w.klnk[t - 1] = in.link;
      tab.thresholds0[static_cast<std::size_t>(t - 1)] = in.eta0;
      tab.trait_phi[static_cast<std::size_t>(t - 1)] = in.phi;
      tab.trait_counts[static_cast<std::size_t>(t - 1)] = counts ? 1 : 0;
      // Only the first trait's overdispersion is kept, and aiglms applies it to both traits.
      if (t == 1) tab.od = in.overdispersion;
    }
    add(einfo, Msg("The LogL value is unsuitable for comparing GLM models").type(error_handler_type::kNotice));
  }
  const double* soln = m.soln.allocated() ? m.soln.data() : nullptr;

  int32_t invalid = 0;
  double dev = 0.0;
  // The bounds are reset each pass, before any record is processed.
  glmmcm::reset_bounds();
  // Entries of missing or invalid values stay 0.
  std::vector<double> etas(static_cast<std::size_t>(nrec), 0.0);
  for (int32_t u = 1; u <= nrow; ++u) {
    double prior = 1.0;
    if (pcol > 0) {
      prior = class_data::element(d, u, pcol);
      // A missing prior weight gives the value a weight of 0, which is not treated as an invalid
      // value.
      if (prior == mvi) prior = 0.0;
    }
    // Each value stands alone: a missing value of one trait leaves the other to the record.
    for (int32_t t = 1; t <= kTraits; ++t) {
      const int32_t r = (u - 1) * kTraits + t;
      const int64_t s = design.start(r);
      // A negative start means the design cannot locate the record.
      if (s < 0) {
        fatal("The GLM step cannot read the design records");
        return 0;
      }
      // aiglms reads the current record index from glmmcm::ir.
      glmmcm::ir = r;
      const int32_t family = w.kfam[t - 1];
      const int32_t link = w.klnk[t - 1];
      const double y = class_data::element(d, u, cols.y[t - 1]);
      if (y == mvi) {
        // The design keeps the missing code, so the residual patterns see an absent trait.
        design.values[s] = mvi;
        // The record gets weight 1 and no deviance contribution.
        A(1, r) = 1.0;
        continue;
      }
      double total = 1.0;
      bool total_missing = false;
      if (cols.total[t - 1] > 0) {
        total = class_data::element(d, u, cols.total[t - 1]);
        if (total == mvi) {
          total = 0.0;
          total_missing = true;
        }
      }
      const bool counts = tab.trait_counts[static_cast<std::size_t>(t - 1)] != 0;
      // A missing total zeroes the weight. Otherwise the total is scaled by the prior weight, so a
      // total of 10 with a prior of 2 gives 20.
      glmmcm::wt = total_missing ? 0.0 : total * prior;
      // With counts, 3 successes of 10 become 0.3; a zero total leaves the raw value.
      glmmcm::yobs = counts && total > 0.0 ? y / total : y;
      double eta = 0.0;
      if (it == 1) {
        eta = tab.thresholds0[static_cast<std::size_t>(t - 1)];
        // An invalid value is counted and marked missing, and it skips aiglms.
        if (invalid_value(family, link, y, total, total_missing, counts, u)) {
          ++invalid;
          design.values[s] = mvi;
          A(1, r) = 1.0;
          continue;
        }
      } else {
        // No offset is added, since offset_fits refuses offsets when there is more than one trait.
        eta = soln != nullptr ? design.xb(s, soln, neq) : 0.0;
      }
      // Writes the weight to A(1, r), adds to dev, and sets glmmcm::mu and glmmcm::dmudy for the
      // working variate below.
      aiglms(family, link, eta, A, r, 1, tab.od, dev, tab.trait_phi[static_cast<std::size_t>(t - 1)], 0.0, gfac);
      etas[static_cast<std::size_t>(r - 1)] = eta;
      // Working variate eta + (y - mu) / dmudy: with eta 0.5, yobs 0.3, mu 0.4 and dmudy 0.2 it is
      // 0.5 - 0.5 = 0.
      design.values[s] = eta + (glmmcm::yobs - glmmcm::mu) / glmmcm::dmudy;
    }
  }
  m.deviance = dev;
  // end_pass takes ownership of the predictors together with the count of invalid values.
  return end_pass(m, it, invalid, debug, std::move(etas), tab);
}

}  // namespace glm
