// The fit's entry into fit control: runs one whole fit over a bound fit bundle.
#ifndef LUMEXA_ENGINE_FIT_FIT_MODEL_H
#define LUMEXA_ENGINE_FIT_FIT_MODEL_H

#include "engine/model/messages/error_handler.h"

namespace reml_struct { struct reml_s; }

// Sets `record` to its initial value, then runs the fit driver on `rs`, whose eight references are
// bound. The driver leaves its messages in `record`; success is a record without the fatal flag.
// The results stand in the bound model record, the bundle and the random formula's factors.
void fit_model(error_handler_type::error_handler& record, reml_struct::reml_s& rs);

namespace fit_model_seam {

// A fit driver: works on `einfo` and copies it into `record` whenever it stops.
using driver = void (*)(error_handler_type::error_handler& record, reml_struct::reml_s& rs);

// Installs `d` as the driver that fit_model runs (null restores the built-in driver `varoka`);
// returns the driver it replaces.
driver set_driver(driver d);

}  // namespace fit_model_seam

#endif
