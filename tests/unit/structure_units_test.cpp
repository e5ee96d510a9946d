// Each family's parameter factors against the matrix its parameters stand for, formed densely: with
// the fit's parameters p and the user's p x factor, the user's matrix must be C M C (the inverse's
// C^-1 M^-1 C^-1 for antedependence), for rows in units far apart and orders past two, where a
// factor on the wrong element of a packed triangle or loading column shows.
#include "engine/setup/structure_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/setup/codes.h"

namespace {

using Mat = std::vector<std::vector<double>>;

Mat zeros(int q) { return Mat(static_cast<std::size_t>(q), std::vector<double>(static_cast<std::size_t>(q), 0.0)); }

Mat product(const Mat& a, const Mat& b) {
  const std::size_t q = a.size();
  Mat m = zeros(static_cast<int>(q));
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < q; ++j)
      for (std::size_t k = 0; k < q; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}

Mat transposed(const Mat& a) {
  Mat t = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) t[i][j] = a[j][i];
  return t;
}

// Element (i, j), i >= j, 0-based, of a triangle packed by rows.
double packed_at(const std::vector<double>& p, int i, int j) { return p[static_cast<std::size_t>(i * (i + 1) / 2 + j)]; }

Mat symmetric(const std::vector<double>& p, int q) {
  Mat m = zeros(q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) m[i][j] = m[j][i] = packed_at(p, i, j);
  return m;
}

// The unit lower triangle L and the diagonal D of packed factors.
void factors(const std::vector<double>& p, int q, Mat& L, Mat& D) {
  L = zeros(q);
  D = zeros(q);
  for (int i = 0; i < q; ++i) {
    L[i][i] = 1.0;
    D[i][i] = packed_at(p, i, i);
    for (int j = 0; j < i; ++j) L[i][j] = packed_at(p, i, j);
  }
}

Mat scaled_by_sd(const Mat& corr, const std::vector<double>& var) {
  Mat m = corr;
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < m.size(); ++j) m[i][j] *= std::sqrt(var[i] * var[j]);
  return m;
}

struct Family {
  const char* name;
  int32_t model;
  int32_t nparam;
  int32_t sub = 0;
  int32_t flagged = 0;  // descriptor entry 8
  // The matrix the parameters stand for (antedependence: its inverse) and the power of C that
  // takes the fit's to the user's (+1: C M C, -1: C^-1 M C^-1).
  std::function<Mat(const std::vector<double>&)> matrix;
  int power = 1;
};

constexpr int kQ = 3;

std::vector<Family> families() {
  const int m = kQ * (kQ + 1) / 2;
  auto corr_then_var = [](const std::vector<double>& p, int leading) {
    Mat r = zeros(kQ);
    for (int i = 0; i < kQ; ++i) r[i][i] = 1.0;
    if (leading == 3) {  // (2,1), (3,1), (3,2)
      r[1][0] = r[0][1] = p[0];
      r[2][0] = r[0][2] = p[1];
      r[2][1] = r[1][2] = p[2];
    } else {  // one correlation for every pair
      for (int i = 0; i < kQ; ++i)
        for (int j = 0; j < kQ; ++j)
          if (i != j) r[i][j] = p[0];
    }
    return scaled_by_sd(r, {p[leading], p[leading + 1], p[leading + 2]});
  };
  return {
      {"us", model_code::kUs, m, 0, 0, [](const std::vector<double>& p) { return symmetric(p, kQ); }},
      {"diag", model_code::kDiag, kQ, 0, 0,
       [](const std::vector<double>& p) {
         Mat d = zeros(kQ);
         for (int i = 0; i < kQ; ++i) d[i][i] = p[static_cast<std::size_t>(i)];
         return d;
       }},
      {"chol", model_code::kChol, m, kQ, 1,
       [](const std::vector<double>& p) {
         Mat L, D;
         factors(p, kQ, L, D);
         return product(product(L, D), transposed(L));
       }},
      {"ante", model_code::kAnte, m, kQ, 1,
       [](const std::vector<double>& p) {
         Mat L, D;
         factors(p, kQ, L, D);
         return product(product(transposed(L), D), L);
       },
       -1},
      {"corgh", model_code::kCor, m, 1, 0, [corr_then_var](const std::vector<double>& p) { return corr_then_var(p, 3); }},
      {"corh", model_code::kCor, kQ + 1, 1, 0, [corr_then_var](const std::vector<double>& p) { return corr_then_var(p, 1); }},
      {"facv, two factors", model_code::kFacv, kQ * 3, 2, 1,
       [](const std::vector<double>& p) {
         Mat g = zeros(kQ);
         for (int i = 0; i < kQ; ++i) {
           g[i][i] = p[static_cast<std::size_t>(2 * kQ + i)];
           for (int j = 0; j < kQ; ++j)
             for (int f = 0; f < 2; ++f) g[i][j] += p[static_cast<std::size_t>(f * kQ + i)] * p[static_cast<std::size_t>(f * kQ + j)];
         }
         return g;
       }},
      {"sfa, one factor", model_code::kSfa, kQ * 2, 1, 1,
       [](const std::vector<double>& p) {
         Mat r = zeros(kQ);
         for (int i = 0; i < kQ; ++i)
           for (int j = 0; j < kQ; ++j) r[i][j] = i == j ? 1.0 : p[static_cast<std::size_t>(i)] * p[static_cast<std::size_t>(j)];
         return scaled_by_sd(r, {p[3], p[4], p[5]});
       }},
  };
}

