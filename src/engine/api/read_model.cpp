/*
 * Reads a model's inputs from JSON text by matching each top-level member, after right-trimming
 * its name, to a field. "vcc" and "vcm" are read as named matrices, "lterm" rebuilds the last
 * vector and "predict" rebuilds a single prediction request. Unknown members are ignored, and a
 * root that is not an object changes nothing. The helpers share one pattern: count an object's
 * members, allocate a 1-based vector of that size, read each member into its slot, then store the
 * members' keys as a fixed-width name array in the same order.
 */
#include "engine/api/read_model.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/api/json_reader.h"
#include "engine/model/arrays/alloc_utils.h"

namespace {

using json_reader::Node;

// Keys longer than this are cut before trimming, so no name array built here is wider than 1024.
constexpr std::size_t kMaxNameLen = 1024;

void read_vccm(Node n, v_model::vccm& v) {
  json_reader::read(n, "rownames", v.rownames);
  json_reader::read(n, "colnames", v.colnames);
  json_reader::read(n, "values", v.vcmat);
}

// Names of a JSON object's members, cut to 1024 characters and trimmed.
std::vector<std::string> member_names(Node obj) {
  std::vector<std::string> names;
  for (int32_t j = 1; j <= obj.size(); ++j) {
    const std::string key = obj.key(j);
    names.emplace_back(lumexa::trim_right(std::string_view(key).substr(0, kMaxNameLen)));
  }
  return names;
}

void make_names(lumexa::TextArray1& out, const std::vector<std::string>& names) {
  // The width is the longest name and the count is the number of names; for example, "x" and "yy"
  // give two entries of width 2.
  alloc_utils::qem_allocate_character_v_1d(static_cast<int32_t>(lumexa::longest(names)), out,
                                           static_cast<int32_t>(names.size()));
  for (std::size_t j = 0; j < names.size(); ++j) out(static_cast<int64_t>(j) + 1).assign(names[j]);
}

// A "levels" or "average" object: one vector of values per member, and the members' names.
void read_named_vectors(Node obj, predictions::rarr& values, lumexa::TextArray1& names) {
  // An array, number or absent member counts as no members, so values and names are left
  // untouched.
  const int32_t k = obj.is_object() ? obj.size() : 0;
  if (k < 1) return;
  values.elements.allocate(1, k);
  for (auto& e : values.elements) predictions::allocate_rvec_type(e);
  for (int32_t j = 1; j <= k; ++j) json_reader::read_value(obj.member(j), values.elements(j).vec);
  make_names(names, member_names(obj));
}

// "present" and "associate": the first two lists of an array of lists.
void read_two_lists(Node arr, lumexa::TextArray1& first, lumexa::TextArray1& second) {
  if (!arr.is_array()) return;
  if (arr.size() >= 1) json_reader::read_value(arr.member(1), first);
  if (arr.size() >= 2) json_reader::read_value(arr.member(2), second);
}

// Flags of the request are set by a value of 1 or more.
void read_flag(Node parent, const char* key, bool& flag) {
  int32_t v = 0;
  json_reader::read(parent, key, v);
  // v starts at 0, so an absent key gives false; for example, 0 gives false, while 1 or 2 give
  // true.
  flag = v >= 1;
}

void read_predict(Node pn, class_model::model& m) {
  // Earlier requests are released and exactly one fresh slot is allocated. n_prd stays 0 unless
  // "classify" has at least one entry, so a request without it leaves an allocated but unused
  // slot.
  m.n_prd = 0;
  for (auto& p : m.prd) predictions::deallocate_predict_type(p);
  m.prd.allocate(1, 1);
  predictions::predict& p = m.prd(1);
  predictions::allocate_predict_type(p);

  json_reader::read(pn, "classify", p.classify);
  // Without a classify list, nothing else in the request is read.
  if (p.classify.size() < 1) return;
  m.n_prd = 1;

  read_named_vectors(pn.at("levels"), p.levels, p.lvec_names);
  read_two_lists(pn.at("present"), p.present, p.presen2);
  json_reader::read(pn, "prwts", p.prwts);
  json_reader::read(pn, "ignore", p.ignore);
  json_reader::read(pn, "use", p.use);
  json_reader::read(pn, "except", p.except);
  json_reader::read(pn, "only", p.only);
  read_two_lists(pn.at("associate"), p.associate, p.associat2);
  read_named_vectors(pn.at("average"), p.av_vals, p.average);

  const Node dp = pn.at("design_points");
  const int32_t k = dp.is_object() ? dp.size() : 0;
  if (k >= 1) {
    p.design_points.elements.allocate(1, k);
    for (auto& e : p.design_points.elements) predictions::allocate_rvec_type(e);
    // One dimension per design point, filled in the same member order as the point values.
    alloc_utils::qem_allocate_integer_i4b_1d(p.design_pt_dim, k, nullptr, 0);
    for (int32_t j = 1; j <= k; ++j) {
      const Node point = dp.member(j);
      json_reader::read(point, "values", p.design_points.elements(j).vec);
      json_reader::read(point, "dim", p.design_pt_dim(j));
    }
    // The labels come from the design_points keys in member order, so label j names point j.
    make_names(p.design_pt_labs, member_names(dp));
  }

  read_flag(pn, "vcov", p.vcov_flag);
  read_flag(pn, "sed", p.sed_flag);
  read_flag(pn, "parallel", p.parallel);
  read_flag(pn, "aliased", p.aliased);
  json_reader::read(pn, "direct", p.direct);
}

}  // namespace

void fresh_model(class_model::model& model, const char* text, int32_t length) {
  const json_reader::Document doc(text, length);
  doc.echo(1, "From FRESH_MODEL");
  const Node root = doc.root();
  if (!root.is_object()) return;
  for (int32_t i = 1; i <= root.size(); ++i) {
    const std::string key = root.key(i);
    // Keys are compared after right-trimming, so a key with trailing padding still matches its
    // field.
    const std::string_view name = lumexa::trim_right(key);
    const Node v = root.member(i);
    if (name == "mvar_method") {
      json_reader::read_value(v, model.mvar_method);
    } else if (name == "thr_levels") {
      json_reader::read_value(v, model.thr_levels);
      // Negative counts are raised to 0; for example, -3 becomes 0.
      model.thr_levels = std::max(model.thr_levels, 0);
    } else if (name == "wt_col") {
      json_reader::read_value(v, model.wt_col);
    } else if (name == "offset_col") {
      json_reader::read_value(v, model.offset_col);
    } else if (name == "vcc") {
      read_vccm(v, model.vcc);
    } else if (name == "vcm") {
      read_vccm(v, model.vcm);
    } else if (name == "lterm") {
      // Old entries are released before reallocation. A non-object "lterm" gives k 0 and an empty
      // vector.
      for (auto& e : model.last) class_model::deallocate_vlast_type(e);
      const int32_t k = v.is_object() ? v.size() : 0;
      model.last.allocate(1, k);
      for (int32_t j = 1; j <= k; ++j) {
        auto& e = model.last(j);
        class_model::allocate_vlast_type(e);
        // Each entry's term is the member's key, and n is the member's value.
        e.term = lumexa::FText::of(v.key(j));
        json_reader::read_value(v.member(j), e.n);
      }
    } else if (name == "predict") {
      read_predict(v, model);
    }
  }
}
