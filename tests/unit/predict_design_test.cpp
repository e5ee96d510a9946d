// Prediction design rows against the fit's own record design: the row of a cell is the design
// row a record with the cell's values would have, and a row averaged over a factor is the mean of
// those records' rows. The request's classification and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/prediction_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/additional_data.h"
#include "engine/setup/basis_setup.h"
#include "engine/setup/design_rows.h"
#include "engine/setup/glm_codes.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"
#include "design_work_fixture.h"
#include "setup_fixture.h"
#include "test_context.h"

namespace {

using namespace setup_test;

Fac factor(const std::string& name, int levels, int dcol) {
  Fac f;
  f.name = name;
  f.flev = levels;
  f.dlev = levels;
  f.dcol = dcol;
  return f;
}

// y ~ A + x + A:B over the six cells of A (3) x B (2), one record each, x = 0.75 throughout so
// that the data mean of x is the value of every record. B enters only through A:B.
struct Model {
  SetupFixture fx;
  inter_arrays::inter_s t;
  work_arrays::work_s w;
  lumexa::OwnedArray1<int32_t> devoff;
  std::vector<double> A = {1, 1, 2, 2, 3, 3}, B = {1, 2, 1, 2, 1, 2};

  static FixedFormula main_road() {
    FixedFormula f({1});
    f.term("A", {factor("A", 3, 2)});
    f.term("x", {factor("x", 1, 4)});
    f.interaction({factor("A", 3, 2), factor("B", 2, 3)});
    return f;
  }

  explicit Model(const FixedFormula& f = main_road()) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_data({{"y", {1, 2, 3, 4, 5, 6}}, {"A", A}, {"B", B}, {"x", std::vector<double>(6, 0.75)}});
    fx.set_fixed(f);
    class_data::data_sum(*fx.data);
    make_inter(fx.r, t);
    const int64_t lenx = 4000;
    EXPECT_EQ(lay_out_design_work(fx, t, w, devoff, lenx), 0);
    design_inputs in;
    in.entry_limit = lenx - w.kyxz;
    EXPECT_EQ(aidsgn(lumexa_test::context(), w, t, *fx.data, in), 0);
  }

  // Design row of record r without its response, as equation -> value.
  std::map<int32_t, double> record(int r) {
    const lumexa::IntView1 iw1 = work_arrays::lower_ints(w);
    const lumexa::IntView1 iwm = work_arrays::upper_ints(w);
    const auto ws = work_arrays::reals(w);
    const int64_t a = w.kyxz + iw1.get(w.key + r) + 1;
    const int64_t b = r < w.nrow_yxz ? w.kyxz + iw1.get(w.key + r + 1) : w.lyxz;
    std::map<int32_t, double> row;
    for (int64_t p = a + 1; p <= b; ++p) row[iwm.get(p)] += ws(p);
    return row;
  }

  predict_arrays::predict_s classify(const std::vector<std::string>& names) {
    predictions::predict p;
    predictions::allocate_predict_type(p);
    p.classify.allocate(1, static_cast<int64_t>(names.size()), lumexa::FText(8));
    for (std::size_t i = 0; i < names.size(); ++i) p.classify(static_cast<int64_t>(i) + 1) = lumexa::FText(8, names[i]);
    predict_arrays::predict_s ps;
    EXPECT_EQ(predict_arrays::prd_struc(lumexa_test::context(), ps, p, t, *fx.data), 0);
    EXPECT_EQ(predict_arrays::w6vprd(ps, t, *fx.data, &w), 0);
    return ps;
  }
};

std::map<int32_t, double> as_map(const predict_arrays::design_row& r) {
  std::map<int32_t, double> m;
  for (std::size_t i = 0; i < r.eq.size(); ++i) m[r.eq[i]] += r.val[i];
  return m;
}

void expect_rows_equal(const std::map<int32_t, double>& got, const std::map<int32_t, double>& want,
                       const std::string& what) {
  std::map<int32_t, double> all = want;
  for (const auto& [e, v] : got) all[e] += 0.0;
  for (const auto& [e, v] : all) {
    const double g = got.count(e) ? got.at(e) : 0.0, x = want.count(e) ? want.at(e) : 0.0;
    EXPECT_NEAR(g, x, 1e-14) << what << ", equation " << e;
  }
}

