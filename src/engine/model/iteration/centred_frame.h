// The 2 x 2 frame of an intercept and slope taken about the covariate's mean: Gc = A G A' in the
// structure's order, and the Cholesky factors (d1, l, d2) of G = L D L' carried through it. The
// factors' map is not linear, so its Jacobian goes with it.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_CENTRED_FRAME_H
#define LUMEXA_ENGINE_MODEL_ITERATION_CENTRED_FRAME_H

#include <array>
#include <cstdint>
#include <vector>

#include "engine/model/iteration/iteration_buffers.h"

namespace centred_frame {

using Packed = std::array<double, 3>;  // (1,1), (2,1), (2,2)
using Square3 = std::array<std::array<double, 3>, 3>;
using Square4 = std::array<std::array<double, 4>, 4>;

// A of Gc = A G A': [[1, c], [0, s]] with the intercept first, [[s, 0], [c, 1]] with the slope first.
struct Frame {
  double a11 = 1.0, a12 = 0.0, a21 = 0.0, a22 = 1.0;
};

Frame frame_of(const lumexa::CentredSlope& b);
// The packed elements of an intercept-and-slope matrix, in the order intercept's variance,
// covariance, slope's variance, taken to the frame T = [[1, c], [0, s]] (Gc = T G T') and back.
Square3 role_map(double c, double s);
Square3 role_map_inverse(double c, double s);
Frame inverse(const Frame& a);
Square4 widened(const Square3& m);
// The block C between two pairs (rows one pair's intercept and slope, columns the other's), as
// (C11, C12, C21, C22), taken to T C T' and back.
Square4 cross_map(double c, double s);
Square4 cross_map_inverse(double c, double s);
// An unstructured matrix of order 2 n over n intercept-and-slope pairs whose first parameter is
// `first`: the intercepts' rows 1..n and the slopes' n+1..2n (or the slopes' first), pair a in rows
// a and n + a. Its records: one per pair, then one per two pairs (see lumexa::CentredSlope).
std::vector<lumexa::CentredSlope> pair_records(int32_t first, int32_t order, bool slope_first, double c, double s);
// The rows (intercept, slope) of pair a (1-based) of such a matrix.
std::array<int32_t, 2> pair_rows(int32_t order, bool slope_first, int32_t a);
// x <- A x and the packed symmetric P <- A P A' for such a matrix, A = I (x) T in its row order.
void into_pairs_frame(int32_t order, bool slope_first, double c, double s, double* x, double* p);
// The packed elements A G A' of the q x q matrix whose first parameter is `first` in `values`
// (1-based parameters, `size` of them) when `blocks` lists it as a matrix over pairs; empty otherwise.
std::vector<double> pairs_matrix_in_frame(const std::vector<lumexa::CentredSlope>& blocks, int32_t first, int32_t q,
                                          const double* values, int64_t size);
// A M A' of the packed symmetric M.
Packed congruent(const Frame& a, const Packed& m);
// M = L D L' of the factors, and back (a first pivot of 0 leaves l at 0).
Packed matrix_of(const Packed& f);
Packed factors_of(const Packed& m);
// The factors of A M A' from those of M.
Packed factors_through(const Frame& a, const Packed& f);
// d(factors of A M A') / d(factors of M) at f.
Square3 factor_jacobian(const Frame& a, const Packed& f);
// That Jacobian and its inverse; false when the factors have no centred counterpart to step from
// (a first pivot of 0, or one not finite, in either frame) or the map is singular there.
bool factor_maps(const Frame& a, const Packed& f, Square3& jac, Square3& inv);
// The inverse of a 3 x 3 matrix; false when it is singular.
bool invert3(const Square3& j, Square3& out);

}  // namespace centred_frame

#endif
