// Unstructured, Cholesky and antedependence covariance matrices of the variance-structure driver.
// Internal to the variance-structure library.
#ifndef LUMEXA_ENGINE_VARSTRUCT_UNSTRUCTURED_H
#define LUMEXA_ENGINE_VARSTRUCT_UNSTRUCTURED_H

#include "engine/varstruct/vs_families.h"

namespace varstruct {

// Unstructured matrix (model code 9), plain or doubled.
Next form_unstructured(StructCtx& c);
// Cholesky factors of M (model code 11) and antedependence factors of M^-1 (model code 12), of
// order 2 or more.
Next form_cholesky(StructCtx& c);
Next form_antedependence(StructCtx& c);

}  // namespace varstruct

#endif
