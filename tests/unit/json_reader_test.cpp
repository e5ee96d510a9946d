/*
 * Checks a JSON reader whose Document parses a length-bounded text and hands out Node handles.
 * Members are reached by 1-based position in text order or by dotted key paths. Typed read calls
 * convert a scalar, text or array into the target, return whether they succeeded, and leave a
 * defined value when they fail. A failed parse gives an invalid root on which every lookup fails.
 * echo prints the tree only when its bit is set in a process-wide mask, which the guard saves and
 * restores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/api/json_reader.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"

namespace {

using json_reader::Document;
using json_reader::Node;
using json_reader::read;

// Restores the process-wide echo mask after a test that sets it.
struct MaskGuard {
  // The mask is saved when the guard is built; the destructor puts it back even when an assertion
  // ends the test early.
  int32_t saved = f_external_interface::json_debug_what;
  ~MaskGuard() { f_external_interface::json_debug_what = saved; }
};

// Keys come back in text order, not sorted ("zeta" before "alpha"), counted from 1; position 0 or
// a position past the end gives an invalid node and an empty key.
TEST(JsonReader, MembersKeepTextOrderByPositionAndKey) {
  const Document doc(R"({"zeta": 1, "alpha": {"b": 2, "a": 3}, "mid": [4, 5, 6]})");
  ASSERT_TRUE(doc.ok());
  const Node root = doc.root();
  ASSERT_EQ(root.size(), 3);
  EXPECT_EQ(root.key(1), "zeta");
  EXPECT_EQ(root.key(2), "alpha");
  EXPECT_EQ(root.key(3), "mid");
  EXPECT_EQ(root.member(2).key(1), "b");
  EXPECT_EQ(root.member(2).key(2), "a");
  int32_t v = -1;
  EXPECT_TRUE(json_reader::read_value(root.member(2).member(2), v));
  EXPECT_EQ(v, 3);
  // Arrays: elements by position, no keys; out of range gives an invalid node.
  EXPECT_EQ(root.member(3).size(), 3);
  EXPECT_TRUE(json_reader::read_value(root.member(3).member(3), v));
  EXPECT_EQ(v, 6);
  EXPECT_EQ(root.member(3).key(1), "");
  EXPECT_FALSE(root.member(0).valid());
  EXPECT_FALSE(root.member(4).valid());
  EXPECT_EQ(root.key(4), "");
  // Scalars have no members.
  EXPECT_EQ(root.member(1).size(), 0);
}

TEST(JsonReader, DottedKeysWalkNestedObjects) {
  // The literal key "points.npts" (value 99) is never matched, because the dotted path splits at
  // each dot and walks into "points", giving 3.
  const Document doc(R"({"points": {"npts": 3, "inner": {"x": 2.5}}, "flat": 7, "points.npts": 99})");
  const Node root = doc.root();
  int32_t n = 0;
  double x = 0;
  EXPECT_TRUE(read(root, "points.npts", n));
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(read(root, "points.inner.x", x));
  EXPECT_EQ(x, 2.5);
  EXPECT_TRUE(root.has("points.inner"));
  EXPECT_FALSE(root.has("points.missing"));
  EXPECT_FALSE(root.has("flat.deeper"));  // a scalar has no members to walk into
  EXPECT_FALSE(root.has("Flat"));         // keys compare exactly
}

TEST(JsonReader, ScalarConversionsAreLenientOrLeaveTheDefault) {
  const Document doc(R"({"i": 7, "neg": -3, "r": 2.9, "rn": -2.9, "t": true, "f": false, "s": "12",
                        "big": 3000000000, "bigr": 1e300, "u": 4294967295, "n": null, "arr": [1],
                        "imax": 2147483647, "imin": -2147483648})");
  const Node root = doc.root();
  struct IntCase { const char* key; bool ok; int32_t want; };
  // Reals truncate toward zero (2.9 to 2, -2.9 to -2), and booleans give 1 or 0. Strings, null,
  // arrays, missing keys and numbers outside int32 fail and leave the default 11, while both int32
  // extremes read exactly.
  const IntCase ints[] = {
      {"i", true, 7},     {"neg", true, -3},  {"r", true, 2},     {"rn", true, -2},
      {"t", true, 1},     {"f", true, 0},     {"s", false, 11},   {"big", false, 11},
      {"bigr", false, 11}, {"u", false, 11},  {"n", false, 11},   {"arr", false, 11},
      {"missing", false, 11}, {"imax", true, 2147483647}, {"imin", true, -2147483647 - 1},
  };
  for (const auto& c : ints) {
    int32_t v = -99;
    EXPECT_EQ(read(root, c.key, v, 11), c.ok) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
  struct RealCase { const char* key; bool ok; double want; };
  // Any number reads as a real, but booleans and strings fail; with no default passed, the target
  // is set to 0.0.
  const RealCase reals[] = {{"i", true, 7.0}, {"r", true, 2.9},  {"big", true, 3e9}, {"u", true, 4294967295.0},
                            {"t", false, 0.0}, {"s", false, 0.0}, {"n", false, 0.0}, {"missing", false, 0.0}};
  for (const auto& c : reals) {
    double v = -99;
    EXPECT_EQ(read(root, c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
  struct LogicalCase { const char* key; bool ok; bool want; };
  // A boolean or an integer reads as a logical, 7 as true and -3 as false; a real such as 2.9
  // fails.
  const LogicalCase logicals[] = {{"t", true, true},  {"f", true, false},  {"i", true, true},  {"neg", true, false},
                                  {"s", false, false}, {"r", false, false}, {"missing", false, false}};
  for (const auto& c : logicals) {
    bool v = true;
    EXPECT_EQ(read(root, c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
}

// read sizes the text to the string and keeps its trailing blanks; read_fixed keeps the declared
// length, cutting "abc  " to "ab" and blanking the text when the key is missing.
TEST(JsonReader, TextsTakeTheirLengthOrKeepAFixedOne) {
  const Document doc(R"({"s": "abc  ", "e": "", "n": 5})");
  const Node root = doc.root();
  lumexa::FText t(4, "old!");
  EXPECT_TRUE(read(root, "s", t));
  EXPECT_EQ(t.str(), "abc  ");  // run-time length: the string as it stands
  EXPECT_TRUE(read(root, "e", t));
  EXPECT_EQ(t.len(), 0u);
  EXPECT_FALSE(read(root, "n", t));  // a number is no text
  EXPECT_EQ(t.len(), 0u);
  lumexa::FText fixed(2, "zz");
  EXPECT_TRUE(json_reader::read_fixed(root, "s", fixed));
  EXPECT_EQ(fixed.str(), "ab");
  EXPECT_FALSE(json_reader::read_fixed(root, "missing", fixed));
  EXPECT_EQ(fixed.str(), "  ");
}

TEST(JsonReader, VectorsReadWholeOrNotAtAll) {
  // The integers of [1, 2.7, true, -4] convert element by element to 1, 2, 1 and -4, held from
  // index 1.
  const Document doc(R"({"ints": [1, 2.7, true, -4], "reals": [1, 2.5], "mixed": [1, "x"], "empty": [],
                        "scalar": 5, "texts": ["a", "bcd", ""], "flags": [true, 0, 2]})");
  const Node root = doc.root();
  lumexa::OwnedArray1<int32_t> iv;
  EXPECT_TRUE(read(root, "ints", iv));
  ASSERT_EQ(iv.size(), 4);
  EXPECT_EQ(iv.lbound(), 1);
  EXPECT_EQ(iv(1), 1);
  EXPECT_EQ(iv(2), 2);
  EXPECT_EQ(iv(3), 1);
  EXPECT_EQ(iv(4), -4);
  lumexa::OwnedArray1<double> rv;
  EXPECT_TRUE(read(root, "reals", rv));
  ASSERT_EQ(rv.size(), 2);
  EXPECT_EQ(rv(1), 1.0);
  EXPECT_EQ(rv(2), 2.5);
  // Anything that is not an array of convertible values leaves an allocated empty vector.
  for (const char* key : {"mixed", "scalar", "missing"}) {
    EXPECT_FALSE(read(root, key, iv)) << key;
    EXPECT_TRUE(iv.allocated()) << key;
    EXPECT_EQ(iv.size(), 0) << key;
  }
  EXPECT_TRUE(read(root, "empty", rv));
  EXPECT_EQ(rv.size(), 0);
  lumexa::OwnedArray1<lumexa::Logical> lv;
  // [true, 0, 2] gives true, false, true.
  EXPECT_TRUE(read(root, "flags", lv));
  ASSERT_EQ(lv.size(), 3);
  EXPECT_TRUE(lv(1));
  EXPECT_FALSE(lv(2));
  EXPECT_TRUE(lv(3));
}

// read pads each element to the longest one, 3 characters here. read_fixed cuts or pads to the
// given 4. read_chars keeps only the first character, and an empty string becomes one blank.
TEST(JsonReader, TextVectorsArePaddedToTheLongestCutOrFirstCharacter) {
  const Document doc(R"({"t": ["a", "bcd", ""], "long": ["abcdef", "x"]})");
  const Node root = doc.root();
  lumexa::TextArray1 v;
  EXPECT_TRUE(read(root, "t", v));
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v(1).str(), "a  ");
  EXPECT_EQ(v(2).str(), "bcd");
  EXPECT_EQ(v(3).str(), "   ");
  EXPECT_TRUE(json_reader::read_fixed(root, "long", v, 4));
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v(1).str(), "abcd");
  EXPECT_EQ(v(2).str(), "x   ");
  EXPECT_TRUE(json_reader::read_chars(root, "t", v));
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v(1).str(), "a");
  EXPECT_EQ(v(2).str(), "b");
  EXPECT_EQ(v(3).str(), " ");
}

TEST(JsonReader, TextThatDoesNotParseReadsAsNothing) {
  // An unclosed object, empty text, a trailing comma, plain words and text after the value all
  // fail to parse. A read then fails and sets the target to 0 rather than leaving the 5.
  for (const char* text : {"{", "", "{\"a\": 1,}", "not json", "{\"a\": 1} trailing"}) {
    const Document doc(text);
    EXPECT_FALSE(doc.ok()) << text;
    EXPECT_FALSE(doc.root().valid()) << text;
    EXPECT_EQ(doc.root().size(), 0) << text;
    int32_t v = 5;
    EXPECT_FALSE(read(doc.root(), "a", v)) << text;
    EXPECT_EQ(v, 0) << text;
  }
  // A null pointer or a non-positive length parses as nothing too.
  EXPECT_FALSE(Document(nullptr, 10).ok());
  EXPECT_FALSE(Document("{}", 0).ok());
  // The length bounds the text: no NUL is needed and bytes past it are not read.
  const char buf[] = {'{', '"', 'a', '"', ':', '1', '}', 'X', 'Y'};
  // Only the first 7 bytes, the object, are parsed; the X and Y after them are not read.
  const Document cut(buf, 7);
  ASSERT_TRUE(cut.ok());
  int32_t a = 0;
  EXPECT_TRUE(read(cut.root(), "a", a));
  EXPECT_EQ(a, 1);
}

// Echo happens only when bit 16 of the mask is set: 16, 63 and -1 have it, while 0, 8 and 47 do
// not. The output is the header with a leading blank, then the tree in text order indented two
// blanks per level, then one empty line.
TEST(JsonReader, EchoWritesHeaderTreeAndEmptyLineOnlyWhenItsBitIsSet) {
  MaskGuard guard;
  const Document doc(R"({"b":1,"a":[1,2]})");
  const std::string expected = " From FRESH_DATA\n{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}\n\n";
  struct Case { int32_t mask; bool echoes; };
  const Case cases[] = {{16, true}, {63, true}, {-1, true}, {0, false}, {47, false}, {8, false}};
  for (const auto& c : cases) {
    f_external_interface::json_debug_what = c.mask;
    lumexa::DiagnosticCapture capture;
    doc.echo(16, "From FRESH_DATA");
    EXPECT_EQ(capture.text(), c.echoes ? expected : std::string()) << c.mask;
  }
}

}  // namespace
