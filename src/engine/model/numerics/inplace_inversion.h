// In-place inversion of a packed symmetric matrix by symmetric elimination on the augmented
// matrix [[0, I], [I, -A]] of order 2N: eliminating the -A block leaves A's inverse in the
// upper-left block. Rows whose pivot lies within the tolerance are set aside by interchanges and,
// when no usable pivot remains, come back as bordering rows after the inverse. Rows whose
// diagonal equals the fit context's missing-value code are marked absent and set aside from the
// start.
// No messages are raised.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_INPLACE_INVERSION_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_INPLACE_INVERSION_H

#include <cstdint>

// Arguments (vectors 1-based: v[0] is v(1)):
//   v            at least N(2N+1) reals. In: A, element (i, j), j <= i, at i(i-1)/2 + j (lower
//                triangle by rows). Out: the inverse in the first N(N+1)/2 values, then the
//                bordering rows up to n(n+1)/2. The rest is workspace.
//   n            in: N; out: the order n of the returned matrix (N plus the rows not pivoted).
//                N < 1 leaves it, and everything but logdet and nneg, untouched.
//   iv           2N integers, out: iv(p) the profile start of the row at position N+p, iv(N+p)
//                the input row standing there; after n, those name the rows not pivoted.
//   logdet       sum of ln|pivot| over the accepted pivots.
//   nneg         number of accepted pivots of A below -tol.
//   spare        neither read nor written.
//   marked_echo  set to `marked` when the result is clean (no row set aside, no negative pivot)
//                and `marked` is positive.
//   marked       the number of rows the caller marked with the missing-value code.
//   tol          pivot tolerance.
//   not_pivoted  when the result is not clean: n - N.
//   nneg_again   when the result is not clean: nneg.
//   missing      the data's missing-value code: a diagonal holding it marks its row.
void w6vsmisg(double* v, int32_t& n, int32_t* iv, double& logdet, int32_t& nneg, int32_t& spare,
              int32_t& marked_echo, int32_t marked, double tol, int32_t& not_pivoted, int32_t& nneg_again,
              double missing);

#endif
