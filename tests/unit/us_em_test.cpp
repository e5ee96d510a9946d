#include "engine/update/us_em.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "us_block_fixture.h"

namespace {

using Mat = std::array<double, 9>;  // 3 x 3, row-major
using Vec3 = std::array<double, 3>;

Mat mul(const Mat& a, const Mat& b) {
  Mat c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return c;
}

Mat add(const Mat& a, const Mat& b) {
  Mat c{};
  for (int i = 0; i < 9; ++i) c[i] = a[i] + b[i];
  return c;
}

double det(const Mat& a) {
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
}

Mat inverse(const Mat& a) {
  const double d = det(a);
  return {(a[4] * a[8] - a[5] * a[7]) / d, (a[2] * a[7] - a[1] * a[8]) / d, (a[1] * a[5] - a[2] * a[4]) / d,
          (a[5] * a[6] - a[3] * a[8]) / d, (a[0] * a[8] - a[2] * a[6]) / d, (a[2] * a[3] - a[0] * a[5]) / d,
          (a[3] * a[7] - a[4] * a[6]) / d, (a[1] * a[6] - a[0] * a[7]) / d, (a[0] * a[4] - a[1] * a[3]) / d};
}

Vec3 times(const Mat& a, const Vec3& x) {
  Vec3 y{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) y[i] += a[i * 3 + k] * x[k];
  return y;
}

// Packed (1,1), (2,1), (2,2), (3,1), (3,2), (3,3) and back.
std::vector<double> packed(const Mat& a) { return {a[0], a[3], a[4], a[6], a[7], a[8]}; }
Mat full(const double* p) { return {p[0], p[1], p[3], p[1], p[2], p[4], p[3], p[4], p[5]}; }

// Standard normals from the generator's raw output (the standard fixes it; its distributions it
// does not).
struct Normals {
  std::mt19937 gen;
  explicit Normals(unsigned seed) : gen(seed) {}
  double uniform() { return (static_cast<double>(gen()) + 0.5) / 4294967296.0; }
  double next() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

// Copies of a 3 x 3 matrix read as data about u: copy c carries the information R_c = X_c' X_c of
// eight records on an intercept and two covariates, and the score y_c = R_c u_c + e_c,
// e_c ~ N(0, R_c), u_c ~ N(0, L L') with L of rank two. The equations' summaries at the entry
// matrix G0 are the posterior mean (G0^-1 + R_c)^-1 y_c and its variance (G0^-1 + R_c)^-1.
class Simulated final : public update::EmCopies {
 public:
  Simulated(const Mat& g0, int n, unsigned seed) : g0_(g0), n_(n) {
    Normals z(seed);
    const double L[3][2] = {{1.2, 0.0}, {-0.2, 0.4}, {0.2, -0.35}};
    for (int c = 0; c < n; ++c) {
      Mat X{};
      for (int r = 0; r < 8; ++r) {
        const double row[3] = {1.0, 3.0 * z.uniform(), 2.0 * z.uniform() - 1.0};
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) X[i * 3 + j] += row[i] * row[j];
      }
      const double f1 = z.next(), f2 = z.next();
      Vec3 u{}, y{};
      for (int i = 0; i < 3; ++i) u[i] = L[i][0] * f1 + L[i][1] * f2;
      // e = C z with C C' = R (Cholesky), so that e ~ N(0, R).
      const double c11 = std::sqrt(X[0]), c21 = X[3] / c11, c31 = X[6] / c11;
      const double c22 = std::sqrt(X[4] - c21 * c21), c32 = (X[7] - c31 * c21) / c22;
      const double c33 = std::sqrt(X[8] - c31 * c31 - c32 * c32);
      const double e1 = z.next(), e2 = z.next(), e3 = z.next();
      const Vec3 Ru = times(X, u);
      y = {Ru[0] + c11 * e1, Ru[1] + c21 * e1 + c22 * e2, Ru[2] + c31 * e1 + c32 * e2 + c33 * e3};
      R_.push_back(X);
      y_.push_back(y);
    }
  }
  int32_t copies(int64_t j) const override { return j == 1 ? n_ : 0; }
  int32_t partner_order(int64_t) const override { return n_; }
  bool gather(int64_t, int32_t c, double* x, double* pev) const override {
    const std::size_t k = static_cast<std::size_t>(c - 1);
    const Mat V = inverse(add(inverse(g0_), R_[k]));
    const Vec3 m = times(V, y_[k]);
    for (int i = 0; i < 3; ++i) x[i] = m[i];
    const std::vector<double> p = packed(V);
    for (int e = 0; e < 6; ++e) pev[e] = p[static_cast<std::size_t>(e)];
    return true;
  }
  // The log-likelihood of G the copies give: sum_c log N(y_c; 0, R_c + R_c G R_c), constants left out.
  double loglik(const Mat& G) const {
    double value = 0.0;
    for (std::size_t k = 0; k < R_.size(); ++k) {
      const Mat V = add(R_[k], mul(mul(R_[k], G), R_[k]));
      const Vec3 w = times(inverse(V), y_[k]);
      value -= 0.5 * (std::log(det(V)) + y_[k][0] * w[0] + y_[k][1] * w[1] + y_[k][2] * w[2]);
    }
    return value;
  }

