// debug_utilities: the term-table dump and the sparse-matrix dumps.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/fortran_format.h"

namespace debug_utilities {
namespace {

namespace ff = lumexa::fortran;

// The most characters taken from a descriptor a caller supplies.
constexpr std::size_t kDescriptorLen = 20;
// Length of the buffer that vector_format fills with a built format.
constexpr std::size_t kFormatLen = 200;

std::ostream& out() { return lumexa::diagnostic_output(); }

void write_formatted(std::string_view format, const std::vector<ff::Item>& items) {
  // A format that ff::write rejects prints nothing at all.
  if (const std::optional<std::string> text = ff::write(format, items)) out() << *text;
}

std::string descriptor(std::string_view given) {
  // Trailing blanks are removed from the given descriptor, which is taken at no more than
  // kDescriptorLen characters.
  return std::string(lumexa::trim_right(lumexa::pad_to(given, std::min(given.size(), kDescriptorLen))));
}

// "<label>" and the first n values of v, `per_line` a line, with the format vector_format builds.
void labelled_integers(std::string_view label, const ConstSpan1<int32_t>& v, int64_t n, int32_t per_line,
                       std::string_view item) {
  lumexa::FText fmt(kFormatLen);
  vector_format(fmt, per_line, item, label);
  std::vector<ff::Item> items;
  // At most min(n, v.size()) values are passed, so a count beyond the span is never read.
  for (int64_t i = 1; i <= std::min(n, v.size()); ++i) items.emplace_back(static_cast<long long>(v(i)));
  write_formatted(fmt.trimmed(), items);
}

// The cells of row i: positions first..last (1-based) of the cell vectors, or none.
struct RowCells {
  // The defaults make every loop from first to last run zero times, so "no cells" needs no
  // separate test.
  int64_t first = 0, last = -1;
};

RowCells row_cells(int64_t i, int64_t ncell, const ConstSpan1<int32_t>& columns, const ConstSpan1<int32_t>& keys) {
  RowCells r;
  // A row past the end of keys has no cells.
  if (i > keys.size()) return r;
  // Keys are 0-based offsets into the cell vectors; a key of 4 makes cell 5 the row's first.
  const int64_t start = static_cast<int64_t>(keys(i)) + 1;
  // A key outside the cell vectors names no cells.
  if (start < 1 || start > ncell || columns(start) <= 0) return r;
  int64_t j = start;
  while (j + 1 <= ncell && columns(j + 1) > columns(j)) ++j;
  r.first = start;
  r.last = j;
  return r;
}

int64_t cell_count(int32_t nz, const ConstSpan1<double>& values, const ConstSpan1<int32_t>& columns) {
  // Only cells present in both spans and within nz are used; a negative nz counts as 0.
  return std::min<int64_t>({nz > 0 ? nz : 0, values.size(), columns.size()});
}

}  // namespace

void dump_term_info(int32_t nfact, const TextSpan& facnam, ConstSpan1<int32_t> flevel, ConstSpan1<int32_t> nlev,
                    ConstSpan2<int32_t> inter, std::optional<int32_t> nfactp,
                    std::optional<ConstSpan1<int32_t>> neword, std::optional<ConstSpan1<int32_t>> submds,
                    std::string_view title) {
  dump_title(title);
  // Only factors that every table holds are listed.
  int64_t n = std::min<int64_t>({nfact, facnam.size(), flevel.size(), nlev.size(), inter.nc});
  // Each entry prints four words of inter, so a table with fewer than four rows lists no factors.
  if (inter.nr < 4) n = 0;
  std::size_t l = 1;
  int64_t max_flevel = 0, max_abs = 0;
  std::size_t w = 5;
  for (int64_t i = 1; i <= n; ++i) {
    // The name field is as wide as the longest trimmed name, and at least 1.
    l = std::max(l, facnam.trimmed(i).size());
    if (i == 1 || flevel(i) > max_flevel) max_flevel = flevel(i);
    max_abs = std::max<int64_t>({max_abs, std::llabs(flevel(i)), std::llabs(nlev(i))});
    for (int64_t k = 1; k <= 4; ++k) max_abs = std::max<int64_t>(max_abs, std::llabs(inter(k, i)));
  }
  // The level field is at least 5 wide and widens to the digits of the largest flevel.
  if (n >= 1) w = std::max(w, ff::edit_i0(max_flevel).size());
  // All numeric fields switch to I10 once any listed magnitude reaches 10000.
  const std::string b = max_abs >= 10000 ? "I10" : "I5";
  // For names of up to 8 characters and small values this gives
  // "(I5,1X,A,1X,A8,1X,1X,I5,1X,I5,5X,4(1X,I5))".
  const std::string fmt = "(I5,1X,A,1X,A" + ff::edit_i0(static_cast<int64_t>(l)) + ",1X,1X,I" +
                          ff::edit_i0(static_cast<int64_t>(w)) + ",1X," + b + ",5X,4(1X," + b + "))";
  // An entry's words are listed as stored: what words 2 to 4 mean depends on the kind in word 1,
  // which the term table's own accessors (above this layer) read.
  for (int64_t i = 1; i <= n; ++i) {
    std::vector<ff::Item> items = {static_cast<long long>(i), ":", std::string(facnam.trimmed(i)),
                                   static_cast<long long>(flevel(i)), static_cast<long long>(nlev(i))};
    for (int64_t k = 1; k <= 4; ++k) items.emplace_back(static_cast<long long>(inter(k, i)));
    write_formatted(fmt, items);
  }
  if (nfactp) out() << "NFACTP = " << ff::edit_i0(*nfactp) << '\n';
  // NEWORD and SUBMDS list nfactp values when it is given, otherwise nfact, never more than the
  // spans hold.
  int64_t v = nfactp ? *nfactp : nfact;
  if (neword) v = std::min(v, neword->size());
  if (submds) v = std::min(v, submds->size());
  if (neword) labelled_integers("NEWORD: ", *neword, v, 10, "I5");
  if (submds) labelled_integers("SUBMDS: ", *submds, v, 10, "I5");
}

void dump_term_info(int32_t nfact, const TextSpan& facnam, ConstSpan1<int32_t> flevel, ConstSpan1<int32_t> nlev,
                    ConstSpan2<int32_t> inter, std::string_view title) {
  dump_term_info(nfact, facnam, flevel, nlev, inter, std::nullopt, std::nullopt, std::nullopt, title);
}

void get_ccs_matrix_fmts(std::string* value_fmt, std::string* index_fmt, std::optional<std::string_view> value_given,
                         std::optional<std::string_view> index_given, std::optional<int32_t> count) {
  // A value format of F12.3 is used unless one is given.
  if (value_fmt != nullptr) *value_fmt = value_given ? descriptor(*value_given) : std::string("F12.3");
  if (index_fmt != nullptr) {
    if (index_given) {
      *index_fmt = descriptor(*index_given);
    } else if (count) {
      // Digits of the count; a count below 1 still needs a valid field.
      const int64_t d = *count >= 1 ? static_cast<int64_t>(std::ceil(std::log10(static_cast<double>(*count) + 0.1))) : 1;
      *index_fmt = "I" + ff::edit_i0(d);
    } else {
      *index_fmt = "I5";
    }
  }
}

void dump_ccs_matrix_as_sparse(int32_t nr, int32_t nz, ConstSpan1<double> values, ConstSpan1<int32_t> columns,
                               ConstSpan1<int32_t> keys, std::string_view title,
                               std::optional<std::string_view> value_fmt,
                               std::optional<std::string_view> index_fmt) {
  const int64_t ncell = cell_count(nz, values, columns);
  // The row and column field must hold both nr and the widest column of any listed cell.
  int64_t d = nr;
  for (int64_t i = 1; i <= nr; ++i) {
    const RowCells r = row_cells(i, ncell, columns, keys);
    for (int64_t j = r.first; j <= r.last; ++j) d = std::max<int64_t>(d, std::llabs(columns(j)));
  }
  std::string vdesc, idesc, cdesc;
  get_ccs_matrix_fmts(&vdesc, &idesc, value_fmt, index_fmt,
                      static_cast<int32_t>(std::min<int64_t>(d, INT32_MAX)));
  // The running-number field is sized from nz, the number of cells.
  get_ccs_matrix_fmts(nullptr, &cdesc, std::nullopt, index_fmt, nz);
  // For nr 12, nz 40 and columns below 10 this gives "(I2, 1X,2(1X,I2),F12.3)"; a given index
  // format replaces both I2 fields.
  const std::string line_fmt = "(" + cdesc + ", 1X,2(1X," + idesc + ")," + vdesc + ")";
  dump_title(title);
  out() << "NROW: " << ff::edit_i0(nr) << '\n' << "LYXZ: " << ff::edit_i0(nz) << '\n';
  // Cells are numbered 1, 2, ... across all rows in the order they are listed.
  long long running = 0;
  for (int64_t i = 1; i <= nr; ++i) {
    const RowCells r = row_cells(i, ncell, columns, keys);
    for (int64_t j = r.first; j <= r.last; ++j)
      write_formatted(line_fmt, {++running, static_cast<long long>(i), static_cast<long long>(columns(j)), values(j)});
  }
}

void dump_ccs_matrix_as_dense(int32_t nr, int32_t nz, ConstSpan1<double> values, ConstSpan1<int32_t> columns,
                              ConstSpan1<int32_t> keys, std::string_view title,
                              std::optional<std::string_view> value_fmt, std::optional<std::string_view> index_fmt,
                              std::optional<int32_t> per_line) {
  const int64_t ncell = cell_count(nz, values, columns);
  int64_t h = 0;
  for (int64_t j = 1; j <= ncell; ++j) h = std::max<int64_t>(h, columns(j));
  // The printed row is as wide as the largest column among the usable cells, capped at nz and
  // never below 0.
  h = std::max<int64_t>(0, std::min<int64_t>(h, nz));
  const std::string vdesc = value_fmt ? descriptor(*value_fmt) : std::string("F12.3");
  const std::string idesc = index_fmt ? descriptor(*index_fmt) : std::string("I5");
  const int32_t p = per_line ? *per_line : 10;
  dump_title(title);
  out() << "NROW: " << ff::edit_i0(nr) << '\n';
  // The first nr keys are listed before the rows.
  labelled_integers("KEYD: ", keys, nr, p, idesc);
  lumexa::FText row_fmt(kFormatLen);
  // The row format is built by vector_format from p, the value descriptor and the index
  // descriptor.
  vector_format(row_fmt, p, vdesc, idesc);
  std::vector<double> row(static_cast<std::size_t>(h));
  for (int64_t i = 1; i <= nr; ++i) {
    // The row is reset for each i, so values from an earlier row never carry into a later one.
    std::fill(row.begin(), row.end(), 0.0);
    const RowCells r = row_cells(i, ncell, columns, keys);
    for (int64_t j = r.first; j <= r.last; ++j) {
      // A cell beyond the printed row has no place in it.
      if (columns(j) >= 1 && columns(j) <= h) row[static_cast<std::size_t>(columns(j) - 1)] = values(j);
    }
    std::vector<ff::Item> items;
    items.reserve(row.size() + 1);
    // The row number comes first, then the h values, with zeros where a row has no cell.
    items.emplace_back(static_cast<long long>(i));
    for (double v : row) items.emplace_back(v);
    write_formatted(row_fmt.trimmed(), items);
  }
}

void dump_ccs_matrix(int32_t nr, int32_t nz, ConstSpan1<double> values, ConstSpan1<int32_t> columns,
                     ConstSpan1<int32_t> keys, std::string_view title, std::optional<std::string_view> value_fmt,
                     std::optional<std::string_view> index_fmt, std::optional<int32_t> per_line,
                     std::optional<bool> sparse) {
  // The dense layout is the default; sparse is used only when asked for explicitly.
  if (sparse && *sparse) {
    dump_ccs_matrix_as_sparse(nr, nz, values, columns, keys, title, value_fmt, index_fmt);
  } else {
    dump_ccs_matrix_as_dense(nr, nz, values, columns, keys, title, value_fmt, index_fmt, per_line);
  }
}

}  // namespace debug_utilities
