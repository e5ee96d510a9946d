/*
 * Reads the first token of a text, delimited by a blank, comma or slash, as a finite real or a
 * 32-bit integer. Anything that is not wholly a number gives no value instead of a partial one.
 */
#include "engine/model/text/leading_numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace formula_reader {

namespace {

// Only spaces are skipped, not tabs. The token is empty when the text is blank or has a delimiter
// right after its spaces.
std::string_view first_token(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size() && text[b] == ' ') ++b;
  std::size_t e = b;
  while (e < text.size() && text[e] != ' ' && text[e] != ',' && text[e] != '/') ++e;
  return text.substr(b, e - b);
}

}  // namespace

std::optional<double> leading_real(std::string_view text) {
  const std::string_view tok = first_token(text);
  if (tok.empty()) return std::nullopt;
  std::string s(tok);
  bool digit = false;
  // Screening the characters first means strtod sees no inf, nan or hex forms. strtod must then
  // consume the whole token, so "1.5D3" gives 1500 while "1.5.3" fails.
  for (char& c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == 'd' || c == 'D') {
      c = 'e';  // Fortran's double-precision exponent letter
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int32_t> leading_integer(std::string_view text) {
  const std::string_view tok = first_token(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) negative = tok[i++] == '-';
  // A lone sign or an empty token is not a number.
  if (i == tok.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < tok.size(); ++i) {
    if (tok[i] < '0' || tok[i] > '9') return std::nullopt;
    v = v * 10 + (tok[i] - '0');
    // The bound is INT32_MAX + 1 so that -2147483648 can be read, and it stops the sum before it
    // could overflow. The check below rejects +2147483648.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace formula_reader
