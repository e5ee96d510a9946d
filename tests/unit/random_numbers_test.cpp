/*
 * Tests the seeded uniform and normal random streams held in the shared test context. w6ursi seeds
 * one of the streams 1 to 10 by writing three integer states, and w6urnm draws uniforms from a
 * stream in single-precision arithmetic while advancing those states. w6vnrv returns deviates for
 * the current stream: pairs in turn or a held value, as set by a per-stream state and hold. The
 * w6kcrn block holds the states, seeded flags, tseed and the current stream, and w6vcrv holds the
 * per-stream state and hold values.
 */
#include "engine/model/numerics/random_numbers.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Expected values were computed by a separate gfortran program with REAL (single precision)
// quotients and sums, printed with 17 significant digits.

namespace {

// Both blocks are cleared before and after each test, so no seed, seeded flag or held deviate
// reaches the next test or another suite using the same context.
class RandomNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    lumexa_test::context().w6kcrn = {};
    lumexa_test::context().w6vcrv = {};
  }
  void TearDown() override {
    lumexa_test::context().w6kcrn = {};
    lumexa_test::context().w6vcrv = {};
  }
  // Column k of nrands holds stream k's three states in rows 1 to 3, and states() reads them back
  // in that order.
  static void set_states(int32_t k, int32_t s1, int32_t s2, int32_t s3) {
    w6kcrn::nrands(lumexa_test::context())(1, k) = s1;
    w6kcrn::nrands(lumexa_test::context())(2, k) = s2;
    w6kcrn::nrands(lumexa_test::context())(3, k) = s3;
  }
  static std::vector<int32_t> states(int32_t k) {
    return {w6kcrn::nrands(lumexa_test::context())(1, k), w6kcrn::nrands(lumexa_test::context())(2, k), w6kcrn::nrands(lumexa_test::context())(3, k)};
  }
};

TEST_F(RandomNumbers, SeedDigitsGiveTheThreeStates) {
  struct Case {
    int32_t seed;
    std::vector<int32_t> states;
  };
  // A seed and its negative give the same states. The last case's expected states are built only
  // from its lowest six digits.
  const std::vector<Case> cases = {
      {123456, {213, 159, 105}},
      {-123456, {213, 159, 105}},
      // Digits that give 0 are replaced: 1000 has thousands digit 1, all others 0.
      {1000, {37, 874, 536}},
      // Only the lowest six digits count.
      {2147483647, {37 * 3 + 17 * 7, 37 * 8 + 17 * 4, 37 * 4 + 17 * 6}},
  };
  for (const auto& c : cases) {
    // Clearing for each case lets every case start unseeded and keeps stream 2's zero check
    // meaningful.
    lumexa_test::context().w6kcrn = {};
    int32_t used = -1;
    w6ursi(lumexa_test::context(), c.seed, 3, used);
    EXPECT_EQ(states(3), c.states) << c.seed;
    EXPECT_EQ(used, 0);
    // randic(k) = 1 marks stream k as seeded. That mark is what makes a later seed-0 call leave
    // the stream's states alone.
    EXPECT_EQ(w6kcrn::randic(lumexa_test::context())(3), 1);
    EXPECT_EQ(states(2), (std::vector<int32_t>{0, 0, 0})) << "other streams untouched";
  }
}

TEST_F(RandomNumbers, SeedZeroUsesTseedOnlyForAnUnseededStream) {
  int32_t used = -1;
  w6ursi(lumexa_test::context(), 0, 4, used);
  // With tseed still 0, an unseeded stream gets these states. Later tests treat them as stream 1's
  // state at load.
  EXPECT_EQ(states(4), (std::vector<int32_t>{219, 874, 536}));
  EXPECT_EQ(used, 0);

  // A seeded stream keeps its state.
  set_states(4, 5, 6, 7);
  used = -1;
  w6ursi(lumexa_test::context(), 0, 4, used);
  EXPECT_EQ(states(4), (std::vector<int32_t>{5, 6, 7}));
  EXPECT_EQ(used, 0);

  // Once tseed is set, seed 0 on an unseeded stream behaves like seed 123456 and reports tseed
  // through used.
  lumexa_test::context().w6kcrn.tseed = 123456;
  used = -1;
  w6ursi(lumexa_test::context(), 0, 7, used);
  EXPECT_EQ(states(7), (std::vector<int32_t>{213, 159, 105}));
  EXPECT_EQ(used, 123456);
}

TEST_F(RandomNumbers, StreamsOutsideOneToTenAreLeftAlone) {
  int32_t used = -1;
  w6ursi(lumexa_test::context(), 123456, 0, used);
  w6ursi(lumexa_test::context(), 123456, 11, used);
  EXPECT_EQ(used, 0);
  double v[2] = {-1.0, -1.0};
  w6urnm(lumexa_test::context(), v, 2, 0);
  w6urnm(lumexa_test::context(), v, 2, 11);
  EXPECT_EQ(v[0], -1.0);
  EXPECT_EQ(v[1], -1.0);
  for (int k = 1; k <= w6kcrn::kStreams; ++k) EXPECT_EQ(w6kcrn::randic(lumexa_test::context())(k), 0);
}

