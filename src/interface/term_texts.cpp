/*
 * Text helpers for model terms. They split on a separator and can re-join pieces cut inside
 * parentheses or quotes, join pieces, and replace non-ASCII bytes. They also test whether a term
 * carries the trait factor inside a call, which order_classify uses to move that term to the end
 * of a list.
 */
#include "interface/term_texts.h"

#include <cstring>

namespace lumexa::rside {

int32_t is_call(const std::string& text) { return text.find('~') != std::string::npos ? 1 : 0; }

std::string implode(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> str_split(const std::string& text, const std::string& separator, bool parentheses,
                                   bool quotes) {
  std::vector<std::string> pieces;
  if (separator.empty()) return {text};
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  if ((!parentheses && !quotes) || pieces.size() < 2) return pieces;

  auto count = [](const std::string& s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
  };
  bool joined = false;
  // One forward pass: an unbalanced piece is put in front of the next one and emptied, so a run of
  // pieces merges until it balances; "f(a,b),c" split on "," gives "f(a", "b)", "c", then
  // "f(a,b)", "c". The last piece is never tested.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string& p = pieces[i];
    if (p.empty()) continue;
    bool unbalanced = false;
    if (parentheses && count(p, '(') != count(p, ')')) unbalanced = true;
    if (quotes && (count(p, '"') % 2 == 1 || count(p, '\'') % 2 == 1)) unbalanced = true;
    if (unbalanced) {
      pieces[i + 1] = p + separator + pieces[i + 1];
      p.clear();
      joined = true;
    }
  }
  // Once any join has happened, every empty piece is dropped, including one the input itself held
  // between two separators.
  if (joined) {
    std::vector<std::string> kept;
    for (auto& p : pieces)
      if (!p.empty()) kept.push_back(std::move(p));
    return kept;
  }
  return pieces;
}

int32_t isMultibyte(unsigned char byte) { return byte >= 128 ? 1 : 0; }

std::string convertToAsciiUnderscore(const std::string& text) {
  std::string out = text;
  // Each byte of 128 or more becomes one '_', so a two-byte UTF-8 character gives "__".
  for (char& c : out)
    if (isMultibyte(static_cast<unsigned char>(c))) c = '_';
  return out;
}

bool parse_is_trait(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != ' ') s += c;
  const std::size_t open = s.find('(');
  const std::size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  static constexpr char kDelimiters[] = ", (){}[]:-+=*#~@\"";
  std::size_t start = open + 1;
  // Scans the names after the first '(' for one equal to "trait" and ended by a delimiter;
  // "us(trait)" and "at(trait,2)" match, "traits(x)" does not.
  while (start < close) {
    std::size_t end = start;
    while (end < s.size() && std::strchr(kDelimiters, s[end]) == nullptr) ++end;
    if (end >= s.size()) break;  // no further delimiter
    if (end > start && s.compare(start, end - start, "trait") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> order_classify(const std::vector<std::string>& texts) {
  if (texts.size() < 2) return texts;
  std::vector<std::string> out;
  std::string trait;
  bool has_trait = false;
  for (const auto& t : texts) {
    // Only the last trait term is kept; earlier ones are left out of the result.
    if (t == "trait" || parse_is_trait(t)) {
      trait = t;
      has_trait = true;
    } else {
      out.push_back(t);
    }
  }
  if (has_trait) out.push_back(trait);
  return out;
}

}  // namespace lumexa::rside
