#include "engine/model/numerics/inplace_inversion.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"

namespace {

using lumexa::packed_index;
using lumexa::View1;

// The augmented matrix of order 2N, lower triangle by rows, with the profile starts and row
// numbers of the positions N+1 .. 2N.
class Augmented {
 public:
  Augmented(double* v, int32_t* iv, int64_t n)
      : n_(n), v_(v, n * (2 * n + 1)), start_(iv, n), row_(iv + n, n) {}

  int64_t order() const { return n_; }
  // Element (i, j) of the symmetric matrix, either triangle.
  double& operator()(int64_t i, int64_t j) const { return v_(packed_index(i, j)); }
  // Columns 1..i of row i.
  View1<double> row(int64_t i) const { return View1<double>(&v_(packed_index(1, i)), i); }
  // Profile start and input row number of position q (N < q <= 2N).
  int32_t& start(int64_t q) const { return start_(q - n_); }
  int32_t& row_number(int64_t q) const { return row_(q - n_); }
  double& value(int64_t pos) const { return v_(pos); }

  // Interchanges positions p and q of the -A block; rows above `limit` are left alone, so rows
  // already pivoted are never touched.
  void interchange(int64_t p, int64_t q, int64_t limit) const {
    if (p == q) return;
    if (p > q) std::swap(p, q);
    // Columns before both rows' profile starts are zero in both; a marked row (start 0) has its
    // 1 in the left block, so it allows no skipping.
    const int64_t lo = std::max<int64_t>(1, std::min(start(p), start(q)));
    std::swap((*this)(p, p), (*this)(q, q));
    for (int64_t c = lo; c < p; ++c) std::swap((*this)(p, c), (*this)(q, c));
    for (int64_t c = p + 1; c < q; ++c) std::swap((*this)(c, p), (*this)(q, c));
    for (int64_t c = q + 1; c <= limit; ++c) std::swap((*this)(c, p), (*this)(c, q));
    std::swap(start(p), start(q));
    std::swap(row_number(p), row_number(q));
  }

 private:
  int64_t n_;
  View1<double> v_;
  View1<int32_t> start_;
  View1<int32_t> row_;
};

// Eliminates the pivot at position m (value d, profile start s) from rows s .. m-1. Every row is
// written by one thread only; the pivot row is only read.
void eliminate(const Augmented& x, int64_t m, double d, int64_t s, int threads) {
  const int64_t n = x.order();
  const View1<double> pivot = x.row(m);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (int64_t r = s; r < m; ++r) {
    const double mr = pivot(r);
    if (mr == 0.0) continue;
    const double f = mr / d;
    double* __restrict target = &x.row(r)(s);
    const double* __restrict source = &pivot(s);
    const int64_t len = r - s + 1;
#pragma omp simd
    for (int64_t c = 0; c < len; ++c) target[c] -= f * source[c];
    if (r > n && x.start(r) > s) x.start(r) = static_cast<int32_t>(s);
  }
}

}  // namespace

void w6vsmisg(double* v, int32_t& n_io, int32_t* iv, double& logdet, int32_t& nneg, int32_t& /*spare*/,
              int32_t& marked_echo, int32_t marked, double tol, int32_t& not_pivoted, int32_t& nneg_again,
              double missing) {
  logdet = 0.0;
  nneg = 0;
  const int64_t n = n_io;
  if (n < 1) return;
  const Augmented x(v, iv, n);
  const double t = tol;
  const int threads = thread_team::available();

  // The augmented matrix; input row i is read before it becomes row i of the zero block.
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t q = n + i;
    const View1<double> row = x.row(q);
    if (x(i, i) == missing) {
      for (int64_t c = 1; c <= q; ++c) row(c) = 0.0;
      row(i) = 1.0;
      x(i, i) = 1.0;
      x.start(q) = 0;
    } else {
      for (int64_t c = 1; c <= n; ++c) row(c) = 0.0;
      row(i) = 1.0;
      for (int64_t j = 1; j <= i; ++j) row(n + j) = -x(i, j);
      for (int64_t j = 1; j <= i; ++j) x(i, j) = 0.0;
      x.start(q) = static_cast<int32_t>(i);
    }
    x.row_number(q) = static_cast<int32_t>(i);
  }

  // Marked rows to the front of the -A block.
  int64_t e = n;
  for (int64_t i = 1; i <= n; ++i) {
    if (x.start(n + i) == 0) {
      ++e;
      if (e < n + i) x.interchange(e, n + i, 2 * n);
    }
  }

  // Positions n+1 .. e hold the rows set aside. The frontier is kept at or below the pivot
  // position, so the searches only ever see rows not yet pivoted.
  int32_t negatives = 0;
  double ld = 0.0;
  const int64_t last = std::max<int64_t>(marked, 0) + 1;
  for (int64_t k = n; k >= last; --k) {
    const int64_t m = n + k;
    if (x.start(m) == 0) {
      // A marked row at the pivot position: bring the first row with a profile from below it.
      int64_t found = 0;
      for (int64_t p = n + 1; p < m; ++p) {
        if (x.start(p) != 0) {
          found = p;
          break;
        }
      }
      if (found == 0) {
        e = m;
        break;
      }
      x.interchange(found, m, m);
      e = std::min(e + 1, m);
    }

    double d = x(m, m);
    bool accepted = false;
    if (d > t || d <= -t) {
      accepted = true;
    } else {
      while (e < m) {
        ++e;
        if (std::fabs(x(e, e)) >= t) {
          x.interchange(e, m, m);
          accepted = true;
          break;
        }
      }
      if (!accepted) {
        for (int64_t p = n + 1; p < e && p < m; ++p) {
          if (std::fabs(x(p, p)) > t) {
            x.interchange(p, m, m);
            accepted = true;
            break;
          }
        }
      }
      if (!accepted) {
        e = m;
        break;
      }
      d = x(m, m);
    }
    // A positive pivot of -A is a negative pivot of A.
    if (d > t) ++negatives;
    ld += std::log(std::fabs(d));
    eliminate(x, m, d, std::max<int64_t>(x.start(m), 1), threads);
    if (e >= m) e = m - 1;
  }

  logdet = ld;
  nneg = negatives;
  if (e > n || negatives > 0) {
    nneg_again = negatives;
    not_pivoted = static_cast<int32_t>(e - n);
    for (int64_t pos = n * (n + 1) / 2 + 1; pos <= e * (e + 1) / 2; ++pos) {
      if (std::fabs(x.value(pos)) < t) x.value(pos) = 0.0;
    }
  } else if (marked > 0) {
    marked_echo = marked;
  }
  n_io = static_cast<int32_t>(e);
}
