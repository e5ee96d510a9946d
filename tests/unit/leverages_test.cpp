// Record leverages against x' C^-1 x formed densely.
#include "engine/inference/leverages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "inference_fixture.h"

namespace {

using inference_test::Matrix;
using Record = std::vector<std::pair<int32_t, double>>;

constexpr double kMv = -1e-37;
constexpr int32_t kN = 8, kNd = 4;  // response, three fixed equations, four random levels

// Records of y ~ mu + A (two columns) + random R (four levels); covariate-like coefficients so
// the cross terms matter.
std::vector<Record> records() {
  return {{{1, 3.0}, {2, 1.0}, {3, 1.0}, {5, 1.0}},
          {{1, 4.5}, {2, 1.0}, {3, 0.5}, {4, 0.5}, {6, 1.0}},
          {{1, 2.0}, {2, 1.0}, {4, 1.0}, {5, 0.7}, {7, 0.3}},
          {{1, kMv}, {2, 1.0}, {3, 1.0}, {8, 1.0}},
          {{1, 5.0}, {2, 1.0}, {4, 1.0}, {6, 0.4}, {8, 0.6}},
          {{1, 1.5}, {2, 1.0}, {3, 1.0}, {7, 1.0}},
          {{1, 6.0}, {3, 2.0}}};
}

// C^-1 of C = W'W + 2 I over the random levels, with a zero response row and column.
Matrix inverse_coefficients() {
  Matrix c(kN - 1);
  for (const Record& r : records()) {
    if (r.front().second == kMv) continue;
    for (std::size_t a = 1; a < r.size(); ++a)
      for (std::size_t b = 1; b < r.size(); ++b) c(r[a].first - 1, r[b].first - 1) += r[a].second * r[b].second;
  }
  for (int e = kNd; e <= kN - 1; ++e) c(e, e) += 2.0;
  const Matrix ci = dense_ref::gauss_jordan(c).inv;
  Matrix out(kN);
  for (int i = 2; i <= kN; ++i)
    for (int j = 2; j <= kN; ++j) out(i, j) = ci(i - 1, j - 1);
  return out;
}

// The Part's sum: every kept entry j with itself once and with each earlier entry (kept or not)
// twice, over the stored elements only.
double expected_hat(const Record& r, const Matrix& ci, const std::vector<double>& vsoln,
                    const std::function<bool(int32_t, int32_t)>& stored) {
  double h = 0.0;
  for (std::size_t j = 1; j < r.size(); ++j) {
    const int32_t ej = r[j].first;
    if (vsoln[static_cast<std::size_t>(ej)] == 0.0) continue;
    for (std::size_t l = 1; l <= j; ++l) {
      const int32_t el = r[l].first;
      if (ej > kNd && el != ej && !stored(ej, el)) continue;
      h += (l == j ? 1.0 : 2.0) * r[j].second * r[l].second * ci(ej, el);
    }
  }
  return h;
}

struct Result {
  lumexa::OwnedArray1<double> hat;
  lumexa::OwnedArray2<double> resid;
};

Result run(int32_t n, const std::vector<double>& vsoln_values, double scale,
           const std::function<bool(int32_t, int32_t)>& keep = nullptr) {
  inference_test::InverseStore store(inverse_coefficients(), kNd, keep);
  inference_test::DesignWork design(records());
  lumexa::OwnedArray1<double> vsoln;
  vsoln.adopt(std::vector<double>(vsoln_values.begin() + 1, vsoln_values.end()));
  Result out;
  out.hat.allocate(1, 7, -5.0);
  out.resid.allocate(7, 1, 0.25);
  inference::airhat(n, design.view(), vsoln, out.resid, out.hat, scale, kMv, store.view());
  return out;
}

TEST(RecordLeverages, FullPatternAgainstDenseQuadraticForms) {
  const std::vector<double> vs(kN + 1, 1.0);
  const Result out = run(7, vs, 2.5);
  const Matrix ci = inverse_coefficients();
  const std::vector<Record> recs = records();
  for (int i = 1; i <= 7; ++i) {
    if (i == 4) continue;
    // x' C^-1 x directly.
    std::vector<double> x(kN + 1, 0.0);
    for (std::size_t k = 1; k < recs[i - 1].size(); ++k) x[recs[i - 1][k].first] += recs[i - 1][k].second;
    double q = 0.0;
    for (int a = 2; a <= kN; ++a)
      for (int b = 2; b <= kN; ++b) q += x[a] * ci(a, b) * x[b];
    EXPECT_NEAR(out.hat(i), 2.5 * q, 1e-12) << i;
  }
  // A missing response: the missing code in hat and in the residual.
  EXPECT_EQ(out.hat(4), kMv);
  EXPECT_EQ(out.resid(4, 1), kMv);
  EXPECT_EQ(out.resid(3, 1), 0.25);
  // One dense entry: scale x^2 C(e, e).
  EXPECT_NEAR(out.hat(7), 2.5 * 4.0 * ci(3, 3), 1e-14);
}

TEST(RecordLeverages, SkippedEquationsAndMissingCells) {
  std::vector<double> vs(kN + 1, 1.0);
  vs[3] = 0.0;  // dense equation out of the model
  vs[6] = 0.0;  // sparse equation out of the model
  auto keep = [](int32_t e, int32_t j) { return !(e == 7 && j == 5) && !(e == 8 && j == 3); };
  const Result out = run(7, vs, 1.5, keep);
  const Matrix ci = inverse_coefficients();
  const std::vector<Record> recs = records();
  for (int i = 1; i <= 7; ++i) {
    if (i == 4) continue;
    EXPECT_NEAR(out.hat(i), 1.5 * expected_hat(recs[i - 1], ci, vs, keep), 1e-12) << i;
  }
  // Record 7 has only its skipped entry.
  EXPECT_EQ(out.hat(7), 0.0);
}

TEST(RecordLeverages, NoRecordsWritesNothing) {
  const Result out = run(0, std::vector<double>(kN + 1, 1.0), 1.0);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(out.hat(i), -5.0);
  EXPECT_EQ(out.resid(4, 1), 0.25);
}

}  // namespace
