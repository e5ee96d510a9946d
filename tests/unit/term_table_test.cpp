// The term table of a fit: entries, equation blocks, analysis order, counts, the model record's
// equations in user order, lastterm, IBV/JBV, fown, and the build's fatal messages. Expected
// values are worked out by hand from the model described in each test.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/setup/codes.h"
#include "engine/setup/term_table.h"
#include "unit/setup_fixture.h"
#include "test_context.h"

namespace {

using inter_arrays::inter_s;
using setup_test::Fac;
using setup_test::FixedFormula;
using setup_test::json;
using setup_test::RandomFormula;
using setup_test::SetupFixture;

// Builds one formula factor with flev and dlev both set to the level count, so no test here tells
// them apart. dcol is the factor's position in the columns given to set_data (y 1, Site 2, Geno 3,
// Block 4, x 5 in SetUp), and the generated trait uses -1.
Fac factor(const std::string& name, int flev, int dcol, const std::string& constructor = "id",
           const std::string& var_model = "id") {
  Fac f;
  f.name = name;
  f.flev = f.dlev = flev;
  f.dcol = dcol;
  f.constructor = constructor;
  f.var_model = var_model;
  return f;
}

// Reads column j of a 1-based table, rows 1..rows(). For inter, column(t.inter, 8) gives the four
// entries of term 8.
std::vector<int> column(const lumexa::OwnedArray2<int32_t>& a, int j) {
  std::vector<int> v;
  for (int64_t i = 1; i <= a.rows(); ++i) v.push_back(a(i, j));
  return v;
}
// Reads row i across columns 1..cols(), which is how the equation blocks of one term are compared.
std::vector<int> row(const lumexa::OwnedArray2<int32_t>& a, int i) {
  std::vector<int> v;
  for (int64_t j = 1; j <= a.cols(); ++j) v.push_back(a(i, j));
  return v;
}
std::vector<int> vec(const lumexa::OwnedArray1<int32_t>& a) { return std::vector<int>(a.begin(), a.end()); }
// Trims each name so comparisons ignore padding; which_facnam below also matches "Site:Block   "
// to the same entry.
std::vector<std::string> names(const lumexa::TextArray1& a) {
  std::vector<std::string> v;
  for (const auto& s : a) v.push_back(s.trimmed_string());
  return v;
}
// Returns 0 for an unknown name and reports it as a non-fatal failure naming the term, so the test
// goes on and the later checks on index 0 fail visibly.
int index_of(const inter_s& t, const std::string& name) {
  const int j = inter_arrays::which_facnam(t, name);
  EXPECT_NE(j, 0) << name;
  return j;
}

class TermTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // y, Site (3 levels), Geno (4), Block (2), covariate x.
    fx.set_data({{"y", {1, 2, 3, 4, 5, 6}},
                 {"Site", {1, 2, 3, 1, 2, 3}},
                 {"Geno", {1, 2, 3, 4, 1, 2}},
                 {"Block", {1, 1, 1, 2, 2, 2}},
                 {"x", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}}});
  }
  // The error info is shared through the test context, so a fatal message left by one test would
  // otherwise show up in the next; loops below reset it per case for the same reason.
  void TearDown() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
  // Each call builds a new table from the fixture's current records, so a loop can change one
  // record and build again.
  inter_s build() {
    inter_s t;
    make_inter(fx.r, t);
    return t;
  }
  SetupFixture fx;
};

