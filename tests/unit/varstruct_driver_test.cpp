#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "varstruct_dense.h"

namespace eh = error_handler_type;
using vsd::Mat;

namespace {
Mat ar1(int n, double rho) {
  Mat m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = std::pow(rho, std::abs(i - j));
  return m;
}
}  // namespace

// sigma^2 R with the variance the last parameter (descriptor entry 13): scaling words, the
// variance's record, trace and log-determinant.
TEST(VarstructDriver, OverallVarianceScalesTheStructure) {
  vsd::Harness h(2, 1);
  h.describe(1, 5, 2, 1, 1, 1, 2);
  h.gamma = {0.4, 2.5};
  const int64_t top = h.a.itop;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.entry(5, 1), 1);
  EXPECT_EQ(h.srec_w(2, 1), -top);
  EXPECT_EQ(h.srec_w(5, 1), -(top - 1));
  EXPECT_EQ(h.w(top), 2.5);
  EXPECT_EQ(h.w(top - 1), 0.4);
  const Mat v = vsd::lin(2.5, ar1(5, 0.4), 0.0, ar1(5, 0.4));
  EXPECT_LT(vsd::rel_diff(h.srec_a(1, 5), v), 1e-12);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, 5), vsd::inverse(v)), 1e-12);
  EXPECT_NEAR(h.sldet[0], vsd::logdet(v), 1e-12);
  EXPECT_DOUBLE_EQ(h.gtrace[1], 5 / 2.5);
  for (int w = 1; w <= 6; ++w) EXPECT_EQ(h.prec_w(w, 2), h.srec_w(w, 1));
}

TEST(VarstructDriver, VariancesAreFlooredAt1e18) {
  for (double v : {-0.5, 1e-20, 0.0}) {
    SCOPED_TRACE(v);
    vsd::Harness h(2, 1);
    h.describe(1, 3, 2, 1, 1, 1, 2);
    h.gamma = {0.4, v};
    h.gcon = {3, 3};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.gamma[1], 1e-18);
    EXPECT_EQ(h.gcon[1], 1);
  }
  // Heterogeneous variances are floored one by one.
  vsd::Harness h(4, 1);
  h.describe(1, 3, 4, 1, 1, 1, 0);
  h.gamma = {0.4, 2.0, -0.5, 3.0};
  h.gcon = {3, 3, 3, 3};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.gamma[2], 1e-18);
  EXPECT_EQ(h.gcon[2], 1);
  EXPECT_EQ(h.gcon[1], 3);
}

TEST(VarstructDriver, ConstraintCodesAreReducedAndReset) {
  struct Case {
    int32_t kiter, kreset;
    std::vector<int32_t> out;
  };
  const std::vector<int32_t> in = {13, 21, 11, 8, 18, 4};
  const Case cases[] = {{3, 5, {3, 1, 11, 8, 8, 4}}, {5, 5, {3, 1, 11, 1, 1, 4}}};
  for (const Case& c : cases) {
    vsd::Harness h(6, 1);
    h.describe(1, 2, 0, 0, 0);
    h.gcon = in;
    h.a.kiter = c.kiter;
    h.a.kreset = c.kreset;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.gcon, c.out);
  }
}

