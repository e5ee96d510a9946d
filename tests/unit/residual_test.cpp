// Residual records and the residual reader fed the JSON that the interface layer writes.
#include <gtest/gtest.h>

#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_residual.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/residual_record.h"

namespace {

using class_residual::residual;

// Owns one residual record for a test. The constructor allocates it into r through the error
// handler, and the destructor frees its contents before deleting the record. Each test builds its
// own fixture, so its error handler and record start fresh.
struct ResidualFixture {
  error_handler_type::error_handler err;
  residual* r = nullptr;

  ResidualFixture() { class_residual::allocate_residual_type(err, r); }
  ~ResidualFixture() {
    // Frees what the record holds; the delete below then frees the record itself.
    if (r != nullptr) class_residual::deallocate_residual_type(*r);
    delete r;
  }
  // Reads JSON text into the same record on every call, so a second read on one fixture overwrites
  // the first. The optional probe is consulted on vector allocations, and the allocation failure
  // test uses it to make one kind fail.
  residual& read(const std::string& text, residual_reader::AllocationProbe probe = nullptr) {
    fresh_residual(err, *r, text.data(), static_cast<int32_t>(text.size()), probe);
    return *r;
  }
};

// Two families: the first has a dispersion and a null phi; the second has no dispersion and an
// empty total, so defaults can be checked.
const std::string kGlm =
    R"j("glm":[{"distribution":"binomial","link":"logit","dispersion":1.5,"total":"n","phi":null},)j"
    R"j({"distribution":"gaussian","link":"identity","total":"","phi":2.0}])j";

// One dimension member keyed by its name. dlev and the model's order both copy flev, and its
// single parameter is named "<name>!cor". For example, dim_json("col","ar1","ar1(col)",5,2) gives
// "col":{"basename":"col","flev":5,"dlev":5,"dcol":2,...}.
std::string dim_json(const std::string& name, const std::string& fun, const std::string& call, int flev,
                     int dcol) {
  return "\"" + name + "\":{\"basename\":\"" + name + "\",\"flev\":" + std::to_string(flev) +
         ",\"dlev\":" + std::to_string(flev) + ",\"dcol\":" + std::to_string(dcol) + ",\"dvm\":{\"fun\":\"" + fun +
         "\",\"call\":\"" + call + "\",\"nparam\":1,\"order\":" + std::to_string(flev) +
         ",\"names\":[\"" + name + "!cor\"],\"type\":[\"R\"],\"boundary\":[\"U\"],\"vparam\":[0.3],\"k\":4}}";
}

// One section member whose rvm order copies the size and whose single parameter is "<name>!R".
// Dimensions follow after a comma only when dims is non-empty, so "" gives a section with none.
std::string section_json(const std::string& name, int size, const std::string& dims, const std::string& fun = "idv") {
  return "\"" + name + "\":{\"s_size\":" + std::to_string(size) + ",\"rvm\":{\"fun\":\"" + fun +
         "\",\"call\":\"\",\"nparam\":1,\"order\":" + std::to_string(size) +
         ",\"names\":[\"" + name + "!R\"],\"type\":[\"V\"],\"boundary\":[\"P\"],\"vparam\":[1.0],\"k\":0}" +
         (dims.empty() ? "" : "," + dims) + "}";
}

// s1 (size 10) holds dimensions col (ar1) and row (own, with the escaped quoted function name rf);
// s2 (size 20) holds none.
const std::string kSections = section_json("s1", 10, dim_json("col", "ar1", "ar1(col)", 5, 2) + "," +
                                                         dim_json("row", "own", R"(own(row, \"rf\", 1))", 2, 3)) +
                              "," + section_json("s2", 20, "");

// The same members in three orders: sections before glm, glm first, and glm between the sections
// with nested after it. Every order must give the same record.
TEST(ResidualReader, GlmMayStandAnywhere) {
  const std::string head = R"({"cf":"site","nested":1,)";
  const std::string texts[] = {head + kSections + "," + kGlm + "}", head + kGlm + "," + kSections + "}",
                               R"({"cf":"site",)" + section_json("s1", 10, dim_json("col", "ar1", "ar1(col)", 5, 2) +
                                                                            "," + dim_json("row", "own", R"(own(row, \"rf\", 1))", 2, 3)) +
                                   "," + kGlm + ",\"nested\":1," + section_json("s2", 20, "") + "}"};
  for (const auto& text : texts) {
    ResidualFixture fx;
    const residual& r = fx.read(text);
    EXPECT_EQ(fx.err.count, 0);
    EXPECT_EQ(r.cf.str(), "site");
    EXPECT_EQ(r.nested, 1);
    // On failure, the text shows which order broke.
    ASSERT_EQ(r.nsect, 2) << text;
    ASSERT_EQ(r.section.size(), 2);
    EXPECT_EQ(r.section(1).name.str(), "s1");
    EXPECT_EQ(r.section(2).name.str(), "s2");
    EXPECT_EQ(r.section(2).s_size, 20);
    ASSERT_EQ(r.family.size(), 2);
    EXPECT_EQ(r.family(1).distribution.str(), "binomial");
    EXPECT_EQ(r.family(1).link.str(), "logit");
    EXPECT_EQ(r.family(1).total.str(), "n");
    EXPECT_EQ(r.family(1).dispersion, 1.5);
    EXPECT_EQ(r.family(1).phi, 0.0);  // R's NA arrives as null
    EXPECT_EQ(r.family(1).censor.len(), 0u);
    // A family without "dispersion" gets 0; its later members are still read.
    EXPECT_EQ(r.family(2).dispersion, 0.0);
    EXPECT_EQ(r.family(2).phi, 2.0);
    EXPECT_EQ(r.family(2).link.str(), "identity");
  }
}

TEST(ResidualReader, WithoutGlmNoFamilies) {
  ResidualFixture fx;
  // An empty cf gives a zero-length cf, and with no glm member the family vector stays at size 0.
  const residual& r = fx.read(R"({"cf":"","nested":0,)" + kSections + "}");
  EXPECT_EQ(r.nsect, 2);
  EXPECT_EQ(r.family.size(), 0);
  EXPECT_EQ(r.cf.len(), 0u);
}

TEST(ResidualReader, SectionsDimensionsAndTheirModels) {
  ResidualFixture fx;
  const residual& r = fx.read(R"({"cf":"","nested":0,)" + kSections + "}");
  const auto& s1 = r.section(1);
  EXPECT_EQ(s1.s_size, 10);
  ASSERT_EQ(s1.ndims, 2);
  ASSERT_EQ(s1.dimension.size(), 2);
  EXPECT_EQ(s1.rvm.fun.str(), "idv");
  // 10 comes from section_json copying the section size into the model's order.
  EXPECT_EQ(s1.rvm.order, 10);
  EXPECT_EQ(s1.rvm.names(1).str(), "s1!R");
  EXPECT_EQ(s1.rvm.vparam(1), 1.0);

  const auto& col = s1.dimension(1);
  EXPECT_EQ(col.name.str(), "col");
  EXPECT_EQ(col.basename.str(), "col");
  EXPECT_EQ(col.flev, 5);
  // dim_json writes flev into dlev too, so both are 5.
  EXPECT_EQ(col.dlev, 5);
  EXPECT_EQ(col.dcol, 2);
  EXPECT_EQ(col.dvm.fun.str(), "ar1");
  EXPECT_EQ(col.dvm.call.str(), "ar1(col)");
  EXPECT_EQ(col.dvm.type(1).str(), "R");
  EXPECT_EQ(col.dvm.boundary(1).str(), "U");
  EXPECT_EQ(col.dvm.vparam(1), 0.3);
  EXPECT_EQ(col.dvm.k, 4);
  // A dimension's own model gets its R function name.
  EXPECT_EQ(s1.dimension(2).dvm.own.fname.str(), "rf");

  const auto& s2 = r.section(2);
  // s2 has no dimension members, so both its count and its vector are 0.
  EXPECT_EQ(s2.ndims, 0);
  EXPECT_EQ(s2.dimension.size(), 0);
}

// A dimension's known matrix is read, since the known store gathers it; the section's own model
// takes neither a function name nor a known matrix.
TEST(ResidualReader, SectionModelReadsKButNoOwnNameOrKnownStructureWhileADimensionReadsItsMatrix) {
  ResidualFixture fx;
  // The section's rvm brings k 7 and a ginverse with dims, but only k should be kept. The
  // dimension's ginverse brings dims and a source, and both should be kept.
  const residual& r = fx.read(
      R"j({"s":{"s_size":4,"rvm":{"fun":"own","call":"own(units, \"f\", 1)","k":7,"ginverse":{"dims":[4,4]}},)j"
      R"j("d":{"basename":"d","dvm":{"fun":"vm","call":"vm(d, A)","ginverse":{"dims":[4,4],"source":"A"}}}}})j");
  const auto& s = r.section(1);
  EXPECT_EQ(s.rvm.fun.str(), "own");
  EXPECT_EQ(s.rvm.k, 7);
  EXPECT_EQ(s.rvm.own.fname.len(), 0u);
  EXPECT_EQ(s.rvm.ginverse.dims.size(), 0);
  ASSERT_EQ(s.ndims, 1);
  ASSERT_EQ(s.dimension(1).dvm.ginverse.dims.size(), 2);
  EXPECT_EQ(s.dimension(1).dvm.ginverse.dims(1), 4);
  // Compared trimmed, so any padding after the source name does not matter.
  EXPECT_EQ(s.dimension(1).dvm.ginverse.source.trimmed(), "A");
}

