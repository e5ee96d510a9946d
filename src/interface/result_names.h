// The names of a fit's results: slot maps, fixed-width name texts, the missing-value mark and the
// coefficient labels. Plain C++: the R objects they come from are read by the callers.
#ifndef LUMEXA_INTERFACE_RESULT_NAMES_H
#define LUMEXA_INTERFACE_RESULT_NAMES_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumexa::rside {

using json = nlohmann::ordered_json;

// Result slot maps: name -> slot, ordered by name. The slot fixes the element's position in the
// result list (integer slot s at s, real slot s at 13 + s, text slot s at 36 + s, 0-based).
using FitMap = std::map<std::string, int32_t>;
FitMap dbl_fit_map();
FitMap int_fit_map();
FitMap str_fit_map();
// The name that has `slot`; empty when none has.
std::string fit_name(const FitMap& map, int32_t slot);

// Removes from `labels` every entry that occurs in `others`; the rest keep their order.
void remove_duplicated_labels(std::vector<std::string>& labels, const std::vector<std::string>& others);

// The engine's mark of a missing real result.
bool is_missing_marker(double v);

// `n` names of one common width from a NUL-terminated text, trailing white space removed (a name
// made only of white space keeps it).
std::vector<std::string> fixed_width_names(const char* text, int32_t n);

// Every combination of 0-based indices below `sizes`, the last index varying fastest.
std::vector<std::vector<int32_t>> cartesian(const std::vector<int32_t>& sizes);

// What the coefficient labels need of one element of a Vars list.
struct VarsFactor {
  bool found = false;
  std::string fun;
  std::vector<std::string> facnam;
  std::vector<std::string> lvls;
  std::vector<int32_t> at_lvls;
};
using VarsLookup = std::function<VarsFactor(const std::string& name)>;

// One label per coefficient, and one name and one count per term, for the terms of `labels` (the
// labels object of a formula record) in their order. A factor that Vars does not know throws
// std::runtime_error with the R error text.
void label_terms(const json& labels, const VarsLookup& vars, const std::string& distribution,
                 std::vector<std::string>& out_labels, std::vector<std::string>& out_terms,
                 std::vector<int32_t>& out_counts);

}  // namespace lumexa::rside

#endif
