#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace eh = error_handler_type;
using vsd::Mat;

namespace {

// Packed lower triangle row by row ((i, j), i >= j, at i(i-1)/2 + j): the parameter order.
std::vector<double> params_of(const Mat& m) {
  std::vector<double> p;
  for (int i = 1; i <= m.n; ++i)
    for (int j = 1; j <= i; ++j) p.push_back(m(i, j));
  return p;
}
Mat matrix_of(const std::vector<double>& p, int d) {
  Mat m(d);
  std::size_t k = 0;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j, ++k) m(i, j) = m(j, i) = p[k];
  return m;
}
bool positive_definite(const Mat& m) {
  // Leading minors by LU without pivoting.
  Mat a = m;
  for (int k = 1; k <= a.n; ++k) {
    if (!(a(k, k) > 0.0)) return false;
    for (int i = k + 1; i <= a.n; ++i) {
      const double f = a(i, k) / a(k, k);
      for (int j = k; j <= a.n; ++j) a(i, j) -= f * a(k, j);
    }
  }
  return true;
}
int count_of(const std::vector<std::string>& msgs, const std::string& text) {
  int n = 0;
  for (const auto& m : msgs) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

// The matrix, its inverse and log-determinant, and per element the unit matrix with the
// derivative of the inverse and the trace that is the derivative of log|M|.
TEST(UnstructuredStructure, FormsMatrixInverseDerivativesAndTraces) {
  Mat M(3);
  const double v[3][3] = {{2.0, 0.6, -0.3}, {0.6, 1.5, 0.4}, {-0.3, 0.4, 1.2}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) M(i, j) = v[i - 1][j - 1];
  vsd::Harness h(6, 1);
  h.describe(1, 3, 6, 9, 1);
  h.gamma = params_of(M);
  h.gcon.assign(6, 3);
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.srec_w(1, 1), 9);
  EXPECT_EQ(h.srec_w(4, 1), 9);
  EXPECT_LT(vsd::rel_diff(h.srec_a(1, 3), M), 1e-14);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, 3), vsd::inverse(M)), 1e-12);
  EXPECT_NEAR(h.sldet[0], vsd::logdet(M), 1e-12);
  int k = 0;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) {
      ++k;
      SCOPED_TRACE(k);
      EXPECT_EQ(h.prec_w(1, k), 1000 + k);
      Mat E(3);
      E(i, j) = E(j, i) = 1.0;
      EXPECT_LT(vsd::rel_diff(h.prec_a(k, 3), E), 1e-15);
      const Mat Mi = vsd::inverse(M);
      EXPECT_LT(vsd::rel_diff(h.prec_b(k, 3), vsd::mul(vsd::mul(Mi, E), Mi)), 1e-12);
      const double step = 1e-6;
      const double dlog = (vsd::logdet(vsd::lin(1.0, M, step, E)) - vsd::logdet(vsd::lin(1.0, M, -step, E))) / (2 * step);
      EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(k - 1)], dlog, 1e-7);
      // Variances take the scale type of a single-trait G structure, covariances type C.
      EXPECT_EQ(h.gtype[static_cast<std::size_t>(k - 1)], i == j ? 2 : 4);
    }
  EXPECT_TRUE(h.gcon == std::vector<int32_t>(6, 3));
}

TEST(UnstructuredStructure, WrongParameterCountIsFault1009) {
  vsd::Harness h(5, 1);
  h.describe(1, 3, 5, 9, 1);
  h.gamma = {1.0, 0.1, 1.0, 0.1, 0.1};
  h.run();
  EXPECT_EQ(h.a.ifault, 1009);
}

