// Small kernels on packed symmetric matrices shared by the variance structures and the
// Kenward-Roger routines. Packed layout: element (i, j), i <= j, at j(j-1)/2 + i counting from 1
// (a[0] is a(1)); full matrices are n x n column-major. A packed factor pair holds D on the
// diagonal positions and the strictly upper part of a unit upper triangular U elsewhere. None of
// them allocates, raises a message or fails; n <= 0 leaves every output untouched (w6vldi sets
// logdet to 0, w6vvtr returns 0).
#ifndef LUMEXA_ENGINE_VARSTRUCT_PACKED_KERNELS_H
#define LUMEXA_ENGINE_VARSTRUCT_PACKED_KERNELS_H

#include <cstdint>

// a <- U' D U.
void w6vldl(double* a, int32_t n);
// d_i <- 1/d_i where |d_i| > 1e-20 (others kept), U <- U^-1; logdet = sum of log|d_i| over the
// inverted pivots. Followed by w6vudu this gives (U' D U)^-1.
void w6vldi(double* a, double& logdet, int32_t n);
// a <- U D U'.
void w6vudu(double* a, int32_t n);
// a <- packed inverse of the tridiagonal Toeplitz matrix with b on the diagonal and c beside it.
// c = 0 gives the diagonal 1/b.
void w6vvma(double b, double c, double* a, int32_t n);
// work(top) <- x, work(top-1) <- y; rec <- (0, 0, top, 0, 0, top-1); top <- top - 2. `work` is
// 1-based (work[0] is work(1)); rec holds six words.
void w6vva0(int64_t* rec, double* work, int64_t& top, double x, double y);
// trace(A B) of two packed symmetric matrices.
double w6vvtr(const double* a, const double* b, int32_t n);
// p <- S T (full); elements of S below the single-precision 1e-12 in magnitude are skipped.
void w6vvab(double* p, const double* s, const double* t, int32_t n);
// w <- S T (w6vvab), c <- S T S (packed upper), the second product skipping elements of S below
// the double 1e-12.
void w6vvaa(double* c, const double* s, const double* t, double* w, int32_t n);
// c <- c + scale (X S + S X'), X full.
void w6vvas(double* c, double scale, const double* s, const double* x, int32_t n);
// c(i, j) <- c(i, j) + scale (S X')(i, j) for i <= j, skipping elements of S below 1e-12.
void w6vvast(double* c, double scale, const double* s, const double* x, int32_t n);

#endif
