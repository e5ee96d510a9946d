/*
 * Pulls results out of the design-row store after the fit. get_linear_predictor reads each
 * record's response as the first value of its design row and subtracts the residual that resid
 * column 1 must already hold. copy_crs_matrix copies the row starts, column codes and values into
 * newly allocated compressed-row arrays. extract_design_matrix_into_rs uses it to fill rs.design
 * when the control record asks for it, logs an error on failure, and leaves rs.design allocated in
 * every case.
 */
#include "engine/inference/linear_predictor.h"

#include <algorithm>
#include <limits>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"

namespace inference {

void get_linear_predictor(lumexa::OwnedArray1<double>& linear_prd, lumexa::OwnedArray2<double>& resid, int32_t n,
                          const design_rows_view& design, double mvi,
                          const lumexa::OwnedArray1<lumexa::Logical>* missing) {
  // With nothing to write into, the call does nothing and reports nothing.
  if (!linear_prd.allocated() || !resid.allocated() || resid.cols() < 1) return;
  // Only records that every source covers are visited: n = 100 with a resid of 80 rows handles
  // records 1..80 only.
  const int64_t records = std::min<int64_t>({n, design.records, linear_prd.ubound(), resid.rows()});
  for (int32_t i = 1; i <= records; ++i) {
    const int64_t s = design.start(i);
    // A negative start means the record has no design row, so its entries keep whatever they held.
    if (s < 0) continue;
    // Starts are 0-based, so s + 1 is the first value of the row, which is the response.
    const double y = design.values(s + 1);
    // When flags are given they decide alone, and a record past the end of the flags counts as
    // present; only without flags is the response compared with mvi.
    const bool absent = missing != nullptr ? (i <= missing->ubound() && (*missing)(i)) : y == mvi;
    if (absent) {
      resid(i, 1) = mvi;
      linear_prd(i) = mvi;
    } else {
      // resid(i, 1) holds y minus the fit, so y minus the residual gives back the linear
      // predictor.
      linear_prd(i) = y - resid(i, 1);
    }
  }
}

int32_t copy_crs_matrix(const design_rows_view& design, lumexa::OwnedArray1<double>& val,
                        lumexa::OwnedArray1<int32_t>& col, lumexa::OwnedArray1<int32_t>& row_offset) {
  // All three arrays are released first, so a call that returns 1 never leaves the previous
  // design's contents behind.
  val.deallocate();
  col.deallocate();
  row_offset.deallocate();
  const int64_t rows = std::max(design.records, 0);
  const int64_t entries = design.entries;
  // Sizes and indices are 32-bit, so counts past the int32 range return 1 before anything is
  // allocated.
  if (entries > std::numeric_limits<int32_t>::max() || rows + 1 > std::numeric_limits<int32_t>::max()) return 1;
  int32_t status = 0;
  alloc_utils::qem_allocate_integer_i4b_1d(col, static_cast<int32_t>(entries), &status);
  if (status != 0) return 1;
  alloc_utils::qem_allocate_real_wp_1d(val, static_cast<int32_t>(entries), &status);
  if (status != 0) return 1;
  alloc_utils::qem_allocate_integer_i4b_1d(row_offset, static_cast<int32_t>(rows + 1), &status);
  if (status != 0) return 1;
  for (int64_t r = 1; r <= rows; ++r) row_offset(r) = design.starts.get(r);
  // The closing offset equals the entry count, so row r spans val(row_offset(r) + 1 ..
  // row_offset(r + 1)).
  row_offset(rows + 1) = static_cast<int32_t>(entries);
  for (int64_t p = 1; p <= entries; ++p) {
    col(p) = design.codes.get(p);
    val(p) = design.values(p);
  }
  return 0;
}

void extract_design_matrix_into_rs(reml_struct::reml_s& rs, const design_rows_view& design) {
  reml_struct::design_mtx_type& d = rs.design;
  // The previous design is released before the option is checked, so an unrequested design never
  // survives from an earlier call.
  reml_struct::deallocate_design_mtx_type(d);
  if (rs.control != nullptr && rs.control->design) {
    if (copy_crs_matrix(design, d.val, d.col, d.row_offset) == 0) {
      d.nrow = design.records;
      d.nnz = static_cast<int32_t>(d.val.size());
    } else {
      error_handler_type::add(
          rs.context().einfo,
          error_handler_type::Msg("Failed to allocate sufficient memory to return the design matrices")
              .type(error_handler_type::kError)
              .routine("TVK_WORK:EXTRACT_DESIGN_MATRIX_INTO_RS"));
      // Releases whatever part of the arrays was allocated before the failure.
      reml_struct::deallocate_design_mtx_type(d);
    }
  }
  // Leaves the structure allocated but empty when the design was not requested or could not be
  // copied, so the caller always has arrays to read.
  if (!d.val.allocated()) reml_struct::allocate_design_mtx_type(d);
}

}  // namespace inference
