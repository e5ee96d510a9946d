// Generalised inversion of packed symmetric matrices with singularities. Pivots run in the fixed
// order from the last variable to the first, with no interchanges; a variable whose pivot falls
// below its own tolerance max(|a(i,i)| 1e-10, 1e-12) (from the input diagonal) is singular and
// comes back with a zero row and column, adding nothing to the log-determinant. Negative pivots
// are accepted and counted. No messages are raised.
//
// Common arguments (the host array is 1-based: a[0] is a(1)):
//   a       the matrix of order n, element (i, j), i <= j, at a(o + j(j-1)/2 + i); on return the
//           generalised inverse. The work area starts at a(w + 1) and must not overlap the
//           matrix; on return a(w+1) .. a(w+n) hold the tolerances.
//   logdet  sum of ln|pivot| over the non-singular pivots (ln|det| for a block pivot); 0 if none.
//   list    n integers; see each routine.
//   nsing   number of singular variables; nneg number of negative one-variable pivots.
// With n < 1 only logdet, nsing and nneg are written (all 0).
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_GENERALISED_INVERSION_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_GENERALISED_INVERSION_H

#include <cstdint>

// Pivots on one, two (from variable 10 on) or four variables at once where the pivots allow it
// and updates the leading block in parallel for one-variable pivots from variable 100 on; the
// result does not depend on the number of threads. Work area: 2n-1 reals for n < 10, 5n-16 from
// n = 10 on. On return list(1 .. nsing+nneg) names the singular (+i) and negative (-i) variables
// in ascending order; the entries after them hold block codes of no meaning to the caller.
void w6vsmige(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
              int32_t& nneg);

// Serial, one variable at a time (left-looking). Work area: 2n-1 reals. list(1 .. nsing+nneg)
// names the singular (+i) and negative (-i) variables in the order found, last variable first;
// the other entries are not written.
void w6vsmige1(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
               int32_t& nneg);
// The same as w6vsmige1.
void w6vsmige0(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
               int32_t& nneg);

// Serial, with one- and two-variable pivots from variable 2 on and no four-variable blocks.
// Work area: 3n-2 reals. The list as for w6vsmige.
void w6vsmige2(double* a, int32_t o, int32_t w, double& logdet, int32_t* list, int32_t& nsing, int32_t n,
               int32_t& nneg);

#endif
