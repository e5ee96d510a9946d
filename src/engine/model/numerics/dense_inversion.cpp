#include "engine/model/numerics/dense_inversion.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/fit_context.h"

namespace {

constexpr int64_t kPanel = 80;       // rows per factorisation panel, columns of a workspace block
constexpr int64_t kBlockRows = 40;   // rows completed together by an inversion block step
constexpr int64_t kLanes = 4;        // lanes of the parallel factorisation update
constexpr int64_t kMaxSlots = 8;     // slots of the parallel inversion products

// x**m for a real x and an integer m, as the compiled power of a single-precision real is
// evaluated (repeated squaring, every product rounded to single precision).
float single_power(float x, int32_t m) {
  uint32_t e = m < 0 ? 0u - static_cast<uint32_t>(m) : static_cast<uint32_t>(m);
  float y = (e % 2) != 0 ? x : 1.0f;
  while ((e >>= 1) != 0) {
    x = x * x;
    if ((e % 2) != 0) y = y * x;
  }
  return m < 0 ? 1.0f / y : y;
}

double tolerance_factor(int32_t digits) {
  if (digits >= 5) return 1.0 / static_cast<double>(single_power(10.0f, digits));
  if (digits >= 1) return 1e-4;
  return 1e-10;
}

class DenseInversion {
 public:
  DenseInversion(lumexa::FitContext& ctx, double* a, int32_t n, double* r, int32_t* mark, double* work)
      : ctx_(ctx), a_(a), n_(n), r_(r, n), mark_(mark, n), block1_(work), block2_(work + kPanel * n) {
    const int64_t threads = thread_team::available();
    threads_ = static_cast<int32_t>(threads);
    slots_ = std::min(threads, kMaxSlots);
    lane_threads_ = thread_team::team(threads_, std::min(threads, kLanes));
  }

  void run(double& logdet, int32_t& nzero, int32_t& nsing, int32_t& nneg, int32_t mode, int32_t digits) {
    logdet = 0.0;
    nzero = nsing = nneg = 0;
    logdet_ = 0.0;
    const double factor = tolerance_factor(digits);
    for (int64_t i = 1; i <= n_; ++i) {
      mark_(i) = 0;
      r_(i) = std::fabs(at(i, i)) * factor + 1e-10;
    }
    mark_zero_rows();
    factorise();
    logdet = logdet_;
    nzero = nzero_;
    nsing = nsing_;
    nneg = nneg_;
    if (mode >= 1) return;
    invert();
    if (nsing_ + nneg_ > 0 && n_ > 0) {
      int64_t front = 1;
      for (int64_t i = 1; i <= n_; ++i)
        if (mark_(i) != 0) mark_(front++) = mark_(i);
    }
  }

 private:
  double* row(int64_t i) const { return a_ + i * (i - 1) / 2; }
  double& at(int64_t i, int64_t j) const { return row(i)[j - 1]; }

  // A zero diagonal with nothing else in its row or column below it. Flags of the rows that
  // hold an off-diagonal nonzero go into the second workspace block.
  void mark_zero_rows() {
    bool any_zero_diagonal = false;
    for (int64_t i = 1; i <= n_ && !any_zero_diagonal; ++i) any_zero_diagonal = at(i, i) == 0.0;
    if (!any_zero_diagonal) return;
    double* const offdiagonal = block2_;
    std::fill(offdiagonal, offdiagonal + n_, 0.0);
    for (int64_t i = 2; i <= n_; ++i)
      for (int64_t j = 1; j < i; ++j)
        if (at(i, j) != 0.0) offdiagonal[i - 1] = offdiagonal[j - 1] = 1.0;
    for (int64_t i = 1; i <= n_; ++i)
      if (at(i, i) == 0.0 && offdiagonal[i - 1] == 0.0) {
        ++nzero_;
        mark_(i) = static_cast<int32_t>(i);
      }
  }

