// R entry point `ainverse`: A-inverse of a pedigree as (row, column, value) triples of its lower
// triangle, with the inbreeding coefficients and the log-determinant of A as attributes.
#include <climits>
#include <cmath>
#include <cstdint>

#include "engine/api/lumexa_api.h"
#include "engine/model/arrays/owned_array.h"
#include "tools/a_inverse_kernel.h"
#include "tools/r_list.h"

namespace {

using lumexa::View1;
using lumexa::tools::elem;
using lumexa::tools::r_work;

// An element of length zero counts as missing.
int intParameter(SEXP list, const char* name) {
  SEXP e = elem(list, name);
  if (e == R_NilValue || Rf_length(e) < 1) Rf_error("Parameter (%s) missing", name);
  SEXP v = PROTECT(Rf_coerceVector(e, INTSXP));
  if (TYPEOF(v) != INTSXP) Rf_error("Parameter (%s) missing", name);
  const int out = INTEGER(v)[0];
  UNPROTECT(1);
  return out;
}

double realParameter(SEXP list, const char* name) {
  SEXP e = elem(list, name);
  if (e == R_NilValue || Rf_length(e) < 1) Rf_error("Parameter (%s) missing\n", name);
  SEXP v = PROTECT(Rf_coerceVector(e, REALSXP));
  if (TYPEOF(v) != REALSXP) Rf_error("The type of parameter (%s) is incorrect\n", name);
  const double out = REAL(v)[0];
  UNPROTECT(1);
  return out;
}

// trunc(x) as a sex code; values that are no code at all become 0, which the sex-linked rule
// rejects.
int32_t sex_code(double x) {
  if (!(x > -1000.0 && x < 1000.0)) return 0;
  return static_cast<int32_t>(x);
}

}  // namespace

