/*
 * Checks the text that debug_utilities writes: labels padded to 15 characters and followed by "
 * :", indents of 3 blanks per level, scalars, vectors broken after a set count per line, matrices
 * with row numbers or row labels, Fortran-style format text, titles, term tables, and sparse
 * matrices given as row keys into shared value and column arrays. Each test captures the
 * diagnostic output and compares it exactly, often rebuilding the wanted text from the same rules.
 * The helpers build 1-based arrays and expected E11.4 fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/text/debug_utilities.h"

namespace du = debug_utilities;
using lumexa::DiagnosticCapture;
using lumexa::FText;
using lumexa::OwnedArray1;
using lumexa::OwnedArray2;
using lumexa::TextArray1;

namespace {

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// E11.4 of k for k = 1 .. 12 (0.k000E+01 below 10, then 0.1000E+02 ...).
std::string e114(int k) {
  // The leading blank makes each field 11 wide. For example, k = 7 gives " 0.7000E+01" and k = 12
  // gives " 0.1200E+02".
  if (k < 10) return " 0." + std::to_string(k) + "000E+01";
  return " 0.1" + std::to_string(k - 10) + "00E+02";
}

// Fills a 1-based array with 1 .. n, so element i equals i.
OwnedArray1<double> reals(int n) {
  OwnedArray1<double> v;
  v.allocate(1, n);
  for (int i = 1; i <= n; ++i) v(i) = i;
  return v;
}

// assign_text_vector copies the strings into a TextArray1, so the helper can return it by value.
TextArray1 texts(const std::vector<std::string>& s) {
  TextArray1 t;
  lumexa::assign_text_vector(t, s);
  return t;
}

// Counts flushes of the stream it backs.
class FlushCounter : public std::stringbuf {
 public:
  // Number of times the stream has flushed into this buffer.
  int syncs = 0;

 protected:
  // Counts each flush and returns 0 to report success. This lets DumpTitle tell which title calls
  // flush the stream.
  int sync() override {
    ++syncs;
    return 0;
  }
};

}  // namespace

// Trailing blanks are trimmed before padding, and longer labels keep their own length, so "sixteen
// chars ok" gives a width of 18. The returned width covers the label field and " :" but not the
// level indent. dump_indent gives 3 blanks per level and nothing for zero or negative levels.
TEST(DumpLabel, FieldOf15AndWidth) {
  struct Case { const char* label; int level; const char* want; int32_t width; };
  const Case cases[] = {
      {"tol", 0, "tol             :", 17},
      {"tol   ", 2, "      tol             :", 17},
      {"exactly15chars.", 0, "exactly15chars. :", 17},
      {"sixteen chars ok", 1, "   sixteen chars ok :", 18},
  };
  for (const auto& c : cases) {
    DiagnosticCapture cap;
    int32_t width = -1;
    du::dump_label(c.label, c.level, &width);
    EXPECT_EQ(cap.text(), c.want);
    EXPECT_EQ(width, c.width) << c.label;
  }
  EXPECT_EQ(du::dump_indent(), "");
  EXPECT_EQ(du::dump_indent(-1), "");
  EXPECT_EQ(du::dump_indent(3), blanks(9));
}

// Logicals print as T or F, and integers in full, including the 32-bit minimum. Reals use E11.4,
// and a three-digit exponent drops the E ("0.1000-119"). Text loses trailing blanks but keeps
// leading ones. A null optional prints "Not allocated".
TEST(DumpScalars, OneLineEach) {
  DiagnosticCapture cap;
  du::pp_dump_logical_scalar("flag", true);
  du::pp_dump_logical_scalar("flag", false, 1);
  du::pp_dump_integer_scalar("n", -2147483647 - 1);
  du::pp_dump_integer_i8b_scalar("big", 9000000000LL);
  du::pp_dump_real_scalar("x", 1.5);
  du::pp_dump_real_scalar("x", -1.5);
  du::pp_dump_real_scalar("tiny", 1e-120);
  du::pp_dump_character_scalar_noalloc("name", "abc   ");
  du::pp_dump_character_scalar_noalloc("name", FText(8, "  pad"));
  du::pp_dump_character_scalar("opt", static_cast<const FText*>(nullptr));
  const std::optional<FText> some = FText::of("val");
  du::pp_dump_character_scalar("opt", some);
  EXPECT_EQ(cap.text(),
            "flag            : T\n"
            "   flag            : F\n"
            "n               : -2147483648\n"
            "big             : 9000000000\n"
            "x               : 0.1500E+01\n"
            "x               : -0.1500E+01\n"
            "tiny            : 0.1000-119\n"
            "name            : abc\n"
            "name            :   pad\n"
            "opt             : Not allocated\n"
            "opt             : val\n");
}

// Ten values go on a line. Continuation lines are indented by the returned width of 17, not by the
// level indent as well. Exactly 10 values fit on one line; 11 spill one value onto a second line.
TEST(DumpVectors, RealValuesTenPerLineContinuedUnderTheLabelWidth) {
  DiagnosticCapture cap;
  du::pp_dump_real_vector("tol", reals(12), 1);
  std::string want = "   tol             :";
  for (int k = 1; k <= 10; ++k) want += " " + e114(k);
  want += "\n" + blanks(17) + " " + e114(11) + " " + e114(12) + "\n";
  EXPECT_EQ(cap.text(), want);

  for (int n : {10, 11}) {
    DiagnosticCapture c2;
    du::pp_dump_real_vector("v", reals(n));
    std::string w = "v               :";
    for (int k = 1; k <= std::min(n, 10); ++k) w += " " + e114(k);
    w += "\n";
    if (n == 11) w += blanks(17) + " " + e114(11) + "\n";
    EXPECT_EQ(c2.text(), w) << n;
  }
}

// The greatest element decides the count per line: 9999 allows 20 a line, 10000 allows 10. Values
// are separated by single blanks rather than padded to a fixed width.
TEST(DumpVectors, IntegersPerLineFollowTheGreatestElement) {
  struct Case { int32_t top; int32_t fill; int per_line; };
  // Only the greatest value counts: large negative numbers still go 20 a line.
  const Case cases[] = {{9999, 1, 20}, {10000, 1, 10}, {5, -2000000000, 20}};
  for (const auto& c : cases) {
    OwnedArray1<int32_t> v;
    v.allocate(1, 25, c.fill);
    v(1) = c.top;
    DiagnosticCapture cap;
    du::pp_dump_integer_vector("iv", v);
    std::string want = "iv              :";
    for (int i = 1; i <= 25; ++i) {
      want += " " + std::to_string(v(i));
      if (i % c.per_line == 0 && i < 25) want += "\n" + blanks(17);
    }
    want += "\n";
    EXPECT_EQ(cap.text(), want) << c.top;
  }
  OwnedArray1<int64_t> w;
  w.allocate(1, 2, 7);
  DiagnosticCapture cap;
  du::pp_dump_integer_i8b_vector("i8", w);
  EXPECT_EQ(cap.text(), "i8              : 7 7\n");
}

// An unallocated array prints "Not allocated", and an allocated empty one prints "None". The
// size-only flag prints the size instead, and for text also the longest entry. In the pointer
// form, the first array is used when it is given, the second when the first is null, and both null
// prints "No arguments supplied to print".
TEST(DumpVectors, SizeNoneAndNotAllocated) {
  OwnedArray1<double> unalloc, empty;
  empty.allocate(1, 0);
  OwnedArray1<int32_t> three;
  three.allocate(1, 3);
  const TextArray1 names = texts({"ab", "cdefg"});
  TextArray1 no_names;
  DiagnosticCapture cap;
  du::pp_dump_real_vector("a", unalloc);
  du::pp_dump_real_vector("b", empty);
  du::pp_dump_integer_vector("c", three, 0, true);
  du::pp_dump_char_vector("d", names, 0, true);
  du::pp_dump_char_vector("e", names);
  du::pp_dump_char_vector("f", nullptr, nullptr);
  du::pp_dump_char_vector("g", &no_names, &names);
  du::pp_dump_char_vector("h", nullptr, &names);
  EXPECT_EQ(cap.text(),
            "a               : Not allocated\n"
            "b               : None\n"
            "c               : is of size 3\n"
            "d               : is of size 2 and width 5\n"
            "e               : ab cdefg\n"
            "f               : No arguments supplied to print\n"
            "g               : Not allocated\n"
            "h               : ab cdefg\n");
}

// With an empty label the plain form prints no label and indents continuations by 10, or by the
// indent passed in. 20000 exceeds 9999, so the line holds 10 values.
TEST(DumpVectors, PlainFormsTakeTheContinuationIndent) {
  std::vector<int32_t> v(12, 3);
  v[0] = 20000;
  {
    DiagnosticCapture cap;
    du::pp_dump_integer_vector_noalloc("", v);
    EXPECT_EQ(cap.text(), " 20000 3 3 3 3 3 3 3 3 3\n" + blanks(10) + " 3 3\n");
  }
  {
    DiagnosticCapture cap;
    du::pp_dump_integer_vector_noalloc("", v, 0, false, 4);
    EXPECT_EQ(cap.text(), " 20000 3 3 3 3 3 3 3 3 3\n" + blanks(4) + " 3 3\n");
  }
  {
    // A label of its own replaces the indent passed in.
    DiagnosticCapture cap;
    // A label gives the continuation the label's own width of 18 and ignores the indent of 4.
    du::pp_dump_integer_vector_noalloc("sixteen chars ok", v, 0, false, 4);
    EXPECT_EQ(cap.text(), "sixteen chars ok : 20000 3 3 3 3 3 3 3 3 3\n" + blanks(18) + " 3 3\n");
  }
  {
    // Text entries lose trailing blanks and go 10 a line, like reals.
    std::vector<std::string> t(11, "x ");
    DiagnosticCapture cap;
    du::pp_dump_char_vector_noalloc("t", t);
    EXPECT_EQ(cap.text(), "t               : x x x x x x x x x x\n" + blanks(17) + " x\n");
  }
}

// Each row starts with its number in I5 and 3 blanks, then the values. The transpose flag prints
// each column as a row. Labels replace the numbers in a field as wide as the longest trimmed label
// plus 3 blanks: "long " gives 4 + 3 = 7 characters before each value's leading blank.
TEST(DumpMatrices, RowsWithNumbersOrLabels) {
  OwnedArray2<double> m;
  m.allocate(2, 3);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j) m(i, j) = 3 * (i - 1) + j;  // rows 1 2 3 / 4 5 6
  {
    DiagnosticCapture cap;
    du::pp_dump_real_matrix("m", m);
    EXPECT_EQ(cap.text(), "m               :\n"
                          "    1    " + e114(1) + " " + e114(2) + " " + e114(3) + "\n"
                          "    2    " + e114(4) + " " + e114(5) + " " + e114(6) + "\n");
  }
  {
    DiagnosticCapture cap;
    du::pp_dump_real_matrix("m", m, 0, false, true);
    EXPECT_EQ(cap.text(), "m               :\n"
                          "    1    " + e114(1) + " " + e114(4) + "\n"
                          "    2    " + e114(2) + " " + e114(5) + "\n"
                          "    3    " + e114(3) + " " + e114(6) + "\n");
  }
  {
    const TextArray1 labels = texts({"a", "long "});
    DiagnosticCapture cap;
    du::pp_dump_real_matrix("m", m, 1, false, false, labels);
    EXPECT_EQ(cap.text(), "   m               :\n"
                          "a       " + e114(1) + " " + e114(2) + " " + e114(3) + "\n"
                          "long    " + e114(4) + " " + e114(5) + " " + e114(6) + "\n");
  }
  {
    // All-blank labels give a label field of width 0.
    const std::vector<std::string> labels{"  ", ""};
    DiagnosticCapture cap;
    du::pp_dump_real_matrix_noalloc("", m, 0, false, false, labels);
    EXPECT_EQ(cap.text(), "\n    " + e114(1) + " " + e114(2) + " " + e114(3) + "\n"
                          "    " + e114(4) + " " + e114(5) + " " + e114(6) + "\n");
  }
}

// With fewer labels than rows, only the labelled rows are printed, followed by a note indented by
// the level (2 gives 6 blanks). Extra labels beyond the row count are ignored.
TEST(DumpMatrices, TruncatedByMissingRowLabels) {
  OwnedArray2<int32_t> m;
  m.allocate(5, 1, 7);
  {
    DiagnosticCapture cap;
    du::pp_dump_integer_matrix("m", m, 2, false, false, texts({"r1", "r2", "r3"}));
    EXPECT_EQ(cap.text(), "      m               :\n"
                          "r1    7\nr2    7\nr3    7\n"
                          "      output has been truncated due to lack of row labels\n");
  }
  {
    DiagnosticCapture cap;
    du::pp_dump_integer_matrix("m", m, 2, false, false, texts({"a", "b", "c", "d", "e", "f", "g"}));
    EXPECT_EQ(cap.text(), "      m               :\na    7\nb    7\nc    7\nd    7\ne    7\n");
  }
}

// The continuation line takes the row-number field of 5 plus 3 blanks, so it starts after 8
// blanks.
TEST(DumpMatrices, IntegerFieldsContinueAfterEightBlanks) {
  OwnedArray2<int64_t> m;
  m.allocate(1, 12, 1);
  m(1, 1) = 10000;  // the greatest element of the whole matrix sets 10 a line
  DiagnosticCapture cap;
  du::pp_dump_integer_i8b_matrix("m", m);
  EXPECT_EQ(cap.text(), "m               :\n    1    10000 1 1 1 1 1 1 1 1 1\n" + blanks(8) + " 1 1\n");
}

// Zero rows print "None" unless only the size is asked for. A pointer view with null data prints
// "Not associated". A size-only pointer prints its counts as rows x columns. A noalloc span over
// null data prints "None" even with nonzero counts.
TEST(DumpMatrices, EmptyUnallocatedUnassociatedAndSizeOnly) {
  OwnedArray2<double> empty, unalloc;
  empty.allocate(0, 4);
  std::vector<double> caller(6, 1.0);
  DiagnosticCapture cap;
  du::pp_dump_real_matrix("a", empty);
  du::pp_dump_real_matrix("b", empty, 0, true);
  du::pp_dump_real_matrix("c", unalloc);
  du::pp_dump_real_matrix_pointer("d", {nullptr, 2, 3});
  du::pp_dump_real_matrix_pointer("e", {caller.data(), 3, 2}, 0, true);
  du::pp_dump_integer_matrix_pointer("f", lumexa::ConstSpan2<int32_t>());
  du::pp_dump_integer_i8b_matrix_pointer("g", lumexa::ConstSpan2<int64_t>());
  OwnedArray2<int32_t> ui;
  du::pp_dump_integer_matrix("h", ui);
  // A plain span over no memory holds no values, whatever counts it carries.
  du::pp_dump_real_matrix_noalloc("i", {nullptr, 2, 2});
  du::pp_dump_real_vector_noalloc("j", {nullptr, 5});
  EXPECT_EQ(cap.text(),
            "a               : None\n"
            "b               : is of size 0x4\n"
            "c               : Not allocated\n"
            "d               : Not associated\n"
            "e               : is of size 3x2\n"
            "f               : Not associated\n"
            "g               : Not associated\n"
            "h               : Not allocated\n"
            "i               : None\n"
            "j               : None\n");
}

// The row format is A of the longest trimmed label plus 3X, and the continuation is that width
// plus 3 blanks: "twelve chars" gives A12,3X and 15X. With no labels the row number is used (I5,3X
// and 8X). An empty list gives A0,3X and 3X.
TEST(RowLabelFormats, FromLongestLabel) {
  std::string row, cont;
  du::get_row_label(row, cont, texts({"a", "twelve chars", "x  "}));
  EXPECT_EQ(row, "A12,3X");
  EXPECT_EQ(cont, "15X");
  du::get_row_label(row, cont);
  EXPECT_EQ(row, "I5,3X");
  EXPECT_EQ(cont, "8X");
  du::get_row_label(row, cont, std::vector<std::string>{});
  EXPECT_EQ(row, "A0,3X");
  EXPECT_EQ(cont, "3X");
}

// A label that is a valid edit descriptor (I5, A12, E12.5) or already quoted is used as it stands.
// Any other label is quoted. The continuation indent is the label's field width, such as 8 for
// 'NEWORD: ', 12 for E12.5 or 3 for 'lit'. A given width is used unchanged, and no item means I5.
// The result is blank-padded to the full length of the output text.
TEST(VectorFormat, BuildsLabelledFormats) {
  struct Case { int per_line; std::optional<std::string_view> item, label; std::optional<int32_t> width; const char* want; };
  const Case cases[] = {
      {10, "I5", "NEWORD: ", std::nullopt, "('NEWORD: ',10(1X,I5),:,/,(8X,10(1X,I5)))"},
      {10, "F12.3", "I5", std::nullopt, "(I5,10(1X,F12.3),:,/,(5X,10(1X,F12.3)))"},
      {10, std::nullopt, std::nullopt, std::nullopt, "(10(1X,I5),:,/,(10(1X,I5)))"},
      {7, "I3", "KEYD: ", std::nullopt, "('KEYD: ',7(1X,I3),:,/,(6X,7(1X,I3)))"},
      {4, "I5", "A12", std::nullopt, "(A12,4(1X,I5),:,/,(12X,4(1X,I5)))"},
      {4, "I5", "E12.5", std::nullopt, "(E12.5,4(1X,I5),:,/,(12X,4(1X,I5)))"},
      {4, "I5", "'lit'", std::nullopt, "('lit',4(1X,I5),:,/,(3X,4(1X,I5)))"},
      // Not a valid item although it starts like one: quoted.
      {4, "I5", "Index", std::nullopt, "('Index',4(1X,I5),:,/,(5X,4(1X,I5)))"},
      {4, "I5", "abc", 2, "(abc,4(1X,I5),:,/,(2X,4(1X,I5)))"},
      // A label that cannot be made a literal measures 9.
      {4, "I5", "it's", std::nullopt, "('it's',4(1X,I5),:,/,(9X,4(1X,I5)))"},
  };
  for (const auto& c : cases) {
    FText fmt(100);
    DiagnosticCapture cap;
    du::vector_format(fmt, c.per_line, c.item, c.label, c.width);
    EXPECT_EQ(fmt.trimmed_string(), c.want);
    EXPECT_EQ(fmt.len(), 100u);
    EXPECT_EQ(cap.text(), "");
  }
}

// When the output text is too short, the format is cut to its 20 characters and a message with the
// wanted length is printed; the run carries on.
TEST(VectorFormat, ShortOutputTextIsReportedNotFatal) {
  FText fmt(20);
  DiagnosticCapture cap;
  du::vector_format(fmt, 10, "I5", "NEWORD: ");
  EXPECT_EQ(cap.text(), "DEBUG_UTILITIES::INTEGER_FORMAT::FMT is not long enough, wants to be at least 49\n");
  EXPECT_EQ(fmt.str(), "('NEWORD: ',10(1X,I5");
}

// The opening line appends " ..." and the closing line puts "... " in front, both indented 3
// blanks per level. A given name, trimmed, replaces the type text. Only the closing line flushes
// the stream. A plain title prints trimmed, and no argument prints an empty line.
TEST(DumpTitle, OpeningClosingAndPlainLines) {
  FlushCounter buf;
  std::ostream os(&buf);
  lumexa::DiagnosticRedirect redirect(os);
  du::dump_title("TYPE(MODEL)", std::nullopt, true, 2);
  EXPECT_EQ(buf.syncs, 0);
  du::dump_title("TYPE(MODEL)", std::nullopt, false, 2);
  EXPECT_EQ(buf.syncs, 1);
  du::dump_title("TYPE(DATA)", "mydata  ", true, 1);
  du::dump_title("TYPE(DATA)", "mydata", false, 1);
  du::dump_title("TERM INFORMATION  ");
  du::dump_title();
  EXPECT_EQ(buf.str(),
            "      TYPE(MODEL) ...\n"
            "      ... TYPE(MODEL)\n"
            "   mydata ...\n"
            "   ... mydata\n"
            "TERM INFORMATION\n"
            "\n");
}

// Each line shows the number, the name, flevel, nlev, then the term's column of the 4-row table.
// When every value fits in 4 digits the narrow fields are used. A 6-digit flevel widens every
// column, while a 5-digit value in the other counts widens only the columns after flevel.
TEST(DumpTermInfo, FieldWidthsFollowTheTable) {
  struct Case { int32_t big_flevel, big_other; const char* want; };
  // Expected lines from gfortran with the formats the dump builds.
  const Case cases[] = {
      {123456, 3,
       "TERM INFORMATION\n"
       "    1 :    mu       1          1               1          1          1          3\n"
       "    2 : Block  123456          3               2          3          4          3\n"},
      {9999, 3,
       "TERM INFORMATION\n"
       "    1 :    mu      1     1          1     1     1     3\n"
       "    2 : Block   9999     3          2     3     4     3\n"},
      {9999, 10000,
       "TERM INFORMATION\n"
       "    1 :    mu      1          1               1          1          1          3\n"
       "    2 : Block   9999      10000               2          3          4          3\n"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> names{"mu", "Block"};
    const std::vector<int32_t> flevel{1, c.big_flevel}, nlev{1, c.big_other};
    const std::vector<int32_t> inter{1, 1, 1, 3, 2, 3, 4, 3};
    DiagnosticCapture cap;
    du::dump_term_info(2, names, flevel, nlev, {inter.data(), 4, 2}, "TERM INFORMATION");
    EXPECT_EQ(cap.text(), c.want);
  }
}

// NFACTP and NEWORD print after the table, with NEWORD at 10 a line and continuations after 8
// blanks. In the call with submds, NEWORD shows only as many entries as submds holds here (2),
// then the SUBMDS line. In the last call, 5 factors are claimed but the tables hold one, so one
// line is listed.
TEST(DumpTermInfo, OrderVectorsAndCounts) {
  const std::vector<std::string> names{"a"};
  const std::vector<int32_t> one{1}, inter{0, 0, 0, 0};
  std::vector<int32_t> neword(12), submds{5, 6};
  for (int i = 0; i < 12; ++i) neword[i] = i + 1;
  DiagnosticCapture cap;
  du::dump_term_info(1, names, one, one, {inter.data(), 4, 1}, 12, neword, std::nullopt, "T");
  du::dump_term_info(1, names, one, one, {inter.data(), 4, 1}, 12, neword, submds, "T");
  // More factors claimed than the tables hold: only what they hold is listed.
  du::dump_term_info(5, names, one, one, {inter.data(), 4, 1}, "T");
  const std::string line = "    1 : a      1     1          0     0     0     0\n";
  EXPECT_EQ(cap.text(),
            "T\n" + line +
            "NFACTP = 12\n"
            "NEWORD:      1     2     3     4     5     6     7     8     9    10\n"
            "            11    12\n"
            "T\n" + line +
            "NFACTP = 12\n"
            "NEWORD:      1     2\n"
            "SUBMDS:      5     6\n"
            "T\n" + line);
}

// The index descriptor takes as many digits as the count has: 9 gives I1, 10 gives I2, 1000 gives
// I4. Zero or a negative count gives I1, an absent count gives I5, and a given descriptor wins.
// The value format defaults to F12.3, and a null index output is allowed.
TEST(CcsMatrix, DescriptorChoice) {
  struct Case { std::optional<int32_t> count; std::optional<std::string_view> given; const char* want; };
  const Case cases[] = {{9, std::nullopt, "I1"},    {10, std::nullopt, "I2"},   {999, std::nullopt, "I3"},
                        {1000, std::nullopt, "I4"}, {0, std::nullopt, "I1"},    {-4, std::nullopt, "I1"},
                        {std::nullopt, std::nullopt, "I5"}, {3, "I7", "I7"}};
  for (const auto& c : cases) {
    std::string v, i;
    du::get_ccs_matrix_fmts(&v, &i, std::nullopt, c.given, c.count);
    EXPECT_EQ(i, c.want) << c.count.value_or(-99);
    EXPECT_EQ(v, "F12.3");
  }
  std::string v;
  du::get_ccs_matrix_fmts(&v, nullptr, "E11.4");
  EXPECT_EQ(v, "E11.4");
}

// keys hold 0-based starts into values and columns: row 1 takes cells 0 and 1, row 2 runs from
// cell 2 to the end. The sparse listing numbers each cell and shows its row, column and value,
// with LYXZ giving the number of cells. The dense listing prints KEYD and then every row in full,
// with zeros in empty cells.
TEST(CcsMatrix, SparseAndDenseListings) {
  // Row 1: cells (1,1) 1.5 and (1,3) 2.5; row 2: cell (2,2) 3.5.
  const std::vector<double> values{1.5, 2.5, 3.5};
  const std::vector<int32_t> columns{1, 3, 2}, keys{0, 2};
  {
    DiagnosticCapture cap;
    du::dump_ccs_matrix(2, 3, values, columns, keys, "C", std::nullopt, std::nullopt, std::nullopt, true);
    EXPECT_EQ(cap.text(),
              "C\nNROW: 2\nLYXZ: 3\n"
              "1  1 1       1.500\n"
              "2  1 3       2.500\n"
              "3  2 2       3.500\n");
  }
  {
    DiagnosticCapture cap;
    du::dump_ccs_matrix(2, 3, values, columns, keys, "C");
    EXPECT_EQ(cap.text(),
              "C\nNROW: 2\n"
              "KEYD:      0     2\n"
              "    1        1.500        0.000        2.500\n"
              "    2        0.000        3.500        0.000\n");
  }
}

TEST(CcsMatrix, EmptyRowsCellsBeyondTheRowAndStrayKeys) {
  // Row 1 starts at a cell of column 0 (empty); row 2 holds columns 1 and 5 but only 2 values are
  // printed per row; row 3's key points past the cells.
  const std::vector<double> values{9.0, 1.0, 5.0};
  const std::vector<int32_t> columns{0, 1, 5}, keys{0, 1, 7};
  {
    DiagnosticCapture cap;
    du::dump_ccs_matrix_as_sparse(3, 3, values, columns, keys, "S");
    EXPECT_EQ(cap.text(), "S\nNROW: 3\nLYXZ: 3\n1  2 1       1.000\n2  2 5       5.000\n");
  }
  {
    DiagnosticCapture cap;
    du::dump_ccs_matrix_as_dense(3, 3, values, columns, keys, "D", "F6.1", "I2", 2);
    EXPECT_EQ(cap.text(),
              "D\nNROW: 3\n"
              "KEYD:   0  1\n"
              "        7\n"
              " 1    0.0    0.0\n"
              "      0.0\n"
              " 2    1.0    0.0\n"
              "      0.0\n"
              " 3    0.0    0.0\n"
              "      0.0\n");
  }
}
