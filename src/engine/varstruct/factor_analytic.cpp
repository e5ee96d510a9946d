// Factor-analytic structures of n variables with k factors, Sigma = L L' + Psi. FACV holds L and
// Psi on the covariance scale; SFA holds L on the correlation scale and the variances psi, so that
// Sigma = D C D with C = I + offdiag(L L') and D = diag(sqrt(psi)), D being applied by the driver
// as a heterogeneous-variance wrapper. Either is formed and inverted as a dense packed matrix.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/factor_analytic.h"

namespace varstruct {

namespace se = struc_entry;
namespace mc = model_code;

namespace {
constexpr int32_t kConPositive = 1;
// Constraint code read as a request to fix the parameter at zero; set_up and from_unstructured
// both turn it into kConFixed with value 0.
constexpr int32_t kConQuery = 2;
constexpr int32_t kConFixed = 4;
constexpr int32_t kConBoundary = 7;
constexpr int32_t kTypeVariance = 1;
constexpr int32_t kTypeGamma = 2;
constexpr int32_t kTypeLoading = 6;
// In SFA, a free loading that would raise its variable's communality above kCommunality is pulled
// back to the square root of kCommunalityBound less the communality so far.
constexpr double kCommunality = 0.999;
constexpr double kCommunalityBound = 0.9990000128746033;
constexpr double kCommunalityLimit = 99.0;
constexpr double kSfaVarianceFloor = 1e-8;
constexpr double kLoadingCap = 0.9900000095367432;
// Value given to loading columns emptied when a zero-padded start vector is shifted into the
// factor-analytic layout.
constexpr double kPaddedLoading = 0.01;

// One-based packed index, row-wise lower triangle, symmetric in i and j: pk(1,1)=1, pk(2,1)=2,
// pk(3,3)=6.
inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

Next fail_fa(StructCtx& c) {
  if (c.a.ifault == 0) c.fault(fault_codes::kStructureError);
  return Next::kReturn;
}

// Starting loadings and specific parameters from the packed unstructured matrix at x(1..m): one
// factor at a time, each the log-linear one-factor estimate on the correlations the earlier
// factors left. False when a variance is not positive.
bool from_unstructured(StructCtx& c, int32_t n, int32_t k, bool cov) {
  VvsfArgs& a = c.a;
  const int64_t m = static_cast<int64_t>(n) * (n + 1) / 2;
  auto x = [&](int64_t j) -> double& { return a.gamma(c.p + static_cast<int32_t>(j) - 1); };
  std::vector<double> R(static_cast<std::size_t>(m + 1)), s(static_cast<std::size_t>(n + 1)),
      S(static_cast<std::size_t>(n + 1)), l(static_cast<std::size_t>(n + 1));
  // s holds standard deviations and R the packed correlations; index 0 of every vector stays
  // unused.
  for (int32_t i = 1; i <= n; ++i) {
    const double v = x(pk(i, i));
    if (!(v > 0.0)) return false;
    s[i] = std::sqrt(v);
  }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) R[pk(i, j)] = x(pk(i, j)) / (s[i] * s[j]);
  for (int32_t f = 1; f <= k; ++f) {
    double total = 0.0;
    for (int32_t i = 1; i <= n; ++i) {
      S[i] = 0.0;
      for (int32_t j = 1; j <= n; ++j)
        if (j != i) S[i] += std::log(std::max(std::fabs(R[pk(i, j)]), 0.001));
      total += S[i];
    }
    // Under log|r_ij| = log l_i + log l_j, the sum of all S is 2(n-1) times the sum of log l, so
    // cc is that sum, and S[i] - cc = (n-2) log l_i. For n=3 with all r=0.25, l = 0.5.
    const double cc = total / 2.0 / (n - 1);
    int32_t piv = 1;
    for (int32_t i = 1; i <= n; ++i) {
      l[i] = std::exp((S[i] - cc) / (n - 2));
      // R's diagonal holds what earlier factors left, 1 for the first factor, and a loading may
      // not claim more than that.
      if (l[i] * l[i] > R[pk(i, i)]) l[i] = kLoadingCap * std::sqrt(R[pk(i, i)]);
      // The largest loading picks the pivot variable; each loading then takes the sign of its
      // variable's correlation with the pivot.
      if (l[i] > l[piv]) piv = i;
    }
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t q = c.p + (f - 1) * n + i - 1;
      if (a.gtype(q) == kTypeGamma) a.gtype(q) = kTypeLoading;
      if (a.gcon(q) == kConQuery) {
        l[i] = 0.0;
        a.gcon(q) = kConFixed;
      } else {
        l[i] = std::min(l[i], 0.99);
        if (R[pk(i, piv)] < 0.0) l[i] = -l[i];
      }
    }
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) R[pk(i, j)] -= l[i] * l[j];
    for (int32_t i = 1; i <= n; ++i) x((f - 1) * n + i) = cov ? l[i] * s[i] : l[i];
  }
  for (int32_t i = 1; i <= n; ++i) x(n * k + i) = cov ? s[i] * s[i] * R[pk(i, i)] : s[i] * s[i];
  return true;
}

