#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/fit/boundary_release.h"
#include "engine/setup/codes.h"
#include "engine/setup/variance_parameters.h"

namespace {

// One factor-analytic structure over three variables and one factor (parameters 1..3 the specific
// variances, 4..6 the loadings), driven through the loop's calls to settle cycle by cycle.
struct Trials {
  var_arrays::var_s v;
  std::vector<double> gamma{0.0, 0.4, 0.0, 0.9, 0.8, 0.7};
  std::vector<int32_t> gcon{7, 1, 8, 1, 1, 1};
  std::vector<double> scores = std::vector<double>(6, 0.0);
  int64_t mark = 0;
  boundary_release::state st;

  Trials() {
    v.nstruc = 1;
    v.struc.allocate(struc_entry::kLength, 1, 0);
    auto s = structure(v.struc, 1);
    s.order() = 4;
    s.nparam() = 6;
    s.model() = model_code::kFa;
    s.first_param() = 1;
    s.factors() = 1;
  }
  bool cycle(bool converged, double loglik) {
    return boundary_release::settle(v, lumexa::View1<const double>(gamma.data(), 6),
                                    lumexa::View1<int32_t>(gcon.data(), 6), mark, st, converged, loglik,
                                    scores);
  }
  // A trial: the next call asks to free a zero; the loop runs the trial cycle, where the freed
  // zero has score `score` and comes back, and then the settle cycles, all converged at `loglik`.
  // Returns the parameter tried.
  int32_t trial(double loglik, double score = -1.0) {
    EXPECT_FALSE(cycle(true, loglik));
    EXPECT_EQ(mark, 2);
    const int32_t tried = st.candidate;
    for (int32_t q = 1; q <= 3; ++q) {
      if (q == tried || gamma[q - 1] != 0.0) continue;
      EXPECT_EQ(gcon[q - 1], 4) << "held during the trial: " << q;
    }
    std::fill(scores.begin(), scores.end(), 0.0);
    if (tried >= 1) scores[static_cast<std::size_t>(tried - 1)] = score;
    EXPECT_FALSE(cycle(true, loglik));  // the trial cycle has run
    EXPECT_EQ(mark, 0);
    for (int32_t i = 1; i < boundary_release::kSettleCycles; ++i) {
      EXPECT_FALSE(cycle(true, loglik));
    }
    return tried;
  }
};

TEST(BoundaryRelease, HeldZerosAreTriedOneAtATimeThenTheSetStands) {
  Trials t;
  EXPECT_EQ(t.trial(-100.0), 1);
  EXPECT_EQ(t.gcon[2], 8);  // its code given back after the trial
  EXPECT_EQ(t.trial(-100.0), 3);
  EXPECT_TRUE(t.cycle(true, -100.0 + 0.1 * boundary_release::kRoundGain));
  EXPECT_TRUE(t.cycle(true, -100.0 + 0.1 * boundary_release::kRoundGain));
}

TEST(BoundaryRelease, ZerosThatStoodNearZeroWhileTheLikelihoodRoseAreTriedAgain) {
  // The other parameters kept moving during the round: a zero's score at zero moves with them. A
  // score near zero may have turned; one far below zero has not.
  Trials t;
  EXPECT_EQ(t.trial(-100.0, -0.01), 1);
  EXPECT_EQ(t.trial(-99.999, -0.8), 3);
  const double later = -99.998;
  EXPECT_EQ(t.trial(later, -0.01), 1);
  EXPECT_TRUE(t.cycle(true, later));
  // Both far below zero: a rise alone tries nothing again.
  Trials u;
  EXPECT_EQ(u.trial(-100.0, -0.3), 1);
  EXPECT_EQ(u.trial(-99.999, -0.8), 3);
  EXPECT_TRUE(u.cycle(true, -99.9));
}

TEST(BoundaryRelease, RetriesEndAtTheTrialLimit) {
  Trials t;
  double loglik = -100.0;
  int32_t trials = 0;
  while (!t.cycle(true, loglik)) {
    if (t.mark == 2) {
      ++trials;
      t.scores.assign(6, -0.01);
      t.cycle(true, loglik);
      for (int32_t i = 1; i < boundary_release::kSettleCycles; ++i) t.cycle(true, loglik);
    }
    loglik += 1.0;  // a likelihood that never settles
    ASSERT_LE(trials, boundary_release::kMaxTrials);
  }
  EXPECT_EQ(trials, boundary_release::kMaxTrials);
}

}  // namespace