TEST(ResidualReader, TextThatDoesNotParseGivesDefaults) {
  ResidualFixture fx;
  // The first read gives cf "a" and two families, so the truncated second read can show what
  // survives.
  fx.read(R"({"cf":"a",)" + kSections + "," + kGlm + "}");
  // The text ends after a key. No error is reported; the sections are reset to none.
  const residual& r = fx.read("{\"cf\":");
  EXPECT_EQ(fx.err.count, 0);
  EXPECT_EQ(r.nsect, 0);
  EXPECT_EQ(r.section.size(), 0);
  // cf, nested and the families change only when their members are present.
  EXPECT_EQ(r.cf.str(), "a");
  EXPECT_EQ(r.family.size(), 2);
}

// Fails the allocation of one vector kind.
template <residual_reader::Vector Which>
bool fail_on(residual_reader::Vector which, int32_t) {
  // Returning false fails the allocation, so only the chosen vector kind fails; the requested size
  // is ignored.
  return which != Which;
}

TEST(ResidualReader, AllocationFailuresAreReportedAndStopTheReading) {
  using residual_reader::Vector;
  // extra is the error's extra value, and size is the element count named in the message.
  struct Case {
    residual_reader::AllocationProbe probe;
    int32_t extra;
    int32_t size;
    int sections_read;  // sections whose name was read before the failure
    int families;
  };
  // kSections is s1 (two dimensions) then s2; the glm list stands between them here.
  const std::string text = R"({"cf":"site",)" + section_json("s1", 10, dim_json("col", "ar1", "ar1(col)", 5, 2) +
                                                                            "," + dim_json("row", "id", "row", 2, 3)) +
                           "," + kGlm + "," + section_json("s2", 20, dim_json("x", "id", "x", 3, 4)) + "}";
  // Sections fail with extra 1, families with 2 and dimensions with 3. The size is 2 each time,
  // for the two sections, the two families and s1's two dimensions.
  const Case cases[] = {
      {fail_on<Vector::kSections>, 1, 2, 0, 0},
      {fail_on<Vector::kFamilies>, 2, 2, 1, 0},
      {fail_on<Vector::kDimensions>, 3, 2, 0, 0},
  };
  for (const auto& c : cases) {
    ResidualFixture fx;
    const residual& r = fx.read(text, c.probe);
    // Exactly one error is recorded; the stream names the case by its extra value.
    ASSERT_EQ(fx.err.count, 1) << c.extra;
    EXPECT_TRUE(fx.err.fatal);
    EXPECT_EQ(fx.err.text(1), "Memory allocation failure, failed to allocate memory of size " + std::to_string(c.size));
    EXPECT_EQ(fx.err.type(1), 4);
    EXPECT_EQ(fx.err.code(1), -999);
    EXPECT_EQ(fx.err.extra(1), c.extra);
    EXPECT_EQ(fx.err.routine(1), "FRESH_RESIDUALS");
    EXPECT_EQ(fx.err.first_fatal_routine.trimmed(), "FRESH_RESIDUALS");
    // What was read before the failure stays; nothing after it is read.
    EXPECT_EQ(r.cf.str(), c.extra == 1 ? "" : "site") << c.extra;
    EXPECT_EQ(r.family.size(), c.families) << c.extra;
    int named = 0;
    // Counts only sections with a non-blank name, since the vector can be allocated with members
    // that were never filled.
    for (const auto& s : r.section) named += s.name.blank() ? 0 : 1;
    // In the dimension case s1's name is read before its dimensions fail, so one section is named,
    // whatever sections_read says.
    EXPECT_EQ(named, c.extra == 3 ? 1 : c.sections_read) << c.extra;
    if (c.extra == 3) {
      EXPECT_EQ(r.section(1).dimension.allocated(), false);
      EXPECT_EQ(r.section(2).name.len(), 0u);
    }
  }
}

