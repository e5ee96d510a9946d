#include "engine/fit/fit_loop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/model/boundary/c_interface.h"
#include "engine/fit/boundary_release.h"
#include "engine/fit/distance_bounds.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/error_handler.h"
#include "engine/fit/fault_texts.h"
#include "engine/fit/glm/glm_quadrature.h"
#include "engine/fit/glm/glm_step.h"
#include "engine/fit/held_parameters.h"
#include "engine/fit/iteration_log.h"
#include "engine/fit/refit_pass.h"
#include "engine/fit/response_centre.h"
#include "engine/fit/covariate_scales.h"
#include "engine/fit/scales_back.h"
#include "engine/fit/trait_scales.h"
#include "engine/fit/us_boundary.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/equations/random_draw.h"
#include "engine/predict/prediction_driver.h"
#include "engine/predict/prediction_work.h"
#include "engine/inference/model_fit.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/records/mbf_record.h"
#include "engine/model/records/model_record.h"
#include "engine/model/numerics/sorting.h"
#include "engine/setup/additional_data.h"
#include "engine/setup/basis_setup.h"
#include "engine/setup/codes.h"
#include "engine/setup/design_rows.h"
#include "engine/setup/term_table.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/missing_responses.h"
#include "engine/setup/own_callback.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace tvk {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;
using iteration_log::general_number;

constexpr double kSingleHundredth = static_cast<double>(0.01f);
// Largest log-likelihood gain predicted for the last step of a converged fit.
constexpr double kGainTolerance = held_parameters::kGainTolerance;
constexpr int32_t kExceptionLimit = 3;

// What the gains of cycles still to come add up to when each is the ratio of the last two times
// the one before; 0 unless both gains are positive and shrinking.
double gains_left(double before, double now) {
  if (!(before > 0.0) || !(now > 0.0) || !(now < before)) return 0.0;
  const double r = now / before;
  return now * r / (1.0 - r);
}
// Gains that shrink by less than this ratio a cycle converge linearly, and their series can leave
// far more than its last term; faster ones (the Newton steps' near the optimum) leave little.
constexpr double kLinearRatio = 0.01;
// Loss of log-likelihood tolerated in the first reduced step after a retry (rounding only).
constexpr double kReducedStepLoss = 1e-6;
constexpr const char* kTooManyExceptions = "The estimation was aborted; too many exceptions.";

std::string str(int64_t v) { return std::to_string(v); }

int64_t& e(work_arrays::work_s& w, int32_t k) { return w.ictl(k); }

void workspace_message(error_handler_type::error_handler& err, const work_arrays::work_s& w) {
  const double mb = static_cast<double>(w.lenx) * 8.0 / 1e6;
  add(err, Msg("Insufficient workspace; current workspace is approx " + general_number(mb) + " Mb")
               .type(error_handler_type::kError)
               .fatal(true)
               .routine("TVK_WORK"));
  add(err, Msg("Please try increasing the amount available via the workspace option")
               .type(error_handler_type::kContinuation));
}

void ai_singularity_fatal(error_handler_type::error_handler& err, const std::string& text, int32_t extra) {
  add(err, Msg(text).type(error_handler_type::kError).fatal(true).extra(extra));
  add(err, Msg("To help identifying the issue, try running it again with argument ai.sing = TRUE;")
               .type(error_handler_type::kContinuation));
  add(err, Msg("however, this does not ensure your model fit is correct, and the singularity needs to be addressed.")
               .type(error_handler_type::kContinuation));
}

// A likelihood or residual variance that is no longer a finite number (or a variance below 0) leaves
// no fit to go on from: the convergence tests compare NaN as unequal and would iterate on, or call
// an overflowed likelihood steady.
bool non_finite_fit(error_handler_type::error_handler& err, const class_model::model& m, int32_t k) {
  std::string what;
  if (!std::isfinite(m.loglik)) {
    what = "the log-likelihood is " + general_number(m.loglik);
  } else if (!std::isfinite(m.sigma2) || m.sigma2 < 0.0) {
    what = "the residual variance sigma2 is " + general_number(m.sigma2);
  } else {
    return false;
  }
  add(err, Msg("The fit was stopped in iteration " + str(k) + ": " + what)
               .type(error_handler_type::kError)
               .fatal(true)
               .routine("TVK_WORK"));
  add(err, Msg("The response, its weights or the variance parameters are out of range for the model (a response "
               "fitted exactly, or values too large for their squares)")
               .type(error_handler_type::kContinuation));
  return true;
}

