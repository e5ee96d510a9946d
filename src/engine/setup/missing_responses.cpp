/*
 * Swaps the missing-value code in each design row's response for 0 and flags the row, then later
 * writes the code back into the flagged rows. Both passes find the response through
 * `response_word`, and any row it cannot place (0) is skipped.
 */
#include "engine/setup/missing_responses.h"

#include "engine/model/arrays/alloc_utils.h"

namespace work_arrays {

namespace {

// Word of the response of design row r in the real workspace; 0 when the tables cannot say.
int64_t response_word(work_s& w, int32_t r) {
  const lumexa::IntView1 starts = lower_ints(w);
  const int64_t slot = w.key + r;
  if (!starts.in_range(slot)) return 0;
  const int64_t p = static_cast<int64_t>(w.kyxz) + starts.get(slot) + 1;
  return p >= 1 && p <= w.wspace.size() ? p : 0;
}

}  // namespace

int32_t mv_responses(work_s& w, double mvi) {
  // Cleared first, so a call without an "mv" term leaves no flags from an earlier call behind.
  w.yabsent.deallocate();
  if (w.mvmeth < 1 || w.nrow_yxz < 1) return 0;
  alloc_utils::qem_allocate_logical_1d(w.yabsent, w.nrow_yxz);
  const lumexa::View1<double> values = reals(w);
  int32_t flagged = 0;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    const int64_t p = response_word(w, r);
    if (p == 0 || values(p) != mvi) continue;
    values(p) = 0.0;
    w.yabsent(r) = true;
    ++flagged;
  }
  return flagged;
}

void mv_codes_back(work_s& w, double mvi) {
  if (!w.yabsent.allocated()) return;
  const lumexa::View1<double> values = reals(w);
  for (int32_t r = 1; r <= w.nrow_yxz && r <= w.yabsent.ubound(); ++r) {
    if (!w.yabsent(r)) continue;
    if (const int64_t p = response_word(w, r); p != 0) values(p) = mvi;
  }
}

}  // namespace work_arrays
