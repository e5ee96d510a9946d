// Whether a fixed column is aliased is a question about X alone. In the absorbed equations a
// column's pivot is what is left of it once every random term has taken its share, which the
// variance parameters set: with a random slope of large variance on the same covariate almost
// nothing is left, and a pivot test relative to the column itself calls it aliased although X is of
// full rank there (the fit then drops the column and its likelihood is that of another model).
// So X's own rank decides: its columns scaled to unit length and eliminated in the order the
// absorption takes them, a column whose pivot stays above the tolerance is sound, and the absorber
// judges its pivot against a tolerance that only rounding can fail.
#ifndef LUMEXA_ENGINE_FIT_FIXED_RANK_H
#define LUMEXA_ENGINE_FIT_FIXED_RANK_H

#include <cstdint>
#include <vector>

#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace fixed_rank {

// Flags by equation (index e, 0 unused; empty when the model is not judged): 1 for a dense fixed
// column of full rank in X over the records with a response, 0 otherwise. Not judged: models with
// sparse fixed terms other than the missing responses' own equations (they take up X's columns
// before the dense block) or more dense fixed columns than a dense cross-product affords. Call
// after the design rows and their equations are in place.
std::vector<int32_t> sound_columns(work_arrays::work_s& w, const inter_arrays::inter_s& t, double mvi,
                                   double tolerance);

}  // namespace fixed_rank

#endif
