/*
 * Reads the term codes and descriptor columns to find, for structure column j, the first product
 * term that pairs j as an unstructured matrix with an identity partner. place finds where that
 * term's equations start and how they are laid out, and copies and gather build on it. gather
 * divides the solutions by the square root of scale but copies the inverse's lower triangle
 * unscaled. partner_order and residual read the codes alone.
 */
#include "engine/fit/em_copies.h"

#include <algorithm>
#include <cmath>

#include "engine/setup/codes.h"

namespace reml_iteration {

bool TermEmCopies::place(int64_t j, Place& p) const {
  if (j < 1 || j > struc_.cols() || struc_.rows() < struc_entry::kDoubled || structure(struc_, j).model() != model_code::kUs)
    return false;
  int64_t offset = 0;
  const int64_t nterms = std::min(sizes_.size(), codes_.size());
  for (int64_t k = 1; k <= nterms; ++k) {
    const int64_t first = offset;
    offset += sizes_(k);
    const int32_t code = codes_(k);
    if (code < 20000) continue;
    const int32_t f0 = code % 10000;
    if (f0 != j && f0 + 1 != j) continue;
    const int32_t partner = f0 == j ? f0 + 1 : f0;
    if (partner < 1 || partner > struc_.cols() || structure(struc_, partner).model() != model_code::kIdentity)
      return false;
    int64_t n = sizes_(k);
    // Later terms of the same group (negative codes) extend the block: sizes 4 and 2, with the
    // second coded negative, give n = 6, which must equal t * q for the place to hold.
    for (int64_t u = k + 1; u <= nterms && codes_(u) < 0; ++u) n += sizes_(u);
    p.first = first;
    p.t = structure(struc_, j).order() / structure(struc_, j).doubling();
    p.q = structure(struc_, partner).order();
    p.outer = f0 == j;
    return p.t >= 1 && p.q >= 1 && static_cast<int64_t>(p.t) * p.q == n && first + 1 + n <= soln_.size() &&
           first + 1 + n <= ci_.n();
  }
  return false;
}

int32_t TermEmCopies::partner_order(int64_t j) const {
  if (j < 1 || j > struc_.cols()) return 0;
  const int64_t nterms = std::min(sizes_.size(), codes_.size());
  // Without a product term starting at j, the partner defaults to j - 1, and a term starting at j
  // - 1 stops the search with that default.
  int64_t partner = j - 1;
  for (int64_t k = 1; k <= nterms; ++k) {
    const int32_t code = codes_(k);
    if (code < 20000) continue;
    const int32_t f0 = code % 10000;
    if (f0 == j) {
      partner = j + 1;
      break;
    }
    if (f0 == j - 1) break;
  }
  return partner >= 1 && partner <= struc_.cols() ? structure(struc_, partner).order() : 0;
}

bool TermEmCopies::residual(int64_t j) const {
  if (j < 2 || j > struc_.cols() || struc_.rows() < struc_entry::kModel || structure(struc_, j).model() != model_code::kUs ||
      structure(struc_, j - 1).model() != model_code::kIdentity)
    return false;
  const int64_t nterms = std::min(sizes_.size(), codes_.size());
  for (int64_t k = 1; k <= nterms; ++k) {
    const int32_t code = codes_(k);
    // Codes above 10000 are products; a j inside any product's factors f0 .. f0 + nf - 1 belongs
    // to a G term and is not a residual.
    if (code <= 10000) continue;
    const int32_t f0 = code % 10000, nf = code / 10000;
    if (j >= f0 && j < f0 + nf) return false;
  }
  return true;
}

int32_t TermEmCopies::copies(int64_t j) const {
  Place p;
  return scale_ > 0.0 && ci_.usable() && place(j, p) ? p.q : 0;
}

bool TermEmCopies::gather(int64_t j, int32_t c, double* x, double* pev) const {
  Place p;
  if (!(scale_ > 0.0) || !place(j, p) || c < 1 || c > p.q) return false;
  auto eq = [&](int32_t a) {
    // Equation of trait a in copy c: with t = 2, q = 3 and c = 2, the outer layout gives first + 3
    // and first + 6, the other layout first + 4 and first + 5.
    return static_cast<int32_t>(p.first + 1 + (p.outer ? static_cast<int64_t>(a - 1) * p.q + c
                                                        : static_cast<int64_t>(c - 1) * p.t + a));
  };
  const double root = std::sqrt(scale_);
  int32_t fault = 0;
  for (int32_t a = 1; a <= p.t; ++a) {
    x[a - 1] = soln_(eq(a)) / root;
    for (int32_t b = 1; b <= a; ++b) pev[a * (a - 1) / 2 + b - 1] = ci_.element(eq(a), eq(b), fault);
  }
  return fault == 0;
}

}  // namespace reml_iteration
