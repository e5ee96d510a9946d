// Records whose missing response the "mv" term estimates (module `work_arrays`, continued).
#ifndef LUMEXA_ENGINE_SETUP_MISSING_RESPONSES_H
#define LUMEXA_ENGINE_SETUP_MISSING_RESPONSES_H

#include <cstdint>

#include "engine/setup/workspace.h"

namespace work_arrays {

// Right after the design rows are formed, with an "mv" term (mvmeth >= 1): every row whose
// response is the missing-value code `mvi` is flagged in `yabsent` (one entry per row) and takes
// 0 as its response. The row's own "mv" equation absorbs any value, so 0 gives the same fit while
// the code itself, squared in the sums of squares, would swamp every other record; with 0 the
// solution of the "mv" equation is the prediction of the missing value. Without an "mv" term
// nothing changes and `yabsent` stays unallocated. Returns the number of rows flagged.
int32_t mv_responses(work_s& w, double mvi);

// Puts the missing-value code back as the response of the rows `mv_responses` flagged, once
// nothing fits or tests with them any more, so that the design handed back shows them missing.
void mv_codes_back(work_s& w, double mvi);

// Whether design row r has a missing response that the "mv" term estimates.
inline bool response_absent(const work_s& w, int64_t r) {
  return w.yabsent.allocated() && r >= w.yabsent.lbound() && r <= w.yabsent.ubound() && w.yabsent(r);
}

}  // namespace work_arrays

#endif
