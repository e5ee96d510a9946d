// Correlation structures with unit diagonal: uniform (one correlation), banded (one per lag) and
// general (one per pair), alone or, through the driver's scaling blocks, as S R S.
#include <cmath>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/vs_families.h"

namespace varstruct {

namespace se = struc_entry;

namespace {

// Type code written into gtype for every parameter these structures form, including each lag of a
// banded structure and each pair of a general one.
constexpr int32_t kTypeCorrelation = 3;
constexpr double kShrink = 0.9900000095367432;
constexpr double kGeneralStart = 0.009999999776482582;
constexpr double kBandedStart = 0.10000000149011612;
// When |rho| lies within this of 1, uniform replaces rho by 0.999 with rho's sign, so 1 - rho
// stays at least 0.001 and av stays finite.
constexpr double kUniformNearOne = 9.999999747378752e-05;
constexpr int32_t kMaxShrinks = 10;

// Zero-based offset of element (i, j) in a packed triangle stored column by column, with 1-based
// indices in either order: pk(1,1)=0, pk(1,2)=1, pk(2,2)=2, pk(1,3)=3.
inline std::size_t pk(int64_t i, int64_t j) {
  if (i > j) std::swap(i, j);
  return static_cast<std::size_t>(j * (j - 1) / 2 + i - 1);
}

Next correlation_fault(StructCtx& c) {
  c.fault(fault_codes::structure(model_code::kCor));
  return Next::kReturn;
}

// Four d-long rows are written instead of packed matrices: the first row of R, the first row of
// R^-1, a pattern row with 0 at k=0 and 1 elsewhere, and a row built from cv.
Next uniform(StructCtx& c) {
  VvsfArgs& a = c.a;
  double& rho = a.gamma(c.p);
  if (std::fabs(1.0 - std::fabs(rho)) < kUniformNearOne) rho = std::copysign(0.999, rho);
  a.gtype(c.p) = kTypeCorrelation;
  const int32_t d = c.d;
  // R^-1 = av I + bv J. For d=3 and rho=0.5, av=2 and bv=-0.5, so R^-1 has 1.5 on the diagonal and
  // -0.5 elsewhere.
  const double av = 1.0 / (1.0 - rho);
  const double bv = -(rho / (1.0 + (d - 1) * rho)) / (1.0 - rho);
  const double cv = (2.0 * av + d * bv) * (d - 1) * bv + av * av;
  int64_t pos[4];
  for (int64_t& x : pos)
    if ((x = c.take(d)) == 0) return Next::kReturn;
  for (int32_t k = 0; k < d; ++k) {
    a.wk(pos[0] + k) = k == 0 ? 1.0 : rho;
    a.wk(pos[1] + k) = k == 0 ? av + bv : bv;
    a.wk(pos[2] + k) = k == 0 ? 0.0 : 1.0;
    a.wk(pos[3] + k) = k == 0 ? cv - av * av : cv;
  }
  c.set_srec({2, c.s, pos[0], 2, c.si, pos[1]});
  c.set_prec(c.p, {2, c.s, pos[2], 2, c.si, pos[3]});
  // Sum of the off-diagonal elements of R^-1, d(d-1) of them each equal to bv; this is trace(R^-1
  // dR/drho), because dR/drho has 1 in every off-diagonal place.
  a.gtrace(c.p) = static_cast<double>(d) * (d - 1) * bv;
  // Eigenvalues of R are 1-rho (d-1 times) and 1+(d-1)rho. For d=3 and rho=0.5 this gives 2 log
  // 0.5 + log 2 = log 0.5, the determinant.
  a.sldet(c.j) = (d - 1) * std::log(std::fabs(1.0 - rho)) + std::log(std::fabs(1.0 + (d - 1) * rho));
  return Next::kTail;
}

}  // namespace

// Returns 0 when smilm inverts in place. Otherwise it returns w6vsmi's mode, which the caller
// reads as a singular count when it is above 0.
int32_t invert_packed(StructCtx& c, int64_t pos, int32_t n, double& logdet) {
  double* m = c.w(pos);
  int32_t status = 0;
  smilm(*c.a.ctx, m, nullptr, n, logdet, false, status);
  if (status == 0) return 0;
  // Not positive definite: the pivoted inversion, in the scratch at the bottom of wk (its work
  // row must share the matrix's array).
  const int64_t len = static_cast<int64_t>(n) * (n + 1) / 2;
  // w(1) is the scratch that form_correlation reserves with bottom_scratch before its first call
  // here.
  double* s = c.w(1);
  for (int64_t k = 0; k < len; ++k) s[k] = m[k];
  std::vector<int32_t> order(static_cast<std::size_t>(n)), piv(static_cast<std::size_t>(n));
  int32_t mode = -100, rank = n, nneg = 0;
  w6vsmi(s, 0, static_cast<int32_t>(len), logdet, order.data(), piv.data(), mode, rank, nneg);
  for (int64_t k = 0; k < len; ++k) m[k] = s[k];
  return mode;
}

Next form_correlation(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t d = c.d;
  const int32_t np = c.np;
  // When np is 1 the uniform form takes precedence, so for d=2 the banded branch is never reached.
  if (np == 1 && c.p >= 1) return uniform(c);
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  const bool banded = np == d - 1;
  const bool general = !banded && np == static_cast<int64_t>(d) * (d - 1) / 2;
  if (!banded && !general) return correlation_fault(c);
  if (np > 0 && c.p < 1) return correlation_fault(c);

  int64_t pr = 0, pinv = 0;
  if (banded) {
    // Only lag 1 gets a start value; a zero at a higher lag is fixed below through code 4.
    if (np >= 1 && a.gamma(c.p) == 0.0) a.gamma(c.p) = kBandedStart;
    pr = c.take(d);
    if (pr == 0) return Next::kReturn;
    pinv = c.take(m);
    if (pinv == 0) return Next::kReturn;
    // The d values at pr hold lags 0..d-1, with lag 0 set to 1, and the inverse is rebuilt from
    // them as a Toeplitz matrix.
    a.wk(pr) = 1.0;
    for (int32_t k = 1; k <= np; ++k) {
      const int32_t q = c.p + k - 1;
      if (a.gcon(q) == 2) {
        a.gcon(q) = 4;
        a.gamma(q) = 0.0;
      }
      if (a.gamma(q) == 0.0) a.gcon(q) = 4;
      a.gtype(q) = kTypeCorrelation;
      a.wk(pr + k) = a.gamma(q);
    }
  } else {
    pr = c.take(m);
    if (pr == 0) return Next::kReturn;
    pinv = c.take(m);
    if (pinv == 0) return Next::kReturn;
    double* r = c.w(pr);
    int32_t k = 0;
    for (int32_t i = 1; i <= d; ++i) {
      r[pk(i, i)] = 1.0;
      for (int32_t j = 1; j < i; ++j) {
        const int32_t q = c.p + k++;
        a.gtype(q) = kTypeCorrelation;
        // Start values and constraint codes are touched only on the first iteration; later
        // iterations take gamma as it stands.
        if (a.kiter <= 1) {
          if (a.gcon(q) == 2) {
            a.gcon(q) = 4;
            a.gamma(q) = 0.0;
          }
          if (a.gamma(q) == 0.0 && a.gcon(q) < 4) a.gamma(q) = kGeneralStart;
        }
        r[pk(j, i)] = a.gamma(q);
      }
    }
  }
  // The scratch must exist before the loop because invert_packed's fallback copies into it.
  if (!c.bottom_scratch(m + 2 * static_cast<int64_t>(d))) return Next::kReturn;

  // General structures shrink every off-diagonal by kShrink and retry, up to kMaxShrinks times; a
  // banded structure faults on its first failure.
  for (int32_t shrinks = 0;; ++shrinks) {
    double* inv = c.w(pinv);
    if (banded) {
      for (int32_t j = 1; j <= d; ++j)
        for (int32_t i = 1; i <= j; ++i) inv[pk(i, j)] = a.wk(pr + (j - i));
    } else {
      const double* r = c.w(pr);
      for (int64_t k = 0; k < m; ++k) inv[k] = r[k];
    }
    double logdet = 0.0;
    const int32_t nsing = invert_packed(c, pinv, d, logdet);
    a.sldet(c.j) = logdet;
    if (nsing <= 0) break;
    w6verror(c.a.ctx->einfo, "Failed to invert CORR structure", 3);
    if (banded || shrinks >= kMaxShrinks) return correlation_fault(c);
    w6verror(c.a.ctx->einfo, "Negative Definite CORG structure modified", 2);
    w6verror(c.a.ctx->einfo, "Model may not converge to best solution", 1);
    double* r = c.w(pr);
    bool above_one = false;
    int32_t k = 0;
    for (int32_t i = 2; i <= d; ++i)
      for (int32_t j = 1; j < i; ++j) {
        const int32_t q = c.p + k++;
        // The matrix and the parameters shrink together, so the estimates stay equal to the matrix
        // that is inverted next.
        r[pk(j, i)] *= kShrink;
        a.gamma(q) *= kShrink;
        if (r[pk(j, i)] > 1.0) above_one = true;
      }
    if (above_one) return correlation_fault(c);
  }
  const double* inv = c.w(pinv);
  if (a.lprint) w6vplt(" CORRinv", inv, static_cast<int32_t>(m / 2), a.lunit);
  if (banded) {
    c.set_srec({2, c.s, pr, 9, c.si, pinv});
    for (int32_t k = 1; k <= np; ++k) {
      double sum = 0.0;
      // dR/drho_k has ones on both k-th off-diagonals, hence twice the sum along the inverse's
      // k-th superdiagonal; for d=3 and k=1 this is 2(inv(1,2)+inv(2,3)).
      for (int32_t i = 1; i + k <= d; ++i) sum += inv[pk(i, i + k)];
      c.set_prec(c.p + k - 1, {5000 + k, c.s, 0, 5000 + k, c.si, pinv});
      a.gtrace(c.p + k - 1) = 2.0 * sum;
    }
  } else {
    c.set_srec({9, c.s, pr, 9, c.si, pinv});
    int32_t k = 0;
    for (int32_t i = 2; i <= d; ++i)
      for (int32_t j = 1; j < i; ++j) {
        const int32_t q = c.p + k++;
        // 1-based packed position of the pair, carried in the record code 1000+at. Pair (1,2)
        // gives at=2.
        const int64_t at = static_cast<int64_t>(pk(j, i)) + 1;
        c.set_prec(q, {1000 + at, c.s, 0, 1000 + at, c.si, pinv});
        // dR/dr_ij has ones only at (i,j) and (j,i), so the trace term is twice that inverse
        // element.
        a.gtrace(q) = 2.0 * inv[at - 1];
      }
  }
  if (a.lprint) {
    w6vplt(" CORRtr", &a.gtrace(c.p), np, a.lunit);
    w6vplt(" CORR", c.w(pr), static_cast<int32_t>(banded ? d : m), a.lunit);
  }
  return Next::kTail;
}

}  // namespace varstruct
