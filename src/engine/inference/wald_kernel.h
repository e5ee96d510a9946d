// The Wald statistic of one term from a packed inverse block (`aotss`), and the two sweeps the
// Wald tests share: writing the scale and the solutions into the response row (`w6vkds`) and
// sweeping a run of equations out of an inverse block (`w6vkdr`).
//
// Packed blocks are lower triangles by rows: element (i, j), j <= i, at i(i-1)/2 + j from 1. Row
// and column 1 belong to the response: (1,1) the scale, (e,1) the solution of equation e.
#ifndef LUMEXA_ENGINE_INFERENCE_WALD_KERNEL_H
#define LUMEXA_ENGINE_INFERENCE_WALD_KERNEL_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace inference {

// b' M^-1 b / scale / d over the term's equations f .. f+n-1 whose solution is not exactly 0 (b
// those solutions, M their block). 0 when the scale is not positive, the term is empty, the
// count of nonzero solutions differs from d, the block cannot be inverted, or the work vectors
// are shorter than d + d(d+1)/2 (+ 2d - 1 for d >= 3) reals and 2d integers.
double aotss(lumexa::View1<const double> a, int32_t f, int32_t n, int32_t d, lumexa::View1<double> w,
             lumexa::View1<int32_t> iw);

// B(1,1) = s and B(i,1) = x(i), i = 2..n, for B packed of order n.
void w6vkds(lumexa::View1<double> b, int32_t n, double s, lumexa::View1<const double> x);

// Sweeps equations lo..hi out of B (packed, order n, `length` reals) in turn; the n reals after
// B serve as a row buffer. The scale B(1,1) is never changed. Nothing happens when the view does
// not hold length + n reals or the run lies outside 2..n.
void w6vkdr(lumexa::View1<double> b, int64_t length, int32_t n, int32_t lo, int32_t hi);

}  // namespace inference

#endif
