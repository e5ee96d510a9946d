/*
 * Keeps the iteration the loop runs in one file-local pointer, which set_iteration swaps and
 * run_iteration calls.
 */
#include "engine/fit/iteration_seam.h"

#include "engine/fit/reml_iteration.h"

namespace iteration_seam {

namespace {

iteration_fn current = reml_iteration::w6vitr;

}  // namespace

iteration_fn set_iteration(iteration_fn f) {
  const iteration_fn previous = current;
  // A null argument puts w6vitr back, so the pointer run_iteration calls is never null.
  current = f != nullptr ? f : reml_iteration::w6vitr;
  return previous;
}

void run_iteration(iteration_args& a) { current(a); }

}  // namespace iteration_seam
