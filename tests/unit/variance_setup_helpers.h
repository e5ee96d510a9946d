// JSON builders for variance models, random groups and residuals in the shape the interface layer
// writes them, and a hand-made term table for tests that only need its random-term walk.
#ifndef LUMEXA_TESTS_UNIT_VARIANCE_SETUP_HELPERS_H
#define LUMEXA_TESTS_UNIT_VARIANCE_SETUP_HELPERS_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/setup/term_table.h"
#include "unit/setup_fixture.h"

namespace vsetup {

using json = nlohmann::ordered_json;

// One variance model ("special"). names/types/bounds/values run in parallel.
struct Vm {
  Vm(std::string f, std::string c, int o, std::vector<std::string> n = {}, std::vector<std::string> t = {},
     std::vector<std::string> b = {}, std::vector<double> v = {}, int kk = 0, json g = json())
      : fun(std::move(f)), call(std::move(c)), order(o), names(std::move(n)), types(std::move(t)), bounds(std::move(b)),
        values(std::move(v)), k(kk), ginverse(std::move(g)) {}
  std::string fun;
  std::string call;
  int order = 1;
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::string> bounds;
  std::vector<double> values;
  int k = 0;
  json ginverse;  // for "vm"/"kel"
};

inline json vm_json(const Vm& v) {
  json o;
  o["fun"] = v.fun;
  o["call"] = v.call.empty() ? v.fun : v.call;
  o["nparam"] = static_cast<int>(v.names.size());
  o["order"] = v.order;
  o["names"] = v.names;
  o["type"] = v.types;
  o["boundary"] = v.bounds;
  o["vparam"] = v.values;
  o["k"] = v.k;
  if (!v.ginverse.is_null()) o["ginverse"] = v.ginverse;
  return o;
}

// A scaled variance model with one parameter.
inline Vm idv(const std::string& name, double value, const std::string& bound = "P") {
  return Vm{"idv", "idv(" + name + ")", 1, {name}, {"V"}, {bound}, {value}};
}
inline Vm id(const std::string& on, int order) { return Vm{"id", "id(" + on + ")", order, {}, {}, {}, {}}; }

// A random group: its own model, its component models, and one single-factor term per name.
struct Group {
  std::string name;
  Vm sgvm;
  std::vector<Vm> svm;
  std::vector<std::pair<std::string, int>> terms;  // term name, levels
};

inline json random_json(const std::vector<Group>& groups) {
  json j;
  j["ycol"] = std::vector<int>{0};
  for (const Group& g : groups) {
    json o;
    o["n_svm"] = static_cast<int>(g.svm.size());
    o["sgvm"] = vm_json(g.sgvm);
    o["svm"] = json::array();
    for (const Vm& v : g.svm) o["svm"].push_back(vm_json(v));
    for (const auto& t : g.terms) {
      setup_test::Fac f;
      f.name = t.first;
      f.flev = t.second;
      f.dlev = t.second;
      o[t.first] = setup_test::term_json({f});
    }
    j[g.name] = o;
  }
  return j;
}

struct Dim {
  std::string name;
  int levels;
  Vm dvm;
};
struct Section {
  std::string name;
  int size;
  Vm rvm;
  std::vector<Dim> dims;
};

inline json residual_json(const std::vector<Section>& sections, int nested = 0, const json& glm = json(),
                          const std::string& cf = "") {
  json j;
  j["cf"] = cf;
  j["nested"] = nested;
  for (const Section& s : sections) {
    json o;
    o["s_size"] = s.size;
    o["rvm"] = vm_json(s.rvm);
    for (const Dim& d : s.dims) {
      json dj;
      dj["basename"] = d.name;
      dj["flev"] = d.levels;
      dj["dlev"] = d.levels;
      dj["dcol"] = 1;
      dj["dvm"] = vm_json(d.dvm);
      o[d.name] = dj;
    }
    j[s.name] = o;
  }
  if (!glm.is_null()) j["glm"] = glm;
  return j;
}

// The common iid residual of n units.
inline Section iid_units(int n, double sigma = 1.0, const std::string& bound = "P") {
  return Section{"units", n, idv("units!R", sigma, bound), {Dim{"units", n, id("units", n)}}};
}

inline json model_json(const std::string& wt_col = "", const json& vcc = json(), const json& vcm = json()) {
  json m;
  m["mvar_method"] = "";
  m["thr_levels"] = 0;
  m["wt_col"] = wt_col;
  m["offset_col"] = "";
  m["vcc"] = vcc.is_null() ? json{{"rownames", json::array()}, {"colnames", json::array()}, {"values", json::array()}} : vcc;
  m["vcm"] = vcm.is_null() ? json{{"rownames", json::array()}, {"colnames", json::array()}, {"values", json::array()}} : vcm;
  return m;
}

// One ordered entry of a hand-made term table.
struct Entry {
  int kind;          // inter(1): a level count, or a kind code
  int type;          // term_type: 1 fixed, 2 random
  std::string strucname;
  int hidden = 0;
};

// A term table whose equation order is the entries in the given order.
inline void hand_table(inter_arrays::inter_s& t, const std::vector<Entry>& entries) {
  const int n = static_cast<int>(entries.size());
  t.nfact = t.nfactp = n;
  t.inter.allocate(4, n, 0);
  t.flevel.allocate(1, n, 0);
  t.nlev.allocate(1, n, 1);
  t.hidden.allocate(1, n, 0);
  t.term_type.allocate(1, n, 0);
  t.neword.allocate(1, n, 0);
  t.submds.allocate(1, n, 0);
  t.plusnn.allocate(1, n, 0);
  std::vector<std::string> names;
  for (int i = 1; i <= n; ++i) {
    const Entry& e = entries[static_cast<std::size_t>(i - 1)];
    t.inter(1, i) = e.kind;
    t.flevel(i) = e.kind > 0 ? e.kind : 1;
    t.term_type(i) = e.type;
    t.neword(i) = i;
    t.submds(i) = e.hidden;
    t.hidden(i) = e.hidden;
    names.push_back(e.strucname);
  }
  lumexa::assign_text_vector(t.strucname, names);
  lumexa::assign_text_vector(t.facnam, names);
}

}  // namespace vsetup

#endif