// A refusal (a structure, section or path this version does not form) met before any cycle has
// ended is the model's, not the step's: no smaller update mends it, and a retry would only bury
// its reason under the fault text of the code it stopped with. Its own message, moved to the end
// and made fatal, ends the fit under either "fail".
bool refusal_ends_fit(error_handler_type::error_handler& err) {
  int k = err.count;
  while (k >= 1 && !(err.code(k) == core_msg::kRefusal && err.type(k) == error_handler_type::kError)) --k;
  if (k < 1) return false;
  const std::string text(err.text(k));
  error_handler_type::remove(err, k);
  add(err, Msg(text).type(error_handler_type::kError).code(core_msg::kRefusal).fatal(true).routine("TVK_WORK"));
  return true;
}

int32_t glm_product(const work_arrays::work_s& w, int t) { return w.kfam[t] * w.klnk[t]; }

// The GLM step runs when family x link exceeds 1 for the first trait, or for the second when the
// residual names a second family.
bool glm_step_wanted(const work_arrays::work_s& w) {
  return glm_product(w, 0) > 1 || (w.kfam[1] != 0 && glm_product(w, 1) > 1);
}

enum class after { next_cycle, end_normal, end_retry, stop };

// The values the iteration's likelihood was taken at, where its variance structures drew a matrix
// back from those it was given.
void evaluated_as_taken(const iteration_seam::iteration_args& a, loop_state& s) {
  const lumexa::UpdateKeep& kept = a.work.keep.update;
  if (kept.evaluated.size() == s.evaluated.size()) s.evaluated = kept.evaluated;
  if (kept.evaluated_codes.size() == s.evaluated_codes.size()) s.evaluated_codes = kept.evaluated_codes;
}

// The fit returns the values its last likelihood was taken at. A converged Gaussian fit whose last
// update still moves a parameter by more than this (relative) takes one more cycle there, so that
// what it returns is not a step behind: a variance on a flat likelihood moves by some 1e-5 in the
// last step of a converged fit while the likelihood gains less than 1e-7.
constexpr double kSettledMove = 1e-6;
bool moves_on(const iteration_seam::iteration_args& a, const loop_state& s) {
  const class_model::model& m = *a.rs.mres;
  if (glm_product(a.work, 0) != 1 || glm_step_wanted(a.work)) return false;
  const std::vector<double> next(m.vparameters.data(), m.vparameters.data() + m.vparameters.size());
  return !best_point::close(next, s.evaluated, kSettledMove);
}

// Exception handling and retry of one cycle.
after exception(iteration_seam::iteration_args& a, loop_state& s) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  work_arrays::work_s& w = a.work;
  const bool hard = c.fail == 2;
  ++s.exceptions;
  // The cycle ran: its column holds its own values, also when it is repeated under its number.
  iteration_log::save_trace_info(m.trace, s.k, m.loglik, m.sigma2, m.nedf, c.stepsz, a.var.nfrstg, a.var.ngamma,
                                 m.nextvp);
  if (e(w, ctl::kAiSingularities) > 0) {
    const std::string text = str(e(w, ctl::kAiSingularities)) + " singularities in the Average Information matrix.";
    if (c.aising != 0) {
      e(w, ctl::kAiSingularities) = 0;
      add(err, Msg(text).type(error_handler_type::kAcceptedSingularity).extra(1));
    } else {
      ai_singularity_fatal(err, text, 1);
      return after::stop;
    }
  }
  const int32_t f = m.ifault;
  // From the fourth exception on, a soft fail makes the next cycle the last rather than repeat
  // this one: a restored cycle can fail the same way and leave the same restore measure, and
  // would be repeated under the same number for ever.
  const bool exhausted = s.exceptions > kExceptionLimit;
  // After convergence, steps that keep falling or failing only show that nothing beyond the fit's
  // best point is found: the fit ends there (finish_loop goes back to it) instead of aborting.
  const bool spent = exhausted && s.ever_converged && glm_product(w, 0) == 1 && !glm_step_wanted(w);
  bool told_exhausted = false;
  if (f >= fault_codes::kAiProgram) {
    add(err, Msg("Iteration failed; ifault: " + str(f)).type(error_handler_type::kError).fatal(hard));
  } else if (f == fault_codes::kNegativeSumOfSquares || e(w, ctl::kUsModified) >= 5) {
    add(err, Msg("Convergence failed: terminating with nfault " + str(s.exceptions))
                 .type(error_handler_type::kError)
                 .fatal(hard));
  } else if (exhausted && !spent) {
    add(err, Msg(kTooManyExceptions).type(error_handler_type::kError).fatal(hard));
    told_exhausted = true;
  } else if (f < 0) {
    add(err, Msg("Singularity in the AI matrix.").type(error_handler_type::kError));
    if (c.aising == 0) return after::stop;
  } else if (fault_codes::aborts_estimation(f)) {
    add(err, Msg("The estimation was aborted; ifault = " + str(f)).type(error_handler_type::kError).fatal(hard));
    fault_texts::errwarnmsg(err, c.fail, f);
  }
  if (err.fatal) return after::stop;

  keepgammas(a, s, oscillation::kRestore);
  // A fall in the likelihood is retried from the last sound parameters: the mix above keeps nine
  // tenths of the values that fell, so a step that lost more than the allowance is retried close to
  // where it failed and fails again until the exceptions run out.
  s.from_sound = f <= 0 && !s.sound.empty() && s.sound.size() == static_cast<std::size_t>(m.vparameters.size());
  if (s.from_sound) {
    // Values and codes go back together; a value at zero on either side (a specific variance set
    // to zero or freed since, whose equations the structure has changed) stays as it is.
    auto& con = a.var.gmcstr;
    for (int32_t i = 1; i <= m.vparameters.size(); ++i) {
      const std::size_t j = static_cast<std::size_t>(i - 1);
      if (s.sound[j] == 0.0 || m.vparameters(i) == 0.0) continue;
      m.vparameters(i) = s.sound[j];
      if (j < s.sound_codes.size() && con.allocated() && i <= con.size()) con(i) = s.sound_codes[j];
    }
  }
  if (c.stepsz < 1.0) s.restore_measure /= c.stepsz;
  c.stepsz = 0.1;
  if (f > 0) {
    add(err, Msg("Likelihood evaluation failed with fault " + str(f) + "; trying with reduced updates")
                 .type(error_handler_type::kWarning));
    fault_texts::errwarnmsg(err, c.fail, f);
    if (err.fatal) return after::stop;
  } else {
    add(err, Msg("Log-likelihood decreased to " + general_number(m.loglik) + "; trying with reduced updates " +
                 general_number(s.restore_measure))
                 .type(error_handler_type::kWarning));
  }
  if (exhausted && !spent && !told_exhausted) add(err, Msg(kTooManyExceptions).type(error_handler_type::kError));
  if (exhausted && !spent) {
    // Whatever an earlier cycle passed, the fit ends on values the tests have not seen converge.
    s.aborted = true;
    m.converge = 0;
  }
  if (s.restore_measure < 1e-5 || exhausted) {
    c.maxit = s.k + 1;
  } else {
    s.k -= 1;
  }
  s.retry = true;
  s.reduced = true;
  return s.k < c.maxit ? after::next_cycle : after::end_retry;
}

