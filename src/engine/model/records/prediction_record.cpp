/*
 * Sets up, frees, searches and dumps the prediction table and its ragged-row types. Each allocate
 * routine first frees and then gives its arrays and texts an empty allocation, nesting rvec inside
 * rarr inside predict. Deallocation walks the same fields in the same groups and releases each
 * rarr's rows before its vector. which_lvec looks a name up among lvec_names. The print routines
 * write to the diagnostic stream, and predict_print adds the results only on request.
 */
#include "engine/model/records/prediction_record.h"

#include <ostream>
#include <string>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/text/strings.h"

namespace predictions {

namespace {

// Each text list of the table starts as an allocated, empty vector of zero-length texts.
void empty_texts(lumexa::TextArray1& v) { v.allocate(1, 0, lumexa::FText(0)); }

}  // namespace

void allocate_rvec_type(rvec& r) {
  // Freeing first lets the call be repeated on an rvec that already holds values.
  deallocate_rvec_type(r);
  r.vec.allocate(1, 0);
}

void deallocate_rvec_type(rvec& r) { r.vec.deallocate(); }

void allocate_rarr_type(rarr& r) {
  deallocate_rarr_type(r);
  r.elements.allocate(1, 0);
}

void deallocate_rarr_type(rarr& r) {
  // An rarr that was never allocated has no rows to walk, so it is left as it is.
  if (!r.elements.allocated()) return;
  for (auto& e : r.elements) deallocate_rvec_type(e);
  r.elements.deallocate();
}

void allocate_predict_type(predict& p) {
  deallocate_predict_type(p);
  allocate_rarr_type(p.levels);
  allocate_rarr_type(p.av_vals);
  allocate_rarr_type(p.design_points);
  // All twelve text lists share one type, so a single pointer list can set them up together.
  for (auto* v : {&p.classify, &p.lvec_names, &p.present, &p.presen2, &p.ignore, &p.use, &p.except, &p.only,
                  &p.associate, &p.associat2, &p.average, &p.design_pt_labs})
    empty_texts(*v);
  // The real and integer vectors are set up in separate lists because each braced list must hold
  // pointers of a single type.
  for (auto* v : {&p.prwts, &p.prdlevs, &p.sed, &p.vcov, &p.pvdpoints}) v->allocate(1, 0);
  for (auto* v : {&p.design_pt_dim, &p.l_prdlevs, &p.pvdpmodel, &p.pvdpclass, &p.pvdpsize}) v->allocate(1, 0);
  p.prdvals.allocate(0, 0);
  p.avsed.allocate(0, 0);
  p.heading = lumexa::FText(0);
}

void deallocate_predict_type(predict& p) {
  deallocate_rarr_type(p.levels);
  deallocate_rarr_type(p.av_vals);
  deallocate_rarr_type(p.design_points);
  for (auto* v : {&p.classify, &p.lvec_names, &p.present, &p.presen2, &p.ignore, &p.use, &p.except, &p.only,
                  &p.associate, &p.associat2, &p.average, &p.design_pt_labs})
    v->deallocate();
  for (auto* v : {&p.prwts, &p.prdlevs, &p.sed, &p.vcov, &p.pvdpoints}) v->deallocate();
  for (auto* v : {&p.design_pt_dim, &p.l_prdlevs, &p.pvdpmodel, &p.pvdpclass, &p.pvdpsize}) v->deallocate();
  p.prdvals.deallocate();
  p.avsed.deallocate();
  p.heading = lumexa::FText(0);
}

int32_t which_lvec(const predict& p, std::string_view name) {
  // Any message the search adds goes to this local handler and is then dropped, so the caller's
  // errors stay untouched.
  error_handler_type::error_handler silent;
  // position starts at 0, and that value is returned when the search leaves it unchanged.
  int32_t position = 0;
  strings::find_scalar_key_in_vector(silent, position, name, p.lvec_names, false);
  return position;
}

}  // namespace predictions

