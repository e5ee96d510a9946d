// The variance-parameter vector and its descriptor columns (make_gammas, get_ngamma), built from
// records read out of the JSON the interface layer writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/setup/variance_parameters.h"
#include "unit/variance_setup_helpers.h"
#include "test_context.h"

namespace {

using setup_test::FixedFormula;
using setup_test::SetupFixture;
using vsetup::Dim;
using vsetup::Entry;
using vsetup::Group;
using vsetup::Section;
using vsetup::Vm;

// Bundles the setup fixture with the term table t and the variance arrays v that make_gammas
// fills. Tests write the random and residual formulas as JSON, call run, and read results through
// column, name and value.
struct Fit {
  SetupFixture fx;
  inter_arrays::inter_s t;
  var_arrays::var_s v;

  // Serialises the groups to JSON and has the fixture read them into its random formula record.
  void random(const std::vector<Group>& groups) { fx.read_formula(*fx.random, vsetup::random_json(groups).dump()); }
  // nested and glm default to 0 and an empty JSON value; the fixture takes the residual record
  // from this JSON.
  void residual(const std::vector<Section>& s, int nested = 0, const vsetup::json& glm = vsetup::json()) {
    fx.set_residual(vsetup::residual_json(s, nested, glm));
  }
  void run() {
    // A model record is supplied only when none was set, judged by whether vcc.rownames is
    // allocated. A model set earlier by the test is therefore kept.
    if (!fx.model->vcc.rownames.allocated()) fx.set_model(vsetup::model_json());
    make_gammas(t, fx.r, v);
  }
  // Returns the first 16 rows of structure column j, the length lstruc reaches in the first test,
  // so that columns can be compared with col(...).
  std::vector<int32_t> column(int j) const {
    std::vector<int32_t> c;
    for (int i = 1; i <= 16; ++i) c.push_back(v.struc(i, j));
    return c;
  }
  // Names are stored padded, so they are trimmed before comparison; an unset name comes back
  // empty.
  std::string name(int p) const { return std::string(v.vparameters(p).trimmed()); }
  // Values are read from the model record, not from v.
  double value(int p) const { return fx.model->vparameters(p); }
};

// Column with the given leading entries, zeros after.
std::vector<int32_t> col(std::vector<int32_t> head) {
  // Pads with zeros to the 16 rows that column() returns.
  head.resize(16, 0);
  return head;
}

TEST(MakeGammas, SmallModelFromJsonGivesHandCheckedVector) {
  Fit f;
  // Six observations with factors A and B of three levels each. The term table is built from them
  // by make_inter rather than by hand.
  f.fx.set_data({{"y", {1, 2, 3, 4, 5, 6}}, {"A", {1, 2, 3, 1, 2, 3}}, {"B", {1, 1, 2, 2, 3, 3}}});
  setup_test::Fac a;
  a.name = "A";
  a.flev = a.dlev = 3;
  a.dcol = 2;
  f.fx.set_fixed(FixedFormula({1}).term("A", {a}));
  f.random({Group{"B", vsetup::idv("B", 0.5), {vsetup::id("B", 3)}, {{"B", 3}}}});
  f.residual({vsetup::iid_units(6, 2.0)});
  f.fx.set_model(vsetup::model_json());
  make_inter(f.fx.r, f.t);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
  f.run();
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());

