// Record working variables of multivariate sections: units of d trait records (trait fastest),
// each unit's residual block the trait structure restricted to its present traits. Per unit the
// record list holds one row per present trait (response, e / gamma, the G working variables, and
// the residual trait structure's working variables (dR/dtheta) R^-1 e); the unit's cross products
// take the rows of the inverse block of its pattern. Absent traits add nothing; their residual is
// the missing-value code.
#ifndef LUMEXA_ENGINE_AI_MULTIVARIATE_WORKING_VARIABLES_H
#define LUMEXA_ENGINE_AI_MULTIVARIATE_WORKING_VARIABLES_H

#include <cstdint>

#include "engine/ai/record_working_variables.h"
#include "engine/model/iteration/trait_patterns.h"

namespace working_variables {

struct MvSectionArgs : SectionPass {
  int64_t units = 0;
  int64_t unit0 = 0;                   // units of the earlier sections
  double c = 1.0;  // R_u^-1 = c B_p
  // The trait structure's parameters and the working-variable column of every parameter.
  int32_t first_param = 0;
  int32_t nparam = 0;
  int32_t section = 0;  // the section, for the derivative blocks of its trait structure
  lumexa::View1<const int32_t> wvcol;
  const trait_patterns::Patterns* patterns = nullptr;
  double missing = 0.0;
  lumexa::View1<const double> weights;  // record weights (square roots of the given), or empty
  tylinklist::linklist_store* records = nullptr;
  int32_t* rec_inuse = nullptr;
  int32_t* rec_allocated = nullptr;
  int32_t fault = 0;
};

int32_t multivariate_section(MvSectionArgs& a);

}  // namespace working_variables

#endif
