/*
 * Implements the data-frame record: creating and releasing its owned arrays, summarising each
 * column's present values, reading cells, rows and columns, finding columns by name, counting
 * distinct values and design-point entries, and dumping it all for debugging. The caller binds
 * `dta` and sets `nrow`, `ncol` and `mvi` before `data_sum`. `which_data_col` turns a name into
 * the 1-based column that `data_unique_count` then reads.
 */
#include "engine/model/records/data_record.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/fortran_format.h"

namespace class_data {

namespace {

// An empty name becomes no name, so the dump title is printed without one.
std::optional<std::string_view> name_or_title(std::string_view name) {
  return name.empty() ? std::nullopt : std::optional<std::string_view>(name);
}

// The summary's starting extremes: the stored single-precision constants, not 1e37.
constexpr double kMinStart = 9.999999933815813e36;
constexpr double kMaxStart = -9.999999933815813e36;

}  // namespace

// `ref` is cleared first, so on any failure the caller is left holding null, never a stale
// pointer.
void allocate_data_type(error_handler_type::error_handler& err, data*& ref) {
  ref = nullptr;
  try {
    // Owned until complete, so a failure part-way leaves nothing behind.
    auto d = std::make_unique<data>();
    d->v_names.allocate(1, 0, lumexa::FText(kNameLen));
    d->summary.allocate(0, 0);
    d->p_term.allocate(1, 0);
    d->p_dim.allocate(1, 0);
    d->p_loc.allocate(1, 0);
    d->p_len.allocate(1, 0);
    d->p_type.allocate(1, 0);
    ref = d.release();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(
        err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure).routine("ALLOCATE_DATA_TYPE"));
  }
}

void deallocate_data_type(data*& ref) {
  // Only the owned arrays are released; the views `dta`, `p_values` and `extra_dta` are left as
  // they are.
  if (ref != nullptr) {
    ref->v_names.deallocate();
    ref->summary.deallocate();
    ref->p_term.deallocate();
    ref->p_dim.deallocate();
    ref->p_loc.deallocate();
    ref->p_len.deallocate();
    ref->p_type.deallocate();
  }
  ref = nullptr;
}

