// Module `strings`: the engine's text handling (call texts such as "vm(x,y)", delimited lists,
// blank tidying, numbers as trimmed texts, look-ups of a name in a vector of names).
#ifndef LUMEXA_ENGINE_MODEL_TEXT_STRINGS_H
#define LUMEXA_ENGINE_MODEL_TEXT_STRINGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/const_spans.h"
#include "engine/model/arrays/padded_text.h"

namespace strings {

// Left-adjusts `text` and turns every run of blanks and tabs into one blank (none with `squeeze`);
// characters of `extra_blanks` count as blanks; control characters are dropped. Keeps the length.
void compact_spaces(lumexa::FText& text, std::optional<bool> squeeze = std::nullopt,
                    std::optional<std::string_view> extra_blanks = std::nullopt);
// Drops each escaping backslash (an escaped backslash stays as one), then left-adjusts.
void remove_backslash(lumexa::FText& text);
// Cuts the head before the first unescaped delimiter off `text` into `head` (its length kept);
// `found` receives the delimiter or a blank.
void split_on_delimiter(lumexa::FText& text, std::string_view delimiters, lumexa::FText& head,
                        char* found = nullptr);
// Splits `text` at the delimiters into the elements of `parts` (their number and length are the
// caller's); `count` is the number of parts filled.
void parse(std::string_view text, std::string_view delimiters, lumexa::TextArray1& parts, int32_t& count);
// Splits a call text "name(arg, k=arg, ...)" into the name and its arguments; count 0 when the
// text is no call.
void parse_function(std::string_view text, lumexa::TextArray1& parts, int32_t& count,
                    std::optional<bool> drop_names = std::nullopt);

// Minimal decimal form (-12, 0).
std::string to_string_integer_i4b(int32_t value);
std::string to_string_integer_i8b(int64_t value);
// The value edited with `format` ("G22.6", "F16.2", "G13.6", "F8.2", any single real edit of at
// most 40 characters), else E22.15; leading and trailing blanks removed. A format that is no
// real edit or is wider than 40 characters gives 40 asterisks.
std::string to_string_real_wp(double value, std::optional<std::string_view> format = std::nullopt);

// Position (1-based) of `key` in the first min(size, count) elements of `vector`, 0 when it is not
// there. With `squeeze` or `ignore_quotes` a second pass compares tidied copies. A missing key
// with `report` (default true) adds "<key> not found" (type 999) to `record` and gives position 1
// when the searched range holds an element.
void find_scalar_key_in_vector(error_handler_type::error_handler& record, int32_t& position,
                               std::string_view key, const lumexa::TextSpan& vector,
                               std::optional<bool> report = std::nullopt,
                               std::optional<int32_t> count = std::nullopt,
                               std::optional<bool> squeeze = std::nullopt,
                               std::optional<bool> ignore_quotes = std::nullopt);
// Position of the first occurrence of the first of `keys` that occurs in `vector`.
void find_vector_key_in_vector(error_handler_type::error_handler& record, int32_t& position,
                               const lumexa::TextSpan& keys, const lumexa::TextSpan& vector,
                               std::optional<bool> report = std::nullopt);

}  // namespace strings

#endif
