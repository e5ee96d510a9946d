// The elements of the inverse coefficient matrix (Ci) on the absorbed factor's pattern: the
// second half of `w6vwva`. A backward pass over the factor overwrites it in place (dense block,
// then the sparse rows in ascending position), the pivots turn into diag(Ci),
// and `w6vwvi` brings the store back into the order of assembly as compacted rows that
// `w6vxij` reads.
//
// Row and column 1 (the response) of the dense block become 0, so y'Py must be read before.
// Paths of the elimination tree (a node: each row a child of the one before, its columns among
// the node's rows and the first row's columns, a few of them possibly missing) are formed together
// from one gathered block of Ci, whatever their places; the other rows one by one.
#ifndef LUMEXA_ENGINE_AI_INVERSE_ELEMENTS_H
#define LUMEXA_ENGINE_AI_INVERSE_ELEMENTS_H

#include <cstdint>

#include "engine/equations/absorbed_factor.h"
#include "engine/equations/coef_store.h"
#include "engine/model/iteration/node_buffers.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/fit_context.h"

namespace ai {

struct InverseElements {
  mme::AbsorbedFactor factor;  // its pivots come back as diag(Ci), its ends as the rebuilt rows'
  int32_t threads = 1;
  int64_t grain = thread_team::kGrain;  // least work worth a thread (thread_team::for_work)
  bool nodes = true;  // false (control entry 61 = 1): every sparse row alone
  // false: the rows below the elimination tree's cut are not dealt to threads as subtrees, but
  // formed in position order with the rest.
  bool subtrees = true;
  bool diagnostic = false;
  int32_t unit = 19;
  lumexa::FitContext::Timecall* clocks = nullptr;  // the fit's timing clocks, read under `diagnostic`
  lumexa::FitContext* ctx = nullptr;                // the fit's BLAS switch and message record
  // Node buffers kept by the fit between passes; none: the pass takes its own and drops them.
  lumexa::NodeBuffers* kept = nullptr;

  // Work, all 1-based. w: max(nd, longest factor row) reals; work: rows >= max(n, longest
  // factor row), at least one column (one per parallel piece, up to 24); scratch: n reals;
  // iwork: 3n integers; ibuf: twice, rbuf: once the longest factor row.
  lumexa::View1<double> w;
  lumexa::View2<double> work;
  lumexa::View1<double> scratch;
  lumexa::View1<int32_t> iwork;
  lumexa::View1<int32_t> ibuf;
  lumexa::View1<double> rbuf;

  int32_t panelled = 0;  // out: nodes whose block of Ci was gathered in panels of columns
  // fault_codes::kSpace when the memory for the node buffers is not there (the store is then left
  // part-formed), kInverseRebuild when the rebuild fails; never cleared.
  int32_t fault = 0;
};

// The whole pass: Ci on the pattern, vsoln = diag(Ci), the store rebuilt in the order of
// assembly. Returns the fault.
int32_t w6vwva_inverse(InverseElements& x);

// Rows i0..i1 of the dense block of Ci, each from the rows already formed; `sig` maps a column
// of the factor rows to its position after the dense exchanges made before their elimination
// (identity for rows not touched by an exchange). Sets done = i1.
void dsnodebackpass(mme::Store& st, lumexa::View1<double> vsoln, lumexa::View1<const int32_t> sig, int32_t i0,
                    int32_t i1, lumexa::View1<double> f, lumexa::View1<double> w, int32_t& done);

// Rebuilds the store from Ci on the factor's pattern: linked rows in the order of assembly,
// compacted from the old top of the factor downwards, the row ends then indexed by equation;
// the dense exchanges undone. `sig` as for dsnodebackpass (after every exchange). 0, or 1 on
// failure.
int32_t w6vwvi(InverseElements& x, lumexa::View1<const int32_t> sig);

// Diagnostic of w6vwvi: the cells around the row ends of rows e-1, e and e+1.
void lookat(const mme::Store& st, lumexa::View1<const int64_t> ends, int32_t e);

}  // namespace ai

#endif
