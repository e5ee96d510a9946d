// Fully parameterised covariance matrices M of order d. Unstructured (US): one free parameter per
// element of the packed matrix; the structure record holds M and M^-1, the record of element k
// the symmetric unit matrix of k with M^-1 for its inverse part; a matrix that does not invert as
// positive definite is inflated (first iteration) or moved back towards the previous iterate.
// Cholesky: the parameters are the factors of M = L D L'. Antedependence: the factors of
// M^-1 = U D U', the elements beyond the order fixed at 0. Both keep four blocks (top down): M,
// the factors of M, M^-1, and the factors the derivative rows read.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/numerics/generalised_inversion.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/model/iteration/centred_factors.h"
#include "engine/model/iteration/centred_frame.h"
#include "engine/varstruct/packed_kernels.h"
#include "engine/varstruct/positive_definiteness.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/unstructured.h"

namespace varstruct {

namespace se = struc_entry;

namespace {

constexpr int32_t kTypeCovariance = 4;
constexpr int32_t kConPositive = 1;
constexpr int32_t kConFixed = 4;
constexpr int32_t kConBoundary = 7;
constexpr double kTinyDiagonal = 0.0010000000474974513;
constexpr double kDiagonalStart = 0.5;
constexpr double kInflation = 1.100000023841858;
constexpr int32_t kMaxHalvings = 10;
// The inflation makes any matrix diagonally dominant within a few dozen passes; the cap only
// guards against values that are not finite.
constexpr int32_t kMaxInflations = 500;
// Shrink of the correlation eigenvalues towards their mean when the test modifies a matrix.
constexpr double kConditionShrink = 0.99;

int32_t scale_type(const VvsfArgs& a) { return (a.ntrait == 1 && a.nrcount <= 1) ? 2 : 1; }

inline int64_t pk(int64_t i, int64_t j) {  // i >= j, 1-based
  return i * (i - 1) / 2 + j;
}

Next fault_us(StructCtx& c) {
  c.fault(fault_codes::structure(c.code));
  return Next::kReturn;
}

std::string held_at_boundary(int32_t j, int32_t first, int32_t last) {
  return "US matrix of structure " + std::to_string(j) + " (parameters " + std::to_string(first) + " to " +
         std::to_string(last) +
         ") held at the boundary of positive definiteness; its estimates may not be the REML optimum";
}

// Zeroes and fixes row and column i of the packed parameters from q0.
void fix_row(VvsfArgs& a, int32_t q0, int32_t d, int32_t i) {
  for (int32_t k = 1; k <= d; ++k) {
    const int32_t q = q0 + static_cast<int32_t>(k >= i ? pk(k, i) : pk(i, k)) - 1;
    a.gamma(q) = 0.0;
    a.gcon(q) = kConFixed;
  }
}

// The weight adjustment of a single-record structure: log|M| and the traces scaled by
// (uswt(1)/d + usadd) over the dimension of the first structure. Refused with several records per
// unit, whose weights the residual patterns carry.
void adjust_weights(StructCtx& c, int64_t m) {
  VvsfArgs& a = c.a;
  if (a.nrcount > 1) {
    w6verror(c.a.ctx->einfo, " You may not use !ADJUST with !ASUV", 3);
    return;
  }
  const double w1 = a.uswt.size() >= 1 ? a.uswt(a.uswt.lbound()) : 0.0;
  const int32_t d1 = a.nstruc >= 1 ? a.struc(se::kOrder, 1) : 0;
  if (d1 == 0) return;
  const double f = (w1 / c.d + a.usadd) / d1;
  a.sldet(c.j) *= f;
  for (int64_t k = 1; k <= m; ++k) a.gtrace(c.p + static_cast<int32_t>(k) - 1) *= f;
}

// The doubled form: the matrix itself in both parts, nothing inverted.
Next doubled(StructCtx& c, int64_t m) {
  VvsfArgs& a = c.a;
  const int32_t d = c.d;
  for (int32_t i = 1; i <= d; ++i)
    if (a.gcon(c.p + static_cast<int32_t>(pk(i, i)) - 1) == kConBoundary) fix_row(a, c.p, d, i);
  const int64_t A = c.take(m);
  if (A == 0) return Next::kReturn;
  const int64_t B = c.take(m);
  if (B == 0) return Next::kReturn;
  for (int64_t k = 1; k <= m; ++k) {
    a.wk(A + k - 1) = a.gamma(c.p + static_cast<int32_t>(k) - 1);
    a.wk(B + k - 1) = a.wk(A + k - 1);
    c.set_prec(c.p + static_cast<int32_t>(k) - 1, {1000 + k, c.s, 0, 1000 + k, c.s, B});
  }
  if (a.lprint) w6vplt(" USsingG", c.w(A), static_cast<int32_t>(m), a.lunit);
  c.set_srec({0, c.s, A, 9, c.s, B});
  return Next::kTail;
}

}  // namespace

Next form_unstructured(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t d = c.d;
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  if (c.entry(se::kNParam) != m || c.p < 1) return fault_us(c);
  const int32_t p = c.p;
  const bool is_doubled = c.entry(se::kDoubled) == 2;
  auto q_of = [p](int64_t k) { return p + static_cast<int32_t>(k) - 1; };

  if (a.kiter == 1) {
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j < i; ++j) a.gtype(q_of(pk(i, j))) = kTypeCovariance;
    if (is_doubled)
      for (int32_t i = 1; i <= d; ++i)
        if (a.gcon(q_of(pk(i, i))) == 2) fix_row(a, p, d, i);
  }
  if (is_doubled) return doubled(c, m);

