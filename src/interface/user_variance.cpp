#include "interface/user_variance.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "engine/model/boundary/r_callbacks.h"
#include "engine/model/state/interrupt_poller.h"
#include "interface/r_helpers.h"
#include "interface/variance_packing.h"

namespace lumexa::rside::user_variance {

namespace {

// The callback's signature has no room for a context, so the first failure of a fit waits here
// until the fit call has returned from the engine.
struct PendingFailure {
  bool set = false;
  std::string text;
};
PendingFailure& pending() {
  static PendingFailure p;
  return p;
}

// Everything one callback needs, trivially destructible: R may jump out of the frames that see it.
struct CallFrame {
  const char* name;
  int order;
  int nparam;
  const double* values;
  double* buffer;
  int* form;
  bool failed;
  char message[1024];
  SEXP fun;
  SEXP order_r;
  SEXP kappa_r;
};

void fail_with(CallFrame& f, const char* text) {
  if (f.failed) return;
  f.failed = true;
  std::snprintf(f.message, sizeof f.message, "%s", text);
}

SEXP find_body(void* p) {
  const CallFrame& f = *static_cast<CallFrame*>(p);
  return Rf_findFun(Rf_install(f.name), R_GlobalEnv);
}

// R's own lookup raises an error when nothing is found; that counts as no definition.
SEXP not_found(SEXP, void*) { return R_NilValue; }

SEXP call_body(void* p) {
  const CallFrame& f = *static_cast<CallFrame*>(p);
  return foo(f.fun, f.order_r, f.kappa_r);
}

// The user's function failed: its condition message becomes the R error of the fit. An interrupt
// while it ran stops the fit as one anywhere else does.
SEXP call_failed(SEXP condition, void* p) {
  CallFrame& f = *static_cast<CallFrame*>(p);
  if (Rf_inherits(condition, "interrupt")) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s\n", lumexa::kInterruptedText);
    fail_with(f, buf);
    return R_NilValue;
  }
  SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), condition));
  SEXP msg = PROTECT(Rf_eval(call, R_BaseEnv));
  const char* text = TYPEOF(msg) == STRSXP && Rf_xlength(msg) >= 1 ? Rf_translateCharUTF8(STRING_ELT(msg, 0)) : "";
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s\n", text);
  fail_with(f, buf);
  UNPROTECT(2);
  return R_NilValue;
}

// Copies a packing failure into the frame; no R call happens while the texts are alive.
void pack(CallFrame& f, const variance_packing::Element& e, int index, int sign, int64_t room, int64_t& pos) {
  const std::string error =
      variance_packing::pack_element(e, index, f.order, sign, f.name, f.buffer, room, pos, f.form);
  if (!error.empty()) fail_with(f, error.c_str());
}

enum class Kind { dense, triplet, vector, invalid, unknown };

// The class tests may throw (a text R cannot translate); nothing of them may cross R's frames.
Kind kind_of(SEXP x) noexcept {
  try {
    if (is_df(x)) return Kind::invalid;
    if (is_dense(x)) return Kind::dense;
    if (is_triplet(x)) return Kind::triplet;
    return Kind::vector;
  } catch (...) {
    return Kind::unknown;
  }
}

