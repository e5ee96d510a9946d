/*
 * Builds the random-term part of the formula record. zl_formula walks the term labels, expands
 * each through expandAt and builds its variance models: one_vmod for a term with its own factors,
 * str_vmod for the components of a str() group. Both read initial values through get_init and are
 * written with vmod_object under a key named after the term or the group. Pointers to known and
 * marker-effect matrices are gathered in a MatrixPlacement and put in the engine's walk order,
 * G-list entries no term uses are refused, and the str() group checks run after the debug print.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "interface/formula_terms.h"
#include "interface/matrix_order.h"
#include "interface/records.h"
#include "interface/variance_model_checks.h"

namespace lumexa::rside {

namespace {

// 0 when the Fun object has no k attribute or it is empty.
int32_t k_attribute(SEXP fun) {
  SEXP k = attr(fun, "k");
  return has_values(k) ? first_int(k, "k") : 0;
}

// Fills the group-level model from g_entry$variance: its initial values (lower-case keys tgamma
// and con), model name and size as order. The scale is the first initial value, and NA gives 1.0;
// initial c(0.5, 0.2) gives scale 0.5.
void group_model(SEXP g_entry, STR_INFO& sgvm) {
  SEXP var = elem(g_entry, "variance");
  get_init(var, sgvm, "initial");
  sgvm.fun = first_text(elem(var, "model"), "variance$model");
  sgvm.call.clear();
  sgvm.order = first_int(elem(var, "size"), "variance$size");
  const double scale = first_real(elem(var, "initial"), "variance$initial");
  sgvm.scale = R_IsNA(scale) ? 1.0 : scale;
}

// The matrix pointer `data` is not written; zl_formula hands it over separately through
// MatrixPlacement.
json ginverse_object(const known_struct& g) {
  json o;
  o["dims"] = g.dims;
  o["source"] = g.source;
  o["term"] = g.term;
  o["singg"] = g.singg;
  o["inverse"] = g.inverse;
  o["sparse"] = g.sparse;
  o["kelmoro"] = g.kelmoro;
  o["logdet"] = g.logdet;
  o["gg"] = g.gg;
  return o;
}

// These functions take a known matrix, fetched from Known by the factor name.
bool is_known_fun(const std::string& fun) { return fun == "vm" || fun == "kel"; }

// Design functions whose term takes its one variance from the group's own entry: they have no
// initial values of their own to miss.
bool takes_no_initial(const std::string& fun) {
  return fun == "id" || fun == "spl" || fun == "lin" || fun == "pow" || fun == "ma" || fun == "at";
}

// The extended factor-analytic forms (fa, xfa..., rr...).
bool extended_fa(const std::string& fun) {
  return fun == "fa" || fun.rfind("xfa", 0) == 0 || fun.rfind("rr", 0) == 0;
}

}  // namespace

// Returns false, with the parameter fields cleared, when the element is absent or empty. A single
// NA also clears them but returns true, so it counts as found. Otherwise values, types,
// constraints and names must all have the same length, or RError is thrown. A key starting with
// 'I' reads Tgamma and Con; "Initial" reads those, "initial" reads tgamma and con.
bool get_init(SEXP list, STR_INFO& info, const std::string& key) {
  SEXP values = elem(list, key);
  const bool upper = !key.empty() && key[0] == 'I';
  const char* tkey = upper ? "Tgamma" : "tgamma";
  const char* ckey = upper ? "Con" : "con";
  auto clear = [&] {
    info.vparam.clear();
    info.type.clear();
    info.boundary.clear();
    info.names.clear();
  };
  if (values == R_NilValue || Rf_xlength(values) == 0) {
    clear();
    return false;
  }
  if (Rf_xlength(values) == 1 && Rf_isVectorAtomic(values) && R_IsNA(first_real(values, key))) {
    clear();
    return true;
  }
  SEXP types = elem(list, tkey);
  if (types == R_NilValue) throw RError("Internal error: No Tgamma element (get_init)\n");
  SEXP cons = elem(list, ckey);
  if (cons == R_NilValue) throw RError("Internal error: No Con element (get_init)\n");
  const R_xlen_t n = Rf_xlength(values);
  const std::vector<std::string> nam = names_of(values);
  // names_of is empty for unnamed values, so unnamed initial values fail here with the length
  // error.
  if (n == Rf_xlength(types) && n == Rf_xlength(cons) && n == static_cast<R_xlen_t>(nam.size())) {
    info.vparam = reals(values, key);
    info.type = texts(types);
    info.boundary = texts(cons);
    info.names = nam;
    // A start outside the parameter space sends the iterations to nonsense estimates.
    for (std::size_t i = 0; i < info.vparam.size(); ++i) {
      // The engine reads any other letter as no constraint at all, without a word.
      const std::string& con = info.boundary[i];
      if (con.empty() || std::string("P?UFCSB").find(con[0]) == std::string::npos)
        throw RError("The constraint letter of " + nam[i] + " must be one of P, ?, U, F, C, S and B\n");
      const double v = info.vparam[i];
      // R's NA is also a NaN, so an element that is NA passes every check below and is kept.
      if (std::isnan(v) && !R_IsNA(v)) throw RError("The initial value of " + nam[i] + " is NaN\n");
      if (std::isinf(v)) throw RError("The initial value of " + nam[i] + " is infinite\n");
      if (v < 0.0 && info.boundary[i] == "P")
        throw RError("The initial value of " + nam[i] +
                     " is negative; a parameter constrained positive (P) must start at 0 or above\n");
      // A zero variance makes the structure singular before the first iteration, except a
      // specific variance of the extended factor-analytic forms: the structure holds that at 0
      // (the letter reads F from the start) and carries its trait on the factors.
      const bool variance = info.type[i] == "V" || info.type[i] == "G";
      // Example: fun "xfa2", value 0, type V, constraint P; the constraint becomes F and the
      // remaining checks are skipped for that element.
      if (v == 0.0 && info.type[i] == "V" && info.boundary[i] == "P" && extended_fa(info.fun)) {
        info.boundary[i] = "F";
        continue;
      }
      if (v == 0.0 && variance && info.boundary[i] == "P")
        throw RError("The initial value of " + nam[i] + " is 0; a positive variance must start above 0\n");
      // A variance held at a negative value gives a variance matrix that is not positive definite.
      if (v < 0.0 && variance && info.boundary[i] == "F")
        throw RError("The initial value of " + nam[i] + " is negative; a variance held fixed (F) must not be negative\n");
    }
    return true;
  }
  // Reached only when the lengths differ.
  throw RError("Internal error: Inconsistent object lengths (get_init), IVALS = " + std::to_string(n) +
               ", LAB = " + std::to_string(Rf_xlength(types)) + ", CON = " + std::to_string(Rf_xlength(cons)) +
               ", NAM = " + std::to_string(nam.size()));
}

// nparam is the number of initial values. k is written only for component models, not the group
// model. ginverse is written only when a known source is set.
json vmod_object(const STR_INFO& s, bool with_k) {
  json o;
  o["fun"] = s.fun;
  o["call"] = s.call;
  o["nparam"] = static_cast<uint64_t>(s.vparam.size());
  o["order"] = s.order;
  o["names"] = s.names;
  o["type"] = s.type;
  o["boundary"] = s.boundary;
  o["vparam"] = s.vparam;
  if (with_k) o["k"] = s.k;
  if (!s.known.source.empty()) o["ginverse"] = ginverse_object(s.known);
  return o;
}

// One model per factor. A facv constructor names the function itself; otherwise the factor's
// variance model does. Without a G entry the initial values come from vars[[varsname]] with
// capital keys. With one, the entry is tried under the factor name, then under "and(name)". A note
// is printed when neither is found, unless the function takes no initial values of its own.
void one_vmod(SEXP vars, SEXP g_entry, const std::vector<FAC_INFO>& factors, std::vector<STR_INFO>& svm,
              STR_INFO& sgvm, Known& known) {
  if (g_entry != R_NilValue) group_model(g_entry, sgvm);
  for (const auto& f : factors) {
    STR_INFO s;
    s.fun = f.constructor == "facv" ? f.constructor : f.var_model;
    s.call = f.varsname;
    if (is_known_fun(s.fun)) {
      known.getVmAttr(f.name, s.known);
    } else {
      s.known.source.clear();
    }
    // An at() factor always has order 1; any other has its number of levels.
    s.order = f.constructor == "at" ? 1 : f.flev;
    if (g_entry == R_NilValue) {
      get_init(elem(vars, f.varsname), s, "Initial");
    } else if (!get_init(elem(g_entry, f.name), s, "initial") &&
               !get_init(elem(g_entry, "and(" + f.name + ")"), s, "initial") && !takes_no_initial(s.fun)) {
      console("Initial values list component not found for " + f.name + "\n");
    }
    s.argv = f.argv;
    s.k = k_attribute(elem(elem(vars, f.varsname), "Fun"));
    svm.push_back(std::move(s));
  }
}

// One model per element of `components`; anything that is not a list gives none. The order of each
// is the length of its Lvls.
void str_vmod(SEXP components, SEXP g_entry, std::vector<STR_INFO>& svm, STR_INFO& sgvm, Known& known) {
  if (g_entry == R_NilValue) throw RError("G.Param is NULL for str()\n");
  group_model(g_entry, sgvm);
  const R_xlen_t n = TYPEOF(components) == VECSXP ? Rf_xlength(components) : 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP c = VECTOR_ELT(components, i);
    STR_INFO s;
    const std::string name = first_text(elem(c, "FacNam"), "FacNam of a str() component");
    s.fun = first_text(elem(c, "Fun"), "Fun of " + name);
    s.call = first_text(elem(c, "Call"), "Call of " + name);
    if (is_known_fun(s.fun)) {
      known.getVmAttr(name, s.known);
    } else {
      s.known.source.clear();
    }
    SEXP lv = elem(c, "Lvls");
    if (lv == R_NilValue) throw RError(missing_message("Lvls of " + name));
    s.order = static_cast<int32_t>(Rf_xlength(lv));
    get_init(elem(g_entry, name), s, "initial");
    // Appended, so argument texts already in s.argv would stay in front.
    for (auto& a : texts(elem(c, "Argv"))) s.argv.push_back(a);
    s.k = k_attribute(elem(c, "Fun"));
    svm.push_back(std::move(s));
  }
}

// A random_lm attribute, when present, supplies Vars and Terms.obj, but the str() components are
// always looked up in terms$Vars. ycol is 0 when there are labels and -1 when there are none.
void Formula::zl_formula(SEXP terms, SEXP g_list, Known& known, DATA& data, MBF& /*mbf*/, int32_t debug) {
  SEXP rl = attr(terms, "random_lm");
  SEXP V = rl != R_NilValue ? elem(rl, "Vars") : elem(terms, "Vars");
  SEXP T = rl != R_NilValue ? elem(rl, "Terms.obj") : elem(terms, "Terms.obj");
  const std::vector<std::string> labels = texts(attr(T, "term.labels"));
  SEXP C = elem(terms, "Vars");

  if (!labels.empty()) record["ycol"] = json::array({0});
  // One group name per label; an empty name marks a term outside any str() group.
  const std::vector<std::string> groups = labels.empty() ? std::vector<std::string>{} : texts(attr(T, "str.group"));
  if (groups.size() < labels.size()) throw RError(missing_message("str.group"));

  // Pointers by where they stand in the record, put in the engine's walk order at the end.
  MatrixPlacement placement;
  StructureGroups structures;

  // G-list entries the terms used; one that no term uses describes a term left out of the model.
  std::set<std::string> used;
  std::string prev;
  int32_t n_svm = 0;
  SEXP components = R_NilValue;
  // components and n_svm carry over from label to label. Each grouped label looks its group up
  // again by FacNam, and the last match wins if several match.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    const std::string& group = groups[i];
    if (!group.empty()) {
      components = R_NilValue;
      bool found = false;
      const R_xlen_t nc = TYPEOF(C) == VECSXP ? Rf_xlength(C) : 0;
      for (R_xlen_t j = 0; j < nc && !found; ++j) {
        SEXP c = VECTOR_ELT(C, j);
        SEXP fn = elem(c, "FacNam");
        if (TYPEOF(fn) == STRSXP && Rf_xlength(fn) > 0 && first_text(fn, "FacNam") == group) {
          found = true;
          components = elem(c, "Call");
        }
      }
      if (!found || components == R_NilValue)
        throw RError("Cannot find Var$Call component for group " + group + "\n");
      // For a group, n_svm counts its Call components; for an ungrouped term it is set to its
      // factor count below.
      n_svm = static_cast<int32_t>(Rf_xlength(components));
    }
    std::string at_name;
    for (const auto& item : expandAt(V, label, at_name)) {
      const TermParts tp = term_parts(V, label, item, at_name, data);
      const int32_t nf = static_cast<int32_t>(tp.infos.size());
      if (group.empty()) n_svm = nf;
      std::vector<STR_INFO> svm;
      STR_INFO sgvm;
      bool fresh = true;
      bool own_entry = false;  // a term outside the groups with a G-list entry of its own
      // Components are read only when the group differs from the last one built. A following label
      // of the same group has fresh false, so the group's models are written once for each run of
      // adjacent labels.
      if (!group.empty() && group != prev) {
        str_vmod(components, elem(g_list, group), svm, sgvm, known);
        used.insert(group);
        structures.components(group, svm, sgvm.order);
        for (const auto& c : svm) check_known_order(c, nullptr, data);
        prev = group;
      } else if (!group.empty()) {
        fresh = false;
      } else {
        // An ungrouped term's G entry is found by its term name; without one, one_vmod reads the
        // initial values from Vars.
        SEXP g_entry = elem(g_list, tp.name);
        one_vmod(V, g_entry, tp.infos, svm, sgvm, known);
        if (g_entry != R_NilValue) {
          used.insert(tp.name);
          check_group_size(tp.name, sgvm.order, tp.tlev);
          own_entry = true;
        }
        for (std::size_t j = 0; j < svm.size() && j < tp.infos.size(); ++j)
          check_known_order(svm[j], &tp.infos[j], data);
      }
      if (!group.empty()) {
        const bool plain =
            std::all_of(tp.infos.begin(), tp.infos.end(), [](const FAC_INFO& f) { return plain_levels(f); });
        structures.term(group, tp.name, tp.tlev, plain);
      }
      // Functions that take their variance from the group entry skip the start check, having no
      // starts of their own.
      for (const auto& c : svm) {
        const std::string where = group.empty() ? "random term " + tp.name : "structure group " + group;
        check_variance_function(c, where);
        if (!takes_no_initial(c.fun)) check_component_start(c, where);
      }
      if (own_entry) check_term_variance(tp.name, sgvm, svm);
      // The terms of a group nest under the group's key; an ungrouped term's entry holds itself
      // under its own name.
      const std::string key = group.empty() ? tp.name : group;
      json& g = record[key];
      g["n_svm"] = n_svm;
      if (fresh) {
        if (!sgvm.fun.empty()) g["sgvm"] = vmod_object(sgvm, false);
        // Cleared before filling, so the pointers match the svm objects with a ginverse, in their
        // order.
        std::vector<const double*>& kp = placement.known[key];
        kp.clear();
        for (const auto& s : svm) {
          if (!s.known.source.empty()) kp.push_back(s.known.data);
          g["svm"].push_back(vmod_object(s, true));
        }
      }
      json& t = g[tp.name];
      t["nfac"] = nf;
      t["tlev"] = tp.tlev;
      for (const auto& f : tp.infos) {
        json fo = factor_object(f, f.var_model);
        const auto& ms = known.marker_sources;
        // Only factors listed in marker_sources get marker effects, and each must report a
        // non-empty source.
        if (!ms.empty() && std::find(ms.begin(), ms.end(), f.name) != ms.end()) {
          mkr_struct m;
          const std::string src = known.getMkrAttr(f.name, m);
          if (src.empty()) throw RError("nrm unexpectedly empty in mkr_effects\n");
          fo["mkr_effects"] = {{"dims", m.dims}, {"nrm", src}, {"gscale", m.scale}, {"pev", m.pev}};
          // Keyed by record key, term and factor so the pointer can be put in the engine's order
          // later.
          placement.marker[MatrixPlacement::marker_key(key, tp.name, f.name)] = m.data;
        }
        t[f.name] = std::move(fo);
      }
    }
  }
  if (labels.empty()) record["ycol"] = json::array({-1});
  const R_xlen_t n_entries = TYPEOF(g_list) == VECSXP ? Rf_xlength(g_list) : 0;
  const std::vector<std::string> entry_names = names_of(g_list);
  // Fewer names than entries means some entry has no name.
  if (static_cast<R_xlen_t>(entry_names.size()) < n_entries ||
      std::any_of(entry_names.begin(), entry_names.end(), [](const std::string& t) { return t.empty(); }))
    throw RError("Every G list entry needs a name\n");
  // Every named entry must have been used by a grouped or ungrouped term.
  for (const auto& name : entry_names)
    if (used.count(name) == 0) throw RError("The G list entry " + name + " names no random term of the model\n");

  // Labels of one str() group that are not adjacent must not shift the engine's order.
  matrices = matrices_in_engine_order(record, placement);

  // Debug level 1 prints the record before the group checks can refuse it.
  if (debug == 1) print_record("Formula (random)", record);
  // Refused once the record is written, so that the debug print still shows it.
  structures.check();
}

}  // namespace lumexa::rside
