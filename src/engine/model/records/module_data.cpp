/*
 * Fetches one row of a fit's data through class_data::get_row, using the row number's absolute
 * value.
 */
#include "engine/model/records/module_data.h"

#include "engine/model/records/data_record.h"
#include "engine/model/records/fit_bundle.h"

void rstore(const reml_struct::reml_s& rs, double* row, int32_t r) {
  if (rs.data == nullptr) return;
  const int64_t i = r < 0 ? -static_cast<int64_t>(r) : r;
  class_data::get_row(*rs.data, static_cast<int32_t>(i), row);
}