void callback_body(void* p) {
  CallFrame& f = *static_cast<CallFrame*>(p);
  char buf[512];
  if (f.order < 1 || f.nparam < 0) {
    std::snprintf(buf, sizeof buf, "Invalid object returned by %s.\n", f.name);
    fail_with(f, buf);
    return;
  }
  f.kappa_r = PROTECT(Rf_allocVector(REALSXP, f.nparam));
  for (int i = 0; i < f.nparam; ++i) REAL(f.kappa_r)[i] = f.values[i];
  f.order_r = PROTECT(Rf_ScalarInteger(f.order));

  f.fun = PROTECT(R_tryCatchError(find_body, &f, not_found, nullptr));
  if (f.fun == R_NilValue) {
    std::snprintf(buf, sizeof buf, "No definition for function %s.\n", f.name);
    fail_with(f, buf);
    UNPROTECT(3);
    return;
  }
  SEXP caught = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(caught, 0, Rf_mkChar("error"));
  SET_STRING_ELT(caught, 1, Rf_mkChar("interrupt"));
  SEXP result = R_tryCatch(call_body, &f, caught, call_failed, &f, nullptr, nullptr);
  UNPROTECT(1);
  PROTECT(result);
  if (f.failed) {
    UNPROTECT(4);
    return;
  }
  if (TYPEOF(result) != VECSXP || Rf_xlength(result) != static_cast<R_xlen_t>(f.nparam) + 1) {
    std::snprintf(buf, sizeof buf, "Function %s must return a list of length %d.\n", f.name, f.nparam + 1);
    fail_with(f, buf);
    UNPROTECT(4);
    return;
  }

  // A missing value of "INVERSE" counts as not set: its negation has no integer value.
  int sign = 1;
  SEXP inverse = Rf_getAttrib(result, Rf_install("INVERSE"));
  if (Rf_isVectorAtomic(inverse) && Rf_xlength(inverse) >= 1) {
    SEXP iv = PROTECT(Rf_coerceVector(inverse, INTSXP));
    const int v = INTEGER(iv)[0];
    UNPROTECT(1);
    if (v != 0 && v != NA_INTEGER) sign = -v;
  }

  const int64_t block = variance_packing::packed_size(f.order);
  const int64_t room = (static_cast<int64_t>(f.nparam) + 1) * block;
  int64_t pos = 0;
  for (int i = 0; i <= f.nparam && !f.failed; ++i) {
    SEXP element = VECTOR_ELT(result, i);
    const Kind kind = kind_of(element);
    if (kind == Kind::invalid || kind == Kind::unknown) {
      std::snprintf(buf, sizeof buf, "Invalid object returned by %s.\n", f.name);
      fail_with(f, buf);
      break;
    }
    SEXP values = PROTECT(Rf_coerceVector(element, REALSXP));
    variance_packing::Element e{variance_packing::Shape::vector, REAL(values), Rf_xlength(values), 1};
    if (kind != Kind::vector) {
      SEXP dim = Rf_getAttrib(element, R_DimSymbol);
      e.shape = kind == Kind::dense ? variance_packing::Shape::dense : variance_packing::Shape::triplet;
      e.rows = INTEGER(dim)[0];
      e.cols = INTEGER(dim)[1];
    }
    pack(f, e, i, sign, room, pos);
    UNPROTECT(1);
  }
  UNPROTECT(4);
}

}  // namespace

void clear_failure() {
  pending().set = false;
  pending().text.clear();
}

bool failed() { return pending().set; }

std::string failure_text() { return pending().text; }

SEXP foo(SEXP fun, SEXP order, SEXP kappa) {
  SEXP call = PROTECT(Rf_lang3(fun, order, kappa));
  SET_TAG(CDR(call), Rf_install("order"));
  SET_TAG(CDDR(call), Rf_install("kappa"));
  SEXP value = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return value;
}

}  // namespace lumexa::rside::user_variance

extern "C" void myowngdg(const char* name, const int* order, const int* nparam, const double* values,
                         double* buffer, int* form) {
  using namespace lumexa::rside::user_variance;
  // After a failure the fit is over for R; later structures of the same fit are not evaluated.
  if (failed()) {
    form[0] = kFailedForm;
    form[1] = kFailedForm;
    return;
  }
  CallFrame frame{};
  frame.name = name != nullptr ? name : "";
  frame.order = *order;
  frame.nparam = *nparam;
  frame.values = values;
  frame.buffer = buffer;
  frame.form = form;
  // R_ToplevelExec stops every jump (an R error, an interrupt) at this frame.
  const Rboolean completed = R_ToplevelExec(callback_body, &frame);
  if (!completed && !frame.failed) {
    char buf[1024];
    const char* r_text = R_curErrorBuf();
    std::snprintf(buf, sizeof buf, "Evaluation of the variance function %s failed: %s", frame.name,
                  r_text != nullptr ? r_text : "");
    fail_with(frame, buf);
  }
  if (frame.failed) {
    form[0] = kFailedForm;
    form[1] = kFailedForm;
    try {
      pending().set = true;
      pending().text = frame.message;
    } catch (...) {
      pending().set = true;
    }
  }
}
