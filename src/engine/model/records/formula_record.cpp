/*
 * Lifecycle, lookup and dump routines for the formula hierarchy: a formula holds structure groups,
 * each group holds variance models and terms, and each term holds factors. Each allocate routine
 * first calls its deallocate routine, so a reused object is reset rather than leaked. Each
 * deallocate routine releases the children before freeing the array that holds them. Lookups find
 * a group by its name or by its single term, a factor by its full name or by its leading parts,
 * and identity-like variance models within a group. The print routines nest, with each inner
 * record printed one level deeper.
 */
#include "engine/model/records/formula_record.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/strings.h"

namespace {

// An empty name becomes no name, so the dump title is printed without one.
std::optional<std::string_view> name_or_none(std::string_view name) {
  return name.empty() ? std::nullopt : std::optional<std::string_view>(name);
}

}  // namespace

namespace class_factor {

// Releasing first means that calling this on a used factor leaves it freshly empty.
void allocate_factor_type(factor& x) {
  deallocate_factor_type(x);
  // The six text fields become zero-length texts.
  for (auto* t : {&x.name, &x.varsname, &x.basename, &x.call, &x.constructor, &x.var_model}) *t = lumexa::FText(0);
  c_model::allocate_constructor_t_type(x.construct);
  v_model::allocate_mkr_effects_type(x.mkr_effects);
}

void deallocate_factor_type(factor& x) {
  for (auto* t : {&x.name, &x.varsname, &x.basename, &x.call, &x.constructor, &x.var_model}) *t = lumexa::FText(0);
  c_model::deallocate_constructor_t_type(x.construct);
  v_model::deallocate_mkr_effects_type(x.mkr_effects);
}

}  // namespace class_factor

namespace class_term {

void allocate_term_type(term& t) {
  deallocate_term_type(t);
  t.name = lumexa::FText(0);
  c_model::allocate_constructor_t_type(t.construct);
  // The factor array starts empty; the factors are added later.
  t.fac.allocate(1, 0);
}

void deallocate_term_type(term& t) {
  t.name = lumexa::FText(0);
  c_model::deallocate_constructor_t_type(t.construct);
  // Each factor's nested parts are released before the array itself is freed.
  if (t.fac.allocated()) {
    for (auto& x : t.fac) class_factor::deallocate_factor_type(x);
    t.fac.deallocate();
  }
}

}  // namespace class_term

namespace class_strucgroup {

void allocate_struc_group_type(struc_group& g) {
  // Releasing first resets a group that was already in use.
  deallocate_struc_group_type(g);
  v_model::allocate_special_type(g.sgvm);
  class_family::allocate_family_type(g.family);
  g.name = lumexa::FText(0);
  g.svm.allocate(1, 0);
  g.terms.allocate(1, 0);
}

void deallocate_struc_group_type(struc_group& g) {
  v_model::deallocate_special_type(g.sgvm);
  class_family::deallocate_family_type(g.family);
  g.name = lumexa::FText(0);
  // Every variance model and every term is released before its array is freed.
  if (g.svm.allocated()) {
    for (auto& s : g.svm) v_model::deallocate_special_type(s);
    g.svm.deallocate();
  }
  if (g.terms.allocated()) {
    for (auto& t : g.terms) class_term::deallocate_term_type(t);
    g.terms.deallocate();
  }
}

// With `p`, only model `p` is tested, and a `p` outside 1..n counts as identity-like. Without `p`,
// every model must be in the list, so a group with no models gives true and a single unlisted
// `fun` gives false.
bool is_id(const struc_group& g, std::optional<int32_t> p) {
  auto id_like = [](const lumexa::FText& fun) {
    for (const char* n : {"id", "idv", "spl", "lin", "pow", "ma", "at"})
      if (fun == n) return true;
    return false;
  };
  // Never look past the models the group holds, whatever n_svm says.
  const int64_t n = std::min<int64_t>(g.n_svm, g.svm.size());
  if (p) {
    if (*p < 1 || *p > n) return true;
    return id_like(g.svm(*p).fun);
  }
  for (int64_t i = 1; i <= n; ++i)
    if (!id_like(g.svm(i).fun)) return false;
  return true;
}

// An exact `fun` of "idv" wins first. Only then is a call such as "idv(units)" accepted; `size() >
// 4` rejects a bare "idv(".
int32_t which_idv(const struc_group& g) {
  const int64_t n = std::min<int64_t>(g.n_svm, g.svm.size());
  for (int64_t i = 1; i <= n; ++i)
    if (g.svm(i).fun == "idv") return static_cast<int32_t>(i);
  for (int64_t i = 1; i <= n; ++i) {
    const std::string_view call = g.svm(i).call.trimmed();
    if (call.size() > 4 && call.substr(0, 4) == "idv(") return static_cast<int32_t>(i);
  }
  return 0;
}

}  // namespace class_strucgroup