void data_sum(data& d) {
  // A negative `ncol` is treated as zero, which gives a summary with no columns and skips the
  // loop.
  const int32_t ncol = d.ncol > 0 ? d.ncol : 0;
  // The summary is rebuilt on every call, so it always matches the current `ncol`.
  alloc_utils::qem_allocate_real_wp_2d(d.summary, 4, ncol);
  // Without a data array there is nothing to read: every column has no present value.
  const bool have_data = d.dta.data() != nullptr;
  const int32_t nrow = have_data ? d.nrow : 0;
  for (int32_t j = 1; j <= ncol; ++j) {
    int64_t count = 0;
    // `lo` starts high and `hi` starts low, so the first present value replaces both.
    double sum = 0.0, lo = kMinStart, hi = kMaxStart;
    for (int32_t i = 1; i <= nrow; ++i) {
      const double v = d.dta(i, j);
      // Missing means exact equality with `mvi`. Example: a column of 2, mvi, 5 gives count 2, min
      // 2, mean 3.5 and max 5.
      if (v == d.mvi) continue;
      ++count;
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (count > 0) {
      d.summary(1, j) = lo;
      d.summary(2, j) = sum / static_cast<double>(count);
      d.summary(3, j) = hi;
    } else {
      // When a column has no present value, min, mean and max all read as `mvi` and the count row
      // reads 0.
      d.summary(1, j) = d.summary(2, j) = d.summary(3, j) = d.mvi;
    }
    d.summary(4, j) = static_cast<double>(count);
  }
}

// `i` and `j` are 1-based, as the array is indexed.
double element(const data& d, int32_t i, int32_t j) { return d.dta(i, j); }

void get_row(const data& d, int32_t i, double* row) {
  // `row` must have room for `ncol` values.
  for (int32_t j = 1; j <= d.ncol; ++j) row[j - 1] = d.dta(i, j);
}

// `n` comes from the caller, not from `nrow`, so the copy may be shorter than the column.
void get_col(const data& d, int32_t j, double* col, int32_t n) {
  for (int32_t i = 1; i <= n; ++i) col[i - 1] = d.dta(i, j);
}

int32_t which_data_col(const data& d, std::string_view name) {
  // The names come from the text and may number fewer than ncol.
  const int64_t n = std::min<int64_t>(d.ncol, d.v_names.size());
  for (int64_t k = 1; k <= n; ++k) {
    if (lumexa::text_equal(d.v_names(k).str(), name)) return static_cast<int32_t>(k);
  }
  // Columns start at 1, so 0 means the name was not found.
  return 0;
}

int32_t data_unique_count(const data& d, std::string_view name) {
  const int32_t c = which_data_col(d, name);
  if (c == 0 || d.dta.data() == nullptr || d.dta.rows() == 0 || d.dta.cols() == 0) return 0;
  // `ncol` and the view's own column count can differ, so `c` is also checked against the view.
  if (c > d.dta.cols()) return 0;
  // Sorting counts exactly; stepping up from min - 1 loses values beyond 2^53.
  std::vector<double> v(static_cast<std::size_t>(d.dta.rows()));
  for (int64_t i = 1; i <= d.dta.rows(); ++i) v[static_cast<std::size_t>(i - 1)] = d.dta(i, c);
  // NaN cells never compare, so they take no part in the count.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  std::sort(v.begin(), v.end());
  // `std::unique` packs one copy of each run at the front. Example: sorted 1, 3, 3, 7 leaves 1, 3,
  // 7, so the count is 3.
  return static_cast<int32_t>(std::unique(v.begin(), v.end()) - v.begin());
}

int32_t dim_design_pts(const data& d, std::string_view name) {
  if (d.npts < 1) return 0;
  // The count stops at the shortest of `npts` and the two arrays it reads.
  const int64_t n = std::min<int64_t>({d.npts, d.p_type.size(), d.p_term.size()});
  int32_t count = 0;
  for (int64_t i = 1; i <= n; ++i) {
    if (d.p_type(i) == 1 && lumexa::text_equal(d.p_term(i).str(), name)) ++count;
  }
  return count;
}

// Prints the scalars and arrays between an opening and a closing title. The point table is printed
// only when all five point arrays hold exactly `npts` entries; otherwise their sizes are listed.
void data_print(const data& d, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(DATA)", name_or_title(name), true, lv);
  pp_dump_integer_scalar("Number of rows", d.nrow, lv);
  pp_dump_integer_scalar("Number of columns", d.ncol, lv);
  pp_dump_char_vector("Variate names", d.v_names, lv);
  pp_dump_real_scalar("Missing value indicator", d.mvi, lv);
  pp_dump_real_matrix_pointer("dta", d.dta, lv);
  pp_dump_real_matrix("Summary", d.summary, lv);
  if (d.npts > 0) {
    std::ostream& out = lumexa::diagnostic_output();
    const std::string indent = dump_indent(lv);
    const int64_t n = d.npts;
    if (d.p_term.size() == n && d.p_dim.size() == n && d.p_loc.size() == n && d.p_len.size() == n &&
        d.p_type.size() == n) {
      out << indent << "Points structures\n";
      out << indent << "term, dim, loc, len, type\n";
      using lumexa::fortran::edit_i;
      for (int64_t i = 1; i <= n; ++i) {
        // One line per point: the term and dim texts, then loc, len and type, each written as an
        // integer five characters wide.
        out << indent << d.p_term(i).str() << ' ' << d.p_dim(i).str() << edit_i(d.p_loc(i), 5)
            << edit_i(d.p_len(i), 5) << edit_i(d.p_type(i), 5) << '\n';
      }
    } else {
      out << indent << " inconsistant array sizes\n";
      pp_dump_integer_scalar("npts", d.npts);
      pp_dump_integer_i8b_scalar("size(p_term)", d.p_term.size());
      pp_dump_integer_i8b_scalar("size(p_dim)", d.p_dim.size());
      pp_dump_integer_i8b_scalar("size(p_loc)", d.p_loc.size());
      pp_dump_integer_i8b_scalar("size(p_len)", d.p_len.size());
      pp_dump_integer_i8b_scalar("size(p_type)", d.p_type.size());
    }
  }
  dump_title("TYPE(DATA)", name_or_title(name), false, lv);
}

}  // namespace class_data

namespace api_utilities {
// This tests for NaN only; it is separate from the `mvi` equality that `data_sum` uses.
bool r_is_missing(double value) { return std::isnan(value); }
}  // namespace api_utilities
