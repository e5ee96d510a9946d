// The fit driver (`varoka`): builds the working records of one fit in a fixed order, settles the
// denominator-df method (`dfltknwd`), sizes the extra areas of the known store (`counthigh`,
// `sethigh`), runs the fit proper and always hands back `einfo` and frees its records.
#ifndef LUMEXA_ENGINE_FIT_FIT_DRIVER_H
#define LUMEXA_ENGINE_FIT_FIT_DRIVER_H

#include <cstdint>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"

namespace reml_struct { struct reml_s; }
namespace inter_arrays { struct inter_s; }
namespace var_arrays { struct var_s; }

namespace fit_driver {

void varoka(error_handler_type::error_handler& err, reml_struct::reml_s& rs);

// Settles the options `kenwrd` and `kenadj` of rs.control; adds its warnings to the bundle's context.
void dfltknwd(const inter_arrays::inter_s& inter, const var_arrays::var_s& var, reml_struct::reml_s& rs);

// The listed equations of the model's `last` pairs (lastterm, 2 x 3: term, count; the list ends at
// the first term 0). counthigh counts them; sethigh writes them from area(1) on, advancing pos.
int32_t counthigh(const inter_arrays::inter_s& inter);
void sethigh(int32_t& pos, lumexa::View1<int32_t> area, const inter_arrays::inter_s& inter);

}  // namespace fit_driver

#endif
