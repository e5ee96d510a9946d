#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/fit/trait_patterns.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

constexpr double kMissing = -1e37;

// One section of `units` units of two traits: the identity over the units in column 1 and an
// unstructured 2 x 2 matrix M over the traits in column 2, held packed in the work vector.
struct TwoTraits {
  std::vector<int32_t> struc = std::vector<int32_t>(16 * 2, 0);
  std::vector<int64_t> srec = std::vector<int64_t>(6 * 2, 0);
  std::vector<double> work;
  std::vector<int32_t> sections;
  std::vector<double> y;
  std::vector<int64_t> pos;

  TwoTraits(const std::vector<double>& responses, double m11, double m21, double m22) : y(responses) {
    const auto units = static_cast<int32_t>(y.size() / 2);
    struc[0] = units;         // column 1: identity of order units
    struc[16 + 0] = 2;        // column 2: order 2
    struc[16 + 2] = 9;        // unstructured
    struc[14] = struc[16 + 14] = 1;  // neither doubled
    work = {m11, m21, m22, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    srec[6 + 0] = 9;
    srec[6 + 2] = 1;          // M from work(1)
    sections = {2 * units, 1, 1};
    for (std::size_t i = 0; i < y.size(); ++i) pos.push_back(static_cast<int64_t>(i) + 1);
  }

  int32_t form(trait_patterns::Store& out, int32_t& fault, int64_t area_words = 9,
               const std::vector<double>& weights = {}) {
    trait_patterns::Inputs in;
    in.d = 2;
    in.nsect = 1;
    in.sections = lumexa::View2<const int32_t>(sections.data(), 3, 1);
    in.y = lumexa::View1<const double>(y.data(), static_cast<int64_t>(y.size()));
    in.pos = lumexa::View1<const int64_t>(pos.data(), static_cast<int64_t>(pos.size()));
    in.missing = kMissing;
    in.weights = lumexa::View1<const double>(weights.data(), static_cast<int64_t>(weights.size()));
    in.forms.struc = lumexa::View2<const int32_t>(struc.data(), 16, 2);
    in.forms.ctx = &lumexa_test::context();
    in.forms.srec = lumexa::View2<const int64_t>(srec.data(), 6, 2);
    in.forms.work = lumexa::View1<const double>(work.data(), static_cast<int64_t>(work.size()));
    in.area = lumexa::View1<double>(work.data() + 3, area_words);
    in.area_pos = 4;
    return trait_patterns::form_patterns(lumexa_test::context().einfo, in, out, fault);
  }
};

TEST(TraitPatterns, EachPatternInvertsThePresentTraitsBlock) {
  const double M = kMissing;
  // Units: both traits, the second missing, none, both, the first missing.
  TwoTraits f({1, 2, 3, M, M, M, 4, 5, M, 6}, 2.0, 0.5, 1.0);
  trait_patterns::Store out;
  int32_t fault = 0;
  ASSERT_EQ(f.form(out, fault), 0) << fault;
  ASSERT_EQ(out.code, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(out.units, (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(out.unit, (std::vector<int32_t>{1, 2, 0, 1, 3}));
  const trait_patterns::Patterns p = out.view(2);
  // Both present: the inverse of [[2, .5], [.5, 1]], determinant 1.75.
  EXPECT_NEAR(p.b(1, 1, 1), 1.0 / 1.75, 1e-14);
  EXPECT_NEAR(p.b(1, 2, 1), -0.5 / 1.75, 1e-14);
  EXPECT_NEAR(p.b(1, 2, 2), 2.0 / 1.75, 1e-14);
  // One trait: 1 / its variance, zero in the absent trait's row and column.
  EXPECT_NEAR(p.b(2, 1, 1), 0.5, 1e-14);
  EXPECT_EQ(p.b(2, 2, 1), 0.0);
  EXPECT_EQ(p.b(2, 2, 2), 0.0);
  EXPECT_EQ(p.b(3, 1, 1), 0.0);
  EXPECT_NEAR(p.b(3, 2, 2), 1.0, 1e-14);
  EXPECT_TRUE(p.present(2, 1));
  EXPECT_FALSE(p.present(2, 2));
  // log|R| over the units: 2 log 1.75 + log 2 + log 1.
  EXPECT_NEAR(out.logdet, 2 * std::log(1.75) + std::log(2.0), 1e-13);
  // The blocks stand in the work vector where their form words point.
  for (int32_t q = 0; q < 3; ++q) {
    EXPECT_EQ(out.forms[6 * q + 3], 9);
    const int64_t at = out.forms[6 * q + 5];
    for (int32_t w = 0; w < 3; ++w) EXPECT_EQ(f.work[at - 1 + w], out.inverse[3 * q + w]);
  }
}

TEST(TraitPatterns, RecordsOfWeightZeroAreAbsentTraits) {
  const double M = kMissing;
  // Units: both traits weighted; both of weight 0; the second of weight 0; the first missing and
  // the second negative; the first of weight 0 with the second missing.
  TwoTraits f({1, 2, 3, 4, 5, 6, M, 7, 8, M}, 2.0, 0.5, 1.0);
  trait_patterns::Store out;
  int32_t fault = 0;
  ASSERT_EQ(f.form(out, fault, 9, {2, 0.5, 0, 0, 1, 0, 1, -1, 0, 3}), 0) << fault;
  ASSERT_EQ(out.code, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(out.unit, (std::vector<int32_t>{1, 0, 2, 0, 0}));
  EXPECT_EQ(out.units, (std::vector<int64_t>{1, 1}));
  // The responses left out: both of unit 2, the second of unit 3, the second of unit 4 and the
  // first of unit 5; the missing ones were never there.
  EXPECT_EQ(out.dropped, 5);
  // log|R| of the units that stay, unweighted: log 1.75 + log 2.
  EXPECT_NEAR(out.logdet, std::log(1.75) + std::log(2.0), 1e-13);
  // Each pattern totals its units' first weights; units without a pattern add to none.
  EXPECT_EQ(out.weight_totals, (std::vector<double>{2.0, 1.0}));
}

TEST(TraitPatterns, WeightTotalsPerPatternInRecordOrder) {
  const double M = kMissing;
  // Units: both traits, both, the second missing, both, none, the second missing.
  TwoTraits f({1, 2, 3, 4, 5, M, 6, 7, M, M, 8, M}, 2.0, 0.5, 1.0);
  trait_patterns::Store out;
  int32_t fault = 0;
  ASSERT_EQ(f.form(out, fault, 9, {1.5, 9, 2.5, 9, 4, 9, 0.25, 9, 7, 9, 3, 9}), 0) << fault;
  ASSERT_EQ(out.code, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(out.weight_totals, (std::vector<double>{1.5 + 2.5 + 0.25, 4 + 3}));
  // Without record weights there are no totals.
  ASSERT_EQ(f.form(out, fault), 0) << fault;
  EXPECT_TRUE(out.weight_totals.empty());
}

TEST(TraitPatterns, AMatrixNotPositiveDefiniteOnAPatternFails) {
  // [[1, 2], [2, 1]] is indefinite: the unit with both traits cannot be inverted, while a unit with
  // one trait alone could.
  TwoTraits f({1, 2, 3, kMissing}, 1.0, 2.0, 1.0);
  trait_patterns::Store out;
  int32_t fault = 0;
  EXPECT_EQ(f.form(out, fault), 1);
  EXPECT_EQ(fault, 1009);
}

TEST(TraitPatterns, TooSmallAnAreaIsRefused) {
  TwoTraits f({1, 2, 3, kMissing, kMissing, 4, 5, 6}, 2.0, 0.5, 1.0);
  trait_patterns::Store out;
  int32_t fault = 0;
  // Three patterns need 9 words of area.
  EXPECT_EQ(f.form(out, fault, 6), 1);
  EXPECT_EQ(fault, 119);
}

}  // namespace
