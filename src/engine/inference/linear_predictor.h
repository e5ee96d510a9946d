// Two result extractions after the fit: the linear predictor of every record
// (`get_linear_predictor`) and the design rows handed back as a compressed-row matrix
// (`extract_design_matrix_into_rs`, `copy_crs_matrix`).
#ifndef LUMEXA_ENGINE_INFERENCE_LINEAR_PREDICTOR_H
#define LUMEXA_ENGINE_INFERENCE_LINEAR_PREDICTOR_H

#include <cstdint>

#include "engine/inference/fit_views.h"
#include "engine/model/arrays/owned_array.h"

namespace reml_struct {
struct reml_s;
}

namespace inference {

// linear_prd(i) = y_i - resid(i, 1) for records 1..n, y_i the record's response (the working
// variate for a GLM). A missing record (flag set, or without flags a response equal to mvi) gets
// mvi in linear_prd(i) and resid(i, 1).
void get_linear_predictor(lumexa::OwnedArray1<double>& linear_prd, lumexa::OwnedArray2<double>& resid, int32_t n,
                          const design_rows_view& design, double mvi,
                          const lumexa::OwnedArray1<lumexa::Logical>* missing = nullptr);

// The design rows of all records into val/col/row_offset (rows + 1 offsets: the 0-based record
// starts, then the entry count). 0 on success, 1 when an allocation failed.
int32_t copy_crs_matrix(const design_rows_view& design, lumexa::OwnedArray1<double>& val,
                        lumexa::OwnedArray1<int32_t>& col, lumexa::OwnedArray1<int32_t>& row_offset);

// rs.design from the design store when the `design` option is set; always left allocated
// (empty when not requested or when memory failed, the latter with an Error on einfo).
void extract_design_matrix_into_rs(reml_struct::reml_s& rs, const design_rows_view& design);

}  // namespace inference

#endif