// First iteration: the number of factors, the layout (converting a zero-padded or unstructured
// starting vector) and the type and constraint codes.
bool set_up(StructCtx& c, int32_t n, bool cov) {
  VvsfArgs& a = c.a;
  const int64_t m = static_cast<int64_t>(n) * (n + 1) / 2;
  int32_t flag = c.entry(se::kFactorAnalytic);
  // The factor count is at least 1. With flag 0 it is capped at (n-1)/2, otherwise at n-1; for
  // n=5, flag 0 and subcode 3, k becomes 2.
  int32_t k = std::max(c.entry(se::kSubCode), 1);
  if (flag == 0) {
    k = std::min(k, (n - 1) / 2);
  } else if (k >= n) {
    k = n - 1;
  }
  c.entry(se::kSubCode) = k;
  const int64_t need = static_cast<int64_t>(n) * (k + 1);
  const int32_t np0 = c.entry(se::kNParam);
  // The range check covers whichever is longer, the old parameter count or the new layout.
  if (c.p < 1 || c.p + std::max<int64_t>(need, np0) - 1 > a.ngamma) return false;
  auto x = [&](int64_t j) -> double& { return a.gamma(c.p + static_cast<int32_t>(j) - 1); };

  bool fa_form = flag != 0;
  // A full-length vector with a zero last element is read as factor-analytic values padded with
  // zeros, provided the new layout fits inside it.
  if (np0 == m && x(m) == 0.0 && need <= m) {
    if (flag == 0) c.entry(se::kNParam) = static_cast<int32_t>(need);
    c.entry(se::kFactorAnalytic) = 1;
    fa_form = true;
    // Walk back from the psi block to the first block that holds a value; it becomes psi and
    // the loading columns it leaves behind start from a small value. Column 1 never moves.
    for (int32_t b = k + 1; b >= 2; --b) {
      bool nonzero = false;
      for (int32_t i = 1; i <= n; ++i) {
        const double v = x(static_cast<int64_t>(b - 1) * n + i);
        nonzero = nonzero || v != 0.0;
        x(static_cast<int64_t>(k) * n + i) = v;
        if (b != k + 1) x(static_cast<int64_t>(b - 1) * n + i) = kPaddedLoading;
      }
      if (nonzero) break;
    }
  }
  if (fa_form) {
    for (int64_t j = 1; j <= static_cast<int64_t>(n) * k; ++j) {
      const int32_t q = c.p + static_cast<int32_t>(j) - 1;
      if (a.gtype(q) == kTypeGamma) a.gtype(q) = kTypeLoading;
      if (a.gcon(q) == kConQuery) {
        a.gamma(q) = 0.0;
        a.gcon(q) = kConFixed;
      }
    }
  } else {
    // The only other accepted start is a full unstructured matrix, from which from_unstructured
    // derives the loadings.
    if (np0 != m) return false;
    if (!from_unstructured(c, n, k, cov)) return false;
  }
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t q = c.p + n * k + i - 1;
    a.gtype(q) = kTypeVariance;
    if (a.gcon(q) == kConQuery) {
      a.gamma(q) = 0.0;
      a.gcon(q) = kConFixed;
    }
  }
  if (c.entry(se::kNParam) != need) {
    const int32_t old = c.entry(se::kNParam);
    c.entry(se::kNParam) = static_cast<int32_t>(need);
    // Slots the factor-analytic layout no longer uses stay in the vector, fixed at 0.
    for (int64_t j = need + 1; j <= std::min<int64_t>(m, old); ++j) {
      const int32_t q = c.p + static_cast<int32_t>(j) - 1;
      a.gamma(q) = 0.0;
      a.gcon(q) = kConFixed;
      a.gtype(q) = kTypeLoading;
    }
  }
  return true;
}

}  // namespace

