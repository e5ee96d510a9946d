/*
 * Computes log-determinants of known inverse relationship matrices without writing to the caller's
 * values. w6vvsd copies a dense packed triangle into `w` and passes it to the pivoted
 * factorisation w6vsmi. w6vld7 first checks the sparse row layout with row_spans. It then takes
 * one of three routes: the same dense factorisation when the matrix is dense and `w` is large
 * enough, an approximation from average (co)variances when it is dense but `w` is too small, or
 * otherwise sparse_logdet.
 */
#include "engine/varstruct/known_inverse.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/numerics/sorting.h"
#include "engine/model/numerics/symmetric_inversion.h"

namespace {

constexpr char kNegativePivots[] = "GIV matrix not positive definite: Negative pivots ";

// Row i of the sparse layout: values first .. last (1-based into v and c).
struct RowSpan {
  int64_t first = 0;
  int64_t last = 0;
};

// Checks the layout and finds every row's span; false when it is broken.
bool row_spans(int32_t n, int64_t nz, const int32_t* s, const int32_t* c, std::vector<RowSpan>& rows) {
  rows.assign(static_cast<std::size_t>(n) + 1, RowSpan());
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t first = static_cast<int64_t>(s[i - 1]) + 1;
    if (first < 1 || first > nz) return false;
    int64_t last;
    if (i < n) {
      last = s[i];
    } else {
      last = first;
      while (last <= nz && c[last - 1] != n) ++last;
    }
    if (last < first || last > nz || c[last - 1] != i) return false;
    for (int64_t k = first; k <= last; ++k) {
      const int32_t col = c[k - 1];
      if (col < 1 || col > i || (k > first && col <= c[k - 2])) return false;
    }
    rows[i] = {first, last};
  }
  return true;
}

void layout_error(error_handler_type::error_handler& err) {
  error_handler_type::add(err,
                          error_handler_type::Msg("Sparse GIV matrix is not stored by rows ending at the diagonal")
                              .type(error_handler_type::kFatal)
                              .routine("W6VLD7"));
}

// Elimination on linked rows without keeping the factor. Cells 1 .. n are the diagonals.
void sparse_logdet(int32_t n, const double* v, const int32_t* c, const std::vector<RowSpan>& rows, double& logdet,
                   int32_t& nsing, int32_t& nneg) {
  // Each row is a singly linked list whose head is cell i, holding the diagonal. Off-diagonal
  // cells are stored after index n, and index 0 ends a list. Each degree starts at 1 to count the
  // diagonal.
  std::vector<int32_t> col(static_cast<std::size_t>(n) + 1), next(static_cast<std::size_t>(n) + 1, 0);
  std::vector<double> val(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<int32_t> tail(static_cast<std::size_t>(n) + 1), degree(static_cast<std::size_t>(n) + 1, 1);
  for (int32_t i = 1; i <= n; ++i) {
    col[i] = i;
    tail[i] = i;
  }
  // Freed cells are chained through `next` and reused before the arrays grow.
  int32_t free_head = 0;
  auto new_cell = [&](int32_t column, double value) {
    int32_t cell;
    if (free_head != 0) {
      cell = free_head;
      free_head = next[cell];
    } else {
      cell = static_cast<int32_t>(col.size());
      col.push_back(0);
      next.push_back(0);
      val.push_back(0.0);
    }
    col[cell] = column;
    val[cell] = value;
    next[cell] = 0;
    return cell;
  };
  auto append = [&](int32_t row, int32_t column, double value) {
    const int32_t cell = new_cell(column, value);
    next[tail[row]] = cell;
    tail[row] = cell;
    ++degree[row];
  };
  // Each off-diagonal entry is added to both rows, giving symmetric lists. Because rows are read
  // in order 1..n and columns rise within a row, every list comes out in ascending column order,
  // which find_or_insert depends on.
  for (int32_t i = 1; i <= n; ++i) {
    for (int64_t k = rows[i].first; k <= rows[i].last; ++k) {
      const int32_t j = c[k - 1];
      if (j == i) {
        val[i] = v[k - 1];
      } else {
        append(i, j, v[k - 1]);
        append(j, i, v[k - 1]);
      }
    }
  }
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  // The pivot order is fixed once from the starting row lengths and is not updated as fill-in
  // appears.
  sortix(n, degree.data() + 1, order.data());

  // Finds (or inserts) the cell of `column` in `row`; the diagonal head is never searched.
  auto find_or_insert = [&](int32_t row, int32_t column) {
    int32_t prev = row;
    int32_t cell = next[row];
    while (cell != 0 && col[cell] < column) {
      prev = cell;
      cell = next[cell];
    }
    if (cell != 0 && col[cell] == column) return cell;
    const int32_t fresh = new_cell(column, 0.0);
    next[fresh] = cell;
    next[prev] = fresh;
    return fresh;
  };

  logdet = 0.0;
  nsing = 0;
  for (int32_t step = 0; step < n; ++step) {
    const int32_t piv = order[static_cast<std::size_t>(step)];
    // Drop negligible off-diagonal cells of the pivot row.
    int32_t prev = piv;
    for (int32_t cell = next[piv]; cell != 0;) {
      const int32_t after = next[cell];
      // Cells of earlier pivots were zeroed at the end of their step, so this pass also removes
      // them before this row updates others.
      if (std::fabs(val[cell]) < 1e-7) {
        next[prev] = after;
        next[cell] = free_head;
        free_head = cell;
      } else {
        prev = cell;
      }
      cell = after;
    }
    const double m = val[piv];
    // Pivots within 1e-7 of zero count as singular and add nothing to logdet. Negative pivots add
    // log|m| and are counted in nneg.
    const bool singular = m >= -1e-7 && m < 1e-7;
    if (m < -1e-7) {
      ++nneg;
      logdet += std::log(-m);
    } else if (singular) {
      ++nsing;
    } else {
      logdet += std::log(m);
    }
    for (int32_t ck = next[piv]; ck != 0; ck = next[ck]) {
      const int32_t k = col[ck];
      // A singular pivot's row and column are dropped rather than divided by (near) zero.
      if (!singular) {
        // Schur update: for each neighbour k, row k loses f times the pivot row. A new cell is
        // created for any column l not yet in row k.
        const double f = val[ck] / m;
        for (int32_t cl = next[piv]; cl != 0; cl = next[cl]) {
          const int32_t l = col[cl];
          if (l == k) {
            val[k] -= f * val[cl];
          } else {
            const int32_t target = find_or_insert(k, l);
            val[target] -= f * val[cl];
          }
        }
      }
      // Zeroing entry (k, piv) removes the pivot from row k: the drop pass at k's own step frees
      // that cell.
      val[find_or_insert(k, piv)] = 0.0;
    }
  }
}

}  // namespace

