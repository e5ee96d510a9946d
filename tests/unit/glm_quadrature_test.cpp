// The Gauss-Hermite node grid and the per-record random-effect design of the GLM quadrature step.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/fit/glm/glm_quadrature.h"
#include "engine/model/messages/error_handler.h"

namespace {

// Owns every buffer the QuadratureArgs views point into, so a Grid is built once and used in
// place: a copy would leave its views aimed at the original's vectors.
struct Grid {
  std::vector<double> zval, values, zqa, zqw;
  std::vector<double> columns_words, starts_words;  // integer storage, two per word
  work_arrays::QuadratureArgs args;

  // Sets up q effects, p points per dimension and nodes grid nodes in total, plus optional sparse
  // records.
  Grid(int32_t q, int32_t p, int32_t nodes, const std::vector<std::vector<std::pair<int32_t, double>>>& rows = {}) {
    // Each row: the response (column 1) then (column, value) pairs.
    std::vector<int32_t> cols, starts;
    // Each record starts at its offset into values: a response 9.0 under column 1, then its pairs.
    // For example, the rows {{2, 1.0}, {3, 0.5}} give values {9, 1, 0.5}, cols {1, 2, 3} and
    // starts {0}.
    for (const auto& r : rows) {
      starts.push_back(static_cast<int32_t>(values.size()));
      values.push_back(9.0);
      cols.push_back(1);
      for (const auto& e : r) {
        cols.push_back(e.first);
        values.push_back(e.second);
      }
    }
    // Two integers share one word, so n integers need n / 2 + 1 words: 3 columns take 2 words, and
    // an empty list still gets one.
    columns_words.assign(cols.size() / 2 + 1, 0.0);
    starts_words.assign(starts.size() / 2 + 1, 0.0);
    args.columns = lumexa::IntView1(columns_words.data(), static_cast<int64_t>(cols.size()));
    args.starts = lumexa::IntView1(starts_words.data(), static_cast<int64_t>(starts.size()));
    // The integer views are indexed from 1, hence the + 1.
    for (std::size_t i = 0; i < cols.size(); ++i) args.columns.set(static_cast<int64_t>(i) + 1, cols[i]);
    for (std::size_t i = 0; i < starts.size(); ++i) args.starts.set(static_cast<int64_t>(i) + 1, starts[i]);
    // One slot per effect per record, plus one so the buffer is never empty. It is filled with -1
    // so that any slot the design leaves unwritten stands out.
    zval.assign(static_cast<std::size_t>(q) * rows.size() + 1, -1.0);
    // Coordinates are stored node by node, q to a node. max(nodes, 1) keeps both node buffers
    // non-empty.
    zqa.assign(static_cast<std::size_t>(q) * std::max(nodes, 1), 0.0);
    zqw.assign(static_cast<std::size_t>(std::max(nodes, 1)), 0.0);
    args.zcol = q;
    args.actrow = static_cast<int32_t>(rows.size());
    args.zval = lumexa::View1<double>(zval.data(), static_cast<int64_t>(zval.size()));
    args.values = lumexa::View1<double>(values.data(), static_cast<int64_t>(values.size()));
    args.zqa = lumexa::View1<double>(zqa.data(), static_cast<int64_t>(zqa.size()));
    args.zqw = lumexa::View1<double>(zqw.data(), static_cast<int64_t>(zqw.size()));
    args.points = nodes;
    args.third = p;
  }
};

TEST(GlmQuadrature, RulesIntegrateNormalMoments) {
  error_handler_type::error_handler err;
  // Moments of N(0,1): E 1 = 1, E x^2 = 1, E x^4 = 3, E x^6 = 15; odd ones 0. The 20-point rule is
  // held to seven significant digits, the 10-point rule to five.
  struct Case {
    int32_t p;
    double tol;
  };
  // The tolerance is relative once the moment exceeds 1: the sixth moment under the 20-point rule
  // may miss 15 by 15 * 2e-6.
  for (const Case c : {Case{10, 2e-4}, Case{20, 2e-6}}) {
    Grid g(1, c.p, c.p);
    // quinit returns 0 when it accepts the rule and grid.
    ASSERT_EQ(glm::quinit(err, g.args), 0);
    double m[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int32_t n = 0; n < c.p; ++n)
      for (int k = 0; k <= 6; ++k) m[k] += g.zqw[n] * std::pow(g.zqa[n], k);
    const double expected[7] = {1, 0, 1, 0, 3, 0, 15};
    for (int k = 0; k <= 6; ++k) EXPECT_NEAR(m[k], expected[k], c.tol * std::max(1.0, expected[k])) << c.p << " " << k;
    // Nodes come out strictly ascending.
    for (int32_t n = 1; n < c.p; ++n) EXPECT_LT(g.zqa[n - 1], g.zqa[n]);
  }
}

TEST(GlmQuadrature, GridsOfTwoAndThreeEffects) {
  error_handler_type::error_handler err;
  // Two effects at 10 points each give 10^2 = 100 product nodes.
  Grid g2(2, 10, 100);
  ASSERT_EQ(glm::quinit(err, g2.args), 0);
  // First coordinate fastest.
  EXPECT_EQ(g2.zqa[0], quadaw::qua[0]);
  EXPECT_EQ(g2.zqa[1], quadaw::qua[0]);
  // Node 1 is (qua[1], qua[0]), so the first coordinate advances before the second.
  EXPECT_EQ(g2.zqa[2], quadaw::qua[1]);
  EXPECT_EQ(g2.zqa[3], quadaw::qua[0]);
  // Each node's weight is the product of its per-dimension weights.
  EXPECT_EQ(g2.zqw[1], quadaw::quw[1] * quadaw::quw[0]);
  double s = 0, x2y2 = 0, xy = 0;
  for (int n = 0; n < 100; ++n) {
    s += g2.zqw[n];
    // For independent standard normals E[x^2 y^2] = 1, and E[xy] vanishes by symmetry, hence its
    // much tighter tolerance.
    x2y2 += g2.zqw[n] * std::pow(g2.zqa[2 * n] * g2.zqa[2 * n + 1], 2);
    xy += g2.zqw[n] * g2.zqa[2 * n] * g2.zqa[2 * n + 1];
  }
  EXPECT_NEAR(s, 1.0, 2e-4);
  EXPECT_NEAR(x2y2, 1.0, 4e-4);
  EXPECT_NEAR(xy, 0.0, 1e-12);

  // Three effects at 20 points each: 20^3 = 8000 nodes.
  Grid g3(3, 20, 8000);
  ASSERT_EQ(glm::quinit(err, g3.args), 0);
  double s3 = 0;
  for (double w : g3.zqw) s3 += w;
  EXPECT_NEAR(s3, 1.0, 1e-5);
}

TEST(GlmQuadrature, RefusedRulesAndGrids) {
  error_handler_type::error_handler err;
  struct Case {
    const char* name;
    int32_t q, p, nodes;
  };
  const Case cases[] = {{"15 points per dimension", 1, 15, 15}, {"5 points per dimension", 1, 5, 5},
                        {"nodes not p^2", 2, 10, 10},          {"four effects", 4, 10, 10000},
                        {"no effects", 0, 10, 10}};
  for (const Case& c : cases) {
    // The buffers are sized for at least one effect; zcol is then set to the case's own count,
    // including 0.
    Grid g(std::max(c.q, 1), c.p, c.nodes);
    g.args.zcol = c.q;
    // Both quinit and quiniw refuse each case with 1.
    EXPECT_EQ(glm::quinit(err, g.args), 1) << c.name;
    EXPECT_EQ(glm::quiniw(err, g.args), 1) << c.name;
  }
}

TEST(GlmQuadrature, DesignValuesAndHoles) {
  error_handler_type::error_handler err;
  // Record 1 has both effects, record 2 only the second (a hole), record 3 none (two holes).
  Grid g(2, 10, 100, {{{2, 1.0}, {3, 0.5}, {7, 4.0}}, {{3, 2.5}}, {{5, 1.0}}});
  ASSERT_EQ(glm::quinit(err, g.args), 0);
  const std::vector<double> expected = {1.0, 0.5, 0.0, 2.5, 0.0, 0.0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(g.zval[i], expected[i]) << i;
  // The holes are reported as a single notice, not as an error.
  ASSERT_EQ(err.count, 1);
  EXPECT_EQ(std::string(err.text(1)), "3 Quadrature holes in design to fix");
  EXPECT_EQ(err.type(1), error_handler_type::kNotice);
}

}  // namespace
