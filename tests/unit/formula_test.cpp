// Formula records, their lookups and prints, and the formula reader fed the JSON that the
// interface layer writes for fixed and random terms.
#include <gtest/gtest.h>

#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_formula.h"
#include "engine/model/records/control.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/records/mbf_record.h"
#include "test_context.h"

namespace {

using class_formula::formula;

// A formula record behind its own lifetime, as a handle holds one.
struct FormulaFixture {
  // This collects any error from the two allocation calls below.
  error_handler_type::error_handler err;
  // Both pointers are set by the allocate functions, which take them by reference. The destructor
  // checks them for null before freeing.
  formula* f = nullptr;
  class_mbf::mbf_s* mbf = nullptr;

  FormulaFixture() {
    class_formula::allocate_formula_type(err, f);
    class_mbf::allocate_mbf_s_type(err, mbf);
  }
  ~FormulaFixture() {
    if (f != nullptr) class_formula::deallocate_formula_type(*f);
    delete f;
    if (mbf != nullptr) class_mbf::deallocate_mbf_s_type(*mbf);
    delete mbf;
  }
  // The text goes in with its length, so the string needs no terminator. The same record is
  // returned on every call, and a second read replaces the first one's groups.
  formula& read(const std::string& text) {
    fresh_formula(*f, text.data(), *mbf, static_cast<int32_t>(text.size()));
    return *f;
  }
};

// This builds one factor member with 3 levels, dcol 2 and an empty avec. Text passed in extra is
// placed before "uid", which is how edta_pos is added in TermFactorCountFromMembersNotFromNfac.
std::string factor_json(const std::string& name, const std::string& extra = "") {
  return "\"" + name + "\":{\"varsname\":\"" + name + "\",\"basename\":\"" + name + "\",\"call\":\"" + name +
         "\",\"constructor\":\"id\",\"var_model\":\"id\",\"flev\":3,\"dlev\":3,\"dcol\":2,\"avec\":[]" + extra +
         ",\"uid\":0}";
}

// nfac is always written as 1. TermFactorCountFromMembersNotFromNfac shows that the reader counts
// the factor members instead.
std::string term_json(const std::string& name, const std::string& factors, int tlev = 3) {
  return "\"" + name + "\":{\"nfac\":1,\"tlev\":" + std::to_string(tlev) + "," + factors + "}";
}

// One group per term, as the fixed-term writer does.
std::string fixed_group(const std::string& name) {
  // The group holds n_svm 0 and one term that shares the group's name.
  return "\"" + name + "\":{\"n_svm\":0," + term_json(name, factor_json(name)) + "}";
}

// The intercept factor has one level (flev and dlev are 1), dcol 0, and its own name in avec.
const std::string kIntercept =
    R"j("(Intercept)":{"n_svm":0,"(Intercept)":{"nfac":1,"tlev":1,"(Intercept)":{"varsname":"(Intercept)",)j"
    R"j("basename":"(Intercept)","call":"(Intercept)","constructor":"id","var_model":"id","flev":1,"dlev":1,)j"
    R"j("dcol":0,"avec":["(Intercept)"],"uid":0}}})j";

// A random group as the random-term writer writes one: its own model, a "vm" model with its
// known structure, an own model, and three terms.
const std::string kRandom = R"j({"ycol":[0],"us(trait):id(x)":{"n_svm":2,)j"
    R"j("sgvm":{"fun":"us","call":"","nparam":3,"order":2,"names":["a","bb","c"],"type":["V","C",""],)j"
    R"j("boundary":["P","U","F"],"vparam":[1.0,0.5,2.0]},)j"
    R"j("svm":[{"fun":"vm","call":"vm(x, A)","nparam":1,"order":5,"names":["x"],"type":["G"],"boundary":["P"],)j"
    R"j("vparam":[0.1],"k":2,"ginverse":{"dims":[5,0],"source":"A","term":"x","singg":"NSD","inverse":1,)j"
    R"j("sparse":0,"kelmoro":0,"logdet":1.5,"gg":[0,0]}},)j"
    R"j({"fun":"own","call":"own(x, \"myfun\", 2)","nparam":0,"order":5,"names":[],"type":[],"boundary":[],)j"
    R"j("vparam":[],"k":0,"ginverse":{"dims":[9,9]}}],)j"
    R"j("t1":{"nfac":1,"tlev":5,"vm(x, A)":{"varsname":"x","basename":"x","call":"vm(x, A)","constructor":"vm",)j"
    R"j("var_model":"vm","flev":5,"dlev":5,"dcol":3,"avec":["x","A"],"uid":0,)j"
    R"j("mkr_effects":{"dims":[5,10],"nrm":"A","gscale":0.5,"pev":1}}},)j"
    R"j("t2":{"nfac":1,"tlev":5,"x":{"varsname":"x","basename":"x","call":"x","constructor":"id",)j"
    R"j("var_model":"id","flev":5,"dlev":5,"dcol":3,"avec":[],"uid":0,"mkr_effects":{"nrm":"B"}}},)j"
    R"j("t3":{"nfac":1,"tlev":5,"y":{"varsname":"y","basename":"y","call":"y","constructor":"id",)j"
    R"j("var_model":"vm","flev":5,"dlev":5,"dcol":4,"avec":[],"uid":0}}}})j";

TEST(FormulaReader, ResponseColumnsDecideWhetherGroupsAreRead) {
  struct Case {
    const char* what;
    std::string text;
    int ngroups, nresp;
    std::vector<int32_t> ycol;
  };
  // This starts with a comma and closes the object, so each case only adds "{" and its ycol. The
  // missing-ycol case drops that comma with substr(1).
  const std::string groups = "," + fixed_group("a") + "," + fixed_group("b") + "}";
  const Case cases[] = {
      {"-1 reads no group even with groups present", "{\"ycol\":[-1]" + groups, 0, 0, {}},
      {"0: no response, groups read", "{\"ycol\":[0]" + groups, 2, 0, {0}},
      {"two responses", "{\"ycol\":[5,6]" + groups, 2, 2, {5, 6}},
      // Without a usable "ycol" there is nothing to test; it reads as no terms.
      {"missing ycol", "{" + groups.substr(1), 0, 0, {}},
      {"empty ycol", "{\"ycol\":[]" + groups, 0, 0, {}},
      {"ycol not numbers", "{\"ycol\":\"x\"" + groups, 0, 0, {}},
      {"not JSON", "{\"ycol\":[0", 0, 0, {}},
      {"empty text", "", 0, 0, {}},
  };
  // Each case uses a fresh fixture. Even broken JSON or empty text must not set the fatal flag.
  for (const auto& c : cases) {
    FormulaFixture fx;
    const formula& f = fx.read(c.text);
    EXPECT_EQ(f.ngroups, c.ngroups) << c.what;
    EXPECT_EQ(f.nresp, c.nresp) << c.what;
    ASSERT_EQ(f.ycol.size(), static_cast<int64_t>(c.ycol.size())) << c.what;
    for (std::size_t i = 0; i < c.ycol.size(); ++i) EXPECT_EQ(f.ycol(i + 1), c.ycol[i]) << c.what;
    EXPECT_FALSE(fx.err.fatal) << c.what;
  }
}

TEST(FormulaReader, FixedTermsGroupPerTerm) {
  FormulaFixture fx;
  // ycol [1] is a single response. The intercept group comes first, so it is group 1.
  const formula& f = fx.read("{\"ycol\":[1]," + kIntercept + "," + fixed_group("Site") + "}");
  ASSERT_EQ(f.ngroups, 2);
  const auto& g1 = f.struc_group(1);
  EXPECT_EQ(g1.name.str(), "(Intercept)");
  EXPECT_EQ(g1.n_svm, 0);
  EXPECT_EQ(g1.nterm, 1);
  EXPECT_EQ(g1.svm.size(), 0);
  // The group's own model keeps what allocation gave it.
  EXPECT_EQ(g1.sgvm.fun.len(), 0u);
  EXPECT_EQ(g1.sgvm.nparam, 0);
  const auto& x = g1.terms(1).fac(1);
  EXPECT_EQ(x.name.str(), "(Intercept)");
  EXPECT_EQ(x.flev, 1);
  EXPECT_EQ(x.nlev, 1);
  EXPECT_EQ(x.dcol, 0);
  const auto& site = f.struc_group(2).terms(1);
  EXPECT_EQ(site.name.str(), "Site");
  EXPECT_EQ(site.tlev, 3);
  // A plain term name gives an overlay count of 0.
  EXPECT_EQ(site.construct.and_spec.ntimes, 0.0);
  EXPECT_EQ(site.fac(1).dcol, 2);
}

TEST(FormulaReader, GroupWithoutModelsHoldsItsTerms) {
  FormulaFixture fx;
  const formula& f = fx.read("{\"ycol\":[0],\"g\":{\"n_svm\":0," + term_json("u", factor_json("u")) + "," +
                             term_json("v", factor_json("v")) + "}}");
  ASSERT_EQ(f.ngroups, 1);
  const auto& g = f.struc_group(1);
  EXPECT_EQ(g.nterm, 2);
  // Terms keep the order they have in the JSON.
  EXPECT_EQ(g.terms(2).name.str(), "v");
  EXPECT_EQ(g.svm.size(), 0);
  EXPECT_EQ(g.sgvm.fun.len(), 0u);
}

// kRandom gives the group model through "sgvm", two entries in "svm", and three terms t1..t3.
TEST(FormulaReader, RandomGroupModelsAndTerms) {
  FormulaFixture fx;
  const formula& f = fx.read(kRandom);
  ASSERT_EQ(f.ngroups, 1);
  const auto& g = f.struc_group(1);
  EXPECT_EQ(g.name.str(), "us(trait):id(x)");
  EXPECT_EQ(g.n_svm, 2);
  ASSERT_EQ(g.svm.size(), 2);
  EXPECT_EQ(g.nterm, 3);

  // Group model: R1..R8 from the dotted "sgvm." keys.
  EXPECT_EQ(g.sgvm.fun.str(), "us");
  EXPECT_EQ(g.sgvm.nparam, 3);
  EXPECT_EQ(g.sgvm.order, 2);
  ASSERT_EQ(g.sgvm.names.size(), 3);
  EXPECT_EQ(g.sgvm.names(1).str(), "a ");  // padded to the longest
  EXPECT_EQ(g.sgvm.names(2).str(), "bb");
  ASSERT_EQ(g.sgvm.type.size(), 3);
  EXPECT_EQ(g.sgvm.type(2).str(), "C");
  EXPECT_EQ(g.sgvm.type(3).str(), " ");  // an empty letter reads as a blank
  EXPECT_EQ(g.sgvm.boundary(3).str(), "F");
  ASSERT_EQ(g.sgvm.vparam.size(), 3);
  EXPECT_EQ(g.sgvm.vparam(2), 0.5);
  // The group model's k is not in its JSON, so it stays 0.
  EXPECT_EQ(g.sgvm.k, 0);

  // This is a "vm" model, so its "ginverse" object is read, with dims [5,0] and gg of length 2.
  const auto& vm = g.svm(1);
  EXPECT_EQ(vm.fun.str(), "vm");
  EXPECT_EQ(vm.k, 2);
  ASSERT_EQ(vm.ginverse.dims.size(), 2);
  EXPECT_EQ(vm.ginverse.dims(1), 5);
  EXPECT_EQ(vm.ginverse.source.str(), "A");
  EXPECT_EQ(vm.ginverse.singg.str(), "NSD");
  EXPECT_EQ(vm.ginverse.inverse, 1);
  EXPECT_EQ(vm.ginverse.logdet, 1.5);
  EXPECT_EQ(vm.ginverse.gg.size(), 2);

  // An own model: its R function name from the quoted second argument; no "ginverse" read.
  const auto& own = g.svm(2);
  EXPECT_EQ(own.own.fname.str(), "myfun");
  EXPECT_EQ(own.ginverse.dims.size(), 0);

  // Markers: read for a "vm" factor, ignored for an "id" one, absent for the third.
  const auto& x1 = g.terms(1).fac(1);
  EXPECT_EQ(x1.mkr_effects.nrm.str(), "A");
  ASSERT_EQ(x1.mkr_effects.dims.size(), 2);
  // Markers are read only for factor t1, whose var_model is "vm". Its mkr_effects dims are [5,10].
  EXPECT_EQ(x1.mkr_effects.dims(2), 10);
  EXPECT_EQ(x1.mkr_effects.gscale, 0.5);
  EXPECT_TRUE(x1.mkr_effects.pev);
  // t2's factor has var_model "id", so its "nrm":"B" is not read and the name stays blank.
  EXPECT_TRUE(g.terms(2).fac(1).mkr_effects.nrm.blank());
  EXPECT_TRUE(g.terms(3).fac(1).mkr_effects.nrm.blank());
  // t3 has var_model "vm" but no mkr_effects. Its other fields are still read.
  EXPECT_EQ(g.terms(3).fac(1).dcol, 4);
}

// The group JSON holds only sgvm and svm, so nterm is 0. The "id" model's dims and source are not
// read.
TEST(FormulaReader, ModelNotVmOrKelIgnoresItsGinverse) {
  FormulaFixture fx;
  const formula& f = fx.read(R"j({"ycol":[0],"g":{"n_svm":1,"sgvm":{"fun":"idv"},)j"
                             R"j("svm":[{"fun":"id","ginverse":{"dims":[3,3],"source":"A"}}]}})j");
  ASSERT_EQ(f.ngroups, 1);
  const auto& s = f.struc_group(1).svm(1);
  EXPECT_EQ(s.fun.str(), "id");
  EXPECT_EQ(s.ginverse.dims.size(), 0);
  EXPECT_EQ(s.ginverse.source.len(), 0u);
  EXPECT_EQ(f.struc_group(1).nterm, 0);
}

TEST(FormulaReader, OwnFunctionNameFromQuotedSecondArgument) {
  struct Case { const char* call; const char* want; };
  const Case cases[] = {
      {R"(own(x, "myfun", 2))", "myfun"},
      {R"(own(x, "my fun"))", "my fun"},
      {R"(own(x, "myfun))", ""},     // one double quote only
      {R"(own(x, myfun))", ""},
      {R"(own(x))", ""},
      {R"(own(x, k="f"))", "f"},     // names of named arguments are dropped
      {"own", ""},
  };
  // The name is the text between the first two double quotes after the opening parenthesis, with
  // no other parsing. With fewer than two quotes it is empty.
  for (const auto& c : cases) EXPECT_EQ(formula_reader::own_function_name(c.call), c.want) << c.call;
}

