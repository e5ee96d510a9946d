/*
 * Gives names to a fit's results: the slot maps of the result list, the splitting of a fixed-width
 * name text, the engine's missing-value mark and the coefficient labels of formula terms.
 * label_terms walks the terms of a labels object and asks a VarsLookup about each factor through
 * factor_label. label_term then writes one term name, one capped count and one label per level
 * combination, the last factor varying fastest as in cartesian. No state is kept between calls.
 */
#include "interface/result_names.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

namespace lumexa::rside {

// The 23 real slots, 0 to 22, take positions 13 to 35 of the result list, right after the 13
// integer slots and just before the text slots at 36.
FitMap dbl_fit_map() {
  return {{"loglik", 0},   {"sigma2", 1},       {"deviance", 2},
          {"det", 3},      {"vparameters", 4},  {"nextvp", 5},
          {"score", 6},    {"coefficients", 7}, {"vcoeff", 8},
          {"residuals", 9}, {"linear.predictors", 10}, {"yssqu", 11},
          {"hat", 12},     {"ai", 13},          {"appstvar", 14},
          {"aov", 15},     {"aodev", 16},       {"trace", 17},
          {"cfixed", 18},  {"design_val", 19},  {"aom", 20},
          {"csparse_val", 21}, {"wrkv_val", 22}};
}

FitMap int_fit_map() {
  return {{"ifault", 0},     {"converge", 1},   {"nedf", 2},
          {"nwv", 3},        {"nsing", 4},      {"noeff", 5},
          {"equations", 6},  {"design_col", 7}, {"design_row_offset", 8},
          {"rnd_flvl", 9},   {"csparse_id", 10}, {"wrkv_col", 11},
          {"wrkv_row", 12}};
}

FitMap str_fit_map() { return {{"vparameters.type", 0}, {"vparameters.con", 1}}; }

// A linear search over the map, so the cost grows with the map's size. With the unique slots of
// these maps, at most one name can match.
std::string fit_name(const FitMap& map, int32_t slot) {
  for (const auto& [name, s] : map)
    if (s == slot) return name;
  return {};
}

// Only entries found in `others` are dropped. Duplicates within `labels` itself stay, and
// remove_if keeps the survivors in their order.
void remove_duplicated_labels(std::vector<std::string>& labels, const std::vector<std::string>& others) {
  if (others.empty()) return;
  const std::set<std::string> drop(others.begin(), others.end());
  labels.erase(std::remove_if(labels.begin(), labels.end(), [&](const std::string& s) { return drop.count(s) > 0; }),
               labels.end());
}

// Relative distance from -1e-37 of at most 1e-15. For example -1e-37 gives 0 and is missing, while
// 0 gives 1 and +1e-37 gives 2, so neither is missing.
bool is_missing_marker(double v) { return std::fabs(v + 1e-37) / 1e-37 <= 1e-15; }

std::vector<std::string> fixed_width_names(const char* text, int32_t n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  const std::size_t len = text != nullptr ? std::strlen(text) : 0;
  // Integer division sets the width. With 25 characters and n = 3, each name is 8 wide and the
  // 25th character is never read. "AB  CD  " with n = 2 gives "AB" and "CD".
  const std::size_t w = len / static_cast<std::size_t>(n);
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    std::string s(text + static_cast<std::size_t>(i) * w, w);
    std::size_t end = s.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    if (end > 0) s.resize(end);
    out.push_back(std::move(s));
  }
  return out;
}

// Any size of 0 or less gives no combinations. Empty sizes give one empty combination, through the
// return after the first push. Sizes {2, 3} give {0,0}, {0,1}, {0,2}, {1,0}, {1,1}, {1,2}, and the
// loop ends when index 0 wraps.
std::vector<std::vector<int32_t>> cartesian(const std::vector<int32_t>& sizes) {
  std::vector<std::vector<int32_t>> out;
  for (int32_t s : sizes)
    if (s <= 0) return out;
  std::vector<int32_t> index(sizes.size(), 0);
  for (;;) {
    out.push_back(index);
    std::size_t k = sizes.size();
    while (k > 0) {
      --k;
      if (++index[k] < sizes[k]) break;
      index[k] = 0;
      if (k == 0) return out;
    }
    if (sizes.empty()) return out;
  }
}

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// One factor of the term being labelled. Kept per call: nothing survives a failed term.
struct FactorLabel {
  std::string label;
  std::string vars_key;
  int32_t count = 0;  // levels known to R
  int32_t size = 0;   // levels in the fit
  std::vector<std::string> levels;
};

// Booleans count as 1 or 0, and reals are truncated toward zero. Any other JSON type throws.
int64_t level_value(const std::string& key, const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  throw std::runtime_error("Internal Error: level count of " + key + " is not a number\n");
}

// The extra fit levels of a vm() factor are named by its relationship source.
std::string dummy_word(const std::string& label) {
  if (!starts_with(label, "vm(")) return "dummy";
  const std::size_t comma = label.find(',');
  if (comma == std::string::npos) return "dummy";
  std::size_t b = label.find_first_not_of(' ', comma + 1);
  if (b == std::string::npos) b = label.size();
  std::size_t e = label.find(',', b);
  if (e == std::string::npos) {
    // The source is the last argument: the call's closing parenthesis is no part of it.
    e = label.rfind(')');
    if (e == std::string::npos || e < b) e = label.size();
  }
  std::string word = label.substr(b, e - b);
  while (!word.empty() && word.back() == ' ') word.pop_back();
  return word;
}

