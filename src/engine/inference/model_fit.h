// The result arrays of a fit, sized once before the first iteration; the iteration, the Wald tests
// and the result copies fill them in place and the R layer reads them back by name.
#ifndef LUMEXA_ENGINE_INFERENCE_MODEL_FIT_H
#define LUMEXA_ENGINE_INFERENCE_MODEL_FIT_H

#include <cstdint>

namespace inter_arrays { struct inter_s; }
namespace var_arrays { struct var_s; }
namespace reml_struct { struct reml_s; }

namespace model_fit_arrays {

// Allocates soln, vsoln, resid, linear_prd, hat, yssqu, ai, noeff and aov of the model record, in
// that order, each zero-filled (an existing array is replaced). Returns 0, or the status of the
// first allocation that failed; the arrays after it are left as they were.
int32_t model_fit(const inter_arrays::inter_s& t, const var_arrays::var_s& v, reml_struct::reml_s& rs);

}  // namespace model_fit_arrays

#endif