TEST(FormulaReader, GroupModelsWithoutOwnModelKeepAllTerms) {
  // A random term with no variance entry is written with "svm" but no "sgvm".
  FormulaFixture fx;
  const formula& f = fx.read("{\"ycol\":[0],\"g\":{\"n_svm\":1,\"svm\":[{\"fun\":\"id\",\"call\":\"u\"}]," +
                             term_json("u", factor_json("u")) + "," + term_json("v", factor_json("v")) + "}}");
  ASSERT_EQ(f.ngroups, 1);
  const auto& g = f.struc_group(1);
  ASSERT_EQ(g.nterm, 2);
  EXPECT_EQ(g.terms(1).name.str(), "u");
  EXPECT_EQ(g.terms(2).name.str(), "v");
  EXPECT_EQ(g.svm(1).fun.trimmed(), "id");
  EXPECT_EQ(g.sgvm.fun.len(), 0u);
}

// Without n_svm, the reader uses b1 where the count should be. Only b2 is read as a term, c still
// becomes group 3, and no error is recorded.
TEST(FormulaReader, MissingNsvmShiftsTheGroupsFirstMember) {
  FormulaFixture fx;
  const std::string text = "{\"ycol\":[0]," + fixed_group("a") + ",\"b\":{" + term_json("b1", factor_json("u")) +
                           "," + term_json("b2", factor_json("v")) + "}," + fixed_group("c") + "}";
  const formula& f = fx.read(text);
  ASSERT_EQ(f.ngroups, 3);
  const auto& b = f.struc_group(2);
  EXPECT_EQ(b.name.str(), "b");
  EXPECT_EQ(b.n_svm, 0);
  ASSERT_EQ(b.nterm, 1);
  EXPECT_EQ(b.terms(1).name.str(), "b2");
  EXPECT_EQ(f.struc_group(3).terms(1).name.str(), "c");
  EXPECT_EQ(fx.err.count, 0);
}

