// The working-variate step of a GLM over records of several response values (traits), each value
// with the family and link the residual names for its trait: the design holds the records of a
// data row side by side (the row's value of trait t at record (row - 1) * p + t), and so does the
// weight column.
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_TRAITS_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_TRAITS_H

#include <cstdint>

#include "engine/fit/glm/glm_step.h"
#include "engine/model/iteration/iteration_args.h"

namespace glm {

// The residual's family entry of trait t when it names `nfam` families: the trait's own, or the
// last one named for the traits beyond them (one family over every trait; the second family over
// every trait after the first).
inline int32_t family_entry(int32_t t, int32_t nfam) { return t < nfam ? t : nfam; }

// Family and link codes of the residual's family entry c (1-based): the work record's for the
// first two, read from the names for later ones.
struct EntryCodes {
  int32_t family = 0;
  int32_t link = 0;
};
EntryCodes entry_codes(const iteration_seam::iteration_args& a, int32_t c);

// Whether a fit of several traits can take the step; false with a fatal message when not.
bool traits_codes_ok(iteration_seam::iteration_args& a);

// One pass as aiglmm, over every value of every record.
int32_t traits_step(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& tab);

}  // namespace glm

#endif
