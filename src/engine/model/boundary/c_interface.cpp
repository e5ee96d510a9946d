#include "engine/model/boundary/c_interface.h"

#include <algorithm>

#include "engine/model/boundary/r_callbacks.h"

// The console belongs to the R interface layer, linked into the same library. Referenced weakly,
// so that the library still loads (and prints nothing) in a build that lacks the layer's side.
#pragma weak vprt

namespace c_interface {

void convert_fstring_to_cstring(std::vector<char>& result, std::string_view text, std::optional<bool> add_nul,
                                std::optional<bool> add_newline) {
  const std::string_view t = lumexa::trim_right(text);
  std::vector<char>().swap(result);
  result.reserve(t.size() + 2);
  result.assign(t.begin(), t.end());
  if (add_newline.value_or(true)) result.push_back('\n');
  if (add_nul.value_or(true)) result.push_back('\0');
}

void convert_cstring_to_fstring(lumexa::FText& result, const char* bytes, int32_t length) {
  if (bytes == nullptr || length < 1) {
    result.set(std::string_view());
    return;
  }
  result.set(std::string_view(bytes, static_cast<std::size_t>(length)));
}

void fr_print(std::string_view text) {
  std::vector<char> line;
  convert_fstring_to_cstring(line, text);
  // The text goes as an argument, never as the format: engine texts may hold '%'.
  if (vprt != nullptr) vprt("%s", line.data());
}

void console_write(std::string_view text) {
  if (vprt == nullptr) return;
  // "%.*s" stops at a NUL and takes an int length, so the text goes in pieces between NULs.
  constexpr std::size_t kPiece = 1 << 20;
  while (!text.empty()) {
    const std::size_t n = std::min({text.find('\0'), text.size(), kPiece});
    if (n > 0) vprt("%.*s", static_cast<int>(n), text.data());
    text.remove_prefix(n < text.size() && text[n] == '\0' ? n + 1 : n);
  }
}

}  // namespace c_interface
