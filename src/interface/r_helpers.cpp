/*
 * Bridges R's C API and C++ error handling, and reads values out of R objects. run_guarded runs a
 * callback under R_UnwindProtect; if R raises an error or otherwise jumps, the cleanup longjmps
 * back into run_guarded. run_guarded then throws RUnwind carrying a protected continuation token,
 * so the caller can resume R's unwind. The readers return R NULL or empty vectors for absent input
 * and throw RError for input of the wrong kind, converting strings to UTF-8. The last group judges
 * an object's shape from its class attribute and integer dim.
 */
#include "interface/r_helpers.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

#include "interface/interrupt_hold.h"

namespace lumexa::rside {

namespace detail {

namespace {
// Carries the callback and its argument through R_UnwindProtect's single void pointer.
struct GuardFrame {
  SEXP (*fn)(void*);
  void* data;
};
SEXP call_fn(void* p) {
  auto* g = static_cast<GuardFrame*>(p);
  return g->fn(g->data);
}
[[noreturn]] void jump_back(void* buf, Rboolean jump) {
  // Only reached through the cleanup below when `jump` is set; R has already closed its context.
  (void)jump;
  std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
}
// R_UnwindProtect calls this on every exit; only when jump is TRUE, meaning R is unwinding, does
// control leave for the setjmp in run_guarded.
void cleanup(void* buf, Rboolean jump) {
  if (jump == TRUE) jump_back(buf, jump);
}

void make_token(void* p) { *static_cast<SEXP*>(p) = R_MakeUnwindCont(); }

// The token's own allocation is outside any guard: with interrupts held only a failure to
// allocate can jump from it, and that jump ends at R_ToplevelExec.
SEXP unwind_token() {
  InterruptsHeld held;
  SEXP token = R_NilValue;
  // A false return becomes std::bad_alloc, so the caller sees an ordinary C++ exception.
  if (!R_ToplevelExec(make_token, &token)) throw std::bad_alloc();
  return token;
}
}  // namespace

// Nothing in this frame has a destructor: R's jump lands here through longjmp.
SEXP run_guarded(SEXP (*fn)(void*), void* data) {
  SEXP token = unwind_token();
  // R_UnwindProtect records the pending jump in the token, so the token must survive collection
  // while fn runs.
  PROTECT(token);
  std::jmp_buf buf;
  GuardFrame frame{fn, data};
  // setjmp returns nonzero only when cleanup longjmps back during an R jump.
  if (setjmp(buf)) {
    // The token stays protected; R_ContinueUnwind resets the stack when the caller resumes.
    throw RUnwind{token};
  }
  SEXP out = R_UnwindProtect(call_fn, &frame, cleanup, &buf, token);
  // On a normal return the token is no longer needed.
  UNPROTECT(1);
  return out;
}

}  // namespace detail

namespace {

const char* utf8_of(SEXP ch) {
  if (ch == NA_STRING) return "NA";
  // Strings marked UTF-8 and pure ASCII strings are returned untranslated; others are translated
  // from their declared encoding.
  if (Rf_getCharCE(ch) == CE_UTF8) return CHAR(ch);
  bool ascii = true;
  for (const char* c = CHAR(ch); *c != '\0' && ascii; ++c) ascii = static_cast<unsigned char>(*c) < 128;
  if (ascii) return CHAR(ch);
  SEXP t = guarded([&] { return Rf_mkCharCE(Rf_translateCharUTF8(ch), CE_UTF8); });
  return CHAR(t);  // a CHARSXP of R's global cache, kept while `ch` is alive
}

bool is_list(SEXP x) { return TYPEOF(x) == VECSXP; }

}  // namespace

SEXP attr(SEXP x, const char* name) {
  if (x == R_NilValue) return R_NilValue;
  // Installing a new symbol may allocate, so it is guarded too.
  SEXP sym = guarded([&] { return Rf_install(name); });
  // row.names may be expanded from R's compact form, which allocates.
  return guarded([&] { return Rf_getAttrib(x, sym); });
}

std::vector<std::string> names_of(SEXP x) { return texts(attr(x, "names")); }

// Returns the first element whose name matches. A non-list, an unnamed list or no match gives R
// NULL, and only as many names as the list has elements are compared.
SEXP elem(SEXP list, const std::string& name) {
  if (!is_list(list)) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t n = std::min(Rf_xlength(names), Rf_xlength(list));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(utf8_of(STRING_ELT(names, i)), name.c_str()) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// Zero-based; an index out of range gives R NULL.
SEXP ielem(SEXP list, int32_t index) {
  if (!is_list(list) || index < 0 || index >= Rf_xlength(list)) return R_NilValue;
  return VECTOR_ELT(list, index);
}

std::string missing_message(const std::string& what) { return "Element " + what + " is missing or empty\n"; }

bool has_values(SEXP x) { return x != R_NilValue && Rf_isVectorAtomic(x) && Rf_xlength(x) > 0; }

SEXP coerce(SEXP x, SEXPTYPE type, const std::string& what) {
  // Anything that is neither an atomic vector nor R NULL throws; a vector already of the wanted
  // type is returned as it is.
  if (x != R_NilValue && !Rf_isVectorAtomic(x)) throw RError(missing_message(what));
  if (TYPEOF(x) == static_cast<int>(type)) return x;
  return guarded([&] { return Rf_coerceVector(x, type); });
}

int32_t first_int(SEXP x, const std::string& what) {
  if (!has_values(x)) throw RError(missing_message(what));
  // Logical values share the int storage, so TRUE reads as 1, and an NA comes back as NA_INTEGER
  // unchecked.
  if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) return INTEGER(x)[0];
  Shield c(coerce(x, INTSXP, what));
  return INTEGER(c)[0];
}

double first_real(SEXP x, const std::string& what) {
  if (!has_values(x)) throw RError(missing_message(what));
  // An NA is returned as it is; DATA::init, for one, checks finiteness itself.
  if (TYPEOF(x) == REALSXP) return REAL(x)[0];
  Shield c(coerce(x, REALSXP, what));
  return REAL(c)[0];
}

std::string first_text(SEXP x, const std::string& what) {
  // Requires a non-empty character vector; an NA entry reads as the text NA.
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) < 1) throw RError(missing_message(what));
  return utf8_of(STRING_ELT(x, 0));
}

