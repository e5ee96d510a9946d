// The fixed-effect block of the inverse coefficient matrix (`cxx`) and the within-term blocks of
// named sparse terms (`aircinv`), both on the variance scale (times `sigma2`), into the model
// record's `cfixed`, `csparse_id` and `csparse_val`.
#ifndef LUMEXA_ENGINE_INFERENCE_FIXED_INVERSE_H
#define LUMEXA_ENGINE_INFERENCE_FIXED_INVERSE_H

#include <cstdint>

#include "engine/inference/fit_views.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace reml_struct {
struct reml_s;
}
namespace inter_arrays {
struct inter_s;
}

namespace inference {

// Fills the three fields (each left allocated, empty when not requested). `want_fixed`: the
// `cfixed` option is 1; `want_sparse`: the `Csparse` list is not empty. Fixed equations beyond
// the dense block are read from their sparse rows.
void cxx(reml_struct::reml_s& rs, const inter_arrays::inter_s& inter, const inverse_view& cinv, bool want_fixed,
         bool want_sparse);

// Appends the lower-triangle elements of term position p's diagonal block (for p = 1 the nonzero
// elements of the whole sparse part) to `id` (4 x count: factor index, row, column, request) and
// `val`; `count` is read and updated. Terms of the dense block add nothing.
void aircinv(error_handler_type::error_handler& err, int32_t nfactp, const lumexa::OwnedArray1<int32_t>& counts, int32_t p, double sigma2,
             const inverse_view& cinv, int32_t neq, int32_t neqd, const lumexa::OwnedArray1<int32_t>& neword,
             int32_t& count, lumexa::OwnedArray2<int32_t>& id, lumexa::OwnedArray1<double>& val, int32_t request);

}  // namespace inference

#endif