  // Reserved entries, then B's variance (its group is identity-like: no column), then the
  // residual variance after the dimension of the single iid section.
  const int r = f.t.nfactp;
  // nfrstg marks the first position after the nfactp reserved entries and is copied into the model
  // record as well.
  EXPECT_EQ(f.v.nfrstg, r + 1);
  EXPECT_EQ(f.fx.model->nfrstg, r + 1);
  ASSERT_EQ(f.v.ngamma, r + 2);
  // Reserved positions carry no name, a zero value, a zero type code and the letter "-".
  for (int p = 1; p <= r; ++p) {
    EXPECT_EQ(f.name(p), "");
    EXPECT_EQ(f.value(p), 0.0);
    EXPECT_EQ(f.v.tgamma(p), 0);
    EXPECT_EQ(f.fx.model->tgamma(p).str(), "-");
  }
  EXPECT_EQ(f.name(r + 1), "B");
  EXPECT_EQ(f.value(r + 1), 0.5);
  EXPECT_EQ(f.name(r + 2), "units!R");
  EXPECT_EQ(f.value(r + 2), 2.0);
  EXPECT_EQ(f.fx.model->tgamma(r + 1).str(), "V");
  EXPECT_EQ(f.fx.model->gmcstr(r + 2).str(), "P");
  EXPECT_EQ(f.v.tgamma(r + 2), 1);
  EXPECT_EQ(f.v.gmcstr(r + 2), 1);
  // The residual's next value starts at its initial value.
  EXPECT_EQ(f.fx.model->nextvp(r + 2), 2.0);
  // tyfact: the random term's position holds its parameter's position.
  int random_pos = 0;
  // The random term is found through neword by its term type 2.
  for (int k = 1; k <= r; ++k)
    if (f.t.term_type(f.t.neword(k)) == 2) random_pos = k;
  ASSERT_GT(random_pos, 0);
  for (int k = 1; k <= r; ++k) EXPECT_EQ(f.v.tyfact(k), k == random_pos ? r + 1 : 0) << k;
  // Only the residual contributes a structure column. Its first entry is the section size 6, and
  // struc_rg marks it 2, whereas G columns in the other tests carry 1.
  ASSERT_EQ(f.v.nstruc, 1);
  EXPECT_EQ(f.column(1), col({6}));
  EXPECT_EQ(f.v.struc_rg(1), 2);
  // nrsect holds, per section, its size, the position of its variance and its index: here 6 units,
  // position r + 2 and section 1.
  EXPECT_EQ(f.v.nrsect(1, 1), 6);
  EXPECT_EQ(f.v.nrsect(2, 1), r + 2);
  EXPECT_EQ(f.v.nrsect(3, 1), 1);
  EXPECT_EQ(f.v.lstruc, 16);
  // lgmcon and the column count of gammaloc both match ngamma.
  EXPECT_EQ(f.v.lgmcon, r + 2);
  EXPECT_EQ(f.v.gammaloc.cols(), r + 2);
  EXPECT_EQ(f.v.strucloc.rows(), 20);

  // The listing a person reads.
  lumexa::DiagnosticCapture cap;
  var_arrays::print_vstruc(f.v, *f.fx.model);
  // Each parameter's listing line begins with its position, name and value, followed by its
  // letters.
  EXPECT_NE(cap.text().find(" " + std::to_string(r + 1) + " B 0.5 P V 1 1\n"), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find(" " + std::to_string(r + 2) + " units!R 2 P V 1 1\n"), std::string::npos) << cap.text();
  // vparam_names copies one name per parameter into the model's vp_names.
  var_arrays::vparam_names(f.v, *f.fx.model);
  ASSERT_EQ(f.fx.model->vp_names.size(), r + 2);
  EXPECT_EQ(f.fx.model->vp_names(r + 1).trimmed(), "B");
}

