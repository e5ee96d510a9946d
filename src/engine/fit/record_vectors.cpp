/*
 * Zeroes a view's leading n doubles, clipped to its length.
 */
#include "engine/fit/record_vectors.h"

#include <algorithm>

namespace record_vectors {

void w6vzr8(lumexa::View1<double> v, int64_t n) {
  // E.g. n 10 on a 4-word view clears 4.
  const int64_t m = std::min(n, v.size());
  if (m <= 0) return;
  std::fill(v.data(), v.data() + m, 0.0);
}

void w6vzro(lumexa::View1<double> v, int32_t n) { w6vzr8(v, n); }

}  // namespace record_vectors
