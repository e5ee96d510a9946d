/*
 * Creates, frees and dumps the model record and its lterm members. allocate_model_type builds the
 * record on the heap, sets up both vccm members and then gives the arrays an empty allocation
 * through empty_arrays. This lets sizes be taken before the fit writes anything.
 * deallocate_model_type frees the nested vlast and prediction entries before their vectors and
 * resets the column texts. model_print dumps the fields between an opening and a closing title.
 */
#include "engine/model/records/model_record.h"

#include <algorithm>
#include <memory>
#include <new>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/strings.h"

namespace class_model {

namespace {

// Matrices get a 0x0 extent and vectors an empty range. tgamma and gmcstr get one-letter texts and
// the name vectors zero-length texts, which matches what each will later hold.
void empty_arrays(model& m) {
  m.equations.allocate(0, 0);
  m.noeff.allocate(1, 0);
  for (auto* t : {&m.facnam, &m.vp_names}) t->allocate(1, 0, lumexa::FText(0));
  for (auto* t : {&m.tgamma, &m.gmcstr}) t->allocate(1, 0, lumexa::FText(1));
  for (auto* v : {&m.vparameters, &m.nextvp, &m.score, &m.vsoln, &m.linear_prd, &m.yssqu, &m.hat, &m.ai, &m.cfixed,
                  &m.csparse_val, &m.draw})
    v->allocate(1, 0);
  for (auto* a : {&m.soln, &m.resid, &m.appstvar, &m.aov, &m.aodev, &m.trace, &m.mkrfx}) a->allocate(0, 0);
  m.csparse_id.allocate(0, 0);
  m.last.allocate(1, 0);
  m.prd.allocate(1, 0);
}

}  // namespace

void allocate_model_type(error_handler_type::error_handler& err, model*& ref) {
  ref = nullptr;
  try {
    // The unique_ptr holds the record until every member is set up, so a bad_alloc thrown part-way
    // frees the partial record before ref is ever set.
    auto m = std::make_unique<model>();
    v_model::allocate_vccm_type(m->vcc);
    v_model::allocate_vccm_type(m->vcm);
    empty_arrays(*m);
    ref = m.release();
  } catch (const std::bad_alloc&) {
    // ref is still null at this point, and that is how the caller can tell that the allocation
    // failed.
    error_handler_type::add(err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure)
                                     .routine("ALLOCATE_MODEL_TYPE"));
  }
}

void deallocate_model_type(model& m) {
  for (auto* t : {&m.wt_col, &m.offset_col, &m.mvar_method}) *t = lumexa::FText(0);
  v_model::deallocate_vccm_type(m.vcc);
  v_model::deallocate_vccm_type(m.vcm);
  // Each vlast and predict entry owns memory of its own, so the entries are released before the
  // vector that holds them. The allocated() check skips an array that was never allocated.
  if (m.last.allocated()) {
    for (auto& v : m.last) deallocate_vlast_type(v);
    m.last.deallocate();
  }
  if (m.prd.allocated()) {
    for (auto& p : m.prd) predictions::deallocate_predict_type(p);
    m.prd.deallocate();
  }
  m.equations.deallocate();
  m.noeff.deallocate();
  for (auto* t : {&m.facnam, &m.tgamma, &m.gmcstr, &m.vp_names}) t->deallocate();
  for (auto* v : {&m.vparameters, &m.nextvp, &m.score, &m.vsoln, &m.linear_prd, &m.yssqu, &m.hat, &m.ai, &m.cfixed,
                  &m.csparse_val, &m.draw})
    v->deallocate();
  for (auto* a : {&m.soln, &m.resid, &m.appstvar, &m.aov, &m.aodev, &m.trace, &m.mkrfx}) a->deallocate();
  m.csparse_id.deallocate();
}

void allocate_vlast_type(vlast& v) {
  // Freeing first lets the call be repeated on a live entry. Either way, the term text ends up
  // empty.
  deallocate_vlast_type(v);
  v.term = lumexa::FText(0);
}

void deallocate_vlast_type(vlast& v) { v.term = lumexa::FText(0); }

}  // namespace class_model