std::string first_name(SEXP x, const std::string& what) {
  SEXP n = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(n) != STRSXP || Rf_xlength(n) < 1) throw RError(missing_message("names of " + what));
  return utf8_of(STRING_ELT(n, 0));
}

std::vector<std::string> texts(SEXP x) {
  std::vector<std::string> out;
  // R NULL gives an empty vector, while other non-character input throws.
  if (x == R_NilValue) return out;
  if (TYPEOF(x) != STRSXP) throw RError("A character vector was expected\n");
  const R_xlen_t n = Rf_xlength(x);
  out.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) out.emplace_back(utf8_of(STRING_ELT(x, i)));
  return out;
}

std::vector<double> reals(SEXP x, const std::string& what) {
  std::vector<double> out;
  if (x == R_NilValue) return out;
  // The coerced copy is protected only while its values are copied out.
  Shield c(coerce(x, REALSXP, what));
  const double* p = REAL(c);
  out.assign(p, p + Rf_xlength(c));
  return out;
}

std::vector<int32_t> ints(SEXP x, const std::string& what) {
  std::vector<int32_t> out;
  if (x == R_NilValue) return out;
  Shield c(coerce(x, INTSXP, what));
  const int* p = INTEGER(c);
  out.assign(p, p + Rf_xlength(c));
  return out;
}

// ---- class words and shapes ----------------------------------------------------------------

std::vector<std::string> getRclass(SEXP x) {
  // An explicit class attribute wins; otherwise dim decides, and then the type. Integer,
  // character, logical and list objects without class or dim fall to unknown.
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) == STRSXP && Rf_xlength(cls) >= 1) return texts(cls);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  const R_xlen_t nd = dim == R_NilValue ? 0 : Rf_xlength(dim);
  if (nd == 2) return {"matrix"};
  if (nd >= 1) return {"array"};
  switch (TYPEOF(x)) {
    case SYMSXP:
      return {"name"};
    case CLOSXP:
    case SPECIALSXP:
    case BUILTINSXP:
      return {"function"};
    case LANGSXP:
      return {"lang"};
    case REALSXP:
      return {"numeric"};
    default:
      return {"unknown"};
  }
}

int32_t is_df(SEXP x) {
  for (const auto& w : getRclass(x))
    if (w == "data.frame") return 1;
  return 0;
}

namespace {
// Rows and columns of x's "dim" attribute when it has two entries.
bool dim2(SEXP x, int32_t& rows, int32_t& cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // A dim stored as doubles does not count.
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) return false;
  rows = INTEGER(dim)[0];
  cols = INTEGER(dim)[1];
  return true;
}
bool has_matrix_word(SEXP x) {
  for (const auto& w : getRclass(x))
    if (w == "matrix") return true;
  return false;
}
}  // namespace

// A class word "matrix" without a usable "dim" attribute is neither dense nor triplet.
int32_t is_dense(SEXP x) {
  int32_t r = 0, c = 0;
  // Square matrices only; a 3-by-3 matrix is both dense and triplet.
  return has_matrix_word(x) && dim2(x, r, c) && r == c ? 1 : 0;
}

int32_t is_triplet(SEXP x) {
  int32_t r = 0, c = 0;
  // Any number of rows with exactly three columns.
  return has_matrix_word(x) && dim2(x, r, c) && c == 3 ? 1 : 0;
}

// A matrix that is neither square nor three columns wide also counts as a vector, as a 4-by-2
// matrix does.
int32_t is_vector(SEXP x) { return !is_df(x) && !is_dense(x) && !is_triplet(x) ? 1 : 0; }

int32_t is_matrix(SEXP x) {
  const auto w = getRclass(x);
  // Needs the single class word matrix; an object with a two-entry dim and no class attribute
  // qualifies through getRclass.
  return w.size() == 1 && w[0] == "matrix" ? 1 : 0;
}

std::array<int32_t, 2> get_dims(SEXP x) {
  // Example: the 4-by-2 matrix above gives {8, 0}, its length and a zero column count.
  if (is_vector(x)) return {static_cast<int32_t>(Rf_xlength(x)), 0};
  int32_t r = 0, c = 0;
  if (!dim2(x, r, c)) throw RError("An object without dimensions was given where a matrix is needed\n");
  return {r, c};
}

// Passed through %s so percent signs in text are not read as format directives.
void console(const std::string& text) { Rprintf("%s", text.c_str()); }

}  // namespace lumexa::rside
