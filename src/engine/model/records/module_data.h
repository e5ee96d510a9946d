// The data-row callback of a fit. The module data it once sat beside now lives in the fit context
// (engine/model/state/fit_context.h).
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_MODULE_DATA_H
#define LUMEXA_ENGINE_MODEL_RECORDS_MODULE_DATA_H

#include <cstdint>

namespace reml_struct {
struct reml_s;
}

// Copies row |r| of the data of the fit bundle `rs` into `row` (at least ncol values); nothing
// without data. Checks neither the row nor the vector, like class_data::get_row.
void rstore(const reml_struct::reml_s& rs, double* row, int32_t r);

#endif
