/*
 * Sizes the model record's result arrays from the term table (equations, factors, fixed and dense
 * rows), the variance table (parameter count) and the data row count. When the control record's
 * aom is non-zero, soln gets 3 columns and resid 4.
 */
#include "engine/inference/model_fit.h"

#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"

namespace model_fit_arrays {

int32_t model_fit(const inter_arrays::inter_s& t, const var_arrays::var_s& v, reml_struct::reml_s& rs) {
  class_model::model& m = *rs.mres;
  const bool aom = rs.control != nullptr && rs.control->aom != 0;
  const int32_t n = t.neq;
  const int32_t f = t.nfactp;
  const int32_t c = v.ngamma;
  const int32_t r = rs.data != nullptr ? rs.data->nrow : 0;
  // When thr_levels is positive it replaces the trait count: 2 traits and 100 data rows give 200
  // record slots.
  const int32_t records = (m.thr_levels > 0 ? m.thr_levels : t.ntrait) * r;
  const int32_t wald_rows = t.nfix + t.ndense;
  int32_t status = 0;
  using namespace alloc_utils;
  qem_allocate_real_wp_2d(m.soln, n, aom ? 3 : 1, &status);
  if (status > 0) return status;
  qem_allocate_real_wp_1d(m.vsoln, n, &status);
  if (status > 0) return status;
  qem_allocate_real_wp_2d(m.resid, records, aom ? 4 : 1, &status);
  if (status > 0) return status;
  qem_allocate_real_wp_1d(m.linear_prd, records, &status);
  if (status > 0) return status;
  qem_allocate_real_wp_1d(m.hat, records, &status);
  if (status > 0) return status;
  qem_allocate_real_wp_1d(m.yssqu, f, &status);
  if (status > 0) return status;
  // c(c + 3)/2 is a packed c x c triangle plus c more values: c = 4 gives 10 + 4 = 14.
  qem_allocate_real_wp_1d(m.ai, c * (c + 3) / 2, &status);
  if (status > 0) return status;
  qem_allocate_integer_i4b_1d(m.noeff, f, &status);
  if (status > 0) return status;
  qem_allocate_real_wp_2d(m.aov, wald_rows, 7, &status);
  // A negative status does not stop the sequence and is returned as 0.
  return status > 0 ? status : 0;
}

}  // namespace model_fit_arrays
