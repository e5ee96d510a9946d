/*
 * Runs one working-variate pass of an ordinal (cumulative multinomial) GLM. Each data row owns
 * ncat consecutive design records, one per threshold; the pass rewrites each record's response
 * with its working variate and stores the row's tridiagonal weights in the known store.
 * ordinal_codes_ok checks the setup. ordinal_step then reads each row's observed shares, calls
 * aiglms for k = 1..ncat in order so the multinomial state carries across thresholds, and hands
 * deviance, predictors and the invalid-row count to end_pass. On the first iteration
 * start_thresholds fills StepState with the starting thresholds, overdispersion and phi, and later
 * passes reuse them.
 */
#include "engine/fit/glm/glm_ordinal.h"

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
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace glm {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// The cumulative probabilities of a row are formed in fixed buffers of aiglms's size.
constexpr int32_t kMaxThresholds = 63;

// The data columns of a fit's thresholds: one category column shared by all (category k of a row
// is the value k), or one count column per threshold (the last category's count is what the total
// leaves over).
struct Columns {
  // One column per threshold, taken from kplusn(k), or 0 when kplusn has fewer entries than k.
  std::vector<int32_t> y;
  // True only when every threshold names the same column as the first.
  bool shared = true;
};

Columns response_columns(const work_arrays::work_s& w, int32_t ncat) {
  Columns c;
  for (int32_t k = 1; k <= ncat; ++k) c.y.push_back(w.kplusn.size() >= k ? w.kplusn(k) : 0);
  for (int32_t k = 2; k <= ncat; ++k)
    if (c.y[static_cast<std::size_t>(k - 1)] != c.y[0]) c.shared = false;
  return c;
}

// Category data start every threshold at its share of equally likely categories; counts at
// their observed cumulative proportions.
void start_thresholds(error_handler_type::error_handler& err, work_arrays::work_s& w, const class_data::data& d,
                      const class_family::family& fam, const Columns& cols, int32_t ncat, int32_t wcol,
                      bool equal_start, StepState& tab) {
  tab.counts = !equal_start;
  const double wmean = wcol > 0 ? column_mean(d, wcol) : 1.0;
  tab.thresholds0.assign(static_cast<std::size_t>(ncat), 0.0);
  double cum = 0.0;
  for (int32_t k = 1; k <= ncat; ++k) {
    if (equal_start) {
      // The float division gives equally spaced starts. Example: ncat = 3 gives 0.25, 0.5 and
      // 0.75.
      cum = static_cast<double>(static_cast<float>(k) / static_cast<float>(ncat + 1));
    } else {
      // Running sum of column means divided by the mean total. Example: means 2 and 3 with a mean
      // total of 10 give 0.2 and 0.5.
      cum += column_mean(d, cols.y[static_cast<std::size_t>(k - 1)]) / (wmean > 0.0 ? wmean : 1.0);
    }
    InitqlArgs in;
    in.family = kMultinomial;
    in.link = w.klnk[0];
    // Only the first threshold sees the weight column and its mean, and only its adjusted link,
    // overdispersion and phi are kept. The link written back to w.klnk[0] is the one the later
    // thresholds' calls start from.
    in.weight_col = k == 1 ? wcol : 0;
    in.start_mean = cum;
    in.weight_mean = k == 1 && wmean > 0.0 ? wmean : 1.0;
    in.trait = k;
    in.overdispersion = w.disp1 > 0.0 ? w.disp1 : 1.0;
    in.phi = std::isfinite(fam.phi) ? fam.phi : 0.0;
    initql(err, in);
    if (k == 1) {
      w.klnk[0] = in.link;
      tab.od = in.overdispersion;
      tab.phi = in.phi;
    }
    tab.thresholds0[static_cast<std::size_t>(k - 1)] = in.eta0;
  }
  // Added on each call, which ordinal_step makes only on the first iteration.
  add(err, Msg("The LogL value is unsuitable for comparing GLM models").type(error_handler_type::kNotice));
}

// The observed share of each category up to ncat in row u; a row without a response drops out
// (`missing`), one that cannot be read is counted (`bad`).
struct RowShares {
  std::vector<double> y;
  bool missing = false;
  bool bad = false;
};
// Reads one of three layouts: indicator-coded levels, a single category column, or per-threshold
// counts divided by the total. Warnings are issued only on iteration 1, but a bad row is marked
// bad on every pass.
RowShares row_shares(error_handler_type::error_handler& err, const class_data::data& d, const Columns& cols,
                     const std::vector<CategoryCoding>& coding, bool indicators, bool equal_start, int32_t ncat,
                     int32_t u, double total, bool total_missing, int32_t it) {
  const double mvi = d.mvi;
  std::vector<double> y(static_cast<std::size_t>(ncat), 0.0);
  bool missing = false, bad = false;
  if (indicators) {
    double sum = 0.0;
    // Reading stops at the first missing threshold, leaving the remaining shares at 0.
    for (int32_t k = 1; k <= ncat && !missing; ++k) {
      const double v = coding[static_cast<std::size_t>(k - 1)].code(
          class_data::element(d, u, cols.y[static_cast<std::size_t>(k - 1)]), mvi);
      missing = v == mvi;
      y[static_cast<std::size_t>(k - 1)] = v;
      sum += v;
    }
    // Levels coded to more than one threshold leave no category of their own.
    if (!missing && sum > 1.0 + 1.0e-8) {
      if (it == 1)
        add(err, Msg(" Invalid Binomial/mltinomial proportion " + fixed3(sum) + "/" + fixed3(1.0) + "in record " +
                     std::to_string(u))
                     .type(error_handler_type::kWarning));
      bad = true;
    }
  } else if (cols.shared) {
    const double c = class_data::element(d, u, cols.y[0]);
    if (c == mvi) {
      missing = true;
    } else if (!(c == std::floor(c) && c >= 1.0 && c <= ncat + 1.0)) {
      if (it == 1)
        add(err, Msg(" Invalid ordinal category " + fixed3(c) + " in record " + std::to_string(u) +
                     " (categories are 1 to " + std::to_string(ncat + 1) + ")")
                     .type(error_handler_type::kWarning));
      bad = true;
    } else if (c <= ncat) {
      // Example: c = 2 with ncat = 3 gives y = (0, 1, 0). The top category ncat+1 leaves every
      // share at 0.
      y[static_cast<std::size_t>(c) - 1] = 1.0;
    }
  } else {
    double sum = 0.0;
    for (int32_t k = 1; k <= ncat && !missing; ++k) {
      const double v = class_data::element(d, u, cols.y[static_cast<std::size_t>(k - 1)]);
      if (v == mvi) missing = true;
      y[static_cast<std::size_t>(k - 1)] = v;
      sum += v;
    }
    if (!missing) {
      if (total_missing) {
        if (it == 1)
          add(err, Msg(" Missing multinomial total in record " + std::to_string(u)).type(error_handler_type::kWarning));
        bad = true;
      } else if (sum > total || *std::min_element(y.begin(), y.end()) < 0.0 || !(total > 0.0)) {
        if (it == 1)
          add(err, Msg(" Invalid Binomial/mltinomial proportion " + fixed3(sum) + "/" + fixed3(total) + "in record " +
                       std::to_string(u))
                       .type(error_handler_type::kWarning));
        bad = true;
      } else {
        // Example: counts 2 and 3 with a total of 10 give shares 0.2 and 0.3.
        for (double& v : y) v /= total;
      }
    }
  }
  // Rows read as categories or indicators also become bad when a total column is named but its
  // value is missing.
  if (equal_start && total_missing && !missing) {
    if (it == 1)
      add(err, Msg(" Missing multinomial total in record " + std::to_string(u)).type(error_handler_type::kWarning));
    bad = true;
  }
  return {std::move(y), missing, bad};
}

}  // namespace

