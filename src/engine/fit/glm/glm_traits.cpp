/*
 * Runs the GLM working-variate step for a fit of several traits, where every data row holds one
 * design record per trait. `entry_codes` resolves the family and link codes of a residual family
 * entry, and `traits_codes_ok` checks the fit's shape before the first iteration. On iteration 1
 * `traits_step` calls `start_traits`, which stores each trait's family, link, starting predictor,
 * shape and counts flag in `StepState`. Every pass then reads those values and walks the rows and,
 * within each row, the traits. `aiglms` gives each present value its working variate and iterative
 * weight, and the predictors go to `end_pass`.
 */
#include "engine/fit/glm/glm_traits.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/glm/glm_families.h"
#include "engine/fit/glm/glm_pass.h"
#include "engine/fit/glm/glm_setup.h"
#include "engine/model/records/data_record.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/residual_record.h"
#include "engine/setup/glm_codes.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace glm {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// 0 when the fit has no residual, which `traits_codes_ok` and `traits_step` both reject.
int32_t families(const iteration_seam::iteration_args& a) {
  return a.rs.residual == nullptr ? 0 : static_cast<int32_t>(a.rs.residual->family.size());
}

// The data columns of each trait: response, and the binomial total its family names (0 for none).
struct TraitColumns {
  std::vector<int32_t> y, total;
};

TraitColumns trait_columns(const iteration_seam::iteration_args& a, int32_t p) {
  TraitColumns c;
  const work_arrays::work_s& w = a.work;
  const int32_t nfam = families(a);
  for (int32_t t = 1; t <= p; ++t) {
    c.y.push_back(w.kplusn.allocated() && w.kplusn.size() >= t ? w.kplusn(t) : 0);
    // Each trait reads the total of the family entry `family_entry` picks for it. An empty name
    // gives column 0, meaning a total of 1.
    const std::string name(a.rs.residual->family(family_entry(t, nfam)).total.trimmed());
    c.total.push_back(name.empty() ? 0 : class_data::which_data_col(*a.rs.data, name));
  }
  return c;
}

// The first-iteration test of one present value y of family `family` (link `link`) with total
// `total`; true when the value is invalid (warned where the univariate step warns).
bool invalid_value(error_handler_type::error_handler& err, int32_t family, int32_t link, double y, double total,
                   bool total_missing, bool counts, int32_t r) {
  if (family == kBinomial) {
    if (total_missing) {
      add(err, Msg(" Missing binomial total in record " + std::to_string(r)).type(error_handler_type::kWarning));
      return true;
    }
    // A binomial trait flagged as counts may go up to its total, while a proportion may go up to
    // 1. With a total of 10, y = 12 is invalid as a count, and y = 1.2 is invalid as a proportion.
    const double limit = counts ? total : 1.0;
    if (y > limit || y < 0.0) {
      add(err, Msg(" Invalid Binomial/mltinomial proportion " + fixed3(y) + "/" + fixed3(limit) + "in record " +
                   std::to_string(r))
                   .type(error_handler_type::kWarning));
      return true;
    }
    return false;
  }
  // A negative value here, as under the negative binomial below, is invalid without a warning.
  if (family == kGaussian) return link != kIdentity && y < 0.0;
  if (family == kPoisson || family == kGamma) {
    if (y < 0.0) {
      add(err, Msg(std::string(" Invalid ") + (family == kPoisson ? "Poisson" : "Gamma") + " data value" + fixed3(y) +
                   " in record " + std::to_string(r))
                   .type(error_handler_type::kWarning));
      return true;
    }
    return false;
  }
  if (family == kNegativeBinomial) return y < 0.0;
  if (family == kInverseGaussian && y <= 0.0) {
    add(err, Msg(" Invalid Inverse Gaussian data value" + fixed3(y) + " in record " + std::to_string(r))
                 .type(error_handler_type::kWarning));
    return true;
  }
  return false;
}

}  // namespace

