#include <limits>
#include <set>

#include "interface/formula_labels.h"
#include "interface/formula_terms.h"
#include "interface/records.h"
#include "engine/setup/codes.h"

namespace lumexa::rside {

namespace {

void factor_info_levels(SEXP entry, const std::string& key, DATA& data, FAC_INFO& f) {
  SEXP codes = attr(elem(entry, "Lvls"), "ilevels");
  if (!has_values(codes)) throw RError("Internal error: was expecting a " + key + " attribute with some data\n");
  const std::vector<double> v = reals(codes, "ilevels");
  f.uid = static_cast<int32_t>(v.size());
  data.extra_data.insert(data.extra_data.end(), v.begin(), v.end());
}

std::string first_argument(const FAC_INFO& f) {
  if (f.argv.empty()) throw RError(missing_message("Argv of " + f.name));
  return f.argv[0];
}

// The first text of an element that may be a character vector or a list whose first element is
// one (or a list holding "Obj").
std::string first_obj_text(SEXP obj, const std::string& what) {
  if (TYPEOF(obj) != VECSXP) return first_text(obj, what);
  SEXP first = ielem(obj, 0);
  if (TYPEOF(first) == VECSXP) return first_text(elem(first, "Obj"), what);
  return first_text(first, what);
}

// Whether the engine reads the factor's data column as codes 1..flev: a plain factor or one under a
// variance model of its own (a single level is a covariate, unless its column is an R factor).
// Constructors that read values, and the metric models, whose columns hold coordinates, are left
// alone.
bool codes_levels(const FAC_INFO& f, const DATA& data) {
  if (f.flev < 2 && !(f.flev >= 0 && data.is_factor(f.basename))) return false;
  static const char* const kValueReaders[] = {"at",  "con", "pow", "ma",  "spl", "dev", "pol", "leg", "grp",
                                              "fa",  "facv", "sfa", "rr", "xfa", "mbf", "C",   "uni", "sbs",
                                              "gpf", "ide", "own", "xpr", "and", "lin", "mv",  "trait"};
  for (const char* c : kValueReaders)
    if (f.constructor == c) return false;
  if (whichp2d(f.var_model) || whichp1d(f.var_model)) return false;
  return f.constructor == "id" || f.constructor == "vm" || f.constructor == f.var_model;
}

// The factor-analytic forms that carry their k factors as levels after the levels of their data:
// fa(env, k), rr(env, k) and xfa(env, k) list k more levels than their column has codes. The count
// of levels proper (all levels when the call does not give k), or -1 for other factors.
int32_t levels_before_factors(const FAC_INFO& f) {
  const std::string& c = f.constructor;
  if (c != "fa" && c != "rr" && c != "xfa") return -1;
  if (f.argv.size() < 2) return f.flev;
  const std::string& k = f.argv[1];
  if (k.empty() || k.size() > 9 || k.find_first_not_of("0123456789") != std::string::npos) return f.flev;
  const int32_t factors = std::stoi(k);
  return factors >= 1 && factors < f.flev ? f.flev - factors : f.flev;
}

// Two equations under one level label would be fitted as two levels, one of them without records.
void check_distinct_levels(SEXP levels, const std::string& name) {
  if (TYPEOF(levels) != STRSXP) return;
  std::set<std::string> seen;
  for (const auto& t : texts(levels))
    if (!seen.insert(t).second) throw RError("The levels of " + name + " repeat the level " + t + "\n");
}

}  // namespace

FAC_INFO factor_info(SEXP vars, const std::string& name, DATA& data, const std::string& at_name) {
  FAC_INFO f;
  if (name == "(Intercept)") {
    f.name = f.varsname = f.basename = f.constructor = f.call = name;
    f.var_model = "id";
    f.flev = 1;
    f.dlev = 0;
    f.dcol = -1;
    return f;
  }
  SEXP k = elem(vars, name);
  if (k == R_NilValue) k = elem(vars, at_name);
  if (k == R_NilValue) throw RError("Neither " + name + " nor " + at_name + " found in Vars list\n");

  const std::string fun = first_text(elem(k, "Fun"), "Fun of " + name);
  std::string obj;
  SEXP o = elem(k, "Obj");
  if (fun != "and" || TYPEOF(o) != VECSXP) {
    obj = first_text(o, "Obj of " + name);
  } else {
    std::vector<std::string> parts;
    for (R_xlen_t i = 0; i < Rf_xlength(o); ++i) {
      SEXP el = VECTOR_ELT(o, i);
      parts.push_back(TYPEOF(el) == VECSXP ? first_text(elem(el, "Obj"), "Obj of " + name)
                                           : first_text(el, "Obj of " + name));
    }
    obj = implode(parts, ",");
  }
  f.var_model = first_text(elem(k, "FunGroup"), "FunGroup of " + name);

  if (fun == "at") {
    const std::vector<std::string> facnam = texts(elem(k, "FacNam"));
    const std::vector<int32_t> atl = ints(elem(k, "AtLvls"), "AtLvls of " + at_name);
    std::size_t pos = 0;
    while (pos < facnam.size() && facnam[pos] != name) ++pos;
    if (pos >= facnam.size() || pos >= atl.size())
      throw RError("The at() level " + name + " has no entry in AtLvls\n");
    f.flev = atl[pos];
    f.name = name;
    f.varsname = at_name;
    f.call = name;
  } else {
    f.name = first_text(elem(k, "FacNam"), "FacNam of " + name);
    f.varsname = name;
    f.call = first_text(elem(k, "Call"), "Call of " + name);
    f.flev = static_cast<int32_t>(Rf_xlength(elem(k, "Lvls")));
  }
  f.basename = obj;
  f.constructor = fun;
  f.argv = texts(elem(k, "Argv"));
  f.uid = 0;
  f.edta_pos = 0;

  if (fun == "xpr" || fun == "own") {
    f.dcol = -1;
    f.dlev = f.flev;
  } else if (fun == "grp") {
    f.dcol = data.colIndex(first_argument(f), 1);
    f.dlev = f.flev;
  } else if (fun == "mbf") {
    f.dcol = data.colIndex(first_argument(f), 1);
    f.dlev = f.flev;
    f.basename = first_argument(f);
  } else if (fun == "uni") {
    f.dcol = data.colIndex(first_argument(f), 1) - 1;
    f.dlev = f.flev;
    f.uid = first_int(elem(k, "uid"), "uid of " + name);
  } else if (fun == "sbs" || fun == "gpf") {
    f.dcol = data.colIndex(first_argument(f), 1);
    f.dlev = f.flev;
    f.basename = first_argument(f);
    f.edta_pos = static_cast<int32_t>(data.extra_data.size()) + 1;
    factor_info_levels(k, fun == "sbs" ? "Subset" : "Combine", data, f);
  } else if (fun == "vm" && f.call.find("grp(") != std::string::npos) {
    f.dcol = data.colIndex(first_argument(f), 1);
    f.dlev = f.flev;
  } else {
    f.dcol = data.colIndex(f.basename, 1);
    f.dlev = data.uniqueCount(f.basename);
    if (codes_levels(f, data)) {
      data.check_codes(f.basename, f.flev, f.name);
      check_distinct_levels(elem(k, "Lvls"), f.name);
    } else if (const int32_t proper = levels_before_factors(f); proper > 0) {
      // A code past the levels proper would be read as one of the factors.
      data.check_codes(f.basename, proper, f.name);
    }
  }
  return f;
}

std::vector<std::string> expandAt(SEXP vars, std::string label, std::string& at_name) {
  at_name.clear();
  std::vector<std::string> parts = is_call(label) ? std::vector<std::string>{label} : str_split(label, ":", true, true);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    SEXP entry = elem(vars, parts[p]);
    // A part without an entry is no at() factor; factor_info reports it if it is needed.
    if (entry == R_NilValue || !has_values(elem(entry, "Fun"))) continue;
    if (first_text(elem(entry, "Fun"), "Fun of " + parts[p]) != "at") continue;
    at_name = parts[p];
    std::vector<std::string> out;
    for (const auto& level : texts(elem(entry, "FacNam"))) {
      std::vector<std::string> q = parts;
      q[p] = level;
      out.push_back(implode(q, ":"));
    }
    return out;
  }
  return {label};
}