  // Residual patterns of missing traits invert submatrices of M: a free matrix close to losing
  // positive definiteness is first drawn back through its correlation eigenvalues.
  const bool patterned = a.nlecode > 0 && d == a.ntrait && c.j <= a.patterned.size() && a.patterned(c.j) != 0;
  if (patterned && a.gcon(p) == kConPositive) {
    if (a.lprint) w6vplt(" USpre", &a.gamma(p), static_cast<int32_t>(m), a.lunit);
    std::vector<double> work(static_cast<std::size_t>(2 * d * d + 6 * d + 2), 0.0);
    int32_t status = 0;
    w6vvus(&a.gamma(p), work.data(), d, status, 0, kConditionShrink, a.nusmod);
  }

  // Scratch: the packed copy at the bottom of wk, then the inversion's work row.
  if (!c.bottom_scratch(m + 2 * d)) return Next::kReturn;
  std::vector<int32_t> list(static_cast<std::size_t>(d));
  const int64_t A = c.take(m);
  if (A == 0) return Next::kReturn;
  double logdet = 0.0;
  int32_t halvings = 0, inflations = 0, nsing_final = 0;
  for (;;) {
    for (int64_t k = 1; k <= m; ++k) {
      a.wk(k) = a.gamma(q_of(k));
      a.wk(A + k - 1) = a.wk(k);
    }
    if (a.lprint) w6vplt(" USpre", c.w(A), static_cast<int32_t>(m), a.lunit);
    int32_t nsing = 0, nneg = 0;
    logdet = 0.0;
    w6vsmige1(a.wk.data(), 0, static_cast<int32_t>(m), logdet, list.data(), nsing, d, nneg);
    nsing_final = nsing;
    if (nsing + nneg == 0) break;
    const int32_t con1 = a.gcon(p);
    if (a.kiter == 1) {
      w6verror(c.a.ctx->einfo, "US matrix is not positive definite! Modified", 2);
      if (a.lprint) w6vplt(" USinv", c.w(1), static_cast<int32_t>(m), a.lunit);
      if (nsing == 0 && con1 != kConPositive) break;
      if (++inflations > kMaxInflations) return fault_us(c);
      for (int32_t i = 1; i <= d; ++i) {
        double& x = a.gamma(q_of(pk(i, i)));
        if (x <= kTinyDiagonal) x = kDiagonalStart;
        x *= kInflation;
      }
      continue;
    }
    if (a.kiter > 2000 && nsing > 0) return fault_us(c);
    bool halve = false;
    if (con1 < 3) {
      halve = true;
    } else if (halvings >= 1) {
      break;
    } else if (a.kiter <= 3) {
      halve = true;
    } else {
      if (nsing > 0) return fault_us(c);
      break;
    }
    if (!halve) break;
    if (a.lprint) {
      char line[40];
      std::snprintf(line, sizeof line, " SMIGE %6d %6d %6d\n", c.j, nsing, nneg);
      lumexa::diagnostic_output() << line;
    }
    if (++halvings >= kMaxHalvings) return fault_us(c);
    for (int64_t k = 1; k <= m; ++k) {
      const int32_t q = q_of(k);
      const double prev = q <= a.gammax.size() ? a.gammax(q) : a.gamma(q);
      a.gamma(q) = 0.5 * (a.gamma(q) + prev);
    }
    if (a.lprint) w6vplt(" USpst", c.w(A), static_cast<int32_t>(m), a.lunit);
    if (c.entry(se::kState) >= 3) {
      // From here the matrix stays where the halving left it: the fit may then settle on a
      // likelihood below the optimum on the boundary, and must not end without saying so.
      bool newly = false;
      for (int64_t k = 1; k <= m; ++k) {
        newly = newly || a.gcon(q_of(k)) != kConBoundary;
        a.gcon(q_of(k)) = kConBoundary;
      }
      if (newly) {
        // A matrix held again after the fit went back to an earlier point is warned of once.
        const std::string text = held_at_boundary(c.j, p, p + static_cast<int32_t>(m) - 1);
        bool said = false;
        for (int k = 1; k <= c.a.ctx->einfo.count && !said; ++k) said = c.a.ctx->einfo.text(k) == text;
        if (!said) w6verror(c.a.ctx->einfo, text, 2);
      }
    }
  }