  // Accepts or rejects the current diagonal of row k as its pivot; true when accepted.
  bool pivot(int64_t k) {
    const double d = at(k, k);
    if (std::fabs(d) < r_(k)) {
      ++nsing_;
      r_(k) = 0.0;
      std::fill(row(k), row(k) + k, 0.0);
      mark_(k) = static_cast<int32_t>(k);
      return false;
    }
    r_(k) = 1.0 / d;
    logdet_ += std::log(std::fabs(d));
    if (d < 0.0) {
      ++nneg_;
      mark_(k) = static_cast<int32_t>(-k);
    }
    return true;
  }

  // Row j less the accepted pivot row k times a(k, j)/d(k).
  void eliminate_row(int64_t k, int64_t j) const {
    const double* const pk = row(k);
    if (pk[j - 1] == 0.0) return;
    const double f = pk[j - 1] * r_(k);
    double* const pj = row(j);
    for (int64_t i = 0; i < j; ++i) pj[i] -= f * pk[i];
  }

  void eliminate_serial(int64_t k) const {
    for (int64_t j = 1; j < k; ++j) eliminate_row(k, j);
  }

  // Rows dealt cyclically to 4 lanes: each row is updated by one lane with the same operations
  // as in the serial loop, so the result does not depend on the thread count.
  void eliminate_parallel(int64_t k) const {
#pragma omp parallel for schedule(static) num_threads(lane_threads_) if (lane_threads_ > 1)
    for (int64_t lane = 1; lane <= kLanes; ++lane)
      for (int64_t j = lane; j < k; j += kLanes) eliminate_row(k, j);
  }

  void factorise() {
    if (n_ < 1) return;
    int64_t c = 0;
    if (n_ >= 3)
      for (int64_t j = 2; j <= n_ - 1; ++j) c += at(n_, j) != 0.0 ? 1 : 0;
    int64_t k = n_;
    while (k >= 1) {
      if (!pivot(k) || k == 1) {
        --k;
        continue;
      }
      if (c < 100) {
        eliminate_serial(k);
      } else if (c <= 400) {
        eliminate_parallel(k);
        c = k;
      } else {
        const double next = at(k - 1, k - 1) - at(k, k - 1) * at(k, k - 1) / at(k, k);
        if (std::fabs(next) < r_(k - 1) || !panel_memory()) {
          eliminate_parallel(k);
          c = k;
        } else {
          k = panel(k);
          c = k;
          continue;
        }
      }
      --k;
    }
  }

