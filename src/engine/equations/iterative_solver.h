// The iterative solution `w6vslv` of the mixed-model equations as assembled (order of assembly, no
// ordering, no factor): starting values for the dense block by a dense elimination (or one sweep
// when the block does not fit the scratch), then backward Gauss-Seidel sweeps or conjugate
// gradients with a diagonal preconditioner over the whole system, each stored element of the
// lower triangle serving both halves. It yields the solutions, the residual degrees of freedom,
// a first sigma2 and the sums and counts per model term.
//
// The method is the units digit d of the solver code c (control entry 5): 4 conjugate gradients,
// anything else Gauss-Seidel; c above 100 is also the iteration limit (else 12000). The code is
// left at d. A file "ABORTTVK.NOW" in the working directory ends the Gauss-Seidel sweeps (it is
// removed when found).
#ifndef LUMEXA_ENGINE_EQUATIONS_ITERATIVE_SOLVER_H
#define LUMEXA_ENGINE_EQUATIONS_ITERATIVE_SOLVER_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/model_terms.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

namespace mme {

// Name of the stop file, looked for in the working directory once per Gauss-Seidel sweep.
inline constexpr const char* kStopFile = "ABORTTVK.NOW";

struct IterativeSolve {
  lumexa::FitContext* ctx = nullptr;  // the fit's context: the solver's messages go to its record
  error_handler_type::error_handler& err() const { return ctx->einfo; }
  Store* store = nullptr;  // as assembled: dense block and linked rows; not changed
  ModelTerms terms;  // sizes, structure links (0: no variance matrix) and group marks, 1..terms
  int32_t current_group = 0;
  // First part of pair e: the model term of equation e; set to 0 for a dense equation found
  // singular by the start.
  OrderPairs order;
  lumexa::View1<double> term_ss;      // 1..terms, out
  lumexa::View1<int32_t> term_count;  // 1..terms, out: non-singular equations
  // 1..n each. soln: the solutions; acc: accumulator; work: the changes of the last sweep
  // (Gauss-Seidel) or the search direction (gradients), element 1 the residual sum of squares on
  // exit; precond: the diagonal preconditioner.
  lumexa::View1<double> soln, acc, work, precond;
  // Copy of the dense block for its starting solve when it fits, then the changes of the
  // current sweep or the residual (at least n).
  lumexa::View1<double> scratch;

  int32_t code = 4;  // control entry 5, in and out
  int32_t nedf = 0;  // in and out
  double sigma2 = 0.0;
  bool timing = false;
  int32_t unit = 19;

  // Outcome, for the caller's listing and for tests.
  int32_t rounds = 0;       // sweeps or gradient iterations made
  double measure = 0.0;     // the last convergence measure
  bool stopped = false;     // ended by the stop file
  bool diverged = false;    // ended with " Convergence failure."
};

void w6vslv(IterativeSolve& s);

}  // namespace mme

#endif