// y ~ 1 + Site + x, random = ~ Geno + Site:Block.
//
// Term list (= table, nothing moves): 1 y01, 2 trait (hidden), 3 (Intercept), 4 Site, 5 x,
// 6 Geno, 7 Block (hidden: only inside Site:Block), 8 Site:Block (children 4 and 7).
// Initial order 2..8 with 4 fixed entries; random part sorted by size: Block (2), Geno (4),
// Site:Block (6); fixed part reversed, hidden trait last: x, Site, (Intercept), trait.
// Blocks from equation 2: x 2-2, Site 3-5, (Intercept) 6-6, trait 7-7, Block 8-9, Geno 10-13,
// Site:Block 14-19; neq = 19, neqd = 1 + 1 + 3 + 1 + 1 = 7.
TEST_F(TermTableTest, SmallModelByHand) {
  // The first argument lists the response columns; the second, when false, drops (Intercept), as
  // later tests show.
  fx.set_fixed(FixedFormula({1}).term("Site", {factor("Site", 3, 2)}).term("x", {factor("x", 1, 5)}));
  fx.set_random(RandomFormula()
                    .term("Geno", {factor("Geno", 4, 3)})
                    .term("Site:Block", {factor("Site", 3, 2), factor("Block", 2, 4)}));
  // Debug level 1 makes the build write the term dump that cap collects and the end of this test
  // reads.
  fx.set_options({{"debug", 1}});
  lumexa::DiagnosticCapture cap;
  const inter_s t = build();
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << setup_test::messages()[0];
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);

  EXPECT_EQ(t.nfact, 8);
  EXPECT_EQ(names(t.facnam),
            (std::vector<std::string>{"y01", "trait", "(Intercept)", "Site", "x", "Geno", "Block", "Site:Block"}));
  // For the interaction, rows 1 and 2 hold the table indices of its children, Site 4 and Block 7;
  // ListPositionsBecomeTableIndices checks the same through names.
  EXPECT_EQ(column(t.inter, 1), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(column(t.inter, 2), (std::vector<int>{-8, 0, -1, 0}));
  EXPECT_EQ(column(t.inter, 3), (std::vector<int>{-8, 0, 0, 0}));
  EXPECT_EQ(column(t.inter, 4), (std::vector<int>{3, 0, 1, 0}));
  EXPECT_EQ(column(t.inter, 5), (std::vector<int>{1, 0, 4, 0}));
  EXPECT_EQ(column(t.inter, 6), (std::vector<int>{4, 0, 2, 0}));
  EXPECT_EQ(column(t.inter, 7), (std::vector<int>{2, 0, 3, 0}));
  EXPECT_EQ(column(t.inter, 8), (std::vector<int>{4, 7, 3, 2}));
  // Site:Block has 3 × 2 = 6 levels, the product of its children; trait and (Intercept) have one
  // each.
  EXPECT_EQ(vec(t.flevel), (std::vector<int>{1, 1, 1, 3, 1, 4, 2, 6}));
  EXPECT_EQ(vec(t.nlev), (std::vector<int>{1, 0, 0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(vec(t.hidden), (std::vector<int>{0, 1, 0, 0, 0, 0, 1, 0}));
  // Block is typed random (2) because it enters only through the random Site:Block, although it is
  // hidden.
  EXPECT_EQ(vec(t.term_type), (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2}));
  // Only the response carries a nonzero plusnn; with two responses the values are 1 and 2.
  EXPECT_EQ(vec(t.plusnn), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(names(t.strucname),
            (std::vector<std::string>{"y01", "trait", "(Intercept)", "Site", "x", "Geno", "Block", "Site:Block"}));

  EXPECT_EQ(t.nresp, 1);
  EXPECT_EQ(t.ntrait, 1);
  EXPECT_EQ(t.keep, 1);
  EXPECT_EQ(t.ycol1, 1);
  EXPECT_EQ(t.nrespeq, 1);
  EXPECT_EQ(t.nfix, 4);
  EXPECT_EQ(t.nran, 3);
  EXPECT_EQ(t.nspa, 0);
  EXPECT_EQ(t.nterm, 7);
  EXPECT_EQ(t.nvis, 6);
  EXPECT_EQ(t.nfactp, 7);
  EXPECT_EQ(t.nfixp, 4);
  // Counts (Intercept), Site and x; the hidden trait is left out, as the overlay test also leaves
  // and(Site, 0.5) out.
  EXPECT_EQ(t.nfixv, 3);
  // Table indices in analysis order: x 5, Site 4, (Intercept) 3, trait 2, then random Block 7,
  // Geno 6, Site:Block 8.
  EXPECT_EQ(vec(t.neword), (std::vector<int>{5, 4, 3, 2, 7, 6, 8}));
  // The ones sit at analysis positions 4 and 5, trait and Block, matching the hidden flags read in
  // analysis order.
  EXPECT_EQ(vec(t.submds), (std::vector<int>{0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(vec(t.flevp), (std::vector<int>{1, 3, 1, 1, 2, 4, 6}));
  EXPECT_EQ(names(t.facnamp),
            (std::vector<std::string>{"x", "Site", "(Intercept)", "trait", "Block", "Geno", "Site:Block"}));
  // 19 = 1 + 1 (x) + 3 (Site) + 1 (Intercept) + 1 (trait) + 2 (Block) + 4 (Geno) + 6 (Site:Block).
  EXPECT_EQ(t.neq, 19);
  EXPECT_EQ(t.neqd, 7);
  // The response row starts at 0 and ends at 1, so equation 1 belongs to it and term blocks start
  // at 2.
  EXPECT_EQ(column(t.equations, 1), (std::vector<int>{0, 7, 6, 3, 2, 10, 8, 14}));
  EXPECT_EQ(column(t.equations, 2), (std::vector<int>{1, 7, 6, 5, 2, 13, 9, 19}));
  // Column 3 is 1 for fixed and 2 for random, negated for the hidden trait (-1) and Block (-2).
  EXPECT_EQ(column(t.equations, 3), (std::vector<int>{1, -1, 1, 1, 1, 2, -2, 2}));
  EXPECT_EQ(column(t.equations, 4), (std::vector<int>(8, 0)));
  EXPECT_EQ(t.ndense, 0);
  EXPECT_EQ(t.neqdense, 0);
  EXPECT_EQ(t.nibv, 0);
  EXPECT_EQ(t.njbv, 0);
  // With no design points IBV still has one column, so the array is never empty.
  EXPECT_EQ(t.IBV.cols(), 1);
  EXPECT_EQ(t.nfown, 0);
  EXPECT_EQ(vec(t.fown), (std::vector<int>{0, 0}));
  EXPECT_EQ(column(t.lastterm, 1), (std::vector<int>{0, 0}));

  // The model record's equations, user order (2, 3, ..., 8): the block of the user's k-th term;
  // then neword(k) - nresp and the hidden flag of the k-th term in analysis order.
  const auto& eq = fx.model->equations;
  ASSERT_EQ(eq.rows(), 7);
  ASSERT_EQ(eq.cols(), 5);
  // Worked row for x (row 4): block 2..2 and sign 1, then neword(4) - nresp = 2 - 1 = 1, and the
  // 4th term in analysis order is trait, which is hidden, so 1.
  EXPECT_EQ(row(eq, 1), (std::vector<int>{7, 7, -1, 4, 0}));   // trait
  EXPECT_EQ(row(eq, 2), (std::vector<int>{6, 6, 1, 3, 0}));    // (Intercept)
  EXPECT_EQ(row(eq, 3), (std::vector<int>{3, 5, 1, 2, 0}));    // Site
  EXPECT_EQ(row(eq, 4), (std::vector<int>{2, 2, 1, 1, 1}));    // x
  EXPECT_EQ(row(eq, 5), (std::vector<int>{10, 13, 2, 6, 1}));  // Geno
  EXPECT_EQ(row(eq, 6), (std::vector<int>{8, 9, -2, 5, 0}));   // Block
  EXPECT_EQ(row(eq, 7), (std::vector<int>{14, 19, 2, 7, 0}));  // Site:Block

  // The term dump at debug level 1, line by line as a person reads the table above (names
  // right-aligned in a field as wide as the longest).
  std::vector<std::string> expected = {"TERM INFORMATION (MAKE_INTER)"};
  // The same values as the inter, flevel and nlev checks above, in the order the dump prints them.
  const struct {
    const char* name;
    int flevel, nlev, i1, i2, i3, i4;
  } rows[] = {{"y01", 1, 1, 1, 0, 0, 0},         {"trait", 1, 0, -8, 0, -1, 0}, {"(Intercept)", 1, 0, -8, 0, 0, 0},
              {"Site", 3, 1, 3, 0, 1, 0},        {"x", 1, 1, 1, 0, 4, 0},       {"Geno", 4, 1, 4, 0, 2, 0},
              {"Block", 2, 1, 2, 0, 3, 0},       {"Site:Block", 6, 0, 4, 7, 3, 2}};
  int i = 0;
  for (const auto& r : rows) {
    char line[128];
    // Field 11 is the length of "(Intercept)", the longest name, so shorter names are padded on
    // the left.
    std::snprintf(line, sizeof line, "%5d : %11s  %5d %5d      %5d %5d %5d %5d", ++i, r.name, r.flevel, r.nlev, r.i1,
                  r.i2, r.i3, r.i4);
    expected.push_back(line);
  }
  expected.push_back("NFACTP = 7");
  const std::string out = cap.text();
  // Lines are compared from the header on, so earlier debug output does not matter.
  std::size_t at = out.find("TERM INFORMATION (MAKE_INTER)");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream lines(out.substr(at));
  for (const std::string& want : expected) {
    std::string got;
    // ASSERT stops the test if the dump is shorter than expected instead of comparing against an
    // empty line.
    ASSERT_TRUE(std::getline(lines, got));
    EXPECT_EQ(got, want);
  }
  std::string neword_line;
  std::getline(lines, neword_line);
  ASSERT_EQ(neword_line.rfind("NEWORD:", 0), 0u) << neword_line;
  // Skips the 7 characters of "NEWORD:" and reads the rest as integers, so the spacing between
  // numbers is not fixed by the test.
  std::istringstream numbers(neword_line.substr(7));
  std::vector<int> listed;
  for (int v; numbers >> v;) listed.push_back(v);
  EXPECT_EQ(listed, (std::vector<int>{5, 4, 3, 2, 7, 6, 8}));
  EXPECT_NE(out.find("Equations (analysis order):"), std::string::npos);
  EXPECT_NE(out.find("MODEL equations in user order"), std::string::npos);
  // These three lines are only required to appear; their layout is not checked.
  EXPECT_NE(out.find("       start(order(1)), start(order(2)), ...\n"), std::string::npos);

  // Lookups by name, base name and ordered name.
  EXPECT_EQ(inter_arrays::which_facnam(t, "Site:Block"), 8);
  EXPECT_EQ(inter_arrays::which_facnam(t, "Site:Block   "), 8);
  EXPECT_EQ(inter_arrays::which_facnam(t, "Nope"), 0);
  EXPECT_EQ(inter_arrays::which_basename(t, "Geno"), 6);
  EXPECT_EQ(inter_arrays::which_rfac(t, "Geno"), 6);
  // Clearing first means the searches below see only print_inter's output.
  cap.clear();
  inter_arrays::print_inter(t);
  EXPECT_NE(cap.text().find("nfact=8\nnfactp=7\n"), std::string::npos);
  EXPECT_NE(cap.text().find("neq=19\nneqd=7\nkeep=1\n"), std::string::npos);
}

// With no intercept and no terms, the fixed part holds only the hidden trait. ISUV and ASMV refuse
// that; ISMV and no method keep trait alone, giving neq 2 (equation 1 plus trait's one level).
TEST_F(TermTableTest, AFixedPartWithoutOrderedTermsIsRefused) {
  struct Case {
    const char* method;
    bool refused;
  } cases[] = {{"ISUV", true}, {"ASMV", true}, {"ISMV", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_fixed(FixedFormula({1}, false));
    fx.set_model({{"mvar_method", c.method}});
    const inter_s t = build();
    if (c.refused) {
      EXPECT_EQ(setup_test::messages(),
                (std::vector<std::string>{"4|MAKE_INTER:MAKE_INTER|Model must have at least one fixed term"}));
      EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    } else {
      EXPECT_EQ(lumexa_test::context().einfo.count, 0);
      EXPECT_EQ(names(t.facnamp), (std::vector<std::string>{"trait"}));
      EXPECT_EQ(t.neq, 2);
    }
  }
}

TEST_F(TermTableTest, MissingRecordsEndInMessagesNotCrashes) {
  // Every input record is null at once; the build must still return an empty table (nfact 0) and
  // report the missing fixed term.
  fx.r.fixed = fx.r.random = fx.r.sparse = nullptr;
  fx.r.data = nullptr;
  fx.r.mbf = nullptr;
  fx.r.residual = nullptr;
  fx.r.control = nullptr;
  fx.r.mres = nullptr;
  const inter_s t = build();
  EXPECT_EQ(t.nfact, 0);
  EXPECT_EQ(setup_test::messages(),
            (std::vector<std::string>{"4|MAKE_INTER:MAKE_INTER|Model must have at least one fixed term"}));
}

TEST_F(TermTableTest, MalformedModelsEndInFatalMessages) {
  struct Case {
    const char* what;
    std::string fixed;
    std::string first_message;
    // A negative neq skips the equation count check for that case.
    int neq;  // -1: the build stops before counting
  };
  // The oversize interaction case still counts equations: 200003 = 1 + 1 (trait) + 1 (Intercept) +
  // 100000 + 100000 for the two children, so the interaction itself adds none. For the next case,
  // 2000000000 + 2000000000 exceeds 2147483647. A level count of -5 leaves neq = 1 + trait +
  // (Intercept) = 3 without any message.
  const Case cases[] = {
      {"a fixed text that does not parse", "not json",
       "4|MAKE_INTER:MAKE_INTER|Model must have at least one fixed term", -1},
      {"an interaction beyond 32-bit levels",
       FixedFormula({1}).interaction({factor("Site", 100000, 2), factor("Geno", 100000, 3)}).text(),
       "999|MAKE_INTER:GENFAC|Interaction Site:Geno has too many levels: 10000000000", 200003},
      {"more equations than 32 bits count",
       FixedFormula({1})
           .term("Site", {factor("Site", 2000000000, 2)})
           .term("Geno", {factor("Geno", 2000000000, 3)})
           .text(),
       "999|MAKE_INTER:MAKE_INTER|Too many equations in the model, more than 2147483647", -1},
      {"a negative level count takes no equations", FixedFormula({1}).term("Site", {factor("Site", -5, 2)}).text(), "",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    // Text that does not parse leaves no fixed term, so the build reports the same message as an
    // empty model.
    fx.read_formula(*fx.fixed, c.fixed);
    const inter_s t = build();
    const auto m = setup_test::messages();
    if (c.first_message.empty()) {
      EXPECT_TRUE(m.empty());
    } else {
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(m[0], c.first_message);
      EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    }
    if (c.neq >= 0) {
      EXPECT_EQ(t.neq, c.neq);
    }
  }
}

TEST_F(TermTableTest, AndOverlayChecksOnTheAnalysisOrder) {
  struct Case {
    const char* what;
    FixedFormula fixed;
    const char* method;
    std::string message;
  };
  // First case: without an intercept the overlay heads the analysis order under ISUV. Second: the
  // overlay lands after (Intercept), whose 1 level differs from its 3. Third: the two overlays
  // have 4 and 3 levels, named in that order in the message.
  const Case cases[] = {
      {"overlay first, levels matching", FixedFormula({1}, false).term("and(Site)", {factor("Site", 3, 2)}), "ISUV",
       "First term is and(), it should follow the term it is overlaying"},
      {"overlay after the intercept",
       FixedFormula({1}).term("and(Site)", {factor("Site", 3, 2)}), "",
       "Inconsistent number of levels in and() term, target has 1, overlay has 3"},
      {"two overlays of unequal size",
       FixedFormula({1})
           .term("Site", {factor("Site", 3, 2)})
           .term("and(Site)", {factor("Site", 3, 2)})
           .term("and(Geno)", {factor("Geno", 4, 3)}),
       "", "Consecutive and() terms have unequal number of levels 4 vs 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_fixed(c.fixed);
    fx.set_model({{"mvar_method", c.method}});
    // The table is discarded; only the single fatal message is checked.
    build();
    EXPECT_EQ(setup_test::messages(), (std::vector<std::string>{"4|MAKE_INTER:MAKE_INTER|" + c.message}));
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  }
}

// y ~ 1 + Site + and(Site, 0.5): the overlay follows Site in the order and takes no equations.
TEST_F(TermTableTest, AndOverlayTakesNoEquations) {
  fx.set_fixed(FixedFormula({1}).term("Site", {factor("Site", 3, 2)}).term("and(Site, 0.5)", {factor("Site", 3, 2)}));
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0) << setup_test::messages()[0];
  EXPECT_EQ(names(t.facnamp), (std::vector<std::string>{"Site", "and(Site, 0.5)", "(Intercept)", "trait"}));
  const int ov = index_of(t, "and(Site, 0.5)");
  // Row 2 of the overlay's column names its target, Site.
  EXPECT_EQ(column(t.inter, ov), (std::vector<int>{-12, index_of(t, "Site"), 5, 1}));
  EXPECT_EQ(row(t.equations, index_of(t, "Site")), (std::vector<int>{2, 4, 1, 0}));
  // The overlay starts one past Site's end (5) and ends at 4, an empty range, and (Intercept) also
  // starts at 5. neq 6 = 1 + 3 + 1 + 1.
  EXPECT_EQ(row(t.equations, ov), (std::vector<int>{5, 4, 1, 0}));
  EXPECT_EQ(row(t.equations, index_of(t, "(Intercept)")), (std::vector<int>{5, 5, 1, 0}));
  EXPECT_EQ(vec(t.flevp), (std::vector<int>{3, 0, 1, 1}));
  EXPECT_EQ(t.neq, 6);
  EXPECT_EQ(t.nfixv, 2);  // the overlay is not counted
}

TEST_F(TermTableTest, TwoResponsesShareTheSingleResponseEquation) {
  fx.set_data({{"y1", {1, 2, 3}}, {"y2", {3, 2, 1}}, {"Site", {1, 2, 3}}});
  // trait has dcol -1 because it comes from the responses, not from a data column.
  fx.set_fixed(FixedFormula({1, 2}, false).term("trait", {factor("trait", 2, -1)}).term("trait:Site", {factor("trait", 2, -1), factor("Site", 3, 3)}));
  fx.set_model({{"mvar_method", "ISMV"}});
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0) << setup_test::messages()[0];
  EXPECT_EQ(names(t.facnam), (std::vector<std::string>{"y01", "y02", "trait", "Site", "trait:Site"}));
  // Both responses share the block ending at equation 1.
  EXPECT_EQ(row(t.equations, 1), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(row(t.equations, 2), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(vec(t.plusnn), (std::vector<int>{1, 2, 0, 0, 0}));
  EXPECT_EQ(t.keep, 2);
  EXPECT_EQ(t.ntrait, 2);
  EXPECT_EQ(column(t.inter, 1), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(column(t.inter, 2), (std::vector<int>{1, 0, 1, 0}));
  // Order: trait (visible), Site (hidden, read from the data), trait:Site; reversed with the
  // hidden Site last.
  EXPECT_EQ(names(t.facnamp), (std::vector<std::string>{"trait:Site", "trait", "Site"}));
  // neq 12 = 1 + 6 (trait:Site, 2 × 3) + 2 (trait) + 3 (Site); Site is hidden, so its sign is -1.
  EXPECT_EQ(row(t.equations, 5), (std::vector<int>{2, 7, 1, 0}));
  EXPECT_EQ(row(t.equations, 3), (std::vector<int>{8, 9, 1, 0}));
  EXPECT_EQ(row(t.equations, 4), (std::vector<int>{10, 12, -1, 0}));
  EXPECT_EQ(t.neq, 12);
  EXPECT_EQ(t.ycol1, 1);
}

TEST_F(TermTableTest, MultinomialTraitsComeFromTheThresholdLevels) {
  fx.set_residual({{"glm", json::array({{{"distribution", "multinomial"}, {"link", "logit"}}})}});
  fx.set_fixed(FixedFormula({1}).term("Site", {factor("Site", 3, 2)}));
  // thr_levels 3 sets ntrait and keep to 3 for the multinomial method.
  fx.set_model({{"mvar_method", "ASMN"}, {"thr_levels", 3}});
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0) << setup_test::messages()[0];
  EXPECT_EQ(t.ntrait, 3);
  EXPECT_EQ(t.keep, 3);
  EXPECT_EQ(t.flevel(1), 4);  // the response carries ntrait + 1 columns
  EXPECT_EQ(t.flevel(index_of(t, "trait")), 3);
}

TEST_F(TermTableTest, LastTermEntries) {
  fx.set_fixed(FixedFormula({1}).term("Site", {factor("Site", 3, 2)}).term("x", {factor("x", 1, 5)}));
  struct Case {
    json lterm;
    // Each column holds a term's table index and its value; unused columns stay 0.
    std::vector<int> lastterm;  // 2 x 3, column by column
    std::string message;
  };
  // Second case: Site (4) with 2, then x (5) with 1. Third case: only x gets a column. Entries for
  // Site with 0 and for (Intercept) leave none. An unknown name or more than three entries fails,
  // and the table stays all zero.
  const Case cases[] = {
      {json::object(), {0, 0, 0, 0, 0, 0}, ""},
      {{{"Site", 2}, {"x", 1}}, {4, 2, 5, 1, 0, 0}, ""},
      {{{"x", 3}, {"Site", 0}, {"(Intercept)", 1}}, {5, 3, 0, 0, 0, 0}, ""},
      {{{"Foo", 1}}, {0, 0, 0, 0, 0, 0}, "4|MAKE_INTER:MAKE_INTER|Component Foo of last not found in factor names"},
      {{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
       {0, 0, 0, 0, 0, 0},
       "999|MAKE_INTER:MAKE_INTER|Too many children supplied in JSON lterm element, expecting at most 3, got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lterm.dump());
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_model({{"lterm", c.lterm}});
    const inter_s t = build();
    EXPECT_EQ(std::vector<int>(t.lastterm.storage().begin(), t.lastterm.storage().end()), c.lastterm);
    if (c.message.empty()) {
      EXPECT_EQ(lumexa_test::context().einfo.count, 0);
    } else {
      EXPECT_EQ(setup_test::messages(), (std::vector<std::string>{c.message}));
      EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    }
  }
}

TEST_F(TermTableTest, ConditionalWaldVectorFromTheFtestOption) {
  fx.set_fixed(FixedFormula({1}).term("Site", {factor("Site", 3, 2)}).term("x", {factor("x", 1, 5)}).term("Geno", {factor("Geno", 4, 3)}));
  struct Case {
    std::vector<std::string> ftest;
    std::vector<int> fown;
    int nfown;
  } cases[] = {
      {{}, {0, 0}, 0},
      {{"Site"}, {3, 1, 4, 0}, 3},
      {{"Site", "x"}, {4, 2, 4, -5}, 4},
      {{"Geno", "x", "Site"}, {5, 3, 6, -5, -4}, 5},
      {{"Site", " "}, {3, 1, 4, 0}, 3},
      {{"Nope", "x", "Gone"}, {5, 3, 0, -5, 0}, 5},
  };
  for (const Case& c : cases) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_options({{"ftest", c.ftest}});
    const inter_s t = build();
    EXPECT_EQ(vec(t.fown), c.fown);
    EXPECT_EQ(t.nfown, c.nfown);
  }
}

TEST_F(TermTableTest, DesignPointTablesFillIbvAndJbv) {
  // Of the four points, the first goes to IBV and the second and fourth to JBV, each column
  // keeping loc in row 2 and len in row 4. The Site point at loc 21 enters neither table.
  const json points = {{"npts", 4},
                       {"term", {"x", "x", "Site", "x"}},
                       {"dim", {"a", "b", "c", "d"}},
                       {"loc", {1, 11, 21, 31}},
                       {"len", {10, 10, 10, 5}},
                       {"type", {1, 1, 2, 1}}};
  fx.set_data({{"y", {1, 2, 3}}, {"Site", {1, 2, 3}}, {"x", {1, 2, 3}}}, points);
  fx.set_fixed(FixedFormula({1}).term("x", {factor("x", 1, 3)}));
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0);
  EXPECT_EQ(t.nibv, 1);
  EXPECT_EQ(t.njbv, 2);
  EXPECT_EQ(column(t.IBV, 1), (std::vector<int>{1, 1, 2, 10}));
  EXPECT_EQ(column(t.JBV, 1), (std::vector<int>{1, 11, 3, 10}));
  EXPECT_EQ(column(t.JBV, 2), (std::vector<int>{1, 31, 3, 5}));
}

// Entries that change place in the copy: an mbf() base factor (typed -666) goes to the end of
// the table and a factor retyped by the random formula moves to the random group. Every index in
// inter must then name the entry it pointed at in the list.
TEST_F(TermTableTest, ListPositionsBecomeTableIndices) {
  fx.set_mbf({{"tab", {{"nrow", 3}, {"ncol", 2}, {"key", 1}, {"own_dc", 5}}}});
  Fac mbf = factor("mbf(x, \"tab\")", 2, 5, "mbf");
  mbf.basename = "x";
  Fac fa = factor("fa(Block, 1)", 2, 4, "fa", "fa");
  fa.basename = "Block";
  fx.set_fixed(FixedFormula({1}).interaction({factor("Site", 3, 2), factor("Block", 2, 4)}));
  fx.set_random(RandomFormula()
                    .term(mbf.name, {mbf})
                    .term("Site", {factor("Site", 3, 2)})
                    .term("Geno", {factor("Geno", 4, 3)})
                    .term("and(Geno)", {factor("Geno", 4, 3)})
                    .term(fa.name, {fa}));
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0) << setup_test::messages()[0];
  // List: y01 trait (Intercept) Site Block Site:Block x mbf Geno and(Geno) fa(Block, 1); the copy
  // puts the retyped Site into the random group and the base factor x last.
  EXPECT_EQ(names(t.facnam), (std::vector<std::string>{"y01", "trait", "(Intercept)", "Block", "Site:Block", "Site",
                                                       "mbf(x, \"tab\")", "Geno", "and(Geno)", "fa(Block, 1)", "x"}));
  const int node = index_of(t, "Site:Block");
  // Indices in inter are checked through names, since the copy moves entries away from their list
  // positions.
  EXPECT_EQ(t.facnam(t.inter(1, node)).trimmed(), "Site");
  EXPECT_EQ(t.facnam(t.inter(2, node)).trimmed(), "Block");
  EXPECT_EQ(t.facnam(t.inter(2, index_of(t, "and(Geno)"))).trimmed(), "Geno");
  EXPECT_EQ(t.facnam(t.inter(3, index_of(t, "fa(Block, 1)"))).trimmed(), "Block");
  EXPECT_EQ(t.term_type(index_of(t, "x")), -666);
  EXPECT_EQ(t.term_type(index_of(t, "Site")), 2);
  // Random part by size with the overlay kept after its target.
  EXPECT_EQ(names(t.facnamp), (std::vector<std::string>{"Site:Block", "(Intercept)", "trait", "Block", "mbf(x, \"tab\")",
                                                        "fa(Block, 1)", "Site", "Geno", "and(Geno)", "x"}));
}

// Site and Geno first appear hidden inside the fixed Site:Geno, then as random main effects in
// the order Geno, Site; the table keeps list order (Site before Geno), so the user-order rows of
// the random terms are swapped to follow the random formula's groups.
TEST_F(TermTableTest, UserOrderFollowsTheFormulaGroups) {
  fx.set_fixed(FixedFormula({1}).interaction({factor("Site", 3, 2), factor("Geno", 4, 3)}));
  fx.set_random(RandomFormula().term("Geno", {factor("Geno", 4, 3)}).term("Site", {factor("Site", 3, 2)}));
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0) << setup_test::messages()[0];
  EXPECT_EQ(names(t.facnam), (std::vector<std::string>{"y01", "trait", "(Intercept)", "Site:Geno", "Site", "Geno"}));
  const auto& eq = fx.model->equations;
  ASSERT_EQ(eq.rows(), 5);
  // Compares only the first three columns, start, end and sign, of the user-order rows with each
  // term's block in the table.
  auto block_of = [&t](const std::string& n) {
    const int j = inter_arrays::which_facnam(t, n);
    return std::vector<int>{t.equations(j, 1), t.equations(j, 2), t.equations(j, 3)};
  };
  std::vector<std::vector<int>> blocks;
  for (int k = 1; k <= 5; ++k) blocks.push_back({eq(k, 1), eq(k, 2), eq(k, 3)});
  EXPECT_EQ(blocks, (std::vector<std::vector<int>>{block_of("trait"), block_of("(Intercept)"), block_of("Site:Geno"),
                                                   block_of("Geno"), block_of("Site")}));
}

TEST_F(TermTableTest, DenseOptionCountsTheDenseBlock) {
  fx.set_fixed(FixedFormula({1}).term("x", {factor("x", 1, 5)}));
  fx.set_random(RandomFormula().term("Site", {factor("Site", 3, 2)}).term("Geno", {factor("Geno", 4, 3)}));
  // Making Geno dense puts it ahead of Site in the analysis order even though it is larger.
  // neqdense is its 4 levels. neqd adds equation 1 and the three one-level fixed terms, and neq
  // adds Site's 3.
  fx.set_options({{"dense", {"Geno"}}});
  const inter_s t = build();
  ASSERT_EQ(lumexa_test::context().einfo.count, 0);
  EXPECT_EQ(names(t.facnamp), (std::vector<std::string>{"x", "(Intercept)", "trait", "Geno", "Site"}));
  EXPECT_EQ(t.ndense, 1);
  EXPECT_EQ(t.neqdense, 4);
  EXPECT_EQ(t.neqd, 1 + 3 + 4);
  EXPECT_EQ(t.neq, 1 + 3 + 4 + 3);
}

}  // namespace
