// The numbers at the head of a text, as the formula reader and the term list take them.
#ifndef LUMEXA_ENGINE_MODEL_TEXT_LEADING_NUMBERS_H
#define LUMEXA_ENGINE_MODEL_TEXT_LEADING_NUMBERS_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace formula_reader {

// The first value of a text as the term and constructor readers take numbers: leading blanks
// skipped, ending at a blank, comma, slash or the end. Empty when it is not a number.
std::optional<double> leading_real(std::string_view text);
std::optional<int32_t> leading_integer(std::string_view text);

}  // namespace formula_reader

#endif
