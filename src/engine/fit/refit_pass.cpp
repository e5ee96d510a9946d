/*
 * Runs one extra iteration: evaluates the own structures, sets the free word count, runs the
 * iteration, and reports whether no fatal message arose.
 */
#include "engine/fit/refit_pass.h"

#include "engine/fit/iteration_seam.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/own_callback.h"
#include "engine/setup/workspace.h"

namespace tvk {

bool refit_pass(iteration_seam::iteration_args& a) {
  if (!known_arrays::tvkown(a.rs, a.known, a.var)) return false;
  const work_arrays::work_s& w = a.work;
  // The iteration carves its vectors from word kiter + 1 and stops when this count overruns the
  // workspace.
  a.free_words = (w.lenx - w.kyxz) - w.kiter - 1;
  iteration_seam::run_iteration(a);
  return !a.rs.context().einfo.fatal;
}

}  // namespace tvk
