/*
 * Creates, frees and dumps the variance-model records. Allocating a special record rebuilds its
 * own texts and vectors and then its nested known and owngdg records through their own routines,
 * so one call readies the whole tree. The print routines write a block opened and closed by
 * dump_title through the debug_utilities helpers. A nested block is indented one level deeper.
 */
#include "engine/model/records/variance_models.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/fortran_format.h"

namespace v_model {

namespace {
// The empty default name becomes std::nullopt, so dump_title gets no label at all rather than a
// blank one.
std::optional<std::string_view> name_or_none(std::string_view name) {
  return name.empty() ? std::nullopt : std::optional<std::string_view>(name);
}
}  // namespace

void allocate_special_type(special& s) {
  deallocate_special_type(s);
  s.vparam.allocate(1, 0);
  // Element length 1 fits the one-character code each parameter's type and bound carries, while
  // names' elements start at length 0.
  s.type.allocate(1, 0, lumexa::FText(1));
  s.boundary.allocate(1, 0, lumexa::FText(1));
  s.fun = lumexa::FText(0);
  s.call = lumexa::FText(0);
  s.names.allocate(1, 0, lumexa::FText(0));
  // The nested known record is reset here too, but its giv view is left attached, since
  // allocate_known_type does not touch it.
  allocate_known_type(s.ginverse);
  allocate_owngdg_type(s.own);
}

void deallocate_special_type(special& s) {
  s.fun = lumexa::FText();
  s.call = lumexa::FText();
  s.names.deallocate();
  s.type.deallocate();
  s.boundary.deallocate();
  s.vparam.deallocate();
  deallocate_known_type(s.ginverse);
  deallocate_owngdg_type(s.own);
}

void allocate_known_type(known& g) {
  deallocate_known_type(g);
  g.singg = lumexa::FText(0);
  g.source = lumexa::FText(0);
  g.term = lumexa::FText(0);
  g.dims.allocate(1, 0);
  g.gg.allocate(1, 0);
}

void deallocate_known_type(known& g) {
  g.dims.deallocate();
  g.source = lumexa::FText();
  g.term = lumexa::FText();
  g.singg = lumexa::FText();
  g.gg.deallocate();
}

void allocate_owngdg_type(owngdg& o) {
  deallocate_owngdg_type(o);
  o.fname = lumexa::FText(0);
}

void deallocate_owngdg_type(owngdg& o) { o.fname = lumexa::FText(); }

void allocate_mkr_effects_type(mkr_effects& m) {
  deallocate_mkr_effects_type(m);
  m.nrm = lumexa::FText(0);
  m.dims.allocate(1, 0);
  // Unlike giv in the known record, mkrmat is reset to an empty view on allocate, which drops any
  // earlier attachment; the free routine leaves it as it is.
  m.mkrmat = lumexa::View2<double>();
}

void deallocate_mkr_effects_type(mkr_effects& m) {
  m.dims.deallocate();
  m.nrm = lumexa::FText();
}

void allocate_vccm_type(vccm& v) {
  deallocate_vccm_type(v);
  v.rownames.allocate(1, 0, lumexa::FText(0));
  v.colnames.allocate(1, 0, lumexa::FText(0));
  v.vcmat.allocate(1, 0);
}

void deallocate_vccm_type(vccm& v) {
  v.rownames.deallocate();
  v.colnames.deallocate();
  v.vcmat.deallocate();
}

void special_print(const special& s, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  // With no level given, the block is dumped at level 0.
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(SPECIAL)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Variance model", s.fun, lv);
  // The R function name only means something for an own model, so it is dumped only when fun is
  // exactly "own".
  if (is_fun(s, "own")) pp_dump_character_scalar_noalloc("R function name", s.own.fname, lv);
  pp_dump_integer_scalar("Number of parameters", s.nparam, lv);
  pp_dump_integer_scalar("Order: ", s.order, lv);
  pp_dump_char_vector("Parameter names", s.names, lv);
  pp_dump_char_vector("Parameter types", s.type, lv);
  pp_dump_char_vector("Parameter bounds", s.boundary, lv);
  pp_dump_real_vector("Parameter values", s.vparam, lv);
  // Only "vm" and "kel" models carry a known structure worth showing; it is dumped one level
  // deeper, under the label "ginverse".
  if (has_known(s)) known_print(s.ginverse, "ginverse", lv + 1);
  dump_title("TYPE(SPECIAL)", name_or_none(name), false, lv);
}

void known_print(const known& g, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(KNOWN)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Known source", g.source, lv);
  pp_dump_integer_vector("Dimensions", g.dims, lv);
  pp_dump_character_scalar_noalloc("singG", g.singg, lv);
  pp_dump_integer_scalar("inverse", g.inverse, lv);
  pp_dump_integer_scalar("kelmoro", g.kelmoro, lv);
  pp_dump_real_scalar("logdet", g.logdet, lv);
  pp_dump_integer_vector("gg", g.gg, lv);
  pp_dump_real_matrix_pointer("giv", g.giv, lv);
  dump_title("TYPE(KNOWN)", name_or_none(name), false, lv);
}

void vccm_print(const vccm& v, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(VCCM)", name_or_none(name), true, lv);
  const int64_t nr = v.rownames.size();
  const int64_t nc = v.colnames.size();
  if (nr > 0 && nc > 0 && v.vcmat.size() > 0) {
    // Column names over the columns, then each row's name and values; rows and columns are
    // bounded by what vcmat holds, so a short value vector never reads past its end.
    const int64_t rows = nr;
    // Example: 2 row names, 3 column names and 4 values give cols = min(3, 4 / 2) = 2, so the
    // header shows 3 names but each row shows 2 values. With 3 rows and 2 values, cols is 0 and
    // only row names print.
    const int64_t cols = std::min<int64_t>(nc, v.vcmat.size() / rows);
    std::ostream& out = lumexa::diagnostic_output();
    const std::string indent = dump_indent(lv);
    std::size_t w = 0;
    // The row-name column is as wide as the longest trimmed row name, and the header starts with
    // that many blanks so the column names sit over the values.
    for (const auto& r : v.rownames) w = std::max(w, r.trimmed().size());
    out << indent << std::string(w, ' ');
    // Names use an 11-character A field and values an 11-wide E field with 4 decimals, so each
    // header name lines up with its column.
    for (int64_t j = 1; j <= nc; ++j) out << ' ' << lumexa::fortran::edit_a(v.colnames(j).trimmed(), 11);
    out << '\n';
    for (int64_t i = 1; i <= rows; ++i) {
      out << indent << lumexa::pad_to(v.rownames(i).trimmed(), w);
      // Column-major: the value in row i, column j sits at i + (j - 1) * rows, so row 2, column 2
      // of a 2-row matrix is element 4.
      for (int64_t j = 1; j <= cols; ++j) out << ' ' << lumexa::fortran::edit_e(v.vcmat(i + (j - 1) * rows), 11, 4);
      out << '\n';
    }
  } else {
    // When any of the three is empty the matrix is skipped, and all three sizes are dumped so the
    // empty one shows.
    pp_dump_integer_i8b_scalar("rownames not present", nr, lv);
    pp_dump_integer_i8b_scalar("colnames not present", nc, lv);
    pp_dump_integer_i8b_scalar("vcmat not present", v.vcmat.size(), lv);
  }
  dump_title("TYPE(VCCM)", name_or_none(name), false, lv);
}

}  // namespace v_model
