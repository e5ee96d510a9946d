// Patterns of present traits of multivariate records: the units of d trait records (trait
// fastest), each unit's pattern, and per pattern the inverse of the trait structure's block of the
// present traits, zero in the rows and columns of the absent ones. The iteration forms them before
// the assembly; the assembly, the record working variables and the residual scores read them.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_TRAIT_PATTERNS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_TRAIT_PATTERNS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace trait_patterns {

struct Patterns {
  int32_t d = 0;      // traits
  int32_t count = 0;  // patterns
  lumexa::View1<const int32_t> unit;     // pattern by unit over all sections (0: no trait present)
  lumexa::View1<const int32_t> code;     // by pattern: bit d - t set when trait t is present
  lumexa::View1<const int64_t> units;    // by pattern: units that carry it
  lumexa::View1<const double> inverse;   // count packed d x d blocks, pattern p's from (p - 1) m + 1
  // By section: the derivative dM/dtheta_k of its trait structure M for each of its parameters,
  // dense d x d blocks from deriv_start(s) + 1 (0-based offsets), parameter after parameter.
  lumexa::View1<const double> deriv;
  lumexa::View1<const int64_t> deriv_start;

  int64_t block() const { return static_cast<int64_t>(d) * (d + 1) / 2; }
  double b(int32_t p, int32_t i, int32_t j) const {
    return inverse((p - 1) * block() + lumexa::packed_index(i, j));
  }
  bool present(int32_t p, int32_t t) const { return ((code(p) >> (d - t)) & 1) != 0; }
  double e(int32_t s, int32_t k, int32_t i, int32_t j) const {
    return deriv(deriv_start(s) + static_cast<int64_t>(k - 1) * d * d + static_cast<int64_t>(i - 1) * d + j);
  }
};

}  // namespace trait_patterns

#endif
