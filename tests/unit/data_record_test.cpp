/*
 * Checks the data record from allocation to release: reading its JSON text with fresh_data,
 * building the per-column summary with data_sum, finding columns by name, counting distinct values
 * and design points, copying rows, and printing. The Data fixture allocates one record per test,
 * gives the object to a unique_ptr, and in TearDown frees the record's arrays and restores the two
 * globals the tests change. attach points the record's dta view into a vector the fixture owns, so
 * the values live as long as the view. Tests that both read and attach read first and then attach
 * the values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_data.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/module_data.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

// A data record as the data handle holds it, with a column-major data matrix in test memory.
class Data : public ::testing::Test {
 protected:
  // Saves the echo mask and the context's stored missing value so TearDown can put them back. The
  // mask is zeroed so reading prints nothing. If the ASSERT fails, SetUp returns with owned_ still
  // empty.
  void SetUp() override {
    saved_mask_ = f_external_interface::json_debug_what;
    saved_dpmv_ = lumexa_test::context().missing_value.stored_dpmv;
    f_external_interface::json_debug_what = 0;
    class_data::allocate_data_type(err_, rec_);
    ASSERT_NE(rec_, nullptr);
    // owned_ deletes the struct itself once the test ends. deallocate_data_type only releases what
    // the record holds.
    owned_.reset(rec_);
  }
  void TearDown() override {
    // A local copy is passed because deallocate_data_type nulls the pointer it is given (the last
    // test checks this), while owned_ must keep its own pointer to delete the struct.
    class_data::data* ref = owned_.get();
    class_data::deallocate_data_type(ref);
    f_external_interface::json_debug_what = saved_mask_;
    lumexa_test::context().missing_value.stored_dpmv = saved_dpmv_;
  }
  // The length is passed explicitly, so the text does not need a terminating null.
  void read(const std::string& text) { fresh_data(*rec_, text.data(), static_cast<int64_t>(text.size())); }
  // Points dta at `values` (column-major) as the record entry point does.
  void attach(std::vector<double> values, int32_t nrow, int32_t ncol) {
    // values_ keeps the storage the view points into. A later attach replaces the buffer and the
    // view together, so the old view is never left dangling.
    values_ = std::move(values);
    rec_->nrow = nrow;
    rec_->ncol = ncol;
    // Column-major order: element (i, j) sits at values[(j-1)*nrow + (i-1)]. For example, in
    // ColumnLookupsAndRows element(2, 2) is values[3 + 1] = 20.
    rec_->dta = lumexa::View2<double>(values_.data(), nrow, ncol);
  }
  void names(const std::vector<std::string>& n) { lumexa::assign_text_vector(rec_->v_names, n); }
  // DiagnosticCapture collects everything data_print writes while the capture is alive.
  std::string print() {
    lumexa::DiagnosticCapture capture;
    class_data::data_print(*rec_);
    return capture.text();
  }

  error_handler_type::error_handler err_;
  class_data::data* rec_ = nullptr;
  std::unique_ptr<class_data::data> owned_;
  std::vector<double> values_;
  int32_t saved_mask_ = 0;
  double saved_dpmv_ = 0.0;
};

// Pads the label to 15 characters and appends " : " and the value. "npts" gets 11 blanks, while
// "Missing value indicator" is longer and is kept whole.
std::string entry(const std::string& label, const std::string& value) {
  std::string l = label;
  if (l.size() < 15) l.resize(15, ' ');
  return l + " : " + value;
}

// A fresh record has zero counts, allocated but empty names and summary, and null views. The print
// therefore shows "None", "Not associated" and the code in E format.
TEST_F(Data, NewRecordIsEmptyAndPrintsZeroCounts) {
  EXPECT_EQ(rec_->nrow, 0);
  EXPECT_EQ(rec_->ncol, 0);
  EXPECT_EQ(rec_->mvi, 0.0);
  EXPECT_TRUE(rec_->v_names.allocated());
  EXPECT_EQ(rec_->v_names.size(), 0);
  EXPECT_TRUE(rec_->summary.allocated());
  EXPECT_EQ(rec_->dta.data(), nullptr);
  EXPECT_EQ(rec_->p_values.data(), nullptr);
  EXPECT_EQ(rec_->extra_dta.data(), nullptr);
  const std::string want = "TYPE(DATA) ...\n" + entry("Number of rows", "0") + "\n" +
                           entry("Number of columns", "0") + "\n" + entry("Variate names", "None") + "\n" +
                           entry("Missing value indicator", "0.0000E+00") + "\n" + entry("dta", "Not associated") +
                           "\n" + entry("Summary", "None") + "\n... TYPE(DATA)\n";
  EXPECT_EQ(print(), want);
}

// The summary is 4 rows by ncol: minimum, mean, maximum and count of cells not equal to mvi. For
// column 1 (1, -9, 3) the present cells are 1 and 3, giving 1, 2, 3 and a count of 2. A column
// with no present cell shows mvi in rows 1 to 3 and a count of 0.
TEST_F(Data, SummaryOfPresentValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rec_->mvi = -9;
  // Columns: (1, -9, 3); all missing; a NaN cell counts as present; values above the start
  // minimum keep that minimum.
  attach({1, -9, 3, -9, -9, -9, 2, nan, 4, 2e37, 3e37, -9}, 3, 4);
  class_data::data_sum(*rec_);
  const auto& s = rec_->summary;
  ASSERT_EQ(s.rows(), 4);
  ASSERT_EQ(s.cols(), 4);
  EXPECT_EQ(s(1, 1), 1.0);
  EXPECT_EQ(s(2, 1), 2.0);
  EXPECT_EQ(s(3, 1), 3.0);
  EXPECT_EQ(s(4, 1), 2.0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(s(i, 2), -9.0);
  EXPECT_EQ(s(4, 2), 0.0);
  EXPECT_EQ(s(4, 3), 3.0);
  EXPECT_TRUE(std::isnan(s(2, 3)));
  // The minimum starts from 1e37 held in single precision and widened to double. Neither 2e37 nor
  // 3e37 is below it, so the start value stays.
  EXPECT_EQ(s(1, 4), 9.999999933815813e36);
  EXPECT_EQ(s(3, 4), 3e37);
  EXPECT_EQ(s(4, 4), 2.0);
  EXPECT_EQ(static_cast<float>(s(1, 4)), 1e37f);  // the stored single-precision constant
}

// A NaN code compares unequal to every cell, so nothing is treated as missing: the count is 2 and
// the mean is (5 + 7) / 2 = 6.
TEST_F(Data, SummaryWithNanMissingCodeCountsEveryCell) {
  rec_->mvi = std::numeric_limits<double>::quiet_NaN();
  attach({5, 7}, 2, 1);
  class_data::data_sum(*rec_);
  EXPECT_EQ(rec_->summary(4, 1), 2.0);
  EXPECT_EQ(rec_->summary(2, 1), 6.0);
}

// With dta null no cell is read. The summary is still sized by ncol, and each column gets the mvi
// fill of -1 and a count of 0.
TEST_F(Data, SummaryWithoutDataArrayReadsNothing) {
  // A data text with rows and columns but no data array from the caller.
  rec_->nrow = 5;
  rec_->ncol = 2;
  rec_->mvi = -1;
  class_data::data_sum(*rec_);
  ASSERT_EQ(rec_->summary.cols(), 2);
  for (int j = 1; j <= 2; ++j) {
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(rec_->summary(i, j), -1.0);
    EXPECT_EQ(rec_->summary(4, j), 0.0);
  }
}

// Trailing blanks in the asked name are ignored, but case and leading blanks are not. Empty or
// unknown names give 0. get_row copies row 3 across both columns; get_col copies the first 2
// entries of column 2.
TEST_F(Data, ColumnLookupsAndRows) {
  attach({1, 2, 3, 10, 20, 30}, 3, 2);
  names({"yield", "Block"});
  struct Case { const char* name; int32_t want; };
  const Case cases[] = {{"yield", 1}, {"yield   ", 1}, {"Block", 2}, {"block", 0}, {" Block", 0}, {"", 0}, {"z", 0}};
  for (const auto& c : cases) EXPECT_EQ(class_data::which_data_col(*rec_, c.name), c.want) << c.name;
  EXPECT_EQ(class_data::element(*rec_, 2, 2), 20.0);
  double row[2] = {0, 0};
  class_data::get_row(*rec_, 3, row);
  EXPECT_EQ(row[0], 3.0);
  EXPECT_EQ(row[1], 30.0);
  double col[2] = {0, 0};
  class_data::get_col(*rec_, 2, col, 2);
  EXPECT_EQ(col[0], 10.0);
  EXPECT_EQ(col[1], 20.0);
}

// The lookup is bounded by the smaller of ncol and the number of names held. It is checked here
// from both sides.
TEST_F(Data, ColumnLookupStopsAtTheNamesHeld) {
  // ncol says 3 but the text gave two names: the lookup must not look past them.
  attach(std::vector<double>(6, 0.0), 2, 3);
  names({"a", "b"});
  EXPECT_EQ(class_data::which_data_col(*rec_, "b"), 2);
  EXPECT_EQ(class_data::which_data_col(*rec_, "c"), 0);
  // An unknown name gives a unique count of 0, not an error.
  EXPECT_EQ(class_data::data_unique_count(*rec_, "c"), 0);
  rec_->ncol = 1;  // and a count below the names limits it the other way
  EXPECT_EQ(class_data::which_data_col(*rec_, "b"), 0);
}

// Each expected count is checked against a std::set of the same doubles before the call. The
// wanted numbers are therefore exactly the distinct double values, with the missing code included.
TEST_F(Data, UniqueCountCountsEveryDistinctValue) {
  struct Case { std::vector<double> column; int32_t want; };
  const Case cases[] = {
      {{1, -9, 3}, 3},                // the missing code counts as a value
      {{4, 4, 4, 4}, 1},
      {{2, 1, 2, 1, 3}, 3},
      {{0.5, 0.25, 0.5}, 2},
      {{1e20, 1e20}, 1},              // beyond 2^53 min - 1 == min: still counted
      {{1e20, 2e20, 1e20}, 2},
      {{-1e300, 1e300, 0}, 3},
      {{9007199254740993.0, 9007199254740992.0, 9007199254740994.0}, 2},  // doubles: 2^53 + 1 rounds to 2^53
  };
  // mvi is set to -9 so the first case shows that a cell equal to the code is still counted as a
  // value.
  rec_->mvi = -9;
  for (const auto& c : cases) {
    const int32_t n = static_cast<int32_t>(c.column.size());
    std::vector<double> v = c.column;
    // The second column duplicates the first, so a lookup that picked the wrong column would still
    // give the same count. The test relies on "x" naming column 1.
    v.insert(v.end(), c.column.begin(), c.column.end());  // a second column, not looked at
    attach(v, n, 2);
    names({"x", "y"});
    const std::set<double> distinct(c.column.begin(), c.column.end());
    EXPECT_EQ(static_cast<std::size_t>(c.want), distinct.size());
    EXPECT_EQ(class_data::data_unique_count(*rec_, "x"), c.want) << c.column[0];
  }
}

// Both a record with no dta and one with zero rows give 0 distinct values.
TEST_F(Data, UniqueCountWithoutDataIsZero) {
  names({"x"});
  rec_->ncol = 1;
  EXPECT_EQ(class_data::data_unique_count(*rec_, "x"), 0);  // dta not set
  attach({}, 0, 1);
  EXPECT_EQ(class_data::data_unique_count(*rec_, "x"), 0);  // no rows
}

// Counts entries whose term matches exactly and whose type is 1, bounded by npts and by the
// shorter of term and type. In the first text, "A" sits at positions 1, 2 and 4 with types 1, 2
// and 1, giving 2. In the second, type has 2 entries, so only positions 1 and 2 (both "A", type 1)
// count. The empty dim, loc and len arrays play no part.
TEST_F(Data, DesignPointsCountKindOneOfTheTermAndStopAtTheShortestVector) {
  read(R"({"points": {"npts": 4, "term": ["A", "A", "B", "A"], "dim": ["d", "d", "d", "d"],
           "loc": [1, 2, 3, 4], "len": [1, 1, 1, 1], "type": [1, 2, 1, 1]}})");
  EXPECT_EQ(class_data::dim_design_pts(*rec_, "A"), 2);
  EXPECT_EQ(class_data::dim_design_pts(*rec_, "B"), 1);
  EXPECT_EQ(class_data::dim_design_pts(*rec_, "a"), 0);
  read(R"({"points": {"npts": 4, "term": ["A", "A", "B", "A"], "dim": [], "loc": [], "len": [],
           "type": [1, 1]}})");
  EXPECT_EQ(class_data::dim_design_pts(*rec_, "A"), 2);
  rec_->npts = 0;
  EXPECT_EQ(class_data::dim_design_pts(*rec_, "A"), 0);
}

// rstore takes the row from bundle.data, which points at the fixture's record without owning it.
// Row 4 and row -4 both yield (4, 40, 400).
TEST_F(Data, RstoreCopiesARowOfTheFitInProgressByMagnitude) {
  attach({1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400}, 4, 3);
  reml_struct::reml_s bundle;
  bundle.data = rec_;
  for (int32_t r : {4, -4}) {
    double row[3] = {0, 0, 0};
    rstore(bundle, row, r);
    EXPECT_EQ(row[0], 4.0) << r;
    EXPECT_EQ(row[1], 40.0) << r;
    EXPECT_EQ(row[2], 400.0) << r;
  }
}

// Any NaN counts as missing. Infinity and an ordinary number such as the -9 code used elsewhere do
// not.
TEST_F(Data, RIsMissingIsTheNanTest) {
  double r_na;
  const uint64_t bits = 0x7FF00000000007A2ULL;  // R's NA_real_: a NaN with payload 1954
  std::memcpy(&r_na, &bits, sizeof r_na);
  EXPECT_TRUE(api_utilities::r_is_missing(r_na));
  EXPECT_TRUE(api_utilities::r_is_missing(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(api_utilities::r_is_missing(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(api_utilities::r_is_missing(-9.0));
}

// ---- reader -------------------------------------------------------------------------------

// The data text as the interface layer writes it, "l_extra_dta" last.
const char* const kLayerText =
    R"({"nrow":3,"ncol":2,"v_names":["y","Variety"],"mvi":-9.0,)"
    R"("points":{"npts":2,"term":["x","Variety:x"],"dim":["1","2"],"loc":[0,2],"len":[2,3],"type":[1,2]},)"
    R"("l_extra_dta":4})";

// Names are stored as fixed 80-character text. Design-point terms are blank-padded to the longest
// term: "Variety:x" has 9 characters, so "x" gets 8 blanks. dim entries keep length 1 because
// their longest entry is 1 character.
TEST_F(Data, ReaderFillsCountsNamesCodeAndDesignPoints) {
  read(kLayerText);
  EXPECT_EQ(rec_->nrow, 3);
  EXPECT_EQ(rec_->ncol, 2);
  EXPECT_EQ(rec_->l_extra_dta, 4);
  ASSERT_EQ(rec_->v_names.size(), 2);
  EXPECT_EQ(rec_->v_names(1).len(), 80u);
  EXPECT_EQ(rec_->v_names(2).trimmed(), "Variety");
  EXPECT_EQ(rec_->mvi, -9.0);
  EXPECT_EQ(rec_->npts, 2);
  ASSERT_EQ(rec_->p_term.size(), 2);
  EXPECT_EQ(rec_->p_term(1).str(), "x        ");
  EXPECT_EQ(rec_->p_dim(2).str(), "2");
  EXPECT_EQ(rec_->p_loc(2), 2);
  EXPECT_EQ(rec_->p_len(2), 3);
  EXPECT_EQ(rec_->p_type(1), 1);
}

// A zero npts leaves all five point arrays empty, whatever they held in the text.
TEST_F(Data, ReaderEdgeCases) {
  // npts 0 ignores the arrays beside it.
  read(R"({"points": {"npts": 0, "term": ["a"], "dim": ["b"], "loc": [1], "len": [1], "type": [1]}})");
  for (int64_t n : {rec_->p_term.size(), rec_->p_dim.size(), rec_->p_loc.size(), rec_->p_len.size(),
                    rec_->p_type.size()})
    EXPECT_EQ(n, 0);
  // ncol 3 with two names gives two names.
  read(R"({"ncol": 3, "v_names": ["a", "b"]})");
  EXPECT_EQ(rec_->v_names.size(), 2);
  // The names the text gives decide, also when "ncol" is absurdly large.
  read(R"({"ncol": 2000000000, "v_names": ["a", "b"]})");
  // ncol is kept as given even though only two names are stored. The lookup for "b" still works
  // because it stops at the names held.
  EXPECT_EQ(rec_->ncol, 2000000000);
  EXPECT_EQ(rec_->v_names.size(), 2);
  EXPECT_EQ(class_data::which_data_col(*rec_, "b"), 2);
  // A 90-character name keeps its first 80.
  const std::string long_name(90, 'n');
  // A 90-character name is cut to the 80-character field.
  read(R"({"ncol": 1, "v_names": [")" + long_name + R"("]})");
  ASSERT_EQ(rec_->v_names.size(), 1);
  EXPECT_EQ(rec_->v_names(1).str(), std::string(80, 'n'));
  // Without "ncol" the other keys read as usual.
  read(R"({"nrow": 2, "l_extra_dta": 1, "v_names": ["a", "b", "c"], "mvi": 5})");
  // With "ncol" absent, ncol stays 0 while three names are still stored. The names array follows
  // the text, not the count.
  EXPECT_EQ(rec_->ncol, 0);
  EXPECT_EQ(rec_->nrow, 2);
  EXPECT_EQ(rec_->l_extra_dta, 1);
  EXPECT_EQ(rec_->v_names.size(), 3);
  EXPECT_EQ(rec_->mvi, 5.0);
}

// The fit driver hands the code to the fit's context; reading leaves the caller's alone.
TEST_F(Data, MissingCodeIsReadAfreshOnEveryReading) {
  // Every reading sets mvi anew. An absent key, unparseable text or a non-numeric value all give
  // 0. The context's stored_dpmv, preset to 123 each time, is never touched by reading.
  struct Case { const char* text; double want; };
  const Case cases[] = {{R"({"mvi": -9})", -9.0}, {R"({"nrow": 1})", 0.0}, {R"({"mvi": 1.5e300})", 1.5e300},
                        {"garbage", 0.0},        {R"({"mvi": "NA"})", 0.0}};
  for (const auto& c : cases) {
    lumexa_test::context().missing_value.stored_dpmv = 123.0;
    read(c.text);
    EXPECT_EQ(rec_->mvi, c.want) << c.text;
    EXPECT_EQ(lumexa_test::context().missing_value.stored_dpmv, 123.0) << c.text;
  }
}

// Echo needs bit 16 of the mask. 0, 15 (bits 1 to 8) and 47 (32 + 15) all leave it clear. When it
// is set, the text is printed after " From FRESH_DATA" as JSON indented by two spaces, followed by
// a blank line.
TEST_F(Data, ReaderEchoesOnlyWithBit16) {
  for (int32_t mask : {0, 15, 47}) {
    f_external_interface::json_debug_what = mask;
    lumexa::DiagnosticCapture capture;
    read(kLayerText);
    EXPECT_EQ(capture.text(), "") << mask;
  }
  f_external_interface::json_debug_what = 16;
  lumexa::DiagnosticCapture capture;
  read(R"({"nrow":1})");
  EXPECT_EQ(capture.text(), " From FRESH_DATA\n{\n  \"nrow\": 1\n}\n\n");
}

// The table prints each term padded to the longest term (9 characters here), then the dim, then
// loc, len and type right-aligned in 5 columns. In the second text len has 2 entries against npts
// 3, so the table is replaced by a list of npts and each array's size.
TEST_F(Data, PrintShowsDesignPointTableOrInconsistentSizes) {
  read(kLayerText);
  attach({1, 2, 3, 4, 5, 6}, 3, 2);
  class_data::data_sum(*rec_);
  std::string out = print();
  EXPECT_NE(out.find("Points structures\nterm, dim, loc, len, type\n"
                     "x         1    0    2    1\n"
                     "Variety:x 2    2    3    2\n... TYPE(DATA)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(entry("Variate names", "y Variety")), std::string::npos) << out;

  read(R"({"points": {"npts": 3, "term": ["a", "b", "c"], "dim": ["1", "2", "3"], "loc": [1, 2, 3],
           "len": [1, 2], "type": [1, 1, 1]}})");
  out = print();
  EXPECT_EQ(out.find("Points structures"), std::string::npos);
  EXPECT_NE(out.find(" inconsistant array sizes\n" + entry("npts", "3") + "\n" + entry("size(p_term)", "3") + "\n" +
                     entry("size(p_dim)", "3") + "\n" + entry("size(p_loc)", "3") + "\n" +
                     entry("size(p_len)", "2") + "\n" + entry("size(p_type)", "3") + "\n"),
            std::string::npos)
      << out;
}

// Level 1 indents every line by 3 blanks. The given name "DAT" replaces "TYPE(DATA)" in both the
// opening and closing lines.
TEST_F(Data, PrintAtALevelIndentsTheTable) {
  read(R"({"points":{"npts":1,"term":["t"],"dim":["d"],"loc":[1],"len":[1],"type":[1]}})");
  lumexa::DiagnosticCapture capture;
  class_data::data_print(*rec_, "DAT", 1);
  const std::string out = capture.text();
  EXPECT_EQ(out.rfind("   DAT ...\n", 0), 0u);
  EXPECT_NE(out.find("   Points structures\n   term, dim, loc, len, type\n   t d    1    1    1\n   ... DAT\n"),
            std::string::npos)
      << out;
}

// Two rounds show that a released record can be allocated again. After deallocation the pointer is
// null and the names and summary are freed, while the struct itself is still held by owner. The
// caller's values array is untouched, and no error is counted.
TEST(DataRecord, AllocateFillPrintFreeAndAllocateAgain) {
  error_handler_type::error_handler err;
  std::vector<double> values = {1, 2, 3, 4, 5, 6};
  for (int round = 0; round < 2; ++round) {
    class_data::data* ref = nullptr;
    class_data::allocate_data_type(err, ref);
    ASSERT_NE(ref, nullptr);
    std::unique_ptr<class_data::data> owner(ref);
    const std::string text = kLayerText;
    fresh_data(*ref, text.data(), static_cast<int64_t>(text.size()));
    ref->dta = lumexa::View2<double>(values.data(), 3, 2);
    class_data::data_sum(*ref);
    {
      lumexa::DiagnosticCapture capture;
      class_data::data_print(*ref);
      EXPECT_NE(capture.text().find("... TYPE(DATA)"), std::string::npos);
    }
    class_data::deallocate_data_type(ref);
    EXPECT_EQ(ref, nullptr);
    EXPECT_FALSE(owner->v_names.allocated());
    EXPECT_FALSE(owner->summary.allocated());
    EXPECT_EQ(values[5], 6.0);  // the caller's array is left alone
  }
  EXPECT_EQ(err.count, 0);
}

}  // namespace
