/*
 * Sets up, frees, dumps and queries the residual record, its sections, each section's dimensions
 * and the family entries. A residual owns its sections, a section owns its dimensions and its rvm
 * model, and each dimension owns its dvm model. Every level frees its children before its own
 * vectors. The queries give the first section's dimension count, whether one section's dimension
 * models are all "id", "idv" or "ide", and the total size of the sections in use.
 */
#include "engine/model/records/residual_record.h"

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/text/strings.h"

namespace {

std::optional<std::string_view> name_or_none(std::string_view name) {
  return name.empty() ? std::nullopt : std::optional<std::string_view>(name);
}

}  // namespace

namespace class_family {

// The four texts are emptied both here and in deallocation. dispersion and phi keep their values.
void allocate_family_type(family& f) {
  deallocate_family_type(f);
  for (auto* t : {&f.distribution, &f.link, &f.censor, &f.total}) *t = lumexa::FText(0);
}

void deallocate_family_type(family& f) {
  for (auto* t : {&f.distribution, &f.link, &f.censor, &f.total}) *t = lumexa::FText(0);
}

void family_print(const family& f, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(FAMILY)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Distribution", f.distribution, lv);
  pp_dump_character_scalar_noalloc("Link", f.link, lv);
  pp_dump_character_scalar_noalloc("Censor", f.censor, lv);
  pp_dump_character_scalar_noalloc("Binomial_Total", f.total, lv);
  pp_dump_real_scalar("Dispersion", f.dispersion, lv);
  pp_dump_real_scalar("Phi", f.phi, lv);
  dump_title("TYPE(FAMILY)", name_or_none(name), false, lv);
}

}  // namespace class_family

namespace class_dimension {

void allocate_dimension_type(dimension& d) {
  // Freeing first lets a dimension be set up again. flev, dlev and dcol keep what they hold.
  deallocate_dimension_type(d);
  d.name = lumexa::FText(0);
  d.basename = lumexa::FText(0);
  v_model::allocate_special_type(d.dvm);
}

void deallocate_dimension_type(dimension& d) {
  d.name = lumexa::FText(0);
  d.basename = lumexa::FText(0);
  v_model::deallocate_special_type(d.dvm);
}

void dim_print(const dimension& d, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(DIMENSION", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Dimension name", d.name, lv);
  pp_dump_character_scalar_noalloc("Dimension base name:", d.basename, lv);
  pp_dump_integer_scalar("Factor levels:", d.flev, lv);
  pp_dump_integer_scalar("Levels in the data:", d.dlev, lv);
  pp_dump_integer_scalar("Data column:", d.dcol, lv);
  v_model::special_print(d.dvm, {}, lv + 1);
  dump_title("TYPE(DIMENSION", name_or_none(name), false, lv);
}

}  // namespace class_dimension

namespace class_section {

void allocate_section_type(section& s) {
  // Freeing first lets a section be set up again. s_size and ndims are not reset here.
  deallocate_section_type(s);
  s.name = lumexa::FText(0);
  v_model::allocate_special_type(s.rvm);
  s.dimension.allocate(1, 0);
}

void deallocate_section_type(section& s) {
  s.name = lumexa::FText(0);
  v_model::deallocate_special_type(s.rvm);
  // Each dimension holds its own texts and dvm model, so these are freed before the vector that
  // holds them.
  if (s.dimension.allocated()) {
    for (auto& d : s.dimension) class_dimension::deallocate_dimension_type(d);
    s.dimension.deallocate();
  }
}

void sect_print(const section& s, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(SECTION)", name_or_none(name), true, lv);
  std::ostream& out = lumexa::diagnostic_output();
  // The section's name and counts are written straight to the stream, with fixed-width integer
  // fields: width 5 for the size and width 2 for the dimension count.
  out << "Section name: " << s.name.str() << '\n';
  out << "Section size: " << lumexa::fortran::edit_i(s.s_size, 5) << '\n';
  v_model::special_print(s.rvm, "RVM", lv + 1);
  out << "Section has" << lumexa::fortran::edit_i(s.ndims, 2) << " dimensions\n";
  // Only dimensions that are both counted by ndims and present in the vector are dumped. For
  // example, ndims = 3 with two dimensions allocated prints DIM(1) and DIM(2).
  const int64_t n = std::min<int64_t>(s.ndims, s.dimension.size());
  for (int64_t k = 1; k <= n; ++k)
    class_dimension::dim_print(s.dimension(k), "DIM(" + strings::to_string_integer_i8b(k) + ")", lv + 1);
  dump_title("TYPE(SECTION)", name_or_none(name), false, lv);
}

}  // namespace class_section

namespace class_residual {

void allocate_residual_type(error_handler_type::error_handler& err, residual*& ref) {
  ref = nullptr;
  try {
    auto r = std::make_unique<residual>();
    // Sections and families start as empty vectors. nsect, nested and cf are left as the new
    // record holds them.
    r->section.allocate(1, 0);
    r->family.allocate(1, 0);
    ref = r.release();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure)
                                     .routine("ALLOCATE_RESIDUAL_TYPE"));
  }
}

void deallocate_residual_type(residual& r) {
  r.cf = lumexa::FText(0);
  // Each section owns dimensions and an rvm model, so its own deallocation runs before the vector
  // is freed.
  if (r.section.allocated()) {
    for (auto& s : r.section) class_section::deallocate_section_type(s);
    r.section.deallocate();
  }
  if (r.family.allocated()) {
    for (auto& f : r.family) class_family::deallocate_family_type(f);
    r.family.deallocate();
  }
}

void resid_print(const residual& r, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(RESIDUAL)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Conditioning factor", r.cf, lv);
  pp_dump_integer_scalar("Nested", r.nested, lv);
  pp_dump_integer_scalar("Number of sections", r.nsect, lv);
  // Sections and families are dumped by the real sizes of their vectors, not by nsect.
  for (const auto& s : r.section) class_section::sect_print(s, {}, lv + 1);
  for (const auto& f : r.family) class_family::family_print(f, {}, lv + 1);
  dump_title("TYPE(RESIDUAL)", name_or_none(name), false, lv);
}

// Returns the size of the first section's dimension vector, not its ndims. A residual with no
// sections gives 0.
int32_t ndim(const residual& r) {
  if (r.section.size() < 1) return 0;
  return static_cast<int32_t>(r.section(1).dimension.size());
}

bool is_iid(const residual& r, int32_t p) {
  // A section index out of range counts as iid, so p = 0 or p past the last section gives true.
  if (p < 1 || p > r.section.size()) return true;
  const auto& s = r.section(p);
  // Dimensions beyond ndims or beyond the vector are not examined, so a section with no dimensions
  // gives true.
  const int64_t n = std::min<int64_t>(s.ndims, s.dimension.size());
  for (int64_t k = 1; k <= n; ++k) {
    const auto& fun = s.dimension(k).dvm.fun;
    // A single dimension whose model is anything other than "id", "idv" or "ide" makes the whole
    // section non-iid.
    if (!(fun == "id" || fun == "idv" || fun == "ide")) return false;
  }
  return true;
}

int32_t resid_size(const residual& r) {
  // Sums s_size over the sections in use, also bounded by the vector. For example, nsect = 2 with
  // sizes 100 and 50 gives 150, and the sum is kept in an int32_t.
  const int64_t n = std::min<int64_t>(r.nsect, r.section.size());
  int32_t total = 0;
  for (int64_t i = 1; i <= n; ++i) total += r.section(i).s_size;
  return total;
}

}  // namespace class_residual