void w6vvsd(error_handler_type::error_handler& err, int32_t n, const double* a, double* w, int32_t* iw, int32_t form, double& logdet, int32_t& status) {
  if (form == 7) {
    status = 0;
    w6verror(err, "Unexpected call TO VVSD (aisub3_992). Report to QEM ", 3);
    return;
  }
  if (form != 9) {
    status = 0;
    return;
  }
  // The packed triangle goes after the first n words of w. Status -98 sets the mode for w6vsmi,
  // which writes back the number of rejected pivots.
  const int64_t m = static_cast<int64_t>(n) * (n + 1) / 2;
  for (int64_t k = 0; k < m; ++k) w[n + k] = a[k];
  status = -98;
  int32_t rank = n;
  int32_t count = 0;
  w6vsmi(w, n, static_cast<int32_t>(n + m), logdet, iw, iw + n, status, rank, count);
  if (count != 0) w6verror(err, kNegativePivots, 2);
}

void w6vld7(error_handler_type::error_handler& err, int32_t n, const double* v, int64_t nz, const int32_t* s, const int32_t* c, double* w, int64_t lw,
            double& logdet, int32_t& nsing, int32_t& nneg) {
  logdet = 0.0;
  nsing = 0;
  nneg = 0;
  if (n < 1) return;
  std::vector<RowSpan> rows;
  if (!row_spans(n, nz, s, c, rows)) {
    layout_error(err);
    return;
  }
  const int64_t sn = s[n - 1];
  // Dense enough means more than n*(n/3) stored values before row n. For example, n=300 needs over
  // 30000 of the 45150 cells of the triangle.
  const bool dense_enough = n < 10000 && static_cast<int64_t>(n) * (n / 3) < sn;
  const int64_t m = static_cast<int64_t>(n) * (n + 1) / 2;
  // The pivoted factorisation also needs 2n - 1 words behind the matrix.
  if (dense_enough && n / 2 < lw / n && m + 2 * n - 1 <= lw) {
    for (int64_t k = 0; k < m; ++k) w[k] = 0.0;
    for (int32_t i = 1; i <= n; ++i)
      for (int64_t k = rows[i].first; k <= rows[i].last; ++k)
        w[static_cast<int64_t>(i) * (i - 1) / 2 + c[k - 1] - 1] = v[k - 1];
    std::vector<int32_t> iw3(static_cast<std::size_t>(3) * n);
    nsing = -98;
    int32_t rank = n;
    int32_t count = 0;
    w6vsmi(w, 0, static_cast<int32_t>(m), logdet, iw3.data(), iw3.data() + 2 * n, nsing, rank, count);
    // count may come back with either sign; only its size is kept as the number of negative
    // pivots.
    nneg = count < 0 ? -count : count;
    return;
  }
  if (dense_enough && n > 1) {
    w6verror(err, "Not enough workspace to calculate LogDet of GIV matrix", 2);
    w6verror(err, "Using an approximation based on average (co)variances", 2);
    w6verror(err, "The reported Log Likelihood value will not be correct", 2);
    double t = 0.0, dsum = 0.0, l = 0.0;
    for (int32_t i = 1; i <= n; ++i) {
      for (int64_t k = rows[i].first; k <= rows[i].last; ++k) t += v[k - 1];
      const double di = v[rows[i].last - 1];
      if (i < n) {
        dsum += std::fabs(di);
        if (std::fabs(di) > 1e-8) l += std::log(std::fabs(di));
      } else {
        dsum += di;
      }
    }
    // Here t sums every stored value and dsum sums the diagonals, so rho is the off-diagonal total
    // over (n-1) times the diagonal total. logdet is then the logs of the first n-1 diagonals plus
    // the determinant terms of an equicorrelation matrix with correlation rho.
    const double rho = (t - dsum) / (n - 1) / dsum;
    logdet = l + (n - 1) * std::log(1.0 - rho) + std::log(1.0 + (n - 1) * rho);
    return;
  }
  // This is the route for sparse matrices, for n of 10000 or more, and for n of 1 when `w` is too
  // small.
  sparse_logdet(n, v, c, rows, logdet, nsing, nneg);
}
