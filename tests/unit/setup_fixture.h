// A fit bundle for the set-up tests, filled the way the interface layer fills one: every record
// is read from the JSON text the layer would write, through the engine's own readers.
#ifndef LUMEXA_TESTS_UNIT_SETUP_FIXTURE_H
#define LUMEXA_TESTS_UNIT_SETUP_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_data.h"
#include "engine/api/read_formula.h"
#include "engine/api/read_mbf.h"
#include "engine/api/read_model.h"
#include "engine/api/read_options.h"
#include "engine/api/read_residual.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace setup_test {

using json = nlohmann::ordered_json;

// One factor as the formula writers describe it. `name` is the factor's key in its term.
struct Fac {
  std::string name;
  std::string constructor = "id";
  std::string var_model = "id";
  int flev = 1;
  int dlev = 1;
  int dcol = -1;
  std::string basename;  // the name when empty
  std::string varsname;  // the name when empty
  std::vector<std::string> avec;
  int uid = 0;
  int edta_pos = 0;
};

inline json factor_json(const Fac& f) {
  json o;
  o["varsname"] = f.varsname.empty() ? f.name : f.varsname;
  o["basename"] = f.basename.empty() ? f.name : f.basename;
  o["call"] = f.name;
  o["constructor"] = f.constructor;
  o["var_model"] = f.var_model;
  o["flev"] = f.flev;
  o["dlev"] = f.dlev;
  o["dcol"] = f.dcol;
  o["avec"] = f.avec;
  if (f.edta_pos > 0) o["edta_pos"] = f.edta_pos;
  o["uid"] = f.uid;
  return o;
}

inline json term_json(const std::vector<Fac>& factors) {
  json t;
  t["nfac"] = static_cast<int>(factors.size());
  long long tlev = 1;  // wide: fixtures may describe level counts beyond 32 bits on purpose
  for (const Fac& f : factors)
    if (f.constructor != "at") tlev *= f.flev;
  t["tlev"] = tlev;
  for (const Fac& f : factors) t[f.name] = factor_json(f);
  return t;
}

// A fixed or sparse formula: one group per term, named as the term.
class FixedFormula {
 public:
  // `ycol`: response columns (1-based); empty gives the single 0 of a formula without response.
  explicit FixedFormula(std::vector<int> ycol = {}, bool intercept = true) {
    j_["ycol"] = ycol.empty() ? std::vector<int>{0} : ycol;
    if (intercept)
      term("(Intercept)", {Fac{"(Intercept)", "id", "id", 1, 1, 0, "(Intercept)", "(Intercept)", {"(Intercept)"}}});
  }
  FixedFormula& term(const std::string& name, const std::vector<Fac>& factors) {
    j_[name]["n_svm"] = 0;
    j_[name][name] = term_json(factors);
    return *this;
  }
  // A term of several factors named by joining them, as the writer names it.
  FixedFormula& interaction(const std::vector<Fac>& factors) {
    std::string name;
    for (const Fac& f : factors) name += (name.empty() ? "" : ":") + f.name;
    return term(name, factors);
  }
  std::string text() const { return j_.dump(); }

 private:
  json j_;
};

// A random formula: groups with their variance models (n_svm, sgvm, svm) and terms.
class RandomFormula {
 public:
  RandomFormula() { j_["ycol"] = std::vector<int>{0}; }
  // A term that is its own group; one variance model per factor.
  RandomFormula& term(const std::string& name, const std::vector<Fac>& factors) {
    group(name, factors.size());
    for (const Fac& f : factors) j_[name]["svm"].push_back(model(f.var_model, f.name, f.flev));
    j_[name][name] = term_json(factors);
    return *this;
  }
  // A group of several terms (a str() group), given term by term.
  RandomFormula& group_term(const std::string& group_name, const std::string& term, const std::vector<Fac>& factors) {
    if (!j_.contains(group_name)) {
      group(group_name, 1);
      j_[group_name]["svm"].push_back(model("us", group_name, 2));
    }
    j_[group_name][term] = term_json(factors);
    return *this;
  }
  std::string text() const { return j_.dump(); }