// One descriptor column at parameters first..first + nparam - 1 of a vector of `ngamma`.
struct OneStructure {
  var_arrays::var_s v;
  lumexa::OwnedArray1<double> starts;

  OneStructure(const Family& f, int32_t first, int32_t ngamma) {
    v.nstruc = 1;
    v.ngamma = ngamma;
    v.struc.allocate(struc_entry::kLength, 1, 0);
    auto s = structure(v.struc, 1);
    s.order() = kQ;
    s.model() = f.model;
    s.nparam() = f.nparam;
    s.first_param() = first;
    s.sub_code() = f.sub;
    s.factor_analytic() = f.flagged;
    starts.allocate(1, ngamma, 0.5);
  }
};

}  // namespace

TEST(StructureUnits, EveryFamilysFactorsTakeItsMatrixToCMC) {
  const std::vector<double> c = {1.0, 1e-3, 8.0};
  Mat C = zeros(kQ), Ci = zeros(kQ);
  for (int i = 0; i < kQ; ++i) {
    C[i][i] = c[static_cast<std::size_t>(i)];
    Ci[i][i] = 1.0 / c[static_cast<std::size_t>(i)];
  }
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    const int32_t first = 4;
    OneStructure one(f, first, first + f.nparam + 1);
    const std::vector<structure_units::Parameter> map = structure_units::of_matrix(one.v, 1, c, one.starts);
    ASSERT_EQ(static_cast<int32_t>(map.size()), f.nparam);
    // Parameters of a positive-definite matrix, none equal, so that a factor put on the wrong one shows.
    std::vector<double> fit(static_cast<std::size_t>(f.nparam)), user(fit.size());
    for (std::size_t k = 0; k < fit.size(); ++k) fit[k] = 0.3 + 0.05 * static_cast<double>(k);
    if (f.model == model_code::kUs)
      for (int i = 0; i < kQ; ++i) fit[static_cast<std::size_t>(i * (i + 1) / 2 + i)] = 2.0 + i;
    for (std::size_t k = 0; k < map.size(); ++k) {
      EXPECT_EQ(map[k].k, first + static_cast<int32_t>(k));
      user[k] = fit[k] * map[k].factor;
      // Every start here is the parameters themselves.
      EXPECT_EQ(map[k].start, map[k].factor);
    }
    const Mat A = f.power > 0 ? C : Ci;
    const Mat want = product(product(A, f.matrix(fit)), A), got = f.matrix(user);
    for (int i = 0; i < kQ; ++i)
      for (int j = 0; j < kQ; ++j)
        EXPECT_NEAR(got[i][j], want[i][j], 1e-12 * std::sqrt(std::fabs(want[i][i] * want[j][j])) + 1e-300)
            << "element " << i << ", " << j;
  }
}

