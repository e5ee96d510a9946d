// The constraint codes the result letters are made from once the iterations have ended.
#ifndef LUMEXA_ENGINE_FIT_RESULT_CONSTRAINTS_H
#define LUMEXA_ENGINE_FIT_RESULT_CONSTRAINTS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace fit_results {

// The codes given at set-up (`setup`), except where the fit itself left a parameter at a boundary
// (code 7) or singular (6): the reader of the results must see that the estimate is not an
// interior one. `working` holds the codes as the last update left them (held codes carry their
// own code in the last digit).
lumexa::OwnedArray1<int32_t> result_constraint_codes(const lumexa::OwnedArray1<int32_t>& setup,
                                                     const lumexa::OwnedArray1<int32_t>& working);

}  // namespace fit_results

#endif