TEST(ResidualReader, EchoesOnlyWithItsBit) {
  // The mask is a global; it is saved here and restored after the loop so later tests see the old
  // value.
  const int32_t saved = f_external_interface::json_debug_what;
  for (int32_t mask : {0, 3, 4}) {
    f_external_interface::json_debug_what = mask;
    // The capture starts before the read so that any echo is collected.
    lumexa::DiagnosticCapture cap;
    ResidualFixture fx;
    fx.read(R"({"cf":"a"})");
    // Only bit 4 echoes: the text is printed pretty, after the " From FRESH_RESIDUAL" line. Masks
    // 0 and 3 print nothing.
    if (mask & 4) {
      EXPECT_EQ(cap.text(), " From FRESH_RESIDUAL\n{\n  \"cf\": \"a\"\n}\n\n");
    } else {
      EXPECT_EQ(cap.text(), "") << mask;
    }
  }
  f_external_interface::json_debug_what = saved;
}

// ---- record operations ----------------------------------------------------------------------

residual with_dimension_models(std::initializer_list<std::initializer_list<const char*>> sections) {
  // Builds a record by hand, without the reader: one section per inner list and one dimension per
  // function name, with dvm.fun set to that name. Everything else keeps its allocation defaults.
  residual r;
  // The vectors are indexed from 1, so allocate(1, n) gives section(1) to section(n).
  r.section.allocate(1, static_cast<int64_t>(sections.size()));
  int64_t i = 0;
  for (const auto& funs : sections) {
    auto& s = r.section(++i);
    class_section::allocate_section_type(s);
    s.ndims = static_cast<int32_t>(funs.size());
    s.dimension.allocate(1, s.ndims);
    int64_t k = 0;
    for (const char* fun : funs) {
      auto& d = s.dimension(++k);
      class_dimension::allocate_dimension_type(d);
      d.dvm.fun = lumexa::FText::of(fun);
    }
  }
  // Set last to match the section count, since the record operations go by nsect.
  r.nsect = static_cast<int32_t>(sections.size());
  return r;
}

