// Kenward-Roger derivatives by refitting (`kenwrd` 1): the model's equations are formed and
// absorbed again twice per variance parameter, that parameter multiplied by 1.0001 and by 0.9999
// (an intercept-and-slope block's elements in the frame of kr_frame.h), and once at the fit's own
// values; each pass leaves its absorbed fixed-effect block, which is
// turned into the inverse of the fixed-effect information at those values. The central
// differences of those inverses are the derivatives that the algebraic method forms as Phi P Phi.
//
// The refits overwrite what the last iteration left (solutions, the coefficient store, the
// term-pair table, the control vector); a snapshot taken before them is put back afterwards, so
// the fit's results do not depend on the denominator-df method. So are the fit's messages: a
// refit that comes near a boundary says so of a matrix the fit never held there.
#ifndef LUMEXA_ENGINE_INFERENCE_KR_REFITS_H
#define LUMEXA_ENGINE_INFERENCE_KR_REFITS_H

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/inference/kr_frame.h"
#include "engine/model/arrays/owned_array.h"

namespace iteration_seam {
struct iteration_args;
}

namespace inference {

struct wald_area;

// The relative perturbation of a refitted parameter, each way: 1.0001 - 1 as stored.
constexpr double kRefitDelta = 1.0001 - 1.0;
// The same in a model with a block stepped in its frame: the equations on the far covariate carry
// rounding some c^2 times that of the centred ones, which the differences divide by the step; ten
// times the step leaves the two-sided difference off by some 1e-6 of the df, not 1e-5.
constexpr double kFrameRefitDelta = 1.001 - 1.0;

// Runs one pass of the fit's iteration with its argument list. False when the fit has to stop (a
// fatal message is on einfo).
using refit_pass = std::function<bool(iteration_seam::iteration_args&)>;

// The absorbed dense block (packed, order n: the factor the absorption leaves, pivots on the
// diagonal, the rows' couplings below it, rows of singular equations zero) turned in place into
// the inverse of the information of equations 2..n, row by row by bordering. Row and column 1
// take no part and are cleared. A row whose diagonal in `phi` (the fit's inverse block) is below
// 1e-25 in magnitude is aliased: its row and column become 0.
void kr_bordered_inverse(lumexa::View1<double> block, lumexa::View1<const double> phi, int32_t n);

// The refitted inverse blocks of the candidates first .. first + c - 1, each of a reals: block j
// (at (j - 1) a, j = 1 .. c) with the candidate stepped up, block c + 1 the unperturbed pass, block
// c + 1 + j with the candidate stepped down. A candidate that is not refitted (a fixed or boundary
// parameter, or one of value 0) gets `excluded` in the first word of both its blocks; the scale
// candidate `scale_index` (1 .. c, else none) is not refitted either: its blocks are the
// unperturbed one. The passes start from the values the fit's last pass used, and `steps`
// receives each candidate's step (0 when not refitted), `frames` the blocks whose candidates were
// stepped in their frame (their steps and derivatives are those of the frame's elements). Returns
// false when the blocks cannot be
// had, a pass among them ending on an iteration fault (the fit's records are put back in any
// case).
bool kr_refit_blocks(iteration_seam::iteration_args& a, const wald_area& in, int32_t first, int32_t c,
                     int32_t scale_index, double excluded, std::vector<double>& blocks, std::vector<double>& steps,
                     std::vector<kr_frame>& frames);

}  // namespace inference

#endif
