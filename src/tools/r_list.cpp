/*
 * Looks up elements of an R list by name. elem does a linear search over the names, and
 * coerced_elem, first_real and first_int build on it, with coercion to the wanted type.
 */
#include "tools/r_list.h"

#include <algorithm>
#include <cstring>

namespace lumexa::tools {

SEXP elem(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  // Guards against a names vector of a different length than the list.
  const R_xlen_t n = std::min(XLENGTH(list), XLENGTH(names));
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP s = STRING_ELT(names, k);
    // NA names never match.
    if (s != NA_STRING && std::strcmp(R_CHAR(s), name) == 0) return VECTOR_ELT(list, k);
  }
  return R_NilValue;
}

SEXP coerced_elem(SEXP list, const char* name, SEXPTYPE type) {
  SEXP e = elem(list, name);
  if (e == R_NilValue) return R_NilValue;
  return Rf_coerceVector(e, type);
}

double first_real(SEXP list, const char* name) {
  SEXP e = elem(list, name);
  // An empty vector counts as missing.
  if (e == R_NilValue || Rf_length(e) < 1) Rf_error("Parameter (%s) missing\n", name);
  // Kept protected until its first value has been read.
  SEXP v = PROTECT(Rf_coerceVector(e, REALSXP));
  const double out = REAL(v)[0];
  UNPROTECT(1);
  return out;
}

int first_int(SEXP list, const char* name) {
  SEXP e = elem(list, name);
  if (e == R_NilValue || Rf_length(e) < 1) Rf_error("Parameter (%s) missing\n", name);
  SEXP v = PROTECT(Rf_coerceVector(e, INTSXP));
  const int out = INTEGER(v)[0];
  UNPROTECT(1);
  return out;
}

}  // namespace lumexa::tools
