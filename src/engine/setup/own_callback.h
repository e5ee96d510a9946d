// The engine's side of user-written variance structures: once per cycle, before the iteration,
// every own structure's R function is evaluated at the current parameter values into the
// structure's slot of the known store.
#ifndef LUMEXA_ENGINE_SETUP_OWN_CALLBACK_H
#define LUMEXA_ENGINE_SETUP_OWN_CALLBACK_H

#include "engine/model/records/fit_bundle.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/variance_parameters.h"

namespace known_arrays {

// False, with a fatal message, when a callback reported failure (the interface layer keeps the
// R error for after the engine has returned) or a slot does not fit its known store; later own
// structures are then not evaluated.
bool tvkown(reml_struct::reml_s& rs, known_s& known, var_arrays::var_s& v);

}  // namespace known_arrays

#endif