TEST(ResidualRecord, IsIid) {
  // idv, id, ide and an empty section count as iid; ar1 does not. Uppercase ID fails, but "id"
  // with trailing blanks passes.
  struct Case { std::initializer_list<const char*> funs; bool iid; };
  const Case cases[] = {
      {{"idv", "id"}, true}, {{"ide"}, true},      {{}, true},
      {{"id", "ar1"}, false}, {{"ID", "id"}, false}, {{"id  "}, true},
  };
  for (const auto& c : cases) {
    const residual r = with_dimension_models({c.funs});
    EXPECT_EQ(class_residual::is_iid(r, 1), c.iid);
  }
  // No such section: nothing to look at.
  EXPECT_TRUE(class_residual::is_iid(with_dimension_models({{"ar1"}}), 2));
}

TEST(ResidualRecord, SizesAndDimensionCount) {
  residual r = with_dimension_models({{"id", "ar1"}, {}, {"id"}});
  r.section(1).s_size = 10;
  r.section(2).s_size = 20;
  r.section(3).s_size = 30;
  // resid_size sums s_size over the nsect sections: 10+20+30 = 60.
  EXPECT_EQ(class_residual::resid_size(r), 60);
  // ndim counts the first section's dimensions, 2 here, not the 3 of all sections.
  EXPECT_EQ(class_residual::ndim(r), 2);
  // The sections stay allocated, yet the sum is 0, because nsect alone bounds it.
  r.nsect = 0;
  EXPECT_EQ(class_residual::resid_size(r), 0);
  // Without sections there is no first section to count.
  EXPECT_EQ(class_residual::ndim(residual()), 0);
}

// A freshly allocated record prints an empty cf, nested 0 and no sections between its header and
// footer.
TEST(ResidualRecord, NewRecordPrintsEmpty) {
  ResidualFixture fx;
  ASSERT_NE(fx.r, nullptr);
  lumexa::DiagnosticCapture cap;
  class_residual::resid_print(*fx.r);
  EXPECT_EQ(cap.text(),
            "TYPE(RESIDUAL) ...\n"
            "Conditioning factor : \n"
            "Nested          : 0\n"
            "Number of sections : 0\n"
            "... TYPE(RESIDUAL)\n");
}

