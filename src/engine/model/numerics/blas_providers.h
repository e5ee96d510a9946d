// The two BLAS/LAPACK implementations as the build links them: the reference routines renamed
// with the prefix `van_`, OpenBLAS with `opt_` (cmake/blas.cmake). Fortran calling convention:
// everything by address, 32-bit integers, and one hidden length (size_t) per character
// argument after the ordinary arguments. Only blas_dispatch.cpp calls these.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_BLAS_PROVIDERS_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_BLAS_PROVIDERS_H

#include <cstddef>
#include <cstdint>

#define LUMEXA_DECLARE_BLAS_PROVIDER(P)                                                                       \
  void P##dgemm_(const char* transa, const char* transb, const int32_t* m, const int32_t* n, const int32_t* k, \
                 const double* alpha, const double* a, const int32_t* lda, const double* b, const int32_t* ldb, \
                 const double* beta, double* c, const int32_t* ldc, std::size_t, std::size_t);                \
  void P##dgemv_(const char* trans, const int32_t* m, const int32_t* n, const double* alpha, const double* a,  \
                 const int32_t* lda, const double* x, const int32_t* incx, const double* beta, double* y,      \
                 const int32_t* incy, std::size_t);                                                            \
  double P##ddot_(const int32_t* n, const double* x, const int32_t* incx, const double* y, const int32_t* incy); \
  void P##dpotrf_(const char* uplo, const int32_t* n, double* a, const int32_t* lda, int32_t* info, std::size_t); \
  void P##dlauum_(const char* uplo, const int32_t* n, double* a, const int32_t* lda, int32_t* info, std::size_t); \
  void P##dtrtri_(const char* uplo, const char* diag, const int32_t* n, double* a, const int32_t* lda,         \
                  int32_t* info, std::size_t, std::size_t);                                                    \
  void P##dgesvdx_(const char* jobu, const char* jobvt, const char* range, const int32_t* m, const int32_t* n, \
                   double* a, const int32_t* lda, const double* vl, const double* vu, const int32_t* il,       \
                   const int32_t* iu, int32_t* ns, double* s, double* u, const int32_t* ldu, double* vt,       \
                   const int32_t* ldvt, double* work, const int32_t* lwork, int32_t* iwork, int32_t* info,     \
                   std::size_t, std::size_t, std::size_t);                                                     \
  /* Replaces the implementation's own argument-error routine, which would stop the process. */            \
  void P##xerbla_(const char* srname, const int32_t* info, std::size_t srname_len);

extern "C" {
LUMEXA_DECLARE_BLAS_PROVIDER(van_)
LUMEXA_DECLARE_BLAS_PROVIDER(opt_)
}

#undef LUMEXA_DECLARE_BLAS_PROVIDER

#endif