// The overlay count is the number after and(x, . With no count, or one that is not a number, it is
// 1. "band" does not match, because the name must begin with "and(".
TEST(FormulaReader, TermOverlayCountFromAndName) {
  struct Case { const char* name; double ntimes; };
  const Case cases[] = {
      {"and(x, 3)", 3.0}, {"and(x,2.5)", 2.5}, {"and(x, 0.2E1)", 2.0}, {"and(x)", 1.0},
      {"x", 0.0},         {"x:y", 0.0},        {"band(x, 3)", 0.0},
      // A count that is not a number overlays once, as and(x) does.
      {"and(x, y)", 1.0}, {"and(x, )", 1.0},
  };
  for (const auto& c : cases) {
    FormulaFixture fx;
    // The term name under test carries the construct. Its single factor is always x.
    const formula& f = fx.read("{\"ycol\":[0],\"g\":{\"n_svm\":0," + term_json(c.name, factor_json("x")) + "}}");
    ASSERT_EQ(f.ngroups, 1) << c.name;
    EXPECT_EQ(f.struc_group(1).terms(1).construct.and_spec.ntimes, c.ntimes) << c.name;
  }
}

// The JSON claims nfac 7, but three factor members are present, so nfac becomes 3.
TEST(FormulaReader, TermFactorCountFromMembersNotFromNfac) {
  FormulaFixture fx;
  const std::string term = "\"a:b:c\":{\"nfac\":7,\"tlev\":24," + factor_json("a") + "," + factor_json("b") + "," +
                           factor_json("c", ",\"edta_pos\":4") + "}";
  const formula& f = fx.read("{\"ycol\":[0],\"g\":{\"n_svm\":0," + term + "}}");
  const auto& t = f.struc_group(1).terms(1);
  EXPECT_EQ(t.nfac, 3);
  EXPECT_EQ(t.tlev, 24);
  ASSERT_EQ(t.fac.size(), 3);
  EXPECT_EQ(t.fac(2).name.str(), "b");
  // edta_pos may be left out: 0, and the members after it are still read.
  EXPECT_EQ(t.fac(1).edta_pos, 0);
  EXPECT_EQ(t.fac(3).edta_pos, 4);
  EXPECT_EQ(t.fac(1).dlev, 3);
}