// First iteration: the diagonal grows by 1.1 (tiny variances restart from 0.5) until the matrix
// inverts, with the warning on each pass.
TEST(UnstructuredStructure, FirstIterationInflatesAnIndefiniteMatrix) {
  eh::reset(lumexa_test::context().einfo, true);
  vsd::Harness h(3, 1);
  h.describe(1, 2, 3, 9, 1);
  h.gamma = {1.0, 2.0, 0.0005};
  h.a.kiter = 1;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  // Variance 2 restarts from 0.5; both grow until 1.1^(2k) * 0.5 > 4.
  double f = 1.0;
  int passes = 0;
  while (!(f * f * 0.5 > 4.0)) {
    f *= 1.100000023841858;
    ++passes;
  }
  EXPECT_DOUBLE_EQ(h.gamma[0], f);
  EXPECT_DOUBLE_EQ(h.gamma[1], 2.0);
  EXPECT_DOUBLE_EQ(h.gamma[2], 0.5 * f);
  EXPECT_GE(count_of(vsd::messages(), "US matrix is not positive definite! Modified"), 1);
  EXPECT_TRUE(positive_definite(matrix_of(h.gamma, 2)));
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, 2), vsd::inverse(matrix_of(h.gamma, 2))), 1e-12);
  eh::reset(lumexa_test::context().einfo, true);
}

// Later iterations move an indefinite matrix halfway back towards the previous values.
TEST(UnstructuredStructure, LaterIterationsHalveTowardsThePreviousValues) {
  struct Case {
    const char* name;
    std::vector<double> gamma, previous;
    int32_t con, kiter, fault;
    std::vector<double> out;
    int32_t halvings;
  };
  const Case cases[] = {
      // (1, 2, 1) -> (1, 1, 1), singular -> (1, 0.5, 1).
      {"free, two halvings", {1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, 1, 5, 0, {1.0, 0.5, 1.0}, 2},
      {"previous values indefinite too", {1.0, 2.0, 1.0}, {1.0, 2.0, 1.0}, 1, 5, 1009, {}, 0},
      // Unrestricted first parameter: one halving in iterations 2 and 3, then accepted as is.
      {"unrestricted, iteration 3", {1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, 3, 3, 0, {1.0, 1.0, 1.0}, 1},
      {"unrestricted, iteration 5", {1.0, 2.0, 1.0}, {1.0, 0.0, 1.0}, 3, 5, 0, {1.0, 2.0, 1.0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vsd::Harness h(3, 1);
    h.describe(1, 2, 3, 9, 1);
    h.gamma = c.gamma;
    h.gammax = c.previous;
    h.gcon.assign(3, c.con);
    h.a.kiter = c.kiter;
    h.run();
    EXPECT_EQ(h.a.ifault, c.fault);
    if (c.fault != 0) continue;
    EXPECT_EQ(h.gamma, c.out);
    EXPECT_EQ(h.entry(12, 1), c.halvings);
  }
}

// With the print flag each halving lists the structure and its singular and negative pivot counts
// on the listing output.
TEST(UnstructuredStructure, HalvingsAreListed) {
  vsd::Harness h(3, 1);
  h.describe(1, 2, 3, 9, 1);
  h.gamma = {1.0, 2.0, 1.0};
  h.gammax = {1.0, 0.0, 1.0};
  h.a.kiter = 5;
  h.a.lprint = true;
  lumexa::DiagnosticCapture listing;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  const std::string text = listing.text();
  // (1, 2, 1) has a negative pivot, (1, 1, 1) a singular one; (1, 0.5, 1) is accepted.
  const std::size_t first = text.find(" SMIGE      1      0      1\n");
  const std::size_t second = text.find(" SMIGE      1      1      0\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find(" SMIGE", second + 1), std::string::npos);
}

namespace {

Mat example3() {
  Mat M(3);
  const double v[3][3] = {{2.0, 0.6, -0.3}, {0.6, 1.5, 0.4}, {-0.3, 0.4, 1.2}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) M(i, j) = v[i - 1][j - 1];
  return M;
}

// From packed factors (row order: (i, j), i >= j; D on the diagonal, the unit triangle's
// off-diagonal elements elsewhere): L D L' with L unit lower, or U D U' with U = L' unit upper.
Mat ldl(const std::vector<double>& f, int d, bool upper) {
  Mat L = vsd::identity(d), D(d);
  std::size_t k = 0;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j, ++k) {
      if (i == j)
        D(i, i) = f[k];
      else
        L(i, j) = f[k];
    }
  Mat Lt(d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) Lt(i, j) = L(j, i);
  return upper ? vsd::mul(vsd::mul(Lt, D), L) : vsd::mul(vsd::mul(L, D), Lt);
}

}  // namespace

// Cholesky: a covariance start is factorised in the first iteration; the structure holds M and
// M^-1, the diagonal factors' traces are the derivatives of log|M|, and a later iteration forms
// the same matrix from the factors.
TEST(CholeskyStructure, FactorisesTheStartAndFormsTheMatrix) {
  const Mat M = example3();
  vsd::Harness h(6, 1);
  h.describe(1, 3, 6, 11, 1, 3);  // entry 6 = k + 1 = 3: the full factor
  h.gamma = params_of(M);
  h.gcon = {1, 3, 1, 3, 3, 1};
  h.a.kiter = 1;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_LT(vsd::rel_diff(ldl(h.gamma, 3, false), M), 1e-12);
  EXPECT_LT(vsd::rel_diff(h.srec_a(1, 3), M), 1e-12);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, 3), vsd::inverse(M)), 1e-12);
  EXPECT_NEAR(h.sldet[0], vsd::logdet(M), 1e-12);
  int k = 0;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j, ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(h.prec_w(1, k + 1), 6001 + k);
      EXPECT_EQ(h.prec_w(2, k + 1), i == j ? -i : i);
      EXPECT_EQ(h.gtype[static_cast<std::size_t>(k)], 7);
      // d log|M| / d theta: 1/d_i for a diagonal factor, 0 for the others.
      std::vector<double> up = h.gamma, down = h.gamma;
      up[static_cast<std::size_t>(k)] += 1e-6;
      down[static_cast<std::size_t>(k)] -= 1e-6;
      const double dlog = (vsd::logdet(ldl(up, 3, false)) - vsd::logdet(ldl(down, 3, false))) / 2e-6;
      EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(k)], dlog, 1e-7);
    }
  const std::vector<double> factors = h.gamma;
  vsd::Harness later(6, 1);
  later.describe(1, 3, 6, 11, 1, 3);
  later.gamma = factors;
  later.gcon = h.gcon;
  later.a.kiter = 2;
  later.run();
  ASSERT_EQ(later.a.ifault, 0);
  EXPECT_EQ(later.gamma, factors);
  EXPECT_LT(vsd::rel_diff(later.srec_a(1, 3), M), 1e-12);
}