int32_t is_and(SEXP vars, const std::string& name) {
  SEXP entry = elem(vars, name);
  if (entry == R_NilValue) return 0;
  return first_text(elem(entry, "Fun"), "Fun of " + name) == "and" ? 1 : 0;
}

TermParts term_parts(SEXP vars, const std::string& label, const std::string& item, const std::string& at_name,
                     DATA& data) {
  TermParts t;
  std::vector<std::string> factors;
  if (is_call(item)) {
    factors = {item};
  } else if (is_and(vars, item)) {
    factors = str_split(first_obj_text(elem(elem(vars, item), "Obj"), "Obj of " + item), ":", true, true);
  } else {
    factors = str_split(item, ":", true, true);
  }
  int64_t tlev = 1;
  std::vector<std::string> fnames;
  for (const auto& name : factors) {
    t.infos.push_back(factor_info(vars, name, data, at_name));
    const FAC_INFO& f = t.infos.back();
    if (f.constructor != "at") tlev *= f.flev;
    if (tlev > std::numeric_limits<int32_t>::max() || tlev < std::numeric_limits<int32_t>::min())
      throw RError("The term " + label + " has too many levels\n");
    SEXP entry = elem(vars, name);
    fnames.push_back(entry == R_NilValue ? name : first_text(elem(entry, "FacNam"), "FacNam of " + name));
  }
  t.tlev = static_cast<int32_t>(tlev);
  t.name = is_and(vars, item) ? label : implode(fnames, ":");
  return t;
}

