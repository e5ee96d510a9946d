// The fit entry point's own steps: the equation check after a fit and the result block.
#ifndef LUMEXA_ENGINE_API_FIT_ENTRY_POINT_H
#define LUMEXA_ENGINE_API_FIT_ENTRY_POINT_H

#include "engine/model/messages/error_handler.h"
#include "engine/api/lumexa_api.h"

namespace reml_struct { struct reml_s; }

namespace c_interface {

// Checks that every equation range of the model's term table (rows of non-negative type) lies
// within the solutions; the first row that does not is reported as a fatal message under
// "C_API:RS_SANITY_CHECKS" with two continuation lines.
void rs_sanity_checks(error_handler_type::error_handler& record, const reml_struct::reml_s& rs);

// Builds the bundle's random-factor level table `rnd_flvl` (flev over nlev, one column per factor
// of the random formula) when the random formula has structure groups.
void rnd_flvl(reml_struct::reml_s& rs);

// Builds the bundle's flat texts and fills `results` from the bound model record and the bundle.
// Throws std::bad_alloc before it writes anything to `results`.
void fill_results(reml_struct::reml_s& rs, RESULTS& results);

}  // namespace c_interface

#endif