TEST(PredictDesign, CellRowsAreTheRecordRowsOfTheirCells) {
  Model m;
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  const auto ps = m.classify({"A", "B"});
  ASSERT_EQ(ps.ncells, 6);
  ASSERT_EQ(ps.rows.size(), 7u);  // six cells and the sum row
  // Cells run with B fastest, as the records do.
  std::map<int32_t, double> sum;
  for (int c = 1; c <= 6; ++c) {
    expect_rows_equal(as_map(ps.rows[static_cast<std::size_t>(c - 1)]), m.record(c), "cell " + std::to_string(c));
    for (const auto& [e, v] : m.record(c)) sum[e] += v;
  }
  expect_rows_equal(as_map(ps.rows[6]), sum, "sum row");
}

TEST(PredictDesign, AveragedRowsAreMeansOfRecordRows) {
  Model m;
  const auto ps = m.classify({"A"});
  ASSERT_EQ(ps.ncells, 3);
  for (int a = 1; a <= 3; ++a) {
    std::map<int32_t, double> mean;
    for (int r : {2 * a - 1, 2 * a})
      for (const auto& [e, v] : m.record(r)) mean[e] += 0.5 * v;
    expect_rows_equal(as_map(ps.rows[static_cast<std::size_t>(a - 1)]), mean, "A level " + std::to_string(a));
  }
  // B, averaged, goes to the heading's simple averaging set; x is at its mean.
  const auto b = std::find_if(ps.uname.begin(), ps.uname.end(), [](const auto& u) { return u.name == "B"; });
  ASSERT_NE(b, ps.uname.end());
  EXPECT_EQ(b->how, predict_arrays::role::averaged);
}

// at(A, 2):B, B's effect at the second level of A only: y ~ A + at(A, 2):B.
TEST(PredictDesign, AtTermRowsAreRecordRowsAndTheirMeans) {
  FixedFormula f({1});
  f.term("A", {factor("A", 3, 2)});
  Fac at2 = factor("at(A, 2)", 2, 2);
  at2.constructor = "at";
  at2.dlev = 3;
  at2.basename = at2.varsname = "A";
  at2.avec = {"2"};
  f.interaction({at2, factor("B", 2, 3)});
  Model m(f);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  const auto cells = m.classify({"A", "B"});
  ASSERT_EQ(cells.rows.size(), 7u);
  for (int c = 1; c <= 6; ++c)
    expect_rows_equal(as_map(cells.rows[static_cast<std::size_t>(c - 1)]), m.record(c), "cell " + std::to_string(c));
  // Averaged over A (B classified) or over B (A classified): the mean of the records' rows.
  const auto by_b = m.classify({"B"});
  const auto by_a = m.classify({"A"});
  for (int b = 1; b <= 2; ++b) {
    std::map<int32_t, double> mean;
    for (int r = b; r <= 6; r += 2)
      for (const auto& [e, v] : m.record(r)) mean[e] += v / 3.0;
    expect_rows_equal(as_map(by_b.rows[static_cast<std::size_t>(b - 1)]), mean, "B level " + std::to_string(b));
  }
  for (int a = 1; a <= 3; ++a) {
    std::map<int32_t, double> mean;
    for (int r : {2 * a - 1, 2 * a})
      for (const auto& [e, v] : m.record(r)) mean[e] += 0.5 * v;
    expect_rows_equal(as_map(by_a.rows[static_cast<std::size_t>(a - 1)]), mean, "A level " + std::to_string(a));
  }
}

// A model over a covariate x with tabulated bases (points 1, 2, 3, 4, 5, 6, 9): its records'
// design rows and prediction rows at given values of x.
struct BasisModel {
  SetupFixture fx;
  inter_arrays::inter_s t;
  work_arrays::work_s w;
  lumexa::OwnedArray1<int32_t> devoff;
  std::vector<double> x = {3, 1, 4, 1, 5, 9, 2, 6};

