// Which variables carry the loadings that identify rotated factor-analytic loadings. After the
// rotation to principal axes, the loadings of variables r_1 .. r_{k-1} are fixed at their values in
// the pattern: column f holds those of r_1 .. r_f (f < k). The fix is an identification only
// where the rotations can reach those loadings: the map from the k(k-1)/2 angles A (L -> L exp(A),
// A skew) to the fixed loadings must be of full rank. Where it is close to singular, the fixed
// loadings restrict the model and the update crawls along a ridge short of the optimum, so the
// variables are chosen again.
#ifndef LUMEXA_ENGINE_VARSTRUCT_XFA_FIXING_ROWS_H
#define LUMEXA_ENGINE_VARSTRUCT_XFA_FIXING_ROWS_H

#include <cstdint>
#include <vector>

namespace varstruct {

// Smallest singular value of the map from the rotation angles to the loadings of `rows` in the
// pattern (a square map when rows holds k-1 variables, the leading rows of it when fewer).
// L is p x k, column-major; rows are 1-based variables.
double fixing_margin(const std::vector<double>& L, int32_t p, int32_t k, const std::vector<int32_t>& rows);

// The variables r_1 .. r_{k-1}, taken one at a time among 1 .. p-1 (the last variable marks the
// schedule's holds and is left free), each the one that keeps the map's leading rows farthest from
// singular; ties go to the lower variable. Empty when p - 1 < k - 1.
std::vector<int32_t> widest_fixing_rows(const std::vector<double>& L, int32_t p, int32_t k);

// A pattern whose margin is below this share of the widest pattern's is moved.
constexpr double kFixingMarginShare = 0.1;

}  // namespace varstruct

#endif