// With no random part, the table's intercept and A give two reserved positions, so residual names
// start at 3. The cases show the section variance follows the dimension parameters for an iid
// section but precedes them otherwise.
TEST(MakeGammas, NoRandomTermsAndResidualSectionLayouts) {
  struct Case {
    const char* what;
    std::vector<Section> sections;
    int nested;
    std::vector<std::string> names;  // after the reserved entries
    std::vector<std::vector<int32_t>> nrsect;
  };
  Vm ar1{"ar1", "ar1(col)", 4, {"col!cor"}, {"R"}, {"U"}, {0.3}};
  const Section iid = vsetup::iid_units(8);
  const Section s1{"s1", 4, vsetup::idv("s1!R", 1.0), {Dim{"col", 4, ar1}}};
  const Section s2{"s2", 6, vsetup::idv("s2!R", 1.5), {Dim{"units", 6, vsetup::id("units", 6)}}};
  // Nesting makes the second section reuse the first section's positions. s2!R therefore
  // overwrites s1!R at 3, and both nrsect columns point there.
  const Case cases[] = {
      {"one iid section: variance after the dimensions", {iid}, 0, {"units!R"}, {{8, 3, 1}}},
      {"one non-iid section: variance first", {s1}, 0, {"s1!R", "col!cor"}, {{4, 3, 1}}},
      {"two sections: each variance first", {s1, s2}, 0, {"s1!R", "col!cor", "s2!R"}, {{4, 3, 1}, {6, 5, 2}}},
      {"nested: the sections share positions", {s1, s2}, 1, {"s2!R", "col!cor"}, {{4, 3, 1}, {6, 3, 2}}},
  };
  for (const auto& c : cases) {
    Fit f;
    // Table entries are given directly instead of through make_inter.
    vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{3, 1, "A"}});
    f.residual(c.sections, c.nested);
    f.run();
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << c.what;
    ASSERT_EQ(f.v.ngamma, 2 + static_cast<int>(c.names.size())) << c.what;
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(f.name(3 + static_cast<int>(i)), c.names[i]) << c.what;
    EXPECT_EQ(f.v.tyfact(1), 0);
    EXPECT_EQ(f.v.tyfact(2), 0);
    for (std::size_t s = 0; s < c.nrsect.size(); ++s)
      for (int i = 0; i < 3; ++i) EXPECT_EQ(f.v.nrsect(i + 1, static_cast<int>(s) + 1), c.nrsect[s][i]) << c.what;
    // nsect counts the sections, nested or not.
    EXPECT_EQ(f.v.nsect, static_cast<int>(c.sections.size()));
  }
}

TEST(MakeGammas, ResidualAr1vWithMissingValuePlacesOnlyRho) {
  Fit f;
  vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}});
  Vm ar1v{"ar1v", "ar1v(col)", 5, {"col!cor", "col!var"}, {"R", "V"}, {"U", "P"}, {0.4, 1.0}};
  f.residual({Section{"units", 5, vsetup::idv("units!R", 1.0), {Dim{"col", 5, ar1v}}}});
  // NaN is written into the record already read from JSON, marking the second ar1v parameter as
  // missing before make_gammas runs.
  f.fx.residual->section(1).dimension(1).dvm.vparam(2) = std::numeric_limits<double>::quiet_NaN();
  f.run();
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  // Section variance at 2 (the section is not iid), rho at 3; the variance value was missing.
  ASSERT_EQ(f.v.ngamma, 3);
  EXPECT_EQ(f.name(3), "col!cor");
  EXPECT_EQ(f.column(1), col({5, 1, 1, 3, 0, 1, 0, 0, 0, 0, 0, 0, 4}));
}

