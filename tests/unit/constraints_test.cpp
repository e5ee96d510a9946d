// Equality groups (vcc) and the linear constraint model (vcm) of the variance parameters, with the
// matrices read from the model JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/state/fit_context.h"
#include "engine/setup/constraints.h"
#include "unit/variance_setup_helpers.h"
#include "test_context.h"

namespace {

using vsetup::json;

// Each parameter gets one vccgrp slot and vccval gets one more slot than that. The starting values
// go into the model's vparameters, so apply_vcc and apply_vcm read and rewrite them there.
// matrices must run before either call so the model JSON holds the matrix under test.
struct Params {
  setup_test::SetupFixture fx;
  var_arrays::var_s v;

  // Parameters named `names` with starting values `values`, constraint vectors cleared.
  Params(const std::vector<std::string>& names, const std::vector<double>& values) {
    lumexa::assign_text_vector(v.vparameters, names);
    v.ngamma = static_cast<int32_t>(names.size());
    v.vccgrp.allocate(1, v.ngamma, 0);
    v.vccval.allocate(1, v.ngamma + 1, 0.0);
    fx.model->vparameters.adopt(std::vector<double>(values));
  }
  // Installs a model JSON built from the two matrices; the tests pass json() for whichever matrix
  // they are not exercising.
  void matrices(const json& vcc, const json& vcm) { fx.set_model(vsetup::model_json("", vcc, vcm)); }
  std::vector<int32_t> groups() const { return {v.vccgrp.begin(), v.vccgrp.end()}; }
};

// values are read column by column: named({"a","b","c"}, {"g","s"}, {1,2,1,1,1,2}) gives column g
// = (1,2,1) and column s = (1,1,2).
json named(const std::vector<std::string>& rows, const std::vector<std::string>& cols, const std::vector<double>& vals) {
  return json{{"rownames", rows}, {"colnames", cols}, {"values", vals}};
}

TEST(Vcc, EqualityGroups) {
  struct Case {
    const char* what;
    json vcc;
    std::vector<int32_t> groups;
    std::vector<double> scales;
    int ngmcon;
  };
  // In the first case the rows give g = (1,2,1) and s = (1,1,2). a and c share a group led by a,
  // the second parameter, so both hold 2; b leads its own group as 3; x is unnamed and stays 0.
  // The s column becomes the scales, and ngmcon counts the two groups. A vcc whose only row is
  // kappa or whose only column is gequal leaves everything zero.
  const Case cases[] = {
      {"rows a, b, c in groups 1, 2, 1", named({"a", "b", "c"}, {"g", "s"}, {1, 2, 1, 1, 1, 2}), {0, 2, 3, 2},
       {0, 1, 1, 2}, 2},
      {"one row leads its own group", named({"b"}, {"g", "s"}, {7, 0.5}), {0, 0, 3, 0}, {0, 0, 0.5, 0}, 1},
      {"the last row alone starts its group", named({"a", "c"}, {"g", "s"}, {1, 2, 1, 3}), {0, 2, 0, 4}, {0, 1, 0, 3}, 2},
      {"placeholder row kappa", named({"kappa"}, {"g", "s"}, {1, 1}), {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {"placeholder column gequal", named({"a"}, {"gequal"}, {1, 1}), {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
  };
  // A fresh Params for each case keeps groups and scales from one case from leaking into the next;
  // x is never named, so its slot must stay 0.
  for (const auto& c : cases) {
    Params p({"x", "a", "b", "c"}, {0, 1, 2, 3});
    p.matrices(c.vcc, json());
    ASSERT_TRUE(constraints::apply_vcc(lumexa_test::context().einfo, p.v, *p.fx.model)) << c.what;
    EXPECT_EQ(p.groups(), c.groups) << c.what;
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(p.v.vccval(i), c.scales[static_cast<std::size_t>(i - 1)]) << c.what;
    EXPECT_EQ(p.v.ngmcon, c.ngmcon) << c.what;
  }
}

// A row name outside vparameters makes apply_vcc return false and log exactly one entry, of type
// 999.
TEST(Vcc, RowNotAParameter) {
  Params p({"a", "b"}, {1, 2});
  p.matrices(named({"a", "zz"}, {"g", "s"}, {1, 1, 1, 1}), json());
  EXPECT_FALSE(constraints::apply_vcc(lumexa_test::context().einfo, p.v, *p.fx.model));
  EXPECT_EQ(setup_test::messages(), std::vector<std::string>{"999|make_gammas|vcc/vcm rownames not in model"});
}

TEST(Vcm, ProjectsStartingValuesOntoTheModel) {
  // M = [1 0; 1 1; 0 1] (rows a, b, c), sigma = (1, 2, 4). Independently: M'M = [2 1; 1 2],
  // (M'M)^-1 = [2 -1; -1 2]/3, b = M' sigma = (3, 6), sigma_n = (0, 3), M sigma_n = (0, 3, 3).
  Params p({"x", "a", "b", "c"}, {9, 1, 2, 4});
  p.matrices(json(), named({"a", "b", "c"}, {"u", "v"}, {1, 1, 0, 0, 1, 1}));
  ASSERT_TRUE(constraints::apply_vcm(lumexa_test::context().einfo, p.v, *p.fx.model)) << ::testing::PrintToString(setup_test::messages());
  const auto& val = p.fx.model->vparameters;
  EXPECT_DOUBLE_EQ(val(1), 9.0);
  EXPECT_NEAR(val(2), 0.0, 1e-14);
  EXPECT_DOUBLE_EQ(val(3), 3.0);
  EXPECT_DOUBLE_EQ(val(4), 3.0);
  // Every parameter covered by M is marked, while x keeps 0. In these tests the mark is minus the
  // number of columns of M: -2 here and -1 in the one-column case below.
  EXPECT_EQ(p.groups(), (std::vector<int32_t>{0, -2, -2, -2}));
  EXPECT_EQ(p.v.ngmcon, 1);
  const int ng = 4, U = 3, V = 2;
  // With ng = 4, U = 3 and V = 2 the length is 15 + 3 + 4 + 12 + 1 = 35. The slots checked below
  // run from ng + 1 to ng + 16; the rest are not inspected.
  ASSERT_EQ(p.v.vccval.size(), 5 * U + V * (V + 1) / 2 + ng + 2 * U * V + 1);
  EXPECT_EQ(p.v.vccval(ng + 1), 2003.0);
  // M is stored row by row in vccval, unlike the column-major values of the JSON.
  const std::vector<double> m{1, 0, 1, 1, 0, 1};  // row by row
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.v.vccval(ng + 2 + i), m[static_cast<std::size_t>(i)]);
  // H = M (M'M)^-1 row by row: (2, -1), (1, 1), (-1, 2), over 3.
  const std::vector<double> h{2, -1, 1, 1, -1, 2};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.v.vccval(ng + 8 + i), h[static_cast<std::size_t>(i)] / 3.0, 1e-15);
  // (M'M)^-1 packed: (1,1), (1,2), (2,2).
  EXPECT_NEAR(p.v.vccval(ng + 14), 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(p.v.vccval(ng + 15), -1.0 / 3.0, 1e-15);
  EXPECT_NEAR(p.v.vccval(ng + 16), 2.0 / 3.0, 1e-15);
}

// Rows given as c, b, a are reordered to match vparameters, and an informational type-1 message is
// logged. After sorting, the one column reads (1, 2, 3).
TEST(Vcm, RowsGivenInReverseAreSortedFirst) {
  Params p({"a", "b", "c"}, {1, 2, 6});
  p.matrices(json(), named({"c", "b", "a"}, {"u"}, {3, 2, 1}));
  ASSERT_TRUE(constraints::apply_vcm(lumexa_test::context().einfo, p.v, *p.fx.model));
  EXPECT_EQ(setup_test::messages(),
            std::vector<std::string>{"1|make_gammas|Sorting the rows of the vcm matrix to match vparameters"});
  const auto& vcm = p.fx.model->vcm;
  EXPECT_EQ(vcm.rownames(1).trimmed(), "a");
  EXPECT_EQ(vcm.rownames(3).trimmed(), "c");
  EXPECT_EQ(std::vector<double>(vcm.vcmat.begin(), vcm.vcmat.end()), (std::vector<double>{1, 2, 3}));
  // sigma = m (m'sigma) / (m'm) with m = (1, 2, 3): 23/14 m.
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(p.fx.model->vparameters(i), 23.0 / 14.0 * i, 1e-14);
}

// Every refusal returns false, leaves a 999 message naming its routine as the last entry and sets
// the shared einfo fatal. Dependent columns give M'M = [2 2; 2 2], which is singular.
TEST(Vcm, RefusedMatrices) {
  struct Case {
    const char* what;
    std::vector<std::string> params;
    json vcm;
    std::string message;
  };
  const Case cases[] = {
      {"dependent columns", {"a", "b"}, named({"a", "b"}, {"u", "v"}, {1, 1, 1, 1}),
       "999|make_gammas|VCM matrix not positive definite"},
      {"unknown row", {"a", "b"}, named({"a", "q"}, {"u"}, {1, 1}), "999|perm_vector|VCM: row name not in vparameters"},
      {"row matching two parameters", {"a", "a"}, named({"a"}, {"u"}, {1}),
       "999|perm_vector|VCM: at least one rowname of M matches more than one vparameter"},
  };
  for (const auto& c : cases) {
    Params p(c.params, std::vector<double>(c.params.size(), 1.0));
    p.matrices(json(), c.vcm);
    EXPECT_FALSE(constraints::apply_vcm(lumexa_test::context().einfo, p.v, *p.fx.model)) << c.what;
    const auto msgs = setup_test::messages();
    ASSERT_FALSE(msgs.empty()) << c.what;
    EXPECT_EQ(msgs.back(), c.message) << c.what;
    EXPECT_TRUE(lumexa_test::context().einfo.fatal) << c.what;
  }
}

// A 1x1 zero M is taken as no constraint: ngmcon stays 0, groups stay 0 and vccval keeps its ng +
// 1 = 3 slots. A 1x1 value of 1 instead gives ngmcon 1, the -1 mark on a, and 5 + 1 + 2 + 2 + 1 =
// 11 slots from the same layout as above.
TEST(Vcm, OneByOneZeroIsThePlaceholder) {
  for (double value : {0.0, 1.0}) {
    Params p({"a", "b"}, {1, 2});
    p.matrices(json(), named({"a"}, {"u"}, {value}));
    ASSERT_TRUE(constraints::apply_vcm(lumexa_test::context().einfo, p.v, *p.fx.model));
    EXPECT_EQ(p.v.ngmcon, value == 0.0 ? 0 : 1);
    EXPECT_EQ(p.v.vccval.size(), value == 0.0 ? 3 : 5 + 1 + 2 + 2 + 1);
    EXPECT_EQ(p.groups(), (value == 0.0 ? std::vector<int32_t>{0, 0} : std::vector<int32_t>{-1, 0}));
  }
}

TEST(Vcm, AppliedByMakeGammasBeforeFixgammas) {
  // A fatal constraint failure ends make_gammas before the "fixgammas" codes.
  setup_test::SetupFixture fx;
  inter_arrays::inter_s t;
  vsetup::hand_table(t, {vsetup::Entry{1, 1, "(Intercept)"}});
  fx.set_residual(vsetup::residual_json({vsetup::iid_units(4)}));
  // The vcm names row nope, which matches no parameter, so the constraint step inside make_gammas
  // fails fatally.
  fx.set_model(vsetup::model_json("", json(), named({"nope"}, {"u"}, {1})));
  fx.set_options({{"fixgammas", 1}});
  var_arrays::var_s v;
  make_gammas(t, fx.r, v);
  EXPECT_EQ(setup_test::messages().back(), "999|perm_vector|VCM: row name not in vparameters");
  EXPECT_EQ(v.gmcstr(2), 1);
}

// Non-decreasing order counts as sorted, so repeats pass; an empty or one-element vector is sorted
// as well.
TEST(Helpers, SortedIntegerVectors) {
  EXPECT_TRUE(isintarraysorted({}));
  EXPECT_TRUE(isintarraysorted({5}));
  EXPECT_TRUE(isintarraysorted({1, 1, 3}));
  EXPECT_FALSE(isintarraysorted({2, 1}));
}

}  // namespace
