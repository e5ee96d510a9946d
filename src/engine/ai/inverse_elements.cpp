/*
 * Forms the inverse elements of the factored equations in passes: the dense block first, then the
 * sparse rows, then w6vxxi and w6vwvi. The integer scratch comes from one array: sig and formed
 * share its start, while slot and next follow at n and 2n.
 */
#include "engine/ai/inverse_elements.h"

#include <algorithm>
#include <ostream>

#include "engine/ai/inverse_passes.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/text/listings.h"

namespace ai {

namespace ff = lumexa::fortran;
using lumexa::View1;

int32_t w6vwva_inverse(InverseElements& x) {
  mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n);
  // sig uses positions 1..nd and formed only sparse positions, so the two views can overlap.
  View1<int32_t> sig(x.iwork.data(), std::max(nd, 1));
  View1<int32_t> formed(x.iwork.data(), n);  // sparse positions only: sig uses 1..nd
  View1<int32_t> slot(x.iwork.data() + n, n);  // free until w6vwvi
  // next starts at 2n, so iwork must hold at least 3n integers.
  View1<int32_t> next(x.iwork.data() + 2 * static_cast<int64_t>(n), n);  // the same
  lumexa::InterruptPoller* const watch = x.ctx != nullptr ? &x.ctx->interrupt : nullptr;
  dense_block(x, sig);
  // After an interrupt, the current fault is returned without forming the sparse rows.
  if (lumexa::interrupted(watch, 0)) return x.fault;
  const NodeTally tally = sparse_rows(x, sig, formed, slot, next);
  x.panelled = tally.panelled;
  if (x.fault != 0 || lumexa::stopped(watch)) return x.fault;
  if (x.diagnostic) w6vtme(*x.clocks, x.unit, "Ci formed");
  // The average printed is 1 + extra_rows / nodes: 20 nodes with 30 extra rows print 2.5.
  if (x.diagnostic && tally.nodes >= 20)
    lumexa::diagnostic_output() << ff::edit_i(tally.nodes, 12) << " >> Ci nodal blocks; average "
                                << ff::edit_g(1.0F + tally.extra_rows / static_cast<float>(tally.nodes), 15, 8)
                                << '\n';
  mme::w6vxxi(x.factor.pivots, x.scratch, x.factor.order, n);
  // sig is needed once more by w6vwvi; formed (above nd) is not.
  if (w6vwvi(x, View1<const int32_t>(sig.data(), sig.size())) == 1) x.fault = fault_codes::kInverseRebuild;
  return x.fault;
}

}  // namespace ai
