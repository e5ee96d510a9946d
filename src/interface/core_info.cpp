/*
 * Hands the engine's version text to R as a one-element character vector.
 */
#include <R.h>
#include <Rinternals.h>

#include "engine/api/lumexa_api.h"

extern "C" LUMEXA_EXPORT SEXP zl_get_core_info() {
  char buffer[100];
  get_core_version(buffer, static_cast<int32_t>(sizeof buffer));
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(out, 0, Rf_mkChar(buffer));
  UNPROTECT(1);
  return out;
}
