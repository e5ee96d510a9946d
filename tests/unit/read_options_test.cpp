/*
 * Tests that fresh_options fills a control record from JSON text and that options_print lays that
 * record out. The fixture allocates a record with allocate_control_type and keeps it in a
 * unique_ptr. On teardown it frees the record with deallocate_control_type and restores the global
 * echo mask json_debug_what and the context's use_van_blas switch, since tests change both. Every
 * reading starts from the absent values, so a key missing from the text resets its field; the echo
 * mask is the one exception. Unparsable text reads like an empty object, and echo and print output
 * are collected through DiagnosticCapture and compared as text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_options.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

// A control record as the options handle holds it, freed like the handle frees it.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mask_ = f_external_interface::json_debug_what;
    saved_blas_ = lumexa_test::context().options.use_van_blas;
    // Zeroing the mask keeps readings from echoing to diagnostic output unless a test sets the
    // mask itself.
    f_external_interface::json_debug_what = 0;
    options::allocate_control_type(err_, rec_);
    // If allocation gives no record, ASSERT_NE ends SetUp, and the tests then fail instead of
    // dereferencing null.
    ASSERT_NE(rec_, nullptr);
    owned_.reset(rec_);
  }
  void TearDown() override {
    options::control* ref = owned_.get();
    // Deallocation releases the record's contents and clears only the local pointer. owned_ still
    // deletes the object when the fixture is destroyed, as the last test also shows.
    options::deallocate_control_type(ref);
    f_external_interface::json_debug_what = saved_mask_;
    lumexa_test::context().options.use_van_blas = saved_blas_;
  }
  // The text is passed as pointer and length, not NUL-terminated. An empty string gives length 0,
  // which reads like "{}".
  void read(const std::string& text) { fresh_options(*rec_, text.data(), static_cast<int64_t>(text.size())); }
  std::string print() {
    lumexa::DiagnosticCapture capture;
    options::options_print(*rec_);
    return capture.text();
  }

  error_handler_type::error_handler err_;
  options::control* rec_ = nullptr;
  std::unique_ptr<options::control> owned_;
  int32_t saved_mask_ = 0;
  bool saved_blas_ = true;
};

// Splits on newlines. A trailing newline adds no empty last element, but an empty line in the
// middle stays as an empty string.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The label field: the label padded to 15, " :", then the value after one blank.
std::string entry(const std::string& label, const std::string& value) {
  std::string l = label;
  // resize also cuts labels longer than 15. For example, entry("maxit", "0") gives "maxit", ten
  // blanks, then " : 0".
  l.resize(15, ' ');
  return l + " : " + value;
}

// These are the values a reading leaves when no key is given. Numbers are zero and lls_mult is
// 1.0. splstp is allocated but empty, cmat_binary is true, and cmat_root and cmat_ext are present
// with length zero.
void expect_absent_values(const options::control& c) {
  for (int32_t v : {c.ailoadings, c.aipenalty, c.aising, c.aom, c.cfixed, c.debug, c.eqorder, c.extra, c.fail,
                    c.fixgammas, c.gamma_par, c.gkrige, c.glmminloop, c.kenadj, c.kenwrd, c.typeiii, c.aodev,
                    c.knots, c.maxit, c.nsppoints, c.oscillate, c.pxem, c.rotate_fa, c.score, c.threads, c.trace,
                    c.yxz})
    EXPECT_EQ(v, 0);
  for (double v : {c.workspace, c.pworkspace, c.splscale, c.stepsz}) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(c.lls_mult, 1.0);
  EXPECT_TRUE(c.splstp.allocated());
  EXPECT_EQ(c.splstp.size(), 0);
  EXPECT_EQ(c.tol.size(), 0);
  EXPECT_EQ(c.ftest.size(), 0);
  EXPECT_EQ(c.Csparse.size(), 0);
  EXPECT_EQ(c.dense.size(), 0);
  EXPECT_FALSE(c.design);
  EXPECT_FALSE(c.return_working_variables);
  EXPECT_FALSE(c.dump_cmat);
  EXPECT_FALSE(c.dump_camat);
  EXPECT_FALSE(c.dump_cpmat);
  EXPECT_TRUE(c.cmat_binary);
  ASSERT_TRUE(c.cmat_root.has_value());
  ASSERT_TRUE(c.cmat_ext.has_value());
  EXPECT_EQ(c.cmat_root->len(), 0u);
  EXPECT_EQ(c.cmat_ext->len(), 0u);
}

// Each pass sets the mask to 5 and the switch to false first. The pass then shows that a reading
// without json_debug_what keeps the mask, and that it puts use_van_blas back to true.
TEST_F(Options, EmptyObjectAndUnparsableTextGiveTheAbsentValues) {
  for (const char* text : {"{}", "{not json", ""}) {
    f_external_interface::json_debug_what = 5;
    rec_->use_van_blas = false;
    read(text);
    expect_absent_values(*rec_);
    EXPECT_TRUE(rec_->use_van_blas) << text;
    EXPECT_EQ(f_external_interface::json_debug_what, 5) << text;
  }
}

TEST_F(Options, AbsentKeysOverwriteWhatAnEarlierTextSet) {
  // Several fields are set so that the following "{}" can show all of them return to their absent
  // values, not just maxit.
  read(R"({"maxit": 20, "tol": [1, 2], "ftest": ["a"], "cmat_root": "C1", "design": 1, "lls_mult": 4})");
  EXPECT_EQ(rec_->maxit, 20);
  read("{}");
  expect_absent_values(*rec_);
}

// The text the interface layer writes, keys in its order (rows 1 to 47 of its table).
const char* const kFullText =
    R"({"workspace":64000000.0,"pworkspace":8000000.0,"ailoadings":1,"aipenalty":2,"aising":3,"aodev":4,)"
    R"("aom":5,"cfixed":6,"debug":7,"eqorder":8,"extra":9,"fail":1,"fixgammas":10,"gamma_par":11,"gkrige":1,)"
    R"("glmminloop":12,"kenwrd":13,"typeiii":14,"kenadj":15,"ftest":["~A","~A+B"],"knots":16,"maxit":17,)"
    R"("nsppoints":18,"oscillate":19,"pxem":20,"rotate_fa":21,"score":22,"splscale":1.5,)"
    R"("splstp":[0.0,0.0,0.1,0.0,0.2,0.0,0.0,0.0,0.0,0.0],"stepsz":0.316,"threads":23,"tol":[0.5,-8.0],)"
    R"("trace":24,"yxz":25,"json_debug_what":0,"use_van_blas":0,"design":1,"return_working_variables":1,)"
    R"("dump_cmat":1,"dump_camat":0,"dump_cpmat":1,"cmat_root":"CM","cmat_ext":"txt","cmat_binary":0,)"
    R"("lls_mult":2.5,"Csparse":["x","yy"],"dense":["z"]})";

// ftest entries are padded to the longest one, so "~A" becomes "~A  " to match "~A+B". cmat_ext
// "txt" gains a leading dot. fail and gkrige are checked apart because both are 1 in the text.
TEST_F(Options, FullTextOfTheInterfaceLayerFillsEveryField) {
  read(kFullText);
  const options::control& c = *rec_;
  EXPECT_EQ(c.workspace, 64000000.0);
  EXPECT_EQ(c.pworkspace, 8000000.0);
  const std::vector<int32_t> got = {c.ailoadings, c.aipenalty, c.aising, c.aodev, c.aom, c.cfixed, c.debug,
                                    c.eqorder,    c.extra,     c.fixgammas, c.gamma_par, c.glmminloop, c.kenwrd,
                                    c.typeiii,    c.kenadj,    c.knots, c.maxit, c.nsppoints, c.oscillate, c.pxem,
                                    c.rotate_fa,  c.score,     c.threads, c.trace, c.yxz};
  const std::vector<int32_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                     23, 24, 25};
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.fail, 1);
  EXPECT_EQ(c.gkrige, 1);
  ASSERT_EQ(c.ftest.size(), 2);
  EXPECT_EQ(c.ftest(1).str(), "~A  ");
  EXPECT_EQ(c.ftest(2).str(), "~A+B");
  EXPECT_EQ(c.splscale, 1.5);
  ASSERT_EQ(c.splstp.size(), 10);
  EXPECT_EQ(c.splstp(3), 0.1);
  EXPECT_EQ(c.splstp(5), 0.2);
  EXPECT_EQ(c.stepsz, 0.316);
  ASSERT_EQ(c.tol.size(), 2);
  EXPECT_EQ(c.tol(2), -8.0);
  EXPECT_FALSE(c.use_van_blas);
  EXPECT_TRUE(c.design);
  EXPECT_TRUE(c.return_working_variables);
  EXPECT_TRUE(c.dump_cmat);
  EXPECT_FALSE(c.dump_camat);
  EXPECT_TRUE(c.dump_cpmat);
  EXPECT_EQ(c.cmat_root->str(), "CM");
  EXPECT_EQ(c.cmat_ext->str(), ".txt");
  EXPECT_FALSE(c.cmat_binary);
  EXPECT_EQ(c.lls_mult, 2.5);
  ASSERT_EQ(c.Csparse.size(), 2);
  EXPECT_EQ(c.Csparse(1).str(), "x ");
  ASSERT_EQ(c.dense.size(), 1);
  EXPECT_EQ(c.dense(1).str(), "z");
}

TEST_F(Options, EchoMaskIsCappedAndKeptWhenAbsent) {
  struct Case { const char* text; int32_t mask_after; bool echoes; };
  // The cases run in order and share the global mask, so each one depends on the mask the one
  // before left. 100 is capped to 63 and 8.9 truncates to 8. A string is ignored and keeps the 0
  // from the case before. The echo happens for 63, 8 and -1 but not for 7 or 0, which matches the
  // bit of value 8.
  const Case cases[] = {
      {R"({"json_debug_what": 100})", 63, true},
      {R"({"maxit": 1})", 63, true},  // absent: the earlier mask stays, so this text is echoed too
      {R"({"json_debug_what": 7})", 7, false},
      {R"({"json_debug_what": -1})", -1, true},  // negative values are stored as they are
      {R"({"json_debug_what": 8.9})", 8, true},
      {R"({"json_debug_what": 0})", 0, false},
      {R"({"json_debug_what": "8"})", 0, false},  // not a number: as if absent
  };
  for (const auto& c : cases) {
    lumexa::DiagnosticCapture capture;
    read(c.text);
    EXPECT_EQ(f_external_interface::json_debug_what, c.mask_after) << c.text;
    const std::string out = capture.text();
    // rfind with position 0 only matches at the start, so this tests for the header as a prefix.
    EXPECT_EQ(out.rfind(" From FRESH_OPTIONS\n", 0) == 0, c.echoes) << c.text;
    if (!c.echoes) {
      EXPECT_EQ(out, "") << c.text;
    }
  }
}

TEST_F(Options, EchoIsHeaderIndentedTreeAndEmptyLine) {
  lumexa::DiagnosticCapture capture;
  read(R"({"json_debug_what":8,"maxit":3})");
  // The echo is the header line, then the parsed object printed with two-blank indentation, then
  // one empty line.
  EXPECT_EQ(capture.text(), " From FRESH_OPTIONS\n{\n  \"json_debug_what\": 8,\n  \"maxit\": 3\n}\n\n");
}

TEST_F(Options, BlasSwitchIsResetOnEveryReading) {
  struct Case { const char* text; bool want; };
  // Any text without the key gives true. 0 or false gives false, and any other number or true
  // gives true; 2 gives true.
  const Case cases[] = {{R"({"use_van_blas": false})", false}, {"{}", true},
                        {R"({"use_van_blas": 0})", false},     {R"({"use_van_blas": 1})", true},
                        {R"({"use_van_blas": 0})", false},     {R"({"maxit": 3})", true},
                        {R"({"use_van_blas": true})", true},   {R"({"use_van_blas": 2})", true}};
  for (const auto& c : cases) {
    read(c.text);
    EXPECT_EQ(rec_->use_van_blas, c.want) << c.text;
    // The fit driver hands the switch to the fit's context; reading leaves the caller's alone.
    EXPECT_TRUE(lumexa_test::context().options.use_van_blas) << c.text;
  }
}

TEST_F(Options, SpecialKeyRules) {
  struct Case { const char* text; double lls_mult; const char* ext; bool binary; };
  // lls_mult at or below 1 reads as 1.0, so 1, 0.5 and -3 all give 1.0, while 1.5 and 3 are kept.
  // cmat_ext gains a leading dot unless it already starts with one or is empty, so "a.b" gives
  // ".a.b". cmat_binary is false only for 0 or false.
  const Case cases[] = {
      {R"({"lls_mult": 1})", 1.0, "", true},
      {R"({"lls_mult": 0.5})", 1.0, "", true},
      {R"({"lls_mult": -3})", 1.0, "", true},
      {R"({"lls_mult": 1.5})", 1.5, "", true},
      {R"({"lls_mult": 3})", 3.0, "", true},
      {R"({"cmat_ext": "txt"})", 1.0, ".txt", true},
      {R"({"cmat_ext": ".dat"})", 1.0, ".dat", true},
      {R"({"cmat_ext": ""})", 1.0, "", true},
      {R"({"cmat_ext": "a.b"})", 1.0, ".a.b", true},
      {R"({"cmat_binary": 0})", 1.0, "", false},
      {R"({"cmat_binary": 5})", 1.0, "", true},
      {R"({"cmat_binary": false})", 1.0, "", false},
  };
  for (const auto& c : cases) {
    read(c.text);
    EXPECT_EQ(rec_->lls_mult, c.lls_mult) << c.text;
    EXPECT_EQ(rec_->cmat_ext->str(), c.ext) << c.text;
    EXPECT_EQ(rec_->cmat_binary, c.binary) << c.text;
  }
}

TEST_F(Options, FlagsAreTrueWhenNonzeroAndTextVectorsPadToTheLongest) {
  // "a" is padded to the length of "bcd", giving "a  ". design -2 is nonzero and so true. Csparse
  // and dense are absent, so they stay empty.
  read(R"({"dump_cmat": 1, "cmat_root": "C1", "ftest": ["a", "bcd"], "design": -2, "dump_camat": 0.5})");
  EXPECT_TRUE(rec_->dump_cmat);
  EXPECT_EQ(rec_->cmat_root->str(), "C1");
  EXPECT_EQ(rec_->Csparse.size(), 0);
  EXPECT_EQ(rec_->dense.size(), 0);
  ASSERT_EQ(rec_->ftest.size(), 2);
  EXPECT_EQ(rec_->ftest(1).str(), "a  ");
  EXPECT_EQ(rec_->ftest(2).str(), "bcd");
  EXPECT_TRUE(rec_->design);
  EXPECT_FALSE(rec_->dump_camat);  // 0.5 reads as the integer 0
}

TEST_F(Options, PrintOfAnEmptyOptionsTextShowsEveryLabelInOrder) {
  read("{}");
  const std::vector<std::string> got = lines(print());
  // Labels come in a fixed order, with Ftest capitalised. Empty vectors print as None and flags as
  // T or F. Reals use the 0.NNNNE+XX form, so lls_mult 1.0 prints 0.1000E+01. Texts of length zero
  // leave nothing after " : ".
  std::vector<std::string> want = {"TYPE(CONTROL) ..."};
  for (const char* l : {"ailoadings", "aipenalty", "aising", "aodev", "aom", "cfixed", "debug", "eqorder", "extra",
                        "fail", "fixgammas", "gamma_par", "gkrige", "glmminloop", "kenadj", "kenwrd", "typeiii"})
    want.push_back(entry(l, "0"));
  want.push_back(entry("Ftest", "None"));
  for (const char* l : {"knots", "maxit", "nsppoints", "oscillate", "pxem", "rotate_fa", "score"})
    want.push_back(entry(l, "0"));
  want.push_back(entry("splscale", "0.0000E+00"));
  want.push_back(entry("splstp", "None"));
  want.push_back(entry("stepsz", "0.0000E+00"));
  want.push_back(entry("threads", "0"));
  want.push_back(entry("tol", "None"));
  want.push_back(entry("trace", "0"));
  want.push_back(entry("yxz", "0"));
  for (const char* l : {"dump_cmat", "dump_camat", "dump_cpmat"}) want.push_back(entry(l, "F"));
  want.push_back(entry("cmat_binary", "T"));
  want.push_back(entry("cmat_root", ""));
  want.push_back(entry("cmat_ext", ""));
  want.push_back(entry("lls_mult", "0.1000E+01"));
  want.push_back("... TYPE(CONTROL)");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

TEST_F(Options, PrintLeavesOutTheUnprintedFields) {
  read(kFullText);
  const std::string out = print();
  // workspace, pworkspace, design, return_working_variables, Csparse and dense are filled by
  // kFullText yet never printed.
  for (const char* absent : {"workspace", "design", "Csparse", "dense", "return_working"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  // The ftest elements print joined by one blank.
  EXPECT_NE(out.find(entry("Ftest", "~A ~A+B")), std::string::npos);
  EXPECT_NE(out.find(entry("cmat_ext", ".txt")), std::string::npos);
  EXPECT_NE(out.find(entry("lls_mult", "0.2500E+01")), std::string::npos);
}

TEST_F(Options, NewRecordPrintsUnreadTextsAsNotAllocated) {
  // No reading has happened yet. The texts are unallocated, and lls_mult is 0, not 1, so the 1.0
  // comes from reading, not from allocation.
  const std::string out = print();
  EXPECT_NE(out.find(entry("cmat_root", "Not allocated")), std::string::npos);
  EXPECT_NE(out.find(entry("lls_mult", "0.0000E+00")), std::string::npos);
}

// Runs without the fixture, twice, to show that a record can be allocated again after a full free.
// options_print with a name and the value 1 indents by three blanks and uses the name in the
// header and footer lines.
TEST(OptionsRecord, AllocateFillPrintFreeAndAllocateAgain) {
  EXPECT_TRUE(lumexa_test::context().options.use_van_blas);  // the value at load
  error_handler_type::error_handler err;
  for (int round = 0; round < 2; ++round) {
    options::control* ref = nullptr;
    options::allocate_control_type(err, ref);
    ASSERT_NE(ref, nullptr);
    std::unique_ptr<options::control> owner(ref);
    const std::string text = kFullText;
    fresh_options(*ref, text.data(), static_cast<int64_t>(text.size()));
    {
      lumexa::DiagnosticCapture capture;
      options::options_print(*ref, "OPT", 1);
      EXPECT_EQ(capture.text().rfind("   OPT ...\n", 0), 0u);
      EXPECT_NE(capture.text().find("   ... OPT\n"), std::string::npos);
    }
    options::deallocate_control_type(ref);
    // Freeing clears the caller's pointer and releases tol and cmat_root. owner still deletes the
    // object itself at the end of the round.
    EXPECT_EQ(ref, nullptr);
    EXPECT_FALSE(owner->tol.allocated());
    EXPECT_FALSE(owner->cmat_root.has_value());
  }
  // Neither allocation in the two rounds may have reported anything.
  EXPECT_EQ(err.count, 0);
  // No fixture TearDown runs here, so the context switch is restored directly.
  lumexa_test::context().options.use_van_blas = true;
}

}  // namespace

// Values that have no safe meaning in the engine's 32- and 64-bit arithmetic are bounded on reading.
TEST_F(Options, OutsizedSizesAndPenaltiesAreBounded) {
  struct Case {
    const char* text;
    double workspace, pworkspace;
    int32_t penalty;
  };
  // 1e300, a negative pworkspace and INT32_MIN for aipenalty all read as 0. A workspace of 2^62
  // also gives 0, and INT32_MAX for aipenalty is capped to 1000000. Ordinary values are kept. null
  // reads as absent, and 1000000 stays, so the cap includes it.
  const Case cases[] = {
      {R"({"workspace":1e300,"pworkspace":-5,"aipenalty":-2147483648})", 0.0, 0.0, 0},
      {R"({"workspace":4611686018427387904,"aipenalty":2147483647})", 0.0, 0.0, 1000000},
      {R"({"workspace":16000000,"pworkspace":8e6,"aipenalty":7})", 16e6, 8e6, 7},
      {R"({"workspace":null,"aipenalty":1000000})", 0.0, 0.0, 1000000}};
  for (const Case& c : cases) {
    read(c.text);
    EXPECT_EQ(rec_->workspace, c.workspace) << c.text;
    EXPECT_EQ(rec_->pworkspace, c.pworkspace) << c.text;
    EXPECT_EQ(rec_->aipenalty, c.penalty) << c.text;
  }
}
