#include "engine/fit/result_constraints.h"

namespace fit_results {

namespace {
constexpr int32_t kSingular = 6;
constexpr int32_t kBoundary = 7;
constexpr int32_t kZeroedVariance = 8;
constexpr int32_t kHeldLoading = 11;
constexpr int32_t kUnset = 2;
}  // namespace

lumexa::OwnedArray1<int32_t> result_constraint_codes(const lumexa::OwnedArray1<int32_t>& setup,
                                                     const lumexa::OwnedArray1<int32_t>& working) {
  lumexa::OwnedArray1<int32_t> out;
  out.allocate(1, setup.size(), 0);
  for (int64_t i = 1; i <= setup.size(); ++i) {
    const int32_t given = setup(setup.lbound() + i - 1);
    out(i) = given;
    // A fixed or constrained parameter says so whatever its value.
    if (i > working.size() || given == 4 || given == 5) continue;
    int32_t code = working(working.lbound() + i - 1);
    // 77 is a variance held for one call only; other codes above 11 are held ones.
    if (code == 77) continue;
    if (code > 11) code %= 10;
    if (code == kSingular || code == kBoundary) out(i) = code;
    // Factor-analytic schedule: a specific variance it zeroed sits at the boundary; a loading it
    // still holds is undecided.
    if (code == kZeroedVariance) out(i) = kBoundary;
    if (code == kHeldLoading) out(i) = kUnset;
  }
  return out;
}

}  // namespace fit_results
