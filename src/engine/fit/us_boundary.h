// An unstructured matrix whose correlation ends at +1 or -1, or of order 3 and more with a
// correlation eigenvalue at 0, is singular: its optimum lies on the boundary of the parameter
// space, where the AI steps, held inside positive definiteness, only approach it. The fit claims
// such a point as the optimum only when the update reached it in the matrix's lower-rank form.
#ifndef LUMEXA_ENGINE_FIT_US_BOUNDARY_H
#define LUMEXA_ENGINE_FIT_US_BOUNDARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/iteration/iteration_buffers.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/variance_parameters.h"

namespace us_boundary {

// Correlations this close to +-1 (or beyond) count as on the boundary.
constexpr double kAtBoundary = 1.0 - 1e-4;

// The largest |correlation| of the packed q x q matrix at `first` (1-based) of `values`, NaN when
// an element is not finite; pairs with a variance that is not positive are left out.
double largest_correlation(const double* values, int64_t size, int32_t first, int32_t q);

// After the iterations: every US matrix (not doubled) with a correlation or, of order 3 and more, a
// correlation eigenvalue at the boundary gets a warning naming it. One the update held below its
// full rank (`rank_one`, first parameters) in a fit that converged is at its boundary optimum,
// and the warning says so with the rank; any other leaves the fit marked
// as not converged. Returns whether any matrix at the boundary left the fit not converged. An
// intercept and slope on a covariate far from zero (`centred`) are judged about the covariate's
// mean: in the user's frame they are nearly collinear wherever the optimum is.
// A matrix held at rank r keeps a hair outside the columns of its loadings (the equations need it
// to invert, so no likelihood is taken without it): the fit returns it as evaluated, hair and all,
// with the likelihood, solutions and tables of that point; the report reads where it stands without
// the hair. Such a matrix's earlier warnings that it was held at the boundary of positive
// definiteness are taken back, and its parameters read B. `rank_one` lists the matrices held at
// rank one where the parameters were evaluated.
// The change of the packed matrix at `first` of order q (of the `size` values) that takes its
// hair off: to lambda u u' (order 2) or to its leading eigenpairs at its held rank (order 3 and
// more); empty where the matrix has no such form. An intercept and slope the update moves in the
// frame of their covariate (`centred`) keep their hair in that frame, and lose it there.
std::vector<double> hair_removal(const double* values, int64_t size, int32_t first, int32_t q,
                                 const std::vector<lumexa::CentredSlope>& centred);

// Where taking the hair off would move the likelihood by more than this to second order (and more
// than kHairOrder of its first-order change), the likelihood is steep across the boundary: the
// point is no boundary optimum (a matrix that is near singular only in the frame of a covariate
// about zero), and no boundary optimum is reported.
constexpr double kHairEffect = 1e-6;
constexpr double kHairOrder = 0.01;
bool hair_trusted(const lumexa::UpdateKeep::HairEffect& h);

// The hair of the last likelihood a fit takes at a matrix held at rank one, as a share of the
// update's. A boundary optimum's likelihood rises towards the boundary at first order, so the hair
// costs h times the score outside the columns of L: 2.8e-2 of log-likelihood at the update's hair on
// an intercept and slope in units of 100, where its second-order estimate from the scores and AI
// matrix erred by 4.6e-4 and the BLUPs of the matrix without it were 7e-4 (relative) from those of
// the matrix evaluated. The fit returns the point that passed the tests evaluated once more with a
// hundredth of the hair: within 1e-8 of the boundary, its cost a hundredth. Thinner hairs cost the
// likelihood its digits: 2e-8 at a hundredth, 3e-7 at a thousandth, 2e-6 at a ten-thousandth.
constexpr double kFinalHairShare = 1e-2;

// Thins to that share the hair of each matrix of `values` held at rank one (`rank_one`, first
// parameters) whose hair the update's last likelihood showed to cost little at second order
// (`hair`; every one when `hair` is empty); true when any was thinned.
bool thin_hair(lumexa::View1<double> values, const var_arrays::var_s& v, const std::vector<int32_t>& rank_one,
               const std::vector<lumexa::CentredSlope>& centred,
               const std::vector<lumexa::UpdateKeep::HairEffect>& hair);

// The order of the US matrix whose first parameter is `first` (0: none).
int32_t us_order(const var_arrays::var_s& v, int32_t first);

// Whether every unstructured matrix of `values` is positive semi-definite: a likelihood taken at
// an indefinite one (the structures let a free matrix through) lies outside the parameter space
// and may exceed every likelihood inside it.
bool inside(const var_arrays::var_s& v, const std::vector<double>& values);

// The US matrices (first parameters) the variance structures hold where their halving left them,
// every element B, and the update does not hold at a lower rank (`rank_one`): steps that kept
// leaving positive definiteness stopped them there, and the full update no longer moves them. A
// fit that passes its convergence tests with such a matrix has converged with it frozen, short of
// the optimum on the boundary it was approaching.
std::vector<int32_t> held_by_structures(const var_arrays::var_s& v, const std::vector<int32_t>& rank_one);

// `held_at_end` lists the matrices held by the structures when the fit last passed its convergence
// tests: their warning stands and the fit is not reported as converged.
bool report(error_handler_type::error_handler& err, var_arrays::var_s& v,
            const std::vector<lumexa::CentredSlope>& centred, const std::vector<int32_t>& rank_one,
            const std::vector<int32_t>& held_at_end, const std::vector<lumexa::UpdateKeep::HairEffect>& hair,
            class_model::model& m);

}  // namespace us_boundary

#endif
