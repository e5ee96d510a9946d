// Diagnostic lines of the restraint to the parameter space: the step of every position it looks
// at (debug bit 1), and on the diagnostic listing unit the parameters it moved ("SMod") and the
// penalised restart of a parameter that is nearly a combination of the others.
#ifndef LUMEXA_ENGINE_UPDATE_RESTRAINT_LISTING_H
#define LUMEXA_ENGINE_UPDATE_RESTRAINT_LISTING_H

#include <cstdint>
#include <ostream>

namespace update {

// The header, written before the first row of a pass.
void list_step_header(std::ostream& out);
// i, k, type, code, g, the step, g + step and the standard error.
void list_step_row(std::ostream& out, int32_t i, int32_t k, int32_t type, int32_t code, double g, double delta,
                   double new0, double se);

// The header of the moved parameters, with the step size and the iteration.
void list_smod_header(std::ostream& out, double stepsz, int32_t iteration);

struct SmodLine {
  int32_t k = 0;
  int32_t count = 0;  // parameters moved so far in this pass
  int32_t type = 0;
  int32_t code = 0;
  double previous = 0.0;  // the value the rule compares with
  double g = 0.0;
  double rejected = 0.0;  // g + step
  double modified = 0.0;  // what the rule put instead
  double delta = 0.0;
  double own_step = 0.0;  // folded score over the folded diagonal
  double se = 0.0;
  double aii = 0.0;
  double a1i = 0.0;
  double q = 0.0;  // d(i) times the inverse diagonal
};
void list_smod(std::ostream& out, const SmodLine& s);

// " Applying AI matrix penalty" with 1 + 1/q and the likelihood's progress.
void list_penalty(std::ostream& out, double penalty, double progress);

// " Update Temp Fix": k, the code, the previous and current values and the held value.
void list_temp_fix(std::ostream& out, int32_t k, int32_t code, double previous, double g, double held);

}  // namespace update

#endif
