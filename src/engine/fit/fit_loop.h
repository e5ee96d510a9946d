// The fit proper (`tvk_work`): set-up before the iterations, the REML iteration loop with its
// exception, retry and convergence rules, and the post-fit sequence.
#ifndef LUMEXA_ENGINE_FIT_FIT_LOOP_H
#define LUMEXA_ENGINE_FIT_FIT_LOOP_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/fit/best_point.h"
#include "engine/fit/boundary_release.h"
#include "engine/fit/glm/glm_step.h"
#include "engine/fit/held_parameters.h"
#include "engine/fit/iteration_seam.h"
#include "engine/fit/oscillation.h"
#include "engine/fit/response_centre.h"

namespace predict_arrays {
struct predict_s;
}

namespace tvk {

// The loop's state for one fit.
struct loop_state {
  int32_t k = 0;                    // cycle counter, also the trace column
  int32_t exceptions = 0;
  double prev_loglik = -1e37;       // P: log-likelihood of the last accepted cycle
  double conv_ref = 1e-22;          // R: reference of convergence test B
  double prev_gain = 0.0;           // L - P of the last cycle tested for convergence
  glm::StepState glm;               // the working-variate step's values between GLM iterations
  bool last = false;                // the current cycle is the final one
  bool retry = false;
  int32_t prev_df = 0;
  int32_t hidden_eq = 0;            // H: equations of hidden terms
  double restore_measure = 0.0;
  int32_t kr_start = 0;             // the work record's Kenward-Roger start (set by the driver)
  bool predictions = false;         // prediction tables requested and their record built
  int64_t npvals = 0;               // prediction cells, for control entry 20 of the last cycle
  std::shared_ptr<predict_arrays::predict_s> table;  // the table's rows, reduced on the last cycle
  int32_t us_seen = 0;              // the update's US counter at the last cycle's end
  double response_shift = 0.0;      // taken off every response for the fit (response_centre)
  response_centre::Constant constant;  // the equations whose solutions carry that shift
  oscillation::history osc;
  boundary_release::state release;  // trials of the factor-analytic zeros before the fit ends
  std::vector<double> evaluated;    // the parameters the current cycle's likelihood is taken at
  std::vector<double> sound;        // those of the last cycle that ended normally
  std::vector<int32_t> evaluated_codes, sound_codes;  // their constraint codes
  std::vector<int32_t> evaluated_rank_one;  // the US matrices held at rank one at `evaluated`
  bool from_sound = false;          // the cycle being repeated was restarted from `sound`
  bool reduced_step = false;        // the cycle takes the first reduced step from `sound`
  bool aborted = false;             // the exceptions ran out: the estimation was aborted
  bool ever_converged = false;      // some cycle passed the convergence tests
  std::vector<int32_t> held_at_convergence;  // US matrices the structures held when it last did
  std::vector<held_parameters::Held> held_rising;  // parameters held where the likelihood still rose then
  held_parameters::Releases releases;  // the held parameters the loop freed
  std::vector<held_parameters::Held> released;  // those freed at the last converged cycle
  int32_t release_deadline = 0;     // the cycle by which the fit must have settled again (0: none)
  bool reduced = false;             // some cycle was retried with reduced updates
  best_point::Record best;          // the sound cycles' likelihoods, for the way back to the best
  bool went_back = false;           // the last cycle was evaluated again at the best point
};

enum class loop_end {
  no_cycle,   // maxit <= 0: no cycle ran
  normal,     // after the last cycle, at k >= maxit, or on convergence
  retry_end,  // a retry at k >= maxit
  stopped,    // tvk_work ends at once (fatal einfo or a terminal message)
};

// The loop's share of the set-up: fresh state, control entries 1, 3, 4, 19, 38, 39, 55 and 63,
// the options `kenadj` and `glmminloop`, the GLM cycle counter, `loglik` and `converge`.
void prepare_loop(iteration_seam::iteration_args& a, loop_state& s);

// Fatal message for the first structure whose row 13 exceeds `ngamma`.
void sanity_check_vstr(error_handler_type::error_handler& info, const var_arrays::var_s& v);

// Runs the cycles of the loop with the installed iteration (iteration_seam). Needs the control
// vector of `a.work`, the model record's parameter vectors and `var_s`'s type and constraint codes.
loop_end iteration_loop(iteration_seam::iteration_args& a, loop_state& s);

// The oscillation record's step (`mode` record, restore or release) with the loop's values.
void keepgammas(iteration_seam::iteration_args& a, loop_state& s, int32_t mode);

// Copies of the variance parameters and their constraint codes, and the way back from them.
void take_parameters(const iteration_seam::iteration_args& a, std::vector<double>& values, std::vector<int32_t>& codes);
void put_parameters(iteration_seam::iteration_args& a, const std::vector<double>& values,
                    const std::vector<int32_t>& codes);

// At the end of a cycle, with the convergence tests' verdict: a parameter held where the
// likelihood still rises is not converged. Freed, the update moves it again (`converged` becomes
// false); a fit that has not settled some cycles after freeing it ends (false) to go back to where
// it was held; one that cannot move is left in `s.held_rising` for held_parameters::report.
bool held_verdict(iteration_seam::iteration_args& a, loop_state& s, bool& converged);

// The values (and codes) a converged cycle was evaluated at become the next cycle's, with the
// hair of each matrix held at rank one thinned (us_boundary::thin_hair, `hair` the effects of the
// update's hair there; empty: every one): true when any was.
bool thin_rank_one(iteration_seam::iteration_args& a, const std::vector<double>& values,
                   const std::vector<int32_t>& codes, const std::vector<lumexa::UpdateKeep::HairEffect>& hair);

// After the loop: a fit that converged, or was retried with reduced updates, and ended below the
// best point it evaluated (beyond the likelihood's rounding) goes back there for one more cycle,
// with a note; one that converged stays converged. A fit that ran out of cycles on its way keeps
// its last. Then the values the last
// likelihood was evaluated at become the fit's (the last update's proposal stays in `nextvp`), so
// that likelihood, solutions and parameters belong to one point.
loop_end finish_loop(iteration_seam::iteration_args& a, loop_state& s, loop_end how);

// After a loop whose exceptions ran out: a warning that the results are no optimum.
void aborted_results(iteration_seam::iteration_args& a, loop_state& s);

// The post-fit steps that exist today, after a loop that did not stop: keepgammas release and the
// GLM deviance lines after a normal end, the final trace column, the Wald F values from the sums
// of squares, the trace cut to k + 1 columns and `nit`.
void post_fit(iteration_seam::iteration_args& a, loop_state& s, loop_end how);

// The whole fit proper, called by the driver once its records are built.
void tvk_work(iteration_seam::iteration_args& a, loop_state& s);

}  // namespace tvk

#endif
