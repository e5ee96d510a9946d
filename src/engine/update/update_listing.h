// Diagnostic listings of the variance-parameter update: the step-control line with the codes on
// entry, and the parameters, scores and AI matrix written as R code for a check in R.
#ifndef LUMEXA_ENGINE_UPDATE_UPDATE_LISTING_H
#define LUMEXA_ENGINE_UPDATE_UPDATE_LISTING_H

#include <ostream>

#include "engine/update/parameter_update.h"

namespace update {

// "StepSz" line, the type and constraint codes, and at iteration 1 the links and coefficients
// when any is set.
void list_update_entry(std::ostream& out, const UpdateContext& c, int32_t ifpct, double multiplier);

// GAM, SCR and (m < 100) AIV as R vectors, then the lines that rebuild AIM and CN<iteration>.
void dump_update_r(std::ostream& out, const UpdateContext& c);

// One line of the closing stage each time the largest relative change rises: the parameter, the
// change in percent, its values before and after and its inverse AI diagonal (single precision).
void list_largest_change(std::ostream& out, int32_t k, int32_t pct, double before, double after, double inv_diag);

}  // namespace update

#endif