TEST(VarstructDriver, FaultsOfTheWalk) {
  struct Case {
    const char* name;
    int32_t d, np, code, p, var;
    int32_t fault;
    bool nothing_taken;
  };
  const Case cases[] = {
      {"model code 4", 3, 2, 4, 1, 2, 1004, true},   {"model code 16", 3, 1, 16, 1, 0, 1016, true},
      {"dimension 0", 0, 1, 1, 1, 0, 1001, true},      {"identity with two parameters", 3, 2, 0, 1, 0, 1000, false},
      {"diagonal with too few", 3, 2, 8, 1, 0, 1008, false},
      {"first parameter beyond the vector", 3, 1, 1, 3, 0, 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vsd::Harness h(2, 1);
    h.describe(1, c.d, c.np, c.code, c.p, 1, c.var);
    h.gamma = {0.3, 1.0};
    const int64_t top = h.a.itop;
    h.run();
    EXPECT_EQ(h.a.ifault, c.fault);
    if (c.nothing_taken) {
      EXPECT_EQ(h.a.itop, top);
    }
  }
  // An identity with scale 0.
  vsd::Harness h(1, 1);
  h.describe(1, 3, 1, 0, 1);
  h.gamma = {0.0};
  h.run();
  EXPECT_EQ(h.a.ifault, 1000);
}

TEST(VarstructDriver, FaultCodeIsWrittenOnlyOnAFault) {
  vsd::Harness h(1, 1);
  h.describe(1, 4, 1, 1, 1);
  h.gamma = {0.5};
  h.a.ifault = 42;
  h.run();
  EXPECT_EQ(h.a.ifault, 42);
}

TEST(VarstructDriver, RepeatedStructureBorrowsTheEarlierOne) {
  vsd::Harness h(1, 3);
  h.describe(1, 4, 1, 1, 1);
  h.describe(2, 3, 0, 0, 0);
  h.describe(3, 4, 1, 1, 1);
  h.entry(11, 3) = -1;
  h.entry(10, 1) = 77;
  h.gamma = {0.5};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  for (int w = 1; w <= 6; ++w) EXPECT_EQ(h.srec_w(w, 3), h.srec_w(w, 1));
  for (int k = 5; k <= 10; ++k) EXPECT_EQ(h.entry(k, 3), h.entry(k, 1));
  EXPECT_EQ(h.sldet[2], h.sldet[0]);
  // No twin: 1000 + model code.
  vsd::Harness g(1, 2);
  g.describe(1, 4, 1, 1, 1);
  g.describe(2, 5, 1, 1, 1);
  g.entry(11, 2) = -1;
  g.gamma = {0.5};
  g.run();
  EXPECT_EQ(g.a.ifault, 1001);
  // The repeat takes no room: the same top as without it.
  vsd::Harness once(1, 1);
  once.describe(1, 4, 1, 1, 1);
  once.gamma = {0.5};
  once.run();
  vsd::Harness twice(1, 2);
  twice.describe(1, 4, 1, 1, 1);
  twice.describe(2, 4, 1, 1, 1);
  twice.entry(11, 2) = -1;
  twice.gamma = {0.5};
  twice.run();
  EXPECT_EQ(twice.a.itop, once.a.itop);
}

TEST(VarstructDriver, DoubledStructureUsesHalfTheDimension) {
  for (int32_t flag : {2, 0, 7}) {
    vsd::Harness h(1, 1);
    h.describe(1, 6, 1, 0, 1);
    h.entry(15, 1) = flag;
    h.gamma = {2.0};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    const int d = flag == 2 ? 3 : 6;
    EXPECT_NEAR(h.sldet[0], d * std::log(2.0), 1e-14);
    EXPECT_EQ(h.entry(15, 1), flag == 2 ? 2 : 1);
  }
}

TEST(VarstructDriver, TooLittleRoomIsFault6WithEarlierStructuresComplete) {
  vsd::Harness h(2, 2);
  h.describe(1, 3, 1, 1, 1);
  h.describe(2, 50, 1, 1, 2);
  h.gamma = {0.5, 0.3};
  h.run(60);  // structure 1 takes 3 + 3 + 5 + 5 words
  EXPECT_EQ(h.a.ifault, 6);
  EXPECT_LT(vsd::rel_diff(h.srec_b(1, 3), vsd::inverse(ar1(3, 0.5))), 1e-12);
  EXPECT_EQ(h.sldet[1], 0.0);
  EXPECT_EQ(h.gtrace[1], 0.0);
}

TEST(VarstructDriver, IdentityAndScaledIdentity) {
  struct Case {
    int32_t ntrait, nrcount;
    int32_t type;
  };
  const Case cases[] = {{1, 0, 2}, {1, 1, 2}, {2, 0, 1}, {1, 2, 1}};
  for (const Case& c : cases) {
    vsd::Harness h(1, 1);
    h.describe(1, 4, 1, 0, 1);
    h.gamma = {-2.0};
    h.a.ntrait = c.ntrait;
    h.a.nrcount = c.nrcount;
    const int64_t top = h.a.itop;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    const std::vector<int64_t> s = {h.srec_w(1, 1), h.srec_w(2, 1), h.srec_w(3, 1),
                                    h.srec_w(4, 1), h.srec_w(5, 1), h.srec_w(6, 1)};
    EXPECT_EQ(s, (std::vector<int64_t>{0, 0, top, 0, 0, top - 1}));
    EXPECT_EQ(h.w(top), -2.0);
    EXPECT_EQ(h.w(top - 1), -0.5);
    EXPECT_EQ(h.prec_w(3, 1), top - 2);
    EXPECT_EQ(h.prec_w(6, 1), top - 3);
    EXPECT_EQ(h.w(top - 2), 0.25);
    EXPECT_EQ(h.w(top - 3), 1.0);
    EXPECT_EQ(h.gtype[0], c.type);
    EXPECT_DOUBLE_EQ(h.gtrace[0], 4 / -2.0);
    EXPECT_NEAR(h.sldet[0], 4 * std::log(2.0), 1e-15);
  }
  // Without a parameter: scale 1, no parameter record.
  vsd::Harness h(1, 1);
  h.describe(1, 4, 0, 0, 0);
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  EXPECT_EQ(h.sldet[0], 0.0);
  // Fewer than five free words.
  vsd::Harness small(1, 1, 10);
  small.describe(1, 4, 1, 0, 1);
  small.gamma = {1.0};
  small.run(4);
  EXPECT_EQ(small.a.ifault, 6);
}

// Diagonal variances, and a structure proportional to a known matrix whose stored inverse is a
// vector of weights.
TEST(VarstructDriver, DiagonalAndKnownStructures) {
  {
    vsd::Harness h(3, 1);
    h.describe(1, 3, 3, 8, 1, 0);
    h.gamma = {2.0, 0.5, 4.0};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Mat v(3);
    for (int i = 1; i <= 3; ++i) v(i, i) = h.gamma[static_cast<std::size_t>(i - 1)];
    EXPECT_LT(vsd::rel_diff(h.srec_a(1, 3), v), 1e-15);
    EXPECT_LT(vsd::rel_diff(h.srec_b(1, 3), vsd::inverse(v)), 1e-15);
    EXPECT_NEAR(h.sldet[0], vsd::logdet(v), 1e-15);
    for (int i = 1; i <= 3; ++i) {
      Mat e(3);
      e(i, i) = 1.0;
      EXPECT_LT(vsd::rel_diff(h.prec_a(i, 3), e), 1e-15);
      EXPECT_LT(vsd::rel_diff(h.prec_b(i, 3), vsd::mul(vsd::mul(vsd::inverse(v), e), vsd::inverse(v))), 1e-15);
      EXPECT_DOUBLE_EQ(h.gtrace[static_cast<std::size_t>(i - 1)], 1.0 / h.gamma[static_cast<std::size_t>(i - 1)]);
    }
  }
  {
    // A zero variance in the first iteration is fixed and its inverse slot holds vmiss.
    vsd::Harness h(2, 1);
    h.describe(1, 2, 2, 8, 1, 0);
    h.gamma = {0.0, 3.0};
    h.a.kiter = 1;
    h.a.vmiss = -1e37;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.gcon[0], 4);
    EXPECT_EQ(h.w(h.srec_w(6, 1)), -1e37);
    EXPECT_EQ(h.w(h.srec_w(3, 1)), 0.0);
    EXPECT_EQ(h.gtrace[0], 0.0);
    EXPECT_NEAR(h.sldet[0], std::log(3.0), 1e-15);
  }
  {
    // Known entry 1: four weights, read as the diagonal of the inverse; one row without a pivot.
    vsd::Harness h(1, 1);
    h.describe(1, 4, 1, -1, 1);
    h.gamma = {3.0};
    h.ainv = {0.0, 0.0, 2.0, 0.5, 4.0, 0.0};
    h.known({{4, 8, 3, 0, 1}});
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    const double kld = -(std::log(2.0) + std::log(0.5) + std::log(4.0));
    EXPECT_NEAR(h.kldet[0], kld, 1e-15);
    EXPECT_NEAR(h.sldet[0], 3 * std::log(3.0) + kld, 1e-14);
    EXPECT_DOUBLE_EQ(h.gtrace[0], 1.0 / 3.0);
  }
}

