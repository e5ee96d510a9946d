#include "engine/model/numerics/symmetric_inversion.h"

#include <cmath>
#include <new>
#include <utility>

#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/arrays/owned_array.h"

namespace {

// The packed matrix of order n that starts after offset o of the host array.
class Packed {
 public:
  Packed(double* a, int32_t o, int32_t n) : v_(a + o, static_cast<int64_t>(n) * (n + 1) / 2) {}
  double& operator()(int64_t i, int64_t j) const { return v_(lumexa::packed_index(i, j)); }

 private:
  lumexa::View1<double> v_;
};

}  // namespace

void w6vsmp(double* a, int32_t o, int32_t i, int32_t j, int32_t n) {
  if (i == j || n < 1) return;
  const int32_t lo = i < j ? i : j;
  const int32_t hi = i < j ? j : i;
  if (lo < 1 || hi > n) return;
  const Packed m(a, o, n);
  for (int32_t k = 1; k <= n; ++k) {
    if (k < lo) {
      std::swap(m(k, lo), m(k, hi));
    } else if (k == lo) {
      // a(lo, hi) is its own mirror image
    } else if (k < hi) {
      std::swap(m(lo, k), m(k, hi));
    } else if (k == hi) {
      std::swap(m(lo, lo), m(hi, hi));
    } else {
      std::swap(m(lo, k), m(hi, k));
    }
  }
}

void w6vsmi(double* a, int32_t o, int32_t w, double& logdet, int32_t* pos, int32_t* piv, int32_t& mode_nsing,
            int32_t& n_rank, int32_t& nneg) {
  const int32_t n = n_rank;
  if (n < 1) {
    logdet = 0.0;
    mode_nsing = 0;
    nneg = 0;
    return;
  }
  const Packed m(a, o, n);
  const lumexa::View1<int32_t> position(pos, n);
  const lumexa::View1<int32_t> order(piv, n);
  // Candidate column of the factor (u(1..k-1), then the running pivot) and the partial sums of the
  // forward substitution, in the caller's work area.
  const lumexa::View1<double> u(a + w, n);
  const lumexa::View1<double> t(a + w + n, n > 1 ? n - 1 : 0);

  for (int32_t k = 1; k <= n; ++k) position(k) = k;

  double smallest = 1.0;
  for (int32_t i = 1; i <= n; ++i) {
    const double d = std::fabs(m(i, i));
    if (d > 1e-7 && d < smallest) smallest = d;
  }
  const double tol = 1e-7 * smallest;

  logdet = 0.0;
  int32_t negatives = 0;
  bool interchanged = false;
  const int32_t mode = mode_nsing;
  mode_nsing = 0;

  int32_t r = n;
  for (int32_t k = 1; k <= n && r == n; ++k) {
    int32_t next = k + 1;
    for (;;) {
      double p = m(k, k);
      for (int32_t i = 1; i < k; ++i) {
        double ti = m(i, k);
        for (int32_t l = 1; l < i; ++l) ti -= m(l, i) * t(l);
        t(i) = ti;
        u(i) = ti / m(i, i);
        p -= u(i) * ti;
      }
      u(k) = p;
      if (std::fabs(p) > tol) {
        logdet += std::log(std::fabs(p));
        if (p < 0.0) ++negatives;
        for (int32_t i = 1; i <= k; ++i) m(i, k) = u(i);
        break;
      }
      int32_t j = next;
      while (j <= n && !(std::fabs(m(j, j)) > tol)) ++j;
      if (j > n) {
        r = k - 1;
        break;
      }
      w6vsmp(a, o, k, j, n);
      std::swap(position(k), position(j));
      interchanged = true;
      next = j + 1;
    }
  }
  const int32_t s = n - r;

  // Callers may pass one variable for two of these: the last write wins.
  mode_nsing = s;
  n_rank = r;
  nneg = interchanged ? -negatives - 1 : negatives;
  if (mode == -98) return;

  // D^-1 on the diagonal, U^-1 above it.
  for (int32_t i = 1; i <= r; ++i) {
    m(i, i) = 1.0 / m(i, i);
    for (int32_t j = i + 1; j <= r; ++j) {
      double sum = 0.0;
      for (int32_t q = i + 1; q < j; ++q) sum += m(i, q) * m(q, j);
      m(i, j) = -m(i, j) - sum;
    }
  }
  for (int32_t q = 1; q <= r; ++q) order(s + q) = position(q);
  if (mode == -99) return;

  // U^-1 D^-1 U^-T, row by row; rows below i still hold U^-1 and D^-1.
  for (int32_t i = 1; i < r; ++i) {
    for (int32_t l = i + 1; l <= r; ++l) {
      m(i, i) += m(i, l) * m(i, l) * m(l, l);
      m(i, l) = m(i, l) * m(l, l);
    }
    for (int32_t j = i + 1; j < r; ++j) {
      double sum = 0.0;
      for (int32_t l = j + 1; l <= r; ++l) sum += m(i, l) * m(j, l);
      m(i, j) += sum;
    }
  }

  for (int32_t q = 1; q <= s; ++q) {
    order(q) = position(r + q);
    for (int32_t row = 1; row <= r + q; ++row) m(row, r + q) = 0.0;
  }
  if (mode == -100) n_rank = r + s;

  // Back to ascending input index among the first q positions by neighbour interchanges. q is
  // the order just returned, taken from here rather than re-read through n_rank, which may share
  // its variable with another output.
  const int32_t q = mode == -100 ? n : r;
  for (int32_t p = 2; p <= q; ++p) {
    for (int32_t i = p; i > 1 && position(i - 1) > position(i); --i) {
      w6vsmp(a, o, i - 1, i, q);
      std::swap(position(i - 1), position(i));
    }
  }
}

void smilm(lumexa::FitContext& ctx, double* a, double* /*unused*/, int32_t n, double& logdet, bool factor_only,
           int32_t& status) {
  logdet = 0.0;
  status = 0;
  if (n < 1) return;  // LAPACK would reject the leading dimension 0
  const Packed packed(a, 0, n);
  lumexa::OwnedArray2<double> full;
  try {
    full.allocate(n, n);
  } catch (const std::bad_alloc&) {
    // The caller already answers a failed inversion (it falls back to the pivoted one, which
    // needs no memory).
    status = kSmilmNoMemory;
    return;
  }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) full(i, j) = packed(i, j);

  wrp_dpotrf(ctx, 'U', n, full.data(), n, status);
  if (status != 0) return;
  double sum = 0.0;
  for (int32_t i = 1; i <= n; ++i) sum += std::log(full(i, i));
  logdet = 2.0 * sum;
  if (factor_only) return;

  wrp_dtrtri(ctx, 'U', 'N', n, full.data(), n, status);
  if (status != 0) return;
  int32_t info = 0;
  wrp_dlauum(ctx, 'U', n, full.data(), n, info);

  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) packed(i, j) = full(i, j);
}
