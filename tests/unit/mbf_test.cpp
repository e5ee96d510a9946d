/*
 * Tests the reader that fills a table record from the interface layer's JSON, along with the
 * record's name lookups, its printout and its allocate and free calls. The fixture saves and
 * zeroes the global echo mask and allocates a record before each test. A unique_ptr owns the
 * record, so TearDown frees only its arrays and the pointer deletes the record afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_mbf.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/mbf_record.h"

namespace {

class Mbf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask is global and some tests set it, so it is restored in TearDown; zero keeps any echo
    // out of captured output.
    saved_mask_ = f_external_interface::json_debug_what;
    f_external_interface::json_debug_what = 0;
    class_mbf::allocate_mbf_s_type(err_, rec_);
    ASSERT_NE(rec_, nullptr);
    // owned_ deletes the record when the fixture is destroyed, after TearDown has freed its
    // arrays.
    owned_.reset(rec_);
  }
  void TearDown() override {
    class_mbf::deallocate_mbf_s_type(*owned_);
    f_external_interface::json_debug_what = saved_mask_;
  }
  void read(const std::string& text) { fresh_mbf(*rec_, text.data(), static_cast<int64_t>(text.size())); }

  error_handler_type::error_handler err_;
  class_mbf::mbf_s* rec_ = nullptr;
  std::unique_ptr<class_mbf::mbf_s> owned_;
  int32_t saved_mask_ = 0;
};

// What the interface layer writes for a model without tables.
const char* const kPlaceholder = R"({"mbf":{"nrow":0,"ncol":0,"key":"-1","own_dc":"-1"}})";
// The names have lengths 3 and 8, so the shorter one is padded in the name list; ncol 3 and 4 give
// ncov 2 and 3.
const char* const kTwoTables =
    R"({"abc":{"nrow":4,"ncol":3,"key":1,"own_dc":2},"abcdefgh":{"nrow":6,"ncol":4,"key":2,"own_dc":0}})";

// A fresh record has its arrays allocated but empty, so every name, the empty one included, gives
// index 0 and own column -1.
TEST_F(Mbf, NewRecordFindsNothing) {
  EXPECT_EQ(rec_->n_files, 0);
  EXPECT_TRUE(rec_->file_names.allocated());
  EXPECT_TRUE(rec_->mbf_file.allocated());
  EXPECT_TRUE(rec_->own_dc.allocated());
  for (const char* name : {"", "abc", "mbf"}) {
    EXPECT_EQ(class_mbf::which_mbf(*rec_, name), 0) << name;
    EXPECT_EQ(class_mbf::which_mbf_own_dcol(*rec_, name), -1) << name;
  }
}

// The placeholder, non-object text and an entry without "nrow" each leave no table and empty
// arrays.
TEST_F(Mbf, PlaceholderRecordsNoTable) {
  for (const char* text : {kPlaceholder, "{}", "[]", "not json", R"({"t": {"ncol": 3}})"}) {
    read(text);
    EXPECT_EQ(rec_->n_files, 0) << text;
    EXPECT_EQ(rec_->mbf_file.size(), 0) << text;
    EXPECT_EQ(rec_->file_names.size(), 0) << text;
    EXPECT_EQ(rec_->own_dc.size(), 0) << text;
  }
}

// file_names pads each name with blanks to the longest (8), while each table keeps its own name
// unpadded. Lookups ignore trailing blanks, but case counts, and neither a prefix ("ab") nor a
// longer name ("abcd") matches.
TEST_F(Mbf, TablesAreReadInTextOrderWithNamesPaddedToTheLongest) {
  read(kTwoTables);
  ASSERT_EQ(rec_->n_files, 2);
  ASSERT_EQ(rec_->file_names.size(), 2);
  EXPECT_EQ(rec_->file_names(1).str(), "abc     ");
  EXPECT_EQ(rec_->file_names(2).str(), "abcdefgh");
  const auto& t1 = rec_->mbf_file(1);
  const auto& t2 = rec_->mbf_file(2);
  EXPECT_EQ(t1.name.str(), "abc");
  EXPECT_EQ(t2.name.str(), "abcdefgh");
  EXPECT_EQ(t1.nrow, 4);
  EXPECT_EQ(t1.ncol, 3);
  EXPECT_EQ(t1.ncov, 2);
  EXPECT_EQ(t2.ncov, 3);
  EXPECT_EQ(t2.key, 2);
  EXPECT_EQ(t1.values.data(), nullptr);
  ASSERT_EQ(rec_->own_dc.size(), 2);
  EXPECT_EQ(rec_->own_dc(1), 2);
  EXPECT_EQ(rec_->own_dc(2), 0);
  struct Case { const char* name; int32_t index; int32_t dcol; };
  const Case cases[] = {{"abc", 1, 2}, {"abc  ", 1, 2}, {"abcdefgh", 2, 0}, {"ABC", 0, -1}, {"ab", 0, -1},
                        {"abcd", 0, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(class_mbf::which_mbf(*rec_, c.name), c.index) << c.name;
    EXPECT_EQ(class_mbf::which_mbf_own_dcol(*rec_, c.name), c.dcol) << c.name;
  }
}

TEST_F(Mbf, MissingKeysReadAsZero) {
  // The last table lacks "own_dc": 0, not the initial -1. A later table with "nrow" 0 is read
  // like any other.
  read(R"({"a": {"nrow": 2, "ncol": 4, "key": 1}, "b": {"nrow": 0, "ncol": 2, "key": 2, "own_dc": 5}})");
  ASSERT_EQ(rec_->n_files, 2);
  EXPECT_EQ(rec_->mbf_file(1).ncov, 3);
  EXPECT_EQ(rec_->mbf_file(1).own_dc, 0);
  EXPECT_EQ(rec_->own_dc(1), 0);
  EXPECT_EQ(rec_->mbf_file(2).own_dc, 5);
  // The first table lacks "ncol": ncol 0 and ncov -1; the rest reads as usual.
  read(R"({"a": {"nrow": 2, "key": 1, "own_dc": 3}, "b": {"nrow": 1, "ncol": 2, "key": 2, "own_dc": 4}})");
  EXPECT_EQ(rec_->mbf_file(1).ncol, 0);
  EXPECT_EQ(rec_->mbf_file(1).ncov, -1);
  EXPECT_EQ(rec_->mbf_file(1).own_dc, 3);
  EXPECT_EQ(rec_->mbf_file(2).ncol, 2);
}

// A default table element starts with own_dc -1 and its other integers 0.
TEST_F(Mbf, NewTableElementHasOwnDcMinusOne) {
  class_mbf_file::mbf_file f;
  EXPECT_EQ(f.own_dc, -1);
  EXPECT_EQ(f.nrow, 0);
  EXPECT_EQ(f.ncol, 0);
  EXPECT_EQ(f.ncov, 0);
  EXPECT_EQ(f.key, 0);
  f.nrow = 5;
  f.name.set("x");
  class_mbf_file::allocate_mbf_file_type(f);
  EXPECT_EQ(f.nrow, 5);  // integers keep their values
  EXPECT_EQ(f.name.len(), 0u);
}

// Lookups stay within the names actually read even when n_files claims 5, so an unknown name still
// gives 0.
TEST_F(Mbf, CountFieldLargerThanTheNamesDoesNotReadPastThem) {
  read(kTwoTables);
  rec_->n_files = 5;
  EXPECT_EQ(class_mbf::which_mbf(*rec_, "zz"), 0);
  EXPECT_EQ(class_mbf::which_mbf(*rec_, "abcdefgh"), 2);
}

// Echo follows the bit of value 32 alone: 31 sets every lower bit and prints nothing. With the bit
// set, the reader writes a header, the text pretty-printed with two-blank indents, and a blank
// line.
TEST_F(Mbf, EchoOnlyWithBit32) {
  f_external_interface::json_debug_what = 31;
  {
    lumexa::DiagnosticCapture capture;
    read(kTwoTables);
    EXPECT_EQ(capture.text(), "");
  }
  f_external_interface::json_debug_what = 32;
  lumexa::DiagnosticCapture capture;
  read(kPlaceholder);
  EXPECT_EQ(capture.text(),
            " From FRESH_MBF\n{\n  \"mbf\": {\n    \"nrow\": 0,\n    \"ncol\": 0,\n    \"key\": \"-1\",\n"
            "    \"own_dc\": \"-1\"\n  }\n}\n\n");
}

// Filling 1..12 through a 4 x 3 view lays the values column by column, so row 1 prints 1, 5, 9 in
// E format.
TEST_F(Mbf, PrintListsEveryTable) {
  read(kTwoTables);
  std::vector<double> table(4 * 3);
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<double>(k + 1);
  rec_->mbf_file(1).values = lumexa::View2<double>(table.data(), 4, 3);
  lumexa::DiagnosticCapture capture;
  class_mbf::mbf_print(*rec_);
  const std::string out = capture.text();
  // rfind at position 0 tests the start of the output; one blank joins the padded names, giving
  // six blanks after abc.
  EXPECT_EQ(out.rfind("MBF\nNo mbf files: 2\nmbf files: abc      abcdefgh\n", 0), 0u) << out;
  EXPECT_NE(out.find("mbf file 1\n4 x3\nkey column 1\nname: abc\n"
                     "  0.1000E+01  0.5000E+01  0.9000E+01\n"
                     "  0.4000E+01  0.8000E+01  0.1200E+02\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("mbf file 2\n6 x4\nkey column 2\nname: abcdefgh\n"), std::string::npos) << out;
}

// Runs twice without the fixture to cover allocation after a full free. Reading twice keeps 2
// tables, not 4, and freeing twice reports no error.
TEST(MbfRecord, AllocateFillFreeAndAllocateAgain) {
  error_handler_type::error_handler err;
  for (int round = 0; round < 2; ++round) {
    class_mbf::mbf_s* ref = nullptr;
    class_mbf::allocate_mbf_s_type(err, ref);
    ASSERT_NE(ref, nullptr);
    std::unique_ptr<class_mbf::mbf_s> owner(ref);
    const std::string text = kTwoTables;
    fresh_mbf(*ref, text.data(), static_cast<int64_t>(text.size()));
    fresh_mbf(*ref, text.data(), static_cast<int64_t>(text.size()));  // a second reading replaces the tables
    EXPECT_EQ(ref->mbf_file.size(), 2);
    class_mbf::deallocate_mbf_s_type(*ref);
    class_mbf::deallocate_mbf_s_type(*ref);  // freeing twice is harmless
    EXPECT_FALSE(ref->mbf_file.allocated());
    EXPECT_FALSE(ref->file_names.allocated());
  }
  EXPECT_EQ(err.count, 0);
}

}  // namespace