TEST(CholeskyStructure, OrderPatternsAndVanishingPivots) {
  struct Case {
    const char* name;
    int32_t e;
    std::vector<std::pair<int, int>> zero;
  };
  const Case cases[] = {{"two sub-diagonals kept", 2, {{3, 1}, {4, 1}, {4, 2}}},
                        {"first column kept", -2, {{3, 2}, {4, 2}, {4, 3}}}};
  Mat M = vsd::lin(0.3, vsd::toeplitz({1.0, 1.0, 1.0, 1.0}), 1.0, vsd::identity(4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vsd::Harness h(10, 1);
    h.describe(1, 4, 10, 11, 1, c.e);
    h.gamma = params_of(M);
    h.gcon.assign(10, 3);
    h.a.kiter = 1;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    for (int i = 2; i <= 4; ++i)
      for (int j = 1; j < i; ++j) {
        const std::size_t k = static_cast<std::size_t>(i * (i - 1) / 2 + j - 1);
        bool is_zero = false;
        for (const auto& z : c.zero) is_zero = is_zero || (z.first == i && z.second == j);
        if (is_zero) {
          EXPECT_EQ(h.gamma[k], 0.0) << i << "," << j;
          EXPECT_EQ(h.gcon[k], 4) << i << "," << j;
        } else {
          EXPECT_NE(h.gamma[k], 0.0) << i << "," << j;
        }
      }
  }
  // A diagonal factor below 1e-6 of its variable's variance (l21 0.4: 0.16 + 1e-7) fixes itself and
  // the factors below it in its column at 0. The same factor as the whole variance of a variable in
  // small units, uncorrelated with the one before it (l21 0), or as a share of 3e-6 (l21 0.18) is no
  // hold: an absolute 1e-6 held a trait in thousandths 2 below its optimum.
  for (const double l21 : {0.4, 0.0, 0.18}) {
    SCOPED_TRACE(l21);
    const bool held = l21 == 0.4;
    vsd::Harness h(6, 1);
    h.describe(1, 3, 6, 11, 1, 3);
    h.gamma = {1.0, l21, 1e-7, 0.2, 0.3, 1.0};
    h.gcon = {1, 3, 1, 3, 3, 1};
    h.a.kiter = 2;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.gcon[2], held ? 4 : 1);
    EXPECT_EQ(h.gamma[4], held ? 0.0 : 0.3);
    EXPECT_EQ(h.gcon[4], held ? 4 : 3);
    EXPECT_EQ(h.gamma[3], 0.2);
  }
}

