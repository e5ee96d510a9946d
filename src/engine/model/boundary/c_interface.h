// Module `c_interface`: text conversions at the C boundary and the engine's way to the R console.
#ifndef LUMEXA_ENGINE_MODEL_BOUNDARY_C_INTERFACE_H
#define LUMEXA_ENGINE_MODEL_BOUNDARY_C_INTERFACE_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/model/arrays/padded_text.h"

namespace c_interface {

// `result` becomes the text without trailing blanks, then a newline and a NUL (each unless turned
// off).
void convert_fstring_to_cstring(std::vector<char>& result, std::string_view text,
                                std::optional<bool> add_nul = std::nullopt,
                                std::optional<bool> add_newline = std::nullopt);
// `result` becomes exactly `length` bytes of `bytes` (no NUL is looked for); empty when `bytes` is
// null or `length` is below 1.
void convert_cstring_to_fstring(lumexa::FText& result, const char* bytes, int32_t length);
// Prints one engine text on the R console: trimmed, ended by a newline.
void fr_print(std::string_view text);
// Writes `text` on the R console as it is (no newline added; NUL bytes left out). R's thread only.
void console_write(std::string_view text);

}  // namespace c_interface

#endif
