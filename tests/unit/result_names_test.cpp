// Names of a fit's results: slot maps, fixed-width names, the missing mark and coefficient labels.
// Plain C++, compiled here from its source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/result_names.cpp"

namespace {

using namespace lumexa::rside;
using Texts = std::vector<std::string>;

// The int, double and string maps hold 13, 23 and 2 names, which together make the first 38 result
// names in this order.
TEST(ResultNames, SlotMapsFixTheFirst38ElementsInOrder) {
  const FitMap i = int_fit_map(), d = dbl_fit_map(), s = str_fit_map();
  ASSERT_EQ(i.size(), 13u);
  ASSERT_EQ(d.size(), 23u);
  ASSERT_EQ(s.size(), 2u);
  Texts names;
  for (int32_t k = 0; k < 13; ++k) names.push_back(fit_name(i, k));
  for (int32_t k = 0; k < 23; ++k) names.push_back(fit_name(d, k));
  for (int32_t k = 0; k < 2; ++k) names.push_back(fit_name(s, k));
  const Texts expected = {
      "ifault", "converge", "nedf", "nwv", "nsing", "noeff", "equations", "design_col", "design_row_offset",
      "rnd_flvl", "csparse_id", "wrkv_col", "wrkv_row", "loglik", "sigma2", "deviance", "det", "vparameters",
      "nextvp", "score", "coefficients", "vcoeff", "residuals", "linear.predictors", "yssqu", "hat", "ai",
      "appstvar", "aov", "aodev", "trace", "cfixed", "design_val", "aom", "csparse_val", "wrkv_val",
      "vparameters.type", "vparameters.con"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(fit_name(i, 9), "rnd_flvl");
  // One past the end of the int map gives an empty name.
  EXPECT_EQ(fit_name(i, 13), "");
}

TEST(ResultNames, DuplicatedLabelsAreRemovedOnlyAgainstTheOtherList) {
  Texts labels = {"a", "b", "c", "b"};
  // Every label found in the other list goes, both "b"s here.
  remove_duplicated_labels(labels, {"b", "d"});
  EXPECT_EQ(labels, (Texts{"a", "c"}));
  labels = {"a", "b", "c", "b"};
  // With an empty other list, even repeats within labels are kept.
  remove_duplicated_labels(labels, {});
  EXPECT_EQ(labels, (Texts{"a", "b", "c", "b"}));
}

TEST(ResultNames, FixedWidthNamesLoseTrailingBlanksUnlessAllBlank) {
  // The text splits into n fields of equal width (16/2 = 8), and each field loses its trailing
  // blanks.
  EXPECT_EQ(fixed_width_names("Block   units!R ", 2), (Texts{"Block", "units!R"}));
  // 9 characters over 2 names gives width 4: "    " is all blank and kept whole, while "ab\t "
  // loses its tab and blank.
  EXPECT_EQ(fixed_width_names("    ab\t  ", 2), (Texts{"    ", "ab"}));
  EXPECT_EQ(fixed_width_names("", 3), (Texts{"", "", ""}));  // width 0
  EXPECT_TRUE(fixed_width_names("abc", 0).empty());
}

// Only values within relative precision of -1e-37 match; a relative difference of 1e-6, the
// positive value, zero and NaN do not.
TEST(ResultNames, MissingMarkIsMinusOneEMinus37ToRelativePrecision) {
  EXPECT_TRUE(is_missing_marker(-1e-37));
  EXPECT_TRUE(is_missing_marker(-1e-37 * (1 + 1e-16)));
  EXPECT_FALSE(is_missing_marker(-1.000001e-37));
  EXPECT_FALSE(is_missing_marker(1e-37));
  EXPECT_FALSE(is_missing_marker(0.0));
  EXPECT_FALSE(is_missing_marker(std::numeric_limits<double>::quiet_NaN()));
}

TEST(ResultNames, CartesianVariesTheLastIndexFastest) {
  using Combos = std::vector<std::vector<int32_t>>;
  // Every index combination over the given extents, with the last index varying fastest.
  EXPECT_EQ(cartesian({2, 3}), (Combos{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  // No extents give one empty combination, and any zero extent gives none.
  EXPECT_EQ(cartesian({}), (Combos{{}}));
  EXPECT_TRUE(cartesian({2, 0}).empty());
}

// A Vars list as a table of factors.
VarsLookup vars_of(const std::map<std::string, VarsFactor>& table) {
  // The table is copied into the lambda; an unknown name gets a default VarsFactor, not one marked
  // like factor()'s.
  return [table](const std::string& name) {
    const auto it = table.find(name);
    return it != table.end() ? it->second : VarsFactor{};
  };
}

VarsFactor factor(Texts facnam, Texts lvls, std::string fun = "id", std::vector<int32_t> at = {}) {
  // The leading true marks the factor as present. fun defaults to "id", and at lists the positions
  // an at() factor picks from.
  return VarsFactor{true, std::move(fun), std::move(facnam), std::move(lvls), std::move(at)};
}

struct Labelled {
  Texts labels, terms;
  std::vector<int32_t> counts;
};

Labelled label(const json& labels, const VarsLookup& vars, const std::string& distribution = "gaussian") {
  Labelled out;
  // Collects the labels, the term names and each term's label count.
  label_terms(labels, vars, distribution, out.labels, out.terms, out.counts);
  return out;
}

TEST(CoefficientLabels, CrossedFactorsCovariatesAndTheIntercept) {
  const VarsLookup vars = vars_of({{"Site", factor({"Site"}, {"A", "B", "C"})},
                                   {"Variety", factor({"Variety"}, {"V1", "V2"})},
                                   {"x", factor({"x"}, {"x"})}});
  const json labels = json::parse(R"j({"(Intercept)": {"(Intercept)": 1},
                                       "Site:Variety": {"Site": 3, "Variety": 2},
                                       "x": 1})j");
  // Site:Variety gives 3×2 = 6 labels with Site varying slowest. The intercept and x each give one
  // label with no level suffix.
  const Labelled l = label(labels, vars);
  EXPECT_EQ(l.labels, (Texts{"(Intercept)", "Site_A:Variety_V1", "Site_A:Variety_V2", "Site_B:Variety_V1",
                             "Site_B:Variety_V2", "Site_C:Variety_V1", "Site_C:Variety_V2", "x"}));
  EXPECT_EQ(l.terms, (Texts{"(Intercept)", "Site:Variety", "x"}));
  EXPECT_EQ(l.counts, (std::vector<int32_t>{1, 6, 1}));
}

TEST(CoefficientLabels, SpecialFactors) {
  struct Case {
    const char* what;
    VarsLookup vars;
    const char* labels;
    std::string distribution;
    Texts expected;
    Texts terms;
  };
  const Case cases[] = {
      {"multinomial trait drops its last level",
       vars_of({{"trait", factor({"trait"}, {"L1", "L2", "L3"})}}), R"j({"trait": {"trait": 3}})j", "multinomial",
       {"trait_L1", "trait_L2"}, {"trait"}},
      {"at() factor takes the name of its level and no suffix",
       vars_of({{"at(Site)", factor({"at(Site, A)", "at(Site, B)", "at(Site, C)"}, {"A", "B", "C"}, "at", {1, 2, 3})},
                {"g", factor({"g"}, {"g1", "g2"})}}),
       R"j({"at(Site):g": {"at(Site)": 2, "g": 2}})j", "gaussian",
       {"at(Site, B):g_g1", "at(Site, B):g_g2"}, {"at(Site, B):g"}},
      {"extra fit levels of a vm() factor are named by its source",
       vars_of({{"vm(id, ped, x)", factor({"vm(id, ped, x)"}, {"a", "b"})}}), R"j({"vm(id, ped, x)": 4})j", "gaussian",
       {"vm(id, ped, x)_a", "vm(id, ped, x)_b", "vm(id, ped, x)_ped_1", "vm(id, ped, x)_ped_2"},
       {"vm(id, ped, x)"}},
      {"a source given last loses the closing parenthesis",
       vars_of({{"vm(id, ped)", factor({"vm(id, ped)"}, {"a", "b"})}}), R"j({"vm(id, ped)": 3})j", "gaussian",
       {"vm(id, ped)_a", "vm(id, ped)_b", "vm(id, ped)_ped_1"}, {"vm(id, ped)"}},
      {"other factors' extra levels are dummies",
       vars_of({{"g", factor({"g"}, {"a", "b"})}}), R"j({"g": 3})j", "gaussian", {"g_a", "g_b", "g_dummy_1"}, {"g"}},
      {"and() terms and factors give nothing",
       vars_of({{"g", factor({"g"}, {"a", "b"})}}), R"j({"and(h)": {"h": 2}, "g": {"g": 2, "and(h)": 2}})j",
       "gaussian", {"g_a", "g_b"}, {"g"}},
      {"a term without factors gives one empty label",
       vars_of({}), R"j({"empty": {}})j", "gaussian", {""}, {""}},
  };
  // For the at() factor the count 2 picks position 2, so the level name "at(Site, B)" replaces the
  // factor in both the labels and the term. For the vm() factor, counts beyond its two levels are
  // named after its source, numbered from 1.
  for (const Case& c : cases) {
    const Labelled l = label(json::parse(c.labels), c.vars, c.distribution);
    EXPECT_EQ(l.labels, c.expected) << c.what;
    EXPECT_EQ(l.terms, c.terms) << c.what;
    // Each case has one term, so its count equals its number of labels.
    EXPECT_EQ(l.counts, (std::vector<int32_t>{static_cast<int32_t>(c.expected.size())})) << c.what;
  }
}

TEST(CoefficientLabels, UnknownFactorsAreRErrors) {
  const VarsLookup vars =
      vars_of({{"at(Site)", factor({"at(Site, A)", "at(Site, B)"}, {"A", "B"}, "at", {1, 2})}});
  struct Case {
    const char* labels;
    const char* error;
  };
  const Case cases[] = {
      {R"j({"Nowhere": 2})j", "Nowhere not found in model.terms\n"},
      {R"j({"t": {"at(Site)": 5}})j", "Internal Error: at value not found\n"},
  };
  // An unknown factor, or an at() count not among its positions (5 against 1 and 2), throws
  // runtime_error with a message ending in a newline.
  for (const Case& c : cases) {
    try {
      label(json::parse(c.labels), vars);
      // Reached only when label_terms did not throw.
      ADD_FAILURE() << c.labels;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
