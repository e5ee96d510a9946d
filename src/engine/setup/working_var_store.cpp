// The working-variable store.
#include "engine/setup/working_var_store.h"

#include <algorithm>
#include <new>
#include <vector>

namespace working_var_type {

namespace {
// Builds a fresh vector of n default values, copies over the first min(keep, n, current size)
// entries and hands it to the array; e.g. keep 3, n 10, current size 5 copies 3 entries and leaves
// 7 default values.
template <class T>
void resize_keeping(lumexa::OwnedArray1<T>& v, int64_t n, int64_t keep) {
  std::vector<T> next(static_cast<std::size_t>(n), T());
  const int64_t k = std::min<int64_t>({keep, n, v.size()});
  for (int64_t i = 0; i < k; ++i) next[static_cast<std::size_t>(i)] = v.storage()[static_cast<std::size_t>(i)];
  v.adopt(std::move(next));
}
}  // namespace

int32_t wvt_size(const working_var& s) { return s.col.allocated() ? static_cast<int32_t>(s.col.size()) : 0; }

void wvt_resize(working_var& s, int32_t n, std::optional<bool> exact) {
  // The wanted length is nused + n, never below zero; e.g. nused 4 and n -6 give 0.
  const int64_t want = std::max<int64_t>(static_cast<int64_t>(s.nused) + n, 0);
  const int64_t have = wvt_size(s);
  // Without `exact`, a store that is already long enough is left alone, so shrinking happens only
  // when `exact` is true.
  if (!(have < want || (exact.value_or(false) && have != want))) return;
  try {
    resize_keeping(s.col, want, s.nused);
    resize_keeping(s.row, want, s.nused);
    resize_keeping(s.val, want, s.nused);
  } catch (const std::bad_alloc&) {
    s.col.deallocate();
    s.row.deallocate();
    s.val.deallocate();
    s.nused = 0;
  }
}

void wvt_reset(working_var& s, bool keep) {
  s.keep = keep;
  s.nused = 0;
  if (!keep) {
    s.col.deallocate();
    s.row.deallocate();
    s.val.deallocate();
  }
}

}  // namespace working_var_type
