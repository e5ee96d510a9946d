// The hand-over between the iteration loop (`tvk_work`) and one AI-REML iteration (`w6vitr`).
// The loop calls the installed iteration (`w6vitr` unless a test installs a scripted stand-in)
// through `run_iteration`.
#ifndef LUMEXA_ENGINE_FIT_ITERATION_SEAM_H
#define LUMEXA_ENGINE_FIT_ITERATION_SEAM_H

#include <cstdint>

#include "engine/model/owned_array.h"

namespace reml_struct { struct reml_s; }
namespace inter_arrays { struct inter_s; }
namespace var_arrays { struct var_s; }
namespace work_arrays { struct work_s; }
namespace known_arrays { struct known_s; }
namespace working_var_type { struct working_var; }
namespace predict_arrays { struct predict_s; }

namespace iteration_seam {

// Everything one iteration works on, by reference. The records are the fit's own; the iteration
// reports through the model record (`ifault`, `loglik`, `sigma2`, `nedf`, `nwv`, `nsing`,
// `vparameters`, `nextvp`, ...), the control vector of `work` (entries 3, 10, 23, 25, 36 to 39,
// 42, 48, 49, ...), `einfo` and `free_words`.
struct iteration_args {
  reml_struct::reml_s& rs;
  known_arrays::known_s& known;
  inter_arrays::inter_s& inter;
  var_arrays::var_s& var;
  work_arrays::work_s& work;
  lumexa::View1<double> lower;  // real workspace from word 1
  lumexa::View1<double> upper;  // real workspace from word lenx/2 + 1
  predict_arrays::predict_s* predict;  // null until the prediction record exists
  working_var_type::working_var& store;
  int32_t k;            // iteration number (the loop's cycle counter)
  int64_t& free_words;  // free words of the iteration area, less one (written by the iteration)
};

using iteration_fn = void (*)(iteration_args& a);

// Installs `f` as the iteration the loop runs (null restores `w6vitr`); returns the one it
// replaces. Tests install scripted stand-ins.
iteration_fn set_iteration(iteration_fn f);

// Runs the installed iteration.
void run_iteration(iteration_args& a);

}  // namespace iteration_seam

#endif