  explicit BasisModel(const FixedFormula& f, std::vector<double> xs = {}) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    if (!xs.empty()) x = std::move(xs);
    fx.set_data({{"y", {1, 2, 3, 4, 5, 6, 7, 8}}, {"x", x}, {"A", {1, 2, 1, 2, 1, 2, 1, 2}}});
    fx.set_options({{"nsppoints", 2}, {"knots", 0}, {"splstp", std::vector<double>(10, 0.0)}});
    fx.set_fixed(f);
    class_data::data_sum(*fx.data);
    make_inter(fx.r, t);
    const int64_t lenx = 6000;
    EXPECT_EQ(lay_out_design_work(fx, t, w, devoff, lenx), 0);
    design_inputs in;
    in.entry_limit = lenx - w.kyxz;
    EXPECT_EQ(aidsgn(lumexa_test::context(), w, t, *fx.data, in), 0);
  }
  std::map<int32_t, double> record(int r) {
    const lumexa::IntView1 iw1 = work_arrays::lower_ints(w);
    const lumexa::IntView1 iwm = work_arrays::upper_ints(w);
    const auto ws = work_arrays::reals(w);
    const int64_t a = w.kyxz + iw1.get(w.key + r) + 1;
    const int64_t b = r < w.nrow_yxz ? w.kyxz + iw1.get(w.key + r + 1) : w.lyxz;
    std::map<int32_t, double> row;
    for (int64_t p = a + 1; p <= b; ++p) row[iwm.get(p)] += ws(p);
    return row;
  }
  // Rows of the table classified by `name` at the given values; false when w6vprd refuses.
  bool predict(const std::string& name, const std::vector<double>& at, predict_arrays::predict_s& ps) {
    predictions::predict p;
    predictions::allocate_predict_type(p);
    p.classify.allocate(1, 1, lumexa::FText(8));
    p.classify(1) = lumexa::FText(8, name);
    if (!at.empty()) {
      p.lvec_names.allocate(1, 1, lumexa::FText(8));
      p.lvec_names(1) = lumexa::FText(8, "x");
      p.levels.elements.allocate(1, 1);
      predictions::allocate_rvec_type(p.levels.elements(1));
      p.levels.elements(1).vec.allocate(1, static_cast<int64_t>(at.size()), 0.0);
      for (std::size_t i = 0; i < at.size(); ++i) p.levels.elements(1).vec(static_cast<int64_t>(i) + 1) = at[i];
    }
    EXPECT_EQ(predict_arrays::prd_struc(lumexa_test::context(), ps, p, t, *fx.data), 0);
    return predict_arrays::w6vprd(ps, t, *fx.data, &w) == 0;
  }
};

Fac basis_factor(const std::string& call, int columns, const std::string& constructor) {
  Fac f = factor(call, columns, 2);
  f.constructor = constructor;
  f.basename = f.varsname = "x";
  return f;
}

std::map<int32_t, double> mean_of(const std::map<int32_t, double>& a, const std::map<int32_t, double>& b, double wa) {
  std::map<int32_t, double> m;
  for (const auto& [e, v] : a) m[e] += wa * v;
  for (const auto& [e, v] : b) m[e] += (1.0 - wa) * v;
  return m;
}

TEST(PredictDesign, SplineRowsInterpolateBetweenTabulatedPoints) {
  FixedFormula f({1});
  f.term("x", {factor("x", 1, 2)});
  f.term("spl(x)", {basis_factor("spl(x)", 5, "spl")});
  BasisModel m(f);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  predict_arrays::predict_s ps;
  // An interior point gives its own row; between points 2 and 3 (records 7 and 1) and 6 and 9
  // (records 8 and 6) the rows mix linearly, the covariate with them.
  ASSERT_TRUE(m.predict("x", {3, 2.5, 7}, ps));
  expect_rows_equal(as_map(ps.rows[0]), m.record(1), "at the point 3");
  expect_rows_equal(as_map(ps.rows[1]), mean_of(m.record(7), m.record(1), 0.5), "halfway between 2 and 3");
  expect_rows_equal(as_map(ps.rows[2]), mean_of(m.record(8), m.record(6), 2.0 / 3.0), "a third of the way to 9");
}

