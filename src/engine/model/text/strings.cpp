/*
 * Implements the text helpers of the `strings` namespace on fixed-length FText values. Routines
 * that change an FText read it into a std::string, scan only up to its last non-blank, and write
 * the result back padded to the original length. compact_spaces and the second pass of
 * find_scalar_key_in_vector share the private compact pass. parse runs compact_spaces once, then
 * split_on_delimiter and remove_backslash for each part, so a backslash protects a delimiter while
 * splitting and is removed afterwards. Numbers are edited through lumexa::fortran, and failed
 * look-ups add fatal messages to the caller's error handler.
 */
#include "engine/model/text/strings.h"

#include <vector>

#include "engine/model/text/fortran_format.h"

namespace strings {
namespace {

using lumexa::FText;

// The end of every scan below, so trailing padding is never read as content.
std::size_t len_trim(std::string_view s) { return lumexa::trim_right(s).size(); }

// The left-adjusted value in a text of the same length.
std::string adjustl(std::string_view s) {
  const std::string_view t = lumexa::trim_left(s);
  std::string out(t);
  // Padding back to s.size() keeps the fixed length, e.g. "  ab" becomes "ab  ".
  out.resize(s.size(), ' ');
  return out;
}

bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// compact_spaces on a plain string, keeping its length.
void compact(std::string& s, bool squeeze, std::string_view extra) {
  // Leading blanks are removed before the scan, which stops at len_trim so trailing padding never
  // turns into a kept blank.
  s = adjustl(s);
  const std::size_t last = len_trim(s);
  std::string out;
  out.reserve(s.size());
  bool prev_blank = false;
  for (std::size_t k = 0; k < last; ++k) {
    const char ch = s[k];
    const unsigned code = static_cast<unsigned char>(ch);
    if (ch == ' ' || ch == '\t' || in_set(ch, extra)) {
      // Only the first blank of a run is kept, and none when squeezing: "a  b" gives "a b", or
      // "ab" with squeeze; characters of `extra` are treated the same way.
      if (!prev_blank && !squeeze) out.push_back(' ');
      prev_blank = true;
    } else if (code >= 33) {
      out.push_back(ch);
      prev_blank = false;
    }
    // Other control characters are dropped and leave a run of blanks open.
  }
  // The result is padded back so the text keeps its original length.
  out.resize(s.size(), ' ');
  s = std::move(out);
}

}  // namespace

void compact_spaces(FText& text, std::optional<bool> squeeze, std::optional<std::string_view> extra_blanks) {
  std::string s(text.str());
  // The defaults keep one blank per run and add no extra blank characters.
  compact(s, squeeze.value_or(false), extra_blanks.value_or(std::string_view()));
  text.assign(s);
}

void remove_backslash(FText& text) {
  const std::string_view s = text.str();
  const std::size_t last = len_trim(s);
  std::string out;
  for (std::size_t k = 0; k < last; ++k) {
    if (s[k] == '\\') {
      // A backslash takes the next character literally, so a doubled backslash leaves one and
      // "a\,b" gives "a,b"; a backslash that is the last non-blank character is dropped.
      if (k + 1 < last) out.push_back(s[++k]);
      continue;
    }
    out.push_back(s[k]);
  }
  // Padded to the original length before left-adjusting, so the FText keeps its size.
  text.assign(adjustl(lumexa::pad_to(out, s.size())));
}


void split_on_delimiter(FText& text, std::string_view delimiters, FText& head, char* found) {
  const std::string s(text.str());
  const std::size_t last = len_trim(s);
  std::size_t k = std::string::npos;  // 0-based split point
  for (std::size_t i = 0; i < last; ++i) {
    if (s[i] == '\\') {
      // Jumping over the escaped character stops an escaped delimiter from splitting; the
      // backslash is left for remove_backslash.
      ++i;  // the escaped character is plain; the backslash stays
      continue;
    }
    if (in_set(s[i], delimiters)) {
      k = i;
      break;
    }
  }
  // A blank delimiter followed directly by another delimiter gives way to that one: "a ,b" with
  // delimiters " ," splits at the comma, leaving "b" and not ",b".
  if (k != std::string::npos && s[k] == ' ' && k + 1 < s.size() && in_set(s[k + 1], delimiters)) ++k;
  // A blank means either that no delimiter was found or that the delimiter was a blank.
  if (found != nullptr) *found = k != std::string::npos ? s[k] : ' ';
  // Without a delimiter the whole text becomes the head and nothing is left to split.
  if (k == std::string::npos) {
    head.assign(lumexa::trim_left(s));
    text.assign("");
    return;
  }
  head.assign(lumexa::trim_left(std::string_view(s).substr(0, k)));
  // The rest is empty when the delimiter is the last character.
  text.assign(k + 1 < s.size() ? lumexa::trim_left(std::string_view(s).substr(k + 1)) : std::string_view());
}

void parse(std::string_view text, std::string_view delimiters, lumexa::TextArray1& parts, int32_t& count) {
  FText copy = FText::of(lumexa::trim_right(text));
  compact_spaces(copy);
  for (FText& p : parts) p.assign("");
  count = 0;
  // Blank input leaves count 0 with every part blank.
  if (copy.blank()) return;
  // Splitting stops once every part is filled, so any text after the last split is dropped:
  // "a,b,c" into two parts gives "a" and "b".
  while (count < parts.size()) {
    ++count;
    // Parts are addressed from the array's own lower bound, so count is a 1-based offset.
    FText& part = parts(parts.lbound() + count - 1);
    split_on_delimiter(copy, delimiters, part);
    // Backslashes are removed only after splitting, so escaped delimiters stay inside a part.
    remove_backslash(part);
    if (copy.blank()) break;
  }
}

void parse_function(std::string_view text, lumexa::TextArray1& parts, int32_t& count, std::optional<bool> drop_names) {
  FText tidy = FText::of(lumexa::trim_right(text));
  compact_spaces(tidy);
  const std::string s(tidy.trimmed());
  for (FText& p : parts) p.assign("");
  count = 0;
  const int64_t size = parts.size();
  if (size < 1) return;
  const std::size_t open = s.find('(');
  // A text is a call only if it has a '(' and ends with ')'; otherwise count stays 0.
  if (open == std::string::npos || s.empty() || s.back() != ')') return;
  const std::string_view name = std::string_view(s).substr(0, open);
  static constexpr std::string_view kNotInName = ", (){}[]:-+=*#~@\"";
  for (char c : name)
    if (in_set(c, kNotInName)) return;
  auto part = [&](int32_t k) -> FText& { return parts(parts.lbound() + k - 1); };
  part(1).assign(lumexa::trim_left(name));
  count = 1;
  // With room for only one part, only the name is stored.
  if (count >= size) return;
  const bool drop = drop_names.value_or(true);
  const std::size_t close = s.size() - 1;
  std::size_t start = open + 1;
  int depth = 0;
  // depth counts nested parentheses, so the comma in "pol(x,2)" does not split an outer argument.
  for (std::size_t i = open + 1; i < close; ++i) {
    const char c = s[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c == ',') {
      ++count;
      part(count).assign(lumexa::trim_left(std::string_view(s).substr(start, i - start)));
      start = i + 1;
      // When the parts are full at a comma, the rest of the argument list is dropped.
      if (count >= size) return;
    } else if (depth == 0 && c == '=' && drop) {
      // With drop_names (default true), "k=3" at depth 0 keeps only "3": "f(a, k=3)" gives "f",
      // "a", "3".
      start = i + 1;
    }
  }
  ++count;
  // The last argument runs from the last split to the closing ')'; "f()" gives an empty second
  // part and count 2.
  part(count).assign(lumexa::trim_left(std::string_view(s).substr(start, close - start)));
}

std::string to_string_integer_i4b(int32_t value) { return lumexa::fortran::edit_i0(value); }
std::string to_string_integer_i8b(int64_t value) { return lumexa::fortran::edit_i0(value); }

std::string to_string_real_wp(double value, std::optional<std::string_view> format) {
  constexpr std::size_t kField = 40;
  std::string fmt = "(";
  // E22.15 is used when no format is given.
  fmt += format ? std::string(*format) : std::string("E22.15");
  fmt += ")";
  const std::optional<std::string> out = lumexa::fortran::write(fmt, {value});
  std::string line;
  // Only the first output line is kept.
  if (out) line = out->substr(0, out->find('\n'));
  // A format that is no real edit, or one wider than the 40-character field, gives asterisks.
  if (!out || line.size() > kField) return std::string(kField, '*');
  return std::string(lumexa::trim_right(lumexa::trim_left(line)));
}

namespace {

void report_missing(error_handler_type::error_handler& record, std::string text, std::string_view routine) {
  // Every missing-key report is fatal and names the routine that searched.
  error_handler_type::add(record, error_handler_type::Msg(text).type(error_handler_type::kFatal).routine(routine));
}

}  // namespace

void find_scalar_key_in_vector(error_handler_type::error_handler& record, int32_t& position, std::string_view key,
                               const lumexa::TextSpan& vector, std::optional<bool> report,
                               std::optional<int32_t> count, std::optional<bool> squeeze,
                               std::optional<bool> ignore_quotes) {
  int64_t n = vector.size();
  // count can only narrow the search, never widen it beyond the vector.
  if (count && *count < n) n = *count;
  position = 0;
  // An exact comparison pass comes first, over 1-based positions.
  for (int64_t i = 1; i <= n; ++i) {
    if (lumexa::text_equal(vector.raw(i), key)) {
      position = static_cast<int32_t>(i);
      return;
    }
  }
  const bool sq = squeeze.value_or(false);
  const bool iq = ignore_quotes.value_or(false);
  if (sq || iq) {
    // With ignore_quotes, both kinds of quote are treated as blanks, and the key and each element
    // are tidied in the same way before comparing.
    const std::string_view extra = iq ? std::string_view("\"'") : std::string_view();
    std::string k(key);
    compact(k, sq, extra);
    for (int64_t i = 1; i <= n; ++i) {
      std::string e(vector.raw(i));
      compact(e, sq, extra);
      if (lumexa::text_equal(e, k)) {
        position = static_cast<int32_t>(i);
        return;
      }
    }
  }
  if (report.value_or(true)) {
    // Reporting is on by default.
    report_missing(record, std::string(lumexa::trim_right(key)) + " not found", "FIND_SCALAR_KEY_IN_VECTOR");
    // Position 1 lets a caller that goes on index safely, but only when there is an element 1.
    if (n >= 1) position = 1;
  }
}

void find_vector_key_in_vector(error_handler_type::error_handler& record, int32_t& position,
                               const lumexa::TextSpan& keys, const lumexa::TextSpan& vector,
                               std::optional<bool> report) {
  position = 0;
  // Keys are tried in order, so an earlier key wins even if a later key sits nearer the front of
  // `vector`.
  for (int64_t j = 1; j <= keys.size(); ++j) {
    for (int64_t i = 1; i <= vector.size(); ++i) {
      if (lumexa::text_equal(vector.raw(i), keys.raw(j))) {
        position = static_cast<int32_t>(i);
        return;
      }
    }
  }
  if (!report.value_or(true)) return;
  constexpr std::size_t kListLen = 50;
  // The message lists the keys joined by ';' in a 50-character text.
  std::string list = keys.size() >= 1 ? lumexa::pad_to(keys.raw(1), kListLen) : std::string(kListLen, ' ');
  for (int64_t j = 2; j <= keys.size(); ++j) {
    if (len_trim(list) >= 49) {
      // Once the list reaches 49 characters its tail becomes " ... " and no further keys are
      // added.
      list.replace(45, 5, " ... ");
      break;
    }
    list = lumexa::pad_to(std::string(lumexa::trim_right(list)) + ";" + std::string(keys.trimmed(j)), kListLen);
  }
  report_missing(record, "No keys in " + std::string(lumexa::trim_right(list)) + " found", "FIND_VECTOR_KEY_IN_VECTOR");
  // This fallback is reached only when reporting is on; with report false the position stays 0.
  if (vector.size() >= 1) position = 1;
}

}  // namespace strings
