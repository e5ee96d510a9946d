#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/held_parameters.h"
#include "engine/model/messages/error_handler.h"
#include "engine/setup/codes.h"
#include "engine/setup/variance_parameters.h"
#include "test_context.h"

namespace {

using held_parameters::Held;

// A problem of n parameters, each its own working variable: the packed AI matrix, scores, values,
// codes and types, and no structures unless a test adds one.
struct Problem {
  int32_t n;
  std::vector<double> ai, score, gamma;
  std::vector<int32_t> codes, types, param_of;
  var_arrays::var_s v;
  int32_t s_wv = 0;

  explicit Problem(int32_t k)
      : n(k), ai(static_cast<std::size_t>(k * (k + 1) / 2), 0.0), score(static_cast<std::size_t>(k), 0.0),
        gamma(static_cast<std::size_t>(k), 1.0), codes(static_cast<std::size_t>(k), gmcstr_code::kPositive),
        types(static_cast<std::size_t>(k), tgamma_code::kGamma), param_of(static_cast<std::size_t>(k)) {
    for (int32_t i = 0; i < k; ++i) param_of[static_cast<std::size_t>(i)] = i + 1;
    v.gmcstr2.allocate(1, k, gmcstr_code::kPositive);
  }
  // Descriptor columns, one per structure: its model, order and first parameter (of q(q+1)/2, or
  // one for a metric structure).
  void structures(const std::vector<std::array<int32_t, 3>>& cols) {
    v.nstruc = static_cast<int32_t>(cols.size());
    v.struc.allocate(struc_entry::kLength, v.nstruc, 0);
    for (int32_t j = 1; j <= v.nstruc; ++j) {
      auto s = structure(v.struc, j);
      const auto& c = cols[static_cast<std::size_t>(j - 1)];
      s.model() = c[0];
      s.order() = c[1];
      s.first_param() = c[2];
      s.nparam() = c[0] == model_code::kMetric ? 1 : c[1] * (c[1] + 1) / 2;
    }
  }
  double& a(int32_t i, int32_t j) { return ai[static_cast<std::size_t>(lumexa::packed_index(std::min(i, j), std::max(i, j)) - 1)]; }
  std::vector<Held> gains() const {
    held_parameters::Evaluated e;
    e.ai = lumexa::View1<const double>(ai.data(), static_cast<int64_t>(ai.size()));
    e.score = lumexa::View1<const double>(score.data(), n);
    e.nwv = n;
    e.s_wv = s_wv;
    e.param_of = lumexa::View1<const int32_t>(param_of.data(), n);
    e.gamma = lumexa::View1<const double>(gamma.data(), n);
    e.codes = lumexa::View1<const int32_t>(codes.data(), n);
    e.types = lumexa::View1<const int32_t>(types.data(), n);
    e.v = &v;
    return held_parameters::gains(e);
  }
};

// The gain of moving parameter 2, held, the free parameter 1 following: by the Schur complement of
// the free block, within the bound at 0.
double expected_gain(double a11, double a12, double a22, double g1, double g2, double value) {
  const double r = g2 - a12 / a11 * g1, info = a22 - a12 * a12 / a11;
  const double t = std::max(r / info, -value);
  return r * t - 0.5 * info * t * t;
}

TEST(HeldParameters, GainOfAHeldVarianceIsItsNewtonStepOnTheSchurComplementWithinItsBound) {
  struct Case {
    const char* name;
    double value, g1, g2;
  };
  const std::vector<Case> cases = {
      {"leans inwards", 0.5, 0.3, 2.0},
      {"leans towards 0, inside", 0.5, 0.0, -0.4},
      {"leans towards 0, past it", 0.05, 0.0, -4.0},
      {"at 0 leaning out", 0.0, 0.0, -3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p(2);
    p.a(1, 1) = 4.0;
    p.a(1, 2) = 1.5;
    p.a(2, 2) = 3.0;
    p.score = {c.g1, c.g2};
    p.gamma = {1.0, c.value};
    p.codes = {gmcstr_code::kPositive, gmcstr_code::kBoundary};
    const std::vector<Held> h = p.gains();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].param, 2);
    EXPECT_NEAR(h[0].gain, expected_gain(4.0, 1.5, 3.0, c.g1, c.g2, c.value), 1e-12);
    EXPECT_GE(h[0].value + h[0].step, 0.0);
  }
}

TEST(HeldParameters, AProfiledScaleIsEliminatedAndAFreeParameterTheDataDoNotDetermineIsLeftOut) {
  // Working variable 3 is the scale, profiled: the others' information is the Schur complement of
  // its diagonal. Parameter 4 duplicates parameter 1 exactly (a singular free block).
  Problem p(4);
  const double A[4][4] = {{5.0, 1.0, 2.0, 5.0}, {1.0, 3.0, 1.0, 1.0}, {2.0, 1.0, 6.0, 2.0}, {5.0, 1.0, 2.0, 5.0}};
  for (int32_t i = 1; i <= 4; ++i)
    for (int32_t j = i; j <= 4; ++j) p.a(i, j) = A[i - 1][j - 1];
  p.s_wv = 3;
  p.score = {0.2, 1.0, 0.0, 0.2};
  p.codes = {gmcstr_code::kPositive, gmcstr_code::kBoundary, gmcstr_code::kPositive, gmcstr_code::kPositive};
  const std::vector<Held> h = p.gains();
  ASSERT_EQ(h.size(), 1u);
  auto prof = [&](int i, int j) { return A[i][j] - A[i][2] * A[j][2] / A[2][2]; };
  EXPECT_NEAR(h[0].gain, expected_gain(prof(0, 0), prof(0, 1), prof(1, 1), 0.2, 1.0, 1.0), 1e-10);
}

