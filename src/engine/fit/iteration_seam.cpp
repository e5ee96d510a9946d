#include "engine/fit/iteration_seam.h"

#include "engine/api/error_handler.h"

namespace iteration_seam {

namespace {

void iteration_not_available(iteration_args&) {
  using namespace error_handler_type;
  add(einfo, Msg("The REML iteration is not available in this version of the engine").type(kFatal).routine("W6VITR"));
}

iteration_fn current = iteration_not_available;

}  // namespace

iteration_fn set_iteration(iteration_fn f) {
  const iteration_fn previous = current;
  current = f != nullptr ? f : iteration_not_available;
  return previous;
}

void run_iteration(iteration_args& a) { current(a); }

}  // namespace iteration_seam
