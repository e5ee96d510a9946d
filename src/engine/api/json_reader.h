// The one place where the record readers' reading rules live. Every reader parses its text into a
// `Document` and fetches through `read`/`read_value`, which:
// - give the target its default first (0, 0.0, false, empty text, no elements, or the default
//   passed in), then the member's value when there is one that converts;
// - find members by key, by dotted key ("points.npts" walks nested objects) or by position
//   (1-based, in text order: objects keep their member order, so the positional readers work);
// - convert numbers leniently: a real read as an integer is truncated, a logical read as an
//   integer gives 1 or 0, an integer read as a real is widened, an integer read as a logical is
//   true when greater than 0; anything else (a text read as a number, a number outside the 32-bit
//   range, a vector with an element that does not convert) leaves the default;
// - never throw and never report: a text that does not parse reads as an empty document, so every
//   fetch leaves its default.
#ifndef LUMEXA_ENGINE_API_JSON_READER_H
#define LUMEXA_ENGINE_API_JSON_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Only the declarations: the parser itself (over 100 000 lines) is read by json_reader.cpp alone.
#include <nlohmann/json_fwd.hpp>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace json_reader {

// Members keep the order of the text; the default nlohmann::json would sort them.
using Json = nlohmann::ordered_json;

// A read-only position in a parsed tree. A node that a lookup did not find is not valid; every
// query on it answers "nothing" (size 0, invalid members, defaults on reads).
class Node {
 public:
  Node() = default;
  explicit Node(const Json* j) : j_(j) {}

  bool valid() const { return j_ != nullptr; }
  bool is_object() const;
  bool is_array() const;
  const Json* json() const { return j_; }

  // Number of members of an object or elements of an array; 0 for anything else.
  int32_t size() const;
  // Member (object) or element (array) i, counting from 1 in text order; invalid out of range.
  Node member(int64_t i) const;
  // Key of member i of an object; empty for array elements, other values or out of range.
  std::string key(int64_t i) const;
  // Value at a key or dotted key, relative to this node; invalid when any step is missing or
  // passes through something that is not an object. Keys compare exactly (case counts).
  Node at(std::string_view path) const;
  // Whether `at(path)` finds a member. Readers ask this only where their rules say so.
  bool has(std::string_view path) const { return at(path).valid(); }

 private:
  const Json* j_ = nullptr;
};

// A parsed text. Parsing never throws: a text that does not parse (or whose parse runs out of
// memory) gives a document whose root is invalid.
class Document {
 public:
  Document();
  explicit Document(std::string_view text) : Document() { parse(text); }
  Document(const char* text, int64_t length) : Document() { parse(text, length); }
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  void parse(std::string_view text) noexcept;
  // `text` need not be NUL-terminated; a null text or a length below 1 parses as nothing.
  void parse(const char* text, int64_t length) noexcept;

  bool ok() const { return ok_; }
  Node root() const { return ok_ ? Node(tree_.get()) : Node(); }
  // The tree in the indented form (2 blanks per level) that the echoes write; empty when the
  // text did not parse.
  std::string indented() const;

  // The readers' echo: when `bit` is set in f_external_interface::json_debug_what, writes to
  // standard output one blank and `header` ("From FRESH_DATA" and the like) on a line, the tree
  // indented by 2, and an empty line, then flushes.
  void echo(int32_t bit, std::string_view header) const;

 private:
  std::unique_ptr<Json> tree_;  // set only while ok_
  bool ok_ = false;
};

// ---- Reads of a node's own value. Each sets `out` to its default first; returns true when
// ---- the value was there and converted.
bool read_value(Node n, int32_t& out, int32_t def = 0);
bool read_value(Node n, double& out, double def = 0.0);
bool read_value(Node n, bool& out, bool def = false);
// A text of run-time length: takes the string's length (default: length 0).
bool read_value(Node n, lumexa::FText& out);
// A text of fixed length: keeps out.len(), cutting or blank-padding (default: all blanks).
bool read_value_fixed(Node n, lumexa::FText& out);
bool read_value(Node n, lumexa::OwnedArray1<int32_t>& out);
bool read_value(Node n, lumexa::OwnedArray1<double>& out);
bool read_value(Node n, lumexa::OwnedArray1<lumexa::Logical>& out);
// Texts padded to the longest element (default: no elements).
bool read_value(Node n, lumexa::TextArray1& out);
// Texts cut or padded to `len` characters each.
bool read_value_fixed(Node n, lumexa::TextArray1& out, std::size_t len);
// 1-character texts: the first character of each string, a blank for an empty string.
bool read_value_chars(Node n, lumexa::TextArray1& out);

// ---- The same by key or dotted key relative to `parent`.
inline bool read(Node parent, std::string_view path, int32_t& out, int32_t def = 0) {
  return read_value(parent.at(path), out, def);
}
inline bool read(Node parent, std::string_view path, double& out, double def = 0.0) {
  return read_value(parent.at(path), out, def);
}
inline bool read(Node parent, std::string_view path, bool& out, bool def = false) {
  return read_value(parent.at(path), out, def);
}
inline bool read(Node parent, std::string_view path, lumexa::FText& out) { return read_value(parent.at(path), out); }
inline bool read_fixed(Node parent, std::string_view path, lumexa::FText& out) {
  return read_value_fixed(parent.at(path), out);
}
inline bool read(Node parent, std::string_view path, lumexa::OwnedArray1<int32_t>& out) {
  return read_value(parent.at(path), out);
}
inline bool read(Node parent, std::string_view path, lumexa::OwnedArray1<double>& out) {
  return read_value(parent.at(path), out);
}
inline bool read(Node parent, std::string_view path, lumexa::OwnedArray1<lumexa::Logical>& out) {
  return read_value(parent.at(path), out);
}
inline bool read(Node parent, std::string_view path, lumexa::TextArray1& out) {
  return read_value(parent.at(path), out);
}
inline bool read_fixed(Node parent, std::string_view path, lumexa::TextArray1& out, std::size_t len) {
  return read_value_fixed(parent.at(path), out, len);
}
inline bool read_chars(Node parent, std::string_view path, lumexa::TextArray1& out) {
  return read_value_chars(parent.at(path), out);
}

}  // namespace json_reader

#endif