// Antedependence: the parameters are the factors of M^-1 = U D U'.
TEST(AntedependenceStructure, FactorsOfTheInverse) {
  const Mat M = example3();
  vsd::Harness h(6, 1);
  h.describe(1, 3, 6, 12, 1, 3);
  h.gamma = params_of(M);
  h.gcon = {1, 3, 1, 3, 3, 1};
  h.a.kiter = 1;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_LT(vsd::rel_diff(ldl(h.gamma, 3, true), vsd::inverse(M)), 1e-12);
  EXPECT_LT(vsd::rel_diff(h.srec_a(1, 3), M), 1e-12);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, 3), vsd::inverse(M)), 1e-12);
  EXPECT_NEAR(h.sldet[0], vsd::logdet(M), 1e-12);
  int k = 0;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j, ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(h.prec_w(1, k + 1), 7001 + k);
      std::vector<double> up = h.gamma, down = h.gamma;
      up[static_cast<std::size_t>(k)] += 1e-6;
      down[static_cast<std::size_t>(k)] -= 1e-6;
      const double dlog = (vsd::logdet(vsd::inverse(ldl(up, 3, true))) -
                           vsd::logdet(vsd::inverse(ldl(down, 3, true)))) / 2e-6;
      EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(k)], dlog, 1e-6);
    }
}

TEST(AntedependenceStructure, FaultsCapsAndRescaling) {
  {
    vsd::Harness h(5, 1);
    h.describe(1, 3, 5, 12, 1, 3);
    h.gamma = {1.0, 0.1, 1.0, 0.1, 0.1};
    h.run();
    EXPECT_EQ(h.a.ifault, 1120);
  }
  {
    // A diagonal factor of 2e5 is held at 1e5.
    vsd::Harness h(3, 1);
    h.describe(1, 2, 3, 12, 1, 2);
    h.gamma = {2.0e5, 0.1, 1.0};
    h.gcon = {1, 3, 1};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.gamma[0], 100000.0);
    EXPECT_EQ(h.gcon[0], 5);
  }
  {
    // A start that stays indefinite after three rescalings.
    eh::reset(lumexa_test::context().einfo, true);
    vsd::Harness h(3, 1);
    h.describe(1, 2, 3, 12, 1, 2);
    h.gamma = {1.0, 3.0, 1.0};
    h.a.kiter = 1;
    h.run();
    EXPECT_EQ(h.a.ifault, 1124);
    EXPECT_EQ(count_of(vsd::messages(), "Rescale initial matrix for ANTE to make it PD"), 3);
    eh::reset(lumexa_test::context().einfo, true);
  }
}

