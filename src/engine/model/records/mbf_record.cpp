/*
 * Builds, frees, searches and dumps the mbf record and its per-table entries. allocate_mbf_s_type
 * creates the record with its three vectors empty. deallocate_mbf_s_type frees each table's name
 * before freeing the vectors. The lookups match a name against file_names, bounded by both n_files
 * and the vector's real size, and mbf_print writes the first and last row of each attached table.
 */
#include "engine/model/records/mbf_record.h"

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"

namespace class_mbf_file {

// Freeing first lets the call be repeated on a live entry. values becomes an empty view and is not
// freed, because the table belongs to the caller.
void allocate_mbf_file_type(mbf_file& f) {
  deallocate_mbf_file_type(f);
  f.name = lumexa::FText(0);
  f.values = lumexa::View2<double>();
}

void deallocate_mbf_file_type(mbf_file& f) { f.name = lumexa::FText(); }

}  // namespace class_mbf_file

namespace class_mbf {

void allocate_mbf_s_type(error_handler_type::error_handler& err, mbf_s*& ref) {
  ref = nullptr;
  try {
    // Owned until complete, so a failure part-way leaves nothing behind.
    auto m = std::make_unique<mbf_s>();
    // The three vectors are allocated but hold no elements, so later code can take their sizes and
    // loop over them before any table is added.
    m->file_names.allocate(1, 0, lumexa::FText(0));
    m->mbf_file.allocate(1, 0);
    m->own_dc.allocate(1, 0);
    ref = m.release();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(
        err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure).routine("ALLOCATE_MBF_S_TYPE"));
  }
}

void deallocate_mbf_s_type(mbf_s& m) {
  m.file_names.deallocate();
  if (m.mbf_file.allocated()) {
    for (auto& f : m.mbf_file) class_mbf_file::deallocate_mbf_file_type(f);
    m.mbf_file.deallocate();
  }
  m.own_dc.deallocate();
}

int32_t which_mbf(const mbf_s& m, std::string_view name) {
  // The names were built from the mbf_file vector; n_files may say more than they hold.
  const int64_t n = std::min<int64_t>(m.n_files, m.file_names.size());
  for (int64_t i = 1; i <= n; ++i) {
    if (lumexa::text_equal(m.file_names(i).str(), name)) return static_cast<int32_t>(i);
  }
  return 0;
}

int32_t which_mbf_own_dcol(const mbf_s& m, std::string_view name) {
  const int32_t i = which_mbf(m, name);
  // Zero means no table has that name; an index past own_dc means the column vector is shorter
  // than the names. Both cases give -1 instead of reading past the vector.
  if (i == 0 || i > m.own_dc.size()) return -1;
  return m.own_dc(i);
}

void mbf_print(const mbf_s& m) {
  using lumexa::fortran::edit_e;
  std::ostream& out = lumexa::diagnostic_output();
  out << "MBF\n";
  out << "No mbf files: " << m.n_files << '\n';
  out << "mbf files:";
  for (const auto& n : m.file_names) out << ' ' << n.str();
  out << '\n';
  const int64_t n = std::min<int64_t>(m.n_files, m.mbf_file.size());
  for (int64_t i = 1; i <= n; ++i) {
    const auto& f = m.mbf_file(i);
    out << "mbf file " << i << '\n';
    out << f.nrow << " x" << f.ncol << '\n';
    out << "key column " << f.key << '\n';
    out << "name: " << f.name.str() << '\n';
    // The table lives in caller memory: print its rows only when it is attached and has them.
    if (f.values.data() != nullptr && f.values.rows() > 0 && f.values.cols() > 0) {
      // Prints row 1 and then the last row, so a one-row table prints the same row twice.
      for (const int64_t row : {int64_t{1}, f.values.rows()}) {
        for (int64_t j = 1; j <= f.values.cols(); ++j) out << ' ' << edit_e(f.values(row, j), 11, 4);
        out << '\n';
      }
    } else {
      // Keeps the two row lines in the layout when there is no table to show.
      out << '\n' << '\n';
    }
  }
  out.flush();
}

}  // namespace class_mbf