TEST(VarstructDriver, SmallFactorAnalyticAndCholeskyFormsBecomeTheIdentity) {
  for (int32_t code : {10, 11, 12, 13, 15}) {
    SCOPED_TRACE(code);
    vsd::Harness h(2, 1);
    h.describe(1, 1, 1, code, 1, 0);
    h.gamma = {2.0, 0.0};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_EQ(h.entry(3, 1), 0);
    EXPECT_NEAR(h.sldet[0], std::log(2.0), 1e-15);
  }
}

// Known log-determinants: recomputed only when the stored word is missing or changed.
TEST(VarstructDriver, KnownLogDeterminantRefresh) {
  // Entry 1: weights (never stored); entry 2: weights stored; entry 3: a sparse inverse of order
  // n whose stored word is 9.0.
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    vsd::Harness h(1, 1);
    h.describe(1, 2, 0, 0, 0);
    // ainv: [unused, stored1, w1, w2, stored2, w1, w2, stored3, sparse values...]
    h.ainv = {0.0, 0.0, 2.0, 3.0, 0.0, 5.0, 7.0, 9.0, 4.0, 1.0, 4.0};
    // Sparse rows: offsets s(1) = 0, s(2) = 1; columns 1, then 1, 2.
    h.llainv = {0, 1, 1, 1, 2};
    h.known({{2, 8, 3, 0, 0}, {2, 8, 6, 0, 0}, {n, 7, 9, 1, 0}});
    h.a.kiter = 1;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    EXPECT_NEAR(h.kldet[0], -std::log(6.0), 1e-15);
    EXPECT_EQ(h.ainv[1], 0.0);
    EXPECT_NEAR(h.kldet[1], -std::log(35.0), 1e-15);
    EXPECT_NEAR(h.ainv[4], -std::log(35.0), 1e-15);
    if (n == 2) {
      EXPECT_EQ(h.kldet[2], 9.0);  // |9| < 5n: taken as stored
    } else {
      EXPECT_NEAR(h.kldet[2], -std::log(4.0), 1e-12);
      EXPECT_NEAR(h.ainv[7], -std::log(4.0), 1e-12);
    }
    // A later pass with kldet equal to the stored word skips the entry.
    h.ainv[5] = 50.0;
    h.a.kiter = 2;
    h.a.itop = static_cast<int64_t>(h.wk.size());
    h.run();
    EXPECT_NEAR(h.kldet[1], -std::log(35.0), 1e-15);
  }
}

