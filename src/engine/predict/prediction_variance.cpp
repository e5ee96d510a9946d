/*
 * Reduces a prediction table's design rows through the factored equations and turns packed
 * (co)variances into standard errors of differences. absorb_rows loads every row of predict_s into
 * the PredictionRows store and runs w6vpra. On success it moves the predicted values and the
 * variance block into the table and marks each cell estimable, empty or aliased. w6vsed takes a
 * packed lower triangle with per-cell statuses, and a cell whose status is not positive gives
 * kUnusable in every output it takes part in.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/predict/prediction_work.h"

namespace predict_arrays {

int32_t absorb_rows(predict_s& ps, mme::PredictionRows& in) {
  const int64_t n = ps.npvals();
  // With variances only, the last row is the table's sum row, which never gets an empty or aliased
  // status; e.g. 5 rows give 4 classified cells.
  const int64_t cells = ps.variances_only() ? n - 1 : n;
  // Resets the store to a single start offset of 0, so row r's entries run from start[r] to
  // start[r+1]; capacity caps the cells the reduction may hold.
  in.start.assign(1, 0);
  in.eq.clear();
  in.val.clear();
  in.profile.clear();
  in.capacity = ps.pool_cells;
  // Variances only: each row alone; otherwise every row with the table's earlier rows.
  for (int64_t r = 0; r < n; ++r) {
    const design_row& row = ps.rows[static_cast<std::size_t>(r)];
    in.add_row(row.eq, row.val, ps.variances_only() ? static_cast<int32_t>(r + 1) : 1);
  }
  // On failure the fault code is passed back and status, pv and vb are not touched.
  if (mme::w6vpra(in) != 0) {
    ps.pool_short = true;
    return in.fault;
  }
  // An interrupted run returns 0 but leaves absorbed false and the table's values untouched.
  if (lumexa::stopped(in.interrupt)) return 0;
  ps.pv = std::move(in.values);
  ps.vb = std::move(in.block);
  ps.status.assign(static_cast<std::size_t>(n), kEstimable);
  for (int64_t r = 0; r < cells; ++r) {
    // A row with no entries in the store between its start and the next counts as empty.
    if (in.start[static_cast<std::size_t>(r) + 1] == in.start[static_cast<std::size_t>(r)])
      ps.status[static_cast<std::size_t>(r)] = kEmpty;
    else if (in.aliased[static_cast<std::size_t>(r)])
      ps.status[static_cast<std::size_t>(r)] = kAliased;
  }
  ps.absorbed = true;
  return 0;
}

void w6vsed(const std::vector<double>& packed, const std::vector<int32_t>& status, int32_t n, int32_t request,
            std::vector<double>& out, double avsed[4]) {
  // Entry (i, j) sits at row(i) + j - 1; e.g. (3,1) at 3 and (3,3) at 5.
  auto row = [&](int32_t i) { return static_cast<std::size_t>(i) * (i - 1) / 2; };  // start of row i (1-based)
  // Empty (0) and aliased (-1) cells fail this test.
  auto ok = [&](int32_t i) { return status[static_cast<std::size_t>(i - 1)] > 0; };
  // Odd requests write all n(n+1)/2 lower-triangle entries, replacing every entry of an unusable
  // row.
  if (request % 2 == 1) {
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) out.push_back(ok(i) ? packed[row(i) + j - 1] : kUnusable);
  }
  // Requests 2 and 3 write the SEDs as the strict lower triangle, n(n-1)/2 entries in row order.
  const bool seds = request / 2 == 1;
  std::vector<double> d(static_cast<std::size_t>(n), 0.0);
  double lo = 1e25, total = 0.0, hi = 0.0;
  int64_t count = 0;
  for (int32_t i = 1; i <= n; ++i) {
    if (!ok(i)) {
      if (seds)
        for (int32_t j = 1; j < i; ++j) out.push_back(kUnusable);
      continue;
    }
    const double vi = packed[row(i) + i - 1];
    d[static_cast<std::size_t>(i - 1)] = vi;
    for (int32_t j = 1; j < i; ++j) {
      // A difference with a cell the data cannot estimate is as unusable as that cell, whichever
      // of the two comes first: a 0 there would read as a difference known exactly.
      if (!ok(j)) {
        if (seds) out.push_back(kUnusable);
        continue;
      }
      const double vj = d[static_cast<std::size_t>(j - 1)];
      // SED = sqrt(vi + vj - 2cij); e.g. vi 4, vj 9 and cij 3 give sqrt 7, about 2.65. fabs keeps
      // a slightly negative sum from giving NaN, and a cell j of zero variance gives 0.
      const double r = vj > 0.0 ? std::sqrt(std::fabs(vi + vj - 2.0 * packed[row(i) + j - 1])) : 0.0;
      if (seds) out.push_back(r);
      // The minimum, total and maximum cover every usable pair, whether or not the SEDs are
      // written.
      lo = std::min(lo, r);
      total += r;
      hi = std::max(hi, r);
      ++count;
    }
  }
  // avsed[0] is never written; with no usable pair, avsed[1..3] keep their earlier values.
  if (count > 0) {
    avsed[1] = lo;
    avsed[2] = total / static_cast<double>(count);
    avsed[3] = hi;
  }
}

}  // namespace predict_arrays
