// The point a fit returns: the values its last likelihood was evaluated at, after a way back to
// the best point it evaluated when it ended below it.
#include <string>
#include <vector>

#include "engine/fit/fit_loop.h"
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

}  // namespace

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
  // that never regained what a fall lost, may end lower. A matrix held at rank one is compared as
  // the report will give it, without its hair.
  const best_point::Point last{s.evaluated, s.evaluated_codes, s.evaluated_rank_one,
                               us_boundary::without_hair(m.loglik, a.work.keep.update.hair), m.nedf};
  const bool judged = (s.ever_converged || s.reduced) && !s.went_back;
  const best_point::Point* best = judged ? s.best.above(last) : nullptr;
  if (best != nullptr) {
    const best_point::Point back = *best;
    add(a.rs.context().einfo,
        Msg("The last log-likelihood is " + general_number(back.loglik - last.loglik) +
            " below the best the fit reached, " + general_number(back.loglik) +
            ": the results are those at its variance parameters, evaluated again")
            .type(error_handler_type::kNotice));
    put_parameters(a, back.values, back.codes);
    // The update holds the matrices at rank one that it held there, so the report reads them alike.
    a.work.keep.update.rank_one = back.rank_one;
    m.ifault = 0;
    // A fit that converged stays converged; one that did not is no nearer an optimum there.
    if (s.ever_converged) {
      m.converge = 1;
      s.aborted = false;
    }
    s.went_back = true;
    s.last = true;
    c.maxit = s.k + 1;
    how = iteration_loop(a, s);
    if (how != loop_end::normal && how != loop_end::retry_end) return how;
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
