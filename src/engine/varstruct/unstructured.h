// Unstructured, Cholesky and antedependence covariance matrices of the variance-structure driver.
// Internal to the variance-structure library.
#ifndef LUMEXA_ENGINE_VARSTRUCT_UNSTRUCTURED_H
#define LUMEXA_ENGINE_VARSTRUCT_UNSTRUCTURED_H

#include "engine/varstruct/vs_families.h"

namespace varstruct {

// Unstructured matrix (model code 9), plain or doubled.
Next form_unstructured(StructCtx& c);

}  // namespace varstruct

#endif