  c.entry(se::kState) += halvings;
  const int32_t st = scale_type(a);
  for (int64_t k = 1; k <= m; ++k) {
    const int32_t q = q_of(k);
    a.gtype(q) = kTypeCovariance;
    if (a.gcon(q) < 1) a.gcon(q) = 1;
  }
  for (int32_t i = 1; i <= d; ++i) a.gtype(q_of(pk(i, i))) = st;

  a.sldet(c.j) = logdet;
  const int64_t B = c.take(m);
  if (B == 0) return Next::kReturn;
  for (int32_t i = 1; i <= d; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      const int64_t k = pk(i, j);
      const double x = a.wk(k);
      a.wk(B + k - 1) = x;
      a.gtrace(q_of(k)) = i == j ? x : 2.0 * x;
      c.set_prec(q_of(k), {1000 + k, c.s, 0, 1000 + k, c.si, B});
    }
  c.set_srec({9, c.s, A, 9, c.si, B});
  if (patterned) {
    if (a.usadd != 0.0 && nsing_final > 0) w6verror(c.a.ctx->einfo, " You must use the !ASUV form with !ADJWTS", 3);
  } else if (c.j <= a.usmax && a.usadd != 0.0) {
    adjust_weights(c, m);
  }
  return Next::kTail;
}

