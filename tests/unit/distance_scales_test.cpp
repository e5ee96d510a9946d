// The scale of a metric layout (the median spacing of its points to their nearest neighbours,
// within blocks) against a brute-force search, the maps between a parameter's internal and user
// values, and the set-up that divides the known store's coordinates.
#include "engine/setup/distance_scales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/setup/codes.h"

namespace {

// Every pair of points of a block, the nearest positive distance of each point, their median.
double brute_median(const std::vector<double>& c, int stride, const std::vector<int>& block) {
  const int n = static_cast<int>(c.size()) / stride;
  std::vector<double> nn;
  for (int i = 0; i < n; ++i) {
    double best = HUGE_VAL;
    for (int j = 0; j < n; ++j) {
      if (block[i] != block[j]) continue;
      double ss = 0.0;
      for (int d = 0; d < stride; ++d) ss += (c[i * stride + d] - c[j * stride + d]) * (c[i * stride + d] - c[j * stride + d]);
      if (ss > 0.0) best = std::min(best, std::sqrt(ss));
    }
    if (std::isfinite(best)) nn.push_back(best);
  }
  if (nn.empty()) return 1.0;
  std::sort(nn.begin(), nn.end());
  const std::size_t m = nn.size();
  return m % 2 == 1 ? nn[m / 2] : (nn[m / 2 - 1] + nn[m / 2]) / 2.0;
}

std::vector<int64_t> starts_of(const std::vector<int>& block) {
  std::vector<int64_t> s;
  for (std::size_t i = 0; i < block.size(); ++i)
    if (i == 0 || block[i] != block[i - 1]) s.push_back(static_cast<int64_t>(i));
  return s;
}

}  // namespace

