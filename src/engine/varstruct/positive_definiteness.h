// The positive-definiteness test of unstructured matrices through the eigenvalues of their
// correlation matrix, its shrink modes, and the engine's own symmetric eigen solver (Householder
// tridiagonalisation, Sturm bisection, one inverse-iteration step). No BLAS, no messages, no
// allocation. Packed symmetric matrices hold (i, j), i <= j, at j(j-1)/2 + i (1-based); full
// matrices are column-major with leading dimension lda. Every pointer is to the first element.
#ifndef LUMEXA_ENGINE_VARSTRUCT_POSITIVE_DEFINITENESS_H
#define LUMEXA_ENGINE_VARSTRUCT_POSITIVE_DEFINITENESS_H

#include <cstdint>

namespace varstruct {

// Eigen decomposition of the symmetric n x n matrix A (lower triangle and diagonal read).
// lambda: descending for nvec >= 0, ascending for nvec < 0; the first |nvec| columns of A become
// the unit eigenvectors (sign: more than n/2 components non-negative) and of Z the vectors scaled
// by sqrt(|lambda|). d, e, u, w: work of n each. ierr 1 when the reduction meets a column that is
// exactly zero below the diagonal (nothing else is then valid), else 0.
void w6vvev(int32_t n, int32_t lda, int32_t nvec, double* A, double* lambda, double* Z, double* d, double* e,
            double* u, double* w, int32_t& ierr);

// The test of the packed matrix of order n (work at least 2n^2 + 6n + 2 reals). status: -1 no
// test (a variance below 1e-8 or a failed reduction), 0 passed, 1 rebuilt with its correlation
// eigenvalues drawn towards their mean by min(|shrink|, 0.999).
void w6vvpd(double* matrix, double* work, int32_t n, int32_t& status, int32_t entry_status, double shrink);

// status <= 0: the test; count += max(status, 0). status = r > 0 with partner 0: shrink the
// off-diagonal elements of the row with the most negative f_i = 1/(inverse_ii a_ii) (work holds
// the packed inverse on entry); partner q != 0: shrink the rows r and q of a pair. count += 1 in
// both shrink modes, status unchanged.
void w6vvus(double* matrix, double* work, int32_t n, int32_t& status, int32_t partner, double shrink, int32_t& count);

}  // namespace varstruct

#endif
