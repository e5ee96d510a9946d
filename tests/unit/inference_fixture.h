// Fixtures for the post-fit result tests: the inverse coefficient matrix laid in a coefficient
// store as the final iteration leaves it (dense block, contiguous sparse rows with their row
// ends), the design rows laid in a workspace as the design set-up lays them, and small dense
// helpers (X'X of a design, rank by elimination).
#ifndef LUMEXA_TESTS_UNIT_INFERENCE_FIXTURE_H
#define LUMEXA_TESTS_UNIT_INFERENCE_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "dense_symmetric_reference.h"
#include "engine/inference/fit_views.h"
#include "engine/setup/workspace.h"
#include "mme_fixture.h"

namespace inference_test {

using dense_ref::Matrix;

// `ci`: the inverse over equations 1..n (row and column 1, the response, are stored as given).
// Sparse row e holds its diagonal and every column j < e for which keep(e, j) is true.
struct InverseStore {
  int32_t n = 0, nd = 0;
  mme_test::StoreFixture fx;
  std::vector<int64_t> ends;

  InverseStore(const Matrix& ci, int32_t ndense, std::function<bool(int32_t, int32_t)> keep = nullptr)
      : n(ci.n),
        nd(ndense),
        fx(ci.n, ndense, 4 * static_cast<int64_t>(ci.n) * ci.n + 64),
        ends(static_cast<std::size_t>(ci.n), 0) {
    mme::Store& s = fx.s;
    for (int32_t i = 1; i <= nd; ++i)
      for (int32_t j = 1; j <= i; ++j) s.d(i, j) = ci(i, j);
    // Rows start above a gap, as the compacted rows do above the working cells.
    int64_t c = n - nd + 5;
    end(nd) = c;
    for (int32_t e = nd + 1; e <= n; ++e) {
      s.links.set(++c, e, 0);
      s.vals(c) = ci(e, e);
      for (int32_t j = e - 1; j >= 1; --j) {
        if (keep && !keep(e, j)) continue;
        s.links.set(++c, j, 0);
        s.vals(c) = ci(e, j);
      }
      end(e) = c;
    }
    s.count = c;
  }
  int64_t& end(int32_t e) { return ends[static_cast<std::size_t>(e - 1)]; }
  inference::inverse_view view() {
    inference::inverse_view v;
    v.store = &fx.s;
    v.ends = lumexa::View1<const int64_t>(ends.data(), n);
    return v;
  }
};

// Design rows in a workspace as the fit's set-up leaves them: each record a list of (equation,
// value), the first (1, response).
struct DesignWork {
  work_arrays::work_s w;
  explicit DesignWork(const std::vector<std::vector<std::pair<int32_t, double>>>& records) {
    int64_t entries = 0;
    for (const auto& r : records) entries += static_cast<int64_t>(r.size());
    const int64_t nrec = static_cast<int64_t>(records.size());
    w.key = 2;
    w.kyxz = static_cast<int32_t>(nrec + 7);
    w.lenx = 4 * (w.kyxz + entries + 8);
    w.wspace.allocate(1, w.lenx, 0.0);
    const lumexa::IntView1 lower = work_arrays::lower_ints(w);
    w.kdcopy = 2 * (w.kyxz + entries) + 2;
    int64_t p = w.kyxz;
    for (int64_t r = 1; r <= nrec; ++r) {
      lower.set(w.key + r, static_cast<int32_t>(p - w.kyxz));
      for (const auto& [e, v] : records[static_cast<std::size_t>(r - 1)]) {
        ++p;
        w.wspace(p) = v;
        lower.set(w.kdcopy + (p - w.kyxz), e);
      }
    }
    w.lyxz = static_cast<int32_t>(p - w.kyxz);
    w.nrow_yxz = static_cast<int32_t>(nrec);
  }
  inference::design_rows_view view() { return inference::design_rows_of(w); }
};

// Rank of the columns of a (rows x cols, column-major) by Gaussian elimination with a relative
// tolerance.
inline int rank_of(std::vector<double> a, int rows, int cols, double tol = 1e-9) {
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j) * rows + i]; };
  int rank = 0;
  std::vector<bool> used(static_cast<std::size_t>(rows), false);
  double scale = 0.0;
  for (double x : a) scale = std::max(scale, std::fabs(x));
  for (int j = 0; j < cols; ++j) {
    int piv = -1;
    double best = tol * std::max(scale, 1.0);
    for (int i = 0; i < rows; ++i)
      if (!used[static_cast<std::size_t>(i)] && std::fabs(at(i, j)) > best) {
        best = std::fabs(at(i, j));
        piv = i;
      }
    if (piv < 0) continue;
    used[static_cast<std::size_t>(piv)] = true;
    ++rank;
    for (int i = 0; i < rows; ++i) {
      if (i == piv) continue;
      const double f = at(i, j) / at(piv, j);
      for (int k = j; k < cols; ++k) at(i, k) -= f * at(piv, k);
    }
  }
  return rank;
}

// Columns `cols` (0-based) of the rows x p matrix x, as a rows x |cols| column-major block.
inline std::vector<double> columns(const std::vector<std::vector<double>>& x, const std::vector<int>& cols) {
  std::vector<double> out;
  for (int c : cols)
    for (const auto& row : x) out.push_back(row[static_cast<std::size_t>(c)]);
  return out;
}

// [y X]'[y X] as a full matrix over equations 1 (response) .. p + 1.
inline Matrix cross_products(const std::vector<double>& y, const std::vector<std::vector<double>>& x) {
  const int p = static_cast<int>(x.front().size());
  Matrix m(p + 1);
  for (std::size_t r = 0; r < y.size(); ++r) {
    std::vector<double> row{y[r]};
    row.insert(row.end(), x[r].begin(), x[r].end());
    for (int i = 1; i <= p + 1; ++i)
      for (int j = 1; j <= p + 1; ++j)
        m(i, j) += row[static_cast<std::size_t>(i - 1)] * row[static_cast<std::size_t>(j - 1)];
  }
  return m;
}

}  // namespace inference_test

#endif
