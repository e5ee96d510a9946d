// A matrix whose rows carry units: with M_user = C M_fit C, C = diag(c), each family's parameters
// move by a factor of their own when the change is an exact reparameterisation of the family, so
// that a fit may work in scaled rows (traits divided by their scales, covariate columns by
// theirs) and map its results back parameter by parameter. Packed factors are by rows,
// (1,1), (2,1), (2,2), ...
//   us      element (s, t) by c_s c_t;  diag  variance t by c_t^2
//   chol    M = L D L':    L_ij by c_i / c_j, D_i by c_i^2
//   ante    M^-1 = L' D L: L_ij by c_i / c_j, D_i by 1 / c_i^2 (L unit lower)
//   cor..h  correlations by 1, the variances that follow them by c_i^2
//   facv    loading (i, f) by c_i, specific variance i by c_i^2
//   sfa     loadings on the correlation scale by 1, variances by c_i^2
#ifndef LUMEXA_ENGINE_SETUP_STRUCTURE_UNITS_H
#define LUMEXA_ENGINE_SETUP_STRUCTURE_UNITS_H

#include <cstdint>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/setup/variance_parameters.h"

namespace structure_units {

struct Parameter {
  int32_t k = 0;        // its position in the parameter vector
  double factor = 1.0;  // user value = value in the fit x factor
  // The user's start over the fit's. A Cholesky or antedependence start is by default the
  // covariance matrix that the structure factorises on its first iteration: its elements move as
  // an us() matrix's do, while the values handed back are the factors.
  double start = 1.0;
};

// The parameters of descriptor column j over rows scaled by c (its order c.size()), or nothing
// when the change of units is not exact for it: another family, a structure doubled, over a
// known matrix or scaled by a variance of its own, a parameter count not laid out as the list
// above reads it, or a factor-analytic start laid out for the structure to rearrange (`starts`
// the parameter vector as set up).
std::vector<Parameter> of_matrix(const var_arrays::var_s& v, int32_t j, const std::vector<double>& c,
                                 const lumexa::OwnedArray1<double>& starts);

}  // namespace structure_units

#endif