// A factor with the given constructor, call, flev and avec, read through a whole formula text.
class_factor::factor read_one_factor(const std::string& constructor, const std::string& call, int flev,
                                     const std::string& avec, class_mbf::mbf_s* mbf = nullptr) {
  // The fixture is local, so the factor is returned by value. The copy is made before the
  // fixture's destructor frees the record.
  FormulaFixture fx;
  const std::string text = "{\"ycol\":[0],\"g\":{\"n_svm\":0,\"t\":{\"nfac\":1,\"tlev\":1,\"f\":{\"varsname\":\"f\","
                           "\"basename\":\"x\",\"call\":\"" + call + "\",\"constructor\":\"" + constructor +
                           "\",\"var_model\":\"id\",\"flev\":" + std::to_string(flev) +
                           ",\"dlev\":4,\"dcol\":1,\"avec\":" + avec + ",\"uid\":0}}}}";
  // A caller's mbf table replaces the fixture's empty one, so mbf constructors can be resolved
  // against it.
  fresh_formula(*fx.f, text.data(), mbf != nullptr ? *mbf : *fx.mbf, static_cast<int32_t>(text.size()));
  return fx.f->struc_group(1).terms(1).fac(1);
}

// An at() factor collapses to a single level. flev and nlev become 1, while saved_flev keeps the 4
// given in the JSON.
TEST(FormulaReader, AtFactorSelectsItsLevel) {
  struct Case { const char* avec; const char* level; };
  // The level keeps the padded length of avec; an at() without arguments selects nothing.
  const Case cases[] = {{R"(["2"])", "2"}, {R"(["2","10"])", "2 "}, {"[]", ""}};
  for (const auto& c : cases) {
    const auto x = read_one_factor("at", "at(x, 2)", 4, c.avec);
    EXPECT_EQ(x.construct.at_spec.level.str(), c.level) << c.avec;
    EXPECT_EQ(x.construct.at_spec.saved_flev, 4) << c.avec;
    EXPECT_EQ(x.flev, 1) << c.avec;
    EXPECT_EQ(x.nlev, 1) << c.avec;
  }
  // Other constructors leave the level alone and nlev follows flev.
  const auto plain = read_one_factor("id", "x", 4, R"(["2"])");
  EXPECT_EQ(plain.construct.at_spec.level.len(), 0u);
  EXPECT_EQ(plain.flev, 4);
  EXPECT_EQ(plain.nlev, 4);
  // The comparison is exact: "At" is no at().
  EXPECT_EQ(read_one_factor("At", "x", 4, R"(["2"])").flev, 4);
}