// A free US matrix read by residual trait patterns is conditioned first: correlation 0.999999
// becomes 0.99 with the variances kept (the eigenvalues 1.999999, 1e-6 drawn to 1.99, 0.01), and
// the modification is counted. An unrestricted first parameter, or a structure no pattern reads,
// is left as it is.
TEST(UnstructuredStructure, PatternedMatrixIsConditionedBeforeItsInverse) {
  struct Case {
    int32_t con, patterned;
    bool modified;
  };
  for (const Case& cs : {Case{1, 1, true}, Case{3, 1, false}, Case{1, 0, false}}) {
    SCOPED_TRACE(cs.con * 10 + cs.patterned);
    vsd::Harness h(3, 1);
    h.describe(1, 2, 3, 9, 1);
    const double r = 0.999999;
    h.gamma = {4.0, r * 2.0 * 0.5, 0.25};
    h.gcon = {cs.con, cs.con, cs.con};
    std::vector<int32_t> pat = {cs.patterned};
    h.a.patterned = lumexa::View1<const int32_t>(pat.data(), 1);
    h.a.nlecode = 1;
    h.a.ntrait = 2;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.a.nusmod, cs.modified ? 1 : 0);
    // The bisection brackets the eigenvalues to 1e-6 of their size.
    EXPECT_NEAR(h.gamma[0], 4.0, 4e-6);
    EXPECT_NEAR(h.gamma[2], 0.25, 0.25e-6);
    EXPECT_NEAR(h.gamma[1], (cs.modified ? 0.99 : r) * 2.0 * 0.5, 1e-6);
    EXPECT_LT(vsd::rel_diff(h.srec_b(1, 2), vsd::inverse(matrix_of(h.gamma, 2))), 1e-9);
  }
}

// The weight adjustment of a structure up to `usmax`: log|M| and the traces scaled by
// (uswt(1)/d + usadd) over the first structure's dimension; refused, with its message, when units
// hold several records.
TEST(UnstructuredStructure, WeightAdjustmentScalesLogDeterminantAndTraces) {
  const std::vector<double> M = {2.0, 0.3, 1.0};
  vsd::Harness plain(3, 1);
  plain.describe(1, 2, 3, 9, 1);
  plain.gamma = M;
  plain.run();
  ASSERT_EQ(plain.a.ifault, 0);
  std::vector<double> wt = {3.0};
  for (int32_t nrcount : {1, 4}) {
    SCOPED_TRACE(nrcount);
    eh::reset(lumexa_test::context().einfo, true);
    vsd::Harness h(3, 1);
    h.describe(1, 2, 3, 9, 1);
    h.gamma = M;
    h.a.usadd = 0.5;
    h.a.usmax = 1;
    h.a.uswt = lumexa::View1<double>(wt.data(), 1);
    h.a.nrcount = nrcount;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    const double f = nrcount > 1 ? 1.0 : (3.0 / 2 + 0.5) / 2;
    EXPECT_NEAR(h.sldet[0], f * plain.sldet[0], 1e-14);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.gtrace[static_cast<std::size_t>(k)], f * plain.gtrace[static_cast<std::size_t>(k)], 1e-14);
    EXPECT_EQ(count_of(vsd::messages(), " You may not use !ADJUST with !ASUV"), nrcount > 1 ? 1 : 0);
  }
  eh::reset(lumexa_test::context().einfo, true);
}

// A patterned matrix with singular pivots under the adjustment asks for the other form.
TEST(UnstructuredStructure, SingularPatternedMatrixUnderTheAdjustmentIsAnError) {
  eh::reset(lumexa_test::context().einfo, true);
  vsd::Harness h(3, 1);
  h.describe(1, 2, 3, 9, 1);
  h.gamma = {1.0, 1.0, 1.0};
  h.gammax = h.gamma;
  h.gcon = {3, 3, 3};
  std::vector<int32_t> pat = {1};
  h.a.patterned = lumexa::View1<const int32_t>(pat.data(), 1);
  h.a.nlecode = 1;
  h.a.ntrait = 2;
  h.a.usadd = 0.5;
  h.a.usmax = 1;
  h.run();
  EXPECT_EQ(count_of(vsd::messages(), " You must use the !ASUV form with !ADJWTS"), 1);
  eh::reset(lumexa_test::context().einfo, true);
}
