// Blocked dense inversion of a symmetric matrix held as its lower triangle by rows: element
// (i, j), j <= i, at a(i(i-1)/2 + j), counting from 1 (a[0] is a(1)).
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_DENSE_INVERSION_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_DENSE_INVERSION_H

#include <cstdint>

namespace lumexa {
struct FitContext;
}

// Factorises the matrix as L D L' by eliminating rows from the last upward and, when `mode` < 1,
// turns the factor into the inverse in place. A pivot d(k) with |d(k)| < |a(k,k)| R + 1e-10
// (input diagonal; R = 1/10^D from `digits` D: the power in single precision for D >= 5, 1e-4
// for 1..4, 1e-10 below 1) is singular: its row and column come back zero.
//   logdet  out: sum of ln|d| over the accepted pivots
//   r       n values, out: 1/d(k) or 0 after the factorisation; the inverse's diagonal after
//           the inversion
//   mark    n values, out: 0, k for a singular (or zero) row k, -k for a negative pivot; after
//           an inversion with singular or negative pivots the nonzero marks are moved, in order,
//           to the front (the entries behind them keep their values)
//   work    at least 160n values
//   nzero, nsing, nneg  out: zero rows of the input, singular pivots (zero rows included),
//           negative pivots
// Large steps go through the BLAS dispatch on `ctx`; middle-sized ones run as OpenMP loops whose
// results do not depend on the thread count, except the inversion's partial sums, which are split
// over min(threads, 8) slots. n < 1: logdet and the counts are 0, nothing else changes.
void smidense(lumexa::FitContext& ctx, double* a, int32_t n, double& logdet, double* r, int32_t* mark, double* work,
              int32_t& nzero, int32_t& nsing, int32_t& nneg, int32_t mode, int32_t digits);

#endif