// The degree is the second argument of the call, and later arguments are ignored. With no second
// argument the degree is 1. The same 1 is used when the argument is not an integer or lies outside
// int32, as 99999999999 does.
TEST(FormulaReader, PolynomialDegreeFromCall) {
  struct Case { const char* constructor; const char* call; int degree; };
  const Case cases[] = {
      {"pol", "pol(x)", 1},     {"pol", "pol(x, 2)", 2}, {"pol", "pol(x, 2, 5)", 2}, {"leg", "leg(x, 3)", 3},
      {"leg", "leg(x)", 1},     {"pol", "pol(x, -1)", -1},
      // A degree that is not an integer gives the default degree.
      {"pol", "pol(x, a)", 1}, {"pol", "pol(x, 2.5)", 1}, {"pol", "pol(x, 99999999999)", 1},
  };
  for (const auto& c : cases) {
    const auto x = read_one_factor(c.constructor, c.call, 5, "[]");
    // pol and leg keep their degree in separate specs, so the constructor decides which one to
    // check.
    const auto& spec = std::string(c.constructor) == "pol" ? x.construct.pol_spec.degree : x.construct.leg_spec.degree;
    EXPECT_EQ(spec, c.degree) << c.call;
  }
}

// Each avec text gives its leading integer, with blanks skipped and the rest ignored, so " 2 x"
// gives 2. Text with no leading integer gives 0. An empty avec still leaves codes allocated, with
// size zero.
TEST(FormulaReader, ContrastCodesFromAvec) {
  struct Case { const char* avec; std::vector<int32_t> codes; };
  const Case cases[] = {
      {R"(["1","-1","0"])", {1, -1, 0}},
      {"[]", {}},
      {R"([" 2 x","3,4"])", {2, 3}},   // the first value of each text
      {R"(["a","7"])", {0, 7}},        // not a number: 0
  };
  for (const auto& c : cases) {
    const auto x = read_one_factor("C", "C(x, c)", 3, c.avec);
    const auto& codes = x.construct.contrast_spec.codes;
    ASSERT_TRUE(codes.allocated()) << c.avec;
    ASSERT_EQ(codes.size(), static_cast<int64_t>(c.codes.size())) << c.avec;
    for (std::size_t j = 0; j < c.codes.size(); ++j) EXPECT_EQ(codes(j + 1), c.codes[j]) << c.avec;
  }
}

