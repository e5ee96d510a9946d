// Building R results from C++: each call that may raise an R error goes through `guarded`, so R's
// jump becomes RUnwind and the C++ frames unwind normally. Results are unprotected: shield them.
#ifndef LUMEXA_INTERFACE_R_BUILD_H
#define LUMEXA_INTERFACE_R_BUILD_H

#include <cstdint>
#include <string>
#include <vector>

#include "interface/r_helpers.h"

namespace lumexa::rside::rbuild {

SEXP vector(SEXPTYPE type, R_xlen_t n);
SEXP text(const std::string& s);  // a CHARSXP, UTF-8
SEXP symbol(const char* name);
// A character vector of the first n texts (empty texts beyond the end of `texts`).
SEXP texts(const std::vector<std::string>& texts, std::size_t n);
SEXP texts(const std::vector<std::string>& texts);
void set_attr(SEXP x, SEXP symbol, SEXP value);
void set_attr(SEXP x, const char* name, SEXP value);
void set_text(SEXP x, R_xlen_t i, const std::string& s);
// dim (rows, cols); false (and nothing set) when rows x cols is not x's length.
bool set_dim(SEXP x, R_xlen_t rows, R_xlen_t cols);
SEXP scalar_int(int32_t v);
SEXP scalar_real(double v);
SEXP real_copy(const double* p, R_xlen_t n);
SEXP int_copy(const int32_t* p, R_xlen_t n);

}  // namespace lumexa::rside::rbuild

#endif
