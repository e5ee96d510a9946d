// Conditional Wald tests: the marginality codes of a model with a factor that occurs twice in a
// term, and each term's statistic against the Wald test of the model that keeps exactly the
// terms its pattern keeps, formed from the information matrix restricted to them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dense_symmetric_reference.h"
#include "engine/inference/conditional_tests.h"
#include "engine/setup/codes.h"
#include "engine/setup/term_table.h"

namespace {

using dense_ref::Matrix;

template <class T>
lumexa::OwnedArray1<T> vec(const std::vector<T>& v) {
  lumexa::OwnedArray1<T> a;
  a.allocate(1, static_cast<int64_t>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int64_t>(i) + 1) = v[i];
  return a;
}

// Terms (table indices): 1 A, 2 B, 3 A:B, 4 A:A, 5 the intercept. Positions in equation order:
// A:A (1 effect), A:B (2), B (1), A (1), intercept (1); equation 1 is the response.
struct Model {
  inter_arrays::inter_s t;
  Matrix C{6};                // information of the six effects
  std::vector<double> b;      // their estimates
  double s2 = 1.7;
  std::vector<double> phi;    // packed inverse with the response row
  std::vector<int32_t> pairs; // T: no term loses rank when another is absorbed
  std::vector<int32_t> noeff{1, 2, 1, 1, 1};

  Model() {
    t.nfactp = 5;
    t.neqd = 7;
    t.neword = vec<int32_t>({4, 3, 2, 1, 5});
    t.flevp = vec<int32_t>({1, 2, 1, 1, 1});
    t.nlev = vec<int32_t>({1, 1, 0, 0, 0});
    t.inter.allocate(4, 5, 0);
    t.inter(1, 1) = 2; t.inter(3, 1) = 10;
    t.inter(1, 2) = 2; t.inter(3, 2) = 20;
    t.inter(1, 3) = 1; t.inter(2, 3) = 2;
    t.inter(1, 4) = 1; t.inter(2, 4) = 1;
    t.inter(1, 5) = factor_kind::kIntercept;
    t.fown.allocate(1, 2, 0);
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix L(6);
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 6; ++j) L(i, j) = u(gen) + (i == j ? 2.0 : 0.0);
    C = dense_ref::multiply(L, L);
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j < i; ++j) C(i, j) = C(j, i) = 0.5 * (C(i, j) + C(j, i));
    for (int i = 1; i <= 6; ++i) b.push_back(u(gen) + 1.5);
    const Matrix Phi = dense_ref::gauss_jordan(C).inv;
    Matrix full(7);
    full(1, 1) = s2;
    for (int i = 1; i <= 6; ++i) {
      full(i + 1, 1) = full(1, i + 1) = b[static_cast<std::size_t>(i - 1)];
      for (int j = 1; j <= 6; ++j) full(i + 1, j + 1) = Phi(i, j);
    }
    phi = dense_ref::packed(full);
    phi.resize(phi.size() + 7, 0.0);
    pairs.assign(25, 0);
    for (int k = 1; k <= 5; ++k)
      for (int j = 1; j <= 5; ++j) pairs[static_cast<std::size_t>((k - 1) * 5 + j - 1)] = noeff[static_cast<std::size_t>(j - 1)];
    pairs[1] = 5;
  }

  // The Wald F of the effects `tested` in the model of the effects `kept` (1-based, ascending).
  double wald(const std::vector<int>& kept, const std::vector<int>& tested) const {
    const Matrix Ck = dense_ref::principal(C, kept);
    const Matrix Pk = dense_ref::gauss_jordan(Ck).inv;
    std::vector<double> r;
    for (int i : kept) {
      double s = 0.0;
      for (int j = 1; j <= 6; ++j) s += C(i, j) * b[static_cast<std::size_t>(j - 1)];
      r.push_back(s);
    }
    std::vector<double> bk(kept.size(), 0.0);
    for (std::size_t i = 0; i < kept.size(); ++i)
      for (std::size_t j = 0; j < kept.size(); ++j) bk[i] += Pk(static_cast<int>(i) + 1, static_cast<int>(j) + 1) * r[j];
    std::vector<int> at;
    for (int e : tested)
      for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i] == e) at.push_back(static_cast<int>(i) + 1);
    const Matrix V = dense_ref::principal(Pk, at);
    const Matrix Vi = dense_ref::gauss_jordan(V).inv;
    double q = 0.0;
    for (int i = 1; i <= V.n; ++i)
      for (int j = 1; j <= V.n; ++j) q += bk[static_cast<std::size_t>(at[i - 1] - 1)] * Vi(i, j) * bk[static_cast<std::size_t>(at[j - 1] - 1)];
    return q / s2 / static_cast<double>(tested.size());
  }
};

TEST(ConditionalTests, RepeatedFactorMarginalityAndEachTermsModel) {
  Model md;
  lumexa::OwnedArray2<double> waov;
  waov.allocate(5, 4, 0.0);
  lumexa::OwnedArray1<int32_t> codes;
  codes.allocate(1, 5, 0);
  inference::pair_table T;
  T.words = lumexa::View1<int32_t>(md.pairs.data(), 25);
  T.nt = 5;
  inference::w6vfcon(md.t, lumexa::View1<const int32_t>(md.noeff.data(), 5),
                     lumexa::View1<const double>(md.phi.data(), 28), 28, T, -1e37, waov, codes);
  // A:A holds A twice, so it is neither A:B's equal nor contained in it: both at level 2, the
  // main effects at level 1, the intercept (marginal to nothing) at the top level.
  EXPECT_EQ(codes(1), 2);
  EXPECT_EQ(codes(2), 2);
  EXPECT_EQ(codes(3), 1);
  EXPECT_EQ(codes(4), 1);
  EXPECT_EQ(codes(5), 2);
  // Effects: 1 A:A, 2-3 A:B, 4 B, 5 A, 6 intercept.
  EXPECT_NEAR(waov(1, 1), md.wald({1, 2, 3, 4, 5, 6}, {1}), 1e-10);
  EXPECT_NEAR(waov(2, 1), md.wald({1, 2, 3, 4, 5, 6}, {2, 3}), 1e-10);
  EXPECT_NEAR(waov(3, 1), md.wald({1, 4, 5, 6}, {4}), 1e-10);  // without A:B, which contains B
  EXPECT_NEAR(waov(4, 1), md.wald({4, 5, 6}, {5}), 1e-10);     // without A:A and A:B
  EXPECT_NEAR(waov(5, 1), md.wald({1, 2, 3, 4, 5, 6}, {6}), 1e-10);
  // The conditioning table: A's test left out A:A and A:B and kept B and the intercept.
  auto P = [&](int i, int j) { return md.pairs[static_cast<std::size_t>((j - 1) * 5 + i - 1)]; };
  EXPECT_EQ(P(1, 4), 0);
  EXPECT_EQ(P(2, 4), 0);
  EXPECT_EQ(P(3, 4), 1);
  EXPECT_EQ(P(4, 4), 3);
  EXPECT_EQ(P(5, 4), 1);
}

}  // namespace