  // The panel's scaled rows. Without the memory the panel steps are taken one row at a time,
  // which gives the same factor.
  bool panel_memory() {
    if (scaled_.empty()) {
      try {
        scaled_.assign(static_cast<std::size_t>(kPanel * n_), 0.0);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    return true;
  }

  // Pivots up to kPanel rows k, k-1, ... (row k already accepted) left-looking: each next row is
  // brought up to date against the panel rows before its pivot is tested; the rows above then
  // receive the whole panel's elimination at once. Returns the first row the panel did not pivot.
  // Panel row p (counted from 0) is column p of `w` (rows 1..k, leading dimension k) and, scaled
  // by its inverse pivot, row p of `s` (leading dimension kPanel), so that column j of `s` holds
  // the multipliers of row j.
  int64_t panel(int64_t k) {
    double* const w = block1_;
    double* const s = scaled_.data();
    int64_t taken = 0;
    const auto take = [&](int64_t p) {
      const double* const pp = row(p);
      const double inv = r_(p);
      for (int64_t i = 0; i < p; ++i) {
        w[i + taken * k] = pp[i];
        s[taken + i * kPanel] = pp[i] * inv;
      }
      ++taken;
    };
    take(k);
    int64_t j = k - 1;
    bool failed = false;
    while (taken < kPanel && j >= 1) {
      wrp_dgemv(ctx_, 'N', static_cast<int32_t>(j), static_cast<int32_t>(taken), -1.0, w, static_cast<int32_t>(k),
                s + (j - 1) * kPanel, 1, 1.0, row(j), 1);
      if (std::fabs(at(j, j)) < r_(j)) {
        failed = true;  // row j has its update; the main loop rejects it
        break;
      }
      pivot(j);
      take(j);
      --j;
    }
    eliminate_panel(k, taken, failed ? j - 1 : j);
    return j;
  }

  // Rows 1..top less the panel's contribution: a chunk of rows at a time as one product into
  // the second workspace block, then added to the packed rows; a single row by one product.
  void eliminate_panel(int64_t k, int64_t taken, int64_t top) {
    const int64_t chunk = k <= 10000 ? 10 : (k <= 25000 ? 20 : kPanel);
    const double* const w = block1_;
    const double* const s = scaled_.data();
    for (int64_t i1 = 1; i1 <= top; i1 += chunk) {
      const int64_t i2 = std::min(top, i1 + chunk - 1);
      const int64_t m = i2 - i1 + 1;
      if (m == 1) {
        wrp_dgemv(ctx_, 'N', static_cast<int32_t>(i1), static_cast<int32_t>(taken), -1.0, w, static_cast<int32_t>(k),
                  s + (i1 - 1) * kPanel, 1, 1.0, row(i1), 1);
        continue;
      }
      double* const prod = block2_;
      wrp_dgemm(ctx_, 'N', 'N', static_cast<int32_t>(i2), static_cast<int32_t>(m), static_cast<int32_t>(taken), -1.0, w,
                static_cast<int32_t>(k), s + (i1 - 1) * kPanel, static_cast<int32_t>(kPanel), 0.0, prod,
                static_cast<int32_t>(i2));
      for (int64_t i = i1; i <= i2; ++i) {
        double* const pi = row(i);
        const double* const col = prod + (i - i1) * i2;
        for (int64_t l = 0; l < i; ++l) pi[l] += col[l];
      }
    }
  }

  // ---- inversion ----------------------------------------------------------------------------

  // Row k of the inverse from the inverse B of rows 1..k-1, given w = B b (b = factor row k).
  void complete_row(int64_t k, const double* wv) const {
    double* const pk = row(k);
    double q = 0.0;
    for (int64_t j = 0; j < k - 1; ++j) q += pk[j] * wv[j];
    const double s = r_(k);
    pk[k - 1] = s * (1.0 + q * s);
    for (int64_t j = 0; j < k - 1; ++j) pk[j] = -s * wv[j];
    r_(k) = pk[k - 1];
  }

  // Adds the symmetric contribution of inverse row j to w = B b over columns 1..j.
  void accumulate_row(int64_t j, const double* b, double* wv) const {
    const double* const pj = row(j);
    const double bj = b[j - 1];
    double sum = 0.0;
    for (int64_t l = 0; l < j - 1; ++l) {
      sum += pj[l] * b[l];
      wv[l] += pj[l] * bj;
    }
    wv[j - 1] += sum + pj[j - 1] * bj;
  }

  void clear_singular(int64_t upto, double* wv) const {
    for (int64_t j = 1; j <= upto; ++j)
      if (r_(j) == 0.0) wv[j - 1] = 0.0;
  }

  // w = B b with rows dealt to `slots` work columns in the first block, summed afterwards.
  const double* product_by_slots(int64_t k, int64_t slots) const {
    const double* const b = row(k);
    const int64_t len = k - 1;
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads_, slots)) if (slots > 1)
    for (int64_t slot = 1; slot <= slots; ++slot) {
      double* const col = block1_ + (slot - 1) * n_;
      std::fill(col, col + len, 0.0);
      for (int64_t j = slot; j <= len; j += slots)
        if (r_(j) != 0.0) accumulate_row(j, b, col);
    }
    double* const wv = block1_;
    for (int64_t slot = 2; slot <= slots; ++slot) {
      const double* const col = block1_ + (slot - 1) * n_;
      for (int64_t j = 0; j < len; ++j) wv[j] += col[j];
    }
    clear_singular(len, wv);
    return wv;
  }

