// Reading R objects from C++ without letting R long-jump over C++ frames.
//
// Every R API call that may raise an R error (allocation, coercion, symbol creation) goes through
// `guarded`, which turns R's jump into a C++ exception `RUnwind`; the layer's own input errors are
// thrown as `RError`. Entry points catch both, release everything they hold, and only then raise
// the R error (`RError`) or resume R's unwinding with `R_ContinueUnwind` (`RUnwind`).
#ifndef LUMEXA_INTERFACE_R_HELPERS_H
#define LUMEXA_INTERFACE_R_HELPERS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/term_texts.h"

namespace lumexa::rside {

// An R error to raise, text byte for byte, once the C++ frames are gone.
class RError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// R jumped (an R error or an interrupt) inside a guarded call. `token` is protected and must be
// handed to R_ContinueUnwind from a frame that holds no C++ object.
struct RUnwind {
  SEXP token;
};

namespace detail {
SEXP run_guarded(SEXP (*fn)(void*), void* data);
}

// Runs `f` (returning SEXP) so that an R error inside it becomes a thrown RUnwind.
template <class F>
SEXP guarded(F&& f) {
  return detail::run_guarded([](void* p) -> SEXP { return (*static_cast<F*>(p))(); }, &f);
}

// PROTECT for the lifetime of a scope; unwinding by exception keeps the stack balanced.
class Shield {
 public:
  explicit Shield(SEXP x) : x_(x) { PROTECT(x_); }
  ~Shield() { UNPROTECT(1); }
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
  SEXP get() const { return x_; }
  operator SEXP() const { return x_; }

 private:
  SEXP x_;
};

// ---- list access -------------------------------------------------------------------------
// The first element of `list` named `name` exactly; R NULL when none, or when `list` is no list
// or has no names.
SEXP elem(SEXP list, const std::string& name);
// The element at a 0-based index; R NULL when the index is out of range or `list` is no list.
SEXP ielem(SEXP list, int32_t index);
// Attribute `name` of x (R NULL when absent).
SEXP attr(SEXP x, const char* name);
// The names of x as texts (empty when none).
std::vector<std::string> names_of(SEXP x);

// ---- typed reads; `what` names the object in the error text ---------------------------------
// Coerce x (an atomic vector) to type; the result must be protected by the caller.
SEXP coerce(SEXP x, SEXPTYPE type, const std::string& what);
bool has_values(SEXP x);  // non-NULL atomic vector with at least one element
int32_t first_int(SEXP x, const std::string& what);     // R's coercion; NA stays R_NaInt
double first_real(SEXP x, const std::string& what);
std::string first_text(SEXP x, const std::string& what);  // character vector, first element
std::string first_name(SEXP x, const std::string& what);  // first of the names attribute
std::vector<std::string> texts(SEXP x);  // character vector (or NULL) -> texts; else RError
std::vector<double> reals(SEXP x, const std::string& what);
std::vector<int32_t> ints(SEXP x, const std::string& what);
// The error text for an element that is missing, empty or of the wrong kind.
std::string missing_message(const std::string& what);

// ---- class words and shapes ----------------------------------------------------------------
std::vector<std::string> getRclass(SEXP x);
int32_t is_df(SEXP x);
int32_t is_dense(SEXP x);
int32_t is_triplet(SEXP x);
int32_t is_vector(SEXP x);
int32_t is_matrix(SEXP x);
std::array<int32_t, 2> get_dims(SEXP x);

// R console print that never long-jumps (Rprintf does not raise errors).
void console(const std::string& text);

}  // namespace lumexa::rside

#endif