// Dense known inverses are factorised in the first iteration only; threshold pairs give
// -sum log|y - x^2| over the pairs above 1e-12.
TEST(VarstructDriver, DenseKnownInverseAndThresholdPairs) {
  Mat kinv(3);
  kinv(1, 1) = 4.0;
  kinv(2, 2) = 3.0;
  kinv(3, 3) = 2.0;
  kinv(1, 2) = kinv(2, 1) = 1.0;
  kinv(2, 3) = kinv(3, 2) = -0.5;
  const auto packed = vsd::pack(kinv);
  for (int32_t kiter : {1, 2}) {
    SCOPED_TRACE(kiter);
    vsd::Harness h(1, 1);
    h.describe(1, 3, 1, -1, 1);
    h.gamma = {2.0};
    h.ainv = {0.0, 0.0};
    h.ainv.insert(h.ainv.end(), packed.begin(), packed.end());
    // Entry 2: three pairs (x, y), the middle one with y = x^2.
    h.ainv.insert(h.ainv.end(), {0.0, 1.0, 3.0, 2.0, 4.0, 0.5, 2.0});
    h.known({{3, 9, 3, 0, 0}, {3, 3, 10, 0, 0}});
    h.a.kiter = kiter;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    if (kiter == 1) {
      EXPECT_NEAR(h.kldet[0], -vsd::logdet(kinv), 1e-12);
      EXPECT_NEAR(h.ainv[1], -vsd::logdet(kinv), 1e-12);
      EXPECT_NEAR(h.sldet[0], 3 * std::log(2.0) - vsd::logdet(kinv), 1e-12);
    } else {
      EXPECT_EQ(h.kldet[0], 0.0);  // stored word 0 is taken as it stands after the first iteration
    }
    EXPECT_NEAR(h.kldet[1], -(std::log(2.0) + std::log(std::fabs(2.0 - 0.25))), 1e-14);
  }
}

// The diagnostic listing reads only what the structures wrote.
TEST(VarstructDriver, ListingRunsOverEveryFamily) {
  vsd::Harness h(8, 4);
  h.describe(1, 5, 1, 1, 1);
  h.describe(2, 4, 2, 2, 2);
  h.describe(3, 3, 3, 5, 4);
  h.describe(4, 3, 1, -1, 7);
  h.gamma = {0.5, 0.3, 0.2, 0.1, 0.2, 0.3, 2.0, 1.0};
  h.ainv = {0.0, 0.0, 2.0, 0.5, 4.0};
  h.known({{3, 8, 3, 0, 0}});
  h.a.lprint = true;
  testing::internal::CaptureStdout();
  std::string out;
  {
    lumexa::DiagnosticCapture listing;
    h.run();
    out = listing.text();
  }
  // The lines go to the diagnostic output, nothing straight to standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(h.a.ifault, 0);
  EXPECT_NE(out.find("LOG DET FIXED:      1 3 8 3 0 0 "), std::string::npos) << out;
  EXPECT_NE(out.find(" STRUC      1 "), std::string::npos) << out;
}
