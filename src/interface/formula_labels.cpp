/*
 * Walks a formula record's groups, terms and factors in record order and builds term -> {varsname
 * -> level count}, replacing counts from the (replacement, expected) pairs until a factor's count
 * fails to match.
 */
#include "interface/formula_labels.h"

#include <string>

namespace lumexa::rside {

nlohmann::ordered_json formula_labels(const nlohmann::ordered_json& record, const std::vector<int32_t>& pairs) {
  nlohmann::ordered_json result;
  std::size_t t = 0;
  bool active = true;
  if (!record.is_object()) return result;
  for (const auto& [gkey, group] : record.items()) {
    if (gkey == "ycol" || !group.is_object()) continue;
    for (const auto& [tkey, term] : group.items()) {
      if (!(term.is_object() || term.is_array()) || tkey == "sgvm" || tkey == "svm") continue;
      for (const auto& [fkey, factor] : term.items()) {
        // Skips the term's scalar entries such as nfac and tlev.
        if (!(factor.is_object() || factor.is_array())) continue;
        const std::string v = factor.at("varsname").get<std::string>();
        int32_t n = factor.at("flev").get<int32_t>();
        if (active) {
          // A trailing unpaired entry is never used.
          if (t + 1 < pairs.size() && pairs[t + 1] == n) {
            // With pairs {4, 3}, a factor of 3 levels is listed with 4, and t moves to the next
            // pair.
            n = pairs[t];
            t += 2;
          } else {
            active = false;
          }
        }
        result[tkey][v] = n;
      }
    }
  }
  return result;
}

}  // namespace lumexa::rside
