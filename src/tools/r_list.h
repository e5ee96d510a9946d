// Reading the tools' R arguments. Everything here may raise an R error (a long jump), so it is
// called only from frames that hold no object with a destructor.
#ifndef LUMEXA_TOOLS_R_LIST_H
#define LUMEXA_TOOLS_R_LIST_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

namespace lumexa::tools {

// The first element of `list` whose name equals `name` exactly; R's NULL when there is none or
// when `list` is not a list.
SEXP elem(SEXP list, const char* name);

// The element coerced to `type`, or R's NULL when absent; the caller protects the result.
SEXP coerced_elem(SEXP list, const char* name, SEXPTYPE type);
// The first value of an element coerced to double or integer; an absent or empty element stops
// with "Parameter (name) missing".
double first_real(SEXP list, const char* name);
int first_int(SEXP list, const char* name);

// Work memory that R releases when the .Call returns, also after an R error.
template <class T>
T* r_work(R_xlen_t n) {
  return reinterpret_cast<T*>(R_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
}

}  // namespace lumexa::tools

#endif
