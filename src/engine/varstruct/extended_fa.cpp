// Extended factor-analytic structures: p variables and k common factors carried as k extra
// effects, G = [L L' + Psi, L; L', I_k], order p + k. G^-1 has a closed form whatever Psi holds,
// so a specific variance may be exactly zero (its variable is then a combination of the factors).
// Around the formation runs the schedule that identifies rotated loadings: columns fixed or held,
// and the principal-axes rotation, and specific variances that shrink to nothing set to zero.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/listings.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/factor_analytic.h"
#include "engine/varstruct/positive_definiteness.h"
#include "engine/varstruct/xfa_fixing_rows.h"

namespace varstruct {

namespace se = struc_entry;

namespace {
constexpr int32_t kConPositive = 1;
constexpr int32_t kConQuery = 2;
constexpr int32_t kConFixed = 4;
constexpr int32_t kConBoundary = 7;
constexpr int32_t kConZeroed = 8;
constexpr int32_t kConHeld = 11;
constexpr int32_t kTypeVariance = 1;
constexpr int32_t kTypeLoading = 6;
constexpr double kZeroPsi = 1e-12;
constexpr double kChangeSmall = 0.009999999776482582;
constexpr double kChangeTiny = 0.0010000000474974513;
const char* const kRotated = "XFA model fitted with rotation.";

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

// The schedule's state: A and B of xfa2 when the caller keeps them, else a state of this call.
struct Schedule {
  int32_t a_local = 0, b_local = 0;
  int32_t* A;
  int32_t* B;
  explicit Schedule(VvsfArgs& a)
      : A(a.xfa2.size() >= 1 ? &a.xfa2(a.xfa2.lbound()) : &a_local),
        B(a.xfa2.size() >= 2 ? &a.xfa2(a.xfa2.lbound() + 1) : &b_local) {}
  void grow_b(int32_t by) const {
    if (*B > 0) *B += by;
  }
};

struct Xfa {
  StructCtx& c;
  VvsfArgs& a;
  int32_t p, k;
  // The variables whose loadings the fixing step fixes (r_1 .. r_{k-1}): 1 .. k-1 until a rotation
  // finds them a poor identification; kept from one iteration to the next in the fixed pattern.
  std::vector<int32_t> rows;
  Xfa(StructCtx& ctx, int32_t p_, int32_t k_) : c(ctx), a(ctx.a), p(p_), k(k_), rows(fixed_rows()) {}
  int32_t q(int64_t j) const { return c.p + static_cast<int32_t>(j) - 1; }  // parameter j of the structure
  double& psi(int32_t r) const { return a.gamma(q(r)); }
  int32_t lq(int32_t r, int32_t f) const { return q(static_cast<int64_t>(f) * p + r); }
  double& lam(int32_t r, int32_t f) const { return a.gamma(lq(r, f)); }
  int32_t& con(int32_t qq) const { return a.gcon(qq); }
  bool held(int32_t r, int32_t f) const { return a.gcon(lq(r, f)) == kConHeld; }
  // For i = 1 .. k-1 the loadings of r_1 .. r_i in column i are fixed: k(k-1)/2 in all.
  void fixing_step() const {
    for (int32_t i = 1; i < k && i <= static_cast<int32_t>(rows.size()); ++i)
      for (int32_t j = 1; j <= i; ++j) con(lq(rows[static_cast<std::size_t>(j - 1)], i)) = kConFixed;
  }
  // The variable whose loading of column 1 is fixed: held while the schedule holds that column.
  int32_t first_row() const { return rows.empty() ? 1 : rows.front(); }
  // The fixed pattern in the codes: column f holding exactly the previous column's fixed loadings
  // and one more. Anything else (the first iteration, columns freed or held whole) reads as the
  // plain pattern.
  std::vector<int32_t> fixed_rows() const {
    std::vector<int32_t> plain;
    for (int32_t r = 1; r < k && r <= p; ++r) plain.push_back(r);
    std::vector<int32_t> found;
    for (int32_t f = 1; f < k; ++f) {
      int32_t added = 0, count = 0;
      for (int32_t r = 1; r <= p; ++r) {
        if (a.gcon(lq(r, f)) != kConFixed) continue;
        ++count;
        if (std::find(found.begin(), found.end(), r) == found.end()) added = r;
      }
      if (count != f || added == 0) return plain;
      found.push_back(added);
    }
    for (int32_t f = 2; f < k; ++f)
      for (int32_t j = 0; j < f - 1; ++j)
        if (a.gcon(lq(found[static_cast<std::size_t>(j)], f)) != kConFixed) return plain;
    return found;
  }
  void release_held() const {
    for (int32_t f = 1; f <= k; ++f)
      for (int32_t r = 1; r <= p; ++r)
        if (held(r, f)) con(lq(r, f)) = kConPositive;
  }
};

// Rotates the loadings to the principal axes of L'L, columns signed so that most loadings are
// positive.
void rotate(const Xfa& x) {
  const int32_t p = x.p, k = x.k;
  std::vector<double> M(static_cast<std::size_t>(k * k)), V(static_cast<std::size_t>(k * k)),
      lambda(static_cast<std::size_t>(k)), w(static_cast<std::size_t>(4 * k)), row(static_cast<std::size_t>(k));
  for (int32_t f = 1; f <= k; ++f)
    for (int32_t g = 1; g <= k; ++g) {
      double s = 0.0;
      for (int32_t r = 1; r <= p; ++r) s += x.lam(r, f) * x.lam(r, g);
      M[static_cast<std::size_t>((g - 1) * k + f - 1)] = s;
    }
  int32_t ierr = 0;
  w6vvev(k, k, k, M.data(), lambda.data(), V.data(), w.data(), w.data() + k, w.data() + 2 * k, w.data() + 3 * k,
         ierr);
  // A failed reduction leaves no usable vectors: the loadings stay as they are.
  if (ierr != 0) return;
  auto v = [&](int32_t i, int32_t j) -> double& { return M[static_cast<std::size_t>((j - 1) * k + i - 1)]; };
  for (int32_t i = 1; i <= k;) {
    int32_t best = i;
    for (int32_t r = i + 1; r <= k; ++r)
      if (std::fabs(v(r, i)) > std::fabs(v(best, i))) best = r;
    if (best == i) {
      if (v(i, i) < 0.0)
        for (int32_t r = 1; r <= k; ++r) v(r, i) = -v(r, i);
      ++i;
      continue;
    }
    int32_t j = 0;
    for (int32_t t = i + 1; t <= k && j == 0; ++t)
      if (std::fabs(v(i, t)) > std::fabs(v(i, i))) j = t;
    if (j == 0) {
      w6verror(x.a.ctx->einfo, "Failed to rotate XFA loadings", 3);
      ++i;
      continue;
    }
    for (int32_t r = 1; r <= k; ++r) std::swap(v(r, i), v(r, j));
  }
  for (int32_t r = 1; r <= p; ++r) {
    for (int32_t f = 1; f <= k; ++f) {
      double s = 0.0;
      for (int32_t g = 1; g <= k; ++g) s += x.lam(r, g) * v(g, f);
      row[static_cast<std::size_t>(f - 1)] = s;
    }
    for (int32_t f = 1; f <= k; ++f) x.lam(r, f) = row[static_cast<std::size_t>(f - 1)];
  }
  for (int32_t f = 1; f <= k; ++f) {
    int32_t positive = 0;
    for (int32_t r = 1; r <= p; ++r) positive += x.lam(r, f) > 0.0;
    if (positive < p / 2)
      for (int32_t r = 1; r <= p; ++r) x.lam(r, f) = -x.lam(r, f);
  }
}

// After a rotation: when the fixed pattern is in force and the rotations can barely reach it, the
// fixed loadings pin the model instead of the rotation, and the fit would settle where the free
// loadings alone can climb no further. The pattern then moves to the variables that identify best;
// a loading leaving it takes the state of its column (held or free).
void refix(Xfa& x) {
  VvsfArgs& a = x.a;
  const int32_t p = x.p, k = x.k;
  if (k < 2 || static_cast<int32_t>(x.rows.size()) != k - 1) return;
  for (int32_t f = 1; f < k; ++f)
    for (int32_t j = 1; j <= f; ++j)
      if (a.gcon(x.lq(x.rows[static_cast<std::size_t>(j - 1)], f)) != kConFixed) return;
  std::vector<double> L(static_cast<std::size_t>(p) * k);
  for (int32_t f = 1; f <= k; ++f)
    for (int32_t r = 1; r <= p; ++r) L[static_cast<std::size_t>(f - 1) * p + (r - 1)] = x.lam(r, f);
  const std::vector<int32_t> wide = widest_fixing_rows(L, p, k);
  if (wide.empty() || wide == x.rows) return;
  if (fixing_margin(L, p, k, x.rows) >= kFixingMarginShare * fixing_margin(L, p, k, wide)) return;
  for (int32_t f = 1; f < k; ++f) {
    bool column_held = false;
    for (int32_t r = 1; r <= p; ++r) column_held = column_held || x.held(r, f);
    const int32_t leaving = column_held ? kConHeld : kConPositive;
    for (int32_t j = 1; j <= f; ++j) a.gcon(x.lq(x.rows[static_cast<std::size_t>(j - 1)], f)) = leaving;
  }
  x.rows = wide;
  x.fixing_step();
}

// First iteration: zero specific variances, and whether the loadings are rotated. True when they
// are.
bool set_up(const Xfa& x, const Schedule& sc) {
  VvsfArgs& a = x.a;
  const int32_t p = x.p, k = x.k;
  double big = 1.0;
  for (int32_t r = 1; r <= p; ++r) big = std::max(big, std::fabs(x.psi(r)));
  for (int32_t r = 1; r <= p; ++r) {
    const int32_t qq = x.q(r);
    if (a.gcon(qq) == kConQuery) {
      x.psi(r) = 0.0;
    } else if (std::fabs(x.psi(r)) < 1e-6 * big && a.gcon(qq) < kConFixed) {
      x.psi(r) = 0.0;
    }
    if (x.psi(r) == 0.0) a.gcon(qq) = kConFixed;
  }
  bool query = false;
  int32_t top_con = 0;
  for (int32_t f = 1; f <= k; ++f)
    for (int32_t r = 1; r <= p; ++r) {
      query = query || a.gcon(x.lq(r, f)) == kConQuery;
      top_con = std::max(top_con, a.gcon(x.lq(r, f)));
    }
  const bool rotated = k > 1 && !query && top_con != kConFixed;
  if (rotated) {
    if (*sc.A > 2 * k + 5) {
      sc.grow_b(5);
      w6vcormsg(x.a.ctx->einfo, " XFA model: lower loadings initially held fixed.", 1);
      x.c.entry(se::kState) = 1;
      for (int32_t f = 1; f < k; ++f)
        for (int32_t r = 1; r <= p; ++r) a.gcon(x.lq(r, f)) = kConHeld;
    } else {
      x.c.entry(se::kState) = 1;
      x.fixing_step();
      sc.grow_b(5);
      w6vcormsg(x.a.ctx->einfo, kRotated, 1);
    }
  } else {
    for (int32_t f = 1; f <= k; ++f)
      for (int32_t r = 1; r <= p; ++r) {
        const int32_t qq = x.lq(r, f);
        if (a.gcon(qq) == kConQuery) a.gamma(qq) = 0.0;
        if (a.gamma(qq) == 0.0) a.gcon(qq) = kConFixed;
      }
  }
  for (int32_t r = 1; r <= p; ++r) a.gtype(x.q(r)) = kTypeVariance;
  for (int32_t f = 1; f <= k; ++f)
    for (int32_t r = 1; r <= p; ++r) a.gtype(x.lq(r, f)) = kTypeLoading;
  if (!rotated)
    for (int64_t j = 1; j <= static_cast<int64_t>(p) * (k + 1); ++j)
      if (a.gamma(x.q(j)) == 0.0) a.gcon(x.q(j)) = kConFixed;
  return rotated;
}

// Holds and releases of loading columns in the iterations after the first.
void release_schedule(const Xfa& x, const Schedule& sc) {
  VvsfArgs& a = x.a;
  const int32_t p = x.p, k = x.k;
  const int32_t cap = p / 30 + 2 * k + 4;
  for (int32_t guard = 0; guard < 1000; ++guard) {
    const int32_t T = std::min(std::max(*sc.A - 2 * k, 5), cap);
    bool release = false;
    if (std::fabs(a.xfa4) < 1.0 && *sc.A > 5) {
      if (k > 1) {
        a.xfa4 = 1.0;
        *sc.A = 0;
        sc.grow_b(10);
        w6vcormsg(x.a.ctx->einfo, kRotated, 1);
        for (int32_t f = 1; f < k; ++f)
          for (int32_t r = 1; r <= p; ++r) a.gcon(x.lq(r, f)) = kConPositive;
        x.fixing_step();
        return;
      }
      if (a.kiter > T) return;
      release = a.kiter == T;
    } else {
      if (a.kiter > T && k > 2 && (x.held(p, 1) || x.held(p, 2))) {
        const int32_t qm = a.kiter % (k - 1);
        const int32_t hold = qm + 1, free_col = qm + 2 >= k ? 1 : qm + 2;
        for (int32_t r = 1; r <= p; ++r) {
          if (a.gcon(x.lq(r, hold)) != kConFixed) a.gcon(x.lq(r, hold)) = kConHeld;
          if (a.gcon(x.lq(r, free_col)) != kConFixed) a.gcon(x.lq(r, free_col)) = kConPositive;
        }
      }
      release = a.kiter == T;
    }
    if (release && *sc.A > 5) {
      if (a.xfa4 <= 1.0 || T >= cap) {
        sc.grow_b(10);
        if (k > 1) w6vcormsg(x.a.ctx->einfo, kRotated, 1);
        if (k > 2) {
          w6vcormsg(x.a.ctx->einfo, "XFA model: updating 2 loading vectors each iteration.", 1);
          x.fixing_step();
        } else if (k == 2) {
          for (int32_t r = 1; r <= p; ++r) a.gcon(x.lq(r, 1)) = r == x.first_row() ? kConFixed : kConPositive;
        }
        return;
      }
      ++*sc.A;
      continue;
    }
    if (!x.held(p, 1)) x.fixing_step();
    return;
  }
}

// Near convergence: zero specific variances left undecided, release held loadings, or damp the
// step of a structure that has settled.
void convergence_tests(const Xfa& x, const Schedule& sc) {
  VvsfArgs& a = x.a;
  const int32_t p = x.p, k = x.k;
  if (*sc.A == a.kiter && *sc.A > 5 && a.xfa4 > 1.0) ++*sc.A;
  if (a.kiter > *sc.A && a.xfa4 >= kChangeSmall) return;
  // After the first iteration an unset code on a specific variance is the update's release of one
  // it had held at the boundary. One that has since grown back to a real share of its variable's
  // variance is left free: zeroing it would end the fit on a boundary that is not the optimum.
  for (int32_t r = 1; r <= p; ++r)
    if (a.gcon(x.q(r)) == kConQuery) {
      double h = x.psi(r);
      for (int32_t f = 1; f <= k; ++f) h += x.lam(r, f) * x.lam(r, f);
      if (std::fabs(x.psi(r)) >= 1e-4 * std::fabs(h)) continue;
      x.psi(r) = 0.0;
      a.gcon(x.q(r)) = kConBoundary;
      a.nxfa = -1;
    }
  double sum = 0.0;
  int32_t n = 0;
  bool any_held = false;
  for (int32_t f = 1; f <= k; ++f)
    for (int32_t r = 1; r <= p; ++r) {
      const int32_t qq = x.lq(r, f);
      if (x.held(r, f)) {
        any_held = true;
        continue;
      }
      const double l = a.gamma(qq);
      if (l * l <= 1e-6) continue;
      const double prev = qq <= a.gammax.size() ? a.gammax(qq) : l;
      sum += (l - prev) * (l - prev) / (l * l + prev * prev);
      ++n;
    }
  if (n == 0) return;
  const double D = sum / n;
  if (any_held && D < kChangeTiny && *sc.A / 3 < a.kiter) {
    for (int32_t f = 1; f <= k; ++f)
      for (int32_t r = 1; r <= p; ++r)
        if (x.held(r, f) && a.gtype(x.lq(r, f)) == kTypeLoading) a.gcon(x.lq(r, f)) = kConPositive;
    w6vcormsg(x.a.ctx->einfo, kRotated, 1);
    a.xfa4 = 1.0;
    *sc.A = 1;
    sc.grow_b(5);
  } else if (a.kiter >= 3 && !any_held && a.xfa4 < kChangeTiny && D < kChangeSmall) {
    for (int64_t j = 1; j <= static_cast<int64_t>(p) * (k + 1); ++j) {
      const int32_t qq = x.q(j);
      // A variance held at zero stays there: averaging would bring back a sliver of it.
      if (a.gamma(qq) == 0.0 && a.gcon(qq) >= kConBoundary) continue;
      if (qq <= a.gammax.size()) a.gamma(qq) = 0.5 * (a.gamma(qq) + a.gammax(qq));
    }
    if (a.lunit == lumexa::kDiagnosticUnit)
      lumexa::diagnostic_output() << " XFA damped: change " << a.xfa4 << ", loadings " << D << '\n';
  }
}

// A specific variance that has shrunk to a negligible share of its variable's variance becomes
// exactly 0 (the variable is then carried by the factors and its equations leave the system), or
// one zeroed earlier is freed again; either changes the equations, hence a new order.
void settle_specific_variances(const Xfa& x) {
  VvsfArgs& a = x.a;
  if (a.xfa3 >= 2) {
    for (int32_t r = 1; r <= x.p; ++r) {
      const int32_t qq = x.q(r);
      if (x.psi(r) == 0.0 && a.gcon(qq) >= kConBoundary) {
        a.gcon(qq) = kConPositive;
        x.psi(r) = 1.9999999494757503e-05;
        a.nxfa = -1;
      }
    }
    return;
  }
  for (int32_t r = 1; r <= x.p; ++r) {
    const int32_t qq = x.q(r);
    double h = x.lam(r, 1) * x.lam(r, 1) + x.psi(r);
    if (x.k >= 2) h += x.lam(r, 2) * x.lam(r, 2);
    const double s = std::fabs(x.psi(r));
    const int64_t mark = static_cast<int64_t>(qq) - a.gamma.lbound() + a.xfa1.lbound();
    const bool marked = a.xfa1.size() > 0 && mark >= a.xfa1.lbound() && mark <= a.xfa1.ubound() &&
                        a.xfa1(static_cast<int32_t>(mark)) > 0 && a.gtype(qq) == kTypeVariance;
    if (marked) {
      if (s < 1e-4 * h) {
        x.psi(r) = 0.0;
        a.gcon(qq) = kConBoundary;
        a.xfa1(static_cast<int32_t>(mark)) = 0;
        a.nxfa = -1;
      }
    } else if (a.gcon(qq) == kConBoundary && x.psi(r) != 0.0) {
      if (s < 1e-5 * h) {
        x.psi(r) = 0.0;
        a.nxfa = -1;
      }
    } else if (a.gcon(qq) < kConFixed && x.psi(r) != 0.0 && s < 1e-5 * h) {
      a.gcon(qq) = kConZeroed;
      x.psi(r) = 0.0;
      a.nxfa = -1;
    }
  }
}

Next fail_xfa(StructCtx& c) {
  if (c.a.ifault == 0) c.fault(fault_codes::kXfa);
  return Next::kReturn;
}

}  // namespace

Next form_extended_fa(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t d = c.d;
  const int32_t k = c.entry(se::kSubCode);
  a.nfafix += k * (k - 1) / 2;
  if (c.entry(se::kNonVariance) == 1) return fail_xfa(c);
  const int32_t p = d - k;
  const int64_t np = static_cast<int64_t>(p) * (k + 1);
  if (k < 1 || p < 1 || c.p < 1 || c.p + np - 1 > a.ngamma) return fail_xfa(c);
  Xfa x(c, p, k);
  const Schedule sc(a);
  bool rotated = c.entry(se::kState) >= 1;
  if (a.kiter <= 1) {
    if (d < 2 || c.entry(se::kNParam) != np) return fail_xfa(c);
    rotated = set_up(x, sc);
  } else if (c.entry(se::kState) >= 1) {
    release_schedule(x, sc);
  }
  if (a.kiter > 2) convergence_tests(x, sc);

  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  const int64_t pg = c.take(m);
  if (pg == 0) return Next::kReturn;
  const int64_t pi = c.take(m);
  if (pi == 0) return Next::kReturn;
  if (*sc.A == 0 && (x.held(x.first_row(), 1) || x.held(p, k - 1 >= 1 ? k - 1 : 1))) x.release_held();
  settle_specific_variances(x);
  double* G = c.w(pg);
  for (int64_t t = 0; t < m; ++t) G[t] = 0.0;
  if (rotated && a.kiter != 2000 && k >= 2 && !x.held(x.first_row(), 1)) {
    rotate(x);
    refix(x);
  }

  for (int32_t f = 1; f <= k; ++f) {
    for (int32_t i = 1; i <= p; ++i)
      for (int32_t j = 1; j <= i; ++j) G[pk(i, j) - 1] += x.lam(i, f) * x.lam(j, f);
    for (int32_t i = 1; i <= p; ++i) G[pk(p + f, i) - 1] = x.lam(i, f);
    G[pk(p + f, p + f) - 1] = 1.0;
  }
  for (int32_t i = 1; i <= p; ++i) G[pk(i, i) - 1] += x.psi(i);

  double* I = c.w(pi);
  for (int64_t t = 0; t < m; ++t) I[t] = 0.0;
  for (int64_t j = 1; j <= np; ++j) a.gtrace(x.q(j)) = 0.0;
  for (int32_t f = 1; f <= k; ++f) I[pk(p + f, p + f) - 1] = 1.0;
  int32_t zeros = 0;
  for (int32_t i = 1; i <= p; ++i) {
    const double s = x.psi(i);
    if (std::fabs(s) <= kZeroPsi) ++zeros;
    if (s == 0.0) continue;
    I[pk(i, i) - 1] = 1.0 / s;
    a.gtrace(x.q(i)) = 1.0 / s;
    a.sldet(c.j) += std::log(std::fabs(s));
    for (int32_t f = 1; f <= k; ++f) {
      I[pk(p + f, i) - 1] = -x.lam(i, f) / s;
      for (int32_t g = 1; g <= f; ++g) I[pk(p + f, p + g) - 1] += x.lam(i, f) * x.lam(i, g) / s;
    }
  }
  if (a.lprint) w6vplt(" XFA inv", I, static_cast<int32_t>(m), a.lunit);

  c.s = c.si = 0;
  c.set_srec({9, 0, pg, 9, 0, pi});
  for (int32_t i = 1; i <= p; ++i) {
    if (std::fabs(x.psi(i)) > kZeroPsi)
      c.set_prec(x.q(i), {100 + i, 0, 0, 15000 + i, p, -pi});
    else
      c.set_prec(x.q(i), {-1, 0, 0, -1, 0, 0});
  }
  for (int64_t j = p + 1; j <= np; ++j) {
    const int32_t qq = x.q(j);
    const int32_t r = static_cast<int32_t>((j - 1) % p) + 1;
    if (a.gcon(qq) == kConFixed) {
      c.set_prec(qq, {-1, 0, 0, -1, 0, 0});
      continue;
    }
    const int64_t s = x.psi(r) != 0.0 ? p : -p;
    c.set_prec(qq, {15000 + j, s, pg, 15000 + j, s, -pi});
  }
  c.entry(se::kLibraryCount) = zeros;
  if (a.lprint) w6vplt(" XFA TRDRRI", a.gtrace.data() + (c.p - a.gtrace.lbound()), static_cast<int32_t>(np), a.lunit);
  return Next::kTail;
}

}  // namespace varstruct