TEST(HeldParameters, OnlyTheUpdatesHoldsAreJudged) {
  // A Cholesky matrix of order 2 (parameters 1..3: d1, l21, d2) whose structure held d2 (F, given
  // P: its derivative records are cleared, it has no score of its own), an F the user gave, an
  // exponential structure's correlation held at its floor, and a variance the update held.
  Problem p(6);
  for (int32_t i = 1; i <= 6; ++i) p.a(i, i) = 1.0;
  p.score = {0.0, 0.0, 0.5, 0.5, 0.5, 0.5};
  p.gamma = {1.0, 0.2, 4e-7, 2.0, 2e-7, 0.3};
  p.codes = {gmcstr_code::kPositive, gmcstr_code::kFixed,    gmcstr_code::kFixed,
             gmcstr_code::kFixed,    gmcstr_code::kBoundary, gmcstr_code::kBoundary};
  p.v.gmcstr2(4) = gmcstr_code::kFixed;
  p.structures({{model_code::kChol, 2, 1}, {model_code::kMetric, 10, 5}});
  const std::vector<Held> h = p.gains();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].param, 6);
  EXPECT_NEAR(h[0].gain, 0.125, 1e-12);
}

TEST(HeldParameters, AnAntedependencePivotAtItsCeilingIsJudgedButNotFreed) {
  // Parameters 1..3: d1, l21, d2 of M^-1 = L' D L; the structure held d2 at its ceiling (C, given P).
  Problem p(3);
  for (int32_t i = 1; i <= 3; ++i) p.a(i, i) = 2.0;
  p.score = {0.0, 0.0, 1e-3};
  p.gamma = {1.0, 0.5, 1e5};
  p.codes = {gmcstr_code::kPositive, gmcstr_code::kUnbounded, gmcstr_code::kConstrained};
  p.structures({{model_code::kAnte, 2, 1}});
  std::vector<Held> h = p.gains();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].param, 3);
  EXPECT_FALSE(h[0].freeable);
  EXPECT_NEAR(h[0].gain, 1e-6 / 4.0, 1e-15);
  std::vector<int32_t> gcon(p.codes);
  held_parameters::Releases r;
  EXPECT_FALSE(held_parameters::release(h, lumexa::View1<int32_t>(gcon.data(), 3), r));
  // A user's own constraint is no ceiling.
  p.v.gmcstr2(3) = gmcstr_code::kConstrained;
  EXPECT_TRUE(p.gains().empty());
}

TEST(HeldParameters, ReleaseFreesRisingOnesUntilTheyStopMovingOrHaveBeenFreedTwice) {
  std::vector<int32_t> gcon(3, gmcstr_code::kBoundary);
  held_parameters::Releases r;
  auto held = [](int32_t k, double value, double gain = 1e-3) {
    Held h;
    h.param = k;
    h.value = value;
    h.gain = gain;
    return h;
  };
  const lumexa::View1<int32_t> codes(gcon.data(), 3);
  EXPECT_TRUE(held_parameters::release({held(1, 0.5)}, codes, r));
  EXPECT_EQ(gcon[0], gmcstr_code::kPositive);
  EXPECT_EQ(gcon[1], gmcstr_code::kBoundary);
  gcon[0] = gmcstr_code::kBoundary;
  // Held again where it was freed from: it cannot pass its hold.
  EXPECT_FALSE(held_parameters::release({held(1, 0.5)}, codes, r));
  EXPECT_TRUE(held_parameters::release({held(1, 0.25)}, codes, r));
  EXPECT_FALSE(held_parameters::release({held(1, 0.1)}, codes, r));
  EXPECT_EQ(held_parameters::rising({held(1, 0.5), held(2, 0.5, 1e-7)}).size(), 1u);
}

TEST(HeldParameters, TheReportNamesEachAndEndsTheFitUnconverged) {
  var_arrays::var_s v;
  lumexa::assign_text_vector(v.vparameters, {"us!1:1", "us!2:2"});
  Held h;
  h.param = 2;
  h.gain = 4.72e-3;
  int32_t converge = 1;
  error_handler_type::error_handler& err = lumexa_test::context().einfo;
  held_parameters::report(err, v, {h}, converge);
  EXPECT_EQ(converge, 0);
  ASSERT_EQ(err.count, 1);
  EXPECT_EQ(std::string(err.text(1)),
            "us!2:2 was held where the log-likelihood still rose away from it (by about 0.00472), and the fit could "
            "not move it there: not at the optimum");
  EXPECT_EQ(err.type(1), error_handler_type::kWarning);
}

}  // namespace