// mbf_index is the 1-based position of the factor's call among file_names. Here "mtab2" is 2, and
// a name not in the list is 0.
TEST(FormulaReader, MbfFactorFindsItsTable) {
  error_handler_type::error_handler err;
  class_mbf::mbf_s* mbf = nullptr;
  class_mbf::allocate_mbf_s_type(err, mbf);
  ASSERT_NE(mbf, nullptr);
  mbf->n_files = 2;
  lumexa::assign_text_vector(mbf->file_names, {"m1", "mtab2"});
  EXPECT_EQ(read_one_factor("mbf", "mtab2", 3, "[]", mbf).construct.mbf_spec.mbf_index, 2);
  EXPECT_EQ(read_one_factor("mbf", "other", 3, "[]", mbf).construct.mbf_spec.mbf_index, 0);
  class_mbf::deallocate_mbf_s_type(*mbf);
  delete mbf;
}

// The second read leaves one group and one response. struc_group shrinks to size 1 instead of
// keeping kRandom's group behind it.
TEST(FormulaReader, RereadingReplacesGroups) {
  FormulaFixture fx;
  fx.read(kRandom);
  const formula& f = fx.read("{\"ycol\":[1]," + fixed_group("a") + "}");
  ASSERT_EQ(f.ngroups, 1);
  EXPECT_EQ(f.struc_group.size(), 1);
  EXPECT_EQ(f.struc_group(1).name.str(), "a");
  EXPECT_EQ(f.struc_group(1).n_svm, 0);
  EXPECT_EQ(f.nresp, 1);
}

// json_debug_what is global state, so it is saved and put back after the loop. Only masks with the
// bit for 2 set, 2 and 63, echo the JSON.
TEST(FormulaReader, EchoesOnlyWithItsBit) {
  const int32_t saved = f_external_interface::json_debug_what;
  for (int32_t mask : {0, 1, 2, 63}) {
    f_external_interface::json_debug_what = mask;
    lumexa::DiagnosticCapture cap;
    FormulaFixture fx;
    fx.read(R"({"ycol":[-1]})");
    const bool echoed = (mask & 2) != 0;
    // rfind with position 0 tests for a prefix. The echo re-indents the input with two spaces
    // after a " From FRESH_FORM" header.
    EXPECT_EQ(cap.text().rfind(" From FRESH_FORM\n{\n  \"ycol\": [\n    -1\n  ]\n}\n\n", 0) == 0, echoed) << mask;
    if (!echoed) {
      // With the bit clear, nothing at all is written.
      EXPECT_EQ(cap.text(), "") << mask;
    }
  }
  f_external_interface::json_debug_what = saved;
}

// ---- lookups --------------------------------------------------------------------------------

class_strucgroup::struc_group group_with(std::initializer_list<std::pair<const char*, const char*>> models) {
  class_strucgroup::struc_group g;
  class_strucgroup::allocate_struc_group_type(g);
  g.svm.allocate(1, static_cast<int64_t>(models.size()));
  int64_t i = 0;
  for (const auto& [fun, call] : models) {
    auto& s = g.svm(++i);
    v_model::allocate_special_type(s);
    s.fun = lumexa::FText::of(fun);
    s.call = lumexa::FText::of(call);
  }
  g.n_svm = static_cast<int32_t>(models.size());
  return g;
}

// A group with no models counts as id. With an index, only that model is judged, and indexes 0 and
// 3, outside 1..2, give true. The test shows that fun must match exactly, so "ID" does not count.
TEST(StrucGroupLookups, IsId) {
  const auto none = group_with({});
  EXPECT_TRUE(class_strucgroup::is_id(none));
  const auto g = group_with({{"idv", ""}, {"us", ""}});
  EXPECT_FALSE(class_strucgroup::is_id(g));
  EXPECT_TRUE(class_strucgroup::is_id(g, 1));
  EXPECT_FALSE(class_strucgroup::is_id(g, 2));
  EXPECT_TRUE(class_strucgroup::is_id(g, 0));
  EXPECT_TRUE(class_strucgroup::is_id(g, 3));
  EXPECT_TRUE(class_strucgroup::is_id(group_with({{"id", ""}, {"spl", ""}, {"lin", ""}, {"pow", ""}, {"ma", ""},
                                                  {"at", ""}})));
  EXPECT_FALSE(class_strucgroup::is_id(group_with({{"ID", ""}})));
}

