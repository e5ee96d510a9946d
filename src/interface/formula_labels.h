// The level counts of a formula record's factors by term, for the coefficient labels. Plain C++.
#ifndef LUMEXA_INTERFACE_FORMULA_LABELS_H
#define LUMEXA_INTERFACE_FORMULA_LABELS_H

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumexa::rside {

// term -> {varsname -> level count}. `pairs` holds (replacement, expected) pairs matched against
// the factors in record order; the first factor whose count differs ends all replacement.
// Throws nlohmann's type_error for a factor whose "varsname" or "flev" has the wrong type.
nlohmann::ordered_json formula_labels(const nlohmann::ordered_json& record, const std::vector<int32_t>& pairs);

}  // namespace lumexa::rside

#endif
