// The pivot test of a dense position, shared by the supernodal and the all-dense absorbers: an
// exchange replayed from an earlier iteration, the plain test against the position's tolerance,
// and otherwise one exchange with a partner from the upper half of the dense block.
#ifndef LUMEXA_ENGINE_EQUATIONS_DENSE_PIVOT_H
#define LUMEXA_ENGINE_EQUATIONS_DENSE_PIVOT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/equations/absorber.h"

namespace mme {

// An exchange partner must carry at least this coupling (single-precision 0.001).
inline constexpr double kDenseExchangeMin = static_cast<double>(0.001f);

// A dense equation's pivot is judged against its own diagonal as assembled, with no absolute
// floor: a covariate in small units (a sum of squares of 1e-10) is as sound as the same covariate
// in large ones, and only the elimination's loss of digits relative to the column says it is
// aliased. The least normal number keeps an exact zero from ever passing (the dense nodes test
// with >=). A base tolerance that overflows stays a refusal of every pivot.
inline double dense_pivot_tolerance(double t, double diagonal) {
  const double relative = t * std::fabs(diagonal);
  if (std::isnan(relative)) return t;
  return std::max(relative, std::numeric_limits<double>::min());
}

// A fixed column of full rank in X keeps whatever the random terms leave of it: its pivot is tested
// against this share of its diagonal as assembled, which only the elimination's rounding can fail.
inline constexpr double kSoundPivotShare = 1e-13;

// The tolerance of dense position i (holding equation i as assembled) with diagonal `diagonal`.
inline double dense_tolerance_at(const Absorption& a, int32_t i, double diagonal) {
  const bool sound = i >= 1 && i <= a.sound.size() && a.sound(i) == 1;
  return dense_pivot_tolerance(sound ? std::min(a.t, kSoundPivotShare) : a.t, diagonal);
}

// The upper half of the block is searched for a partner whose coupling and diagonal are sound.
// Equation 1, the response, is never a pivot and so never a partner.
inline int32_t dense_exchange_partner(const Absorption& a, int32_t i) {
  const Store& st = *a.store;
  const int32_t half = st.ndense / 2;
  if (i <= half) return 0;
  for (int32_t j = i - 1; j >= std::max(half, 2); --j) {
    const double dij = std::fabs(st.d(i, j));
    if (dij > a.pivots(j) && dij > kDenseExchangeMin && st.d(j, j) > a.t) return j;
  }
  return 0;
}

// True when position i (holding equation e) takes a pivot. `swap(i, j)` exchanges positions i and
// j < i in the block and their tolerances as the caller's absorber does.
template <typename Swap>
bool accept_dense_pivot(Absorption& a, int32_t i, int32_t e, Swap&& swap) {
  Store& st = *a.store;
  if (e < i) {
    // An exchange made in an earlier iteration is made again without a test; an exact zero
    // would still turn every later solution into NaN.
    swap(i, e);
    a.invmap.set_second(i, e);
    a.exchanges += 1;
    return st.d(i, i) != 0.0;
  }
  if (std::fabs(st.d(i, i)) > a.pivots(i)) return true;
  const int32_t j = dense_exchange_partner(a, i);
  if (j <= 0) return false;
  swap(i, j);
  const int32_t ei = a.order.second(i), ej = a.order.second(j);
  a.order.set_second(i, ej);
  a.order.set_second(j, ei);
  a.invmap.set_second(i, j);
  a.exchanges += 1;
  // One exchange per position: the order array can replay no more in the next iteration.
  return std::fabs(st.d(i, i)) > a.pivots(i);
}

}  // namespace mme

#endif