// The normal end of a cycle: warnings, trace, log, oscillation record and convergence.
after normal_end(iteration_seam::iteration_args& a, loop_state& s) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  work_arrays::work_s& w = a.work;
  if (m.nsing > s.hidden_eq) {
    const int64_t extra_sing = static_cast<int64_t>(m.nsing) - s.hidden_eq;
    if (s.k == 1) {
      if (e(w, ctl::kTol1) != 0) {
        add(err, Msg(str(extra_sing) + " singularities detected; tolerance: " + str(e(w, ctl::kTol1)) + " " +
                     str(e(w, ctl::kTol2)))
                     .type(error_handler_type::kWarning));
      } else if (c.debug != 0) {
        lumexa::diagnostic_output() << extra_sing << " singularities detected in the design matrix.\n";
      }
    } else if (m.nedf != s.prev_df) {
      add(err, Msg(str(extra_sing) + " more singularities detected in the design. Reset tol if the new df are correct.")
                   .type(error_handler_type::kWarning));
    }
  }
  s.prev_df = m.nedf;
  s.sound = s.evaluated;
  s.sound_codes = s.evaluated_codes;
  if (glm_product(w, 0) == 1 && !glm_step_wanted(w) && us_boundary::inside(a.var, s.evaluated))
    s.best.add({s.evaluated, s.evaluated_codes, s.evaluated_rank_one, m.loglik, m.nedf, w.keep.update.predicted_gain});
  s.reduced_step = s.from_sound;
  s.from_sound = false;
  iteration_log::save_trace_info(m.trace, s.k, m.loglik, m.sigma2, m.nedf, c.stepsz, a.var.nfrstg, a.var.ngamma,
                                 m.nextvp);
  if (c.trace == 1) {
    if (s.k == 1) c_interface::fr_print(std::string(iteration_log::kHeader));
    c_interface::fr_print(
        iteration_log::log_line(s.k, m.loglik, m.sigma2, m.nedf, iteration_log::hhmmss(), e(w, ctl::kRestrained)));
  }
  if (e(w, ctl::kAiSingularities) > 0) {
    if (c.aising != 0) {
      const bool same = c.aising == e(w, ctl::kAiSingularities);
      c.aising = static_cast<int32_t>(e(w, ctl::kAiSingularities));
      add(err, Msg(same ? std::string("Singularities in the Average Information matrix.")
                        : str(e(w, ctl::kAiSingularities)) + " singularities in the Average Information matrix.")
                   .type(error_handler_type::kAcceptedSingularity)
                   .extra(2));
    } else {
      ai_singularity_fatal(err, str(e(w, ctl::kAiSingularities)) + " singularities in the Average Information matrix.",
                           2);
      return after::stop;
    }
  }
  keepgammas(a, s, oscillation::kRecord);
  if (s.last || s.k >= c.maxit) return after::end_normal;
  if (e(w, ctl::kUpdateStatus) / 10 + e(w, ctl::kRestrained) <= 1) c.stepsz = 1.0;

  const double L = m.loglik;
  const double d = static_cast<double>(e(w, ctl::kStepScale) - 1000);
  const double restrained = static_cast<double>(e(w, ctl::kRestrained));
  bool converged = false;
  const bool scale_only = m.nwv == 1 && w.kfam[0] == 1 && w.klnk[0] == 1;
  if (scale_only) {
    converged = true;
  } else {
    bool test_b = true;
    if (std::fabs(s.prev_loglik - L) < 0.002 * s.k && d * d < 0.001) {
      if (e(w, ctl::kUpdateStatus) >= 2) {
        s.conv_ref = L + restrained;
        test_b = false;
      } else if (e(w, ctl::kRestrained) == 0) {
        converged = true;
        test_b = false;
      }
    }
    if (test_b) {
      const double r = L + restrained;
      converged = std::fabs(r - s.conv_ref) < 0.001 && e(w, ctl::kUpdateStatus) < 2 && std::fabs(d) < kSingleHundredth;
      s.conv_ref = r;
    }
  }
  // Where the AI matrix understates what the steps leave (a US matrix held at a lower rank moving
  // on its boundary, a flat ridge) they shrink by a steady ratio, and the cycles' gains with them:
  // the likelihood reported is short by the rest of that series. The fit goes on while it promises
  // more than the tolerance.
  const double gain = L - s.prev_loglik;
  const bool linear = !w.keep.update.rank_one.empty() || gain >= kLinearRatio * s.prev_gain;
  if (linear && gains_left(s.prev_gain, gain) >= kGainTolerance) converged = false;
  s.prev_gain = gain;
  s.prev_loglik = L;
  // A US matrix that had to be replaced or backed off in this cycle is not where the step put it,
  // so a steady likelihood does not yet mean convergence.
  if (w.keep.us_counter != s.us_seen) converged = false;
  s.us_seen = w.keep.us_counter;
  if (glm_step_wanted(w) && !(s.glm.change <= glm::kSettled)) converged = false;
  // Steps of a factor-analytic fit that keep their direction and length are not the end of a fit:
  // the likelihood moves little a cycle only because the AI matrix takes the ridge for steep.
  if (w.keep.update.crawling) converged = false;
  // The tests above compare the likelihood of successive cycles, which a slowly converging fit
  // passes while each step still gains; the fit returns the point this cycle was evaluated at, so
  // it ends only when the step beyond it, as the AI matrix and scores predict it, gains little.
  // A US matrix held at rank one moves on its boundary, where the steps scatter the likelihood by
  // about this much: there the tests above judge alone.
  if (!scale_only && w.keep.update.rank_one.empty() && !(w.keep.update.predicted_gain < kGainTolerance))
    converged = false;
  converged = boundary_release::settle(a.var, lumexa::View1<const double>(m.vparameters.data(), m.vparameters.size()),
                                       lumexa::View1<int32_t>(a.var.gmcstr.data(), a.var.gmcstr.size()),
                                       e(w, ctl::kLoopMark), s.release, converged, L, w.keep.update.scores);
  if (!held_verdict(a, s, converged)) return after::end_normal;
  if (converged) {
    s.ever_converged = true;
    s.held_at_convergence = us_boundary::held_by_structures(a.var, w.keep.update.rank_one);
    m.converge = 1;
    // A matrix held at rank one: the point that passed is evaluated again with the thin hair.
    auto thin = [&]() { return thin_rank_one(a, s.evaluated, s.evaluated_codes, w.keep.update.hair); };
    if (c.extra > 0) {
      c.extra = (c.extra - 1) % c.maxit;
      s.last = c.extra == 0;
      if (s.last) thin();
    } else if (const bool thinned = thin(); s.predictions || c.kenwrd == 6 || e(w, ctl::kDenseReabsorption) < 0 ||
                                            e(w, ctl::kAom2) > 1 || thinned || moves_on(a, s)) {
      c.maxit = s.k + 1;
    } else {
      return after::end_normal;
    }
  }
  return s.k < c.maxit ? after::next_cycle : after::end_normal;
}

}  // namespace

