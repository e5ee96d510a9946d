/*
 * Checks the constraint update for variance-component models against dense linear algebra. A
 * Fixture fills every array of an UpdateContext for n parameters and appends the constraint block
 * to the link coefficients. w6vupd then runs on that context, and the first test compares gamma,
 * step and the packed inverse AI with the Newton step of the reduced problem. Other tests cover
 * the warning for mixed types at iteration 1, the restraint step of w6vupd_vcmb on its own, and a
 * malformed block code that ends the update fatally. Messages and the fatal flag build up in the
 * shared test context, so each test resets its error handler.
 */
#include "engine/update/vcm_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_rows.h"
#include "engine/model/messages/error_handler.h"
#include "test_context.h"

namespace eh = error_handler_type;

namespace {

using dense_rows::Dense;
using dense_rows::inverse;

// Plain triple loop. The column count of a must equal b.size(), and b must be nonempty because
// b[0] gives the width of the result.
Dense product(const Dense& a, const Dense& b) {
  Dense c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b[0].size(); ++j)
      for (std::size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

// Swaps rows and columns. a must be nonempty, since a[0] gives the column count.
Dense transpose(const Dense& a) {
  Dense t(a[0].size(), std::vector<double>(a.size(), 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

// Every array of one update context; parameter k at AI position k. The constraint block (M and
// P = M (M'M)^-1, both b x a row by row) follows the n link coefficients.
struct Fixture {
  int32_t n;
  std::vector<double> gamma, gamcoef, gamlower, ai, score, work_ai, folded_ai, step, tol, gamold, gamentry, gamprev,
      forms, ai_copy;
  std::vector<int32_t> tgamma, rgmstr, gamlink, aimap, updctl;
  update::UpdateContext c;

  Fixture(const Dense& a, std::vector<double> u, std::vector<double> g, std::vector<int32_t> types,
          std::vector<int32_t> modelled, const Dense& M)
      : n(static_cast<int32_t>(g.size())) {
    c.ctx = &lumexa_test::context();
    // np is the length of a packed symmetric matrix of order n: for n = 3 it is 6.
    const std::size_t np = static_cast<std::size_t>(n) * (n + 1) / 2;
    gamma = g;
    gamprev = g;
    gamcoef.assign(n, 1.0);
    const int32_t b = static_cast<int32_t>(M.size()), na = static_cast<int32_t>(M[0].size());
    // This word encodes the block as 1000 times its column count plus its row count. For M =
    // {{1},{1}} that is 1002, and P = M / 2 = {{0.5},{0.5}}. So for n = 3, gamcoef reads 1, 1, 1,
    // 1002, 1, 1, 0.5, 0.5.
    gamcoef.push_back(1000.0 * na + b);
    const Dense P = product(M, inverse(product(transpose(M), M)));
    for (const Dense* X : {&M, &P})
      for (const auto& row : *X) gamcoef.insert(gamcoef.end(), row.begin(), row.end());
    gamlower.assign(n, 0.0);
    ai.assign(np, 0.0);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= j; ++i) ai[lumexa::packed_index(i, j) - 1] = a[i - 1][j - 1];
    score = u;
    work_ai.assign(np + n, 0.0);
    folded_ai.assign(np, 0.0);
    step.assign(n, 0.0);
    tol.assign(3 * n + 4, 0.0);
    gamold.assign(n, 0.0);
    gamentry.assign(n, 0.0);
    forms.assign(1, 0.0);
    ai_copy.assign(np, 0.0);
    tgamma = types;
    rgmstr.assign(n, 1);
    gamlink.assign(n, 0);
    // Each modelled parameter links to minus the first modelled index; unmodelled ones keep 0.
    for (int32_t k : modelled) gamlink[k - 1] = -modelled.front();
    aimap.assign(2 * n, 0);
    // Both rows of the 2 x n map hold k, so parameter k maps onto AI position k.
    for (int32_t k = 1; k <= n; ++k) aimap[2 * (k - 1)] = aimap[2 * (k - 1) + 1] = k;
    updctl = {0, 0, 0, 0};
    c.n = c.m = n;
    c.gamma = {gamma.data(), n};
    c.tgamma = {tgamma.data(), n};
    c.rgmstr = {rgmstr.data(), n};
    c.gamlink = {gamlink.data(), n};
    c.gamcoef = {gamcoef.data(), static_cast<int64_t>(gamcoef.size())};
    c.gamlower = {gamlower.data(), n};
    c.aimap = {aimap.data(), 2, n};
    c.ai = {ai.data(), static_cast<int64_t>(np)};
    c.score = {score.data(), n};
    c.work_ai = {work_ai.data(), static_cast<int64_t>(np + n)};
    c.folded_ai = {folded_ai.data(), static_cast<int64_t>(np)};
    c.step = {step.data(), n};
    c.tol = {tol.data(), static_cast<int64_t>(tol.size())};
    c.gamold = {gamold.data(), n};
    c.gamentry = {gamentry.data(), n};
    c.gamprev = {gamprev.data(), n};
    c.structures = {nullptr, 15, 0};
    c.forms = {forms.data(), 0};
    c.ai_copy = {ai_copy.data(), static_cast<int64_t>(np)};
    c.updctl = {updctl.data(), 4};
    c.vcm_p = 1;
    // With iteration 2 the first-iteration type warning stays silent; the warning test overrides
    // this.
    c.iteration = 2;
    c.progress = 1.0;
  }
  // Valid after w6vupd, which leaves the inverse AI matrix in ai.
  double inv(int32_t i, int32_t j) const {
    return ai[lumexa::packed_index(std::min(i, j), std::max(i, j)) - 1];
  }
};

class VcmTransform : public ::testing::Test {
 protected:
  // The context is shared by every test, so message counts and the fatal flag start from a fresh
  // handler.
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
  // Counts the logged messages whose trimmed text equals the given text exactly.
  static int32_t count(const std::string& text) {
    int32_t k = 0;
    for (int32_t i = 0; i < lumexa_test::context().einfo.count; ++i) k += lumexa_test::context().einfo.msg_text[i].trimmed() == text ? 1 : 0;
    return k;
  }
};

// Symmetric and positive definite, so every J' A J below can be inverted.
const Dense kAi3 = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.25}, {0.5, 0.25, 2.0}};

// The update under sigma_m = M sigma_n is the Newton step of the reduced problem: AI J' A J and
// score J' U, with J mapping the free parameters onto all of them; the inverse AI matrix comes
// back as J (J' A J)^-1 J'.
TEST_F(VcmTransform, UpdateEqualsTheNewtonStepOfTheReducedProblem) {
  struct Case {
    const char* name;
    std::vector<int32_t> modelled;
    Dense M;
    std::vector<double> start;
    Dense J;  // 3 x (free parameters): modelled through M, the others themselves
  };
  const Case cases[] = {
      {"two equal", {1, 2}, {{1.0}, {1.0}}, {0.5, 0.5, 2.0}, {{1, 0}, {1, 0}, {0, 1}}},
      {"a ratio", {1, 3}, {{1.0}, {2.5}}, {0.4, 1.5, 1.0}, {{1, 0}, {0, 1}, {2.5, 0}}},
      {"identity", {2, 3}, {{1.0, 0.0}, {0.0, 1.0}}, {0.7, 1.5, 1.0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"two of three", {1, 2, 3}, {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, {0.5, 0.5, 2.0}, {{1, 0}, {1, 0}, {0, 1}}},
  };
  const std::vector<double> u = {0.4, -0.3, 0.2};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f(kAi3, u, k.start, {2, 2, 2}, k.modelled, k.M);
    update::w6vupd(f.c);
    EXPECT_FALSE(lumexa_test::context().einfo.fatal);
    // Reduced AI and score. The expected change d = J (J' A J)^-1 J' U maps the reduced step back
    // onto all three parameters.
    const Dense Ar = product(transpose(k.J), product(kAi3, k.J));
    const Dense Vr = inverse(Ar);
    const Dense Ur = product(transpose(k.J), Dense{{u[0]}, {u[1]}, {u[2]}});
    const Dense dr = product(Vr, Ur);
    const Dense d = product(k.J, dr);
    const Dense V = product(k.J, product(Vr, transpose(k.J)));
    for (int32_t i = 1; i <= 3; ++i) {
      EXPECT_NEAR(f.gamma[i - 1], k.start[i - 1] + d[i - 1][0], 1e-13) << i;
      EXPECT_NEAR(f.step[i - 1], d[i - 1][0], 1e-13) << i;
      for (int32_t j = 1; j <= 3; ++j) EXPECT_NEAR(f.inv(i, j), V[i - 1][j - 1], 1e-13) << i << ' ' << j;
    }
    // Slots emptied by the model are constrained; the others stay free.
    const int32_t a = static_cast<int32_t>(k.M[0].size()), b = static_cast<int32_t>(k.M.size());
    // The first a modelled slots (a columns of M) stay free with code 1; the rest get 5. In "two
    // equal" slot 1 stays 1 and slot 2 becomes 5.
    for (int32_t r = 1; r <= b; ++r) EXPECT_EQ(f.rgmstr[k.modelled[r - 1] - 1], r <= a ? 1 : 5) << r;
    // Reset between cases so the fatal check of the next case sees only its own messages.
    lumexa_test::context().einfo = eh::error_handler();
  }
}

TEST_F(VcmTransform, DifferentTypesUnderOneParameterAreWarnedAtTheFirstIteration) {
  // Each iteration gets a fresh handler and fixture; parameters 1 and 2 have types 2 and 1 under
  // one constraint.
  for (int32_t it : {1, 2}) {
    lumexa_test::context().einfo = eh::error_handler();
    Fixture f(kAi3, {0.1, 0.1, 0.1}, {0.5, 0.5, 2.0}, {2, 1, 2}, {1, 2}, {{1.0}, {1.0}});
    f.c.iteration = it;
    update::w6vupd(f.c);
    EXPECT_EQ(count("VCM constraints link parameters of different types!"), it == 1 ? 1 : 0);
  }
}

// Restraint of the modelled parameters after the back-transformation, against the values at the
// call's entry (gamprev): one modelled parameter, M = 1.
TEST_F(VcmTransform, ModelledParametersAreRestrainedToTheirSpace) {
  struct Case {
    const char* name;
    int32_t type;
    double entry, mapped, expected;
    bool fixed;
  };
  const Case cases[] = {
      {"correlation beyond one", 3, 0.9, 1.2, std::min(1.15, (0.9 + 2.0) / 3.0), false},
      {"correlation changing sign", 3, 0.4, -0.3, -0.2, false},
      {"negative variance", 1, 0.4, -0.1, 0.2, false},
      {"negative variance ratio", 2, 0.4, -0.1, 0.2, false},
      {"more than five times", 2, 0.4, 3.0, 2.0, false},
      {"inside", 2, 0.4, 0.5, 0.5, false},
      {"restrained at almost the same value", 3, 0.999, 1.5, (0.999 + 2.0) / 3.0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lumexa_test::context().einfo = eh::error_handler();
    // One parameter with AI 1 and score 0; gamma starts at the mapped value, and gamprev is set to
    // the entry value next.
    Fixture f({{1.0}}, {0.0}, {k.mapped}, {k.type}, {1}, {{1.0}});
    f.gamprev[0] = k.entry;
    update::VcmBlock v;
    v.a = v.b = 1;
    v.base = 2;
    v.R = {1};
    v.Q = {1};
    v.T = {0};
    v.active = true;
    // The block is filled by hand so the restraint step runs without the transformation before it.
    const int32_t restrained = update::w6vupd_vcmb(f.c, v);
    EXPECT_DOUBLE_EQ(f.gamma[0], k.expected);
    EXPECT_DOUBLE_EQ(f.step[0], k.expected - k.entry);
    // The count is 1 only when the value moved; "inside" keeps 0.5 and returns 0.
    EXPECT_EQ(restrained, k.expected != k.mapped ? 1 : 0);
    EXPECT_EQ(count("Some VCM constrained parameters restrained to parameter space"), restrained);
    // Code 7 and the fixed message appear only when the restrained value lies close to the entry
    // value.
    EXPECT_EQ(f.rgmstr[0], k.fixed ? 7 : 1);
    EXPECT_EQ(count("and the VCM parameters, sigma_n, are therefore now fixed;"), k.fixed ? 1 : 0);
  }
}

TEST_F(VcmTransform, AMalformedBlockEndsTheUpdateBeforeAnyChange) {
  Fixture f(kAi3, {0.4, -0.3, 0.2}, {0.5, 0.5, 2.0}, {2, 2, 2}, {1, 2}, {{1.0}, {1.0}});
  // For n = 3 this element is the block code word.
  f.gamcoef[3] = 1003.0;  // three modelled parameters named, two constrained
  update::w6vupd(f.c);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  // Gamma still holds its starting values, so the fault stops the update before any write.
  EXPECT_EQ(f.gamma, (std::vector<double>{0.5, 0.5, 2.0}));
}

}  // namespace
