#include "engine/model/boundary/c_interface.h"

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

}  // namespace c_interface
