/*
 * Fills an mbf record from JSON text, with one table entry per top-level member. Each entry takes
 * the member's key as its name, plus its row and column counts, key and own_dc. The names and
 * own_dc values are then copied into flat per-table arrays. A text with no members, or whose first
 * member has nrow 0, leaves n_files at 0 and allocates nothing.
 */
#include "engine/api/read_mbf.h"

#include <limits>
#include <string>

#include "engine/api/json_reader.h"
#include "engine/model/arrays/alloc_utils.h"

void fresh_mbf(class_mbf::mbf_s& m, const char* text, int64_t length) {
  using json_reader::read;
  const json_reader::Document doc(text, length);
  const json_reader::Node root = doc.root();
  doc.echo(32, "From FRESH_MBF");

  m.n_files = root.size();
  if (m.n_files <= 0) return;

  // The placeholder record of a model without tables has a first member with "nrow" 0.
  int32_t first_nrow = 0;
  read(root.member(1), "nrow", first_nrow);
  if (first_nrow == 0) {
    m.n_files = 0;
    return;
  }

  // Entries left by an earlier call are released before the vector is given n_files fresh entries.
  if (m.mbf_file.allocated()) {
    for (auto& f : m.mbf_file) class_mbf_file::deallocate_mbf_file_type(f);
  }
  m.mbf_file.allocate(1, m.n_files);
  for (auto& f : m.mbf_file) class_mbf_file::allocate_mbf_file_type(f);

  std::size_t longest = 0;
  for (int32_t i = 1; i <= m.n_files; ++i) {
    class_mbf_file::mbf_file& f = m.mbf_file(i);
    const json_reader::Node table = root.member(i);
    f.name.set(root.key(i));
    // Tracks the widest name so the names array below gets one fixed width; for example, keys "a"
    // and "abc" give width 3.
    longest = f.name.len() > longest ? f.name.len() : longest;
    read(table, "nrow", f.nrow);
    read(table, "ncol", f.ncol);
    // The lowest 32-bit value has no predecessor.
    f.ncov = f.ncol > std::numeric_limits<int32_t>::min() ? f.ncol - 1 : f.ncol;
    read(table, "key", f.key);
    read(table, "own_dc", f.own_dc);
  }

  // Allocated after the loop because the width is only known once every name has been read.
  alloc_utils::qem_allocate_character_v_1d(static_cast<int32_t>(longest), m.file_names, m.n_files);
  alloc_utils::qem_allocate_integer_i4b_1d(m.own_dc, m.n_files);
  for (int32_t i = 1; i <= m.n_files; ++i) {
    m.file_names(i).assign(m.mbf_file(i).name.str());
    m.own_dc(i) = m.mbf_file(i).own_dc;
  }
}
