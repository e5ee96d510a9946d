// A US matrix of order q (parameters 1 .. q(q+1)/2, rows of the lower triangle in turn) and one
// more variance after it, each at its own AI position, for the rank-one and rank-r update tests.
// The AI matrix is diagonally dominant and the same for every case.
#ifndef LUMEXA_TESTS_UNIT_US_BLOCK_FIXTURE_H
#define LUMEXA_TESTS_UNIT_US_BLOCK_FIXTURE_H

#include <cstdint>
#include <vector>

#include "engine/update/us_rank_one.h"
#include "test_context.h"

namespace us_block_fixture {

struct UsBlock {
  std::vector<double> gamma, gamprev, gamold, gamentry, score, ai, work_ai, folded_ai, step, ai_copy;
  std::vector<int32_t> tgamma, rgmstr, gamlink, desc, aimap, updctl;
  update::UpdateContext c;
  UsBlock(int32_t q, std::vector<double> g, std::vector<double> s)
      : gamma(g), gamprev(g), gamold(g), gamentry(g), score(s), desc(30, 0), updctl(4, 0) {
    const int32_t m = static_cast<int32_t>(g.size());
    const auto packed = static_cast<std::size_t>(m * (m + 1) / 2);
    ai.assign(packed, 0.0);
    folded_ai.assign(packed, 0.0);
    ai_copy.assign(packed, 0.0);
    work_ai.assign(packed + static_cast<std::size_t>(m), 0.0);
    step.assign(static_cast<std::size_t>(m), 0.0);
    gamlink.assign(static_cast<std::size_t>(m), 0);
    aimap.assign(static_cast<std::size_t>(2 * m), 0);
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = 1; j <= i; ++j) {
        tgamma.push_back(i == j ? 2 : 4);  // variance or covariance
        rgmstr.push_back(i == j ? 1 : 3);
      }
    tgamma.push_back(2);
    rgmstr.push_back(1);
    for (int64_t i = 1; i <= m; ++i)
      for (int64_t j = 1; j <= i; ++j) ai[static_cast<std::size_t>(lumexa::packed_index(j, i) - 1)] = a(i, j);
    desc[0] = q;              // order
    desc[1] = m - 1;          // parameters
    desc[2] = 9;              // unstructured
    desc[3] = 1;              // first parameter
    desc[14] = 1;             // not doubled
    desc[15] = 4;             // the partner's order
    desc[29] = 1;
    for (int32_t k = 1; k <= m; ++k) {
      aimap[static_cast<std::size_t>(2 * (k - 1))] = k;
      aimap[static_cast<std::size_t>(2 * (k - 1) + 1)] = k;
    }
    c.ctx = &lumexa_test::context();
    c.n = c.m = m;
    c.gamma = lumexa::View1<double>(gamma.data(), m);
    c.gamprev = lumexa::View1<double>(gamprev.data(), m);
    c.gamold = lumexa::View1<double>(gamold.data(), m);
    c.gamentry = lumexa::View1<double>(gamentry.data(), m);
    c.score = lumexa::View1<double>(score.data(), m);
    c.ai = lumexa::View1<double>(ai.data(), static_cast<int64_t>(packed));
    c.work_ai = lumexa::View1<double>(work_ai.data(), static_cast<int64_t>(work_ai.size()));
    c.folded_ai = lumexa::View1<double>(folded_ai.data(), static_cast<int64_t>(packed));
    c.ai_copy = lumexa::View1<double>(ai_copy.data(), static_cast<int64_t>(packed));
    c.step = lumexa::View1<double>(step.data(), m);
    c.tgamma = lumexa::View1<int32_t>(tgamma.data(), m);
    c.rgmstr = lumexa::View1<int32_t>(rgmstr.data(), m);
    c.gamlink = lumexa::View1<int32_t>(gamlink.data(), m);
    c.updctl = lumexa::View1<int32_t>(updctl.data(), 4);
    c.aimap = lumexa::View2<int32_t>(aimap.data(), 2, m);
    c.structures = lumexa::View2<int32_t>(desc.data(), 15, 2);
    c.iteration = 9;
    c.progress = 1e-5;
  }
  static double a(int64_t i, int64_t j) { return i == j ? 3.0 + i : 0.2 + 0.1 * static_cast<double>(i + j); }
};

// Solves the n x n system A x = b (row-major) by Gaussian elimination.
inline std::vector<double> solve(std::vector<double> A, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = A[i * n + k] / A[k * n + k];
      for (std::size_t j = k; j < n; ++j) A[i * n + j] -= f * A[k * n + j];
      b[i] -= f * b[k];
    }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= A[i * n + j] * x[j];
    x[i] = s / A[i * n + i];
  }
  return x;
}

}  // namespace us_block_fixture

#endif