EntryCodes entry_codes(const iteration_seam::iteration_args& a, int32_t c) {
  EntryCodes e;
  // Entries 1 and 2 take the workspace codes, which `start_traits` keeps normalised. Later entries
  // are looked up from their names on each call. Any other c leaves `EntryCodes` as
  // default-constructed.
  if (c >= 1 && c <= 2) {
    e.family = a.work.kfam[c - 1];
    e.link = a.work.klnk[c - 1];
  } else if (c >= 3 && c <= families(a)) {
    const class_family::family& f = a.rs.residual->family(c);
    e.family = work_arrays::family_code(f.distribution.str());
    e.link = work_arrays::link_code(f.link.str());
  }
  return e;
}

bool traits_codes_ok(iteration_seam::iteration_args& a) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  const work_arrays::work_s& w = a.work;
  const int32_t p = a.inter.ntrait;
  const int32_t nfam = families(a);
  if (p < 2 || nfam < 1) {
    step_fatal(err, "The GLM step cannot read the design records");
    return false;
  }
  // More families than traits cannot be assigned. Fewer are spread over the traits by
  // `family_entry`.
  if (nfam > p) {
    step_fatal(err, "The residual names " + std::to_string(nfam) + " GLM families for a fit of " + std::to_string(p) +
                        " traits: name one family for every trait, or one for all");
    return false;
  }
  // Every named family is checked, including those of entries beyond 2, so an ordinal family is
  // refused wherever it appears.
  for (int32_t c = 1; c <= nfam; ++c)
    if (entry_codes(a, c).family == kMultinomial) {
      step_fatal(err,
                 "An ordinal trait beside traits of other families is not available in this version of the engine");
      return false;
    }
  // Record (u - 1) * p + t holds trait t of row u, so the design must have exactly nrow * p
  // records.
  if (a.rs.data == nullptr || static_cast<int64_t>(w.nrow_yxz) != static_cast<int64_t>(a.rs.data->nrow) * p) {
    step_fatal(err, "A GLM of several traits needs one design record per trait of every data row");
    return false;
  }
  if (!weights_fit(a, a.work.nrow_yxz)) {
    step_fatal(err, "The GLM weights have no place in the known store");
    return false;
  }
  const TraitColumns c = trait_columns(a, p);
  for (int32_t t = 1; t <= p; ++t) {
    if (c.y[static_cast<std::size_t>(t - 1)] < 1 || c.y[static_cast<std::size_t>(t - 1)] > a.rs.data->ncol) {
      step_fatal(err, "The GLM step cannot read the design records");
      return false;
    }
    const std::string name(a.rs.residual->family(family_entry(t, nfam)).total.trimmed());
    // A named total that `which_data_col` does not find would otherwise be read as column 0, a
    // total of 1.
    if (!name.empty() && c.total[static_cast<std::size_t>(t - 1)] < 1) {
      step_fatal(err, "The total column " + name + " of a GLM family is not in the data");
      return false;
    }
  }
  return true;
}

namespace {

// The response of trait t in row u, coded as the trait's category coding reads it.
double observed_value(const std::vector<CategoryCoding>& coding, const class_data::data& d, const TraitColumns& cols,
                      int32_t u, int32_t t) {
  return coding[static_cast<std::size_t>(t - 1)].code(
      class_data::element(d, u, cols.y[static_cast<std::size_t>(t - 1)]), d.mvi);
}

