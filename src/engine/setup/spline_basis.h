// The basis of one spline-kind term over its points (spline_points.h): the random-effect design
// of a cubic smoothing spline for spl() (kind -3), orthogonal polynomials for pol() (-7) and
// normalised Legendre polynomials for leg() (-13); dev() and position entries (-5) need only the
// points.
//
// Layout in io.out: the d*nux points from word 1, then the basis block: spl() nux rows of ncz
// values (row p in words d*nux + (p-1)*ncz + 1 ..), pol() and leg() ncz columns of nux values
// (column c in words nux + (c-1)*nux + 1 ..).
#ifndef LUMEXA_ENGINE_SETUP_SPLINE_BASIS_H
#define LUMEXA_ENGINE_SETUP_SPLINE_BASIS_H

#include <cstdint>

#include "engine/setup/spline_points.h"

// 1 when no record has a value, when the basis does not fit in io.lenlim words, or when listed
// values lie outside the additional data; otherwise 0 (ncz < 1 then means too few knots, and a
// singular Q'Q adds a fatal message under "SPLINE"). io.term[3] receives nux.
int32_t spline(spline_io& io);

#endif
