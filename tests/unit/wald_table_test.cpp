// The Wald table and the F-distribution lower tail.
#include "engine/inference/wald_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference_records.h"

namespace {

constexpr double kMv = -1e-37;

// P(F <= f) for 2 and nu degrees of freedom, in closed form.
double lower_tail_2(double f, double nu) { return 1.0 - std::pow(nu / (nu + 2.0 * f), nu / 2.0); }

TEST(Fish, LowerTailAgainstClosedForms) {
  for (double f : {0.05, 0.7, 1.0, 3.2, 25.0})
    for (double nu : {1.0, 2.0, 7.5, 40.0})
      EXPECT_NEAR(inference::fish(f, 2.0, nu), lower_tail_2(f, nu), 1e-13) << f << " " << nu;
  // F(1, 1) is the square of a Cauchy variate: P(F <= f) = 2 atan(sqrt f) / pi.
  for (double f : {0.2, 1.0, 9.0})
    EXPECT_NEAR(inference::fish(f, 1.0, 1.0), 2.0 * std::atan(std::sqrt(f)) / M_PI, 1e-13);
  EXPECT_EQ(inference::fish(std::numeric_limits<double>::infinity(), 3.0, 4.0), 1.0);
}

TEST(Fish, NonPositiveOrNaNArgumentsGiveOne) {
  const double nan = std::nan("");
  for (const auto& a : std::vector<std::vector<double>>{{0.0, 2.0, 3.0},
                                                        {-1.0, 2.0, 3.0},
                                                        {1.0, 0.0, 3.0},
                                                        {1.0, 2.0, -4.0},
                                                        {nan, 2.0, 3.0},
                                                        {1.0, nan, 3.0},
                                                        {1.0, 2.0, nan}})
    EXPECT_EQ(inference::fish(a[0], a[1], a[2]), 1.0);
}

// Term positions in equation order: x (1 eq), B (3), A (2, all aliased), mu (1), then a random term
// R (4) with a variance structure. The fixed terms come out in model order: mu, B, x.
struct TableFit : inference_test::FitRecords {
  TableFit() {
    d.mvi = kMv;
    inter.ntrait = 1;
    inter.nresp = 1;
    inter.nfactp = 5;
    inter.neq = 12;
    inter.neqd = 8;
    inter.flevp = inference_test::vec<int32_t>({1, 3, 2, 1, 4});
    inter.neword = inference_test::vec<int32_t>({6, 5, 4, 3, 7});
    inter.submds = inference_test::vec<int32_t>({0, 0, 0, 0, 0});
    inter.inter.allocate(4, 7, 0);
    var.nsect = 1;
    var.tyfact = inference_test::vec<int32_t>({0, 0, 0, 0, 1});
    m.yssqu = inference_test::vec<double>({1.0, 2.0, 0.0, 3.0, 4.0});
    m.noeff = inference_test::vec<int32_t>({2, 2, 0, 2, 4});
    m.sigma2 = 2.0;
    m.nedf = 20;
    m.aov.allocate(5, 7, 0.0);
    work.waov.allocate(5, 4, 0.0);
    const double finc[5] = {4.5, 0.8, 0.0, 2.5, 9.0};
    const double fcon[5] = {3.0, 0.0, 0.0, 1.5, 7.0};
    for (int i = 1; i <= 5; ++i) {
      work.waov(i, 2) = finc[i - 1];
      work.waov(i, 1) = fcon[i - 1];
    }
    work.kfixt = inference_test::vec<int32_t>({2, 1, 1, 1, 0});
    // Kenward-Roger pairs (lambda, nu) from word 3 of ainv.
    known.ainv = inference_test::vec<double>({0.0, 0.0, 0.9, 50.0, 1.2, 0.3, 1.0, 1.0, 1.1, 12.3, 1.0, 1.0, 0.0});
  }
  void run() { inference::aovtbl(rs, inter, var, known, work, 3); }
  std::vector<double> row(int r) const {
    std::vector<double> v;
    for (int j = 1; j <= 7; ++j) v.push_back(m.aov(r, j));
    return v;
  }
};

TEST(WaldTable, WithoutDenominatorDfMethod) {
  TableFit f;
  f.c.kenwrd = -1;
  f.run();
  EXPECT_TRUE(inference_test::messages().empty());
  EXPECT_EQ(f.row(1), (std::vector<double>{2, 2, kMv, 2.5, 0, 0, 0}));  // mu
  EXPECT_EQ(f.row(2), (std::vector<double>{4, 2, kMv, 0.8, 0, 0, 0}));  // B
  EXPECT_EQ(f.row(3), (std::vector<double>{5, 2, kMv, 4.5, 0, 0, 0}));  // x
  EXPECT_EQ(f.row(4), std::vector<double>(7, 0.0));
  EXPECT_EQ(f.row(5), std::vector<double>(7, 0.0));
}

TEST(WaldTable, SkipRules) {
  TableFit f;
  f.inter.submds(2) = 2;  // B belongs to another sub-model
  f.inter.neqd = 7;       // mu's equation lies beyond the dense block
  f.run();
  EXPECT_EQ(f.row(1), (std::vector<double>{5, 2, kMv, 4.5, 0, 0, 0}));
  EXPECT_EQ(f.row(2), std::vector<double>(7, 0.0));
  TableFit g;
  g.inter.submds(2) = 2;
  g.inter.hidlim = 2;  // ... which is the one being fitted
  g.run();
  EXPECT_EQ(g.row(2)[0], 4);
}

TEST(WaldTable, KenwardRogerDenominatorDf) {
  TableFit f;
  f.c.kenwrd = 6;
  f.run();
  // mu: lambda 1.1, nu 12.3 (12 as an integer): F = 1.1 x 2.5.
  const double fmu = 1.1 * 2.5;
  const std::vector<double> mu = f.row(1);
  EXPECT_EQ(mu[2], 12.3);
  EXPECT_DOUBLE_EQ(mu[3], fmu);
  EXPECT_NEAR(mu[6], 1.0 - lower_tail_2(fmu, 12.3), 1e-13);
  // B: nu 0.3 rounds to no denominator df.
  const std::vector<double> b = f.row(2);
  EXPECT_EQ(b[2], 0.3);
  EXPECT_DOUBLE_EQ(b[3], 1.2 * 0.8);
  EXPECT_EQ(b[6], kMv);
  // x: nu 50 above nedf 20.
  const std::vector<double> x = f.row(3);
  EXPECT_EQ(x[2], 20.0);
  EXPECT_NEAR(x[6], 1.0 - lower_tail_2(0.9 * 4.5, 20.0), 1e-13);
  // No usable pair (nu not positive, NaN, or outside ainv): no lambda, missing denDF and F-prob.
  for (double nu : {0.0, -2.0, std::nan("")}) {
    TableFit g;
    g.c.kenwrd = 1;
    g.known.ainv(10) = nu;
    g.run();
    EXPECT_EQ(g.row(1), (std::vector<double>{2, 2, kMv, 2.5, 0, 0, kMv}));
  }
  TableFit h;
  h.c.kenwrd = 6;
  h.known.ainv = inference_test::vec<double>({0.0, 0.0});
  h.run();
  EXPECT_EQ(h.row(3), (std::vector<double>{5, 2, kMv, 4.5, 0, 0, kMv}));
}

TEST(WaldTable, ConditionalStatistics) {
  TableFit f;
  f.c.kenwrd = -1;
  f.c.typeiii = 116;
  f.inter.inter(1, 6) = -8;  // x coded as the intercept: marginality code not reported
  f.run();
  EXPECT_TRUE(inference_test::messages().empty());
  // F-con = lambda sigma2 c / sigma2; no denominator df, so F-prob keeps 0.
  EXPECT_EQ(f.row(1), (std::vector<double>{2, 2, kMv, 2.5, 1.5, 1, 0}));
  EXPECT_EQ(f.row(2), (std::vector<double>{4, 2, kMv, 0.8, kMv, 0, 0}));
  EXPECT_EQ(f.row(3), (std::vector<double>{5, 2, kMv, 4.5, 3.0, 0, 0}));

  TableFit g;  // no traits or sections: the scale is 1
  g.c.kenwrd = 6;
  g.c.typeiii = 116;
  g.inter.ntrait = 0;
  g.var.nsect = 0;
  g.run();
  EXPECT_DOUBLE_EQ(g.row(1)[4], 1.1 * 2.0 * 1.5);
  EXPECT_NEAR(g.row(1)[6], 1.0 - lower_tail_2(1.1 * 2.0 * 1.5, 12.3), 1e-13);
  EXPECT_EQ(g.row(1)[5], 1);
  // A zero conditional statistic with a usable denominator df: fish(0) = 1, so F-prob 0.
  g.known.ainv(6) = 14.0;
  g.m.aov.allocate(5, 7, 0.0);
  g.run();
  EXPECT_EQ(g.row(2)[4], kMv);
  EXPECT_EQ(g.row(2)[6], 0.0);
}

TEST(WaldTable, Faults) {
  TableFit f;
  f.c.typeiii = 1;
  f.run();
  const std::vector<std::string> msgs = inference_test::messages();
  ASSERT_EQ(msgs.size(), 3u);  // one per reported row
  EXPECT_EQ(msgs[0], "999:TVK_WORK:AOVTBL:TYPEIII < NFACTP, TYPEIII = 1, NFACTP = 5");
  EXPECT_EQ(f.row(1), (std::vector<double>{2, 2, kMv, 2.5, kMv, 0, 0}));

  TableFit g;
  g.m.yssqu.deallocate();
  g.m.aov(1, 1) = 42.0;
  g.run();
  EXPECT_EQ(inference_test::messages(), (std::vector<std::string>{"999:TVK_WORK:AOVTBL:YSSQU is not allocated"}));
  EXPECT_EQ(g.row(1), (std::vector<double>{42, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