// Each case starts from a hand-made table and checks the names after the reserved positions, the
// tyfact code per term and the G structure columns. The codes show the pattern: a term with
// structure columns gets count × 10000 + first column, a term continuing the group just before it
// gets -1, and a group with no column gets its parameter position.
TEST(MakeGammas, RandomGroupShapes) {
  Vm ar1{"ar1", "ar1(B)", 4, {"B!cor"}, {"R"}, {"U"}, {0.2}};
  struct Case {
    const char* what;
    std::vector<Entry> table;
    std::vector<Group> groups;
    std::vector<std::string> names;  // after the reserved entries
    std::vector<int32_t> tyfact;
    std::vector<std::vector<int32_t>> columns;  // G columns, before the residual's
  };
  const Case cases[] = {
      {"idv with an ar1 component: scale column then the ar1 column",
       {Entry{1, 1, "(Intercept)"}, Entry{4, 2, "g"}},
       {Group{"g", vsetup::idv("g", 0.7), {ar1}, {{"B", 4}}}},
       {"g", "B!cor"},
       {0, 2 * 10000 + 1},
       {col({1, 1, 0, 3}), col({4, 1, 1, 4, 0, 1})}},
      {"a name with a plus: one identity column carrying the scale",
       {Entry{1, 1, "(Intercept)"}, Entry{4, 2, "a+b"}},
       {Group{"a+b", vsetup::idv("ab", 0.9), {vsetup::id("B", 4)}, {{"B", 4}}}},
       {"ab"},
       {0, 1 * 10000 + 1},
       {col({4, 1, 0, 3, 0, 1})}},
      {"consecutive terms of one group share it; the group named again is created again",
       {Entry{1, 1, "(Intercept)"}, Entry{4, 2, "g"}, Entry{4, 2, "g"}, Entry{3, 2, "h"}, Entry{4, 2, "g"}},
       {Group{"g", vsetup::idv("g", 0.7), {ar1}, {{"B", 4}}}, Group{"h", vsetup::idv("h", 0.1), {vsetup::id("C", 3)}, {{"C", 3}}}},
       {"g", "B!cor", "h", "g", "B!cor"},
       {0, 2 * 10000 + 1, -1, 8, 2 * 10000 + 3},
       {col({1, 1, 0, 6}), col({4, 1, 1, 7, 0, 1}), col({1, 1, 0, 9}), col({4, 1, 1, 10, 0, 1})}},
  };
  for (const auto& c : cases) {
    Fit f;
    vsetup::hand_table(f.t, c.table);
    f.random(c.groups);
    f.residual({vsetup::iid_units(4)});
    f.run();
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << c.what << ::testing::PrintToString(setup_test::messages());
    // nfactp is the number of reserved positions; ngamma adds the listed names and the one
    // residual variance.
    const int r = f.t.nfactp;
    ASSERT_EQ(f.v.ngamma, r + static_cast<int>(c.names.size()) + 1) << c.what;
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(f.name(r + 1 + static_cast<int>(i)), c.names[i]) << c.what;
    for (std::size_t k = 0; k < c.tyfact.size(); ++k) EXPECT_EQ(f.v.tyfact(static_cast<int>(k) + 1), c.tyfact[k]) << c.what << k;
    // The residual adds one column after the G columns, and every G column carries struc_rg 1.
    ASSERT_EQ(f.v.nstruc, static_cast<int>(c.columns.size()) + 1) << c.what;
    for (std::size_t j = 0; j < c.columns.size(); ++j) {
      EXPECT_EQ(f.column(static_cast<int>(j) + 1), c.columns[j]) << c.what << " column " << j + 1;
      EXPECT_EQ(f.v.struc_rg(static_cast<int>(j) + 1), 1);
    }
  }
}

// The fixgammas option fixes every parameter, reserved ones included, in both constraint arrays,
// while the model's constraint letters stay as read.
TEST(MakeGammas, FixgammasFixesEveryPlacedCodeReservedIncluded) {
  Fit f;
  vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{3, 2, "B"}});
  f.random({Group{"B", vsetup::idv("B", 0.5, "U"), {vsetup::id("B", 3)}, {{"B", 3}}}});
  f.residual({vsetup::iid_units(6)});
  f.fx.set_options({{"fixgammas", 1}});
  f.run();
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  for (int p = 1; p <= f.v.ngamma; ++p) {
    EXPECT_EQ(f.v.gmcstr(p), 4) << p;
    EXPECT_EQ(f.v.gmcstr2(p), 4) << p;
  }
  // The letters keep what the model said.
  EXPECT_EQ(f.fx.model->gmcstr(3).str(), "U");
}

