// Unstructured (US) covariance matrices: one free parameter per element of the packed d x d
// matrix M. The structure record holds M and M^-1; the record of element k is the symmetric unit
// matrix of k with M^-1 for its inverse part. A matrix that does not invert as positive definite
// is inflated (first iteration) or moved back towards the previous iterate (later ones).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/model/core_messages.h"
#include "engine/model/generalised_inversion.h"
#include "engine/model/listings.h"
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

int32_t scale_type(const VvsfArgs& a) { return (a.ntrait == 1 && a.nrcount <= 1) ? 2 : 1; }

inline int64_t pk(int64_t i, int64_t j) {  // i >= j, 1-based
  return i * (i - 1) / 2 + j;
}

Next fault_us(StructCtx& c) {
  c.fault(kFaultStructure + c.code);
  return Next::kReturn;
}

void list_column(const StructCtx& c) {
  std::printf(" STRUC %6d", c.j);
  for (int32_t k = 1; k <= se::kLength; ++k) std::printf(" %d", c.entry(k));
  std::printf("\n");
}

// Zeroes and fixes row and column i of the packed parameters from q0.
void fix_row(VvsfArgs& a, int32_t q0, int32_t d, int32_t i) {
  for (int32_t k = 1; k <= d; ++k) {
    const int32_t q = q0 + static_cast<int32_t>(k >= i ? pk(k, i) : pk(i, k)) - 1;
    a.gamma(q) = 0.0;
    a.gcon(q) = kConFixed;
  }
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
  if (c.entry(se::kNParam) != m || c.p < 1) {
    if (a.lprint) list_column(c);
    return fault_us(c);
  }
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

  // Scratch: the packed copy at the bottom of wk, then the inversion's work row.
  if (!c.bottom_scratch(m + 2 * d)) return Next::kReturn;
  std::vector<int32_t> list(static_cast<std::size_t>(d));
  const int64_t A = c.take(m);
  if (A == 0) return Next::kReturn;
  double logdet = 0.0;
  int32_t halvings = 0, inflations = 0;
  for (;;) {
    for (int64_t k = 1; k <= m; ++k) {
      a.wk(k) = a.gamma(q_of(k));
      a.wk(A + k - 1) = a.wk(k);
    }
    if (a.lprint) w6vplt(" USpre", c.w(A), static_cast<int32_t>(m), a.lunit);
    int32_t nsing = 0, nneg = 0;
    logdet = 0.0;
    w6vsmige1(a.wk.data(), 0, static_cast<int32_t>(m), logdet, list.data(), nsing, d, nneg);
    if (nsing + nneg == 0) break;
    const int32_t con1 = a.gcon(p);
    if (a.kiter == 1) {
      w6verror("US matrix is not positive definite! Modified", 2);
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
    if (a.lprint) std::printf(" SMIGE %6d %6d %6d\n", c.j, nsing, nneg);
    if (++halvings >= kMaxHalvings) return fault_us(c);
    for (int64_t k = 1; k <= m; ++k) {
      const int32_t q = q_of(k);
      const double prev = q <= a.gammax.size() ? a.gammax(q) : a.gamma(q);
      a.gamma(q) = 0.5 * (a.gamma(q) + prev);
    }
    if (a.lprint) w6vplt(" USpst", c.w(A), static_cast<int32_t>(m), a.lunit);
    if (c.entry(se::kState) >= 3)
      for (int64_t k = 1; k <= m; ++k) a.gcon(q_of(k)) = kConBoundary;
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
  return Next::kTail;
}

}  // namespace varstruct
