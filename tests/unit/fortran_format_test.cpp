// Expected strings were produced by gfortran from the same values and edit descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/model/text/fortran_format.h"

namespace ff = lumexa::fortran;

namespace {

// Non-finite inputs for the last rows of the real table.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// One real edit case: the descriptor letter, width w, digit count d, the value, and the exact text
// the edit must produce, blanks included.
struct RealCase {
  char letter;
  int w, d;
  double value;
  const char* want;
};

// Sends a case to the matching edit function. Any letter other than 'E' or 'F' goes to edit_g, so
// a mistyped letter would be tested as G.
std::string edit(const RealCase& c) {
  switch (c.letter) {
    case 'E': return ff::edit_e(c.value, c.w, c.d);
    case 'F': return ff::edit_f(c.value, c.w, c.d);
    default: return ff::edit_g(c.value, c.w, c.d);
  }
}

}  // namespace

TEST(FortranFormat, RealEditsMatchGfortran) {
  // clang-format off
  const RealCase cases[] = {
      {'E', 11, 4, 1.50000000000000000E+000, " 0.1500E+01"},
      {'E', 11, 4, -1.50000000000000000E+000, "-0.1500E+01"},
      {'E', 11, 4, 0.00000000000000000E+000, " 0.0000E+00"},
      {'E', 11, 4, -0.00000000000000000E+000, "-0.0000E+00"},
      {'E', 11, 4, 9.99999999999999979E-121, " 0.1000-119"},
      {'E', 11, 4, -9.99999999999999979E-121, "-0.1000-119"},
      {'E', 11, 4, 1.00000000000000005E+300, " 0.1000+301"},
      {'E', 11, 4, 1.79769313486231571E+308, " 0.1798+309"},
      {'E', 11, 4, 2.22507385850720138E-308, " 0.2225-307"},
      {'E', 11, 4, 9.99950000000000006E-001, " 0.1000E+01"},
      {'E', 11, 4, 9.99949989999999955E-001, " 0.9999E+00"},
      {'E', 11, 4, 1.23450000000000000E+004, " 0.1234E+05"},
      {'E', 11, 4, 1.00000000000000002E-100, " 0.1000E-99"},
      {'E', 11, 4, 9.99994999999999969E-100, " 0.1000E-98"},
      {'E', 11, 4, 9.99999999999999967E+098, " 0.1000+100"},
      {'E', 11, 4, 9.99995999999999991E+099, " 0.1000+101"},
      {'E', 22, 15, 1.00000000000000000E+000, " 0.100000000000000E+01"},
      {'E', 22, 15, -3.33333333333333315E-001, "-0.333333333333333E+00"},
      {'E', 22, 15, 1.00000000000000003E-300, " 0.100000000000000-299"},
      {'E', 12, 6, 1.23456789122999996E+008, "0.123457E+09"},
      {'E', 10, 4, -1.50000000000000000E+000, "-.1500E+01"},
      {'E', 9, 4, -1.50000000000000000E+000, "*********"},
      {'G', 22, 6, 8.00000000000000000E+000, "           8.00000    "},
      {'G', 22, 6, 1.23456700000000000E+006, "          0.123457E+07"},
      {'G', 22, 6, 9.99999400000000023E+005, "           999999.    "},
      {'G', 22, 6, 9.99999500000000000E+005, "          0.100000E+07"},
      {'G', 22, 6, 1.00000000000000006E-001, "          0.100000    "},
      {'G', 22, 6, 9.99995000000000051E-002, "          0.999995E-01"},
      {'G', 22, 6, 9.99994899999999964E-002, "          0.999995E-01"},
      {'G', 22, 6, 9.99999499999999971E+004, "           100000.    "},
      {'G', 22, 6, 0.00000000000000000E+000, "           0.00000    "},
      {'G', 22, 6, -0.00000000000000000E+000, "          -0.00000    "},
      {'G', 22, 6, -1.25000000000000000E+001, "          -12.5000    "},
      {'G', 22, 6, 1.00000000000000008E-005, "          0.100000E-04"},
      {'G', 13, 6, 3.14159265000000021E+000, "  3.14159    "},
      {'G', 13, 6, -2.50000000000000000E+006, "-0.250000E+07"},
      {'G', 13, 6, 1.00000000000000000E+007, " 0.100000E+08"},
      {'G', 12, 5, 0.00000000000000000E+000, "  0.0000    "},
      {'G', 12, 5, -0.00000000000000000E+000, " -0.0000    "},
      {'G', 12, 5, 9.99993999999999942E+004, "  99999.    "},
      {'G', 12, 5, 9.99995000000000000E+004, " 0.10000E+06"},
      {'G', 12, 5, -5.00000000000000028E-002, "-0.50000E-01"},
      {'G', 12, 5, 1.23456788999999989E+000, "  1.2346    "},
      {'G', 12, 5, 9.99999999999999979E-121, " 0.10000-119"},
      {'G', 10, 3, 5.00000000000000000E-001, " 0.500    "},
      {'G', 10, 3, -1.23456000000000003E+002, " -123.    "},
      {'G', 9, 2, 7.25000000000000000E+000, "  7.2    "},
      {'G', 9, 2, -7.25000000000000000E+000, " -7.2    "},
      {'G', 13, 5, 4.20000000000000000E+001, "   42.000    "},
      {'G', 11, 4, -1.00000000000000000E+010, "-0.1000E+11"},
      {'G', 11, 4, 1.25000000000000000E-001, " 0.1250    "},
      {'F', 16, 2, 1.23456700000000001E+003, "         1234.57"},
      {'F', 16, 2, -4.00000000000000008E-003, "           -0.00"},
      {'F', 16, 2, 1.00000000000000000E+020, "****************"},
      {'F', 8, 2, 1.25000000000000000E-001, "    0.12"},
      {'F', 8, 2, 3.75000000000000000E-001, "    0.38"},
      {'F', 8, 2, -1.00000000000000002E-003, "   -0.00"},
      {'F', 8, 2, 9.99999900000000052E+004, "99999.99"},
      {'F', 8, 2, 1.00000000000000000E+005, "********"},
      {'F', 8, 2, -9.99998999999999978E+003, "-9999.99"},
      {'F', 8, 2, -9.99999900000000052E+004, "********"},
      {'F', 11, 2, 3.45599999999999996E+000, "       3.46"},
      {'F', 11, 3, -1.00000000000000005E-004, "     -0.000"},
      {'F', 7, 2, 5.00000000000000000E-001, "   0.50"},
      {'F', 4, 2, 5.00000000000000000E-001, "0.50"},
      {'F', 4, 2, -5.00000000000000000E-001, "-.50"},
      {'F', 12, 3, 1.23456789000000004E+007, "12345678.900"},
      {'F', 12, 3, 1.23456789099999994E+008, "************"},
      {'F', 4, 0, 2.50000000000000000E+000, "  2."},
      {'F', 4, 0, 3.50000000000000000E+000, "  4."},
      {'E', 11, 4, kInf, "   Infinity"},
      {'E', 11, 4, -kInf, "  -Infinity"},
      {'E', 11, 4, kNaN, "        NaN"},
      {'F', 7, 2, kInf, "    Inf"},
      {'F', 7, 2, -kInf, "   -Inf"},
      {'F', 4, 1, kInf, " Inf"},
      {'F', 3, 1, -kInf, "***"},
      {'G', 12, 5, kNaN, "         NaN"},
      {'F', 8, 2, -kInf, "    -Inf"},
      {'F', 9, 2, -kInf, "-Infinity"},
      {'F', 2, 1, kNaN, "**"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Among the G rows, a value still below 10^6 after rounding to d digits is written in fixed
    // form with four trailing blanks. So 999999.4 in G22.6 gives 999999. while 999999.5 rounds up
    // and takes the exponent form.
    EXPECT_EQ(edit(c), c.want) << c.letter << c.w << "." << c.d << " of " << c.value;
    // The same edit reached through a format text.
    const std::string fmt = "(" + std::string(1, c.letter) + std::to_string(c.w) + "." + std::to_string(c.d) + ")";
    // The format text is built from the row, for example (E11.4), and write ends the record with a
    // newline. value_or("?") turns a rejected format into a failed comparison. For infinities the
    // rows show the word Infinity when the width allows it, then Inf, then asterisks: -Inf needs
    // four places, so F3.1 gives three asterisks.
    EXPECT_EQ(ff::write(fmt, {c.value}).value_or("?"), std::string(c.want) + "\n") << fmt;
  }
}

// Width 0 writes the digits at minimal width, including the full int64 minimum. With width 5,
// 99999 and -9999 fit, but 100000 and -10000 need six places and become five asterisks.
TEST(FortranFormat, IntegerEdits) {
  struct Case { int64_t v; int w; const char* want; };
  const Case cases[] = {
      {0, 0, "0"}, {-12, 0, "-12"}, {-2147483648LL, 0, "-2147483648"},
      {std::numeric_limits<int64_t>::min(), 0, "-9223372036854775808"},
      {42, 5, "   42"}, {-9999, 5, "-9999"}, {99999, 5, "99999"}, {100000, 5, "*****"}, {-10000, 5, "*****"},
      {1000, 3, "***"}, {123456, 10, "    123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(ff::edit_i(c.v, c.w), c.want) << c.v << " I" << c.w;
}

// Without a width, the text is copied as it is. A wider field pads blanks on the left, so "abc "
// in 6 gives "  abc ". A narrower field keeps the leftmost characters, so "abcdef" in 3 gives
// "abc". L2 of true is a blank then T.
TEST(FortranFormat, TextEditsJustifyRightAndCutLeft) {
  EXPECT_EQ(ff::edit_a("abc"), "abc");
  EXPECT_EQ(ff::edit_a("abc ", 6), "  abc ");
  EXPECT_EQ(ff::edit_a("abcdef", 3), "abc");
  EXPECT_EQ(ff::edit_l(true, 2), " T");
}

// Each case pairs a format text and its items with the whole expected output, one newline per
// record. The cases cover repeat groups, the colon, slashes, reversion, quoted text and minimum
// digits.
TEST(FortranFormat, FormatTextsMatchGfortran) {
  std::vector<ff::Item> iv, rv;
  // iv holds 37i - 100 for i = 1..25, that is -63, -26, 11, ..., 825.
  for (int i = 1; i <= 25; ++i) iv.emplace_back(i * 37 - 100);
  // rv holds 1.25i - 3 for i = 1..12, that is -1.75, -0.5, ..., 12.
  for (int i = 1; i <= 12; ++i) rv.emplace_back(i * 1.25 - 3.0);
  // The first n integers of iv, used to give a format fewer items than it can take.
  auto first = [&](int n) { return std::vector<ff::Item>(iv.begin(), iv.begin() + n); };
  // An integer 7 followed by the twelve reals, to match I5 and then the F12.3 fields.
  std::vector<ff::Item> row{7};
  row.insert(row.end(), rv.begin(), rv.end());
  std::vector<ff::Item> labelled{"lab       "};
  labelled.insert(labelled.end(), rv.begin(), rv.end());
  // The label and the first thirteen integers: five fill the first record and seven the next,
  // leaving one for a third.
  std::vector<ff::Item> vec{"lab       "};
  vec.insert(vec.end(), iv.begin(), iv.begin() + 13);

  // With ten items or fewer, the colon ends output before the slash, so no items give just the
  // text and a newline. Past ten, the slash ends the record and reversion restarts at the last
  // parenthesised group (8X,10(1X,I5)). So 25 items make records of 10, 10 and 5.
  const char* neword = "('NEWORD: ',10(1X,I5),:,/,(8X,10(1X,I5)))";
  struct Case { const char* fmt; std::vector<ff::Item> items; const char* want; };
  // (3I4) has no group, so reversion restarts at its start: seven items give records of 3, 3 and
  // 1. With no items, ('abc',I3,' end') stops at I3 before ' end'. (2(I2,:,','),'|') writes 1, 2,
  // '|', then reverts to the group for 3, and the colon stops it. I4.3 pads to three digits: 7
  // gives " 007", -7 in I6.3 gives "  -007", and 1234 overflows I3.3.
  const std::vector<Case> cases = {
      {neword, {}, "NEWORD: \n"},
      {neword, first(3), "NEWORD:    -63   -26    11\n"},
      {neword, first(10), "NEWORD:    -63   -26    11    48    85   122   159   196   233   270\n"},
      {neword, first(25),
       "NEWORD:    -63   -26    11    48    85   122   159   196   233   270\n           307   344   381   418   455   492   529   566   603   640\n           677   714   751   788   825\n"},
      {"(I5,10(1X,F12.3),:,/,(5X,10(1X,F12.3)))", row,
       "    7       -1.750       -0.500        0.750        2.000        3.250        4.500        5.750        7.000        8.250        9.500\n            10.750       12.000\n"},
      {"(1X,A10,2X,6G12.5/(1X,7G12.5))", labelled,
       " lab          -1.7500    -0.50000     0.75000      2.0000      3.2500      4.5000    \n   5.7500      7.0000      8.2500      9.5000      10.750      12.000    \n"},
      {"(I5/)", {1}, "    1\n\n"},
      // Reversion resumes at the last group and runs on to the end of the format.
      {"(I3,2(1X,I2),1X,A)", {1, 2, 3, "a", 4, 5, "b"}, "  1  2  3 a\n  4  5 b\n"},
      // Trailing blanks of an X edit are never written.
      {"(A,I5,3X)", {"[", 1}, "[    1\n"},
      {"(3I4)", first(7), " -63 -26  11\n  48  85 122\n 159\n"},
      {"('abc',I3,' end')", {}, "abc\n"},
      {"('it''s',I2,\" q\"\"d\")", {5}, "it's 5 q\"d\n"},
      {"(' Vector ',A10,2X,5I10/(1X,7I10))", vec,
       " Vector lab                -63       -26        11        48        85\n        122       159       196       233       270       307       344\n        381\n"},
      {"(i5, 1x, a3, 2x, l2, g10.3)", {12, "abcdef", true, 3}, "   12 abc   T         3\n"},
      {"(2(I2,:,','),'|')", {1, 2, 3}, " 1, 2,|\n 3\n"},
      {"(I4.3,I6.3,I3.3)", {7, -7, 1234}, " 007  -007***\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ff::write(c.fmt, c.items).value_or("?"), c.want) << c.fmt;
}

// Every text here must fail both valid_format and write. They include missing or unbalanced
// parentheses, F or E without a digit count, empty list entries, zero repeats, an unterminated
// quote, an unknown letter, two descriptors with no separator, and text after the closing
// parenthesis.
TEST(FortranFormat, InvalidFormatsAndMismatchedItemsWriteNothing) {
  for (const char* bad : {"I5", "(I5", "(A,Abc,A)", "(F5)", "(E11)", "(I5,)", "(,I5)", "(10(1X,I5)", "(0(I5))",
                          "('abc)", "(Q5)", "(I5 I5)", "(0I5)", "()I5"}) {
    EXPECT_FALSE(ff::valid_format(bad)) << bad;
    EXPECT_FALSE(ff::write(bad, {1}).has_value()) << bad;
  }
  // Even with a valid format, write yields nothing when an item's type differs from its edit: a
  // real under I, an integer under F, or an integer under A.
  EXPECT_FALSE(ff::write("(I5)", {1.0}).has_value());
  EXPECT_FALSE(ff::write("(F5.1)", {1}).has_value());
  EXPECT_FALSE(ff::write("(A)", {1}).has_value());
  // Values left over for a format without data edits would loop for ever.
  EXPECT_FALSE(ff::write("('x')", {1}).has_value());
}