namespace predictions {

namespace {

std::optional<std::string_view> name_or_none(std::string_view name) {
  return name.empty() ? std::nullopt : std::optional<std::string_view>(name);
}

}  // namespace

void rarr_print(const rarr& r, std::string_view name, std::optional<int32_t> level) {
  std::ostream& out = lumexa::diagnostic_output();
  const std::string indent = debug_utilities::dump_indent(level.value_or(0));
  // Trailing blanks are trimmed from the name before the colon is written.
  out << indent << lumexa::trim_right(name) << " :";
  // An rarr with no rows prints None on the label line and nothing else.
  if (r.elements.size() == 0) {
    out << " None\n";
    return;
  }
  out << '\n';
  // Rows are numbered from 1. A row that was never allocated is told apart from one that is
  // allocated but empty: rows {1.5} and {} print "1:" followed by 1.5 in E11.4 form, then "2:
  // None".
  for (int64_t j = 1; j <= r.elements.size(); ++j) {
    const auto& v = r.elements(j).vec;
    out << indent << j << ':';
    if (!v.allocated()) {
      out << " Not allocated";
    } else if (v.size() == 0) {
      out << " None";
    } else {
      for (double x : v) out << ' ' << lumexa::fortran::edit_e(x, 11, 4);
    }
    out << '\n';
  }
}

void predict_print(const predict& p, std::optional<bool> results, std::string_view name,
                   std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(PREDICT)", name_or_none(name), true, lv);
  pp_dump_char_vector("classify", p.classify, lv);
  pp_dump_char_vector("lvec_names", p.lvec_names, lv);
  rarr_print(p.levels, "levels", lv + 1);
  // The nine text lists share the same dump call and are taken in the order the table declares
  // them.
  const std::pair<const char*, const lumexa::TextArray1*> lists[] = {
      {"present", &p.present}, {"presen2", &p.presen2},     {"ignore", &p.ignore},
      {"use", &p.use},         {"except", &p.except},       {"only", &p.only},
      {"associate", &p.associate}, {"associat2", &p.associat2}, {"average", &p.average}};
  for (const auto& [label, v] : lists) pp_dump_char_vector(label, *v, lv);
  pp_dump_real_vector("prwts", p.prwts, lv);
  rarr_print(p.av_vals, "av_vals", lv + 1);
  pp_dump_logical_scalar("vcov_flag", p.vcov_flag, lv);
  pp_dump_logical_scalar("sed_flag", p.sed_flag, lv);
  pp_dump_logical_scalar("parallel", p.parallel, lv);
  pp_dump_logical_scalar("aliased", p.aliased, lv);
  pp_dump_char_vector("design_pt_labs", p.design_pt_labs, lv);
  pp_dump_integer_vector("design_pt_dim", p.design_pt_dim, lv);
  rarr_print(p.design_points, "design_points", lv + 1);
  // When results is absent or false, only the request fields are dumped; npvals through pvdpoints
  // follow only when it is true.
  if (results.value_or(false)) {
    pp_dump_integer_scalar("npvals", p.npvals, lv);
    pp_dump_integer_scalar("npcols", p.npcols, lv);
    pp_dump_real_matrix("prdvals", p.prdvals, lv);
    pp_dump_real_vector("prdlevs", p.prdlevs, lv);
    pp_dump_integer_vector("l_prdlevs", p.l_prdlevs, lv);
    pp_dump_real_matrix("avsed", p.avsed, lv);
    pp_dump_real_vector("sed", p.sed, lv);
    pp_dump_real_vector("vcov", p.vcov, lv);
    pp_dump_integer_scalar("ndpcount", p.ndpcount, lv);
    pp_dump_integer_vector("pvdpmodel", p.pvdpmodel, lv);
    pp_dump_integer_vector("pvdpclass", p.pvdpclass, lv);
    pp_dump_integer_vector("pvdpsize", p.pvdpsize, lv);
    pp_dump_real_vector("pvdpoints", p.pvdpoints, lv);
  }
  dump_title("TYPE(PREDICT)", name_or_none(name), false, lv);
}

}  // namespace predictions
