// The state a fit starts from. The engine's module data (and the few stores and scratch values kept
// in namespaces beside it) outlive a fit; every fit first puts them back to their values at load,
// so the same call gives the same result whatever ran before it in the process.
#ifndef LUMEXA_ENGINE_FIT_FIT_START_H
#define LUMEXA_ENGINE_FIT_FIT_START_H

namespace fit_start {

// Resets `ecode`, `linklists`, `markercommon`, `w6vxer`, `glmmcm`, `bisqucom`, the random-number
// streams (`w6kcrn`, `w6vcrv`) and `timecall`. Leaves alone what the record readers set before
// the fit (`missing_value::stored_dpmv`, `options::use_van_blas`, the JSON echo mask), `einfo`
// (the driver resets it) and `globals::rsp` (the driver sets it).
void reset_module_state();

}  // namespace fit_start

#endif