TEST(DistanceScales, MedianSpacingIsTheBruteForceMedianOfNearestNeighbours) {
  struct Case {
    const char* what;
    std::vector<double> coords;
    int stride;
    std::vector<int> block;  // empty: one block
  };
  std::vector<double> scattered;
  for (int i = 0; i < 41; ++i) scattered.push_back(std::fmod(i * 7.31, 13.0) + 0.01 * i);
  std::vector<double> plane;
  for (int i = 0; i < 30; ++i) {
    plane.push_back(std::fmod(i * 3.7, 5.0));
    plane.push_back(std::fmod(i * 1.9, 4.0) * 1e3);
  }
  const std::vector<Case> cases = {
      {"a line, odd count, unsorted", scattered, 1, {}},
      {"a line, even count", {0.0, 1.0, 1.5, 4.0, 4.1, 9.0}, 1, {}},
      {"a plane, its axes in different units", plane, 2, {}},
      {"points repeated at zero distance", {2.0, 2.0, 2.0, 5.0, 5.0, 6.5}, 1, {}},
      {"subjects at the same times: only distances within a subject", {0.0, 0.3, 2.0, 0.0, 0.3, 2.0, 0.1, 3.0}, 1,
       {1, 1, 1, 2, 2, 2, 3, 3}},
      {"a plane in blocks", {0, 0, 1, 1, 0, 0, 2, 0, 3, 5}, 2, {1, 1, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> block = c.block;
    if (block.empty()) block.assign(c.coords.size() / static_cast<std::size_t>(c.stride), 1);
    const double h = distance_scales::median_spacing(c.coords, c.stride, c.block.empty() ? std::vector<int64_t>{} : starts_of(block));
    EXPECT_DOUBLE_EQ(h, brute_median(c.coords, c.stride, block));
  }
  // Nothing at a positive distance: the unit stays.
  EXPECT_EQ(distance_scales::median_spacing({3.0}, 1, {}), 1.0);
  EXPECT_EQ(distance_scales::median_spacing({3.0, 1.0, 3.0, 1.0}, 2, {}), 1.0);
  EXPECT_EQ(distance_scales::median_spacing({0.0, 1.0, 5.0}, 1, {0, 1, 2}), 1.0);
}

TEST(DistanceScales, MapsGoBothWaysWithTheirDerivative) {
  const double h = 37.5;
  struct Case {
    lumexa::DistanceParameter p;
    double user;
    double internal;  // the value at distance h, or the length in units of h
  };
  const std::vector<Case> cases = {
      {{1, 0}, 150.0, 4.0},
      {{1, 1}, 0.99, std::pow(0.99, h)},
      {{1, 2}, 0.9999, std::pow(0.9999, h * h)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.power);
    EXPECT_NEAR(distance_scales::to_internal(c.p, h, c.user), c.internal, 1e-13 * c.internal);
    EXPECT_NEAR(distance_scales::to_user(c.p, h, c.internal), c.user, 1e-13 * c.user);
    const double e = 1e-6 * c.user;
    const double numeric = (distance_scales::to_internal(c.p, h, c.user + e) - distance_scales::to_internal(c.p, h, c.user - e)) / (2 * e);
    EXPECT_NEAR(distance_scales::jacobian(c.p, h, c.internal, c.user), numeric, 1e-6 * std::fabs(numeric));
    // A layout already in its own unit changes nothing, to the last bit.
    EXPECT_EQ(distance_scales::to_user(c.p, 1.0, 0.123456789), 0.123456789);
    EXPECT_EQ(distance_scales::to_internal(c.p, 1.0, 0.123456789), 0.123456789);
  }
}

namespace {

// Three metric structures over one parameter vector: exp on a line (parameter 1, free), gau on a
// line (parameter 2, fixed by the user) and a Matern over a plane with its variance (phi, nu,
// variance: parameters 3 to 5). Their layouts are entries 1 to 3 of the known store.
struct Layouts {
  var_arrays::var_s var;
  known_arrays::known_s known;
  std::vector<double> line = {0.0, 200.0, 500.0, 900.0, 1000.0};
  std::vector<double> plane = {0.0, 0.0, 0.003, 0.0, 0.0, 0.004, 0.01, 0.01};
  Layouts() {
    var.nstruc = 3;
    var.ngamma = 5;
    var.struc.allocate(struc_entry::kLength, 3, 0);
    auto set = [&](int j, int order, int model, int sub, int first, int np, int variance) {
      structure(var.struc, j).order() = order;
      structure(var.struc, j).model() = model;
      structure(var.struc, j).sub_code() = sub;
      structure(var.struc, j).first_param() = first;
      structure(var.struc, j).nparam() = np;
      structure(var.struc, j).variance_param() = variance;
    };
    set(1, 5, model_code::kMetric, metric_code::kExp, 1, 1, 0);
    set(2, 5, model_code::kMetric, metric_code::kGau, 2, 1, 0);
    set(3, 4, model_code::kMetric, metric_code::kMatern, 3, 3, 5);
    var.gmcstr.allocate(1, 5, gmcstr_code::kUnbounded);
    var.gmcstr(2) = gmcstr_code::kFixed;
    known.nainv = 3;
    known.locainv.allocate(known_arrays::kLocationRows, 3, 0);
    known.ainv.allocate(1, 1 + 5 + 5 + 8, 0.0);
    known.llainv.allocate(1, 18, 0);
    int64_t at = 2;
    auto entry = [&](int k, int64_t size, int stride, const std::vector<double>& xy) {
      auto e = known_arrays::entry(known.locainv, k);
      e.size() = size;
      e.form() = known_arrays::form::kMetricBase + k;
      e.first_value() = at;
      e.words() = 1 + 6 * (k - 1);
      e.extra() = 1;
      known.llainv(e.words() + 1) = stride;
      for (std::size_t i = 0; i < xy.size(); ++i) known.ainv(at + static_cast<int64_t>(i)) = xy[i];
      at += static_cast<int64_t>(xy.size());
    };
    entry(1, 5, 1, line);
    entry(2, 5, 1, line);
    entry(3, 4, 2, plane);
  }
};

}  // namespace

TEST(DistanceScales, LayoutsAreDividedByTheirSpacingUnlessTheUserFixedTheirParameter) {
  Layouts f;
  lumexa::Scales scales;
  distance_scales::scale_layouts(f.known, f.var, scales);
  ASSERT_EQ(scales.distances.size(), 3u);
  // Nearest neighbours 200, 200, 300, 100, 100 on the line; 0.003, 0.003, 0.004 and 0.0117 in the plane.
  const double h_line = 200.0, h_plane = 0.0035;
  struct Want {
    int structure;
    double h;
    int k, power;
    int64_t first;
    std::vector<double> coords;
  };
  const std::vector<Want> want = {{1, h_line, 1, 1, 2, f.line}, {2, 1.0, 2, 2, 7, f.line}, {3, h_plane, 3, 0, 12, f.plane}};
  for (std::size_t s = 0; s < want.size(); ++s) {
    SCOPED_TRACE(want[s].structure);
    const lumexa::DistanceScale& got = scales.distances[s];
    EXPECT_EQ(got.structure, want[s].structure);
    EXPECT_DOUBLE_EQ(got.h, want[s].h);
    // Only the parameters of distance: not the Matern's smoothness nor its variance.
    ASSERT_EQ(got.parameters.size(), 1u);
    EXPECT_EQ(got.parameters[0].k, want[s].k);
    EXPECT_EQ(got.parameters[0].power, want[s].power);
    for (std::size_t i = 0; i < want[s].coords.size(); ++i)
      EXPECT_DOUBLE_EQ(f.known.ainv(want[s].first + static_cast<int64_t>(i)), want[s].coords[i] / want[s].h);
  }
}

TEST(DistanceScales, ALayoutInBlocksTakesItsSpacingWithinEachBlock) {
  // Three subjects at the same times 0, 0.002, 0.005 and 0.009 (thousandths): across subjects
  // the times coincide, within one the nearest neighbours are 0.002, 0.002, 0.003 and 0.004.
  var_arrays::var_s var;
  var.nstruc = 1;
  var.ngamma = 1;
  var.struc.allocate(struc_entry::kLength, 1, 0);
  structure(var.struc, 1).order() = 12;
  structure(var.struc, 1).model() = model_code::kMetric;
  structure(var.struc, 1).sub_code() = metric_code::kExp;
  structure(var.struc, 1).first_param() = 1;
  structure(var.struc, 1).nparam() = 1;
  var.gmcstr.allocate(1, 1, gmcstr_code::kUnbounded);
  known_arrays::known_s known;
  known.nainv = 1;
  known.locainv.allocate(known_arrays::kLocationRows, 1, 0);
  known.ainv.allocate(1, 13, 0.0);
  known.llainv.allocate(1, 4 + 24, 0);
  auto e = known_arrays::entry(known.locainv, 1);
  e.size() = 12;
  e.form() = known_arrays::form::kNestedMetric;
  e.first_value() = 2;
  e.words() = 1;
  const double times[4] = {0.0, 0.002, 0.005, 0.009};
  known.llainv(1) = metric_code::kExp;
  known.llainv(2) = 1;  // stride
  known.llainv(3) = 7;  // the data column of the subjects
  known.llainv(4) = 3;  // subjects
  for (int i = 1; i <= 12; ++i) {
    known.ainv(1 + i) = times[(i - 1) % 4];
    known.llainv(4 + 2 * i - 1) = (i - 1) / 4 + 1;  // subject code
    known.llainv(4 + 2 * i) = ((i - 1) / 4) * 4 + 1;  // first record of its run
  }
  lumexa::Scales scales;
  distance_scales::scale_layouts(known, var, scales);
  ASSERT_EQ(scales.distances.size(), 1u);
  EXPECT_DOUBLE_EQ(scales.distances[0].h, 0.0025);
  EXPECT_DOUBLE_EQ(known.ainv(2 + 4 + 3), 0.009 / 0.0025);
}