// For each threshold t, writes the off-diagonal linking t-1 and t, then t's diagonal. Example:
// ncat = 2 gives 0, d1, u1, d2.
void ordinal_pairs(const double* diag, const double* upper, int32_t ncat, double* pairs) {
  for (int32_t t = 1; t <= ncat; ++t) {
    pairs[2 * (t - 1)] = t > 1 ? upper[t - 2] : 0.0;
    pairs[2 * (t - 1) + 1] = diag[t - 1];
  }
}

// The checks run in order; the first failure reports a fatal message and returns false.
bool ordinal_codes_ok(iteration_seam::iteration_args& a) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  const work_arrays::work_s& w = a.work;
  const int32_t ncat = a.inter.ntrait;
  if (a.rs.residual == nullptr || a.rs.residual->family.size() != 1) {
    step_fatal(err,
               "An ordinal GLM takes one family: an ordinal trait beside traits of other families is not available in "
               "this version of the engine");
    return false;
  }
  // One threshold would be a single trait, which the residual blocks of the records do not take:
  // two categories are a binomial GLM.
  if (ncat < 2 || ncat > kMaxThresholds) {
    step_fatal(
        err, "An ordinal GLM needs from 2 to " + std::to_string(kMaxThresholds) +
                 " threshold levels (thr_levels, one less than the number of categories); fit two categories with the "
                 "binomial family");
    return false;
  }
  if (w.klnk[0] == kIdentity) {
    step_fatal(err, "The identity link is not available for ordinal GLMs: use logit, probit or cloglog");
    return false;
  }
  // Each data row must own exactly ncat design records, which both the weight store and the
  // stepping through design records in ordinal_step rely on.
  if (a.rs.data == nullptr || static_cast<int64_t>(w.nrow_yxz) != static_cast<int64_t>(a.rs.data->nrow) * ncat ||
      w.kplusn.size() < ncat) {
    step_fatal(err, "An ordinal GLM needs one design record per threshold level of every data row");
    return false;
  }
  // Two weight values are stored per design record: an off-diagonal and a diagonal.
  if (!weights_fit(a, 2 * static_cast<int64_t>(a.work.nrow_yxz))) {
    step_fatal(err, "The GLM weights have no place in the known store");
    return false;
  }
  const Columns cols = response_columns(w, ncat);
  for (const int32_t c : cols.y)
    if (c < 1 || c > a.rs.data->ncol) {
      step_fatal(err, "The GLM step cannot read the design records");
      return false;
    }
  // Count data need a total column to turn counts into shares; indicator-coded levels do not.
  if (!cols.shared && !category_coding(a, 1, false).indicator() && w.kwtdc < 1) {
    step_fatal(err, "Ordinal data given as counts need the total of each row: name its column as the family's total");
    return false;
  }
  return true;
}

