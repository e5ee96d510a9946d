/*
 * Wraps a parsed JSON tree for the engine's input readers. Document owns the tree, parses without
 * throwing, and flags success in ok_. Node holds a pointer into that tree without owning it, so a
 * Node, and any string view read through it, is usable only while its Document keeps the tree.
 * Each read_value overload first sets its output to a default or empty state, then converts
 * leniently, so a false return leaves that default in place. Array reads convert every element or
 * keep none.
 */
#include "engine/api/json_reader.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"

namespace json_reader {

bool Node::is_object() const { return j_ != nullptr && j_->is_object(); }
bool Node::is_array() const { return j_ != nullptr && j_->is_array(); }

// Members of an object or elements of an array, 0 for scalars or an empty Node, capped at the
// int32 maximum.
int32_t Node::size() const {
  if (j_ == nullptr || !(j_->is_object() || j_->is_array())) return 0;
  const std::size_t n = j_->size();
  return n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                          : static_cast<int32_t>(n);
}

// 1-based: member(1) is the first element or member. Any index outside 1..size() gives an empty
// Node.
Node Node::member(int64_t i) const {
  if (i < 1 || i > size()) return Node();
  if (j_->is_array()) return Node(&(*j_)[static_cast<std::size_t>(i - 1)]);
  // The ordered object map is a vector of members, so position i is reached directly.
  const auto& members = j_->get_ref<const Json::object_t&>();
  return Node(&(members.begin() + (i - 1))->second);
}

// Returns an empty string for non-objects and out-of-range positions.
std::string Node::key(int64_t i) const {
  if (!is_object() || i < 1 || i > size()) return std::string();
  const auto& members = j_->get_ref<const Json::object_t&>();
  return (members.begin() + (i - 1))->first;
}

// Follows a dotted path, so "a.b" looks up member "a" and then its member "b". A step into a
// non-object or a missing key gives an empty Node, as does a Node that is already empty.
Node Node::at(std::string_view path) const {
  const Json* cur = j_;
  std::size_t start = 0;
  while (cur != nullptr) {
    const std::size_t dot = path.find('.', start);
    const std::string step(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return Node();
    const auto it = cur->find(step);
    if (it == cur->end()) return Node();
    cur = &it.value();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Node(cur);
}

void Document::parse(std::string_view text) noexcept { parse(text.data(), static_cast<int64_t>(text.size())); }

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// State is reset first, so a failed parse never leaves an earlier tree in place. With exceptions
// off, a syntax error yields a discarded value instead of throwing.
void Document::parse(const char* text, int64_t length) noexcept {
  ok_ = false;
  tree_.reset();
  if (text == nullptr || length < 1) return;
  try {
    auto tree = std::make_unique<Json>(Json::parse(text, text + length, nullptr, /*allow_exceptions=*/false));
    if (tree->is_discarded()) return;
    tree_ = std::move(tree);
    ok_ = true;
  } catch (...) {
    // Out of memory while parsing: read as a text that does not parse.
    ok_ = false;
    tree_.reset();
  }
}

// Two-space indentation. Invalid UTF-8 is replaced instead of making dump throw, and the catch
// turns any other failure into an empty string.
std::string Document::indented() const {
  if (!ok_) return std::string();
  try {
    return tree_->dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::string();
  }
}

// Printed only when `bit` is set in json_debug_what. The header gets a leading blank, an unparsed
// document prints the header alone, and a blank line follows either way.
void Document::echo(int32_t bit, std::string_view header) const {
  if ((f_external_interface::json_debug_what & bit) == 0) return;
  std::ostream& out = lumexa::diagnostic_output();
  out << ' ' << header << '\n';
  const std::string tree = indented();
  if (!tree.empty()) out << tree << '\n';
  out << '\n';
  out.flush();
}

namespace {

// The lenient scalar conversions; false leaves the caller's default.
bool to_int(const Json& j, int32_t& out) {
  // Float values are truncated toward zero, so 3.9 gives 3 and -3.9 gives -3. 3e9 is rejected, and
  // true gives 1. Strings, null, arrays and objects leave the default.
  constexpr auto lo = std::numeric_limits<int32_t>::min();
  constexpr auto hi = std::numeric_limits<int32_t>::max();
  switch (j.type()) {
    case Json::value_t::number_integer: {
      const int64_t v = j.get<int64_t>();
      if (v < lo || v > hi) return false;
      out = static_cast<int32_t>(v);
      return true;
    }
    case Json::value_t::number_unsigned: {
      const uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(hi)) return false;
      out = static_cast<int32_t>(v);
      return true;
    }
    case Json::value_t::number_float: {
      const double t = std::trunc(j.get<double>());
      // Out of range (or not finite) has no integer value: casting it would be undefined.
      if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi))) return false;
      out = static_cast<int32_t>(t);
      return true;
    }
    case Json::value_t::boolean:
      out = j.get<bool>() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// Booleans and strings are not read as reals. Unsigned values beyond 2^53 may round.
bool to_real(const Json& j, double& out) {
  switch (j.type()) {
    case Json::value_t::number_integer:
      out = static_cast<double>(j.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out = static_cast<double>(j.get<uint64_t>());
      return true;
    case Json::value_t::number_float:
      out = j.get<double>();
      return true;
    default:
      return false;
  }
}

// Integers above zero are true, while 0 and negatives are false. Floats such as 1.0 are rejected.
bool to_logical(const Json& j, bool& out) {
  switch (j.type()) {
    case Json::value_t::boolean:
      out = j.get<bool>();
      return true;
    case Json::value_t::number_integer:
      out = j.get<int64_t>() > 0;
      return true;
    case Json::value_t::number_unsigned:
      out = j.get<uint64_t>() > 0;
      return true;
    default:
      return false;
  }
}

// The view refers to the tree's own string.
bool to_text(const Json& j, std::string_view& out) {
  if (!j.is_string()) return false;
  const std::string& s = j.get_ref<const std::string&>();
  out = s;
  return true;
}

// Converts every element of an array with `conv`; any element that does not convert fails the
// whole vector, so a vector is either read whole or left at its default.
template <class T, class Conv>
bool to_vector(Node n, std::vector<T>& values, Conv conv) {
  // A failing element returns at once. Values converted up to that point stay in `values`, but the
  // callers discard them.
  if (!n.is_array()) return false;
  const Json& j = *n.json();
  values.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    if (!conv(e, v)) return false;
    values.push_back(v);
  }
  return true;
}

bool to_strings(Node n, std::vector<std::string_view>& values) { return to_vector(n, values, to_text); }

}  // namespace

// The default is stored before the conversion, and to_int writes only on success, so a failed read
// leaves `def`.
bool read_value(Node n, int32_t& out, int32_t def) {
  out = def;
  return n.valid() && to_int(*n.json(), out);
}

bool read_value(Node n, double& out, double def) {
  out = def;
  return n.valid() && to_real(*n.json(), out);
}

bool read_value(Node n, bool& out, bool def) {
  out = def;
  return n.valid() && to_logical(*n.json(), out);
}

// read_value replaces out with a zero-length text before setting it, while read_value_fixed keeps
// out's text object and assigns into it.
bool read_value(Node n, lumexa::FText& out) {
  out = lumexa::FText(0);
  std::string_view s;
  if (!n.valid() || !to_text(*n.json(), s)) return false;
  out.set(s);
  return true;
}

bool read_value_fixed(Node n, lumexa::FText& out) {
  out.assign("");
  std::string_view s;
  if (!n.valid() || !to_text(*n.json(), s)) return false;
  out.assign(s);
  return true;
}

// Emptied to bounds 1..0 first, so a failed read leaves an empty array with lower bound 1.
bool read_value(Node n, lumexa::OwnedArray1<int32_t>& out) {
  out.allocate(1, 0);
  std::vector<int32_t> v;
  if (!to_vector(n, v, to_int)) return false;
  out.adopt(std::move(v), 1);
  return true;
}

bool read_value(Node n, lumexa::OwnedArray1<double>& out) {
  out.allocate(1, 0);
  std::vector<double> v;
  if (!to_vector(n, v, to_real)) return false;
  out.adopt(std::move(v), 1);
  return true;
}

// Converted through std::vector<bool>, then copied into Logical values for the array to adopt.
bool read_value(Node n, lumexa::OwnedArray1<lumexa::Logical>& out) {
  out.allocate(1, 0);
  std::vector<bool> v;
  if (!to_vector(n, v, to_logical)) return false;
  std::vector<lumexa::Logical> l(v.begin(), v.end());
  out.adopt(std::move(l), 1);
  return true;
}

// The width is the longest string, so ["ab", "xyz"] gives two texts of width 3. An empty array
// gives no elements.
bool read_value(Node n, lumexa::TextArray1& out) {
  out.allocate(1, 0);
  std::vector<std::string_view> v;
  if (!to_strings(n, v)) return false;
  std::size_t len = 0;
  for (const auto& s : v) len = s.size() > len ? s.size() : len;
  out.allocate(1, static_cast<int64_t>(v.size()), lumexa::FText(len));
  for (std::size_t k = 0; k < v.size(); ++k) out(static_cast<int64_t>(k) + 1).assign(v[k]);
  return true;
}

// Every element gets width `len`, whatever the lengths of the strings.
bool read_value_fixed(Node n, lumexa::TextArray1& out, std::size_t len) {
  out.allocate(1, 0);
  std::vector<std::string_view> v;
  if (!to_strings(n, v)) return false;
  out.allocate(1, static_cast<int64_t>(v.size()), lumexa::FText(len));
  for (std::size_t k = 0; k < v.size(); ++k) out(static_cast<int64_t>(k) + 1).assign(v[k]);
  return true;
}

// One-character texts, as read by letter-valued options.
bool read_value_chars(Node n, lumexa::TextArray1& out) { return read_value_fixed(n, out, 1); }

}  // namespace json_reader
