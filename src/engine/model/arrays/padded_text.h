// Blank-padded texts with Fortran semantics: a text has a length (fixed by its declaration or set
// when it is assigned), shorter values are padded with blanks, longer ones are cut, and
// comparisons ignore trailing blanks. Texts leave the engine trimmed and NUL-terminated.
#ifndef LUMEXA_ENGINE_MODEL_ARRAYS_PADDED_TEXT_H
#define LUMEXA_ENGINE_MODEL_ARRAYS_PADDED_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/arrays/owned_array.h"

namespace lumexa {

// The value without trailing blanks.
inline std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}
// The value without leading blanks.
inline std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}
// `s` cut or blank-padded to exactly `len` characters.
inline std::string pad_to(std::string_view s, std::size_t len) {
  std::string out(s.substr(0, len < s.size() ? len : s.size()));
  out.resize(len, ' ');
  return out;
}
// Fortran text equality: the shorter operand is taken as padded with blanks.
inline bool text_equal(std::string_view a, std::string_view b) { return trim_right(a) == trim_right(b); }

class FText {
 public:
  FText() = default;
  explicit FText(std::size_t len) : s_(len, ' ') {}
  FText(std::size_t len, std::string_view value) : s_(pad_to(value, len)) {}

  // A text whose length is that of `value` (a deferred-length assignment).
  static FText of(std::string_view value) { return FText(value.size(), value); }

  std::size_t len() const { return s_.size(); }
  // Assigns keeping the current length: cut or padded.
  FText& assign(std::string_view value) {
    s_ = pad_to(value, s_.size());
    return *this;
  }
  FText& operator=(std::string_view value) { return assign(value); }
  // Assigns and takes the value's length.
  void set(std::string_view value) { s_.assign(value.data(), value.size()); }
  // Changes the length, keeping what fits.
  void resize(std::size_t len) { s_.resize(len, ' '); }

  std::string_view str() const { return s_; }
  std::string_view trimmed() const { return trim_right(s_); }
  std::string trimmed_string() const { return std::string(trimmed()); }
  bool blank() const { return trimmed().empty(); }
  // Character i, counting from 1.
  char operator()(std::size_t i) const { return s_[i - 1]; }

  friend bool operator==(const FText& a, const FText& b) { return text_equal(a.s_, b.s_); }
  friend bool operator!=(const FText& a, const FText& b) { return !(a == b); }
  friend bool operator==(const FText& a, std::string_view b) { return text_equal(a.s_, b); }
  friend bool operator!=(const FText& a, std::string_view b) { return !(a == b); }

 private:
  std::string s_;
};

// A vector of texts sharing one length, that of the longest element.
using TextArray1 = OwnedArray1<FText>;

inline std::size_t longest(const std::vector<std::string>& values) {
  std::size_t n = 0;
  for (const auto& v : values) n = v.size() > n ? v.size() : n;
  return n;
}
// Fills `out` (1-based) with `values`, each padded to the longest.
inline void assign_text_vector(TextArray1& out, const std::vector<std::string>& values) {
  const std::size_t len = longest(values);
  out.allocate(1, static_cast<int64_t>(values.size()), FText(len));
  for (std::size_t k = 0; k < values.size(); ++k) out(static_cast<int64_t>(k) + 1).assign(values[k]);
}

// Copies the trimmed text into a C buffer of `size` bytes (at most size - 1 characters and a NUL).
inline void copy_to_cstring(std::string_view text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  const std::string_view t = trim_right(text);
  const std::size_t n = t.size() < size - 1 ? t.size() : size - 1;
  for (std::size_t k = 0; k < n; ++k) buffer[k] = t[k];
  buffer[n] = '\0';
}

}  // namespace lumexa

#endif
