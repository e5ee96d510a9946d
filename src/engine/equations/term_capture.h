// Term capture during absorption (`w6vkam2`): at each term boundary of the dense block the
// absorber hands over the partially absorbed block, and the ranks that the fixed terms keep at
// that state go into the term-pair table T, which the conditional Wald tests read after the fit.
//
// T is an n x n matrix of 32-bit integers, column-major, n the number of fixed terms of the dense
// block: T(k,k) the non-singular equations of term k once every later equation is absorbed,
// T(j,k) (j < k) the rank of term j's block at the state where every equation after term k is
// absorbed. Word 2 (T(2,1)) holds n; word 1 holds kPairTableUnformed while no table exists.
#ifndef LUMEXA_ENGINE_EQUATIONS_TERM_CAPTURE_H
#define LUMEXA_ENGINE_EQUATIONS_TERM_CAPTURE_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace inference {

// First word of a term-pair table that the absorption did not (or could not) form.
constexpr int32_t kPairTableUnformed = -113;

// One call at a term boundary. `dense`: the dense block, packed lower triangle by rows (rows
// 1..boundary hold their partially absorbed values); `pairs`: T, cleared and sized by the
// absorber before the elimination; `scratch`: room for the largest term block, m(m+1)/2 reals;
// `boundary` (in/out): the equation about to be eliminated, the last of term `term` (in/out);
// `counts`: equations per term in equation order; `tol`: per equation the pivot tolerance, 0 for
// an equation found singular (nonzero once eliminated).
//
// When T or the scratch cannot hold what a call must write, word 1 of T becomes
// kPairTableUnformed and the remaining calls of the absorption only move the boundary, so no
// partial table is ever read as a whole one.
void w6vkam2(lumexa::View1<const double> dense, lumexa::View1<int32_t> pairs, lumexa::View1<double> scratch,
             int32_t& boundary, int32_t& term, lumexa::View1<const int32_t> counts, lumexa::View1<const double> tol);

}  // namespace inference

#endif
