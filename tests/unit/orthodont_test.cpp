// A real data set end to end through assembly, G-inverse insertion and absorption: nlme's
// Orthodont data (distance ~ age + Sex, random intercept per Subject), checked against a dense
// solve of the same mixed-model equations and against lme4's fixed effects at its REML estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/assembly.h"
#include "engine/equations/ginverse_insert.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace {

namespace eh = error_handler_type;
using mme_test::Full;

// design_row uses subject and sex directly as offsets into the equation numbers, so both must
// start at 1.
struct Obs {
  double distance;
  int32_t age, subject, sex;  // subject in order of appearance; sex 1 Male, 2 Female
};

// nlme::Orthodont, all 108 rows in data order.
const Obs kOrthodont[] = {
    {26, 8, 1, 1}, {25, 10, 1, 1}, {29, 12, 1, 1}, {31, 14, 1, 1}, {21.5, 8, 2, 1}, {22.5, 10, 2, 1},
    {23, 12, 2, 1}, {26.5, 14, 2, 1}, {23, 8, 3, 1}, {22.5, 10, 3, 1}, {24, 12, 3, 1}, {27.5, 14, 3, 1},
    {25.5, 8, 4, 1}, {27.5, 10, 4, 1}, {26.5, 12, 4, 1}, {27, 14, 4, 1}, {20, 8, 5, 1}, {23.5, 10, 5, 1},
    {22.5, 12, 5, 1}, {26, 14, 5, 1}, {24.5, 8, 6, 1}, {25.5, 10, 6, 1}, {27, 12, 6, 1}, {28.5, 14, 6, 1},
    {22, 8, 7, 1}, {22, 10, 7, 1}, {24.5, 12, 7, 1}, {26.5, 14, 7, 1}, {24, 8, 8, 1}, {21.5, 10, 8, 1},
    {24.5, 12, 8, 1}, {25.5, 14, 8, 1}, {23, 8, 9, 1}, {20.5, 10, 9, 1}, {31, 12, 9, 1}, {26, 14, 9, 1},
    {27.5, 8, 10, 1}, {28, 10, 10, 1}, {31, 12, 10, 1}, {31.5, 14, 10, 1}, {23, 8, 11, 1}, {23, 10, 11, 1},
    {23.5, 12, 11, 1}, {25, 14, 11, 1}, {21.5, 8, 12, 1}, {23.5, 10, 12, 1}, {24, 12, 12, 1}, {28, 14, 12, 1},
    {17, 8, 13, 1}, {24.5, 10, 13, 1}, {26, 12, 13, 1}, {29.5, 14, 13, 1}, {22.5, 8, 14, 1}, {25.5, 10, 14, 1},
    {25.5, 12, 14, 1}, {26, 14, 14, 1}, {23, 8, 15, 1}, {24.5, 10, 15, 1}, {26, 12, 15, 1}, {30, 14, 15, 1},
    {22, 8, 16, 1}, {21.5, 10, 16, 1}, {23.5, 12, 16, 1}, {25, 14, 16, 1}, {21, 8, 17, 2}, {20, 10, 17, 2},
    {21.5, 12, 17, 2}, {23, 14, 17, 2}, {21, 8, 18, 2}, {21.5, 10, 18, 2}, {24, 12, 18, 2}, {25.5, 14, 18, 2},
    {20.5, 8, 19, 2}, {24, 10, 19, 2}, {24.5, 12, 19, 2}, {26, 14, 19, 2}, {23.5, 8, 20, 2}, {24.5, 10, 20, 2},
    {25, 12, 20, 2}, {26.5, 14, 20, 2}, {21.5, 8, 21, 2}, {23, 10, 21, 2}, {22.5, 12, 21, 2}, {23.5, 14, 21, 2},
    {20, 8, 22, 2}, {21, 10, 22, 2}, {21, 12, 22, 2}, {22.5, 14, 22, 2}, {21.5, 8, 23, 2}, {22.5, 10, 23, 2},
    {23, 12, 23, 2}, {25, 14, 23, 2}, {23, 8, 24, 2}, {23, 10, 24, 2}, {23.5, 12, 24, 2}, {24, 14, 24, 2},
    {20, 8, 25, 2}, {21, 10, 25, 2}, {22, 12, 25, 2}, {21.5, 14, 25, 2}, {16.5, 8, 26, 2}, {19, 10, 26, 2},
    {19, 12, 26, 2}, {19.5, 14, 26, 2}, {24.5, 8, 27, 2}, {25, 10, 27, 2}, {28, 12, 27, 2}, {28, 14, 27, 2},
};

constexpr int32_t kSubjects = 27;
// Equations: 1 response, 2 intercept, 3 age, 4-5 Sex (Male, Female; aliased with the
// intercept), 6-32 Subject.
constexpr int32_t kN = 5 + kSubjects;
// Equations 1 to 5 are dense, so subject s takes equation 5 + s; subject 1 is equation 6 and
// subject 27 is equation 32.
constexpr int32_t kDense = 5;
// lme4::lmer(distance ~ age + Sex + (1 | Subject), Orthodont): theta and fixef.
constexpr double kTheta = 1.2625276284713887;
constexpr double kIntercept = 17.70671296296319852;
constexpr double kAge = 0.66018518518517777;
constexpr double kSexFemale = -2.32102272727288916;

// The first record (26, age 8, subject 1, Male) gives (1, 26), (2, 1), (3, 8), (4, 1) and (6, 1).
std::vector<std::pair<int32_t, double>> design_row(const Obs& o) {
  return {{1, o.distance}, {2, 1.0}, {3, static_cast<double>(o.age)}, {3 + o.sex, 1.0}, {kDense + o.subject, 1.0}};
}

