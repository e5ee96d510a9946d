// Module `class_data`: the engine's view of the data frame of one fit. `dta`, `p_values` and
// `extra_dta` view arrays of the interface layer, which keeps them alive until it frees the
// handle; the record never allocates or frees them.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_DATA_RECORD_H
#define LUMEXA_ENGINE_MODEL_RECORDS_DATA_RECORD_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace class_data {

constexpr std::size_t kNameLen = 80;

struct data {
  lumexa::View2<double> dta;  // nrow x ncol, column by column; null when not passed
  int32_t nrow = 0;
  int32_t ncol = 0;
  lumexa::FixedTextArray1<kNameLen> v_names;
  double mvi = 0.0;  // a cell holding exactly this value is missing
  lumexa::OwnedArray2<double> summary;  // 4 x ncol: min, mean, max, count of present values
  int32_t npts = 0;
  lumexa::View1<double> p_values;  // sum(p_len) + 1 values; null when not passed
  lumexa::TextArray1 p_term;
  lumexa::TextArray1 p_dim;
  lumexa::OwnedArray1<int32_t> p_loc;
  lumexa::OwnedArray1<int32_t> p_len;
  lumexa::OwnedArray1<int32_t> p_type;
  int32_t l_extra_dta = 0;
  lumexa::View1<double> extra_dta;  // l_extra_dta values; null when not passed
};

// Creates an empty record and sets `ref` to it. On memory failure adds the memory-failure message
// under "ALLOCATE_DATA_TYPE" and leaves `ref` null. The caller owns the record (delete).
void allocate_data_type(error_handler_type::error_handler& err, data*& ref);
// Frees the owned arrays, leaves the caller's arrays alone and clears `ref`; the record itself
// stays with its owner.
void deallocate_data_type(data*& ref);
void data_print(const data& d, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);
// Fills `summary` from `dta`. Without data every column reads as having no present value.
// Throws std::bad_alloc when the summary cannot be had.
void data_sum(data& d);
// dta(i, j); no bounds check.
double element(const data& d, int32_t i, int32_t j);
// dta(i, 1..ncol) into row[0..ncol-1]; no bounds check.
void get_row(const data& d, int32_t i, double* row);
// dta(1..n, j) into col[0..n-1]; no bounds check.
void get_col(const data& d, int32_t j, double* col, int32_t n);
// First column whose name equals `name` (trailing blanks ignored; case and leading blanks count),
// else 0.
int32_t which_data_col(const data& d, std::string_view name);
// Number of distinct values in the named column, the missing-value code counting as a value;
// 0 when there is no such column or no data.
int32_t data_unique_count(const data& d, std::string_view name);
// Design-point entries of kind 1 that belong to the term `name`.
int32_t dim_design_pts(const data& d, std::string_view name);

}  // namespace class_data

namespace api_utilities {
// True for any IEEE NaN, R's missing value included.
bool r_is_missing(double value);
}  // namespace api_utilities

#endif