// Returns 0 when the records cannot be read; otherwise returns whatever end_pass returns.
int32_t ordinal_step(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab) {
  lumexa::FitContext& ctx = a.rs.context();
  error_handler_type::error_handler& err = ctx.einfo;
  lumexa::FitContext::Glmmcm& cm = ctx.glmmcm;
  work_arrays::work_s& w = a.work;
  if (a.rs.data == nullptr || a.rs.residual == nullptr || a.rs.residual->family.size() < 1 || !weights_fit(a, 2 * static_cast<int64_t>(a.work.nrow_yxz))) {
    step_fatal(err, "The GLM step cannot read the design records");
    return 0;
  }
  class_model::model& m = *a.rs.mres;
  const class_data::data& d = *a.rs.data;
  const class_family::family& fam = a.rs.residual->family(1);
  const int32_t ncat = a.inter.ntrait;
  const int32_t nrow = d.nrow;
  const Columns cols = response_columns(w, ncat);
  const int32_t wcol = w.kwtdc;
  const std::string prior_name(m.wt_col.trimmed());
  const int32_t pcol = prior_name.empty() ? 0 : class_data::which_data_col(d, prior_name);
  // A prior weight column multiplies the total only when it differs from the total column, so the
  // same column is never applied twice.
  const bool prior_apart = pcol > 0 && pcol != wcol;
  DesignStore design;
  if (!design.bind(w) || design.records != nrow * ncat) {
    step_fatal(err, "The GLM step cannot read the design records");
    return 0;
  }
  const double mvi = d.mvi;
  const int32_t neq = a.inter.neq;
  // Row u's weights start 2·ncat·(u-1) values past the location locwts.
  double* store = &a.known.ainv(a.known.locwts);
  // The multinomial routine ignores gfac, so it is passed ones.
  const double gfac[2] = {1.0, 1.0};
  const int32_t ocol = w.koffs;
  // at() levels and groups of levels code each threshold's category as an indicator.
  std::vector<CategoryCoding> coding;
  for (int32_t k = 1; k <= ncat; ++k) coding.push_back(category_coding(a, k, cols.shared));
  // The layout is decided by the first threshold's coding alone.
  const bool indicators = coding[0].kind == CategoryCoding::Kind::at || coding[0].kind == CategoryCoding::Kind::grouped;
  const bool equal_start = cols.shared || indicators;

  if (it == 1) start_thresholds(err, w, d, fam, cols, ncat, wcol, equal_start, tab);
  const int32_t link = w.klnk[0];
  // Without an allocated solution, predictors after iteration 1 are the offset alone.
  const double* soln = m.soln.allocated() ? m.soln.data() : nullptr;

  int32_t invalid = 0;
  double dev = 0.0;
  glmmcm::reset_bounds(cm);
  std::vector<double> etas(static_cast<std::size_t>(nrow) * ncat, 0.0);
  double col[2 * (kMaxThresholds + 1)];
  // Reused for every row; the multinomial routine resets its running remainder at k = 1.
  lumexa::View2<double> A(col, 2, ncat);
  double diag[kMaxThresholds], upper[kMaxThresholds];
  std::vector<int64_t> starts(static_cast<std::size_t>(ncat));
  for (int32_t u = 1; u <= nrow; ++u) {
    double* pairs = store + static_cast<int64_t>(u - 1) * 2 * ncat;
    const int32_t r0 = (u - 1) * ncat;
    for (int32_t k = 1; k <= ncat; ++k) {
      const int64_t s = design.start(r0 + k);
      if (s < 0) {
        step_fatal(err, "The GLM step cannot read the design records");
        return 0;
      }
      starts[static_cast<std::size_t>(k - 1)] = s;
    }
    cm.ir = r0 + 1;
    double total = 1.0;
    bool total_missing = false;
    if (wcol > 0) {
      total = class_data::element(d, u, wcol);
      if (total == mvi) total_missing = true;
    }
    // The weight is the total (1 without a total column), 0 when the total is missing, and 0 when
    // the prior weight is missing.
    double wt = total_missing ? 0.0 : total;
    if (prior_apart && !total_missing) {
      const double pw = class_data::element(d, u, pcol);
      wt = pw == mvi ? 0.0 : wt * pw;
    }

    RowShares shares = row_shares(err, d, cols, coding, indicators, equal_start, ncat, u, total, total_missing, it);
    const std::vector<double>& y = shares.y;
    const bool missing = shares.missing;
    bool bad = shares.bad;
    // The row's offset enters the predictor of every threshold.
    double off = 0.0;
    if (ocol > 0 && !missing && !bad) {
      off = row_offset(d, ocol, u);
      if (off == mvi) {
        if (it == 1) add(err, Msg(" Missing offset in record " + std::to_string(u)).type(error_handler_type::kWarning));
        bad = true;
      }
    }
    if (bad) ++invalid;
    // Excluded rows get a zero response on each of their design records and zero weights, so they
    // add nothing to the equations.
    if (missing || bad) {
      for (int32_t k = 1; k <= ncat; ++k) design.values[starts[static_cast<std::size_t>(k - 1)]] = 0.0;
      std::fill(pairs, pairs + 2 * ncat, 0.0);
      continue;
    }

    cm.wt = wt;
    double mu[kMaxThresholds], dmu[kMaxThresholds], cum[kMaxThresholds], eta[kMaxThresholds];
    for (int32_t k = 1; k <= ncat; ++k) {
      const int64_t s = starts[static_cast<std::size_t>(k - 1)];
      // Iteration 1 uses the starting thresholds without the offset; later passes use X·b from the
      // solution plus the offset.
      double e = it == 1 ? tab.thresholds0[static_cast<std::size_t>(k - 1)]
                         : (soln != nullptr ? design.xb(s, soln, neq) : 0.0) + off;
      cm.yobs = y[static_cast<std::size_t>(k - 1)];
      aiglms(ctx, kMultinomial, link, e, A, k, ncat, tab.od, dev, tab.phi, 0.0, gfac);
      eta[k - 1] = e;
      mu[k - 1] = cm.mu;
      dmu[k - 1] = cm.dmudy;
      // After the call, yobs holds the observed cumulative proportion up to threshold k.
      cum[k - 1] = cm.yobs;
      etas[static_cast<std::size_t>(r0 + k - 1)] = e;
    }
    for (int32_t k = 1; k <= ncat; ++k) {
      // The working variate is eta - off + (ycum - mu)/dmu, with the offset removed because the
      // design records carry only X·b. Example: logit with eta = 0 and ycum = 1 gives 0 + 0.5/0.25
      // = 2.
      design.values[starts[static_cast<std::size_t>(k - 1)]] = eta[k - 1] - off + (cum[k - 1] - mu[k - 1]) / dmu[k - 1];
      // After the k = ncat call, rows 1 and 2 of A hold the diagonal and off-diagonal weights.
      diag[k - 1] = A(1, k);
      upper[k - 1] = A(2, k);
    }
    ordinal_pairs(diag, upper, ncat, pairs);
  }
  m.deviance = dev;

  // end_pass takes ownership of the predictors of every design record, including the zeros left
  // for excluded rows.
  return end_pass(ctx, m, it, invalid, debug, std::move(etas), tab);
}

}  // namespace glm