// With trace on, make_gammas writes one line naming the parameterization, chosen from the
// residual's constraint letter and section count. Letter U gives no line but one message instead,
// and with trace off neither appears.
TEST(MakeGammas, TraceReportsTheParameterisation) {
  struct Case {
    int trace;
    std::vector<Section> sections;
    std::string line;
    bool indeterminant;
  };
  const Section s2{"s2", 3, vsetup::idv("s2!R", 1.0), {}};
  const Case cases[] = {
      {1, {vsetup::iid_units(3, 1.0, "P")}, "Model fitted using the gamma parameterization.\n", false},
      {1, {vsetup::iid_units(3, 1.0, "?")}, "Model fitted using the gamma parameterization.\n", false},
      {1, {vsetup::iid_units(3, 1.0, "F")}, "Model fitted using the sigma parameterization.\n", false},
      {1, {vsetup::iid_units(3), s2}, "Multi-section model using the sigma parameterization.\n", false},
      {1, {vsetup::iid_units(3, 1.0, "U")}, "", true},
      {0, {vsetup::iid_units(3, 1.0, "U")}, "", false},
  };
  for (const auto& c : cases) {
    Fit f;
    vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}});
    f.residual(c.sections);
    f.fx.set_options({{"trace", c.trace}});
    lumexa::DiagnosticCapture cap;
    f.run();
    EXPECT_EQ(cap.text(), c.line);
    const auto msgs = setup_test::messages();
    if (c.indeterminant) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0], "999|make_gammas|Parameterization indeterminant");
      // Processing continues: the vector is complete.
      EXPECT_EQ(f.name(f.v.ngamma), "units!R");
    } else {
      EXPECT_TRUE(msgs.empty()) << ::testing::PrintToString(msgs);
    }
  }
}

// Each block sets up one malformed model and checks the exact messages, each written as code,
// routine and text joined by bars.
TEST(MakeGammas, MalformedModelsEndInTheirMessages) {
  {
    Fit f;
    // A term named nosuch has no matching random group, so get_ngamma reports it and the run is
    // marked fatal.
    vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{3, 2, "nosuch"}});
    f.random({Group{"B", vsetup::idv("B", 0.5), {vsetup::id("B", 3)}, {{"B", 3}}}});
    f.residual({vsetup::iid_units(3)});
    f.run();
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    EXPECT_EQ(setup_test::messages(), std::vector<std::string>{"999|GET_NGAMMA|Missing structure name: nosuch"});
  }
  {
    // Identity-like group without parameters and no idv component.
    Fit f;
    vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{3, 2, "B"}});
    f.random({Group{"B", Vm{"id", "", 1, {}, {}, {}, {}}, {vsetup::id("B", 3)}, {{"B", 3}}}});
    f.residual({vsetup::iid_units(3)});
    f.run();
    EXPECT_EQ(setup_test::messages(), std::vector<std::string>{"999|make_gammas|Missing variance model: idv"});
  }
  {
    // An and() overlay of two vm() terms naming different objects.
    Fit f;
    vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{5, 2, "g1"}, Entry{-12, 2, "g2"}});
    // Builds a vm model whose only difference between calls is the source object, named both in
    // the call text and in the JSON.
    auto vm = [](const std::string& src) {
      return Vm{"vm", "vm(x, " + src + ")", 5, {"x"}, {"V"}, {"P"}, {0.1}, 0,
                vsetup::json{{"dims", {5, 5}}, {"source", src}, {"term", "x"}, {"inverse", 1}, {"sparse", 0}}};
    };
    f.random({Group{"g1", vsetup::idv("g1", 1), {vm("A1")}, {{"x", 5}}}, Group{"g2", vsetup::idv("g2", 1), {vm("A2")}, {{"y", 5}}}});
    f.residual({vsetup::iid_units(5)});
    f.run();
    const std::vector<std::string> want{
        "4|make_gammas|It is assumed that the same object will be provided as data for the vm() in an and()",
        "9999|make_gammas|as the vm() it is overlaying: first object = A1, second object = A2"};
    EXPECT_EQ(setup_test::messages(), want);
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  }
  {
    // Nested sections whose parameter counts differ cannot share positions.
    Fit f;
    vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}});
    Vm ar1{"ar1", "ar1(col)", 4, {"col!cor"}, {"R"}, {"U"}, {0.3}};
    // s1 has only its variance at 2, while s2 would also need col!cor at 3. Nesting makes s2 reuse
    // s1's two positions, so position 3 falls outside the vector.
    f.residual({Section{"s1", 4, vsetup::idv("s1!R", 1.0), {}}, Section{"s2", 4, vsetup::idv("s2!R", 1.0), {Dim{"col", 4, ar1}}}}, 1);
    f.run();
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    ASSERT_EQ(setup_test::messages().size(), 1u);
    EXPECT_EQ(setup_test::messages()[0], "999|make_gammas|Variance parameter 3 lies beyond the parameter vector of length 2");
  }
}