// W'W + blockdiag(0, I / gamma) with the response as equation 1, formed densely.
Full dense_equations(double gamma) {
  // The outer product of each row with itself sums to W'W with the response as row and column 1,
  // so m(1, 1) is the sum of squared distances.
  Full m(kN);
  for (const Obs& o : kOrthodont)
    for (const auto& [i, a] : design_row(o))
      for (const auto& [j, b] : design_row(o)) m(i, j) += a * b;
  // Only the subject diagonals get 1/gamma, since the residual variance is taken as 1.
  for (int32_t e = kDense + 1; e <= kN; ++e) m(e, e) += 1.0 / gamma;
  return m;
}

// The tolerance is relative for values above 1 in magnitude and absolute below that, so near-zero
// entries are not held to a vanishing bound.
void expect_rel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

class Orthodont : public ::testing::Test {
 protected:
  // The shared context's error handler is cleared before and after each test so messages do not
  // carry across tests.
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

}  // namespace

TEST_F(Orthodont, AbsorbedEquationsEqualTheDenseSolution) {
  const double gamma = kTheta * kTheta;
  // The term sizes 1, 1, 2 and 27 cover equations 2 to 32: intercept, age, the two Sex levels and
  // the subjects.
  absorb_test::Absorb r(kN, kDense, 20000, {1, 1, 2, kSubjects});
  mme::Store& s = r.fx.s;

  mme_test::DesignFixture d;
  for (const Obs& o : kOrthodont) d.add(design_row(o));
  std::vector<int32_t> struc(16, 0);
  struc[0] = d.records();  // identity residual of order 108
  std::vector<double> sldet{0.0};
  double logdet_r = 0.0;
  mme::AssemblyArgs a;
  a.store = &s;
  a.rows = d.rows();
  a.nrec = d.records();
  a.struc_col = 1;
  a.forms.struc = lumexa::View2<const int32_t>(struc.data(), 16, 1);
  a.forms.ctx = &lumexa_test::context();
  a.sldet = lumexa::View1<const double>(sldet.data(), 1);
  a.logdet = &logdet_r;
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(logdet_r, 0.0);  // sigma^2 = 1

  // Only the fourth term has a nonzero code, and gamma holds one value. The element-wise
  // comparison below confirms that only the subject diagonals change.
  std::vector<int32_t> size{1, 1, 2, kSubjects}, group(4, 0), link{0, 0, 0, 1};
  std::vector<double> gam{gamma};
  mme::GinvArgs g;
  g.store = &s;
  g.terms.count = 4;
  g.terms.size = lumexa::View1<const int32_t>(size.data(), 4);
  g.terms.group = lumexa::View1<const int32_t>(group.data(), 4);
  g.terms.code = lumexa::View1<const int32_t>(link.data(), 4);
  g.gamma = lumexa::View1<const double>(gam.data(), 1);
  mme::w6vxxg(g);
  ASSERT_EQ(g.status, 0);

  const Full m = dense_equations(gamma);
  const Full got = mme_test::to_full(s);
  // A 1e-14 tolerance requires the stored equations to match the dense sums up to rounding.
  for (int32_t i = 1; i <= kN; ++i)
    for (int32_t j = 1; j <= kN; ++j) expect_rel(got(i, j), m(i, j), 1e-14, "C(" + std::to_string(i) + "," + std::to_string(j) + ")");

  ASSERT_EQ(mme::w6vxxail(r.a), 0);
  // One Sex level is aliased with the intercept: exactly one equation comes out singular.
  std::set<int32_t> removed;
  // A zero pivot marks an equation dropped as singular, and r.at maps its position back to the
  // equation number.
  for (int32_t p = 2; p <= kN; ++p)
    if (r.pivots[static_cast<std::size_t>(p - 1)] == 0.0) removed.insert(r.at(p));
  ASSERT_EQ(removed.size(), 1u);
  // Which of the aliased equations drops depends on the pivot order, so the test only requires it
  // to be among equations 2 to 5.
  EXPECT_TRUE(*removed.begin() >= 2 && *removed.begin() <= 5);
  EXPECT_EQ(r.a.nsing, 1);

  // The dense reference removes the same equation, so the two solutions are comparable element by
  // element.
  const auto ref = absorb_test::dense_reference(m, removed);
  for (int32_t e = 2; e <= kN; ++e)
    expect_rel(r.soln[static_cast<std::size_t>(e - 1)], ref.x[static_cast<std::size_t>(e)], 1e-8,
               "solution of equation " + std::to_string(e));
  expect_rel(r.a.logdet, ref.logdet, 1e-8, "log-determinant");
  expect_rel(s.d(1, 1), ref.rss, 1e-8, "residual sum of squares");

  // The estimable functions equal lme4's fixed effects at its REML estimate.
  const auto x = [&](int32_t e) { return r.soln[static_cast<std::size_t>(e - 1)]; };
  // Single solutions in the aliased set are not unique, so only estimable combinations are
  // compared. Male is lme4's reference level, so intercept plus Male gives its intercept, and
  // Female minus Male gives its Sex coefficient.
  expect_rel(x(2) + x(4), kIntercept, 1e-8, "intercept (Male)");
  expect_rel(x(3), kAge, 1e-8, "age");
  expect_rel(x(5) - x(4), kSexFemale, 1e-8, "Female - Male");
}
