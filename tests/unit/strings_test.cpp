/*
 * Tests the text helpers on fixed-length FText values: compacting blanks, removing backslashes,
 * splitting at delimiters, parsing name(arg, ...) forms into a 1-based TextArray1, formatting
 * numbers into trimmed texts, and finding keys in string vectors. The helpers wrap each call so a
 * case is one line of input and expected trimmed output. The key finders report a miss through an
 * error_handler, checked for text, type, routine and fatal flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/strings.h"

using lumexa::FText;
using lumexa::TextArray1;

namespace {

// Runs compact_spaces in place on a copy and checks the text keeps its length, so the work is done
// within the fixed field; an unset squeeze or extra leaves the routine's default.
std::string tidy(std::string_view s, std::optional<bool> squeeze = std::nullopt,
                 std::optional<std::string_view> extra = std::nullopt) {
  FText t = FText::of(s);
  strings::compact_spaces(t, squeeze, extra);
  EXPECT_EQ(t.len(), s.size()) << "length kept";
  return t.trimmed_string();
}

// A 1-based array of n texts, each len characters; n = 0 gives an array with no parts at all.
TextArray1 parts_of(int n, std::size_t len) {
  TextArray1 p;
  p.allocate(1, n, FText(len));
  return p;
}

// Collects parts 1..count, trimmed, so a count of 0 gives an empty list.
std::vector<std::string> trimmed(const TextArray1& p, int32_t count) {
  std::vector<std::string> out;
  for (int32_t i = 1; i <= count; ++i) out.push_back(p(i).trimmed_string());
  return out;
}

}  // namespace

TEST(Strings, CompactSpaces) {
  // Runs of blanks and tabs become one blank and the text is left-adjusted; with squeeze set, the
  // blanks go entirely.
  EXPECT_EQ(tidy("  a \t\t b  "), "a b");
  EXPECT_EQ(tidy("  a \t\t b  ", true), "ab");
  // A dropped control character does not end a run of blanks.
  EXPECT_EQ(tidy("a \x01 b"), "a b");
  EXPECT_EQ(tidy("a\x01\x1f" "b"), "ab");
  // Extra blank characters count as blanks after the left adjustment, so a leading one stays.
  EXPECT_EQ(tidy("\"x\"  'y'", false, "\"'"), " x y");
  EXPECT_EQ(tidy("   "), "");
}

TEST(Strings, RemoveBackslash) {
  struct Case { const char* in; const char* want; };
  // A backslash is dropped and the next character kept: "\\\\" leaves one backslash, leading
  // blanks go, and a trailing lone backslash is removed.
  const Case cases[] = {{"a\\,b", "a,b"}, {"a\\\\b", "a\\b"}, {"  \\x", "x"}, {"ab\\", "ab"}};
  for (const auto& c : cases) {
    FText t = FText::of(c.in);
    strings::remove_backslash(t);
    EXPECT_EQ(t.trimmed_string(), c.want) << c.in;
  }
}

// head receives the text before the first delimiter that is not escaped, the rest moves to the
// front of text, and found gets the delimiter or ' ' when there is none. An escaped comma stays in
// head with its backslash.
TEST(Strings, SplitOnDelimiter) {
  struct Case { const char* text; const char* delims; const char* head; const char* rest; char found; };
  const Case cases[] = {
      {"a,b,c", ",", "a", "b,c", ','},
      {",a", ",", "", "a", ','},
      {"abc", ",", "abc", "", ' '},
      {"a\\,b,c", ",", "a\\,b", "c", ','},
      // A blank followed by another delimiter counts as that one delimiter.
      {"a ,b", " ,", "a", "b", ','},
      {"a b", " ,", "a", "b", ' '},
      {"a,", ",", "a", "", ','},
  };
  for (const auto& c : cases) {
    FText text = FText::of(c.text);
    FText head(10);
    // '?' is never a valid result, so each case proves that found was written.
    char found = '?';
    strings::split_on_delimiter(text, c.delims, head, &found);
    EXPECT_EQ(head.trimmed_string(), c.head) << c.text;
    EXPECT_EQ(text.trimmed_string(), c.rest) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(text.len(), std::string(c.text).size());
  }
}

// Splits at any of "(,)" into at most the three parts the array holds, resolving escapes and
// dropping leading blanks, so "a\\,b" becomes "a,b".
TEST(Strings, ParseIntoFixedParts) {
  struct Case { const char* text; std::vector<std::string> want; };
  const Case cases[] = {
      {"vm(x,y)", {"vm", "x", "y"}},
      {"vm(x,y,z)", {"vm", "x", "y"}},  // beyond the third part: dropped
      {"a(b)", {"a", "b"}},             // the final delimiter adds no empty part
      {"  ", {}},
      {"g(a\\,b, c)", {"g", "a,b", "c"}},
  };
  for (const auto& c : cases) {
    TextArray1 parts = parts_of(3, 80);
    // A stale value in part 3 must be blanked whenever fewer than three parts are filled.
    parts(3).assign("stale");
    int32_t count = -1;
    strings::parse(c.text, "(,)", parts, count);
    EXPECT_EQ(trimmed(parts, count), c.want) << c.text;
    for (int32_t i = count + 1; i <= 3; ++i) EXPECT_TRUE(parts(i).blank()) << c.text;
  }
}

// Nested parentheses stay inside one argument, and with drop set a "k=" prefix is removed.
// Malformed text gives count 0: no parenthesis, one never closed, an operator before the name, or
// a blank before "(". "f()" gives the name and one empty argument, and the array size caps the
// count.
TEST(Strings, ParseFunction) {
  struct Case { const char* text; int parts; bool drop; std::vector<std::string> want; };
  const Case cases[] = {
      {"f(a, g(b, c), k=d)", 10, true, {"f", "a", "g(b, c)", "d"}},
      {"f(a, g(b, c), k=d)", 10, false, {"f", "a", "g(b, c)", "k=d"}},
      {"f", 10, true, {}},
      {"f(a", 10, true, {}},
      {"a+b(c)", 10, true, {}},
      {"f (x)", 10, true, {}},
      {"f()", 10, true, {"f", ""}},
      {"f(a, b)", 1, true, {"f"}},
      {"f(a, b, c)", 2, true, {"f", "a"}},
      {"  at(site, 3)  ", 10, true, {"at", "site", "3"}},
  };
  for (const auto& c : cases) {
    TextArray1 parts = parts_of(c.parts, 80);
    int32_t count = -1;
    strings::parse_function(c.text, parts, count, c.drop);
    EXPECT_EQ(count, static_cast<int32_t>(c.want.size())) << c.text;
    EXPECT_EQ(trimmed(parts, count), c.want) << c.text;
  }
  // An array with no parts yields count 0 even for a well-formed call.
  TextArray1 none = parts_of(0, 8);
  int32_t count = -1;
  strings::parse_function("f(a)", none, count);
  EXPECT_EQ(count, 0);
}

TEST(Strings, NumbersAsTrimmedTexts) {
  // The smallest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit an int
  // literal.
  EXPECT_EQ(strings::to_string_integer_i4b(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(strings::to_string_integer_i4b(0), "0");
  EXPECT_EQ(strings::to_string_integer_i8b(-9000000000LL), "-9000000000");
  // Expected texts from gfortran with the same formats.
  EXPECT_EQ(strings::to_string_real_wp(1.0), "0.100000000000000E+01");
  EXPECT_EQ(strings::to_string_real_wp(1234.5, "G22.6"), "1234.50");
  // 80 x 1048576 x 8 / 1e6 = 671.08864, which G22.6 writes with six significant digits as 671.089.
  EXPECT_EQ(strings::to_string_real_wp(80.0 * 1048576.0 * 8.0 / 1e6, "G22.6"), "671.089");
  EXPECT_EQ(strings::to_string_real_wp(3.14159, "F16.2"), "3.14");
  EXPECT_EQ(strings::to_string_real_wp(1e7, "G13.6"), "0.100000E+08");
  // A value too wide for the field fills it with asterisks, 8 for F8.2; F50.2 and I5 both come
  // back as 40 asterisks.
  EXPECT_EQ(strings::to_string_real_wp(1e6, "F8.2"), "********");
  EXPECT_EQ(strings::to_string_real_wp(-0.5, "F8.2"), "-0.50");
  EXPECT_EQ(strings::to_string_real_wp(1.0, "F50.2"), std::string(40, '*'));
  EXPECT_EQ(strings::to_string_real_wp(1.0, "I5"), std::string(40, '*'));
}

TEST(Strings, FindScalarKeyInVector) {
  const std::vector<std::string> v{"A", "B ", "B"};
  struct Case {
    const char* key;
    std::optional<bool> report;
    std::optional<int32_t> count;
    std::optional<bool> squeeze, quotes;
    std::vector<std::string> vec;
    int32_t want;
    int messages;
  };
  // Trailing blanks are ignored and the first match wins, so "B" is found at 2. A count of 1
  // limits the search to the first element. squeeze drops blanks, and quotes collapses blank runs
  // and treats single and double quotes alike.
  const Case cases[] = {
      {"B", std::nullopt, std::nullopt, std::nullopt, std::nullopt, v, 2, 0},
      {"B", false, 1, std::nullopt, std::nullopt, v, 0, 0},
      {"a b", std::nullopt, std::nullopt, true, std::nullopt, {"x", "ab"}, 2, 0},
      {"a  b", std::nullopt, std::nullopt, false, true, {"x", "a b"}, 2, 0},
      {"a 'b'", std::nullopt, std::nullopt, std::nullopt, true, {"y", "a  \"b\""}, 2, 0},
      {"'x'", std::nullopt, std::nullopt, std::nullopt, true, {"y", "\"x\""}, 2, 0},
      {"a b", false, std::nullopt, std::nullopt, std::nullopt, {"ab"}, 0, 0},
      // Missing and reported: position 1 keeps a careless caller in bounds.
      {"zz", std::nullopt, std::nullopt, std::nullopt, std::nullopt, v, 1, 1},
      // ... but an empty range has no element 1.
      {"zz", true, std::nullopt, std::nullopt, std::nullopt, {}, 0, 1},
      {"B", true, 0, std::nullopt, std::nullopt, v, 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh handler per case, so each case's message count is its own.
    error_handler_type::error_handler rec;
    // pos starts at -5, so each case proves that pos was written.
    int32_t pos = -5;
    strings::find_scalar_key_in_vector(rec, pos, c.key, c.vec, c.report, c.count, c.squeeze, c.quotes);
    EXPECT_EQ(pos, c.want) << c.key;
    ASSERT_EQ(rec.count, c.messages) << c.key;
    if (c.messages == 1) {
      EXPECT_EQ(rec.text(1), std::string(c.key) + " not found");
      EXPECT_EQ(rec.type(1), 999);
      EXPECT_EQ(rec.routine(1), "FIND_SCALAR_KEY_IN_VECTOR");
      EXPECT_TRUE(rec.fatal);
    }
  }
}

TEST(Strings, FindVectorKeyInVector) {
  error_handler_type::error_handler rec;
  int32_t pos = -1;
  const std::vector<std::string> vec{"a", "b", "c"};
  // The keys are tried in order: "q" is absent and "c" is found at 3 before "b" is tried.
  strings::find_vector_key_in_vector(rec, pos, std::vector<std::string>{"q", "c", "b"}, vec);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(rec.count, 0);

  strings::find_vector_key_in_vector(rec, pos, std::vector<std::string>{"q", "r "}, vec);
  EXPECT_EQ(pos, 1);
  ASSERT_EQ(rec.count, 1);
  // Keys are listed joined by ';' and trimmed, so "r " shows as "r".
  EXPECT_EQ(rec.text(1), "No keys in q;r found");
  EXPECT_EQ(rec.type(1), 999);
  EXPECT_EQ(rec.routine(1), "FIND_VECTOR_KEY_IN_VECTOR");

  // Once the list reaches 49 characters, characters 46 to 50 become " ... " and no key follows.
  error_handler_type::error_handler rec2;
  std::vector<std::string> keys;
  // Twelve keys, "key0" to "key11", make the list long enough to be cut.
  for (int i = 0; i < 12; ++i) keys.push_back("key" + std::to_string(i));
  strings::find_vector_key_in_vector(rec2, pos, keys, vec);
  ASSERT_EQ(rec2.count, 1);
  EXPECT_EQ(rec2.text(1), "No keys in key0;key1;key2;key3;key4;key5;key6;key7;key8; ... found");

  error_handler_type::error_handler rec3;
  // With reporting off, a miss gives 0 and no message.
  strings::find_vector_key_in_vector(rec3, pos, keys, vec, false);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(rec3.count, 0);
}
