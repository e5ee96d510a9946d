// Correlation blocks of the metric structures over a one- or two-dimensional spatial layout:
// the power family (exponential, gaussian, Euclidean), the range family (spherical, circular,
// linear variance) and a powered exponential with a free power. Each forms one block of n points,
// packed (element (j, i), j <= i, at i(i-1)/2 + j), with its derivative matrices.
#ifndef LUMEXA_ENGINE_VARSTRUCT_SPATIAL_STRUCTURES_H
#define LUMEXA_ENGINE_VARSTRUCT_SPATIAL_STRUCTURES_H

#include <cstdint>

#include "engine/model/owned_array.h"

namespace spatial_structures {

// R = exp(-theta1 d1 - theta2 d2), dR/drho1 = d1 R / rho1, dR/drho2 = d2 R / rho2 (np >= 2), the
// distance parts d1, d2 set by the metric code. A repeated point of a two-dimensional layout is
// moved (in coords) by 1% of the smallest distance seen.
void powexp(lumexa::View1<double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, lumexa::View1<double> r,
            lumexa::View1<double> d1, lumexa::View1<double> d2);

// Spherical (4), circular (5) and linear-variance (7) correlations of range r and scale e, zero
// from the cut-off c on; dR/dr and dR/de (np >= 2). smallest and largest are updated with every
// pair's distance.
void powisp(lumexa::View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double c, double& smallest, double& largest, double r, double e,
            lumexa::View1<double> rr, lumexa::View1<double> dr, lumexa::View1<double> de);

// Powered exponential with power p on the distances.
void powexr(lumexa::View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, double p,
            lumexa::View1<double> r, lumexa::View1<double> d1, lumexa::View1<double> d2);

}  // namespace spatial_structures

#endif