namespace {

constexpr int32_t kTypeUnrestricted = 7;
constexpr int32_t kConUnrestricted = 3;
constexpr int32_t kConOutside = 2;
constexpr int32_t kConHeld = 5;
constexpr double kTinyPivot = 9.999999974752427e-07;
constexpr double kZeroStart = 9.999999747378752e-05;
constexpr double kAnteCap = 100000.0;
constexpr double kAnteFix = 1000000.0;
constexpr double kAnteDiagonal = 1.0199999809265137;
constexpr double kAnteOff = 0.949999988079071;

// Whether factor element (i, j), i > j, lies outside the order given by descriptor entry 6.
bool outside(int32_t e, int32_t i, int32_t j, bool cholesky) {
  if (i == j) return false;
  if (e >= 1) return i - j >= e;
  return cholesky ? j >= -e : true;
}

// Packed copies between wk positions.
void copy_block(VvsfArgs& a, int64_t to, int64_t from, int64_t m) {
  for (int64_t k = 0; k < m; ++k) a.wk(to + k) = a.wk(from + k);
}

// The four blocks, contiguous from the top down: the derivative rows find M^-1 right above the
// factors they read.
bool four_blocks(StructCtx& c, int64_t m, int64_t (&b)[5]) {
  for (int k = 1; k <= 4; ++k)
    if ((b[k] = c.take(m)) == 0) return false;
  return true;
}

// Factor records: (c + k, -/+ row, block 2, c + k, -/+ row, -block 4), a fixed factor (c, s, 0, c,
// si, 0).
void factor_records(StructCtx& c, int64_t base, const int64_t (&b)[5]) {
  VvsfArgs& a = c.a;
  int64_t k = 0;
  for (int32_t i = 1; i <= c.d; ++i)
    for (int32_t j = 1; j <= i; ++j, ++k) {
      const int32_t q = c.p + static_cast<int32_t>(k);
      if (a.gcon(q) == kConFixed) {
        c.set_prec(q, {base, c.s, 0, base, c.si, 0});
        continue;
      }
      const int64_t row = i == j ? -i : i;
      c.set_prec(q, {base + k, row, b[2], base + k, row, -b[4]});
    }
}

// w6vsmi on the packed scratch of order d at the bottom of wk; the mode selects what it leaves.
// nneg comes back as the number of negative pivots.
void smi(StructCtx& c, int32_t mode, double& logdet, int32_t& nsing, int32_t& nneg) {
  const int32_t d = c.d;
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  std::vector<int32_t> pos(static_cast<std::size_t>(d)), piv(static_cast<std::size_t>(d));
  int32_t rank = d;
  nsing = mode;
  w6vsmi(c.a.wk.data(), 0, static_cast<int32_t>(m), logdet, pos.data(), piv.data(), nsing, rank, nneg);
  if (nneg < 0) nneg = -nneg - 1;  // interchanges are flagged by the sign
}

// Both factored forms hold a full triangle of parameters and factor it in 2d scratch words; a
// wrong parameter count is the family's own fault.
bool factored_form_ready(StructCtx& c, int64_t m, int32_t fault) {
  if (c.entry(se::kNParam) != m || c.p < 1) {
    c.fault(fault);
    return false;
  }
  return c.bottom_scratch(m + 2 * c.d);
}

// The pivots the small-pivot rule reads. On a covariate far from zero the user's second pivot is
// the slope's variance less nearly all of it (some 1e-5 of it on years), far below the rule's
// floor while the matrix is sound: a block the update moves about the covariate's mean is read
// there, where the pivots are the intercept's variance at the mean (or the slope's, scaled) and
// what is left of the other.
// The pivots d_i of the factors in wk, each as a share of its variable's variance M_ii: a pivot
// is held where its variable is all but a combination of the ones before it, whatever the units
// (an absolute 1e-6 held a trait in thousandths 2 below its optimum, and a slope's factor 40
// spreads from zero 0.2 below). A matrix over a covariate far from zero is read in its frame.
std::vector<double> pivot_shares(const StructCtx& c) {
  const VvsfArgs& a = c.a;
  const int32_t d = c.d;
  std::vector<double> f;
  for (int64_t k = 1; k <= int64_t{d} * (d + 1) / 2; ++k) f.push_back(a.wk(k));
  for (const lumexa::CentredSlope& b : a.centred == nullptr ? std::vector<lumexa::CentredSlope>() : *a.centred) {
    std::vector<double> fc;
    if (lumexa::whole_factors(b) && b.first == c.p && b.order == d) {
      fc = centred_frame::factors_through({d, b.slope_first, b.c, b.s}, f.data());
    } else if (d == 2 && b.cholesky && !lumexa::whole_factors(b) && std::min(b.k11, b.k22) == c.p) {
      const centred_frame::Packed p = centred_frame::factors_through(centred_frame::frame_of(b), {f[0], f[1], f[2]});
      fc.assign(p.begin(), p.end());
    }
    if (std::all_of(fc.begin(), fc.end(), [](double x) { return std::isfinite(x); }) && !fc.empty()) f = fc;
  }
  // A variable whose whole variance is all but 0 beside the others' is read against theirs.
  std::vector<double> m(static_cast<std::size_t>(d) + 1, 0.0);
  double largest = 0.0;
  for (int32_t i = 1; i <= d; ++i) {
    double& v = m[static_cast<std::size_t>(i)];
    v = f[static_cast<std::size_t>(pk(i, i) - 1)];
    for (int32_t k = 1; k < i; ++k) {
      const double l = f[static_cast<std::size_t>(pk(i, k) - 1)];
      v += l * l * f[static_cast<std::size_t>(pk(k, k) - 1)];
    }
    largest = std::max(largest, std::fabs(v));
  }
  std::vector<double> share(static_cast<std::size_t>(d) + 1, 0.0);
  for (int32_t i = 1; i <= d; ++i) {
    const double unit = std::max(std::fabs(m[static_cast<std::size_t>(i)]), kTinyPivot * largest);
    share[static_cast<std::size_t>(i)] = unit > 0.0 ? f[static_cast<std::size_t>(pk(i, i) - 1)] / unit : 0.0;
  }
  return share;
}

// A matrix over several intercept-and-slope pairs starts as its centred counterpart would: a
// multiplier of 0 there (a rounding residue once moved to the user's frame) starts at kZeroStart
// in that frame, where the start was given. wk holds the user's factors of the start.
void start_in_frame(StructCtx& c) {
  VvsfArgs& a = c.a;
  if (a.centred == nullptr) return;
  const int32_t d = c.d;
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  for (int64_t k = 1; k <= m; ++k)
    if (a.gcon(c.p + static_cast<int32_t>(k) - 1) == kConOutside) return;
  for (const lumexa::CentredSlope& b : *a.centred) {
    if (!lumexa::whole_factors(b) || b.first != c.p || b.order != d) continue;
    const centred_frame::PairsFrame frame{d, b.slope_first, b.c, b.s};
    std::vector<double> f, jac, inv;
    for (int64_t k = 1; k <= m; ++k) f.push_back(a.wk(k));
    if (!centred_frame::factor_maps(frame, f.data(), jac, inv)) return;
    std::vector<double> fc = centred_frame::factors_through(frame, f.data());
    const std::vector<double> gc = centred_frame::matrix_of_factors(d, fc.data());
    for (int32_t i = 2; i <= d; ++i)
      for (int32_t j = 1; j < i; ++j) {
        double& l = fc[static_cast<std::size_t>(pk(i, j) - 1)];
        const double dj = fc[static_cast<std::size_t>(pk(j, j) - 1)], gi = gc[static_cast<std::size_t>(pk(i, i) - 1)];
        if (std::fabs(l) * std::sqrt(dj) <= 1e-8 * std::sqrt(std::fabs(gi))) l = kZeroStart;
      }
    f = centred_frame::factors_through(centred_frame::inverse(frame), fc.data());
    for (int64_t k = 1; k <= m; ++k) a.wk(k) = f[static_cast<std::size_t>(k - 1)];
  }
}

}  // namespace