void keepgammas(iteration_seam::iteration_args& a, loop_state& s, int32_t mode) {
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  lumexa::FitContext& ctx = a.rs.context();
  oscillation::keepgammas(ctx.einfo, a.var.ngamma, m.nextvp, m.vparameters, a.var.tgamma, s.k, m.loglik, c.stepsz,
                          c.oscillate, a.var.gmcstr, mode, s.restore_measure, s.osc, ctx.missing_value.stored_dpmv);
}

loop_end iteration_loop(iteration_seam::iteration_args& a, loop_state& s) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  work_arrays::work_s& w = a.work;
  if (c.maxit <= 0) return loop_end::no_cycle;
  bool glm_repeat = false;
  for (;;) {
    if (a.rs.context().interrupt.poll_now()) return loop_end::stopped;
    if (!glm_repeat) {
      s.k += 1;
      if (s.k >= c.maxit) {
        s.last = true;
      } else if (c.aodev != 0) {
        s.last = false;
      }
      e(w, ctl::kNegativePivots) = 0;
      if (s.last) {
        if (s.k > 1 && c.kenwrd == 6) {
          e(w, ctl::kKenwardRoger) = s.kr_start;
          e(w, ctl::kKenadj) = c.kenadj;
        }
        e(w, ctl::kFinalPass) = 1;
      }
      s.retry = false;
    }
    glm_repeat = false;
    const bool glm = glm_step_wanted(w);
    if (glm) {
      const int32_t it = s.k + static_cast<int32_t>(e(w, ctl::kWorkingVariate));
      if (glm::aiglmm(a, it, c.debug != 0, s.glm) == 1) {
        // The step gave up on predictors out of bounds: what the iterations left is no fit.
        add(err, Msg("Errors in GLM").type(error_handler_type::kError).fatal(true));
        return loop_end::stopped;
      }
      if (err.fatal) return loop_end::stopped;
      // An exception in a cycle's full iteration retries it with the counter spent: held at 0,
      // the retry is a full iteration again instead of partial steps counting down for ever.
      w.nglmcyc = std::max(w.nglmcyc - 1, 0);
      e(w, ctl::kWorkingVariate) = w.nglmcyc / c.glmminloop;
    }
    if (!known_arrays::tvkown(a.rs, a.known, a.var)) return loop_end::stopped;
    if (s.last) {
      if (s.predictions) e(w, ctl::kPredictionValues) = s.npvals;
      e(w, ctl::kDenseReabsorption) = std::llabs(e(w, ctl::kDenseReabsorption));
    }
    a.free_words = (w.lenx - w.kyxz) - w.kiter - 1;
    a.k = s.k;
    take_parameters(a, s.evaluated, s.evaluated_codes);
    s.evaluated_rank_one = w.keep.update.rank_one;
    w.keep.update.evaluated.clear();
    iteration_seam::run_iteration(a);
    evaluated_as_taken(a, s);

    if (err.fatal) return loop_end::stopped;
    if (m.ifault > 0 && s.k == 1 && s.exceptions == 0 && refusal_ends_fit(err)) return loop_end::stopped;
    if (m.ifault == fault_codes::kSpacePrediction) {
      add(err, Msg("Insufficient workspace available when calculating predictions.")
                   .type(error_handler_type::kError)
                   .fatal(true)
                   .routine("TVK_WORK"));
      add(err, Msg("Please try increasing the amount available via the pworkspace option")
                   .type(error_handler_type::kContinuation));
      return loop_end::stopped;
    }
    if (m.ifault == fault_codes::kSpace) {
      workspace_message(err, w);
      return loop_end::stopped;
    }
    if (non_finite_fit(err, m, s.k)) return loop_end::stopped;
    if (e(w, ctl::kNegativePivots) > 0) {
      add(err, Msg(str(e(w, ctl::kNegativePivots)) + " negative pivots treated as singularities.")
                   .type(error_handler_type::kWarning));
    }
    if (m.ifault == fault_codes::kNoResidualVariation) {
      const int64_t first = static_cast<int64_t>(w.kyxz) + w.kiter + 1;
      const double rss = w.wspace.allocated() && first >= 1 && first <= w.wspace.size() ? w.wspace(first) : 0.0;
      add(err, Msg("Residual SS is " + general_number(rss)).type(error_handler_type::kNotice));
    } else if (m.ifault == fault_codes::kNotPositiveDefinite) {
      add(err,
          Msg("Varoka failed to invert a spatially indexed corelation structure.").type(error_handler_type::kError));
    }
    if (e(w, ctl::kUsModified) > 0) {
      w.nusmod += static_cast<int32_t>(e(w, ctl::kUsModified));
      if (w.nusmod < 10) {
        add(err, Msg("US updates modified " + str(e(w, ctl::kUsModified)) + " times in iteration " + str(s.k) +
                     " to remain positive definite.")
                     .type(error_handler_type::kWarning));
      }
    }

    bool is_exception = false;
    if (!(s.last && e(w, ctl::kWorkingVariate) == 0)) {
      // The first reduced step from sound values must gain: one that loses again shows that the
      // update itself heads downhill there, and counts as a failure of its own.
      const double allowance = s.reduced_step ? kReducedStepLoss : 10.0 + 0.2 * m.nwv;
      is_exception = m.ifault > 0 || (e(w, ctl::kUsModified) == 0 && m.loglik < s.prev_loglik - allowance &&
                                      glm_product(w, 0) == 1);
    }
    s.reduced_step = false;
    after next;
    if (is_exception) {
      next = exception(a, s);
    } else {
      if (glm && e(w, ctl::kWorkingVariate) != 0) {
        glm_repeat = true;
        continue;
      }
      if (glm) w.nglmcyc = 2 * c.glmminloop;
      next = normal_end(a, s);
    }
    switch (next) {
      case after::next_cycle: break;
      case after::end_normal: return loop_end::normal;
      case after::end_retry: return loop_end::retry_end;
      case after::stop: return loop_end::stopped;
    }
  }
}