  // Per trait: family, normalised link, starting predictor, shape and the counts flag of a
  // binomial with totals above 1.
void start_traits(iteration_seam::iteration_args& a, const class_data::data& d, const TraitColumns& cols,
                  const std::vector<CategoryCoding>& coding, int32_t p, int32_t nfam, StepState& tab) {
  lumexa::FitContext& ctx = a.rs.context();
  lumexa::FitContext::Glmmcm& cm = ctx.glmmcm;
  work_arrays::work_s& w = a.work;
  const int32_t nrow = d.nrow;
  const double mvi = d.mvi;
  auto observed = [&](int32_t u, int32_t t) { return observed_value(coding, d, cols, u, t); };
  const auto n = static_cast<std::size_t>(p);
  tab.thresholds0.assign(n, 0.0);
  tab.trait_phi.assign(n, 0.0);
  tab.trait_counts.assign(n, 0);
  tab.trait_family.assign(n, 0);
  tab.trait_link.assign(n, 0);
  // Each trait is set up alone, with its own family entry, total column, mean and counts decision.
  for (int32_t t = 1; t <= p; ++t) {
    const auto i = static_cast<std::size_t>(t - 1);
    const int32_t c = family_entry(t, nfam);
    const EntryCodes codes = entry_codes(a, c);
    const int32_t tc = cols.total[i];
    const double tmean = tc > 0 ? column_mean(d, tc) : 1.0;
    double ysum = 0.0;
    int64_t ny = 0;
    bool counts = false;
    for (int32_t u = 1; u <= nrow; ++u) {
      const double y = observed(u, t);
      if (y == mvi) continue;
      ysum += y;
      ++ny;
      // Binomial counts are found by scanning all rows before `initql` runs, so no pass has to
      // restart as in the univariate step.
      counts = counts || (codes.family == kBinomial && y > 1.0);
    }
    double ymean = ny > 0 ? ysum / static_cast<double>(ny) : 0.0;
    if (counts) {
      add(ctx.einfo, Msg("Assuming binomial/multinomial dataexpressed as counts").type(error_handler_type::kNotice));
      // The mean count becomes a proportion of the mean total before `initql` sees it. For
      // example, a mean of 4 with a mean total of 10 gives 0.4.
      ymean /= tmean > 0.0 ? tmean : 1.0;
    }
    InitqlArgs in;
    in.family = codes.family;
    in.link = codes.link;
    in.weight_col = tc;
    in.start_mean = ymean;
    in.weight_mean = tc > 0 && tmean > 0.0 ? tmean : 1.0;
    in.trait = t;
    in.overdispersion = w.disp1 > 0.0 ? w.disp1 : 1.0;
    const double phi = a.rs.residual->family(c).phi;
    in.phi = std::isfinite(phi) ? phi : 0.0;
    // Each Poisson trait overwrites `cm.ybmin`, so the value of the last such trait is the one
    // kept.
    if (in.family == kPoisson) cm.ybmin = (ymean < 0.009999999776482582 ? 0.10000000149011612 : ymean) / nrow;
    initql(ctx.einfo, in);
    // Only entries 1 and 2 have workspace link codes to update. Later traits keep their normalised
    // link in `trait_link`.
    if (c <= 2) w.klnk[c - 1] = in.link;
    tab.trait_family[i] = codes.family;
    tab.trait_link[i] = in.link;
    tab.thresholds0[i] = in.eta0;
    tab.trait_phi[i] = in.phi;
    // The trait's counts flag comes from the scan above, not from `in.counts`.
    tab.trait_counts[i] = counts ? 1 : 0;
    // The overdispersion factor of trait 1 serves every trait in later passes.
    if (t == 1) tab.od = in.overdispersion;
  }
  add(ctx.einfo, Msg("The LogL value is unsuitable for comparing GLM models").type(error_handler_type::kNotice));
}

}  // namespace

