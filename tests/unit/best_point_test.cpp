#include "engine/fit/best_point.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using best_point::Point;

Point at(std::vector<double> values, double loglik, double gain = -1.0, int32_t df = 40) {
  Point p;
  p.values = std::move(values);
  p.loglik = loglik;
  p.df = df;
  p.gain = gain;
  return p;
}

TEST(BestPoint, TheBestIsKeptAndAFallBeyondTheRoundingGoesBackToIt) {
  struct Case {
    const char* name;
    std::vector<Point> cycles;  // the last is where the fit ends
    bool back;
    double best;  // the best's first value, when back
  };
  const std::vector<Case> cases = {
      {"no fall", {at({1.0}, -10.0), at({1.1}, -9.0)}, false, 0.0},
      {"a fall of 1e-7 is none", {at({1.0}, -10.0), at({1.1}, -9.0), at({1.2}, -9.0000001)}, false, 0.0},
      {"a fall elsewhere", {at({1.0}, -10.0), at({1.1}, -9.0), at({1.2}, -9.5)}, true, 1.1},
      {"the first of equal bests", {at({1.1}, -9.0), at({1.2}, -9.0), at({1.3}, -9.5)}, true, 1.1},
      // The likelihoods at one point spread by 3e-6: a last 2e-6 below the best there is rounding.
      {"spread at one point",
       {at({1.0}, -9.0), at({1.0}, -8.999997), at({1.0 + 1e-7}, -8.999999)},
       false, 0.0},
      // Steps of 1e-4 relative predicted to gain 1e-9 span a likelihood change of some 2e-8: the
      // points are one, and their likelihoods' spread of 2.4e-6 is rounding.
      {"small steps' rounding",
       {at({1.0}, -9.0, 1e-9), at({1.0001}, -9.0000007, 1e-9), at({1.0002}, -9.0000002, 1e-9),
        at({1.0003}, -9.0000021, 1e-9), at({1.0004}, -9.0000024, 1e-9)},
       false, 0.0},
      // Steps predicted to gain 1e-5 lead to other points: the rounding of the last point's
      // likelihood is unknown, and its fall of 5e-6 is a fall.
      {"a fall past steps that gain",
       {at({1.0}, -9.0, 1e-5), at({1.0001}, -9.0000007, 1e-5), at({1.0002}, -9.000005, 1e-5)},
       true, 1.0},
      // A large step's fall is a fall, whatever it was predicted to gain.
      {"a large step's fall", {at({1.0}, -9.0, 1e-9), at({1.5}, -9.1, 1e-9), at({1.5}, -9.1)}, true, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    best_point::Record r;
    for (const Point& p : c.cycles) r.add(p);
    const Point* b = r.above(c.cycles.back());
    EXPECT_EQ(b != nullptr, c.back);
    if (b != nullptr && c.back) {
      EXPECT_DOUBLE_EQ(b->values[0], c.best);
    }
  }
}

TEST(BestPoint, LikelihoodsOfAnotherDfAreNotCompared) {
  // More singularities after cycle 2 change X: the likelihoods before belong to another model.
  best_point::Record r;
  r.add(at({1.0}, -5.0, -1.0, 41));
  r.add(at({1.1}, -9.0, -1.0, 40));
  r.add(at({1.2}, -9.5, -1.0, 40));
  const Point* b = r.above(at({1.2}, -9.5, -1.0, 40));
  ASSERT_NE(b, nullptr);
  EXPECT_DOUBLE_EQ(b->values[0], 1.1);
  EXPECT_EQ(r.above(at({1.2}, -9.5, -1.0, 39)), nullptr);
}

TEST(BestPoint, ANonFiniteLikelihoodIsNeitherBestNorLast) {
  best_point::Record r;
  r.add(at({1.0}, -9.0));
  r.add(at({1.1}, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(r.above(at({1.1}, std::numeric_limits<double>::quiet_NaN())), nullptr);
  const Point* b = r.above(at({1.2}, -10.0));
  ASSERT_NE(b, nullptr);
  EXPECT_DOUBLE_EQ(b->values[0], 1.0);
}

}  // namespace