 private:
  static json model(const std::string& fun, const std::string& call, int order) {
    json m;
    m["fun"] = fun;
    m["call"] = call;
    m["nparam"] = 0;
    m["order"] = order;
    m["names"] = json::array();
    m["type"] = json::array();
    m["boundary"] = json::array();
    m["vparam"] = json::array();
    m["k"] = 0;
    return m;
  }
  void group(const std::string& name, std::size_t nsvm) {
    j_[name]["n_svm"] = static_cast<int>(nsvm);
    json s = model("idv", "", 1);
    s.erase("k");
    j_[name]["sgvm"] = s;
    j_[name]["svm"] = json::array();
  }
  json j_;
};

// The records of one fit, owned here as the handles own them, bound into one bundle.
struct SetupFixture {
  std::unique_ptr<class_data::data> data = std::make_unique<class_data::data>();
  std::unique_ptr<class_mbf::mbf_s> mbf = std::make_unique<class_mbf::mbf_s>();
  std::unique_ptr<class_formula::formula> fixed = std::make_unique<class_formula::formula>();
  std::unique_ptr<class_formula::formula> random = std::make_unique<class_formula::formula>();
  std::unique_ptr<class_formula::formula> sparse = std::make_unique<class_formula::formula>();
  std::unique_ptr<class_residual::residual> residual = std::make_unique<class_residual::residual>();
  std::unique_ptr<options::control> control = std::make_unique<options::control>();
  std::unique_ptr<class_model::model> model = std::make_unique<class_model::model>();
  std::vector<double> values;  // the data frame, column by column
  reml_struct::reml_s r;

  SetupFixture() {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    r.ctx = &lumexa_test::context();
    r.data = data.get();
    r.mbf = mbf.get();
    r.fixed = fixed.get();
    r.random = random.get();
    r.sparse = sparse.get();
    r.residual = residual.get();
    r.control = control.get();
    r.mres = model.get();
    read_formula(*random, "{\"ycol\":[-1]}");
    read_formula(*sparse, "{\"ycol\":[-1]}");
  }

  // Columns given by name with their values (all of one length).
  void set_data(const std::vector<std::pair<std::string, std::vector<double>>>& columns, const json& points = json()) {
    json d;
    const std::size_t nrow = columns.empty() ? 0 : columns[0].second.size();
    d["nrow"] = static_cast<int>(nrow);
    d["ncol"] = static_cast<int>(columns.size());
    std::vector<std::string> names;
    values.clear();
    for (const auto& c : columns) {
      names.push_back(c.first);
      values.insert(values.end(), c.second.begin(), c.second.end());
    }
    d["v_names"] = names;
    d["mvi"] = -1e37;
    if (!points.is_null()) d["points"] = points;
    const std::string text = d.dump();
    fresh_data(*data, text.data(), static_cast<int64_t>(text.size()));
    lumexa_test::context().missing_value.stored_dpmv = data->mvi;  // as the fit driver hands it over
    data->dta = lumexa::View2<double>(values.data(), static_cast<int64_t>(nrow), static_cast<int64_t>(columns.size()));
  }
  void read_formula(class_formula::formula& f, const std::string& text) {
    fresh_formula(f, text.data(), *mbf, static_cast<int32_t>(text.size()));
  }
  void set_fixed(const FixedFormula& f) { read_formula(*fixed, f.text()); }
  void set_random(const RandomFormula& f) { read_formula(*random, f.text()); }
  void set_sparse(const FixedFormula& f) { read_formula(*sparse, f.text()); }
  void set_model(const json& m) {
    const std::string text = m.dump();
    fresh_model(*model, text.data(), static_cast<int32_t>(text.size()));
  }
  void set_options(const json& o) {
    const std::string text = o.dump();
    fresh_options(*control, text.data(), static_cast<int64_t>(text.size()));
  }
  void set_residual(const json& res) {
    const std::string text = res.dump();
    error_handler_type::error_handler err;
    fresh_residual(err, *residual, text.data(), static_cast<int32_t>(text.size()));
  }
  void set_mbf(const json& m) {
    const std::string text = m.dump();
    fresh_mbf(*mbf, text.data(), static_cast<int64_t>(text.size()));
  }
};

// The messages held in einfo, as "type|routine|text" lines, for assertions that read whole.
inline std::vector<std::string> messages() {
  std::vector<std::string> out;
  const auto& e = lumexa_test::context().einfo;
  for (int k = 1; k <= e.count; ++k)
    out.push_back(std::to_string(e.type(k)) + "|" + std::string(e.routine(k)) + "|" + std::string(e.text(k)));
  return out;
}

}  // namespace setup_test

#endif
