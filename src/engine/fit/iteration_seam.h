// The hand-over between the iteration loop (`tvk_work`) and one AI-REML iteration (`w6vitr`).
// The loop calls the installed iteration (`w6vitr` unless a test installs a scripted stand-in)
// through `run_iteration`.
#ifndef LUMEXA_ENGINE_FIT_ITERATION_SEAM_H
#define LUMEXA_ENGINE_FIT_ITERATION_SEAM_H

#include "engine/model/iteration/iteration_args.h"

namespace iteration_seam {

using iteration_fn = void (*)(iteration_args& a);

// Installs `f` as the iteration the loop runs (null restores `w6vitr`); returns the one it
// replaces. Tests install scripted stand-ins.
iteration_fn set_iteration(iteration_fn f);

// Runs the installed iteration.
void run_iteration(iteration_args& a);

}  // namespace iteration_seam

#endif