 private:
  Mat g0_;
  int n_;
  std::vector<Mat> R_;
  std::vector<Vec3> y_;
};

// The iterated PX-EM update that stands in for an indefinite AI step, from matrices close to
// singular (the copies' optimum lies at rank two), under the fit's drift cap. Two faults: the
// matrix of the last iteration was never held to the cap (the cases from 1e-2 to 1e-6 ended with
// drifts of 1.0e6 to 1.8e6), and from an entry matrix at 1e-8 the copies' information, the
// difference of the inverse prediction-error blocks and G0^-1, had lost its digits, so that the
// iterations lowered the copies' likelihood by 7 to 26 units. EM iterations never lower it.
TEST(UsEm, PxEmNearASingularMatrixKeepsTheCopiesLikelihoodAndTheDriftCap) {
  struct Case {
    unsigned seed;
    double hair;  // the entry matrix is L L' + hair I
  };
  const Case cases[] = {{4, 1e-6}, {18, 1e-4}, {19, 1e-5}, {83, 1e-2}, {11, 1e-8}, {53, 1e-8}, {62, 1e-8}};
  const double L[3][2] = {{1.25, 0.0}, {-0.22, 0.38}, {0.21, -0.33}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.seed);
    Mat g0{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) g0[i * 3 + j] = L[i][0] * L[j][0] + L[i][1] * L[j][1] + (i == j ? cs.hair : 0.0);
    const Simulated copies(g0, 25, cs.seed);
    std::vector<double> g = packed(g0);
    g.push_back(0.8);
    us_block_fixture::UsBlock f(3, g, std::vector<double>(7, 0.0));
    f.c.em = &copies;
    int32_t count = 0;
    bool at_cap = false;
    update::w6vemu(f.c, 1, 2, count, update::kUsDriftCap, &at_cap);
    const Mat G = full(f.gamma.data());
    // The single EM step from the copies.
    Mat g1{};
    for (int c = 1; c <= 25; ++c) {
      double x[3], p[6];
      copies.gather(1, c, x, p);
      const Mat P = full(p);
      for (int i = 0; i < 9; ++i) g1[i] += (x[i / 3] * x[i % 3] + P[i]) / 25.0;
    }
    const double at_g1 = copies.loglik(g1);
    EXPECT_GE(at_g1, copies.loglik(g0));
    EXPECT_GE(copies.loglik(G), at_g1 - 1e-9 * std::fabs(at_g1));
    EXPECT_GT(det(G), 0.0);
    EXPECT_LE(G[0] * inverse(G)[0], update::kUsDriftCap);
  }
}

}  // namespace
