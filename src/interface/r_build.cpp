/*
 * Thin wrappers that allocate R vectors, strings and symbols and set attributes through guarded,
 * so an R error raised while allocating surfaces as a C++ exception instead of a jump across C++
 * frames. Callers must protect returned objects; set_attr protects its value itself while
 * attaching it.
 */
#include "interface/r_build.h"

#include <algorithm>
#include <cstring>

namespace lumexa::rside::rbuild {

SEXP vector(SEXPTYPE type, R_xlen_t n) { return guarded([&] { return Rf_allocVector(type, n); }); }

SEXP text(const std::string& s) {
  // R's CHARSXPs cannot hold a NUL: the text ends at the first one.
  const std::size_t n = std::min(s.size(), std::strlen(s.c_str()));
  // Rf_mkCharLenCE takes its length as an int.
  if (n > static_cast<std::size_t>(INT32_MAX)) throw RError("A result text is too long for R\n");
  return guarded([&] { return Rf_mkCharLenCE(s.data(), static_cast<int>(n), CE_UTF8); });
}

SEXP symbol(const char* name) { return guarded([&] { return Rf_install(name); }); }

SEXP texts(const std::vector<std::string>& v, std::size_t n) {
  Shield out(vector(STRSXP, static_cast<R_xlen_t>(n)));
  // Entries past the end of v stay as the empty strings R puts in a new character vector.
  for (std::size_t i = 0; i < n && i < v.size(); ++i) set_text(out, static_cast<R_xlen_t>(i), v[i]);
  return out;
}

SEXP texts(const std::vector<std::string>& v) { return texts(v, v.size()); }

void set_attr(SEXP x, SEXP sym, SEXP value) {
  // Kept protected because setting the attribute may allocate.
  Shield v(value);
  guarded([&] {
    Rf_setAttrib(x, sym, value);
    return R_NilValue;
  });
}

void set_attr(SEXP x, const char* name, SEXP value) {
  // Protected before symbol() runs, since installing a new symbol may allocate and trigger
  // collection.
  Shield v(value);
  set_attr(x, symbol(name), v);
}

void set_text(SEXP x, R_xlen_t i, const std::string& s) {
  SEXP ch = text(s);
  SET_STRING_ELT(x, i, ch);
}

bool set_dim(SEXP x, R_xlen_t rows, R_xlen_t cols) {
  // Example: for a vector of length 6, rows 2 and cols 3 set dim c(2, 3), while rows 4 and cols 2
  // return false.
  if (rows < 0 || cols < 0 || rows * cols != Rf_xlength(x) || rows > INT32_MAX || cols > INT32_MAX) return false;
  Shield dim(vector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(rows);
  INTEGER(dim)[1] = static_cast<int>(cols);
  set_attr(x, R_DimSymbol, dim);
  return true;
}

SEXP scalar_int(int32_t v) { return guarded([&] { return Rf_ScalarInteger(v); }); }
SEXP scalar_real(double v) { return guarded([&] { return Rf_ScalarReal(v); }); }

SEXP real_copy(const double* p, R_xlen_t n) {
  SEXP out = vector(REALSXP, n);
  // The n > 0 test lets a null p through when the result is empty.
  if (n > 0) std::copy(p, p + n, REAL(out));
  return out;
}

SEXP int_copy(const int32_t* p, R_xlen_t n) {
  SEXP out = vector(INTSXP, n);
  if (n > 0) std::copy(p, p + n, INTEGER(out));
  return out;
}

}  // namespace lumexa::rside::rbuild
