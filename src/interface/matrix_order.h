// The order in which the engine takes the known and marker-effect matrices of a random formula
// record. Plain C++.
#ifndef LUMEXA_INTERFACE_MATRIX_ORDER_H
#define LUMEXA_INTERFACE_MATRIX_ORDER_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumexa::rside {

// Where each matrix stands in the record: per group the known matrices of its "svm" entries in
// order, per (group, term, factor) a marker-effect matrix.
struct MatrixPlacement {
  std::map<std::string, std::vector<const double*>> known;
  std::map<std::string, const double*> marker;
  static std::string marker_key(const std::string& group, const std::string& term, const std::string& factor);
};

// Group by group in record order: the group's known matrices, then the marker matrices of its
// factors in term and factor order, for the factors the engine reads them for ("vm" or "kel").
std::vector<const double*> matrices_in_engine_order(const nlohmann::ordered_json& record,
                                                    const MatrixPlacement& placement);

}  // namespace lumexa::rside

#endif
