// Parameter type and constraint letters, structure descriptor codes from variance-model names,
// the metric-model tables and the two formula-text tests.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "test_context.h"

namespace {

// Expected outcome of one tvkscode call: the loop below compares each number field with col[entry
// - 1], so entry 3 is col[2] and entry 16 is col[15].
struct Scode {
  const char* fun;
  bool residual;
  int model;      // entry 3
  int sub;        // entry 6
  int fa;         // entry 8
  int variance;   // entry 13 (the column starts with a sentinel 77 there, so "untouched" shows)
  int metric_dim; // entry 16
};

// Written into col[12] before each call. A case that expects 77 back in the variance field asserts
// that tvkscode wrote nothing at entry 13 for that name.
constexpr int kUntouched = 77;

// Builds a zeroed 16-entry column, presets entries 1, 2 and 13, runs tvkscode on a view of exactly
// 16 entries and returns the column by value. Every check in the table test then reads this one
// column.
std::array<int32_t, 16> run_tvkscode(const std::string& fun, bool residual) {
  std::array<int32_t, 16> col{};
  col[0] = 5;  // order and parameter count are the caller's and must survive
  col[1] = 2;
  col[12] = kUntouched;
  // Sixteen is the length the routine needs; the test at ColumnShorterThanSixteenIsLeftAlone shows
  // that a 15-entry view gets no writes at all.
  tvkscode(fun, lumexa::View1<int32_t>(col.data(), 16), residual);
  return col;
}

TEST(StructureCodes, FunctionNamesGiveModelCodesAndMarkers) {
  // Some names appear twice because the residual flag changes entry 13 for some forms and not for
  // others. For example, "iexpv" gives -1 as a residual term and -2 as a random term, while
  // "aexpv" gives -2 either way. "fa2" gives model 0 while "xfa2" and "rr2" give 15.
  const Scode cases[] = {
      {"id", false, 0, 1, 0, kUntouched, 0},
      {"idv", false, 0, 1, 0, 0, 0},
      {"ide", false, 0, 1, 0, kUntouched, 0},
      {"idh", false, 8, 0, 0, kUntouched, 0},
      {"diag", false, 8, 0, 0, kUntouched, 0},
      {"ar1", false, 1, 1, 0, kUntouched, 0},
      {"ar1v", false, 1, 1, 0, -9, 0},
      {"arma1", false, 3, 1, 0, kUntouched, 0},
      {"sar1v", false, 14, 1, 0, -9, 0},
      {"ma2", false, 2, 1, 0, kUntouched, 0},
      {"corgv", true, 5, 1, 0, -9, 0},
      {"corh", false, 5, 1, 0, kUntouched, 0},
      {"us", false, 9, 0, 0, kUntouched, 0},
      {"mthr", false, 9, 0, 0, kUntouched, 0},
      {"fa", false, 15, 0, 1, kUntouched, 0},
      {"fa2", false, 0, 0, 0, kUntouched, 0},
      {"xfa2", false, 15, 0, 1, kUntouched, 0},
      {"rr2", false, 15, 0, 1, kUntouched, 0},
      {"sfa1", false, 10, 0, 1, kUntouched, 0},
      {"facv2", false, 13, 0, 1, kUntouched, 0},
      {"ante1", false, 12, 0, 0, kUntouched, 0},
      {"chol2", false, 11, 0, 0, kUntouched, 0},
      {"cholc2", false, 11, 0, 0, kUntouched, 0},
      {"vm", false, -1, 1, 0, kUntouched, 0},
      {"own", false, 7, 0, 0, kUntouched, 0},
      // Metric models: entry 6 the metric code, 16 the dimension; the trailing-v rule in 13.
      {"mtrn", false, 6, 9, 0, kUntouched, 2},
      {"mtrnv", false, 6, 9, 0, 5, 2},
      {"mtrnh", true, 6, 9, 0, 5, 2},
      {"iexp", true, 6, 1, 0, 0, 2},
      {"iexpv", true, 6, 1, 0, -1, 2},
      {"iexpv", false, 6, 1, 0, -2, 2},
      {"aexpv", true, 6, 1, 0, -2, 2},
      {"aexpv", false, 6, 1, 0, -2, 2},
      {"iexph", false, 6, 1, 0, 0, 2},
      {"agau", false, 6, 2, 0, 0, 2},
      {"ieucv", true, 6, 3, 0, -1, 2},
      {"sph", false, 6, 4, 0, 0, 2},
      {"sphh", false, 6, 4, 0, 0, 2},
      {"sphv", true, 6, 4, 0, -1, 2},
      {"cir", false, 6, 5, 0, 0, 2},
      // "ilv" ends in v itself, so the trailing-v rule reads it as a variance form.
      {"ilv", true, 6, 7, 0, -1, 2},
      {"ilvv", false, 6, 7, 0, -2, 2},
      {"exp", false, 6, 1, 0, 0, 1},
      {"expv", true, 6, 1, 0, -1, 1},
      {"expv", false, 6, 1, 0, -2, 1},
      {"gauh", false, 6, 2, 0, 0, 1},
      {"lvrv", false, 6, 7, 0, -2, 1},
      // Short and unknown names are tested safely and match nothing.
      {"", false, 0, 0, 0, kUntouched, 0},
      {"a", false, 0, 0, 0, kUntouched, 0},
      {"v", true, 0, 0, 0, kUntouched, 0},
      {"zz9", false, 0, 0, 0, kUntouched, 0},
  };
  for (const Scode& c : cases) {
    // The label names the function and the residual flag, because duplicated names such as "expv"
    // would otherwise give failures that look the same.
    SCOPED_TRACE(std::string(c.fun) + (c.residual ? " (residual)" : " (random)"));
    const auto col = run_tvkscode(c.fun, c.residual);
    EXPECT_EQ(col[0], 5);
    EXPECT_EQ(col[1], 2);
    EXPECT_EQ(col[2], c.model);
    EXPECT_EQ(col[5], c.sub);
    EXPECT_EQ(col[7], c.fa);
    EXPECT_EQ(col[12], c.variance);
    EXPECT_EQ(col[15], c.metric_dim);
    // Every entry the case does not name must stay zero. The message reports the 1-based entry
    // number, k + 1, to match the field comments.
    for (int k : {3, 4, 6, 8, 9, 10, 11, 13, 14}) EXPECT_EQ(col[static_cast<std::size_t>(k)], 0) << "entry " << k + 1;
  }
}

// With the residual argument left out, "iexpv" gets -2 at entry 13. That matches its random-term
// row in the table, not its residual row.
TEST(StructureCodes, ResidualFlagAbsentMeansRandomTerm) {
  std::array<int32_t, 16> col{};
  tvkscode("iexpv", lumexa::View1<int32_t>(col.data(), 16));
  EXPECT_EQ(col[12], -2);
}

// All 20 cells start at 3 and the view covers only 15 of them. The routine must write nothing, not
// even inside those 15, and nothing past the view.
TEST(StructureCodes, ColumnShorterThanSixteenIsLeftAlone) {
  std::array<int32_t, 20> col{};
  col.fill(3);
  tvkscode("ar1v", lumexa::View1<int32_t>(col.data(), 15));
  for (int32_t v : col) EXPECT_EQ(v, 3);
  // A column that starts at another lower bound is addressed from its own first entry.
  std::array<int32_t, 16> shifted{};
  // The third View1 argument sets the lower bound to 0, yet model code 1 still lands in shifted[2]
  // and -9 in shifted[12].
  tvkscode("ar1v", lumexa::View1<int32_t>(shifted.data(), 16, 0));
  EXPECT_EQ(shifted[2], 1);
  EXPECT_EQ(shifted[12], -9);
}

TEST(MetricTables, LookupsDropOneTrailingLetter) {
  struct Case {
    const char* name;
    bool two_d;
    bool found;
    int code;
    int slot;
  } cases[] = {
      {"iexp", true, true, 1, 1},  {"aexp", true, true, 1, 2},  {"igau", true, true, 2, 3},
      {"agauv", true, true, 2, 4}, {"ieuc", true, true, 3, 5},  {"ilv", true, true, 7, 6},
      {"ilvv", true, true, 7, 6},  {"sph", true, true, 4, 7},   {"sphh", true, true, 4, 7},
      {"sphv", true, true, 4, 7},  {"cir", true, true, 5, 8},   {"mtrn", true, true, 9, 9},
      {"iexph", true, true, 1, 1}, {"exp", true, false, 0, 0},  {"il", true, false, 0, 0},
      {"", true, false, 0, 0},     {"exp", false, true, 1, 1},  {"expv", false, true, 1, 1},
      {"gauh", false, true, 2, 2}, {"lvr", false, true, 7, 3},  {"iexp", false, false, 0, 0},
      {"expvv", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at -5, so a miss must actively reset them to 0 rather than leave them
    // alone.
    int32_t code = -5, slot = -5;
    // The two tables are separate: "exp" is found only in the 1-d table and "iexp" only in the 2-d
    // one. "expvv" misses because only one trailing letter is dropped. "ilv" and "ilvv" both reach
    // slot 6.
    const bool found = c.two_d ? whichp2d(c.name, &code, &slot) : whichp1d(c.name, &code, &slot);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(slot, c.slot);
  }
}

// The cases show that only the first character counts ("Vx" reads as V) and that lowercase letters
// map to 0 for both readers. For constraints, "P" and "?" both read as 1.
TEST(ParameterLetters, TypeAndConstraintLettersReadToCodes) {
  const std::pair<const char*, int> types[] = {{"V", 1}, {"G", 2}, {"R", 3}, {"C", 4}, {"P", 5}, {"L", 6},
                                               {"F", 0}, {"U", 0}, {"v", 0}, {"", 0},  {"Vx", 1}};
  for (const auto& [l, code] : types) EXPECT_EQ(tvkpcode(l), code) << l;
  const std::pair<const char*, int> cons[] = {{"P", 1}, {"?", 1}, {"U", 3}, {"F", 4}, {"C", 5}, {"S", 6},
                                              {"B", 7}, {" ", 0}, {"", 0},  {"p", 0}, {"Z", 0}};
  for (const auto& [l, code] : cons) EXPECT_EQ(tvkconstr(l), code) << l;
}

// guzpfx writes one constraint letter per code into m.gmcstr. Codes at or below 0 give a blank,
// and 1 to 7 give P ? U F C S B in turn. The larger codes, up to the largest int32 value, give the
// B or ? shown in the expected string.
TEST(ParameterLetters, GuzpfxWritesConstraintLetters) {
  class_model::model m;
  lumexa::OwnedArray1<int32_t> codes;
  const std::vector<int32_t> in = {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 21, 30, 31, 2147483647};
  const std::string expect = "  P?UFCSBB??B?B";
  // The vector is copied into a temporary so that `in` stays available for the failure messages.
  codes.adopt(std::vector<int32_t>(in));
  var_arrays::guzpfx(lumexa_test::context().einfo, codes, m);
  // There must be exactly one letter per code, with no padding or truncation.
  ASSERT_EQ(m.gmcstr.size(), static_cast<int64_t>(in.size()));
  for (std::size_t i = 0; i < in.size(); ++i) {
    // gmcstr is indexed from 1, hence the + 1 on the zero-based loop counter.
    EXPECT_EQ(m.gmcstr(static_cast<int64_t>(i) + 1).str(), std::string(1, expect[i])) << "code " << in[i];
  }
}

TEST(ParameterLetters, TgammaConvertWritesLettersAndStopsAtAnUnknownCode) {
  // The context is shared by every test, so the handler is cleared first and the message counts
  // below start from zero.
  error_handler_type::reset(lumexa_test::context().einfo, true);
  class_model::model m;
  lumexa::OwnedArray1<int32_t> codes;
  // Codes 0 to 12 each map to one letter, giving "FVGRCPLUXYNAD" in order, and raise no message.
  codes.adopt({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  var_arrays::tgamma_convert(lumexa_test::context().einfo, codes, m);
  std::string letters;
  for (int64_t i = 1; i <= m.tgamma.size(); ++i) letters += m.tgamma(i).str();
  EXPECT_EQ(letters, "FVGRCPLUXYNAD");
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);

  // After code 13, the rest of the output is blanks, so the valid 1 after it also becomes blank.
  // Only one message is recorded for the run and it is marked fatal.
  codes.adopt({12, 0, 13, 1});
  var_arrays::tgamma_convert(lumexa_test::context().einfo, codes, m);
  letters.clear();
  for (int64_t i = 1; i <= m.tgamma.size(); ++i) letters += m.tgamma(i).str();
  EXPECT_EQ(letters, "DF  ");
  const auto& e = lumexa_test::context().einfo;
  ASSERT_EQ(e.count, 1);
  EXPECT_EQ(e.text(1), "tgamma is out of range [0:9], value = 13");
  EXPECT_EQ(e.type(1), 999);
  EXPECT_EQ(e.routine(1), "");
  EXPECT_TRUE(e.fatal);

  // Clearing the handler here means the count of 1 below comes only from the negative code.
  error_handler_type::reset(lumexa_test::context().einfo, true);
  codes.adopt({-1});
  var_arrays::tgamma_convert(lumexa_test::context().einfo, codes, m);
  ASSERT_EQ(lumexa_test::context().einfo.count, 1);
  EXPECT_EQ(lumexa_test::context().einfo.text(1), "tgamma is out of range [0:9], value = -1");
  // The handler is cleared again so that later tests sharing the context find it empty.
  error_handler_type::reset(lumexa_test::context().einfo, true);
}

// The kind codes are the values the formula readers write and the design reads: each name must
// carry its code, and a level count or a code no routine reads must map to no kind.
TEST(FactorKinds, CodesMapToTheirNamedKinds) {
  using namespace factor_kind;
  // A code that has a kind must round-trip: named gives the kind, and the kind's integer value is
  // the code itself. Level counts, 0, -1 and the gaps -11, -14, -29, -41, -43 and -45 must give no
  // kind.
  const std::pair<int32_t, std::optional<kind>> cases[] = {
      {-2, kVm},           {-3, kSpl},          {-4, kMv},           {-5, kDev},          {-6, kMaFac},
      {-7, kPol},          {-8, kIntercept},    {-9, kUni},          {-10, kAbsDeviation}, {-12, kAnd},
      {-13, kLeg},         {-15, kAt},          {-16, kSin},         {-17, kCos},         {-18, kSqrt},
      {-19, kExp},         {-20, kInverse},     {-21, kLog},         {-22, kAbove},       {-23, kBelow},
      {-24, kMbf},         {-25, kContrast},    {-26, kCombination}, {-27, kSbs},         {-28, kSingleRecord},
      {-30, kPow},         {-31, kBisquare},    {-32, kTraitColumn}, {-33, kIntLookup},   {-34, kSparseLookup},
      {-35, kRealLookup},  {-36, kAbsolute},    {-37, kGpf},         {-38, kMarker},      {-39, kDropRecord},
      {-40, kFa},          {-42, kSelection},   {-44, kSkipLevel},
      // Level counts, word-4 codings and unused codes.
      {1, std::nullopt},   {7, std::nullopt},   {0, std::nullopt},   {-1, std::nullopt},  {-11, std::nullopt},
      {-14, std::nullopt}, {-29, std::nullopt}, {-41, std::nullopt}, {-43, std::nullopt}, {-45, std::nullopt},
      {kMbfBaseType, std::nullopt},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(named(code), expected);
    if (expected) {
      EXPECT_EQ(static_cast<int32_t>(*expected), code);
    }
  }
  // Trigonometric forms and the threshold form kBelow count as transforms; kAbsDeviation and kMbf
  // do not.
  EXPECT_TRUE(is_transform(kSin) && is_transform(kBelow));
  EXPECT_FALSE(is_transform(kAbsDeviation) || is_transform(kMbf));
}

// Every engine folder reads the descriptor columns and the known store's location table through
// these names; a name wired to the wrong entry would misread one structure kind only. Entry r of
// column j holds 100 j + r, so each name must give its entry's number in the descriptor.
TEST(TableColumns, NamesReadTheirEntries) {
  // The layout is column-major with 16 rows, so cell (j - 1) * 16 + r - 1 holds 100 j + r. For
  // example, column 2, entry 3 holds 203.
  std::vector<int32_t> cells(16 * 2);
  for (int32_t j = 1; j <= 2; ++j)
    for (int32_t r = 1; r <= 16; ++r) cells[static_cast<std::size_t>((j - 1) * 16 + r - 1)] = 100 * j + r;
  const lumexa::View2<const int32_t> struc(cells.data(), 16, 2);
  // Views column 2 of the table, so each accessor should give 200 plus its entry number.
  const auto c = structure(struc, 2);
  const std::pair<int32_t, int32_t> named[] = {
      {c.order(), 1},       {c.nparam(), 2},      {c.model(), 3},        {c.first_param(), 4},
      {c.non_variance(), 5}, {c.factors(), 6},     {c.xfa_levels(), 7},   {c.variance_param(), 13},
      {c.doubled(), 15},    {c.doubling(), 15},   {c.entries()(9), 9},
  };
  // doubled and doubling both read entry 15 here because it holds a nonzero 215, which doubling
  // returns as it stands.
  for (const auto& [got, entry] : named) EXPECT_EQ(got, 200 + entry) << entry;
  // known_entry gives the model entry, 203, negated.
  EXPECT_EQ(c.known_entry(), -203);
  EXPECT_EQ(c.entries().size(), 16);

  // A short column has no entry 15: its order is not divided. Entry 15 of 0 divides by 1.
  const lumexa::View2<const int32_t> short_table(cells.data(), 14, 2);
  // With only 14 rows, entry 15 does not exist and doubling falls back to 1.
  EXPECT_EQ(structure(short_table, 1).doubling(), 1);
  std::array<int32_t, 16> col{};
  // A writable view over one zeroed column, so the accessors can be assigned through.
  const lumexa::View2<int32_t> one(col.data(), 16, 1);
  const auto w = structure(one, 1);
  EXPECT_EQ(w.doubling(), 1);
  // The write goes through the accessor into col[14]. After it, doubling reads the 2 and
  // is_doubled turns true.
  w.doubled() = 2;
  EXPECT_TRUE(w.is_doubled());
  EXPECT_EQ(w.doubling(), 2);
  // Extended factor-analytic: model 15 with factor levels beyond the traits; fa alone is not.
  w.model() = model_code::kFa;
  EXPECT_FALSE(w.is_xfa());
  w.xfa_levels() = 3;
  EXPECT_TRUE(w.is_xfa());
  w.model() = model_code::kUs;
  EXPECT_FALSE(w.is_xfa());

  // The location table holds int64 values and has two columns. Only column 2 is filled, with 200 +
  // r in row r; column 1 stays zero so a wrong column would show up.
  constexpr int32_t kRows = known_arrays::kLocationRows;
  std::vector<int64_t> loc(2 * kRows);
  for (int32_t r = 1; r <= kRows; ++r) loc[static_cast<std::size_t>(kRows + r - 1)] = 200 + r;
  const lumexa::View2<const int64_t> locainv(loc.data(), kRows, 2);
  const auto e = known_arrays::entry(locainv, 2);
  const std::pair<int64_t, int64_t> rows[] = {{e.size(), 1}, {e.form(), 2}, {e.first_value(), 3}, {e.words(), 4},
                                              {e.group_count(), 5}, {e.thresholds(), 5}};
  for (const auto& [got, row] : rows) EXPECT_EQ(got, 200 + row) << row;

  // The residual section table: size, scale parameter and first structure by name, read and written.
  std::array<int32_t, 6> sections{101, 102, 103, 201, 202, 203};
  // Two columns of section_entry::kLength entries over six ints. The expected 201 to 203 come from
  // column 2 only if kLength is 3.
  const lumexa::View2<int32_t> sect(sections.data(), section_entry::kLength, 2);
  const auto sc = section(sect, 2);
  EXPECT_EQ(sc.size(), 201);
  EXPECT_EQ(sc.scale_param(), 202);
  EXPECT_EQ(sc.first_structure(), 203);
  // Writing through column 1's scale_param lands in sections[1], entry 2 of column 1, which shows
  // the accessor returns a reference into the table.
  section(sect, 1).scale_param() = 7;
  EXPECT_EQ(sections[1], 7);
}

// Expects true when a '+' lies outside every at(...) call. Quoted text, including a quoted ')' or
// an escaped quote, does not close a call, and "xat(" or "fat(" is not a call. An unclosed "at("
// does not hide a later '+'.
TEST(FormulaTexts, PlusOutsideAtCallsAndAtPrefix) {
  const std::pair<const char*, bool> plus[] = {
      {"a+b", true},
      {"ab", false},
      {"at(x,'+'):y", false},
      {"at(x, 1):y+z", true},
      {"xat(y)+z", true},
      {"fat(x):at(y+z)", false},
      {"at(x,')+'):y", false},     // a quoted ")" does not close the call
      {"at(x,'\\')+'):y", false},  // nor does an escaped quote end the quoted text
      {"at(a+b):at(c+d)", false},
      {"at(a+b):c+d", true},
      {"s:at(x, 'a+b')", false},
      {"+", true},
      {"at(+", true},
      {"", false},
  };
  for (const auto& [name, expect] : plus) EXPECT_EQ(strucname_has_plus(name), expect) << name;
  // Expects is_at to require lowercase "at(" at the very start plus at least one more character.
  // "at(" alone, "At(x)" and "fat(x)" all fail.
  const std::pair<const char*, bool> at[] = {{"at(x)", true}, {"at(", false}, {"at(x", true}, {"fat(x)", false},
                                             {"At(x)", false}, {"", false}};
  for (const auto& [text, expect] : at) EXPECT_EQ(is_at(text), expect) << text;
}

}  // namespace