Next form_cholesky(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t d = c.d;
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  if (!factored_form_ready(c, m, fault_codes::kCholParameters)) return Next::kReturn;
  const int32_t p = c.p, e = c.entry(se::kSubCode);
  auto q_of = [p](int32_t i, int32_t j) { return p + static_cast<int32_t>(pk(i, j)) - 1; };
  const int32_t con1 = a.gcon(p);
  if (a.kiter == 1) {
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j <= i; ++j) {
        const int32_t q = q_of(i, j);
        a.gtype(q) = kTypeUnrestricted;
        if (outside(e, i, j, true)) a.gcon(q) = kConOutside;
        if (i == j && a.gcon(q) == kConUnrestricted) a.gcon(q) = con1;
        a.wk(pk(i, j)) = a.gamma(q);
      }
    if (c.entry(se::kFactorAnalytic) == 0) {
      if (a.lprint) w6vplt(" GV init", c.w(1), static_cast<int32_t>(m), a.lunit);
      double logdet = 0.0;
      int32_t nsing = 0, nneg = 0;
      smi(c, -98, logdet, nsing, nneg);
      a.sldet(c.j) = logdet;
      if (nneg != 0 && con1 == kConPositive) {
        c.fault(fault_codes::kCholIndefinite);
        return Next::kReturn;
      }
    }
    if (a.lprint) w6vplt(" GV LD", c.w(1), static_cast<int32_t>(m), a.lunit);
    if (c.entry(se::kFactorAnalytic) == 0) start_in_frame(c);
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j <= i; ++j) {
        const int32_t q = q_of(i, j);
        double& x = a.wk(pk(i, j));
        if (a.gcon(q) == kConOutside) {
          x = 0.0;
          a.gcon(q) = kConFixed;
        } else if (x == 0.0) {
          x = kZeroStart;
        }
      }
  } else {
    for (int64_t k = 1; k <= m; ++k) a.wk(k) = a.gamma(p + static_cast<int32_t>(k) - 1);
  }
  const std::vector<double> pivots = pivot_shares(c);
  for (int32_t i = 1; i <= d; ++i) {
    const int32_t qd = q_of(i, i);
    if (std::fabs(pivots[static_cast<std::size_t>(i)]) < kTinyPivot) {
      if (a.gcon(qd) <= 3) a.gcon(qd) = kConFixed;
      for (int32_t r = i + 1; r <= d; ++r) {
        a.wk(pk(r, i)) = 0.0;
        a.gcon(q_of(r, i)) = kConFixed;
      }
    } else if (a.gcon(qd) == kConFixed || a.gcon(qd) > kConHeld) {
      for (int32_t r = i + 1; r <= d; ++r) a.gcon(q_of(r, i)) = kConFixed;
    }
  }
  for (int64_t k = 1; k <= m; ++k) a.gamma(p + static_cast<int32_t>(k) - 1) = a.wk(k);
  int64_t b[5] = {0, 0, 0, 0, 0};
  if (!four_blocks(c, m, b)) return Next::kReturn;
  copy_block(a, b[2], 1, m);
  copy_block(a, b[1], 1, m);
  w6vldl(c.w(b[1]), d);
  if (a.lprint) w6vplt(" GV LDL", c.w(b[1]), static_cast<int32_t>(m), a.lunit);
  if (c.entry(se::kDoubled) == 2) {
    c.set_srec({0, c.s, b[2], 9, c.s, b[1]});
    factor_records(c, 6001, b);
    return Next::kTail;
  }
  double logdet = 0.0;
  w6vldi(c.w(1), logdet, d);
  a.sldet(c.j) = logdet;
  copy_block(a, b[4], 1, m);
  if (a.lprint) w6vplt(" GV UD", c.w(b[4]), static_cast<int32_t>(m), a.lunit);
  w6vudu(c.w(1), d);
  copy_block(a, b[3], 1, m);
  if (a.lprint) w6vplt(" GV LDL inv", c.w(b[3]), static_cast<int32_t>(m), a.lunit);
  c.set_srec({9, c.s, b[1], 9, c.si, b[3]});
  factor_records(c, 6001, b);
  for (int32_t i = 1; i <= d; ++i) a.gtrace(q_of(i, i)) = a.wk(b[4] + pk(i, i) - 1);
  return Next::kTail;
}

