// The engine's question whether R wants the computation stopped (`r_check_interrupt`, declared
// for the engine in engine/model/boundary/r_callbacks.h).
//
// R_CheckUserInterrupt jumps (to the top level, or to a handler) when the user pressed Ctrl-C or a
// time limit passed; here it runs inside R_ToplevelExec, under a handler for interrupts and errors,
// so that the jump ends in this file and the engine's frames unwind normally. The interrupt is
// thereby taken: R does not see it again after the fit.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_suspended
#include <R_ext/Utils.h>

#include <cstdio>

#include "engine/model/boundary/r_callbacks.h"
#include "interface/interrupt_hold.h"

namespace lumexa::rside {

InterruptsHeld::InterruptsHeld(bool held) : was_(R_interrupts_suspended) {
  R_interrupts_suspended = held ? TRUE : FALSE;
}

InterruptsHeld::~InterruptsHeld() { R_interrupts_suspended = was_; }

}  // namespace lumexa::rside

namespace {

constexpr int kGoOn = 0;
constexpr int kInterrupted = 1;
constexpr int kStoppedByR = 2;

// Trivially destructible: R jumps over the frames that see it.
struct Check {
  int answer;
  char* message;
  int size;
};

SEXP check_body(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP check_caught(SEXP condition, void* p) {
  Check& c = *static_cast<Check*>(p);
  if (Rf_inherits(condition, "interrupt")) {
    c.answer = kInterrupted;
    return R_NilValue;
  }
  c.answer = kStoppedByR;
  SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), condition));
  SEXP msg = PROTECT(Rf_eval(call, R_BaseEnv));
  const char* text = TYPEOF(msg) == STRSXP && Rf_xlength(msg) >= 1 ? Rf_translateCharUTF8(STRING_ELT(msg, 0)) : "";
  if (c.message != nullptr && c.size > 0) std::snprintf(c.message, static_cast<std::size_t>(c.size), "%s", text);
  UNPROTECT(2);
  return R_NilValue;
}

void check_top(void* p) {
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  R_tryCatch(check_body, p, classes, check_caught, p, nullptr, nullptr);
  UNPROTECT(1);
}

}  // namespace

extern "C" int r_check_interrupt(char* message, int size) {
  if (message != nullptr && size > 0) message[0] = '\0';
  Check c{kGoOn, message, size};
  // A jump past the handlers (an interrupt while they were being set up) is an interrupt too.
  if (!R_ToplevelExec(check_top, &c) && c.answer == kGoOn) c.answer = kInterrupted;
  return c.answer;
}