// The default start of chol and ante is the covariance matrix the structure factorises: its
// elements move as us() elements do, while the values handed back are the factors.
TEST(StructureUnits, CovarianceStartsOfTheFactoredFormsMoveAsUsElements) {
  const std::vector<double> c = {2.0, 1e-3, 8.0};
  for (int32_t model : {model_code::kChol, model_code::kAnte}) {
    Family f{"factored", model, kQ * (kQ + 1) / 2, kQ, 0, nullptr};
    OneStructure one(f, 1, f.nparam);
    const auto map = structure_units::of_matrix(one.v, 1, c, one.starts);
    ASSERT_EQ(static_cast<int32_t>(map.size()), f.nparam);
    for (int i = 0, k = 0; i < kQ; ++i)
      for (int j = 0; j <= i; ++j, ++k) EXPECT_DOUBLE_EQ(map[static_cast<std::size_t>(k)].start, c[i] * c[j]);
  }
}

TEST(StructureUnits, StructuresThatCannotHoldTheUnitsAreRefused) {
  const std::vector<double> c = {1.0, 1e-3, 8.0};
  struct Case {
    std::string what;
    Family f;
    std::function<void(OneStructure&)> change;
    bool taken;
  };
  const int m = kQ * (kQ + 1) / 2;
  const std::vector<Case> cases = {
      {"a correlation matrix alone", {"corg", model_code::kCor, kQ, 1, 0, nullptr}, nullptr, false},
      {"correlations under one variance (corgv)", {"corgv", model_code::kCor, kQ + 1, 1, 0, nullptr},
       [](OneStructure& s) { structure(s.v.struc, 1).variance_param() = 4; }, false},
      {"a doubled us", {"us", model_code::kUs, m, 0, 0, nullptr},
       [](OneStructure& s) { structure(s.v.struc, 1).doubled() = 2; }, false},
      {"an us over a known matrix", {"us", model_code::kUs, m, 0, 0, nullptr},
       [](OneStructure& s) { structure(s.v.struc, 1).model() = -2; }, false},
      {"an us of another order", {"us", model_code::kUs, m, 0, 0, nullptr},
       [](OneStructure& s) { structure(s.v.struc, 1).order() = kQ + 1; }, false},
      {"an us short of parameters", {"us", model_code::kUs, m - 1, 0, 0, nullptr}, nullptr, false},
      {"the extended factor-analytic form", {"fa", model_code::kFa, kQ * 2, 1, 1, nullptr}, nullptr, false},
      {"an own structure", {"own", model_code::kOwn, 2, 0, 0, nullptr}, nullptr, false},
      // facv of three rows and one factor has as many parameters as the packed matrix: a zero last
      // variance is read as loadings padded with zeros, to be moved.
      {"facv laid out to be rearranged", {"facv", model_code::kFacv, m, 1, 1, nullptr},
       [](OneStructure& s) { s.starts(m) = 0.0; }, false},
      {"facv of the same length in its own layout", {"facv", model_code::kFacv, m, 1, 1, nullptr}, nullptr, true},
      {"facv converted from a covariance start", {"facv", model_code::kFacv, m, 1, 0, nullptr}, nullptr, false},
      {"facv with as many factors as rows", {"facv", model_code::kFacv, kQ * (kQ + 1), kQ, 1, nullptr}, nullptr, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    OneStructure one(cs.f, 1, cs.f.nparam + 2);
    if (cs.change) cs.change(one);
    EXPECT_EQ(structure_units::of_matrix(one.v, 1, c, one.starts).empty(), !cs.taken);
  }
  // Rows of no size, or of none that is finite, carry nothing.
  Family us{"us", model_code::kUs, m, 0, 0, nullptr};
  OneStructure one(us, 1, m);
  EXPECT_TRUE(structure_units::of_matrix(one.v, 1, {1.0, 0.0, 1.0}, one.starts).empty());
  EXPECT_TRUE(structure_units::of_matrix(one.v, 1, {1.0, NAN, 1.0}, one.starts).empty());
  EXPECT_FALSE(structure_units::of_matrix(one.v, 1, c, one.starts).empty());
}