json factor_object(const FAC_INFO& f, const std::string& var_model) {
  json o;
  o["varsname"] = f.varsname;
  o["basename"] = f.basename;
  o["call"] = f.call;
  o["constructor"] = f.constructor;
  o["var_model"] = var_model;
  o["flev"] = f.flev;
  o["dlev"] = f.dlev;
  o["dcol"] = f.dcol;
  o["avec"] = f.argv;
  if (f.edta_pos > 0) o["edta_pos"] = f.edta_pos;
  o["uid"] = f.uid;
  return o;
}

namespace {

// A term of one factor that the formula does not name (the intercept, the missing-value term):
// its entry as the term labels' entries read.
void single_factor_term(json& record, const std::string& name, const char* constructor, int32_t levels) {
  json& g = record[name];
  g["n_svm"] = 0;
  json& t = g[name];
  t["nfac"] = 1;
  t["tlev"] = levels;
  json& f = t[name];
  f["varsname"] = name;
  f["basename"] = name;
  f["call"] = name;
  f["constructor"] = constructor;
  f["var_model"] = "id";
  f["flev"] = levels;
  f["dlev"] = levels;
  f["dcol"] = 0;
  f["avec"] = json::array({name});
  f["uid"] = 0;
}

}  // namespace

void Formula::zl_formula(SEXP terms, DATA& data, MBF& /*mbf*/, int32_t debug, SEXP data_frame) {
  SEXP T = elem(terms, "Terms.obj");
  const std::vector<std::string> labels = texts(attr(T, "term.labels"));
  SEXP resp = attr(T, "response");
  const int32_t response = has_values(resp) ? first_int(resp, "response") : 0;

  if (response != 0) {
    // Each name is a trait of its own: a repeated name would size every trait-wise table by the
    // length of the list, not by the columns it names.
    const std::vector<std::string> names = DATA::response_names(data_frame);
    std::set<std::string> seen;
    for (const auto& name : names)
      if (!seen.insert(name).second) throw RError("The response " + name + " is named more than once\n");
    record["ycol"] = data.response_col(data_frame, 1);
    for (const auto& name : names) data.check_response(name);
  } else {
    record["ycol"] = json::array({labels.empty() ? -1 : 0});
  }

  SEXP icpt = attr(T, "intercept");
  if (response != 0 && !DATA::is_multivariate(data_frame) && has_values(icpt) && first_int(icpt, "intercept") != 0) {
    single_factor_term(record, "(Intercept)", "id", 1);
  }

  SEXP V = elem(terms, "Vars");
  for (const auto& label : labels) {
    std::string at_name;
    for (const auto& item : expandAt(V, label, at_name)) {
      const TermParts tp = term_parts(V, label, item, at_name, data);
      json& g = record[tp.name];
      g["n_svm"] = 0;
      json& t = g[tp.name];
      t["nfac"] = static_cast<int32_t>(tp.infos.size());
      t["tlev"] = tp.tlev;
      for (const auto& f : tp.infos) t[f.name] = factor_object(f, "id");
    }
  }

  if (debug == 1) print_record("Formula", record);
}

// A record of one trait whose response is missing stays in the model, its residual section
// included: the sparse term "mv" gives each such record an equation of its own (coefficient -1),
// which takes the record's place in the sums, so the fit is that of the records with a response.
// Fits of several traits leave missing traits to their patterns.
void Formula::add_missing_values(const DATA& data, SEXP data_frame) {
  mv_records.clear();
  if (DATA::is_multivariate(data_frame)) return;
  const std::vector<std::string> names = DATA::response_names(data_frame);
  if (names.size() != 1) return;
  std::vector<int32_t> records = data.missing_records(names[0]);
  if (records.empty()) return;
  if (record.contains("mv")) throw RError("The sparse term mv is the engine's own: name the term otherwise\n");
  const auto count = static_cast<int32_t>(records.size());
  single_factor_term(record, "mv", "mv", count);
  // A sparse formula without terms says so with -1.
  record["ycol"] = json::array({0});
  mv_records = std::move(records);
}

json Formula::labels() const { return labels(std::vector<int32_t>{}); }

json Formula::labels(std::vector<int32_t> pairs) const {
  try {
    return formula_labels(record, pairs);
  } catch (const json::exception& e) {
    throw RError(std::string(e.what()) + "\n");
  }
}

std::vector<std::string> Formula::t_names() const {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  for (const auto& [key, value] : record.items())
    if (key != "ycol") out.push_back(key);
  return out;
}

}  // namespace lumexa::rside
