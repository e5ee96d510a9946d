// The engine's only way to BLAS and LAPACK. Each wrapper reads the fit context's `use_van_blas`
// on every call and sends the operation to the reference routines (linked under the prefix `van_`)
// when it is true, to OpenBLAS (prefix `opt_`) when it is false. Arguments keep the standard meaning:
// 32-bit integers, column-major matrices with their leading dimensions, single-letter character
// arguments in either case. The wrappers add no checks, copies or conversions; info comes back as
// the routine set it.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_BLAS_DISPATCH_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_BLAS_DISPATCH_H

#include <cstdint>
#include <string_view>

// The current switch; `name` (the routine's lower-case name) does not change the answer.
bool use_van_version(std::string_view name);

void wrp_dgemm(char transa, char transb, int32_t m, int32_t n, int32_t k, double alpha, const double* a,
               int32_t lda, const double* b, int32_t ldb, double beta, double* c, int32_t ldc);
void wrp_dgemv(char trans, int32_t m, int32_t n, double alpha, const double* a, int32_t lda, const double* x,
               int32_t incx, double beta, double* y, int32_t incy);
double wrp_ddot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy);
void wrp_dpotrf(char uplo, int32_t n, double* a, int32_t lda, int32_t& info);
void wrp_dlauum(char uplo, int32_t n, double* a, int32_t lda, int32_t& info);
void wrp_dtrtri(char uplo, char diag, int32_t n, double* a, int32_t lda, int32_t& info);
void wrp_dgesvdx(char jobu, char jobvt, char range, int32_t m, int32_t n, double* a, int32_t lda, double vl,
                 double vu, int32_t il, int32_t iu, int32_t& ns, double* s, double* u, int32_t ldu, double* vt,
                 int32_t ldvt, double* work, int32_t lwork, int32_t* iwork, int32_t& info);

#endif
