// What the iteration loop hands to one AI-REML iteration. Kept apart from the seam that runs the
// iteration, so the routines the iteration calls can take it without depending on the loop.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_ITERATION_ARGS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_ITERATION_ARGS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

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

}  // namespace iteration_seam

#endif