// The cases give 1-based model positions: fun "idv" counts whatever the call, and fun "id" with
// call "idv(x)" counts. Fun "us" does not count even with an "idv" call. When nothing matches, the
// result is 0.
TEST(StrucGroupLookups, WhichIdv) {
  EXPECT_EQ(class_strucgroup::which_idv(group_with({{"us", "idv(x)"}, {"idv", "y"}})), 2);
  EXPECT_EQ(class_strucgroup::which_idv(group_with({{"us", "idv("}, {"id", "idv(x)"}})), 2);
  EXPECT_EQ(class_strucgroup::which_idv(group_with({{"us", "idv("}})), 0);
  EXPECT_EQ(class_strucgroup::which_idv(group_with({})), 0);
}

// Group names are searched first, so "y" finds group 2 and not group 1, which holds term "y". A
// term name is searched only when the third argument is true. Trailing blanks are ignored, and
// matching is case-sensitive.
TEST(FormulaLookups, WhichStrucgroupPrefersGroupNames) {
  FormulaFixture fx;
  // Group "x" holds term "y"; group "y" holds term "x"; group "z" holds term "w".
  const std::string text = "{\"ycol\":[0],\"x\":{\"n_svm\":0," + term_json("y", factor_json("a")) + "},\"y\":{"
                           "\"n_svm\":0," + term_json("x", factor_json("b")) + "},\"z\":{\"n_svm\":0," +
                           term_json("w", factor_json("c")) + "}}";
  const formula& f = fx.read(text);
  EXPECT_EQ(class_formula::which_strucgroup(f, "y"), 2);
  EXPECT_EQ(class_formula::which_strucgroup(f, "y", true), 2);
  EXPECT_EQ(class_formula::which_strucgroup(f, "w"), 0);
  EXPECT_EQ(class_formula::which_strucgroup(f, "w", false), 0);
  EXPECT_EQ(class_formula::which_strucgroup(f, "w  ", true), 3);
  EXPECT_EQ(class_formula::which_strucgroup(f, "W", true), 0);
}