namespace class_model {

namespace {

// Turns an empty name into an absent one, so dump_title gets no name instead of an empty one.
std::optional<std::string_view> name_or_none(std::string_view name) {
  return name.empty() ? std::nullopt : std::optional<std::string_view>(name);
}

}  // namespace

void model_print(const model& m, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  // true marks the opening title and the matching call at the end passes false. Nested records are
  // dumped one level deeper.
  dump_title("TYPE(MODEL)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Weight column", m.wt_col, lv);
  pp_dump_character_scalar_noalloc("Offset column", m.offset_col, lv);
  pp_dump_character_scalar_noalloc("Missing value method", m.mvar_method, lv);
  pp_dump_integer_scalar("Threshold levels", m.thr_levels, lv);
  v_model::vccm_print(m.vcc, "vcc", lv + 1);
  v_model::vccm_print(m.vcm, "vcm", lv + 1);
  // last is dumped by its real size, and each entry is labelled with its index, for example
  // last(2).
  for (int64_t j = 1; j <= m.last.size(); ++j)
    vlast_print(m.last(j), "last(" + strings::to_string_integer_i8b(j) + ")", lv + 1);
  pp_dump_integer_scalar("ifault", m.ifault, lv);
  pp_dump_integer_scalar("converge", m.converge, lv);
  pp_dump_integer_scalar("nit", m.nit, lv);
  pp_dump_integer_scalar("nedf", m.nedf, lv);
  pp_dump_integer_scalar("nwv", m.nwv, lv);
  pp_dump_integer_scalar("nsing", m.nsing, lv);
  pp_dump_integer_scalar("nfrstg", m.nfrstg, lv);
  pp_dump_integer_matrix("equations", m.equations, lv);
  pp_dump_integer_vector("noeff", m.noeff, lv);
  pp_dump_char_vector("facnam", m.facnam, lv);
  pp_dump_char_vector("tgamma", m.tgamma, lv);
  pp_dump_char_vector("gmcstr", m.gmcstr, lv);
  pp_dump_char_vector("vp_names", m.vp_names, lv);
  pp_dump_real_scalar("loglik", m.loglik, lv);
  pp_dump_real_scalar("sigma2", m.sigma2, lv);
  pp_dump_real_scalar("deviance", m.deviance, lv);
  pp_dump_real_scalar("det", m.det, lv);
  pp_dump_real_vector("vparameters", m.vparameters, lv);
  pp_dump_real_vector("nextvp", m.nextvp, lv);
  pp_dump_real_vector("score", m.score, lv);
  pp_dump_real_matrix("soln", m.soln, lv);
  pp_dump_real_vector("vsoln", m.vsoln, lv);
  pp_dump_real_matrix("resid", m.resid, lv);
  pp_dump_real_vector("linear_prd", m.linear_prd, lv);
  pp_dump_real_vector("yssqu", m.yssqu, lv);
  pp_dump_real_vector("hat", m.hat, lv);
  pp_dump_real_vector("ai", m.ai, lv);
  pp_dump_real_matrix("appstvar", m.appstvar, lv);
  pp_dump_real_matrix("aov", m.aov, lv);
  pp_dump_real_matrix("aodev", m.aodev, lv);
  pp_dump_real_matrix("trace", m.trace, lv);
  pp_dump_real_vector("cfixed", m.cfixed, lv);
  pp_dump_real_vector("csparse_val", m.csparse_val, lv);
  pp_dump_integer_matrix("csparse_id", m.csparse_id, lv);
  pp_dump_integer_scalar("Number of predict tables", m.n_prd, lv);
  // n_prd counts the tables in use; never look past those that exist.
  const int64_t ntab = std::min<int64_t>(m.n_prd, m.prd.size());
  // For example, with n_prd = 3 but only two tables allocated, only prd(1) and prd(2) are dumped.
  for (int64_t i = 1; i <= ntab; ++i)
    predictions::predict_print(m.prd(i), std::nullopt, "prd(" + strings::to_string_integer_i8b(i) + ")", lv + 1);
  pp_dump_real_matrix("mkrfx", m.mkrfx, lv);
  dump_title("TYPE(MODEL)", name_or_none(name), false, lv);
}

void vlast_print(const vlast& v, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(VLAST)", name_or_none(name), true, lv);
  pp_dump_integer_scalar("n", v.n, lv);
  pp_dump_character_scalar_noalloc("term", v.term, lv);
  dump_title("TYPE(VLAST)", name_or_none(name), false, lv);
}

}  // namespace class_model
