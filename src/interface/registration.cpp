// Registers the package's R entry points with their argument counts, so that R refuses a call
// with too few or too many arguments instead of handing the routine registers that hold no
// argument.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "engine/api/lumexa_api.h"

extern "C" {
SEXP zl_main(SEXP data, SEXP known, SEXP residual, SEXP random, SEXP predict, SEXP options);
SEXP zl_get_core_info();
SEXP ainverse(SEXP par);
SEXP sortped(SEXP control, SEXP pedigree);
SEXP aimatrix(SEXP fit, SEXP packed, SEXP position);
SEXP us2fa(SEXP matrix, SEXP factors, SEXP scale_in);
SEXP variogram(SEXP list);
}

namespace {

// R keeps every routine as one generic pointer type; void (*)() converts to any function type.
template <class F>
DL_FUNC entry(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

const R_CallMethodDef kEntryPoints[] = {
    {"zl_main", entry(&zl_main), 6},
    {"zl_get_core_info", entry(&zl_get_core_info), 0},
    {"ainverse", entry(&ainverse), 1},
    {"sortped", entry(&sortped), 2},
    {"aimatrix", entry(&aimatrix), 3},
    {"us2fa", entry(&us2fa), 3},
    {"variogram", entry(&variogram), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" LUMEXA_EXPORT void R_init_lumexa(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kEntryPoints, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