TEST(PredictDesign, PolynomialRowsTakeTheNearestPointAndCannotBeAveraged) {
  FixedFormula f({1});
  f.term("pol(x,-2)", {basis_factor("pol(x,-2)", 2, "pol")});
  {
    BasisModel m(f);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal);
    predict_arrays::predict_s ps;
    // 2.5 lies halfway between 2 and 3 and takes 2; 7.5 halfway between 6 and 9 takes 6.
    ASSERT_TRUE(m.predict("x", {2.5, 2.6, 7.5, 9}, ps));
    expect_rows_equal(as_map(ps.rows[0]), m.record(7), "2.5");
    expect_rows_equal(as_map(ps.rows[1]), m.record(1), "2.6");
    expect_rows_equal(as_map(ps.rows[2]), m.record(8), "7.5");
    expect_rows_equal(as_map(ps.rows[3]), m.record(6), "9");
  }
  f.term("A", {factor("A", 2, 3)});
  BasisModel m(f);
  predict_arrays::predict_s ps;
  EXPECT_FALSE(m.predict("A", {}, ps));
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  const auto msgs = messages();
  auto has = [&](const std::string& text) {
    return std::any_of(msgs.begin(), msgs.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Predict statement aborted: cannot average over pol(x,-2)")) << ::testing::PrintToString(msgs);
  EXPECT_TRUE(has("Nominate a particular level of x to predict")) << ::testing::PrintToString(msgs);
}

TEST(PredictDesign, DeviationRowsTakeTheNearestPoint) {
  FixedFormula f({1});
  f.term("dev(x)", {basis_factor("dev(x)", 7, "dev")});
  BasisModel m(f);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  predict_arrays::predict_s ps;
  ASSERT_TRUE(m.predict("x", {2.9, 2.5, 7.5, 9}, ps));
  expect_rows_equal(as_map(ps.rows[0]), m.record(1), "2.9");
  expect_rows_equal(as_map(ps.rows[1]), m.record(7), "2.5");
  expect_rows_equal(as_map(ps.rows[2]), m.record(8), "7.5");
  expect_rows_equal(as_map(ps.rows[3]), m.record(6), "9");
}

// Classified without values, the covariate of pol() takes the term's points (nsppoints 2 adds none
// between the distinct data values), and the report keeps them as the record's design-point
// results; a dev() covariate takes the data minimum, mean and maximum and keeps none.
TEST(PredictDesign, CovariatesOfTabulatedTermsTakeTheirPoints) {
  for (const std::string fun : {"pol", "dev"}) {
    FixedFormula f({1});
    const std::string call = fun == "pol" ? "pol(x,-2)" : "dev(x)";
    f.term(call, {basis_factor(call, fun == "pol" ? 2 : 7, fun)});
    BasisModel m(f);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal);
    predictions::predict p;
    predictions::allocate_predict_type(p);
    p.classify.allocate(1, 1, lumexa::FText(8));
    p.classify(1) = lumexa::FText(8, "x");
    predict_arrays::predict_s ps;
    ASSERT_EQ(predict_arrays::prd_struc(lumexa_test::context(), ps, p, m.t, *m.fx.data, &m.w), 0);
    const std::vector<double> want = fun == "pol" ? std::vector<double>{1, 2, 3, 4, 5, 6, 9}
                                                  : std::vector<double>{1, 31.0 / 8.0, 9};
    ASSERT_EQ(ps.values.size(), 1u);
    EXPECT_EQ(ps.values[0], want) << fun;
    // The report of an absorbed table of those cells.
    ASSERT_EQ(predict_arrays::w6vprd(ps, m.t, *m.fx.data, &m.w), 0);
    ps.status.assign(ps.rows.size(), predict_arrays::kEstimable);
    ps.pv.assign(ps.rows.size(), 0.0);
    ps.vb.assign(ps.rows.size(), 1.0);
    ps.absorbed = true;
    predict_arrays::aipvals(ps, p, m.t, *m.fx.data);
    if (fun == "pol") {
      ASSERT_EQ(p.ndpcount, 1);
      EXPECT_EQ(p.pvdpclass(1), 1);
      EXPECT_EQ(p.pvdpsize(1), 7);
      EXPECT_EQ(std::vector<double>(p.pvdpoints.begin(), p.pvdpoints.end()), want);
    } else {
      EXPECT_EQ(p.ndpcount, 0);
    }
    predictions::deallocate_predict_type(p);
  }
}

