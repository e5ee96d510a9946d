// The 2 x 2 frame of an intercept and slope taken about the covariate's mean: Gc = A G A' in the
// structure's order, and the Cholesky factors (d1, l, d2) of G = L D L' carried through it. The
// factors' map is not linear, so its Jacobian goes with it.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_CENTRED_FRAME_H
#define LUMEXA_ENGINE_MODEL_ITERATION_CENTRED_FRAME_H

#include <array>

#include "engine/model/iteration/iteration_buffers.h"

namespace centred_frame {

using Packed = std::array<double, 3>;  // (1,1), (2,1), (2,2)
using Square3 = std::array<std::array<double, 3>, 3>;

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
// A M A' of the packed symmetric M.
Packed congruent(const Frame& a, const Packed& m);
// M = L D L' of the factors, and back (a first pivot of 0 leaves l at 0).
Packed matrix_of(const Packed& f);
Packed factors_of(const Packed& m);
// The factors of A M A' from those of M.
Packed factors_through(const Frame& a, const Packed& f);
// d(factors of A M A') / d(factors of M) at f.
Square3 factor_jacobian(const Frame& a, const Packed& f);
// The inverse of a 3 x 3 matrix; false when it is singular.
bool invert3(const Square3& j, Square3& out);

}  // namespace centred_frame

#endif