TEST(MakeGammas, ParameterCountsThatDoNotFitTheirLists) {
  // nparam beyond the names and values given, and a factor-analytic count that fits no order:
  // the vector is still built, the missing names blank and values 0.
  Fit f;
  vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{4, 2, "g"}});
  Vm fa{"fa", "fa(B, 1)", 2, {"B!fa1"}, {"L"}, {"U"}, {0.3}};
  f.random({Group{"g", vsetup::idv("g", 0.7), {fa}, {{"B", 2}}}});
  f.residual({vsetup::iid_units(2)});
  // nparam is raised in the record after it was read, so the names and values lists still hold one
  // entry each.
  f.fx.random->struc_group(1).svm(1).nparam = 9;
  f.run();
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
  // Two reserved positions, g's variance at 3, nine fa parameters at 4 to 12, and the residual at
  // 13.
  ASSERT_EQ(f.v.ngamma, 2 + 1 + 9 + 1);
  EXPECT_EQ(f.name(4), "B!fa1");
  EXPECT_EQ(f.name(5), "");
  EXPECT_EQ(f.value(12), 0.0);
  // Model code 15 with (order - 1)^2 + 4 (order - nparam) < 0: no factors.
  EXPECT_EQ(f.column(2), col({2, 9, 15, 4, 0, 0, 0, 1}));
}

TEST(MakeGammas, ColumnTableHoldsEveryRunOfAGroup) {
  // g, h, g, h, g: each run creates its two columns again; the table must hold all of them.
  Fit f;
  std::vector<Entry> table{Entry{1, 1, "(Intercept)"}};
  for (int i = 0; i < 5; ++i) table.push_back(Entry{4, 2, i % 2 == 0 ? "g" : "h"});
  vsetup::hand_table(f.t, table);
  Vm ar1{"ar1", "ar1(B)", 4, {"B!cor"}, {"R"}, {"U"}, {0.2}};
  f.random({Group{"g", vsetup::idv("g", 0.7), {ar1}, {{"B", 4}}}, Group{"h", vsetup::idv("h", 0.3), {ar1}, {{"C", 4}}}});
  f.residual({vsetup::iid_units(4)});
  f.run();
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  // Five runs of two columns each, plus the residual's column, give 11.
  EXPECT_EQ(f.v.nstruc, 11);
  EXPECT_GE(f.v.struc.cols(), 11);
  // Term 6 is the fifth run, a g, whose columns are 9 and 10.
  EXPECT_EQ(f.v.tyfact(6), 2 * 10000 + 9);
  // Six reserved positions, two parameters per run, and the residual variance.
  EXPECT_EQ(f.v.ngamma, 6 + 10 + 1);
}

// get_ngamma counts parameters straight from the table and formulas. With nfrstg set to 4 by hand,
// the count covers the 3 positions before it, g's idv and ar1 parameters, B's variance and the
// residual.
TEST(GetNgamma, AgreesWithTheWalk) {
  Fit f;
  vsetup::hand_table(f.t, {Entry{1, 1, "(Intercept)"}, Entry{4, 2, "g"}, Entry{3, 2, "B"}});
  Vm ar1{"ar1", "ar1(B)", 4, {"B!cor"}, {"R"}, {"U"}, {0.2}};
  f.random({Group{"g", vsetup::idv("g", 0.7), {ar1}, {{"x", 4}}}, Group{"B", vsetup::idv("B", 0.5), {vsetup::id("B", 3)}, {{"B", 3}}}});
  f.residual({vsetup::iid_units(4)});
  f.fx.set_model(vsetup::model_json());
  f.v.nfrstg = 4;
  EXPECT_EQ(get_ngamma(f.t, f.fx.r, f.v), 3 + 2 + 1 + 1);
  // Counting raises no message.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

}  // namespace
