// The refit method's inverse block: the dense block as the absorption leaves it (eliminated from
// the last equation to the first, pivots on the diagonal, singular rows zero) turned into the
// inverse of the fixed-effect information, against a dense inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dense_symmetric_reference.h"
#include "engine/inference/kr_refits.h"

namespace {

using dense_ref::Matrix;

int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

// A positive-definite order-n matrix with the response in row and column 1.
Matrix information(int n) {
  Matrix m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = (i == j ? 4.0 + i : 0.0) + std::cos(1.3 * i + 0.7 * j);
  return m;
}

// Elimination from the last equation down to 2; equations in `singular` are skipped and their
// rows cleared, as the absorber leaves a singular equation.
std::vector<double> absorbed(const Matrix& m, int n, const std::vector<int>& singular) {
  std::vector<double> a(static_cast<std::size_t>(at(n, n)));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a[static_cast<std::size_t>(at(i, j) - 1)] = m(i, j);
  auto e = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(at(i, j) - 1)]; };
  for (int i = n; i >= 2; --i) {
    bool skip = false;
    for (int s : singular) skip |= s == i;
    if (skip) {
      for (int j = 1; j <= i; ++j) e(i, j) = 0.0;
      continue;
    }
    const double d = e(i, i);
    for (int j = 1; j < i; ++j)
      for (int l = 1; l <= j; ++l) e(j, l) -= e(i, j) * e(i, l) / d;
  }
  return a;
}

// The dense inverse of equations 2..n without the singular ones, laid out as a packed order-n
// block (zero rows for the singular equations).
std::vector<double> reference(const Matrix& m, int n, const std::vector<int>& singular) {
  std::vector<int> keep;
  for (int i = 2; i <= n; ++i) {
    bool skip = false;
    for (int s : singular) skip |= s == i;
    if (!skip) keep.push_back(i);
  }
  Matrix sub(static_cast<int>(keep.size()));
  for (std::size_t x = 0; x < keep.size(); ++x)
    for (std::size_t y = 0; y < keep.size(); ++y) sub(x + 1, y + 1) = m(keep[x], keep[y]);
  const dense_ref::Inverse inv = dense_ref::gauss_jordan(sub);
  std::vector<double> out(static_cast<std::size_t>(at(n, n)), 0.0);
  for (std::size_t x = 0; x < keep.size(); ++x)
    for (std::size_t y = 0; y <= x; ++y)
      out[static_cast<std::size_t>(at(keep[x], keep[y]) - 1)] = inv.inv(x + 1, y + 1);
  return out;
}

TEST(KrRefitInverse, BorderingGivesTheInverseOfTheInformation) {
  struct Case {
    int n;
    std::vector<int> singular;
  };
  for (const Case& c : {Case{2, {}}, Case{6, {}}, Case{7, {4}}, Case{7, {2, 7}}}) {
    const Matrix m = information(c.n);
    std::vector<double> block = absorbed(m, c.n, c.singular);
    const std::vector<double> want = reference(m, c.n, c.singular);
    // The fit's own inverse marks the aliased equations with a zero diagonal.
    const std::vector<double> phi(want);
    const int64_t len = at(c.n, c.n);
    inference::kr_bordered_inverse(lumexa::View1<double>(block.data(), len), lumexa::View1<const double>(phi.data(), len),
                                   c.n);
    for (int i = 1; i <= c.n; ++i)
      for (int j = 1; j <= i; ++j)
        EXPECT_NEAR(block[static_cast<std::size_t>(at(i, j) - 1)], want[static_cast<std::size_t>(at(i, j) - 1)],
                    1e-12)
            << "order " << c.n << " element " << i << "," << j;
  }
}

TEST(KrRefitInverse, AnAliasedEquationClearsItsRowAndColumn) {
  // The absorption kept equation 3 (a pivot above its tolerance) but the fit found it aliased:
  // its couplings with later rows must not reach their inverse.
  const int n = 5;
  const Matrix m = information(n);
  std::vector<double> block = absorbed(m, n, {});
  std::vector<double> phi = reference(m, n, {3});
  inference::kr_bordered_inverse(lumexa::View1<double>(block.data(), at(n, n)),
                                 lumexa::View1<const double>(phi.data(), at(n, n)), n);
  for (int j = 1; j <= n; ++j) EXPECT_EQ(block[static_cast<std::size_t>(at(3, j) - 1)], 0.0) << j;
  EXPECT_EQ(block[static_cast<std::size_t>(at(4, 1) - 1)], 0.0);
}

}  // namespace
