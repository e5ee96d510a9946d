// The absorbed factor as the passes after the absorption read it: the AI matrix, the inverse
// elements and the outlier statistics take one such view instead of each naming its parts.
#ifndef LUMEXA_ENGINE_EQUATIONS_ABSORBED_FACTOR_H
#define LUMEXA_ENGINE_EQUATIONS_ABSORBED_FACTOR_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"

namespace mme {

struct AbsorbedFactor {
  Store* store = nullptr;
  // 1..n by position: the last cell of the absorbed row; the inverse pass rewrites them as it
  // rebuilds the store, ends(nd) becoming the final free cell.
  lumexa::View1<int64_t> ends;
  // 1..n by position: 1/D, 0 for a singular equation; the inverse pass leaves diag(Ci) here, in
  // the order of assembly.
  lumexa::View1<double> pivots;
  // The fit's order array: second part of pair p the equation at position p; first part of pair
  // e negative when e was found singular.
  OrderPairs order;
  // Second part of dense position i: the position exchanged with i in the absorption (the
  // absorber's `invmap`), 0 or >= i for none. Factor rows eliminated before an exchange name the
  // two equations by their places before it.
  OrderPairs partners;
  int32_t exchanges = 0;
};

}  // namespace mme

#endif
