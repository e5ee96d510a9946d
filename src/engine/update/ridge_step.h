// Extrapolation of a factor-analytic fit that crawls along a ridge of the likelihood.
#ifndef LUMEXA_ENGINE_UPDATE_RIDGE_STEP_H
#define LUMEXA_ENGINE_UPDATE_RIDGE_STEP_H

#include "engine/update/parameter_update.h"

namespace update {

// After an unrestrained call (`steady`): where the AI matrix takes the likelihood for far more
// curved along the ridge than it is, the Newton steps keep one direction and shrink by a steady
// ratio r, and the fit crawls (a small change of the likelihood a cycle that the convergence
// tests accept while the score is not small). When three steps in a row point the same way and
// shrink by about the same r, the rest of their geometric series, r / (1 - r) times the last
// step, is taken at once. Only loadings and positive variances of a fit with loadings take part;
// a variance keeps at least half its value. Returns true when the parameters were moved. The
// steps compared live in `c.kept`; an unsteady call forgets them. Two steps in one direction that
// shrink by less than the longest crawl ratio set `c.kept.crawling`: their series has far to go
// (or grows, on a saddle), so the fit is not converged however little the likelihood moved.
bool ridge_extrapolation(UpdateContext& c, bool steady);

}  // namespace update

#endif