TEST(PredictDesign, PowerRowsAreRecordRows) {
  // pow(x, 2) and pow(x, 0.5): a negative base squares as the records' coding squares it; the
  // square root of one is 0.
  for (const char* call : {"pow(x,2)", "pow(x,0.5)"}) {
    FixedFormula f({1});
    Fac pw = factor(call, 1, 2);
    pw.constructor = "pow";
    pw.basename = pw.varsname = "x";
    f.term(call, {pw});
    BasisModel m(f, {3, -1.5, 4, 1, 5, 9, 2, 6});
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << call;
    predict_arrays::predict_s ps;
    ASSERT_TRUE(m.predict("x", {-1.5, 4}, ps)) << call;
    expect_rows_equal(as_map(ps.rows[0]), m.record(2), std::string(call) + " at -1.5");
    expect_rows_equal(as_map(ps.rows[1]), m.record(3), std::string(call) + " at 4");
  }
}

// C(A, (1, -1, 0)) and B: the contrast column is the code of A's level; averaged over A it is the
// mean of the codes.
TEST(PredictDesign, ContrastRowsAreRecordRowsAndTheirMeans) {
  FixedFormula f({1});
  Fac c = factor("C(A,c(1,-1,0))", 1, 2);
  c.constructor = "C";
  c.dlev = 3;
  c.basename = c.varsname = "A";
  c.avec = {"1", "-1", "0"};
  f.term("C(A,c(1,-1,0))", {c});
  f.term("B", {factor("B", 2, 3)});
  Model m(f);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  const auto cells = m.classify({"A", "B"});
  for (int r = 1; r <= 6; ++r)
    expect_rows_equal(as_map(cells.rows[static_cast<std::size_t>(r - 1)]), m.record(r), "cell " + std::to_string(r));
  const auto by_b = m.classify({"B"});
  for (int b = 1; b <= 2; ++b) {
    std::map<int32_t, double> mean;
    for (int r = b; r <= 6; r += 2)
      for (const auto& [e, v] : m.record(r)) mean[e] += v / 3.0;
    expect_rows_equal(as_map(by_b.rows[static_cast<std::size_t>(b - 1)]), mean, "B level " + std::to_string(b));
  }
}

// The table keeps the context it was classified in, and its messages go there.
TEST(PredictDesign, MessagesGoToTheContextTheTableWasHanded) {
  Model m;
  predictions::predict p;
  predictions::allocate_predict_type(p);
  p.classify.allocate(1, 1, lumexa::FText(8, "Site"));
  predict_arrays::predict_s ps;
  lumexa::FitContext own;
  EXPECT_EQ(predict_arrays::prd_struc(own, ps, p, m.t, *m.fx.data), 1);
  EXPECT_EQ(ps.ctx, &own);
  EXPECT_TRUE(own.einfo.fatal);
  EXPECT_EQ(own.einfo.text(1), "Site is not in the model, unable to predict using it");
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST(PredictDesign, RequestsNamingWhatTheModelLacksAreRefused) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Site"}, "Site is not in the model, unable to predict using it"},
      {{"A", "Z"}, "Z is not in the model, unable to predict using it"},
      {{"A", "A"}, "A is named twice in classify, unable to predict using it"},
  };
  for (const auto& [names, text] : cases) {
    Model m;
    predictions::predict p;
    predictions::allocate_predict_type(p);
    p.classify.allocate(1, static_cast<int64_t>(names.size()), lumexa::FText(8));
    for (std::size_t i = 0; i < names.size(); ++i) p.classify(static_cast<int64_t>(i) + 1) = lumexa::FText(8, names[i]);
    predict_arrays::predict_s ps;
    EXPECT_EQ(predict_arrays::prd_struc(lumexa_test::context(), ps, p, m.t, *m.fx.data), 1) << text;
    EXPECT_TRUE(lumexa_test::context().einfo.fatal) << text;
    bool found = false;
    for (const auto& msg : messages()) found = found || msg.find(text) != std::string::npos;
    EXPECT_TRUE(found) << text << " in " << ::testing::PrintToString(messages());
  }
}

}  // namespace