  void invert() {
    if (n_ < 1) return;
    if (at(1, 1) != 0.0) at(1, 1) = 1.0 / at(1, 1);
    int64_t k = 2;
    while (k <= n_) {
      if (r_(k) == 0.0) {
        ++k;
        continue;
      }
      if (k >= 500 && k < n_ && r_(k + 1) != 0.0) {
        k = block_step(k);
        continue;
      }
      complete_row(k, product_by_slots(k, k < 100 ? 1 : slots_));
      ++k;
    }
  }

  // Rows k..k2 of the inverse: the products of the inverse B of rows 1..k-1 with the new factor
  // rows go through the BLAS in chunks of kPanel rows of B; each new row is then completed in
  // turn, adding what the rows completed before it contribute. Returns k2 + 1.
  int64_t block_step(int64_t k) {
    const int64_t k2 = std::min(k + kBlockRows - 1, static_cast<int64_t>(n_));
    const int64_t nb = k2 - k + 1;
    const int64_t old = k - 1;
    double* const f = block2_;               // factor rows restricted to columns 1..k-1, old x nb
    double* const p = block2_ + old * nb;    // B times them, old x nb
    for (int64_t t = 0; t < nb; ++t) std::copy(row(k + t), row(k + t) + old, f + t * old);

    double* const rect = block1_;  // rows i1..i2 of B, columns 1..i2, leading dimension m
    for (int64_t i1 = 1; i1 <= old; i1 += kPanel) {
      const int64_t i2 = std::min(old, i1 + kPanel - 1);
      const int64_t m = i2 - i1 + 1;
      for (int64_t ii = 0; ii < m; ++ii) {
        const double* const pi = row(i1 + ii);
        for (int64_t l = 0; l <= i1 + ii - 1; ++l) rect[ii + l * m] = pi[l];
        for (int64_t l = i1 + ii; l < i2; ++l) rect[ii + l * m] = row(l + 1)[i1 + ii - 1];
      }
      wrp_dgemm(ctx_, 'N', 'N', static_cast<int32_t>(m), static_cast<int32_t>(nb), static_cast<int32_t>(i2), 1.0, rect,
                static_cast<int32_t>(m), f, static_cast<int32_t>(old), 0.0, p + (i1 - 1), static_cast<int32_t>(old));
      if (i1 > 1)
        wrp_dgemm(ctx_, 'T', 'N', static_cast<int32_t>(i1 - 1), static_cast<int32_t>(nb), static_cast<int32_t>(m), 1.0,
                  rect, static_cast<int32_t>(m), f + (i1 - 1), static_cast<int32_t>(old), 1.0, p,
                  static_cast<int32_t>(old));
    }

    double* const wv = block1_;
    for (int64_t t = 0; t < nb; ++t) {
      const int64_t kt = k + t;
      if (r_(kt) == 0.0) continue;
      const double* const b = row(kt);
      std::copy(p + t * old, p + (t + 1) * old, wv);
      std::fill(wv + old, wv + kt - 1, 0.0);
      for (int64_t s = k; s < kt; ++s)
        if (r_(s) != 0.0) accumulate_row(s, b, wv);
      clear_singular(kt - 1, wv);
      complete_row(kt, wv);
    }
    return k2 + 1;
  }

  lumexa::FitContext& ctx_;
  double* const a_;
  const int64_t n_;
  const lumexa::View1<double> r_;
  const lumexa::View1<int32_t> mark_;
  double* const block1_;
  double* const block2_;
  int32_t threads_ = 1;  // every region starts with all of them (thread_team::team)
  int64_t slots_ = 1;
  int lane_threads_ = 1;
  std::vector<double> scaled_;
  double logdet_ = 0.0;
  int32_t nzero_ = 0, nsing_ = 0, nneg_ = 0;
};

}  // namespace

void smidense(lumexa::FitContext& ctx, double* a, int32_t n, double& logdet, double* r, int32_t* mark, double* work,
              int32_t& nzero, int32_t& nsing, int32_t& nneg, int32_t mode, int32_t digits) {
  DenseInversion inversion(ctx, a, n > 0 ? n : 0, r, mark, work);
  inversion.run(logdet, nzero, nsing, nneg, mode, digits);
}