// The six values are single-precision results widened to double, so exact equality holds. The
// split into two calls of three shows that the stream continues where it stopped.
TEST_F(RandomNumbers, UniformsFollowSinglePrecisionArithmetic) {
  set_states(2, 219, 874, 536);
  std::vector<double> u(6, -1.0);
  w6urnm(lumexa_test::context(), u.data(), 3, 2);
  w6urnm(lumexa_test::context(), u.data() + 3, 3, 2);
  const std::vector<double> expected = {2.02360272407531738e-01, 5.58808922767639160e-01, 8.59740257263183594e-01,
                                        8.95764827728271484e-01, 3.94508361816406250e-01, 7.93155193328857422e-01};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(u[i], expected[i]) << i;
  EXPECT_EQ(states(2), (std::vector<int32_t>{18500, 7268, 28569}));
}

// Here the single-precision sum of quotients is whole, so its fractional part is zero. The value
// is therefore recomputed in double, giving 7.6e-8 here and just below 1 in the second case.
TEST_F(RandomNumbers, ZeroInSinglePrecisionFallsBackToDouble) {
  // The next states (1, 1, 30321) and (1, 1889, 28432) sum to a whole number in single precision.
  set_states(1, 15046, 19911, 9632);
  double u = -1.0;
  w6urnm(lumexa_test::context(), &u, 1, 1);
  EXPECT_EQ(u, 7.62435865553356962e-08);
  EXPECT_EQ(states(1), (std::vector<int32_t>{1, 1, 30321}));

  set_states(1, 15046, 892, 10156);
  w6urnm(lumexa_test::context(), &u, 1, 1);
  EXPECT_EQ(u, 9.99999968517699345e-01);
}

TEST_F(RandomNumbers, NonPositiveCountWritesNothingButKeepsTheState) {
  set_states(6, 100, 200, 300);
  double u = -1.0;
  w6urnm(lumexa_test::context(), &u, 0, 6);
  w6urnm(lumexa_test::context(), &u, -4, 6);
  EXPECT_EQ(u, -1.0);
  EXPECT_EQ(states(6), (std::vector<int32_t>{100, 200, 300}));
}

TEST_F(RandomNumbers, UniformsLieInTheUnitInterval) {
  int32_t used = 0;
  w6ursi(lumexa_test::context(), 987654, 9, used);
  std::vector<double> u(200000);
  w6urnm(lumexa_test::context(), u.data(), static_cast<int32_t>(u.size()), 9);
  double sum = 0.0;
  for (double x : u) {
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    sum += x;
  }
  EXPECT_NEAR(sum / static_cast<double>(u.size()), 0.5, 0.005);
}

// From the zero state at load: stream 1 seeded as by seed 0, the first deviate the held 0, then
// the pairs of the polar method in order.
TEST_F(RandomNumbers, DeviatesFromTheStateAtLoad) {
  // The first call on a cleared context makes stream 1 current, seeds it and returns the held
  // value 0.
  const double v = 2.0;
  EXPECT_EQ(w6vnrv(lumexa_test::context(), v), 0.0);
  EXPECT_EQ(lumexa_test::context().w6kcrn.irseq, 1);
  EXPECT_EQ(w6kcrn::randic(lumexa_test::context())(1), 1);
  const std::vector<double> expected = {-1.96123533562677710e+00, 3.87509215637914795e-01, -6.58665258878234128e-01,
                                        1.83039285985304323e+00,  9.17268205301827066e-01, 2.74346139143445245e-01};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(w6vnrv(lumexa_test::context(), v), expected[i]) << i;
}

TEST_F(RandomNumbers, CurrentStreamIsUsedAndOtherStatesDrawScaledUniforms) {
  // Stream 8 seeded like stream 1 at load, with a new pair due: the same pair as above.
  lumexa_test::context().w6kcrn.irseq = 8;
  set_states(8, 219, 874, 536);
  w6kcrn::randic(lumexa_test::context())(8) = 1;
  w6vcrv::state(lumexa_test::context())(8) = 2;
  EXPECT_DOUBLE_EQ(w6vnrv(lumexa_test::context(), 2.0), -1.96123533562677710e+00);
  EXPECT_EQ(w6vcrv::state(lumexa_test::context())(8), 0);
  EXPECT_DOUBLE_EQ(w6vcrv::hold(lumexa_test::context())(8), 3.87509215637914795e-01);
  EXPECT_DOUBLE_EQ(w6vnrv(lumexa_test::context(), 2.0), 3.87509215637914795e-01);
  EXPECT_EQ(w6vcrv::state(lumexa_test::context())(8), 2);

  // Any other state: a uniform from stream 5 times v.
  w6vcrv::state(lumexa_test::context())(8) = 1;
  set_states(5, 219, 874, 536);
  EXPECT_EQ(w6vnrv(lumexa_test::context(), 3.0), 2.02360272407531738e-01 * 3.0);
  EXPECT_EQ(w6vcrv::state(lumexa_test::context())(8), 1);
  EXPECT_EQ(states(5), (std::vector<int32_t>{7180, 29100, 151}));
}

}  // namespace
