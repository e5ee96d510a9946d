#include "engine/model/numerics/blas_dispatch.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/numerics/blas_providers.h"
#include "engine/model/records/control.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/text/console_buffer.h"

bool use_van_version(const lumexa::FitContext& ctx, std::string_view /*name*/) { return ctx.options.use_van_blas; }

namespace {

// Where this thread's argument errors go while a wrapper is inside the library; null elsewhere.
thread_local error_handler_type::error_handler* argument_errors = nullptr;

// OpenBLAS (the OpenMP build) sizes its teams by the run time's default thread count. In a forked
// child the parent's pool is gone and a team would wait for ever, so there it runs on one thread.
template <class Call>
auto on_opt(Call call) {
  if (!thread_team::forked_child()) return call();
  const thread_team::scope one(1);
  return call();
}

}  // namespace

ArgumentErrorSink::ArgumentErrorSink(error_handler_type::error_handler& err) : previous_(argument_errors) {
  argument_errors = &err;
}

ArgumentErrorSink::~ArgumentErrorSink() { argument_errors = previous_; }

void wrp_dgemm(lumexa::FitContext& ctx, char transa, char transb, int32_t m, int32_t n, int32_t k, double alpha,
               const double* a, int32_t lda, const double* b, int32_t ldb, double beta, double* c, int32_t ldc) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "dgemm")) {
    van_dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
  } else {
    on_opt([&] { return opt_dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1); });
  }
}

void wrp_dgemv(lumexa::FitContext& ctx, char trans, int32_t m, int32_t n, double alpha, const double* a, int32_t lda,
               const double* x, int32_t incx, double beta, double* y, int32_t incy) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "dgemv")) {
    van_dgemv_(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy, 1);
  } else {
    on_opt([&] { return opt_dgemv_(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy, 1); });
  }
}

double wrp_ddot(lumexa::FitContext& ctx, int32_t n, const double* x, int32_t incx, const double* y, int32_t incy) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "ddot")) return van_ddot_(&n, x, &incx, y, &incy);
  return on_opt([&] { return opt_ddot_(&n, x, &incx, y, &incy); });
}

void wrp_dpotrf(lumexa::FitContext& ctx, char uplo, int32_t n, double* a, int32_t lda, int32_t& info) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "dpotrf")) {
    van_dpotrf_(&uplo, &n, a, &lda, &info, 1);
  } else {
    on_opt([&] { return opt_dpotrf_(&uplo, &n, a, &lda, &info, 1); });
  }
}

void wrp_dlauum(lumexa::FitContext& ctx, char uplo, int32_t n, double* a, int32_t lda, int32_t& info) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "dlauum")) {
    van_dlauum_(&uplo, &n, a, &lda, &info, 1);
  } else {
    on_opt([&] { return opt_dlauum_(&uplo, &n, a, &lda, &info, 1); });
  }
}

void wrp_dtrtri(lumexa::FitContext& ctx, char uplo, char diag, int32_t n, double* a, int32_t lda, int32_t& info) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "dtrtri")) {
    van_dtrtri_(&uplo, &diag, &n, a, &lda, &info, 1, 1);
  } else {
    on_opt([&] { return opt_dtrtri_(&uplo, &diag, &n, a, &lda, &info, 1, 1); });
  }
}

void wrp_dgesvdx(lumexa::FitContext& ctx, char jobu, char jobvt, char range, int32_t m, int32_t n, double* a,
                 int32_t lda, double vl, double vu, int32_t il, int32_t iu, int32_t& ns, double* s, double* u,
                 int32_t ldu, double* vt, int32_t ldvt, double* work, int32_t lwork, int32_t* iwork, int32_t& info) {
  const ArgumentErrorSink sink(ctx.einfo);
  if (use_van_version(ctx, "dgesvdx")) {
    van_dgesvdx_(&jobu, &jobvt, &range, &m, &n, a, &lda, &vl, &vu, &il, &iu, &ns, s, u, &ldu, vt, &ldvt, work,
                 &lwork, iwork, &info, 1, 1, 1);
  } else {
    on_opt([&] {
      return opt_dgesvdx_(&jobu, &jobvt, &range, &m, &n, a, &lda, &vl, &vu, &il, &iu, &ns, s, u, &ldu, vt, &ldvt,
                          work, &lwork, iwork, &info, 1, 1, 1);
    });
  }
}

namespace {

// The reference argument-error routine stops the program, which inside R would end the user's
// session; OpenBLAS's writes behind R's back and goes on. Callers never pass bad arguments; should
// one slip through, the routine returns without its result and the fit stops on this fatal
// message instead of going on with garbage.
void record_argument_error(const char* srname, const int32_t* info, std::size_t srname_len) noexcept {
  try {
    // OpenBLAS's C routines pass the length as a 32-bit int and a NUL-terminated name, Fortran
    // ones an exact size_t length and no NUL: read at most a short name, up to a NUL.
    std::string name;
    const std::size_t limit = srname_len < 32 ? srname_len : 32;
    for (std::size_t i = 0; srname != nullptr && i < limit && srname[i] != '\0'; ++i) name.push_back(srname[i]);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (argument_errors == nullptr) return;
    const int32_t number = info != nullptr ? *info : 0;
    const std::string text = "On entry to " + name + " parameter number " + std::to_string(number) +
                             " had an illegal value";
#pragma omp critical(lumexa_blas_argument_error)
    error_handler_type::add(*argument_errors,
                            error_handler_type::Msg(text).type(error_handler_type::kFatal).routine(name));
  } catch (...) {
    // Out of memory while building the text: the routine has already refused to run.
  }
}

}  // namespace

extern "C" void van_xerbla_(const char* srname, const int32_t* info, std::size_t srname_len) {
  record_argument_error(srname, info, srname_len);
}

extern "C" void opt_xerbla_(const char* srname, const int32_t* info, std::size_t srname_len) {
  record_argument_error(srname, info, srname_len);
}

// OpenBLAS prints a few messages of its own (too many threads, no memory region left) with
// printf and puts; the renaming step (cmake/blas-rename.sh) points those calls here. They may
// come from any thread: the console buffer holds a worker's text until R's thread goes on.
namespace {

__attribute__((format(printf, 1, 0))) int print_on_console(const char* format, va_list args) noexcept {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  try {
    if (n > 0) {
      std::vector<char> text(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, again);
      lumexa::console_buffer().sputn(text.data(), n);
    }
  } catch (...) {
    n = -1;  // out of memory for the text: as printf does on failure
  }
  va_end(again);
  return n;
}

}  // namespace

extern "C" int lumexa_blas_vprintf(const char* format, va_list args) { return print_on_console(format, args); }

extern "C" int lumexa_blas_vprintf_chk(int /*flag*/, const char* format, va_list args) {
  return print_on_console(format, args);
}

extern "C" int lumexa_blas_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = print_on_console(format, args);
  va_end(args);
  return n;
}

extern "C" int lumexa_blas_printf_chk(int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = print_on_console(format, args);
  va_end(args);
  return n;
}

extern "C" int lumexa_blas_puts(const char* text) {
  auto& console = lumexa::console_buffer();
  console.sputn(text, static_cast<std::streamsize>(std::strlen(text)));
  console.sputc('\n');
  return 1;
}

extern "C" int lumexa_blas_putchar(int c) {
  lumexa::console_buffer().sputc(static_cast<char>(c));
  return static_cast<unsigned char>(c);
}
