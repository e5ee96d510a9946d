/*
 * Lists the known and marker-effect matrix pointers of a random formula record in the order the
 * engine takes them, walking the ordered record group by group. MatrixPlacement supplies the
 * pointers: known matrices by group name, marker matrices by a key that marker_key builds from
 * group, term and factor.
 */
#include "interface/matrix_order.h"

namespace lumexa::rside {

std::string MatrixPlacement::marker_key(const std::string& group, const std::string& term, const std::string& factor) {
  // The 0x1f separator keeps keys apart: ("a","bc","d") and ("ab","c","d") would both join to
  // "abcd" without it.
  return group + '\x1f' + term + '\x1f' + factor;
}

std::vector<const double*> matrices_in_engine_order(const nlohmann::ordered_json& record,
                                                    const MatrixPlacement& placement) {
  std::vector<const double*> out;
  if (!record.is_object()) return out;
  for (const auto& [gkey, g] : record.items()) {
    // The engine skips a group without variance models.
    if (gkey == "ycol" || !g.is_object() || g.value("n_svm", 0) == 0) continue;
    const auto kp = placement.known.find(gkey);
    // A group with no entry in known adds no known matrix, but its marker matrices still follow.
    if (kp != placement.known.end()) out.insert(out.end(), kp->second.begin(), kp->second.end());
    for (const auto& [tkey, t] : g.items()) {
      if (tkey == "n_svm" || tkey == "sgvm" || tkey == "svm" || !t.is_object()) continue;
      for (const auto& [fkey, f] : t.items()) {
        if (!f.is_object() || !f.contains("mkr_effects")) continue;
        const std::string vm = f.value("var_model", "");
        if (vm != "vm" && vm != "kel") continue;  // the engine reads no marker matrix for it
        const auto mp = placement.marker.find(MatrixPlacement::marker_key(gkey, tkey, fkey));
        if (mp != placement.marker.end()) out.push_back(mp->second);
      }
    }
  }
  return out;
}

}  // namespace lumexa::rside
