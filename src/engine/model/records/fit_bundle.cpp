/*
 * Creates, releases and dumps the bundle of one fit and its compressed-sparse-row design matrix.
 * Creation leaves the owned arrays empty and binds no record. Release first clears the record
 * pointers without freeing the records, then frees what the bundle owns. The caller deletes the
 * bundle afterwards. Printing walks the bound records, marking each null one as not associated,
 * and then prints the owned results.
 */
#include "engine/model/records/fit_bundle.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/model/text/debug_utilities.h"

namespace reml_struct {

void allocate_design_mtx_type(design_mtx_type& d) {
  d.val.allocate(1, 0);
  d.col.allocate(1, 0);
  d.row_offset.allocate(1, 0);
}

// Unlike the allocation routine, this also resets `nrow` and `nnz` to zero.
void deallocate_design_mtx_type(design_mtx_type& d) {
  d.nrow = 0;
  d.nnz = 0;
  d.val.deallocate();
  d.col.deallocate();
  d.row_offset.deallocate();
}

// `ref` stays null unless every step succeeds; the `unique_ptr` frees a partly built bundle.
void allocate_reml_s_type(error_handler_type::error_handler& err, reml_s*& ref) {
  ref = nullptr;
  try {
    auto r = std::make_unique<reml_s>();
    r->rnd_flvl.allocate(2, 0);
    r->p_vpn.allocate(1, 0);
    r->p_con.allocate(1, 0);
    r->p_fac.allocate(1, 0);
    allocate_design_mtx_type(r->design);
    ref = r.release();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure)
                                     .routine("ALLOCATE_REML_S_TYPE"));
  }
}

// The records belong to the interface layer, so they are only unbound here, never deleted.
void deallocate_reml_s_type(reml_s& r) {
  r.data = nullptr;
  r.mbf = nullptr;
  r.fixed = r.random = r.sparse = nullptr;
  r.residual = nullptr;
  r.control = nullptr;
  r.mres = nullptr;
  r.rnd_flvl.deallocate();
  r.p_vpn.deallocate();
  r.p_con.deallocate();
  r.p_fac.deallocate();
  r.wrkv_col.deallocate();
  r.wrkv_row.deallocate();
  r.wrkv_val.deallocate();
  deallocate_design_mtx_type(r.design);
}

namespace {

// Prints the label with the text "Not Associated" instead of the record's contents.
void not_associated(std::string_view name, int32_t level) {
  debug_utilities::pp_dump_character_scalar_noalloc(name, "Not Associated", level);
}

// A character vector dumped one character per element, as the boundary texts are held.
void dump_chars(std::string_view label, const lumexa::OwnedArray1<char>& v, int32_t level) {
  // An unallocated vector is printed as a null scalar.
  if (!v.allocated()) {
    debug_utilities::pp_dump_character_scalar(label, static_cast<const lumexa::FText*>(nullptr), level);
    return;
  }
  std::vector<std::string> chars;
  chars.reserve(static_cast<std::size_t>(v.size()));
  // Each character, terminators included, becomes a one-character string, so the dump shows the
  // flat texts exactly as stored.
  for (char c : v) chars.emplace_back(1, c);
  debug_utilities::pp_dump_char_vector_noalloc(label, lumexa::TextSpan(chars), level);
}

}  // namespace

// Prints at a fixed level 1, except the design matrix, which is printed at level 2.
void reml_s_print(const reml_s& r) {
  using namespace debug_utilities;
  constexpr int32_t lv = 1;
  dump_title("REML", std::nullopt, std::nullopt, lv);
  // The three formula slots are put in a table so one loop prints or marks each of them.
  const std::pair<const char*, const class_formula::formula*> formulas[] = {
      {"FIXED", r.fixed}, {"RANDOM", r.random}, {"SPARSE", r.sparse}};
  for (const auto& [name, f] : formulas) {
    if (f != nullptr) {
      class_formula::formula_print(*f, name, lv);
    } else {
      not_associated(name, lv);
    }
  }
  if (r.residual != nullptr) {
    class_residual::resid_print(*r.residual, "RESIDUAL", lv);
  } else {
    not_associated("RESIDUAL", lv);
  }
  if (r.mres != nullptr) {
    class_model::model_print(*r.mres, "MRES", lv);
  } else {
    not_associated("MRES", lv);
  }
  design_mtx_type_print(r.design, "DESIGN MTX", 2);
  pp_dump_integer_matrix("RND_FLVL", r.rnd_flvl, lv);
  dump_chars("P_VPN", r.p_vpn, lv);
  dump_chars("P_CON", r.p_con, lv);
  dump_chars("P_FAC", r.p_fac, lv);
  pp_dump_integer_vector("WRKV_COL", r.wrkv_col, lv);
  pp_dump_integer_vector("WRKV_ROW", r.wrkv_row, lv);
  pp_dump_real_vector("WRKV_VAL", r.wrkv_val, lv);
}

// An empty `name` gives a title with no name, the same as in the other dumps.
void design_mtx_type_print(const design_mtx_type& d, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  const std::optional<std::string_view> nm = name.empty() ? std::nullopt : std::optional<std::string_view>(name);
  dump_title("TYPE(DESIGN_MTX_TYPE)", nm, true, lv);
  pp_dump_real_vector("VAL", d.val, lv);
  pp_dump_integer_vector("COL", d.col, lv);
  pp_dump_integer_vector("ROW_OFFSET", d.row_offset, lv);
  dump_title("TYPE(DESIGN_MTX_TYPE)", nm, false, lv);
}

}  // namespace reml_struct