void prepare_loop(iteration_seam::iteration_args& a, loop_state& s) {
  class_model::model& m = *a.rs.mres;
  options::control& c = *a.rs.control;
  work_arrays::work_s& w = a.work;
  // The counters start afresh; what the driver and the set-up settled (Kenward-Roger start,
  // predictions, hidden equations) stays.
  s.k = 0;
  s.exceptions = 0;
  s.prev_loglik = -1e37;
  s.conv_ref = 1e-22;
  s.last = false;
  s.retry = false;
  s.prev_df = 0;
  s.evaluated.clear();
  s.sound.clear();
  s.evaluated_codes.clear();
  s.sound_codes.clear();
  s.from_sound = false;
  s.reduced_step = false;
  s.aborted = false;
  s.evaluated_rank_one.clear();
  s.ever_converged = false;
  s.held_at_convergence.clear();
  s.held_rising.clear();
  s.releases = held_parameters::Releases();
  s.released.clear();
  s.release_deadline = 0;
  s.reduced = false;
  s.best.clear();
  s.went_back = false;
  if (c.return_working_variables) e(w, ctl::kReturnWorkingVariables) = 1;
  if (c.debug == 1) {
    e(w, ctl::kDiagnostic) = 1;
    e(w, ctl::kOrderFile) = 1;
    e(w, ctl::kListingUnit) = 99;
  }
  if (c.order_file) {
    e(w, ctl::kOrderFile) = 1;
    e(w, ctl::kScratchUnit) = 8;
  }
  if (c.draw_low >= 1) {
    int32_t high = c.draw_high;
    if (!mme::fit_draw_range(a.rs.context().einfo, c.draw_low, high, a.inter.neq)) return;
    e(w, ctl::kDrawLow) = c.draw_low;
    e(w, ctl::kDrawHigh) = high;
    mme::seed_draw_stream(a.rs.context(), c.draw_seed);
  }
  e(w, ctl::kAiLoadings) = c.ailoadings;
  if (e(w, ctl::kAiLoadings) >= c.maxit)
    e(w, ctl::kAiLoadings) = static_cast<int64_t>(0.75f * static_cast<float>(c.maxit));
  e(w, ctl::kAiPenalty) = c.aipenalty != 0 ? c.aipenalty : 1;
  c.kenadj = 0;
  e(w, ctl::kDenseReabsorption) = 0;
  c.glmminloop = std::max(c.glmminloop, 1);
  w.nglmcyc = 2 * c.glmminloop + 2;
  w.nusmod = 0;
  m.loglik = -1e37;
  m.converge = 0;
  e(w, ctl::kLoopMark) = 0;
}