TEST(FormulaLookups, FirstFactor) {
  FormulaFixture fx;
  const std::string text = "{\"ycol\":[0],\"g1\":{\"n_svm\":0,\"t\":{\"nfac\":2,\"tlev\":1," + factor_json("a") + "," +
                           factor_json("spl(y, 7)") + "}},\"g2\":{\"n_svm\":0,\"u\":{\"nfac\":2,\"tlev\":1," +
                           factor_json("b") + "," + factor_json("spl(x, 4)") + "}}}";
  const formula& f = fx.read(text);
  // nparts says how many leading parts of a call must match. With 2, the function and first
  // argument are compared; with 3, the second argument too; with 1 or none, whole names are
  // compared with trailing blanks trimmed.
  struct Case { const char* name; std::optional<int32_t> nparts; int g, t, x; };
  const Case cases[] = {
      {"spl(x, 7)", 2, 2, 1, 2},  // function and first argument agree
      {"spl(y, 1)", 2, 1, 1, 2},
      {"spl(x, 7)", 3, 0, 0, 0},  // the second argument differs; no fallback to whole names
      {"b", 1, 2, 1, 1},          // no call: whole names compared
      {"b  ", std::nullopt, 2, 1, 1},
      {"spl(x, 4)", std::nullopt, 2, 1, 2},
      {"c", std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The shared context's error handler is cleared before each case, so the count checked below
    // belongs to that case alone.
    error_handler_type::reset(lumexa_test::context().einfo, true);
    lumexa_test::context().einfo = error_handler_type::error_handler();
    int32_t g = -1, t = -1, x = -1;
    class_formula::first_factor(lumexa_test::context().einfo, f, c.name, g, t, x, c.nparts);
    EXPECT_EQ(g, c.g) << c.name;
    EXPECT_EQ(t, c.t) << c.name;
    EXPECT_EQ(x, c.x) << c.name;
    // A failed search sets all three outputs to 0. It records one error of type 999 from
    // first_factor, with the trimmed name in the message.
    if (c.g == 0) {
      ASSERT_EQ(lumexa_test::context().einfo.count, 1) << c.name;
      EXPECT_EQ(lumexa_test::context().einfo.text(1),
                "Unable to find factor " + std::string(lumexa::trim_right(c.name)));
      EXPECT_EQ(lumexa_test::context().einfo.type(1), 999);
      EXPECT_EQ(lumexa_test::context().einfo.routine(1), "first_factor");
    } else {
      EXPECT_EQ(lumexa_test::context().einfo.count, 0) << c.name;
    }
  }
  // The shared handler is left empty, so later tests start with no errors.
  lumexa_test::context().einfo = error_handler_type::error_handler();
}

// ---- prints and lifecycle -------------------------------------------------------------------

TEST(FormulaPrint, ShowsGroupsTermsAndOverlayOnlyWhenSet) {
  FormulaFixture fx;
  const std::string text = "{\"ycol\":[0],\"g\":{\"n_svm\":0," + term_json("x", factor_json("x")) + "," +
                           term_json("and(z, 2)", factor_json("z")) + "}}";
  const formula& f = fx.read(text);
  lumexa::DiagnosticCapture cap;
  class_formula::formula_print(f);
  const std::string out = cap.text();
  EXPECT_EQ(out.rfind("TYPE(FORMULA) ...\n", 0), 0u) << out;
  EXPECT_NE(out.find("Number of response variates :"), std::string::npos);
  EXPECT_NE(out.find("   Structure group 1 ...\n"), std::string::npos);
  EXPECT_NE(out.find("      TYPE(TERM) ...\n      Term name       : x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("         fac(1) ...\n"), std::string::npos);
  EXPECT_NE(out.find("         levels in factor : 3\n"), std::string::npos);
  // Only the and() term has the overlay line.
  const auto first = out.find("Number of times overlays previous term");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("Number of times overlays previous term", first + 1), std::string::npos);
  // The count 2 from and(z, 2) prints in E format as 0.2000E+01.
  EXPECT_NE(out.find("Number of times overlays previous term : 0.2000E+01"), std::string::npos) << out;
  // The closing line "... TYPE(FORMULA)\n" is 18 characters long.
  EXPECT_EQ(out.substr(out.size() - 18), "... TYPE(FORMULA)\n");
}

TEST(FormulaPrint, GroupWithModelsNumbersThem) {
  FormulaFixture fx;
  const formula& f = fx.read(kRandom);
  lumexa::DiagnosticCapture cap;
  class_strucgroup::struc_group_print(f.struc_group(1), "grp", 0);
  const std::string out = cap.text();
  EXPECT_EQ(out.rfind("grp ...\n", 0), 0u);
  // Each model in svm is printed under its 1-based number.
  EXPECT_NE(out.find("Variance model  : 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Variance model  : 2\n"), std::string::npos);
  EXPECT_NE(out.find("Number of terms in structure group : 3\n"), std::string::npos);
  EXPECT_NE(out.find("ginverse ..."), std::string::npos);
}

TEST(FormulaRecord, AllocateFillPrintFreeAgain) {
  // A second round checks that a record can be allocated again after being freed.
  for (int round = 0; round < 2; ++round) {
    error_handler_type::error_handler err;
    formula* f = nullptr;
    class_formula::allocate_formula_type(err, f);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(err.count, 0);
    EXPECT_TRUE(f->ycol.allocated());
    EXPECT_EQ(f->struc_group.size(), 0);
    // This mbf is a plain stack object, not one built by allocate_mbf_s_type.
    class_mbf::mbf_s mbf;
    fresh_formula(*f, kRandom.data(), mbf, static_cast<int32_t>(kRandom.size()));
    {
      lumexa::DiagnosticCapture cap;
      class_formula::formula_print(*f);
      EXPECT_FALSE(cap.text().empty());
    }
    class_formula::deallocate_formula_type(*f);
    // After the first call struc_group is no longer allocated. That lets the second call run
    // without error.
    class_formula::deallocate_formula_type(*f);  // harmless twice
    EXPECT_FALSE(f->struc_group.allocated());
    delete f;
  }
  // A group without models or terms frees only what exists.
  class_strucgroup::struc_group g;
  // Freeing a group that was never allocated must work, and so must freeing it after
  // allocate_struc_group_type.
  class_strucgroup::deallocate_struc_group_type(g);
  class_strucgroup::allocate_struc_group_type(g);
  class_strucgroup::deallocate_struc_group_type(g);
  EXPECT_FALSE(g.terms.allocated());
}

TEST(FormulaReader, LeadingNumbers) {
  // leading_real skips leading blanks and reads only the first number, ignoring what follows.
  EXPECT_EQ(formula_reader::leading_real("  2 3"), 2.0);
  EXPECT_EQ(formula_reader::leading_real("0.2E1"), 2.0);
  // A Fortran-style d exponent works like e, so "1d1" reads as 10.
  EXPECT_EQ(formula_reader::leading_real("1d1/"), 10.0);
  EXPECT_EQ(formula_reader::leading_real("-2."), -2.0);
  EXPECT_FALSE(formula_reader::leading_real(""));
  // NaN, a value too large for a double, and hex text give no result.
  EXPECT_FALSE(formula_reader::leading_real("nan"));
  EXPECT_FALSE(formula_reader::leading_real("1e999"));
  EXPECT_FALSE(formula_reader::leading_real("0x10"));
  // The int32 minimum reads exactly, while one past the maximum gives no result.
  EXPECT_EQ(formula_reader::leading_integer("-2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(formula_reader::leading_integer("2147483648"));
  // An explicit plus sign is accepted, and reading stops at the comma.
  EXPECT_EQ(formula_reader::leading_integer("+7,8"), 7);
  EXPECT_FALSE(formula_reader::leading_integer("-"));
}

}  // namespace