// Four cases. A name unknown to Vars is accepted only as "(Intercept)". A multinomial trait has
// one level fewer than its R levels. An at() factor takes the facnam whose at level equals v, and
// the last match wins. Any other factor takes its first facnam, counts its R levels and uses v,
// clamped to 0..INT32_MAX, as its fit size.
FactorLabel factor_label(const std::string& f, int64_t v, const VarsLookup& vars, const std::string& distribution) {
  FactorLabel out;
  const VarsFactor element = vars(f);
  if (!element.found) {
    if (f != "(Intercept)") throw std::runtime_error(f + " not found in model.terms\n");
    out.label = out.vars_key = "(Intercept)";
    out.count = out.size = 1;
    return out;
  }
  if (f == "trait" && distribution == "multinomial") {
    out.label = out.vars_key = "trait";
    out.levels = element.lvls;
    out.count = out.size = static_cast<int32_t>(out.levels.size()) - 1;
    return out;
  }
  const std::vector<std::string>& facnam = element.facnam;
  if (element.fun == "at") {
    const std::vector<int32_t>& at_levels = element.at_lvls;
    std::size_t found = at_levels.size();
    for (std::size_t j = 0; j < at_levels.size() && j < facnam.size(); ++j)
      if (at_levels[j] == v) found = j;
    if (found >= at_levels.size() || found >= facnam.size())
      throw std::runtime_error("Internal Error: at value not found\n");
    out.label = out.vars_key = facnam[found];
    out.count = out.size = 1;
    return out;
  }
  if (facnam.empty()) throw std::runtime_error("Element FacNam of " + f + " is missing or empty\n");
  out.label = facnam[0];
  out.vars_key = f;
  out.levels = element.lvls;
  out.count = static_cast<int32_t>(out.levels.size());
  out.size = v > INT32_MAX ? INT32_MAX : v < 0 ? 0 : static_cast<int32_t>(v);
  return out;
}

void label_term(const std::vector<FactorLabel>& factors, std::vector<std::string>& out_labels,
                std::vector<std::string>& out_terms, std::vector<int32_t>& out_counts) {
  std::vector<std::string> parts;
  std::vector<int32_t> sizes;
  std::vector<std::string> dummy;
  for (const auto& f : factors) {
    parts.push_back(f.label);
    sizes.push_back(f.size);
    dummy.push_back(dummy_word(f.label));
  }
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) name += (i > 0 ? ":" : "") + parts[i];
  out_terms.push_back(std::move(name));
  // Enumerated in place, in the order of `cartesian`: a term may have millions of levels.
  int64_t total = 1;
  // A product that reaches INT32_MAX is held there. A factor of size 0 or less makes the term
  // empty: it still gets its name and a count of 0.
  for (int32_t s : sizes) total = s <= 0 ? 0 : std::min<int64_t>(total * s, INT32_MAX);
  out_counts.push_back(total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total));
  if (total == 0) return;
  std::vector<int32_t> index(sizes.size(), 0);
  for (int64_t n = 0; n < total; ++n) {
    std::string label;
    for (std::size_t i = 0; i < factors.size(); ++i) {
      const FactorLabel& f = factors[i];
      if (i > 0) label += ':';
      const int32_t level = index[i];
      // A factor with a single level adds its label alone. Levels past the R levels are numbered
      // from 1: with count 3 and size 5, levels 3 and 4 become label_ped_1 and label_ped_2.
      if (f.count == 1) {
        label += f.label;
      } else if (level < f.count && level < static_cast<int32_t>(f.levels.size())) {
        label += f.label + "_" + f.levels[static_cast<std::size_t>(level)];
      } else {
        label += f.label + "_" + dummy[i] + "_" + std::to_string(level - f.count + 1);
      }
    }
    out_labels.push_back(std::move(label));
    // Advances the indices the way cartesian does, without holding every combination at once.
    for (std::size_t k = sizes.size(); k > 0; --k) {
      if (++index[k - 1] < sizes[k - 1]) break;
      index[k - 1] = 0;
    }
  }
}

}  // namespace

// Keys starting with "and(" are skipped, both as terms and as factors, and so are terms whose
// value is neither a container nor a number. A number value makes the key itself the term's single
// factor. Each term kept adds one name and one count. A throw leaves the output of earlier terms
// in place.
void label_terms(const json& labels, const VarsLookup& vars, const std::string& distribution,
                 std::vector<std::string>& out_labels, std::vector<std::string>& out_terms,
                 std::vector<int32_t>& out_counts) {
  if (!labels.is_object()) return;
  for (const auto& term : labels.items()) {
    const std::string& key = term.key();
    if (starts_with(key, "and(")) continue;
    const json& value = term.value();
    std::vector<FactorLabel> factors;
    if (value.is_object() || value.is_array()) {
      for (const auto& factor : value.items()) {
        if (starts_with(factor.key(), "and(")) continue;
        factors.push_back(
            factor_label(factor.key(), level_value(factor.key(), factor.value()), vars, distribution));
      }
    } else if (value.is_number()) {
      factors.push_back(factor_label(key, level_value(key, value), vars, distribution));
    } else {
      continue;
    }
    label_term(factors, out_labels, out_terms, out_counts);
  }
}

}  // namespace lumexa::rside
