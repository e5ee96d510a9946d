// The engine's only way to BLAS and LAPACK. Each wrapper reads `use_van_blas` of the context it is
// handed on every call and sends the operation to the reference routines (linked under the prefix
// `van_`) when it is true, to OpenBLAS (prefix `opt_`) when it is false. A routine that rejects an
// argument records a fatal message on that context's message record (see `ArgumentErrorSink`). Arguments keep the
// standard meaning: 32-bit integers, column-major matrices with their leading dimensions, single-letter character
// arguments in either case. The wrappers add no checks, copies or conversions; info comes back as
// the routine set it.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_BLAS_DISPATCH_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_BLAS_DISPATCH_H

#include <cstdarg>
#include <cstdint>
#include <string_view>

namespace lumexa {
struct FitContext;
}
namespace error_handler_type {
struct error_handler;
}

// The context's switch; `name` (the routine's lower-case name) does not change the answer.
bool use_van_version(const lumexa::FitContext& ctx, std::string_view name);

// The libraries report a rejected argument through a routine that takes no context of ours, on
// the thread that made the call (OpenBLAS checks arguments before it starts its own threads). So
// each wrapper holds one of these around its library call: for its lifetime, argument errors
// raised on this thread go to `err`; the one it replaced comes back after. A wrapper called on an
// OpenMP worker sets its own, so workers need nothing from the thread that started them. A report
// with none set (a library call outside the wrappers, which no engine code makes) is dropped: the
// routine has refused to run and its status says so. A forked child inherits the forking thread's
// value, null outside a library call.
class ArgumentErrorSink {
 public:
  explicit ArgumentErrorSink(error_handler_type::error_handler& err);
  ~ArgumentErrorSink();
  ArgumentErrorSink(const ArgumentErrorSink&) = delete;
  ArgumentErrorSink& operator=(const ArgumentErrorSink&) = delete;

 private:
  error_handler_type::error_handler* previous_;
};

void wrp_dgemm(lumexa::FitContext& ctx, char transa, char transb, int32_t m, int32_t n, int32_t k, double alpha,
               const double* a, int32_t lda, const double* b, int32_t ldb, double beta, double* c, int32_t ldc);
void wrp_dgemv(lumexa::FitContext& ctx, char trans, int32_t m, int32_t n, double alpha, const double* a, int32_t lda,
               const double* x, int32_t incx, double beta, double* y, int32_t incy);
double wrp_ddot(lumexa::FitContext& ctx, int32_t n, const double* x, int32_t incx, const double* y, int32_t incy);
void wrp_dpotrf(lumexa::FitContext& ctx, char uplo, int32_t n, double* a, int32_t lda, int32_t& info);
void wrp_dlauum(lumexa::FitContext& ctx, char uplo, int32_t n, double* a, int32_t lda, int32_t& info);
void wrp_dtrtri(lumexa::FitContext& ctx, char uplo, char diag, int32_t n, double* a, int32_t lda, int32_t& info);
void wrp_dgesvdx(lumexa::FitContext& ctx, char jobu, char jobvt, char range, int32_t m, int32_t n, double* a,
                 int32_t lda, double vl, double vu, int32_t il, int32_t iu, int32_t& ns, double* s, double* u,
                 int32_t ldu, double* vt, int32_t ldvt, double* work, int32_t lwork, int32_t* iwork, int32_t& info);

// What the renamed OpenBLAS calls in place of the C library's prints to standard output: the
// same arguments and results, the text going to the R console (console_buffer.h). The `_chk`
// forms' flag is not read.
extern "C" {
int lumexa_blas_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int lumexa_blas_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int lumexa_blas_printf_chk(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
int lumexa_blas_vprintf_chk(int flag, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int lumexa_blas_puts(const char* text);
int lumexa_blas_putchar(int c);
}

#endif