namespace class_formula {

// `ref` stays null unless both arrays are allocated.
void allocate_formula_type(error_handler_type::error_handler& err, formula*& ref) {
  ref = nullptr;
  try {
    auto f = std::make_unique<formula>();
    f->ycol.allocate(1, 0);
    f->struc_group.allocate(1, 0);
    ref = f.release();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure)
                                     .routine("ALLOCATE_FORMULA_TYPE"));
  }
}

void deallocate_formula_type(formula& f) {
  f.ycol.deallocate();
  // Each group's variance models and terms are released before the group array is freed.
  if (f.struc_group.allocated()) {
    for (auto& g : f.struc_group) class_strucgroup::deallocate_struc_group_type(g);
    f.struc_group.deallocate();
  }
}

// A group-name match in any group takes priority. Only when no group name matches, and `by_term`
// is true, is the first group whose one and only term has this name accepted.
int32_t which_strucgroup(const formula& f, std::string_view name, std::optional<bool> by_term) {
  const int64_t n = f.struc_group.size();
  for (int64_t g = 1; g <= n; ++g)
    if (f.struc_group(g).name == name) return static_cast<int32_t>(g);
  if (by_term.value_or(false)) {
    for (int64_t g = 1; g <= n; ++g) {
      const auto& grp = f.struc_group(g);
      if (grp.nterm == 1 && grp.terms.size() >= 1 && grp.terms(1).name == name) return static_cast<int32_t>(g);
    }
  }
  return 0;
}

namespace {

// Calls `visit(g, t, x, factor)` for every factor in the order groups, terms, factors until it
// returns true.
template <class Visit>
bool for_each_factor(const formula& f, Visit visit) {
  // The loops are bounded by the array sizes, not by `ngroups` or `nterm`.
  for (int64_t g = 1; g <= f.struc_group.size(); ++g) {
    const auto& grp = f.struc_group(g);
    for (int64_t t = 1; t <= grp.terms.size(); ++t) {
      const auto& trm = grp.terms(t);
      for (int64_t x = 1; x <= trm.fac.size(); ++x)
        if (visit(g, t, x, trm.fac(x))) return true;
    }
  }
  return false;
}

}  // namespace

// Group, term and factor are returned 1-based and all three stay 0 when nothing matches. With
// `nparts` at least 1, and a name that parses into at least that many parts, a factor matches when
// its first `nparts` parts equal the name's. In that case no full-name comparison is tried.
void first_factor(error_handler_type::error_handler& err, const formula& f, std::string_view name, int32_t& group, int32_t& term, int32_t& factor,
                  std::optional<int32_t> nparts) {
  group = term = factor = 0;
  auto found = [&](int64_t g, int64_t t, int64_t x) {
    group = static_cast<int32_t>(g);
    term = static_cast<int32_t>(t);
    factor = static_cast<int32_t>(x);
    return true;
  };
  bool plain = true;
  if (nparts && *nparts >= 1) {
    const int32_t np = *nparts;
    const int32_t width = static_cast<int32_t>(name.size());
    lumexa::TextArray1 wanted, parts;
    // Both part buffers have `np + 1` entries, each as wide as `name`.
    alloc_utils::qem_allocate_character_v_1d(width, wanted, np + 1);
    alloc_utils::qem_allocate_character_v_1d(width, parts, np + 1);
    int32_t c = 0;
    strings::parse_function(name, wanted, c);
    if (c >= np) {
      plain = false;
      for_each_factor(f, [&](int64_t g, int64_t t, int64_t x, const class_factor::factor& fx) {
        int32_t k = 0;
        strings::parse_function(fx.name.str(), parts, k);
        // A factor whose name has fewer than `np` parts cannot match.
        if (k < np) return false;
        for (int32_t i = 1; i <= np; ++i)
          if (parts(i) != wanted(i)) return false;
        return found(g, t, x);
      });
    }
  }
  if (plain) {
    for_each_factor(f, [&](int64_t g, int64_t t, int64_t x, const class_factor::factor& fx) {
      // The first factor whose name equals `name` ends the walk.
      return fx.name == name ? found(g, t, x) : false;
    });
  }
  // `found` always stores indices of 1 or more, so a zero group means no factor matched and a
  // fatal message is added.
  if (group == 0) {
    error_handler_type::add(err,
                            error_handler_type::Msg("Unable to find factor " + std::string(lumexa::trim_right(name)))
                                .type(error_handler_type::kFatal)
                                .routine("first_factor"));
  }
}

}  // namespace class_formula

