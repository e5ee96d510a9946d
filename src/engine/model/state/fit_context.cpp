/*
 * Gives each text of the old message table 72 characters.
 */
#include "engine/model/state/fit_context.h"

namespace lumexa {

FitContext::FitContext() { w6vxer.errstr.fill(FText(72)); }

}  // namespace lumexa