extern "C" LUMEXA_EXPORT SEXP ainverse(SEXP par) {
  const int nan = intParameter(par, "nan");
  const int groups = intParameter(par, "groups");
  const double groupOffset = realParameter(par, "groupOffset");
  const int fmode = intParameter(par, "fmode");
  const int xlink = intParameter(par, "xlink");
  (void)intParameter(par, "method");
  const double selfing = realParameter(par, "selfing");
  const int ibl = intParameter(par, "ibl");
  const double inBreed = realParameter(par, "inBreed");
  const int mgs = intParameter(par, "mgs");
  (void)intParameter(par, "debug");

  SEXP pmat_in = elem(par, "pmat");
  if (pmat_in == R_NilValue) Rf_error("Parameter (%s) missing", "pmat");
  SEXP pmat = PROTECT(Rf_coerceVector(pmat_in, INTSXP));
  SEXP fgsx_in = elem(par, "fgsx");
  if (fgsx_in == R_NilValue) Rf_error("Parameter (%s) missing\n", "fgsx");
  SEXP fgsx_r = PROTECT(Rf_coerceVector(fgsx_in, REALSXP));
  // Cell numbers are 32-bit and the store holds 5 x nan cells.
  if (nan < 0 || nan > INT_MAX / 5) Rf_error("The value of parameter (%s) is incorrect\n", "nan");
  if (groups < 0 || groups > nan) Rf_error("The value of parameter (%s) is incorrect\n", "groups");
  // Switches and rates steer the rules; a value outside their range has no meaning, and the
  // results of a NaN rate or offset would be NaN throughout.
  if (fmode == NA_INTEGER) Rf_error("The value of parameter (%s) is incorrect\n", "fmode");
  if (xlink == NA_INTEGER) Rf_error("The value of parameter (%s) is incorrect\n", "xlink");
  if (ibl == NA_INTEGER) Rf_error("The value of parameter (%s) is incorrect\n", "ibl");
  if (mgs != 0 && mgs != 1) Rf_error("The value of parameter (%s) is incorrect\n", "mgs");
  if (!std::isfinite(groupOffset))
    Rf_error("The value of parameter (%s) is incorrect\n", "groupOffset");
  if (!(selfing >= 0.0 && selfing <= 1.0))
    Rf_error("The value of parameter (%s) is incorrect\n", "selfing");
  if (!std::isfinite(inBreed)) Rf_error("The value of parameter (%s) is incorrect\n", "inBreed");
  if (XLENGTH(pmat) != 2 * static_cast<R_xlen_t>(nan))
    Rf_error("The length of parameter (%s) is incorrect\n", "pmat");
  if (XLENGTH(fgsx_r) != static_cast<R_xlen_t>(nan))
    Rf_error("The length of parameter (%s) is incorrect\n", "fgsx");
  // A fractional code is no row number; coercion would quietly truncate it.
  if (TYPEOF(pmat_in) == REALSXP) {
    const double* raw = REAL(pmat_in);
    for (R_xlen_t k = 0; k < XLENGTH(pmat_in); ++k)
      if (std::isfinite(raw[k]) && raw[k] != std::trunc(raw[k]))
        Rf_error("Invalid parent in pedigree row %d: a parent must be 0 or an earlier row. "
                 "Error forming A-inverse.\n", static_cast<int>(k / 2 + 1));
  }
  // Base inbreeding and selfing generations are non-negative numbers; the group rows' entries are
  // not read.
  if (fmode > 0) {
    const double* f = REAL(fgsx_r);
    for (int k = groups; k < nan; ++k)
      if (!(f[k] >= 0.0)) Rf_error("The value of parameter (%s) is incorrect\n", "fgsx");
  }

  const View1<const int32_t> ped(INTEGER(pmat), 2 * static_cast<int64_t>(nan));
  const int32_t bad = lumexa::tools::aig_first_bad_row(nan, groups, ped);
  if (bad != 0 && bad <= groups)
    Rf_error("Genetic group in pedigree row %d has a parent: group rows take 0 for both parents. "
             "Error forming A-inverse.\n", bad);
  if (bad != 0)
    Rf_error("Invalid parent in pedigree row %d: a parent must be 0 or an earlier row. "
             "Error forming A-inverse.\n", bad);

  const int64_t cap = 5 * static_cast<int64_t>(nan);
  int32_t* pairs = r_work<int32_t>(2 * cap);
  double* values = r_work<double>(cap);
  double* F = r_work<double>(nan + 1);
  double* l = r_work<double>(nan);
  double* d = r_work<double>(nan);
  int32_t* L = r_work<int32_t>(nan);
  int32_t* stack1 = r_work<int32_t>(nan);
  int32_t* stack2 = r_work<int32_t>(nan);
  int32_t* sex = r_work<int32_t>(nan);
  double* fgsx = r_work<double>(nan);
  int32_t* diag_cell = r_work<int32_t>(nan);
  const double* fin = REAL(fgsx_r);
  for (int k = 0; k < nan; ++k) {
    fgsx[k] = fin[k];
    sex[k] = xlink == 1 ? sex_code(fin[k]) : 0;
  }

  int64_t nused = 0;
  double logdet = 0.0;
  int32_t code = 0;
  lumexa::tools::w6vaig(View1<int32_t>(pairs, 2 * cap), View1<double>(values, cap), cap, nan, nused,
                        logdet, selfing, mgs, ibl, inBreed, xlink, fmode, ped, groups, groupOffset,
                        View1<double>(fgsx, nan), View1<double>(F, nan + 1, 0), View1<double>(l, nan),
                        View1<double>(d, nan), View1<int32_t>(L, nan), View1<int32_t>(stack1, nan),
                        View1<int32_t>(stack2, nan), View1<const int32_t>(sex, nan), code,
                        lumexa::tools::AigNoteSink(), View1<int32_t>(diag_cell, nan));
  if (code != 0) {
    if (groupOffset > 1.0)
      Rf_error("Some parents are not assigned to a genetic group. Error forming A-inverse.\n");
    if (ibl >= 1) Rf_error("Selfing of inbred lines is not allowed. Error forming A-inverse.\n");
    Rf_error("Error forming A-inverse; code = %d\n", code);
  }

  // Every cell in use lies on exactly one row chain.
  const View1<int32_t> cell(pairs, 2 * cap);
  const View1<double> value(values, cap);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(nused), 3));
  double* o = REAL(out);
  int64_t n = 0;
  for (int32_t r = 1; r <= nan; ++r) {
    for (int64_t c = r; c != 0 && n < nused; c = cell(2 * c)) {
      o[n] = r;
      o[n + nused] = cell(2 * c - 1);
      o[n + 2 * nused] = value(c);
      ++n;
    }
  }
  SEXP inbreeding = PROTECT(Rf_allocVector(REALSXP, nan));
  for (int k = 1; k <= nan; ++k) REAL(inbreeding)[k - 1] = F[k];
  SEXP ld = PROTECT(Rf_ScalarReal(logdet));
  Rf_setAttrib(out, Rf_install("inbreeding"), inbreeding);
  Rf_setAttrib(out, Rf_install("logdet"), ld);
  UNPROTECT(5);
  return out;
}