namespace class_factor {

void fac_print(const factor& x, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(FACTOR)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Factor name", x.name, lv);
  pp_dump_character_scalar_noalloc("varsname name", x.varsname, lv);
  pp_dump_character_scalar_noalloc("basename name", x.basename, lv);
  pp_dump_character_scalar_noalloc("constructor", x.constructor, lv);
  pp_dump_character_scalar_noalloc("var_model", x.var_model, lv);
  pp_dump_integer_scalar("levels in factor", x.flev, lv);
  pp_dump_integer_scalar("levels in data", x.dlev, lv);
  pp_dump_integer_scalar("column in data", x.dcol, lv);
  dump_title("TYPE(FACTOR)", name_or_none(name), false, lv);
}

}  // namespace class_factor

namespace class_term {

void term_print(const term& t, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(TERM)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Term name", t.name, lv);
  pp_dump_integer_scalar("Number of factors", t.nfac, lv);
  pp_dump_integer_scalar("Number of levels", t.tlev, lv);
  // The overlay count is printed only when it is nonzero.
  if (t.construct.and_spec.ntimes != 0.0)
    pp_dump_real_scalar("Number of times overlays previous term", t.construct.and_spec.ntimes, lv);
  for (int64_t f = 1; f <= t.fac.size(); ++f)
    class_factor::fac_print(t.fac(f), "fac(" + strings::to_string_integer_i8b(f) + ")", lv + 1);
  dump_title("TYPE(TERM)", name_or_none(name), false, lv);
}

}  // namespace class_term

namespace class_strucgroup {

void struc_group_print(const struc_group& g, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(STRUC_GROUP)", name_or_none(name), true, lv);
  pp_dump_character_scalar_noalloc("Structure group name", g.name, lv);
  pp_dump_integer_scalar("Number of variance structures", g.n_svm, lv);
  // The group's own model and the per-model dumps appear only when `n_svm` is positive, and never
  // past the held models.
  if (g.n_svm > 0) {
    v_model::special_print(g.sgvm, {}, lv + 1);
    const int64_t n = std::min<int64_t>(g.n_svm, g.svm.size());
    for (int64_t i = 1; i <= n; ++i) {
      pp_dump_integer_i8b_scalar("Variance model", i, lv);
      v_model::special_print(g.svm(i), {}, lv + 1);
    }
  }
  pp_dump_integer_scalar("Number of terms in structure group", g.nterm, lv);
  // Every term in the array is printed, whatever `nterm` says.
  for (const auto& t : g.terms) class_term::term_print(t, {}, lv + 1);
  dump_title("TYPE(STRUC_GROUP)", name_or_none(name), false, lv);
}

}  // namespace class_strucgroup

namespace class_formula {

void formula_print(const formula& f, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  dump_title("TYPE(FORMULA)", name_or_none(name), true, lv);
  pp_dump_integer_scalar("Number of response variates", f.nresp, lv);
  pp_dump_integer_vector("Response column ID", f.ycol, lv);
  pp_dump_integer_scalar("Number of structure groups", f.ngroups, lv);
  // At most `ngroups` groups are printed, and never more than the array holds.
  const int64_t n = std::min<int64_t>(f.ngroups, f.struc_group.size());
  for (int64_t g = 1; g <= n; ++g)
    class_strucgroup::struc_group_print(f.struc_group(g), "Structure group " + strings::to_string_integer_i8b(g),
                                        lv + 1);
  dump_title("TYPE(FORMULA)", name_or_none(name), false, lv);
}

}  // namespace class_formula