void sanity_check_vstr(error_handler_type::error_handler& info, const var_arrays::var_s& v) {
  for (int32_t i = 1; i <= v.nstruc; ++i) {
    if (structure(v.struc, i).variance_param() > v.ngamma) {
      add(info, Msg("Was expecting VSTR%STRUC(13, " + str(i) + ") <= VSTR%NGAMMA: i.e. " +
                    str(structure(v.struc, i).variance_param()) +
                    " <= " + str(v.ngamma))
                    .type(error_handler_type::kFatal)
                    .routine("SANITY_CHECK_VSTR"));
      return;
    }
  }
}

namespace {

void shove_options_into_ecode(const options::control& c, lumexa::FitContext::Ecode& ec) {
  ec.dump_cmat = c.dump_cmat;
  ec.dump_camat = c.dump_camat;
  ec.dump_cpmat = c.dump_cpmat;
  ec.cmat_binary = c.cmat_binary;
  ec.cmat_root = c.cmat_root ? *c.cmat_root : lumexa::FText(0);
  ec.cmat_ext = c.cmat_ext ? *c.cmat_ext : lumexa::FText(0);
  ec.lls_mult = c.lls_mult;
}

// The design set-up before the first iteration: additional data, spline and mbf set-up, design
// rows, workspace checks, result arrays and the loop's control entries. False ends tvk_work.
bool design_setup(iteration_seam::iteration_args& a, loop_state& s, lumexa::View1<int32_t> qi,
                  lumexa::View1<int32_t> qc) {
  reml_struct::reml_s& rs = a.rs;
  options::control& c = *rs.control;
  class_model::model& m = *rs.mres;
  work_arrays::work_s& w = a.work;
  inter_arrays::inter_s& t = a.inter;
  const class_data::data& d = *rs.data;
  lumexa::FitContext& ctx = rs.context();
  error_handler_type::error_handler& err = ctx.einfo;

  shove_options_into_ecode(c, ctx.ecode);
  ctx.ecode.smi_ginverse = false;

  // No option asks for quadrature points, so every GLM step takes working variates.
  work_arrays::init_qi(qi, qc);
  work_arrays::kzb(err, w, *rs.mbf, t);
  if (err.fatal) return false;
  work_arrays::subset_kyxz(w, t, rs);
  if (err.fatal) return false;
  work_arrays::combine_kyxz(w, t, rs);
  if (err.fatal) return false;
  work_arrays::contr_kyxz(w, t, rs);
  if (err.fatal) return false;

  const int64_t tn = static_cast<int64_t>(t.ntrait) * d.nrow;
  w.key = 2 * (static_cast<int64_t>(w.kyxz) + tn);
  const int64_t kyxz = (w.key + 2 * tn) / 2 + 1;
  if (kyxz >= w.lenx / 2) {
    workspace_message(err, w);
    return false;
  }
  w.kyxz = static_cast<int32_t>(kyxz);
  w.lyxz = w.kyxz;
  w.kdbase = w.lenx - 1;
  lumexa::OwnedArray1<int32_t> devoff;
  a4dsum(rs, t, w, devoff);
  if (err.fatal) return false;

  // The table's rows go through the factor of the last cycle; a request the model cannot answer
  // ends here.
  if (!predict_arrays::prepare_predictions(ctx, m, t, d, w, c.pworkspace, s.table)) return false;
  s.predictions = s.table != nullptr;
  s.npvals = s.predictions ? s.table->npvals() : 0;
  a.predict = s.table.get();

  design_inputs in;
  in.entry_limit = w.lenx - w.kyxz;
  if (a.known.ainv.allocated()) in.ainv = lumexa::View1<double>(a.known.ainv.data(), a.known.ainv.size());
  in.locwts = a.known.locwts;
  in.nan = a.known.nan;
  w.koffs = m.offset_col.trimmed().empty() ? 0 : class_data::which_data_col(d, m.offset_col.trimmed());
  // The GLM step forms its working variates with the offset; any other fit takes it off the response.
  if (!glm_step_wanted(w)) in.offset_col = w.koffs;
  if (aidsgn(ctx, w, t, d, in) != 0 || err.fatal) return false;
  const lumexa::FitContext::Ecode& ec = ctx.ecode;
  const bool dumps = ec.dump_cmat || ec.dump_camat || ec.dump_cpmat;
  // Centring sees the missing-value codes and passes them over; the missing responses then
  // become 0 for their own equations to absorb.
  s.response_shift = response_centre::centre_rows(
      w, t, d.mvi, !glm_step_wanted(w) && qi(work_arrays::qi_entry::kTerm) <= 0 && !dumps, s.constant);
  work_arrays::mv_responses(w, d.mvi);
  if (qi(work_arrays::qi_entry::kTerm) > 0 && work_arrays::quad_space(w, qi, t, rs, glm::quiniw) != 0) return false;

  const lumexa::IntView1 upper = work_arrays::upper_ints(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  // lyxz is the last design entry here, so the closing zero and the copy of the equations start
  // one word later than they would behind a one-past-the-end position.
  if (!upper.in_range(static_cast<int64_t>(w.lyxz) + 1)) {
    workspace_message(err, w);
    return false;
  }
  upper.set(static_cast<int64_t>(w.lyxz) + 1, 0);
  w.kdcopy = 2 * static_cast<int64_t>(w.lyxz) + 2;
  if (work_arrays::mem_check(err, w)) return false;
  const int64_t count = static_cast<int64_t>(w.lyxz) - w.kyxz;
  if (!lower.in_range(w.kdcopy + count + 1)) {
    workspace_message(err, w);
    return false;
  }
  for (int64_t i = 0; i <= count + 1; ++i) lower.set(w.kdcopy + i, upper.get(w.kyxz + i));

  w.kiter = static_cast<int32_t>(static_cast<float>(w.kyxz) + 2.0f + static_cast<float>(count) * 1.5f);
  w.lendense = static_cast<int64_t>(t.neqd) * (t.neqd + 1) / 2;
  w.lyxz = static_cast<int32_t>(count);
  m.loglik = static_cast<double>(-1.2e13f);

  if (static_cast<int64_t>(d.ncol) * t.neq + 2 * w.lendense + w.kiter > w.kdbase) {
    workspace_message(err, w);
    return false;
  }
  m.ifault = fault_codes::kNotYetIterated;
  const int32_t q = t.keep > 1 ? w.nrow_yxz / std::max(t.ntrait, 1) : d.nrow;
  if (static_cast<int64_t>(q) * t.ntrait != w.nrow_yxz) {
    add(err, Msg("Trait/record count mismatch " + str(static_cast<int64_t>(q) * t.ntrait) + " " + str(w.nrow_yxz))
                 .type(error_handler_type::kFatal)
                 .routine("TVK_WORK"));
    return false;
  }
  s.hidden_eq = 0;
  for (int32_t f = 1; f <= t.nfactp && f <= t.neword.size(); ++f) {
    const int32_t at = t.neword(f);
    if (at >= 1 && at <= t.hidden.size() && t.hidden(at) > 0) s.hidden_eq += t.flevel(at);
  }
  // The rank keys of the record rows follow the row-start table.
  if (tn >= 1) {
    std::vector<int32_t> starts(static_cast<std::size_t>(tn)), ranks(static_cast<std::size_t>(tn));
    lower.read(w.key + 1, starts.data(), tn);
    keynkey(starts.data(), ranks.data(), static_cast<int32_t>(tn));
    lower.write(w.key + tn + 1, ranks.data(), tn);
  }
  m.converge = 0;
  const int32_t dense_terms = t.ndense;
  alloc_utils::qem_allocate_integer_i4b_1d(w.kfixt, t.nfix + dense_terms);
  alloc_utils::qem_allocate_real_wp_2d(w.waov, t.nfactp, 4);
  if (c.aodev != 0) {
    int32_t shown = 0;
    for (int32_t f = 1; f <= t.nfix && f <= t.hidden.size(); ++f) shown += t.hidden(f) > 0 ? 0 : 1;
    alloc_utils::qem_allocate_real_wp_2d(m.aodev, 4, shown);
    c.aodev = t.nfix + dense_terms;
  }
  if (model_fit_arrays::model_fit(t, a.var, rs) != 0) {
    add(err, Msg().type(error_handler_type::kMemoryFailure).routine("MODEL_FIT"));
    return false;
  }
  alloc_utils::qem_allocate_integer_i4b_2d(w.ktab, 2, t.neq);
  if ((w.lenx - w.kyxz) - w.kiter < t.neq / 2) {
    workspace_message(err, w);
    return false;
  }
  // The coefficient-matrix files show the user's columns.
  covariate_scales::set_up(w, t, a.var, rs, s.table.get(), !dumps);
  trait_scales::find(rs, w, t, a.var, s.table.get(), !glm_step_wanted(w) && qi(work_arrays::qi_entry::kTerm) <= 0 && !dumps);
  return !err.fatal;
}

}  // namespace

void tvk_work(iteration_seam::iteration_args& a, loop_state& s) {
  error_handler_type::error_handler& err = a.rs.context().einfo;
  std::array<int32_t, work_arrays::kQiLength> qi{};
  std::array<int32_t, work_arrays::kQcLength> qc{};
  if (!design_setup(a, s, lumexa::View1<int32_t>(qi.data(), work_arrays::kQiLength),
                    lumexa::View1<int32_t>(qc.data(), work_arrays::kQcLength)) ||
      err.fatal || a.rs.context().interrupt.poll_now())
    return;
  prepare_loop(a, s);
  sanity_check_vstr(err, a.var);
  if (err.fatal) return;
  if (!glm::check_codes(a)) return;
  const loop_end how = finish_loop(a, s, iteration_loop(a, s));
  // Cycles that ran out before the convergence tests passed leave the last cycle's values, which
  // are no optimum: the fit says so instead of returning them as if they were.
  const bool ran = how == loop_end::normal || how == loop_end::retry_end;
  class_model::model& m = *a.rs.mres;
  const bool at_boundary =
      ran && !s.aborted &&
      us_boundary::report(err, a.var, a.work.keep.scales.covariates.centred, s.evaluated_rank_one,
                          s.held_at_convergence, a.work.keep.update.hair, m);
  if (ran && !s.aborted) held_parameters::report(err, a.var, s.held_rising, m.converge);
  if (ran && !s.aborted && !at_boundary && m.converge == 0 && s.held_rising.empty())
    add(err, Msg(s.went_back && s.ever_converged
                     ? std::string("The log-likelihood fell after the fit converged, and the best point it reached, whose "
                                   "results these are, does not pass the convergence tests; review the model")
                     : "Log-likelihood not converged after " + str(s.k) +
                           " iterations: the results are those of the last iteration; increase maxit or review the model")
                 .type(error_handler_type::kWarning));
  if (ran) distance_bounds::judge(err, a.work.keep.scales, a.var, a.work.keep.update, m);
  post_fit(a, s, how);
  // A post-fit sequence cut short leaves its results in the fit's scales.
  scales_back::map_back(a);
}

}  // namespace tvk
