/*
 * Checks the printed listings and the allocate/deallocate behaviour of variance-model records and
 * of term-constructor records. Print tests capture what the print routines write through a
 * DiagnosticCapture and compare it, wholly or line by line, with text built by entry. Allocation
 * tests fill a record, call its allocate routine again, and check that owned strings and arrays
 * come back empty while scalars and views over caller memory survive. Deallocation is also run
 * twice or on a record never allocated. make_special gives the print tests one populated special
 * record, which the caller then frees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/term_constructors.h"
#include "engine/model/records/variance_models.h"

namespace {

// Builds one expected listing line: the label padded with spaces to 15 characters, then " : ",
// then the value, all indented by three spaces per level. For example, entry("Dimensions", "2 2",
// 1) gives three spaces, "Dimensions" plus five spaces, then " : 2 2".
std::string entry(const std::string& label, const std::string& value, int level = 0) {
  std::string l = label;
  // Only short labels are resized, so a longer label such as "Number of parameters" is kept whole
  // and pushes its colon further right.
  if (l.size() < 15) l.resize(15, ' ');
  return std::string(3 * level, ' ') + l + " : " + value;
}

// An `idv`-like model with two parameters, as the formula reader would leave it.
v_model::special make_special(const char* fun) {
  // Allocation comes first so the string and array members exist before they are set. Each array
  // is given bounds 1 to 2, matching nparam, with one fill value, so the listing shows every value
  // twice.
  v_model::special s;
  v_model::allocate_special_type(s);
  s.fun.set(fun);
  s.call.set("own(x, \"myfun\")");
  s.nparam = 2;
  s.order = 3;
  lumexa::assign_text_vector(s.names, {"a", "bcd"});
  s.type.allocate(1, 2, lumexa::FText(1, "V"));
  s.boundary.allocate(1, 2, lumexa::FText(1, "P"));
  s.vparam.allocate(1, 2, 1.5);
  // This is the text the first test looks for in the "R function name" line.
  s.own.fname.set("myfun");
  s.ginverse.source.set("ped");
  s.ginverse.dims.allocate(1, 2, 2);
  return s;
}

// The capture collects everything special_print writes while it is alive, so text() must be read
// before it goes out of scope. With an empty second argument the listing is headed TYPE(SPECIAL),
// as the layout test expects.
std::string print_special(const v_model::special& s, int level = 0) {
  lumexa::DiagnosticCapture capture;
  v_model::special_print(s, {}, level);
  return capture.text();
}

TEST(VarianceModels, SpecialPrintShowsFunctionNameOnlyForOwnAndKnownOnlyForVmAndKel) {
  // Each case gives a model name and whether the function-name line and the ginverse block should
  // appear. "VM" shows the name match is case-sensitive, and "own  " shows trailing blanks are
  // ignored.
  struct Case { const char* fun; bool fname; bool ginverse; };
  const Case cases[] = {{"own", true, false}, {"vm", false, true},  {"kel", false, true},
                        {"idv", false, false}, {"VM", false, false}, {"own  ", true, false}};
  for (const auto& c : cases) {
    v_model::special s = make_special(c.fun);
    const std::string out = print_special(s);
    EXPECT_EQ(out.find(entry("R function name", "myfun")) != std::string::npos, c.fname) << c.fun;
    EXPECT_EQ(out.find("ginverse ...") != std::string::npos, c.ginverse) << c.fun;
    // make_special allocated the record, so each case frees it before the next one.
    v_model::deallocate_special_type(s);
  }
}

TEST(VarianceModels, SpecialPrintLayout) {
  v_model::special s = make_special("vm");
  // The matrix is symmetric, so it prints row 1 as 4, 1 and row 2 as 1, 2 whatever the storage
  // order. The view refers to this local array, which outlives the print.
  double matrix[4] = {4, 1, 1, 2};
  s.ginverse.giv = lumexa::View2<double>(matrix, 2, 2);
  s.ginverse.logdet = 1.5;
  // Top-level entries share the title's indentation, while the ginverse block opens three spaces
  // in and holds its entries at level 1. Real values appear in E format with four decimals and a
  // leading blank, so 1.5 prints as " 0.1500E+01". Unset parts show a placeholder, such as None
  // for gg.
  const std::string want = std::string("TYPE(SPECIAL) ...\n") + entry("Variance model", "vm") + "\n" +
                           entry("Number of parameters", "2") + "\n" + entry("Order:", "3") + "\n" +
                           entry("Parameter names", "a bcd") + "\n" + entry("Parameter types", "V V") + "\n" +
                           entry("Parameter bounds", "P P") + "\n" +
                           entry("Parameter values", " 0.1500E+01  0.1500E+01") + "\n" +
                           "   ginverse ...\n" + entry("Known source", "ped", 1) + "\n" +
                           entry("Dimensions", "2 2", 1) + "\n" + entry("singG", "", 1) + "\n" +
                           entry("inverse", "0", 1) + "\n" + entry("kelmoro", "0", 1) + "\n" +
                           entry("logdet", "0.1500E+01", 1) + "\n" + entry("gg", "None", 1) + "\n" +
                           "   giv             :\n" + "    1     0.4000E+01  0.1000E+01\n" +
                           "    2     0.1000E+01  0.2000E+01\n" + "   ... ginverse\n" + "... TYPE(SPECIAL)\n";
  EXPECT_EQ(print_special(s), want);
  v_model::deallocate_special_type(s);
}

// At level 2 the title lines and the entries are all indented six spaces. A known record whose giv
// view was never set reports it as Not associated.
TEST(VarianceModels, KnownPrintEndsWithItsClosingTitle) {
  v_model::known g;
  v_model::allocate_known_type(g);
  lumexa::DiagnosticCapture capture;
  v_model::known_print(g, {}, 2);
  const std::string out = capture.text();
  // rfind with start position 0 can only match at the beginning, so this checks that the listing
  // opens with the title.
  EXPECT_EQ(out.rfind("      TYPE(KNOWN) ...\n", 0), 0u);
  const std::string tail = "      ... TYPE(KNOWN)\n";
  // Keeps the substr below from running on a listing shorter than the tail.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_NE(out.find(entry("giv", "Not associated", 2)), std::string::npos);
}

// With names set but vcmat not yet filled, the listing is exactly three count lines between the
// default titles. The inner block ends its capture before the second print.
TEST(VarianceModels, VccmPrintReportsMissingParts) {
  v_model::vccm v;
  v_model::allocate_vccm_type(v);
  lumexa::assign_text_vector(v.rownames, {"r1", "r2"});
  lumexa::assign_text_vector(v.colnames, {"c1", "c2", "c3"});
  {
    lumexa::DiagnosticCapture capture;
    v_model::vccm_print(v);
    EXPECT_EQ(capture.text(), "TYPE(VCCM) ...\n" + entry("rownames not present", "2") + "\n" +
                                  entry("colnames not present", "3") + "\n" + entry("vcmat not present", "0") +
                                  "\n... TYPE(VCCM)\n");
  }
  // Six values for two row names and three column names. The row name opens each printed row.
  v.vcmat.allocate(1, 6);
  for (int64_t k = 1; k <= 6; ++k) v.vcmat(k) = static_cast<double>(k);
  lumexa::DiagnosticCapture capture;
  // A non-empty title replaces TYPE(VCCM) in the heading, which the prefix check below confirms.
  v_model::vccm_print(v, "VCC");
  const std::string out = capture.text();
  // Element (i, j) stands at i + (j - 1) * rows: row 2 holds 2, 4, 6.
  EXPECT_NE(out.find("r2  0.2000E+01  0.4000E+01  0.6000E+01\n"), std::string::npos) << out;
  EXPECT_NE(out.find("r1  0.1000E+01  0.3000E+01  0.5000E+01\n"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("VCC ...\n", 0), 0u);
  v_model::deallocate_vccm_type(v);
}

// Starts from a populated vm record with a giv view and with k, kelmoro and logdet set, then runs
// allocate_special_type on it again to show what it resets and what it keeps.
TEST(VarianceModels, AllocateEmptiesOwnedPartsAndKeepsScalarsAndCallerMemory) {
  v_model::special s = make_special("vm");
  double matrix[1] = {7};
  s.ginverse.giv = lumexa::View2<double>(matrix, 1, 1);
  s.k = 4;
  s.ginverse.kelmoro = 2;
  s.ginverse.logdet = -1;
  v_model::allocate_special_type(s);
  EXPECT_EQ(s.fun.len(), 0u);
  EXPECT_EQ(s.call.len(), 0u);
  EXPECT_TRUE(s.names.allocated());
  EXPECT_EQ(s.names.size(), 0);
  EXPECT_EQ(s.type.size(), 0);
  EXPECT_EQ(s.vparam.size(), 0);
  EXPECT_EQ(s.ginverse.dims.size(), 0);
  EXPECT_EQ(s.ginverse.source.len(), 0u);
  EXPECT_EQ(s.own.fname.len(), 0u);
  EXPECT_EQ(s.nparam, 2);
  EXPECT_EQ(s.order, 3);
  EXPECT_EQ(s.k, 4);
  EXPECT_EQ(s.ginverse.kelmoro, 2);
  EXPECT_EQ(s.ginverse.logdet, -1.0);
  EXPECT_EQ(s.ginverse.giv.data(), matrix);  // the known matrix stays referenced
  v_model::deallocate_special_type(s);
  v_model::deallocate_special_type(s);  // twice is harmless
  // After deallocation the owned arrays are unallocated, but the giv view still points at the
  // caller's array and its value is untouched.
  EXPECT_FALSE(s.vparam.allocated());
  EXPECT_FALSE(s.ginverse.gg.allocated());
  EXPECT_EQ(s.ginverse.giv.data(), matrix);
  EXPECT_EQ(matrix[0], 7.0);
}

// Deallocation frees dims but leaves the mkrmat view in place, whereas allocation drops the view
// to null and empties nrm. pev and gscale survive both calls, and the marker values are never
// written.
TEST(VarianceModels, MarkerEffectsFreeKeepsTheMatrixAllocateClearsIt) {
  v_model::mkr_effects m;
  v_model::allocate_mkr_effects_type(m);
  double markers[2] = {1, 2};
  m.mkrmat = lumexa::View2<double>(markers, 2, 1);
  m.dims.allocate(1, 2, 2);
  m.nrm.set("G");
  m.pev = true;
  m.gscale = 0.5;
  v_model::deallocate_mkr_effects_type(m);
  EXPECT_FALSE(m.dims.allocated());
  EXPECT_EQ(m.mkrmat.data(), markers);
  v_model::allocate_mkr_effects_type(m);
  EXPECT_EQ(m.mkrmat.data(), nullptr);
  EXPECT_EQ(m.nrm.len(), 0u);
  EXPECT_TRUE(m.pev);
  EXPECT_EQ(m.gscale, 0.5);
  EXPECT_EQ(markers[1], 2.0);
}

// The second allocate on a filled constructor record resets the level text, the six value arrays
// and the contrast codes to allocated, empty arrays starting at 1. The scalar fields keep their
// values.
TEST(TermConstructors, AllocateEmptiesPartsAndKeepsScalars) {
  c_model::constructor_t c;
  c_model::allocate_constructor_t_type(c);
  c.and_spec.ntimes = 3.0;
  c.at_spec.level.set("2 ");
  c.at_spec.saved_flev = 4;
  c.mbf_spec.mbf_index = 2;
  c.spl_spec.vals1.allocate(1, 3, 1.0);
  c.pol_spec.degree = 2;
  c.pol_spec.vals2.allocate(1, 5, 1.0);
  c.leg_spec.degree = 3;
  c.leg_spec.vals1.allocate(1, 2, 1.0);
  c.contrast_spec.codes.allocate(1, 3, 1);
  c_model::allocate_constructor_t_type(c);
  EXPECT_EQ(c.at_spec.level.len(), 0u);
  for (const auto* v : {&c.spl_spec.vals1, &c.spl_spec.vals2, &c.pol_spec.vals1, &c.pol_spec.vals2,
                        &c.leg_spec.vals1, &c.leg_spec.vals2}) {
    EXPECT_TRUE(v->allocated());
    EXPECT_EQ(v->size(), 0);
    EXPECT_EQ(v->lbound(), 1);
  }
  EXPECT_TRUE(c.contrast_spec.codes.allocated());
  EXPECT_EQ(c.contrast_spec.codes.size(), 0);
  EXPECT_EQ(c.and_spec.ntimes, 3.0);
  EXPECT_EQ(c.at_spec.saved_flev, 4);
  EXPECT_EQ(c.mbf_spec.mbf_index, 2);
  EXPECT_EQ(c.pol_spec.degree, 2);
  EXPECT_EQ(c.leg_spec.degree, 3);
}

// Deallocating a record that was never allocated, or deallocating twice, leaves the arrays
// unallocated without failure, and the record can then be allocated again.
TEST(TermConstructors, FreeingTwiceOrNeverAllocatedIsHarmless) {
  c_model::constructor_t fresh;
  c_model::deallocate_constructor_t_type(fresh);
  EXPECT_FALSE(fresh.spl_spec.vals1.allocated());
  c_model::constructor_t c;
  c_model::allocate_constructor_t_type(c);
  c_model::deallocate_constructor_t_type(c);
  c_model::deallocate_constructor_t_type(c);
  EXPECT_FALSE(c.contrast_spec.codes.allocated());
  EXPECT_FALSE(c.pol_spec.vals1.allocated());
  c_model::allocate_constructor_t_type(c);  // and it can be allocated again
  EXPECT_TRUE(c.leg_spec.vals2.allocated());
}

}  // namespace