int32_t traits_step(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab) {
  lumexa::FitContext& ctx = a.rs.context();
  error_handler_type::error_handler& err = ctx.einfo;
  lumexa::FitContext::Glmmcm& cm = ctx.glmmcm;
  work_arrays::work_s& w = a.work;
  const int32_t p = a.inter.ntrait;
  const int32_t nfam = families(a);
  if (a.rs.data == nullptr || nfam < 1 || p < 2 || !weights_fit(a, a.work.nrow_yxz)) {
    step_fatal(err, "The GLM step cannot read the design records");
    return 0;
  }
  class_model::model& m = *a.rs.mres;
  const class_data::data& d = *a.rs.data;
  const int32_t nrow = d.nrow;
  const TraitColumns cols = trait_columns(a, p);
  const std::string prior_name(m.wt_col.trimmed());
  const int32_t pcol = prior_name.empty() ? 0 : class_data::which_data_col(d, prior_name);
  const int32_t ocol = w.koffs;
  DesignStore design;
  // The design must still have one record per trait of every row, since record indices are
  // computed from u and t.
  if (!design.bind(w) || design.records != nrow * p) {
    step_fatal(err, "The GLM step cannot read the design records");
    return 0;
  }
  const double mvi = d.mvi;
  const int32_t neq = a.inter.neq;
  const int32_t nrec = w.nrow_yxz;
  lumexa::View2<double> A(&a.known.ainv(a.known.locwts), 1, nrec);
  const double gfac[2] = {1.0, 1.0};
  std::vector<CategoryCoding> coding;
  for (int32_t t = 1; t <= p; ++t) coding.push_back(category_coding(a, t, false));
  auto observed = [&](int32_t u, int32_t t) { return observed_value(coding, d, cols, u, t); };

  if (it == 1) start_traits(a, d, cols, coding, p, nfam, tab);
  const double* soln = m.soln.allocated() ? m.soln.data() : nullptr;

  int32_t invalid = 0;
  double dev = 0.0;
  // Unlike the univariate step, this pass never restarts, so the bounds are reset once.
  glmmcm::reset_bounds(cm);
  std::vector<double> etas(static_cast<std::size_t>(nrec), 0.0);
  for (int32_t u = 1; u <= nrow; ++u) {
    double prior = 1.0;
    if (pcol > 0) {
      prior = class_data::element(d, u, pcol);
      // A missing prior weight gives weight 0 to every trait value of the row.
      if (prior == mvi) prior = 0.0;
    }
    // The row's offset enters the predictor of every trait value of the row.
    double off = 0.0;
    bool offset_missing = false;
    if (ocol > 0) {
      off = row_offset(d, ocol, u);
      offset_missing = off == mvi;
      if (offset_missing) off = 0.0;
    }
    // On iteration 1 a row with a missing offset is counted once, and only when it has a present
    // value. In every pass its trait values are treated as missing.
    if (offset_missing && it == 1) {
      bool any = false;
      for (int32_t t = 1; t <= p && !any; ++t) any = observed(u, t) != mvi;
      // glm drops such a row; here it would take the missing-value code as its offset.
      if (any) {
        add(err, Msg(" Missing offset in record " + std::to_string(u)).type(error_handler_type::kWarning));
        ++invalid;
      }
    }
    // Each value stands alone: a missing value of one trait leaves the others to the record.
    for (int32_t t = 1; t <= p; ++t) {
      const auto i = static_cast<std::size_t>(t - 1);
      // For example, with p = 2, row 3 trait 2 is record 6.
      const int32_t r = (u - 1) * p + t;
      const int64_t s = design.start(r);
      if (s < 0) {
        step_fatal(err, "The GLM step cannot read the design records");
        return 0;
      }
      cm.ir = r;
      const int32_t family = tab.trait_family[i];
      const int32_t link = tab.trait_link[i];
      const double y = observed(u, t);
      if (y == mvi || offset_missing) {
        // The design keeps the missing code, so the residual patterns see an absent trait.
        design.values[s] = mvi;
        A(1, r) = 1.0;
        continue;
      }
      double total = 1.0;
      bool total_missing = false;
      if (cols.total[i] > 0) {
        total = class_data::element(d, u, cols.total[i]);
        if (total == mvi) {
          total = 0.0;
          total_missing = true;
        }
      }
      const bool counts = tab.trait_counts[i] != 0;
      // Without a total column the total is 1, so the weight is the prior alone. A missing total
      // gives weight 0.
      cm.wt = total_missing ? 0.0 : total * prior;
      cm.yobs = counts && total > 0.0 ? y / total : y;
      double eta = 0.0;
      if (it == 1) {
        eta = tab.thresholds0[i];
        if (invalid_value(err, family, link, y, total, total_missing, counts, u)) {
          ++invalid;
          // An invalid value found on iteration 1 is stored as missing with weight 1, like an
          // absent one, and is counted for `end_pass`.
          design.values[s] = mvi;
          A(1, r) = 1.0;
          continue;
        }
      } else {
        // Later iterations take the fixed part from the solutions and add the row's offset, which
        // is shared by every trait of the row.
        eta = (soln != nullptr ? design.xb(s, soln, neq) : 0.0) + off;
      }
      aiglms(ctx, family, link, eta, A, r, 1, tab.od, dev, tab.trait_phi[i], 0.0, gfac);
      etas[static_cast<std::size_t>(r - 1)] = eta;
      // As in the univariate step, the working variate excludes the offset, which the design took
      // off the response.
      design.values[s] = eta - off + (cm.yobs - cm.mu) / cm.dmudy;
    }
  }
  // `aiglms` accumulated the deviance over every present trait value of the pass.
  m.deviance = dev;
  return end_pass(ctx, m, it, invalid, debug, std::move(etas), tab);
}

}  // namespace glm
