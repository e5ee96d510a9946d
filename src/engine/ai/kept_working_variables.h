// Working variables kept for the caller when the fit is asked to return them: one entry per
// nonzero working-variable value of a record, (working variable, record, value), numbered by
// variance parameter once the record loop has run.
#ifndef LUMEXA_ENGINE_AI_KEPT_WORKING_VARIABLES_H
#define LUMEXA_ENGINE_AI_KEPT_WORKING_VARIABLES_H

#include <cstdint>

#include "engine/model/state/linked_lists.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/working_var_store.h"

namespace working_variables {

// Appends the nonzero values among v(1..nwv) of record `record` (a NaN counts as nonzero). False
// when the store could not grow (it is then reset and keeps nothing more).
bool keep_record(working_var_type::working_var& store, int64_t record, lumexa::View1<const double> v, int32_t nwv);

// Appends the nonzero cells of rows first..last of a record list, each chain in order; a row's
// record is its number plus `record_offset`.
bool keep_rows(working_var_type::working_var& store, const tylinklist::linklist_store& list, int32_t first,
               int32_t last, int64_t record_offset);

// Renumbers the kept columns from working variables to the caller's numbering of the variance
// parameters: parameter param_of(k) of working variable k, less `first_parameter` - 1.
void number_by_parameter(working_var_type::working_var& store, lumexa::View1<const int32_t> param_of,
                         int32_t first_parameter);

}  // namespace working_variables

#endif
