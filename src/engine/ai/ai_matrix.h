// The average-information matrix by absorption: the first half of `w6vwva`. The design-by-
// working-variable rows W'R^-1 Q are carried through the absorbed factor like an extra right-hand
// side, equation by equation in elimination order, and each equation's share d_i t_i t_i' leaves
// the packed Q'R^-1 Q, so that Q'PQ remains.
//
// Rows are absorbed one at a time (the simple path), or, where rows chain in the factor from row
// 101 on, a chain at a time as one block (ai_block.h), which gives the same results. The rows of trait equations that an extended factor-analytic
// substitution dropped are first moved onto the factor equations, weighted by the loadings
// (w6vwvb), as the substitution moved their data.
// The optional dense re-absorption (control entry 3, which nothing sets) is not formed; only a
// request the list has no room for is withdrawn.
#ifndef LUMEXA_ENGINE_AI_AI_MATRIX_H
#define LUMEXA_ENGINE_AI_AI_MATRIX_H

#include <cstdint>

#include "engine/ai/record_working_variables.h"
#include "engine/equations/absorbed_factor.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/iteration/iteration_buffers.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/fit_context.h"

namespace ai {

struct AiMatrix {
  lumexa::FitContext* ctx = nullptr;     // the fit's context: its message record and timing clocks
  mme::AbsorbedFactor factor;             // singular equations (pivot 0) are skipped
  working_variables::XdwList xdw;         // rows 1..n by equation on entry, by position after
  lumexa::View1<double> ai;               // packed, nwv(nwv+1)/2: Q'R^-1 Q in, Q'PQ out
  int32_t nwv = 0;
  const mme::XfaZeroColumns* xfa_zero = nullptr;  // dropped trait equations of this iteration
  lumexa::View1<const double> gamma;              // parameter values (the loadings)
  bool diagnostic = false;
  int32_t unit = 19;
  bool blocks = true;       // chains of rows absorbed as blocks
  int32_t block_count = 0;  // out: the chains so absorbed
  // Control entry 3: positive asks for the dense re-absorption (not formed); set to 0 when the
  // list has no room for it.
  int32_t reabsorption = 0;
  // The rows held densely during the back-solve when they fit (the same sums as the list's),
  // in the fit's kept buffer when given.
  bool dense_rows = true;
  lumexa::WorkingVariableRows* kept_rows = nullptr;
  // The fit's thread count, and the work units a thread must be given (thread_team::for_work):
  // the dense rows' chains share their updates below the chain among threads by target rows.
  int32_t threads = 1;
  int64_t grain = thread_team::kGrain;
  // Set by the back-solve while the chains' updates below them are shared (ai_chain_split.h).
  lumexa::WorkingVariableRows* split = nullptr;
  int32_t split_chains = 0;  // out: the chains so absorbed

  // Work: w nwv reals; marker n integers; sig nd integers.
  lumexa::View1<double> w;
  lumexa::View1<int32_t> marker;
  lumexa::View1<int32_t> sig;

  int32_t fault = 0;
};

// The AI part. Returns the fault (also in a.fault); a fatal message in the context's message
// record also ends the call, with the fault untouched.
int32_t w6vwva_ai(AiMatrix& a);

// Moves the design-by-working-variable rows of the dropped trait equations onto their factor
// equations: row phi(f, l) gains lambda(a, f) times row u(a, l), which is then emptied. The list
// is still by equation. Returns the fault (list growth), 0 when none.
int32_t w6vwvb(AiMatrix& a);

// Diagnostic print of rows first..last of a working-variable list, six cells a line.
void w6vwvd(const tylinklist::linklist_store& list, int32_t first, int32_t last);

}  // namespace ai

#endif
