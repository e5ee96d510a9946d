// Trace parts of the G scores of an extended factor-analytic structure whose specific variances
// are exactly zero for some traits. The substitution drops those traits' equations and carries
// their data on the factor equations, so a dropped trait's loadings enter V through the design
// (Z* = Z T(lambda)) rather than through G. With G* the variance of the kept effects and C the
// coefficient matrix, G* Z*' P = C^{u.} W' R^-1, which gives
//   tr(P dV/dlambda(a, f)) / 2 = sum over levels l, equations j of Ci(phi(f, l), j) D(j, u(a, l)),
// D the data products of the trait's kept column on the reduced equations. The other parameters
// are those of G* and are scored as usual once the dropped traits' rows of P are cleared.
#ifndef LUMEXA_ENGINE_UPDATE_SCORES_XFA_H
#define LUMEXA_ENGINE_UPDATE_SCORES_XFA_H

#include <cstdint>
#include <vector>

#include "engine/equations/xfa_zero.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/update/score_contractions.h"

namespace scores {

// Clears the rows and columns of the dropped traits of structure s (model code 15; traits whose
// psi is exactly 0) in the packed d x d matrix P.
void xfa_clear_dropped(lumexa::View1<double> p, int32_t d, const Structures& st, int32_t s,
                       lumexa::View1<const double> gamma);

// Adds -tr(P dV/dlambda) / 2 to the score of every estimated loading of a dropped trait of the
// term at equation offset o (its equations o + 1 ..). 0, or 1 with `fault` set (an inverse
// element that cannot be read).
int32_t xfa_dropped_loadings(const mme::XfaZeroColumns& z, int64_t o, const InverseStore& ci,
                             lumexa::View1<const double> gamma, lumexa::View1<const int32_t> wvcol,
                             lumexa::View1<double> score, int32_t& fault);

// Design rows with the dropped traits' entries carried onto their factors: an entry x at trait a
// of level l becomes x lambda(a, f) at factor f of level l, the row's equations ascending and
// each once. The residual scores read these, so that C^-1 is met only on the kept equations.
struct XfaDesign {
  std::vector<double> x;
  std::vector<int32_t> ix;
  std::vector<int64_t> start;
};
// False when memory runs out.
bool xfa_design_rows(const mme::XfaZeroColumns& z, lumexa::View1<const double> gamma, lumexa::View1<const double> x,
                     lumexa::View1<const int32_t> ix, lumexa::View1<const int64_t> start, XfaDesign& out);

}  // namespace scores

#endif
