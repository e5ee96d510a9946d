// The data-row callback of the fit in progress. The module data it once sat beside now lives in
// the fit context (engine/model/state/fit_context.h).
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_MODULE_DATA_H
#define LUMEXA_ENGINE_MODEL_RECORDS_MODULE_DATA_H

#include <cstdint>

// Copies row |r| of the data of the fit in progress into `row` (at least ncol values). The first
// two arguments are not used. Checks neither the row nor the vector, like class_data::get_row.
void rstore(const void* unused1, const void* unused2, double* row, int32_t r);

#endif
