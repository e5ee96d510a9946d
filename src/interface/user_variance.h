// The user-written variance function callback (`myowngdg`, declared for the engine in
// engine/model/boundary/r_callbacks.h).
//
// The callback runs inside the engine's frames, so it never lets R jump out of it: a failure (a
// missing function, a malformed result, an R error inside the user's function) is kept here, the
// callback returns the failure form code {-1, -1} to the engine, and the fit call raises the kept
// text as the R error once the engine has returned and everything is released.
#ifndef LUMEXA_INTERFACE_USER_VARIANCE_H
#define LUMEXA_INTERFACE_USER_VARIANCE_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <string>

namespace lumexa::rside::user_variance {

// First form word that the callback returns when it failed; the buffer then holds nothing usable.
constexpr int kFailedForm = -1;

void clear_failure();
bool failed();
// The R error text of the first failure since the last clear.
std::string failure_text();

// Calls `fun` as fun(order = order, kappa = kappa) in R's global environment and returns the
// value, unprotected. May raise an R error: call it only under the callback's protection.
SEXP foo(SEXP fun, SEXP order, SEXP kappa);

}  // namespace lumexa::rside::user_variance

#endif
