// Conditional Wald tests (`w6vfcon`): each fixed term of the dense block tested after every
// other fixed term except those that contain all its factors (and, where the design forces it,
// later terms partly aliased with it), the marginality codes that number the terms by level, and
// the user-defined conditional tests of the "Ftest" option.
#ifndef LUMEXA_ENGINE_INFERENCE_CONDITIONAL_TESTS_H
#define LUMEXA_ENGINE_INFERENCE_CONDITIONAL_TESTS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace inter_arrays {
struct inter_s;
}

namespace inference {

// The term-pair table T of the absorption: nt x nt, column-major.
struct pair_table {
  lumexa::View1<int32_t> words;
  int32_t nt = 0;
  int32_t operator()(int32_t i, int32_t j) const {
    if (i < 1 || j < 1 || i > nt || j > nt) return 0;
    const int64_t w = static_cast<int64_t>(j - 1) * nt + i;
    return w <= words.size() ? words(w) : 0;
  }
};

// `phi`: the inverse fixed-effect block (packed by rows, order t.neqd, `length` reals) with the
// scale and the solutions in its response row. `noeff`: non-singular equations per position.
// Writes column 1 of `waov` (the statistic; `mvi` for processed positions that get none), the
// marginality codes into `codes` (one per position) and T <- |pattern| (0 term left out, 1 kept,
// 2 no degrees of freedom, 3 the tested term) over the positions tested.
void w6vfcon(const inter_arrays::inter_s& t, lumexa::View1<const int32_t> noeff, lumexa::View1<const double> phi,
             int64_t length, pair_table pairs, double mvi, lumexa::OwnedArray2<double>& waov,
             lumexa::OwnedArray1<int32_t>& codes);

}  // namespace inference

#endif