TEST(ResidualRecord, SectionPrintNamesDimensions) {
  ResidualFixture fx;
  const residual& r = fx.read(R"({"cf":"","nested":0,)" + kSections + "}");
  lumexa::DiagnosticCapture cap;
  // The last argument is the nesting level: the section lines are indented three blanks and its
  // inner blocks six.
  class_section::sect_print(r.section(1), {}, 1);
  const std::string out = cap.text();
  // rfind from position 0 tests only whether the output starts with this text.
  EXPECT_EQ(out.rfind("   TYPE(SECTION) ...\nSection name: s1\nSection size:    10\n      RVM ...\n", 0), 0u) << out;
  EXPECT_NE(out.find("      ... RVM\nSection has 2 dimensions\n      DIM(1) ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      DIM(2) ...\n      Dimension name  : row\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      Dimension base name: : row\n"), std::string::npos);
  EXPECT_NE(out.find("         TYPE(SPECIAL) ...\n"), std::string::npos);
  EXPECT_NE(out.find("      ... DIM(1)\n"), std::string::npos);
  // The last 21 characters are the closing line.
  EXPECT_EQ(out.substr(out.size() - 21), "   ... TYPE(SECTION)\n");
}

TEST(ResidualRecord, DimensionTitleWithoutName) {
  class_dimension::dimension d;
  class_dimension::allocate_dimension_type(d);
  d.flev = 3;
  lumexa::DiagnosticCapture cap;
  // Prints with an empty name and flev 3; the test checks only the start and end and the levels
  // line.
  class_dimension::dim_print(d);
  const std::string out = cap.text();
  EXPECT_EQ(out.rfind("TYPE(DIMENSION ...\nDimension name  : \n", 0), 0u) << out;
  EXPECT_NE(out.find("Factor levels:  : 3\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 19), "... TYPE(DIMENSION\n");
}

TEST(ResidualRecord, FamilyPrint) {
  class_family::family f;
  class_family::allocate_family_type(f);
  f.distribution = lumexa::FText::of("poisson");
  f.link = lumexa::FText::of("log");
  f.dispersion = 1.5;
  lumexa::DiagnosticCapture cap;
  // With level 1 every line is indented three blanks and framed by the title. Reals print in
  // exponent form: 1.5 as 0.1500E+01, and the unset phi as 0.0000E+00.
  class_family::family_print(f, "fam", 1);
  EXPECT_EQ(cap.text(),
            "   fam ...\n"
            "   Distribution    : poisson\n"
            "   Link            : log\n"
            "   Censor          : \n"
            "   Binomial_Total  : \n"
            "   Dispersion      : 0.1500E+01\n"
            "   Phi             : 0.0000E+00\n"
            "   ... fam\n");
}

TEST(ResidualRecord, AllocateKeepsScalarsAndRepeatsSafely) {
  class_section::section s;
  s.s_size = 7;
  s.ndims = 2;
  class_section::allocate_section_type(s);
  // A second allocation keeps the scalars and leaves the dimension vector empty.
  class_section::allocate_section_type(s);
  EXPECT_EQ(s.s_size, 7);
  EXPECT_EQ(s.ndims, 2);
  EXPECT_EQ(s.dimension.size(), 0);
  class_section::deallocate_section_type(s);
  // Deallocating twice is allowed and leaves the vector unallocated.
  class_section::deallocate_section_type(s);
  EXPECT_FALSE(s.dimension.allocated());

  class_family::family f;
  f.phi = 3.0;
  class_family::allocate_family_type(f);
  EXPECT_EQ(f.phi, 3.0);
}

TEST(ResidualRecord, AllocateFillPrintFreeAgain) {
  const std::string text = R"({"cf":"site","nested":0,)" + kSections + "," + kGlm + "}";
  // Two rounds, each with a fresh fixture, to repeat the allocate, fill, print and free cycle.
  for (int round = 0; round < 2; ++round) {
    ResidualFixture fx;
    ASSERT_NE(fx.r, nullptr);
    fx.read(text);
    fx.read(text);  // reading again replaces what the record held
    // Still 2 and 2 after two reads, so a read replaces the vectors rather than appending to them.
    EXPECT_EQ(fx.r->section.size(), 2);
    EXPECT_EQ(fx.r->family.size(), 2);
    lumexa::DiagnosticCapture cap;
    class_residual::resid_print(*fx.r);
    EXPECT_NE(cap.text().find("   TYPE(FAMILY) ...\n"), std::string::npos);
    // The fixture's destructor frees the record again afterwards, which a repeated deallocation
    // allows.
    class_residual::deallocate_residual_type(*fx.r);
    EXPECT_FALSE(fx.r->section.allocated());
  }
}

}  // namespace
