// Correlation blocks of the metric structures over a one- or two-dimensional spatial layout:
// the power family (exponential, gaussian, Euclidean), the range family (spherical, circular,
// linear variance) and a powered exponential with a free power. Each forms one block of n points,
// packed (element (j, i), j <= i, at i(i-1)/2 + j), with its derivative matrices.
#ifndef LUMEXA_ENGINE_VARSTRUCT_SPATIAL_STRUCTURES_H
#define LUMEXA_ENGINE_VARSTRUCT_SPATIAL_STRUCTURES_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

namespace spatial_structures {

// R = exp(-theta1 d1 - theta2 d2), dR/drho1 = d1 R / rho1, dR/drho2 = d2 R / rho2 (np >= 2), the
// distance parts d1, d2 set by the metric code. A repeated point of a two-dimensional layout is
// moved (in coords) by 1% of the smallest distance seen.
void powexp(error_handler_type::error_handler& err, lumexa::View1<double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, lumexa::View1<double> r,
            lumexa::View1<double> d1, lumexa::View1<double> d2);

// Spherical (4), circular (5) and linear-variance (7) correlations of range r and scale e, zero
// from the cut-off c on; dR/dr and dR/de (np >= 2). smallest and largest are updated with every
// pair's distance.
void powisp(lumexa::View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double c, double& smallest, double& largest, double r, double e,
            lumexa::View1<double> rr, lumexa::View1<double> dr, lumexa::View1<double> de);

// Powered exponential with power p on the distances.
void powexr(error_handler_type::error_handler& err, lumexa::View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, double p,
            lumexa::View1<double> r, lumexa::View1<double> d1, lumexa::View1<double> d2);

// Forms a metric structure (model code 6) over its spatial layout in wk, from the top itop down:
// R and dR/dtheta_j (upper half), R^-1 and R^-1 dR/dtheta_j R^-1 (lower half), traces, log|R|
// and the records. A grouped layout (header word 4 >= 2) is block diagonal, each block stored as
// its packed triangle after the previous one. Returns 0, or 1 when the structure failed (ifault
// 6 for want of room, the Matérn status, or an inversion message).
//   coords, header, pairs, blocks  the layout: coordinates, four header words, two words per
//                                  point (block number, first point of its run), two per block
//                                  (size, offset)
//   gamma, gtype, gcon, dgwk       views from the structure's first parameter
//   prec                           6 x np parameter records from the structure's first parameter
//   struc_col                      the structure's descriptor column
int32_t w6vvdg(lumexa::FitContext& ctx, lumexa::View1<double> coords, lumexa::View1<int32_t> header, int32_t stride,
               lumexa::View1<int32_t> pairs, lumexa::View1<int32_t> blocks, int32_t n,
               lumexa::View1<double> gamma, lumexa::View1<int32_t> gtype,
               lumexa::View1<int32_t> gcon, int32_t& np, lumexa::View1<double> dgwk,
               lumexa::View1<double> wk, lumexa::View1<double> wk2, int64_t s, int64_t si,
               int64_t& itop, lumexa::View2<int64_t> prec, double& sldet,
               lumexa::View1<double> gtrace, lumexa::View1<int32_t> struc_col, int32_t unused,
               lumexa::View1<int64_t> srec, int32_t& nsing, bool lprint, int32_t& ifault,
               int32_t lunit);

}  // namespace spatial_structures

#endif
