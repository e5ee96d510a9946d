// The model record, the prediction record and the model reader fed the JSON that the interface
// layer writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_model.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/prediction_record.h"

namespace {

using class_model::model;

// Allocates a record through the out-parameter on construction, then frees its arrays and deletes
// it on destruction; tests that free it themselves rely on a repeated free being harmless.
struct ModelFixture {
  error_handler_type::error_handler err;
  model* m = nullptr;

  ModelFixture() { class_model::allocate_model_type(err, m); }
  ~ModelFixture() {
    if (m != nullptr) class_model::deallocate_model_type(*m);
    delete m;
  }
  model& read(const std::string& text) {
    // Each read goes into the same record, so successive calls within one test build on earlier
    // ones.
    fresh_model(*m, text.data(), static_cast<int32_t>(text.size()));
    return *m;
  }
};

// Keeps each entry with its padding, so expected lists spell out the blanks the reader adds.
std::vector<std::string> texts(const lumexa::TextArray1& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.emplace_back(t.str());
  return out;
}
std::vector<double> values(const lumexa::OwnedArray1<double>& v) { return {v.begin(), v.end()}; }

using Texts = std::vector<std::string>;
using Values = std::vector<double>;

// What the interface layer writes for a fit without a prediction specification.
const std::string kNoPrediction =
    R"j({"mvar_method":"","thr_levels":0,"wt_col":"w","offset_col":"","vcc":{"rownames":["a","bb"],)j"
    R"j("colnames":["vcc"],"values":[1,0]},"vcm":{"rownames":[],"colnames":[],"values":[]},)j"
    R"j("predict":{"classify":""}})j";

// Sets many prediction keys, with name lists of unequal length so padding shows, and a third
// "present" list that the reader drops.
const std::string kPrediction =
    R"j({"wt_col":"","predict":{"classify":["Site","trait"],"levels":{"A":[1,2],"Bcd":[3]},)j"
    R"j("present":[["a","bcd"],["e"],["f"]],"prwts":[0.5,0.5],"ignore":["z"],"use":["u1","u2"],)j"
    R"j("except":[],"only":["o"],"associate":[["p","q"]],"average":{"Variety":[1,3],"Site":[]},)j"
    R"j("design_points":{"x":{"values":[1,2,3,4,5,6],"dim":2},"yy":{"values":[7],"dim":1}},)j"
    R"j("vcov":1,"sed":0,"parallel":3,"aliased":true,"direct":2}})j";

// Empty, non-JSON or non-object text leaves the record as it was: thr_levels preset to 3 survives
// and no tables appear.
TEST(ModelReader, EmptyTextChangesNothing) {
  for (const char* text : {"{}", "", "not json", "[1,2]"}) {
    ModelFixture fx;
    fx.m->thr_levels = 3;
    const model& m = fx.read(text);
    EXPECT_EQ(m.n_prd, 0) << text;
    EXPECT_EQ(m.prd.size(), 0) << text;
    EXPECT_EQ(m.last.size(), 0) << text;
    EXPECT_EQ(m.thr_levels, 3) << text;
  }
}

// Row names are padded to the longest, so "a" beside "bb" becomes "a "; an empty offset column
// reads as zero length.
TEST(ModelReader, InputsWithoutPrediction) {
  ModelFixture fx;
  const model& m = fx.read(kNoPrediction);
  EXPECT_EQ(m.wt_col.str(), "w");
  EXPECT_EQ(m.offset_col.len(), 0u);
  EXPECT_EQ(texts(m.vcc.rownames), (Texts{"a ", "bb"}));
  EXPECT_EQ(texts(m.vcc.colnames), (Texts{"vcc"}));
  EXPECT_EQ(values(m.vcc.vcmat), (Values{1, 0}));
  EXPECT_EQ(m.vcm.rownames.size(), 0);
  // A classify that is no list of names: one empty table, not in use.
  EXPECT_EQ(m.n_prd, 0);
  ASSERT_EQ(m.prd.size(), 1);
  EXPECT_EQ(m.prd(1).classify.size(), 0);
}

// An empty classify list ends the reading of the prediction block, so levels, vcov and direct stay
// at their defaults even though they are given.
TEST(ModelReader, EmptyClassifyStopsReadingThePrediction) {
  ModelFixture fx;
  const model& m = fx.read(R"j({"predict":{"classify":[],"levels":{"A":[1]},"vcov":1,"direct":4}})j");
  EXPECT_EQ(m.n_prd, 0);
  ASSERT_EQ(m.prd.size(), 1);
  const auto& p = m.prd(1);
  EXPECT_EQ(p.lvec_names.size(), 0);
  EXPECT_EQ(p.levels.elements.size(), 0);
  EXPECT_FALSE(p.vcov_flag);
  EXPECT_EQ(p.direct, 0);
}

// Names in each list are padded to that list's longest, so "Site" grows to 5 beside "trait" and to
// 7 beside "Variety". Numeric flags become true from 1 upward, so sed 0 is false and parallel 3 is
// true; direct keeps its number, and npvals, a result, stays 0.
TEST(ModelReader, PredictionRequest) {
  ModelFixture fx;
  const model& m = fx.read(kPrediction);
  ASSERT_EQ(m.n_prd, 1);
  ASSERT_EQ(m.prd.size(), 1);
  const auto& p = m.prd(1);
  EXPECT_EQ(texts(p.classify), (Texts{"Site ", "trait"}));
  EXPECT_EQ(texts(p.lvec_names), (Texts{"A  ", "Bcd"}));
  ASSERT_EQ(p.levels.elements.size(), 2);
  EXPECT_EQ(values(p.levels.elements(1).vec), (Values{1, 2}));
  EXPECT_EQ(values(p.levels.elements(2).vec), (Values{3}));
  // Only the first two lists of "present" are read.
  EXPECT_EQ(texts(p.present), (Texts{"a  ", "bcd"}));
  EXPECT_EQ(texts(p.presen2), (Texts{"e"}));
  EXPECT_EQ(values(p.prwts), (Values{0.5, 0.5}));
  EXPECT_EQ(texts(p.ignore), (Texts{"z"}));
  EXPECT_EQ(texts(p.use), (Texts{"u1", "u2"}));
  EXPECT_EQ(p.except.size(), 0);
  EXPECT_EQ(texts(p.only), (Texts{"o"}));
  EXPECT_EQ(texts(p.associate), (Texts{"p", "q"}));
  EXPECT_EQ(p.associat2.size(), 0);
  EXPECT_EQ(texts(p.average), (Texts{"Variety", "Site   "}));
  ASSERT_EQ(p.av_vals.elements.size(), 2);
  EXPECT_EQ(values(p.av_vals.elements(1).vec), (Values{1, 3}));
  EXPECT_EQ(p.av_vals.elements(2).vec.size(), 0);
  EXPECT_EQ(texts(p.design_pt_labs), (Texts{"x ", "yy"}));
  ASSERT_EQ(p.design_pt_dim.size(), 2);
  EXPECT_EQ(p.design_pt_dim(1), 2);
  EXPECT_EQ(p.design_pt_dim(2), 1);
  EXPECT_EQ(values(p.design_points.elements(1).vec), (Values{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(p.vcov_flag);
  EXPECT_FALSE(p.sed_flag);
  EXPECT_TRUE(p.parallel);
  EXPECT_TRUE(p.aliased);
  EXPECT_EQ(p.direct, 2);
  EXPECT_EQ(p.npvals, 0);
}

// A flag is true only for a number of at least 1 or JSON true; 0.5, negatives, false and the
// quoted string "1" all give false.
TEST(ModelReader, RequestFlagsNeedOneOrMore) {
  struct Case { const char* value; bool flag; };
  const Case cases[] = {{"0", false}, {"-1", false}, {"0.5", false}, {"1", true}, {"3", true},
                        {"true", true}, {"false", false}, {"\"1\"", false}};
  for (const auto& c : cases) {
    ModelFixture fx;
    const model& m = fx.read(std::string(R"j({"predict":{"classify":["a"],"vcov":)j") + c.value + "}}");
    EXPECT_EQ(m.prd(1).vcov_flag, c.flag) << c.value;
  }
}

// Names longer than 1024 characters are cut to 1024, and shorter names in the same list are padded
// to that width, hence the trim on "b".
TEST(ModelReader, NamesAreCutTo1024Characters) {
  const std::string long_name(1030, 'n');
  ModelFixture fx;
  const model& m = fx.read(R"j({"predict":{"classify":["a"],"levels":{")j" + long_name + R"j(":[1],"b":[2]}}})j");
  const auto& names = m.prd(1).lvec_names;
  ASSERT_EQ(names.size(), 2);
  EXPECT_EQ(names(1).len(), 1024u);
  EXPECT_EQ(names(1).str(), long_name.substr(0, 1024));
  EXPECT_EQ(names(2).trimmed(), "b");
}

// Unknown keys are skipped; each lterm member becomes one last entry in text order, with its value
// as the count, so 4.0 reads as 4.
TEST(ModelReader, LastTermsAndOtherMembers) {
  ModelFixture fx;
  const model& m = fx.read(R"j({"unknown":[1,2],"lterm":{"x":3,"yy":4.0},"thr_levels":2,"mvar_method":"gibbs"})j");
  ASSERT_EQ(m.last.size(), 2);
  EXPECT_EQ(m.last(1).term.str(), "x");
  EXPECT_EQ(m.last(1).n, 3);
  EXPECT_EQ(m.last(2).term.str(), "yy");
  EXPECT_EQ(m.last(2).n, 4);
  EXPECT_EQ(m.thr_levels, 2);
  EXPECT_EQ(m.mvar_method.str(), "gibbs");
}

// Only keys that are present replace earlier values. Without "predict" the table stays, an empty
// lterm empties last, a new predict rebuilds the table from scratch, and wt_col from the previous
// read survives.
TEST(ModelReader, SecondReadingReplacesOnlyWhatItHolds) {
  ModelFixture fx;
  fx.read(kPrediction);
  fx.read(R"j({"lterm":{"a":1,"b":2,"c":3},"wt_col":"w"})j");
  model& m = *fx.m;
  EXPECT_EQ(m.last.size(), 3);
  EXPECT_EQ(m.n_prd, 1);  // no "predict": the table stays
  EXPECT_EQ(m.prd(1).classify.size(), 2);
  fx.read(R"j({"lterm":{},"predict":{"classify":["x"]}})j");
  EXPECT_EQ(m.last.size(), 0);
  ASSERT_EQ(m.prd.size(), 1);
  EXPECT_EQ(texts(m.prd(1).classify), (Texts{"x"}));
  EXPECT_EQ(m.prd(1).lvec_names.size(), 0);
  EXPECT_EQ(m.wt_col.str(), "w");
}

// Echo follows the bit of value 1 alone, so 62, which sets other bits, prints nothing. The mask is
// global and is restored after the loop.
TEST(ModelReader, EchoesOnlyWithItsBit) {
  const int32_t saved = f_external_interface::json_debug_what;
  for (int32_t mask : {0, 1, 62}) {
    f_external_interface::json_debug_what = mask;
    lumexa::DiagnosticCapture cap;
    ModelFixture fx;
    fx.read(R"j({"thr_levels":1})j");
    if (mask & 1) {
      EXPECT_EQ(cap.text(), " From FRESH_MODEL\n{\n  \"thr_levels\": 1\n}\n\n");
    } else {
      EXPECT_EQ(cap.text(), "") << mask;
    }
  }
  f_external_interface::json_debug_what = saved;
}

// ---- prediction record ----------------------------------------------------------------------

TEST(PredictionRecord, WhichLvec) {
  // Lookup returns the 1-based position, or 0 when the name is absent or the names were never
  // allocated; trailing blanks in the query are ignored and case matters.
  predictions::predict p;
  predictions::allocate_predict_type(p);
  EXPECT_EQ(predictions::which_lvec(p, "A"), 0);
  lumexa::assign_text_vector(p.lvec_names, {"A", "B"});
  EXPECT_EQ(predictions::which_lvec(p, "B"), 2);
  EXPECT_EQ(predictions::which_lvec(p, "B   "), 2);
  EXPECT_EQ(predictions::which_lvec(p, "b"), 0);
  EXPECT_EQ(predictions::which_lvec(predictions::predict(), "A"), 0);  // never allocated
}

// An unallocated array prints as None on one line, indented three blanks at level 1. Otherwise
// each element gets a numbered line: an allocated empty vector prints None and an unallocated one
// Not allocated. Trailing blanks of the label are dropped.
TEST(PredictionRecord, RarrPrint) {
  predictions::rarr r;
  {
    lumexa::DiagnosticCapture cap;
    predictions::rarr_print(r, "levels", 1);
    EXPECT_EQ(cap.text(), "   levels : None\n");
  }
  predictions::allocate_rarr_type(r);
  r.elements.allocate(1, 3);
  predictions::allocate_rvec_type(r.elements(1));
  r.elements(1).vec.allocate(1, 2);
  r.elements(1).vec(1) = 1.5;
  r.elements(1).vec(2) = -2.0;
  predictions::allocate_rvec_type(r.elements(2));
  lumexa::DiagnosticCapture cap;
  predictions::rarr_print(r, "av_vals  ", 0);
  EXPECT_EQ(cap.text(), "av_vals :\n1:  0.1500E+01 -0.2000E+01\n2: None\n3: Not allocated\n");
  predictions::deallocate_rarr_type(r);
  EXPECT_FALSE(r.elements.allocated());
}

// allocate_predict_type empties every array checked here and leaves prdvals allocated with size 0.
// It clears the heading but keeps the counts and request flags read earlier.
TEST(PredictionRecord, AllocateEmptiesArraysButKeepsScalars) {
  ModelFixture fx;
  model& m = fx.read(kPrediction);
  auto& p = m.prd(1);
  p.npvals = 4;
  p.npcols = 3;
  p.ndpcount = 2;
  p.prdvals.allocate(4, 3, 1.0);
  p.heading = lumexa::FText::of("Predicted values");
  predictions::allocate_predict_type(p);
  EXPECT_EQ(p.classify.size(), 0);
  EXPECT_EQ(p.lvec_names.size(), 0);
  EXPECT_EQ(p.levels.elements.size(), 0);
  EXPECT_EQ(p.prwts.size(), 0);
  EXPECT_EQ(p.design_points.elements.size(), 0);
  EXPECT_EQ(p.design_pt_dim.size(), 0);
  EXPECT_TRUE(p.prdvals.allocated());
  EXPECT_EQ(p.prdvals.size(), 0);
  EXPECT_EQ(p.heading.len(), 0u);
  EXPECT_EQ(p.npvals, 4);
  EXPECT_EQ(p.npcols, 3);
  EXPECT_EQ(p.ndpcount, 2);
  EXPECT_EQ(p.direct, 2);
  EXPECT_TRUE(p.vcov_flag);
  EXPECT_FALSE(p.sed_flag);
  EXPECT_TRUE(p.parallel);
  EXPECT_TRUE(p.aliased);
}

// By default only the request is printed, with flags as T or F and reals in E format. Passing true
// adds results such as npvals, and a label and level replace the TYPE(PREDICT) heading and indent
// every line.
TEST(PredictionRecord, PrintShowsResultsOnlyWhenAsked) {
  ModelFixture fx;
  const auto& p = fx.read(kPrediction).prd(1);
  lumexa::DiagnosticCapture cap;
  predictions::predict_print(p);
  const std::string request = cap.text();
  EXPECT_EQ(request.rfind("TYPE(PREDICT) ...\nclassify        : Site trait\nlvec_names      : A Bcd\n"
                          "   levels :\n   1:  0.1000E+01  0.2000E+01\n   2:  0.3000E+01\n",
                          0),
            0u)
      << request;
  EXPECT_NE(request.find("vcov_flag       : T\nsed_flag        : F\n"), std::string::npos);
  EXPECT_NE(request.find("design_pt_dim   : 2 1\n"), std::string::npos);
  EXPECT_EQ(request.find("npvals"), std::string::npos);
  cap.clear();
  predictions::predict_print(p, true, "tab", 1);
  const std::string all = cap.text();
  EXPECT_EQ(all.rfind("   tab ...\n", 0), 0u);
  EXPECT_NE(all.find("   npvals          : 0\n"), std::string::npos);
  EXPECT_NE(all.find("   pvdpoints       : None\n"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 11), "   ... tab\n");
}

// ---- model record ---------------------------------------------------------------------------

TEST(ModelRecord, NewRecordHasEmptyResults) {
  // A new record has its arrays allocated but empty, each printed as None, reports no error and
  // holds no prediction table.
  ModelFixture fx;
  ASSERT_NE(fx.m, nullptr);
  EXPECT_EQ(fx.err.count, 0);
  const model& m = *fx.m;
  EXPECT_TRUE(m.equations.allocated());
  EXPECT_TRUE(m.score.allocated());
  EXPECT_TRUE(m.vcc.rownames.allocated());
  EXPECT_EQ(m.prd.size(), 0);
  lumexa::DiagnosticCapture cap;
  class_model::model_print(m);
  const std::string out = cap.text();
  EXPECT_EQ(out.rfind("TYPE(MODEL) ...\nWeight column   : \n", 0), 0u) << out;
  EXPECT_NE(out.find("   vcc ...\n   rownames not present : 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Number of predict tables : 0\n"), std::string::npos);
  EXPECT_EQ(out.find("prd("), std::string::npos);
  for (const char* label : {"equations       : None", "soln            : None", "ai              : None",
                            "trace           : None", "csparse_id      : None", "mkrfx           : None",
                            "vp_names        : None"})
    EXPECT_NE(out.find(label), std::string::npos) << label;
  EXPECT_EQ(out.substr(out.size() - 16), "... TYPE(MODEL)\n");
}

// With a label and level 1 the heading is indented three blanks and nested entries six; each last
// entry prints its count before its term.
TEST(ModelRecord, PrintNamesLastEntriesAndTablesInUse) {
  ModelFixture fx;
  model& m = fx.read(R"j({"lterm":{"a":1,"b":2,"c":3},"predict":{"classify":["x"]}})j");
  lumexa::DiagnosticCapture cap;
  class_model::model_print(m, "MRES", 1);
  std::string out = cap.text();
  EXPECT_EQ(out.rfind("   MRES ...\n", 0), 0u);
  EXPECT_NE(out.find("      last(1) ...\n      n               : 1\n      term            : a\n      ... last(1)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      last(3) ...\n"), std::string::npos);
  EXPECT_NE(out.find("      prd(1) ...\n      classify        : x\n"), std::string::npos) << out;
  // A table that exists but is not in use is not printed.
  m.n_prd = 0;
  cap.clear();
  class_model::model_print(m);
  EXPECT_EQ(cap.text().find("prd("), std::string::npos);
}

// allocate_vlast_type clears the term but keeps the count, as the printout confirms.
TEST(ModelRecord, VlastAllocateEmptiesTermKeepsCount) {
  class_model::vlast v;
  v.term = lumexa::FText::of("x");
  v.n = 5;
  class_model::allocate_vlast_type(v);
  EXPECT_EQ(v.term.len(), 0u);
  EXPECT_EQ(v.n, 5);
  lumexa::DiagnosticCapture cap;
  class_model::vlast_print(v);
  EXPECT_EQ(cap.text(), "TYPE(VLAST) ...\nn               : 5\nterm            : \n... TYPE(VLAST)\n");
}

// Two rounds check that allocating after a full free works; the record is freed twice here and
// once more by the fixture destructor.
TEST(ModelRecord, AllocateFillPrintFreeAgain) {
  for (int round = 0; round < 2; ++round) {
    ModelFixture fx;
    model& m = fx.read(kPrediction);
    m.soln.allocate(10, 1, 2.0);
    m.equations.allocate(3, 3, 1);
    lumexa::assign_text_vector(m.vp_names, {"a", "b"});
    {
      lumexa::DiagnosticCapture cap;
      class_model::model_print(m);
      EXPECT_NE(cap.text().find("prd(1)"), std::string::npos);
    }
    class_model::deallocate_model_type(m);
    class_model::deallocate_model_type(m);
    EXPECT_FALSE(m.prd.allocated());
    EXPECT_FALSE(m.soln.allocated());
  }
}

}  // namespace

// Negative thr_levels, down to the smallest 32-bit value, read as 0.
TEST(ModelReader, NegativeThresholdLevelsReadAsNone) {
  ModelFixture fx;
  EXPECT_EQ(fx.read(R"j({"thr_levels":-2147483648})j").thr_levels, 0);
  EXPECT_EQ(fx.read(R"j({"thr_levels":-3})j").thr_levels, 0);
}
