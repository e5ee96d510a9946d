/*
 * Checks the random and residual structures before the engine sees them: known-matrix orders
 * against factor levels and data, G-list sizes, structure-group spans, variance model names and
 * start values. Each check throws RError with the text R will show. StructureGroups collects
 * groups through components and term while labels are written, then check compares them in the
 * order the groups first appeared.
 */
#include "interface/variance_model_checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "engine/setup/codes.h"

namespace lumexa::rside {

namespace {

// The order of a known matrix as the engine reads it: the last row of its triplets, the rows of a
// square matrix, or the order whose packed triangle a vector holds; -1 when it gives none (the
// engine then reports the matrix itself).
int64_t known_order(const known_struct& k) {
  if (k.data == nullptr || k.dims[0] < 1) return -1;
  if (k.sparse == 1) {
    if (k.dims[1] < 1) return -1;
    // Read column-major, element dims[0]-1 ends the first column; only a whole number from 1 to
    // below 2e9 counts as an order.
    const double last = k.data[k.dims[0] - 1];
    return std::isfinite(last) && last == std::trunc(last) && last >= 1.0 && last < 2.0e9 ? static_cast<int64_t>(last)
                                                                                          : -1;
  }
  if (k.dims[1] != 0) return k.dims[0] == k.dims[1] ? k.dims[0] : -1;
  const auto h = static_cast<int64_t>(k.dims[0]);
  // A vector of length h holds the packed triangle of order m when m(m+1)/2 = h: h = 6 gives
  // sqrt(49) = 7, m = 3, accepted; h = 5 gives m = 2, and 3 is not 5, so -1.
  const auto m = static_cast<int64_t>(std::floor((std::sqrt(8.0 * static_cast<double>(h) + 1.0) - 1.0) / 2.0));
  return m * (m + 1) / 2 == h ? m : -1;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::size_t start_values(const STR_INFO& s) {
  return static_cast<std::size_t>(
      std::count_if(s.vparam.begin(), s.vparam.end(), [](double v) { return !R_IsNA(v); }));
}

int32_t model_code_of(const std::string& fun, bool residual) {
  std::array<int32_t, struc_entry::kLength> column{};
  // Preset so the result stays kNoModelCode unless tvkscode writes the model entry; kModel is a
  // 1-based position.
  column[struc_entry::kModel - 1] = kNoModelCode;
  tvkscode(fun, lumexa::View1<int32_t>(column.data(), struc_entry::kLength), residual);
  return column[struc_entry::kModel - 1];
}

void check_known_order(const STR_INFO& model, const FAC_INFO* factor, const DATA& data) {
  const int64_t order = known_order(model.known);
  // A matrix whose order cannot be read is left for the engine to report.
  if (order < 0) return;
  const std::string& source = model.known.source;
  const std::string& name = factor != nullptr ? factor->name : model.known.term;
  if (model.known.sparse != 1) {
    if (order != model.order)
      throw RError("Known matrix " + source + " of " + name + " has order " + std::to_string(order) + " but " + name +
                   " has " + plural(model.order, "level", "levels") + "\n");
    return;
  }
  // A sparse matrix at least as large as the term needs no data scan, and none can be made without
  // the factor's 1-based data column.
  if (order >= model.order || factor == nullptr || factor->dcol < 1 ||
      static_cast<std::size_t>(factor->dcol) > data.names.size())
    return;
  const std::vector<double> codes = data.colVector(data.names[static_cast<std::size_t>(factor->dcol) - 1]);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const double v = codes[r];
    // Missing codes and levels within the order pass, and the negated comparison also lets a NaN
    // pass; the first record beyond the order is reported by its 1-based number.
    if (v == data.missing_code || !(v > static_cast<double>(order))) continue;
    throw RError("Known matrix " + source + " of " + name + " has order " + std::to_string(order) + " but record " +
                 std::to_string(r + 1) + " holds level " + std::to_string(static_cast<int64_t>(v)) + " of " + name +
                 "; the matrix must cover every level of " + name + " in the data\n");
  }
}

bool plain_levels(const FAC_INFO& f) {
  const std::string& c = f.constructor;
  return c == "id" || c == "vm" || c == "at" || c == f.var_model;
}

void check_group_size(const std::string& name, int32_t size, int64_t levels, bool group) {
  if (size == NA_INTEGER || size < 1)
    throw RError("The size of G list entry " + name + " must be a count of at least 1\n");
  // `group` only picks the wording: a size of 4 against 6 levels is refused either way.
  if (size != levels)
    throw RError("G list entry " + name + " has size " + std::to_string(size) + " but its " +
                 (group ? "terms have " : "term has ") + std::to_string(levels) + " levels\n");
}

void StructureGroups::components(const std::string& group, const std::vector<STR_INFO>& svm, int32_t size) {
  // A group enters order_ on its first mention, so check reports in that order; a later call here
  // replaces size and components but keeps the terms already added.
  if (groups_.count(group) == 0) order_.push_back(group);
  Group& g = groups_[group];
  g.size = size;
  g.cells = 1;
  g.components.clear();
  for (const auto& c : svm) {
    // Cells are the product of the orders, with a negative order counted as 0, capped just past
    // INT32_MAX so the product cannot overflow: orders 2 and 3 give 6.
    g.cells = std::min<int64_t>(g.cells * std::max(c.order, 0), INT32_MAX + int64_t{1});
    g.components += (g.components.empty() ? "" : ", ") + c.call + " of order " + std::to_string(c.order);
  }
}

void StructureGroups::term(const std::string& group, const std::string& name, int64_t levels, bool plain) {
  if (groups_.count(group) == 0) order_.push_back(group);
  Group& g = groups_[group];
  g.terms.push_back(name);
  g.levels = std::min<int64_t>(g.levels + levels, INT32_MAX + int64_t{1});
  // One term that is not plain turns the span test off for its whole group.
  g.plain = g.plain && plain;
}

void StructureGroups::check() const {
  for (const auto& name : order_) {
    const Group& g = groups_.at(name);
    // A component whose level list is not that of its factor shows here: the engine would lay the
    // structure over equations of other terms, or past the last one.
    if (g.plain && g.cells != g.levels) {
      std::string terms;
      for (const auto& t : g.terms) terms += (terms.empty() ? "" : ", ") + t;
      throw RError("The components of structure group " + name + " (" + g.components + ") span " +
                   std::to_string(g.cells) + " levels but its terms (" + terms + ") have " + std::to_string(g.levels) +
                   "; each component must list the levels of its factor\n");
    }
    // A group that only ever got terms keeps size 0 and is refused here for having no valid size.
    check_group_size(name, g.size, g.cells, true);
  }
}

void check_variance_function(const STR_INFO& s, const std::string& where) {
  // Without parameters an unknown name is an identity to the engine, as the design functions are.
  if (s.vparam.empty() || s.fun == "kel") return;
  // A name with a model code passes; any other name is refused.
  if (model_code_of(s.fun, false) != kNoModelCode) return;
  throw RError("Variance model " + s.fun + " of " + s.call + " in " + where + " is not one the engine knows\n");
}

void check_component_start(const STR_INFO& s, const std::string& where) {
  if (start_values(s) >= 1) return;
  const int32_t code = model_code_of(s.fun, false);
  // Design functions (no model code) and identities carry no parameters of their own.
  if (code == kNoModelCode || code == model_code::kIdentity || code == model_code::kKnown) return;
  std::string text = where;
  // Capitalised to open the message: "random term A:B" becomes "Random term A:B: the component
  // ...".
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  throw RError(text + ": the component " + s.call + " has parameters but no initial values; give each of them a start "
               "value\n");
}

void check_term_variance(const std::string& name, const STR_INFO& sgvm, const std::vector<STR_INFO>& svm) {
  // A start value on the entry's own variance is enough; otherwise at least one non-id component
  // must have one.
  if (start_values(sgvm) >= 1) return;
  // An id component has no parameter: a start value given for it is not read.
  if (std::any_of(svm.begin(), svm.end(), [](const STR_INFO& c) { return c.fun != "id" && start_values(c) >= 1; }))
    return;
  throw RError("G list entry " + name + " needs a start value for the variance of its term: the initial of its " +
               sgvm.fun + " variance is NA and no component of the term has a variance with a start value\n");
}

}  // namespace lumexa::rside
