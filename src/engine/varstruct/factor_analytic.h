// Factor-analytic covariance structures of the variance-structure driver. Internal to the
// variance-structure library.
#ifndef LUMEXA_ENGINE_VARSTRUCT_FACTOR_ANALYTIC_H
#define LUMEXA_ENGINE_VARSTRUCT_FACTOR_ANALYTIC_H

#include "engine/varstruct/vs_families.h"

namespace varstruct {

// SFA (model code 10) and FACV (model code 13) of order 2 or more: loadings column by column,
// then the n specific parameters.
Next form_factor_analytic(StructCtx& c);

// Extended form (model code 15): order p + k, the k factors carried as extra effects; the
// specific variances first, then the loading columns.
Next form_extended_fa(StructCtx& c);

}  // namespace varstruct

#endif