Next form_antedependence(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t d = c.d;
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  if (!factored_form_ready(c, m, fault_codes::kAnteParameters)) return Next::kReturn;
  const int32_t p = c.p, e = c.entry(se::kSubCode);
  auto q_of = [p](int32_t i, int32_t j) { return p + static_cast<int32_t>(pk(i, j)) - 1; };
  int32_t factorisations = 0;
  int64_t b[5] = {0, 0, 0, 0, 0};
  if (a.kiter == 1) {
    const int32_t con1 = a.gcon(p);
    for (int32_t attempt = 1;; ++attempt) {
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= i; ++j) {
          const int32_t q = q_of(i, j);
          if (outside(e, i, j, false)) a.gcon(q) = kConFixed;
          a.gtype(q) = kTypeUnrestricted;
          if (i == j) a.gcon(q) = con1;
          a.wk(pk(i, j)) = a.gamma(q);
        }
      if (c.entry(se::kFactorAnalytic) != 0) break;
      if (a.lprint) w6vplt(" GV init", c.w(1), static_cast<int32_t>(m), a.lunit);
      double logdet = 0.0;
      int32_t nsing = 0, nneg = 0;
      smi(c, -99, logdet, nsing, nneg);
      ++factorisations;
      a.sldet(c.j) = logdet;
      if (nsing == 0 && nneg == 0) break;
      if (attempt >= 4) {
        c.fault(fault_codes::kAnteSingular);
        return Next::kReturn;
      }
      w6verror(c.a.ctx->einfo, "Rescale initial matrix for ANTE to make it PD", 2);
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= i; ++j) a.gamma(q_of(i, j)) *= i == j ? kAnteDiagonal : kAnteOff;
    }
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j <= i; ++j) {
        const int32_t q = q_of(i, j);
        if (i == j && a.wk(pk(i, j)) > kAnteFix) a.gcon(q) = kConFixed;
        if (outside(e, i, j, false)) a.wk(pk(i, j)) = 0.0;
        a.gamma(q) = a.wk(pk(i, j));
      }
  } else {
    for (int32_t i = 1; i <= d; ++i) {
      const int32_t q = q_of(i, i);
      if (a.gamma(q) >= kAnteCap && a.gcon(q) < kConFixed) {
        a.gcon(q) = kConHeld;
        a.gamma(q) = kAnteCap;
      }
    }
    for (int64_t k = 1; k <= m; ++k) a.wk(k) = a.gamma(p + static_cast<int32_t>(k) - 1);
  }
  if (!four_blocks(c, m, b)) return Next::kReturn;
  copy_block(a, b[4], 1, m);
  w6vudu(c.w(1), d);
  if (a.lprint) w6vplt(" GIV UDU", c.w(1), static_cast<int32_t>(m), a.lunit);
  copy_block(a, b[3], 1, m);
  double logdet = 0.0;
  int32_t status = -100;
  smilm(*c.a.ctx, c.w(1), nullptr, d, logdet, false, status);
  a.sldet(c.j) = logdet;
  if (status != 0) {
    w6verror(c.a.ctx->einfo, "Failed to invert UDU' structure", 3);
    if (status > 0) {
      c.fault(fault_codes::kAnteParameters + factorisations);
      return Next::kReturn;
    }
  }
  copy_block(a, b[1], 1, m);
  int32_t nsing = 0, nneg = 0;
  smi(c, -98, logdet, nsing, nneg);
  a.sldet(c.j) = logdet;
  copy_block(a, b[2], 1, m);
  if (a.lprint) w6vplt(" GIV LDL ", c.w(b[1]), static_cast<int32_t>(m), a.lunit);
  c.set_srec({9, c.s, b[1], 9, c.si, b[3]});
  factor_records(c, 7001, b);
  for (int32_t i = 1; i <= d; ++i) a.gtrace(q_of(i, i)) = -a.wk(b[2] + pk(i, i) - 1);
  return Next::kTail;
}

}  // namespace varstruct
