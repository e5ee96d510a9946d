// The model terms as the equations hold them, in model order (the response precedes the first
// term): the one view the G-inverses, the working variables, the scores and the outlier
// statistics walk the terms by.
#ifndef LUMEXA_ENGINE_EQUATIONS_MODEL_TERMS_H
#define LUMEXA_ENGINE_EQUATIONS_MODEL_TERMS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace mme {

struct ModelTerms {
  int32_t count = 0;
  lumexa::View1<const int32_t> size;   // equations per term
  lumexa::View1<const int32_t> group;  // group mark per term
  // Structure link: <= 0 none (fixed); 1..10000 the term's parameter; nf*10000 + f0 the nf
  // structures from descriptor column f0; terms that follow with a negative code share it.
  lumexa::View1<const int32_t> code;
};

}  // namespace mme

#endif
