// The point a fit returns and the verdict on it: the values its last likelihood was evaluated at,
// after a way back to the best point it evaluated when it ended below it; parameters held where
// the likelihood still rises; matrices at rank one evaluated again with a thinner hair.
#include <string>
#include <vector>

#include "engine/fit/fit_loop.h"
#include "engine/fit/held_parameters.h"
#include "engine/fit/iteration_log.h"
#include "engine/fit/us_boundary.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control.h"
#include "engine/model/records/model_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace tvk {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;
using iteration_log::general_number;

// Whether the point the last cycle was evaluated at passes the tests that one point can be judged
// by: the step beyond it gains little (a matrix at rank one moves on its boundary, where the steps
// scatter the likelihood, and is judged by the tests between cycles alone), no parameter is held
// where the likelihood still rises and no matrix is frozen by its structure. What it finds stands
// for the report.
bool passes_at_point(iteration_seam::iteration_args& a, loop_state& s) {
  const lumexa::UpdateKeep& kept = a.work.keep.update;
  s.held_rising = held_parameters::rising(kept.held);
  s.held_at_convergence = us_boundary::held_by_structures(a.var, kept.rank_one);
  const bool settled = !kept.rank_one.empty() || kept.predicted_gain < held_parameters::kGainTolerance;
  return settled && s.held_rising.empty() && s.held_at_convergence.empty();
}

}  // namespace

bool thin_rank_one(iteration_seam::iteration_args& a, const std::vector<double>& values,
                   const std::vector<int32_t>& codes, const std::vector<lumexa::UpdateKeep::HairEffect>& hair) {
  std::vector<double> at = values;
  if (!us_boundary::thin_hair(lumexa::View1<double>(at.data(), static_cast<int64_t>(at.size())), a.var,
                              a.work.keep.update.rank_one, a.work.keep.scales.covariates.centred, hair))
    return false;
  put_parameters(a, at, codes);
  return true;
}

bool held_verdict(iteration_seam::iteration_args& a, loop_state& s, bool& converged) {
  s.held_rising.clear();
  if (converged) {
    const std::vector<held_parameters::Held> rising = held_parameters::rising(a.work.keep.update.held);
    if (held_parameters::release(rising, lumexa::View1<int32_t>(a.var.gmcstr.data(), a.var.gmcstr.size()), s.releases)) {
      // The point passed the tests but for them: should the fit not settle again, it goes back there.
      converged = false;
      s.ever_converged = true;
      s.released = rising;
      s.release_deadline = s.k + held_parameters::kSettleCycles;
    } else {
      s.held_rising = rising;
      s.released.clear();
      s.release_deadline = 0;
    }
  } else if (s.release_deadline > 0 && s.k >= s.release_deadline) {
    s.held_rising = s.released;
    return false;
  }
  return true;
}

void take_parameters(const iteration_seam::iteration_args& a, std::vector<double>& values, std::vector<int32_t>& codes) {
  const class_model::model& m = *a.rs.mres;
  if (m.vparameters.allocated()) values.assign(m.vparameters.data(), m.vparameters.data() + m.vparameters.size());
  if (a.var.gmcstr.allocated()) codes.assign(a.var.gmcstr.data(), a.var.gmcstr.data() + a.var.gmcstr.size());
}

void put_parameters(iteration_seam::iteration_args& a, const std::vector<double>& values,
                    const std::vector<int32_t>& codes) {
  class_model::model& m = *a.rs.mres;
  for (int32_t i = 1; i <= m.vparameters.size() && static_cast<std::size_t>(i) <= values.size(); ++i)
    m.vparameters(i) = values[static_cast<std::size_t>(i - 1)];
  auto& con = a.var.gmcstr;
  for (int32_t i = 1; con.allocated() && i <= con.size() && static_cast<std::size_t>(i) <= codes.size(); ++i)
    con(i) = codes[static_cast<std::size_t>(i - 1)];
}

loop_end finish_loop(iteration_seam::iteration_args& a, loop_state& s, loop_end how) {
  if (how != loop_end::normal && how != loop_end::retry_end) return how;
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  // A fit stands on the best point it evaluated: cycles after convergence, or reduced updates
  // that never regained what a fall lost, may end lower. Points are compared by the likelihoods
  // taken at them, a matrix at rank one with its hair.
  const best_point::Point last{s.evaluated, s.evaluated_codes, s.evaluated_rank_one, m.loglik, m.nedf};
  const bool judged = (s.ever_converged || s.reduced) && !s.went_back;
  const best_point::Point* best = judged ? s.best.above(last) : nullptr;
  if (best != nullptr) {
    const best_point::Point back = *best;
    // The best value itself is in the fit's own scales, not the user's: only the fall is told.
    add(a.rs.context().einfo,
        Msg("The last log-likelihood is " + general_number(back.loglik - last.loglik) +
            " below the best the fit reached: the results are those at its variance parameters, evaluated again")
            .type(error_handler_type::kNotice));
    put_parameters(a, back.values, back.codes);
    // The update holds the matrices at rank one that it held there, so the report reads them alike.
    a.work.keep.update.rank_one = back.rank_one;
    thin_rank_one(a, back.values, back.codes, {});
    m.ifault = 0;
    // That point's verdict is its own: a fit that converged elsewhere, or passed its tests there
    // only while a matrix or parameter was held, is not thereby converged at it.
    m.converge = 0;
    s.went_back = true;
    s.last = true;
    c.maxit = s.k + 1;
    how = iteration_loop(a, s);
    if (how != loop_end::normal && how != loop_end::retry_end) return how;
    if (s.ever_converged && passes_at_point(a, s)) {
      m.converge = 1;
      s.aborted = false;
    }
  }
  // The last update's move (in `nextvp`) is no point any likelihood has seen.
  if (!s.evaluated.empty()) put_parameters(a, s.evaluated, s.evaluated_codes);
  return how;
}

void aborted_results(iteration_seam::iteration_args& a, loop_state& s) {
  if (!s.aborted) return;
  class_model::model& m = *a.rs.mres;
  add(a.rs.context().einfo,
      Msg("The estimation was aborted after " + std::to_string(s.k) +
          " iterations: the results are those at the variance parameters of the last log-likelihood evaluated, " +
          general_number(m.loglik) + ", which are no optimum")
          .type(error_handler_type::kWarning));
}

}  // namespace tvk
