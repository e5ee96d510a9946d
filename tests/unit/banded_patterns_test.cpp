#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/fit/banded_patterns.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

// Units of three thresholds whose tridiagonal blocks stand in known entry 1 as pairs
// (element (t, t - 1), element (t, t)), from ainv(2) on.
struct Bands {
  std::vector<int64_t> locainv = {0, 3, 2, 2, 3};
  std::vector<double> ainv;
  std::vector<int32_t> sections;

  explicit Bands(const std::vector<std::vector<double>>& units) {
    ainv.push_back(0.0);
    for (const auto& u : units) ainv.insert(ainv.end(), u.begin(), u.end());
    sections = {static_cast<int32_t>(3 * units.size()), 1, 1};
  }
  int32_t form(trait_patterns::Store& out, int32_t& fault, int64_t entry = 1) {
    trait_patterns::Inputs in;
    in.d = 3;
    in.nsect = 1;
    in.sections = lumexa::View2<const int32_t>(sections.data(), 3, 1);
    in.forms.known.locainv = lumexa::View2<const int64_t>(locainv.data(), 5, 1);
    in.forms.known.ainv = lumexa::View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size()));
    return trait_patterns::banded_patterns(lumexa_test::context().einfo, in, entry, out, fault);
  }
};

// The determinant of the symmetric tridiagonal matrix with diagonal a and off-diagonal b, by
// cofactor expansion.
double det3(const double a[3], const double b[2]) {
  return a[0] * (a[1] * a[2] - b[1] * b[1]) - b[0] * (b[0] * a[2]);
}

TEST(BandedPatterns, EveryUnitWithWeightsIsItsOwnBlock) {
  const double a1[3] = {2.0, 1.5, 1.2}, b1[2] = {-0.6, -0.4};
  const double a2[3] = {0.9, 0.8, 2.5}, b2[2] = {-0.3, -0.7};
  // The second unit has no weights: the step left it without a response.
  Bands f({{0.0, a1[0], b1[0], a1[1], b1[1], a1[2]}, {0, 0, 0, 0, 0, 0}, {0.0, a2[0], b2[0], a2[1], b2[1], a2[2]}});
  trait_patterns::Store out;
  int32_t fault = 0;
  ASSERT_EQ(f.form(out, fault), 0) << fault;
  EXPECT_EQ(out.unit, (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(out.code, (std::vector<int32_t>{7, 7}));
  EXPECT_EQ(out.units, (std::vector<int64_t>{1, 1}));
  const trait_patterns::Patterns p = out.view(3);
  EXPECT_EQ(p.b(1, 1, 1), a1[0]);
  EXPECT_EQ(p.b(1, 2, 1), b1[0]);
  EXPECT_EQ(p.b(1, 3, 2), b1[1]);
  EXPECT_EQ(p.b(1, 3, 1), 0.0);
  EXPECT_EQ(p.b(2, 3, 3), a2[2]);
  EXPECT_EQ(p.b(2, 1, 2), b2[0]);
  for (int32_t t = 1; t <= 3; ++t) EXPECT_TRUE(p.present(2, t));
  // The blocks are R^-1: log|R| = -log|B1| - log|B2|.
  EXPECT_NEAR(out.logdet, -std::log(det3(a1, b1)) - std::log(det3(a2, b2)), 1e-13);
}

TEST(BandedPatterns, BlocksThatAreNotPositiveDefiniteOrOutsideTheStoreFail) {
  trait_patterns::Store out;
  int32_t fault = 0;
  // Leading 2 x 2 minor 1 - 4 < 0.
  Bands bad({{0.0, 1.0, 2.0, 1.0, 0.1, 1.0}});
  EXPECT_EQ(bad.form(out, fault), 1);
  EXPECT_EQ(fault, 1009);
  fault = 0;
  Bands short_store({{0.0, 1.0, 0.1, 1.0}});
  short_store.sections = {3, 1, 1};
  EXPECT_EQ(short_store.form(out, fault), 1);
  EXPECT_EQ(fault, 119);
  fault = 0;
  Bands fine({{0.0, 1.0, 0.1, 1.0, 0.1, 1.0}});
  EXPECT_EQ(fine.form(out, fault, 2), 1);
  EXPECT_EQ(fault, 119);
}

}  // namespace