Next form_factor_analytic(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t n = c.d;
  const bool cov = c.code == mc::kFacv;
  const int64_t m = static_cast<int64_t>(n) * (n + 1) / 2;
  if (a.kiter <= 1) {
    if (n < 2 || !set_up(c, n, cov)) return fail_fa(c);
  }
  const int32_t k = c.entry(se::kSubCode);
  const int64_t np = static_cast<int64_t>(n) * (k + 1);
  // These checks run on every iteration, because set_up may have changed kSubCode and kNParam.
  if (k < 1 || c.p < 1 || c.entry(se::kNParam) != np || c.p + np - 1 > a.ngamma) return fail_fa(c);
  a.nfafix += k * (k - 1) / 2;
  auto q_of = [&](int64_t j) { return c.p + static_cast<int32_t>(j) - 1; };
  auto lam = [&](int32_t i, int32_t f) { return a.gamma(q_of(static_cast<int64_t>(f - 1) * n + i)); };
  auto psi = [&](int32_t i) -> double& { return a.gamma(q_of(static_cast<int64_t>(n) * k + i)); };

  // Blocks, top down: [SFA: sqrt(psi), 1/sqrt(psi)], the parameter copy, the matrix, its inverse.
  int64_t ps = 0, pr = 0;
  // SFA takes two n-long blocks first, sqrt(psi) and its reciprocal, which the scaling record
  // below passes as ps and pr; FACV leaves both at 0.
  if (!cov) {
    if ((ps = c.take(n)) == 0) return Next::kReturn;
    if ((pr = c.take(n)) == 0) return Next::kReturn;
  }
  const int64_t b = std::max<int64_t>(cov ? m + 1 : m, np);
  const int64_t pcopy = c.take(b);
  if (pcopy == 0) return Next::kReturn;
  const int64_t pm = c.take(m);
  if (pm == 0) return Next::kReturn;
  const int64_t pi = c.take(m);
  if (pi == 0) return Next::kReturn;
  // Room for w6vsmi, which is given a length of 3m starting at the bottom of wk.
  if (!c.bottom_scratch(3 * m + 2 * n)) return Next::kReturn;

  double* M = c.w(pm);
  for (int64_t t = 0; t < m; ++t) M[t] = 0.0;
  if (cov) {
    for (int32_t i = 1; i <= n; ++i) M[pk(i, i) - 1] = psi(i);
    for (int32_t f = 1; f <= k; ++f)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= i; ++j) M[pk(i, j) - 1] += lam(j, f) * lam(i, f);
  } else {
    for (int32_t i = 1; i <= n; ++i) {
      // Every SFA variance must reach the floor before any square root is taken; otherwise the
      // structure faults.
      if (psi(i) < kSfaVarianceFloor) return fail_fa(c);
      a.wk(ps + i - 1) = std::sqrt(psi(i));
      a.wk(pr + i - 1) = 1.0 / std::sqrt(psi(i));
      M[pk(i, i) - 1] = 1.0;
    }
    std::vector<double> h(static_cast<std::size_t>(n + 1), 0.0);
    for (int32_t f = 1; f <= k; ++f)
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t q = q_of(static_cast<int64_t>(f - 1) * n + i);
        double& l = a.gamma(q);
        // h accumulates each variable's communality across factors. With h=0.8 and l=0.5, 1.05 >
        // 0.999, so l becomes sqrt(0.199) ≈ 0.446 and is marked boundary.
        if (l * l + h[i] > kCommunality && a.gcon(q) == kConPositive) {
          const double v = std::sqrt(std::fabs(kCommunalityBound - h[i]));
          l = l < 0.0 ? -v : v;
          a.gcon(q) = kConBoundary;
        }
        if (h[i] > kCommunalityLimit) {
          l = 0.0;
          a.gcon(q) = kConBoundary;
        }
        h[i] += l * l;
        // Only j<i is summed, so C keeps 1 on its diagonal; lam(j,f) here already carries this
        // pass's boundary changes to earlier variables.
        for (int32_t j = 1; j < i; ++j) M[pk(i, j) - 1] += lam(j, f) * l;
      }
  }

  // Inversion in the scratch at the bottom of wk.
  for (int64_t t = 1; t <= m; ++t) a.wk(t) = M[t - 1];
  if (a.lprint) w6vplt(" FACTOR", c.w(1), static_cast<int32_t>(m), a.lunit);
  std::vector<int32_t> order(static_cast<std::size_t>(n)), piv(static_cast<std::size_t>(n));
  int32_t nsing = -100, rank = n, nneg = 0;
  double logdet = 0.0;
  w6vsmi(a.wk.data(), 0, static_cast<int32_t>(3 * m), logdet, order.data(), piv.data(), nsing, rank, nneg);
  a.sldet(c.j) = logdet;
  double* I = c.w(pi);
  for (int64_t t = 1; t <= m; ++t) I[t - 1] = a.wk(t);
  if (a.lprint) w6vplt(" FACTORinv", I, static_cast<int32_t>(m), a.lunit);
  // For FACV, ps and pr are 0, so the record carries no scaling blocks.
  c.set_srec({9, ps, pm, 9, pr, pi});
  // A singular matrix faults before any derivative record is written; the pivots are listed only
  // when output goes to the diagnostic unit.
  if (nsing > 0) {
    if (a.lunit == lumexa::kDiagnosticUnit) {
      auto& out = lumexa::diagnostic_output();
      out << " FCTA singular pivots:";
      for (int32_t t = 0; t < nsing; ++t) out << ' ' << piv[static_cast<std::size_t>(t)];
      out << '\n';
    }
    c.fault(fault_codes::fa_singular(nsing));
    return Next::kReturn;
  }
  if (nneg < 0) nneg = -nneg - 1;
  if (nneg > 0 && a.lunit == lumexa::kDiagnosticUnit)
    lumexa::diagnostic_output() << " FCTA " << nneg << " neg pivots\n";

  const int64_t base = 1000 * static_cast<int64_t>(c.code);
  for (int32_t f = 1; f <= k; ++f)
    for (int32_t i = 1; i <= n; ++i) {
      const int64_t j = static_cast<int64_t>(f - 1) * n + i;
      // dSigma/dlam_if = e_i lam_f' + lam_f e_i', whose trace with the inverse is 2 (inverse times
      // lam_f)_i. SFA drops l=i because C's diagonal does not move with a loading.
      double t = 0.0;
      for (int32_t l = 1; l <= n; ++l)
        if (l != i) t += I[pk(i, l) - 1] * lam(l, f);
      if (cov) t += I[pk(i, i) - 1] * lam(i, f);
      a.gtrace(q_of(j)) = 2.0 * t;
      c.set_prec(q_of(j), {base + j, ps, pm, base + j, pr, -pi});
    }
  if (cov) {
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t q = q_of(static_cast<int64_t>(n) * k + i);
      // dSigma/dpsi_i = e_i e_i', so the trace term is the i-th diagonal element of the inverse.
      a.gtrace(q) = I[pk(i, i) - 1];
      c.set_prec(q, {100 + i, 0, 0, 1000 + pk(i, i), 0, -pi});
    }
  }
  for (int64_t j = 1; j <= np; ++j) a.wk(pm + m + j - 1) = a.gamma(q_of(j));
  // SFA stores the n*k loadings as its non-variance count.
  if (!cov) c.entry(se::kNonVariance) = n * k;
  if (a.lprint) w6vplt(" FA TRDRRI", a.gtrace.data() + (c.p - a.gtrace.lbound()),
                       static_cast<int32_t>(std::min<int64_t>(m, np)), a.lunit);
  return Next::kTail;
}

}  // namespace varstruct
