// The update of an unstructured matrix whose optimum is singular (order 2: a correlation of +1 or
// -1, or a variance of 0; order q: rank r < q). Taken on the elements, the AI steps only approach
// such a point: each step that would cross it leaves the matrix indefinite and is cut back. Once
// the matrix is that close to singular, its elements are written G = L L', L of order q x r (its
// rotation pinned, engine/update/us_loadings.h), and the Newton step is taken on the loadings with
// the other free parameters, so the matrix is singular and positive semi-definite by its form and
// the step ends on the boundary optimum. The score outside the columns of L says whether the
// optimum is inside after all; then the matrix gets that direction back and the full update takes
// over.
#ifndef LUMEXA_ENGINE_UPDATE_US_RANK_ONE_H
#define LUMEXA_ENGINE_UPDATE_US_RANK_ONE_H

#include <cstdint>

#include "engine/update/parameter_update.h"

namespace update {

// A correlation this close to +-1 takes a matrix to the rank-one update, or a variance of it that
// the last update held where it was although its own step pointed well below; either only once the
// full update has settled (the log-likelihood rose by less than kRankOneSettled in the last cycle):
// on their way to an interior optimum, fits pass close to singular matrices.
constexpr double kRankOneEntry = 1.0 - 1e-3;
constexpr double kRankOneSettled = 1e-3;
// Gain of log-likelihood, predicted from the score and curvature outside the columns of L, past which the
// matrix goes back to the full form; below it the boundary stands.
constexpr double kRankOneReleaseGain = 1e-5;
// Returns to the full form per fit: past these, a matrix on the boundary stays there.
constexpr int32_t kRankOneMaxReleases = 2;
// The hair of tr(L'L) the matrix keeps outside the columns of L: the variance structures
// refuse a matrix that does not invert. The update converges to the optimum with the hair in place,
// which lies O(h) from the boundary optimum, so its log-likelihood and estimates are O(h^2) short
// (some 6e-8 at most at 1e-6 on the test fits, 100 times that at 1e-5). Below 1e-6 the equations'
// scores for a matrix this close to singular lose their digits (their error grows like 1/h^2 in
// G^-1): at 1e-7 the steps of some fits wander by 1e-6 of log-likelihood and never settle. The fit's
// log-likelihood at the end is taken back to the boundary itself along the score in that direction.
constexpr double kHair = 1e-6;
// The AI matrix is not the curvature where the matrix's own scores are far from zero, as they are
// on the boundary: the steps shrink by a steady ratio instead of quadratically. Two steps in the
// same or the opposite direction (|cosine| above kJumpCosine) whose signed ratio r has |r| in
// (0.1, 0.95) give the sum of the series, the step times 1 / (1 - r) (at most kMaxJump); the step
// after a jump is taken as it is.
constexpr double kJumpCosine = 0.99;
constexpr double kMaxJump = 10.0;
// The fit may not stop while a step on the loadings still promises more log-likelihood than this
// (half the step times the gradient); its steps shrink by a steady ratio, so the change the loop
// watches can be small before the end point is.
constexpr double kRankOneGain = 1e-9;

// The symmetric 2 x 2 matrix [[a, off], [off, d]] as lambda u u' + hair w w': its larger and
// smaller eigenvalues and an eigenvector u of the larger, not normalised (w = (-u2, u1) / |u|).
struct Eigen2 {
  double lambda = 0.0;
  double hair = 0.0;
  double u1 = 1.0;
  double u2 = 0.0;
};
Eigen2 eigen2(double a, double off, double d);

// The update of an iteration when some US matrix is held at a lower rank (listed in
// c.kept.rank_one, or joining it now): the joint Newton step on the loadings and the other free parameters, with
// the outputs of w6vupd. False, nothing changed, when no matrix is at rank one or the model has
// features the step does not handle (linked parameters, an EM phase, a frame-moved block): the
// full update then runs.
bool us_rank_one_update(UpdateContext& c);

}  // namespace update

#endif
