// Specific variances of extended factor-analytic structures that the fit has held at zero are tried
// again before a converged fit ends: their score at zero is not formed (the variable's equations
// leave the system), so the only test of whether the boundary is the optimum is to free them and
// see whether they grow. Each trial frees one of them for one cycle (control entry 55 = 2, the
// others fixed meanwhile); the fit then has to settle again before convergence counts. A zero that
// comes back after its trial stands; once every zero of the set has stood, the set is accepted,
// unless the likelihood rose during the round: a zero's score at zero moves with the other
// parameters, so one that stood with a score near zero while they were still on their way is
// tried again.
#ifndef LUMEXA_ENGINE_FIT_BOUNDARY_RELEASE_H
#define LUMEXA_ENGINE_FIT_BOUNDARY_RELEASE_H

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/model/arrays/owned_array.h"

namespace var_arrays {
struct var_s;
}

namespace boundary_release {

// Cycles a fit runs after a trial before convergence counts: a freed variance whose score points
// inwards grows by at most a factor 15.8 per update from its restart value, so it takes a few
// updates to reach a size the convergence tests can see.
constexpr int32_t kSettleCycles = 6;
// Trials per fit: one per zero of a set, and a set that changes is tried again; past this the
// fit would only chase a surface with several boundary optima.
constexpr int32_t kMaxTrials = 16;
// Rise of the log-likelihood over a round past which its zeros are tried again. The convergence
// tests accept cycles that still gain 1e-3; a held zero whose score at zero turned from -0.008 to
// +0.004 over a round that gained 2e-3 was left 4.6e-5 short.
constexpr double kRoundGain = 1e-5;
// A zero whose score at its trial (the freed value is 2e-5, so this is its score at zero) was
// further below zero than this stands whatever the round gained: the moves the convergence tests
// let through shift it by about a hundredth. Trying such a zero again only jolts the fit.
constexpr double kNearZero = 0.05;

struct state {
  std::vector<int32_t> round;    // the zeros when the current round of trials began
  std::vector<int32_t> stood;    // those of them tried and back at zero
  std::vector<double> stood_score;  // and their scores in the trial cycle
  int32_t candidate = 0;         // the one freed by the last trial
  double trial_score = 0.0;      // its score in the trial cycle
  std::vector<std::pair<int32_t, int32_t>> parked;  // the others and their codes during a trial cycle
  int32_t trials = 0;
  int32_t since = -1;          // cycles since the last trial cycle; -1 none run
  double round_loglik = 0.0;   // the log-likelihood when the round's first trial was made
};

// The specific variances of extended factor-analytic structures held at zero (constraint codes 7
// and 8), in parameter order.
std::vector<int32_t> held_specific_variances(const var_arrays::var_s& v, lumexa::View1<const double> gamma,
                                             lumexa::View1<const int32_t> gcon);

// Called after every sound cycle with the loop's convergence verdict; returns the verdict to act
// on. `loop_mark` is control entry 55: set to 2 to free the candidate in the next cycle (the
// other held zeros fixed until that cycle has run), cleared once it has run.
// `loglik` is the cycle's log-likelihood, `scores` its scores by parameter.
bool settle(const var_arrays::var_s& v, lumexa::View1<const double> gamma, lumexa::View1<int32_t> gcon,
            int64_t& loop_mark, state& st, bool converged, double loglik, const std::vector<double>& scores);

}  // namespace boundary_release

#endif
