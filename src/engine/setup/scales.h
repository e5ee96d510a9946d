// The scales a fit works in, made once at set-up: REML does not depend on the units or origin of a
// covariate, a trait or a distance, so the fit works where its numbers are of one size and every
// result is mapped back to the user's scale after the fit (fit/scales_back.cpp, `map_back`).
#ifndef LUMEXA_ENGINE_SETUP_SCALES_H
#define LUMEXA_ENGINE_SETUP_SCALES_H

#include <cstdint>
#include <vector>

#include "engine/model/iteration/iteration_buffers.h"

namespace scales {

// ---- Covariates -------------------------------------------------------------------------------
// A model term whose design values are a covariate (or a product of covariates) times factor
// indicators works on its columns divided by `scale`, the power of two nearest the spread of its
// design values: numbers of one size in every unit of the covariate (exactly the user's, the
// division being exact), so that pivot tests, floors and restraints read them in the covariate's
// own scale. A fixed term's effects, a random term's effects and the rows and columns of its
// variance matrix carry the scale; nothing else does. The random slopes' frames (`centred`) then
// take the covariate about its mean in units of its spread, where starting values are read.
struct CovariateTerm {
  int32_t entry = 0;         // term-table index
  int32_t position = 0;      // in the equation order of the terms
  int32_t first = 0;         // its equations
  int32_t last = 0;
  double scale = 1.0;        // the fit's column is the user's divided by it
  bool random = false;
};

struct Covariates {
  std::vector<CovariateTerm> terms;
  // Random intercepts and slopes stepped in the frame of the slope's covariate taken about its mean
  // in units of its spread (unstructured: wherever the covariate lies; Cholesky: beyond ten spreads
  // from zero), or with the slope's variance read as its share of a record's variance (an
  // uncorrelated pair): the centre and spread of each such covariate (see lumexa::CentredSlope).
  std::vector<lumexa::CentredSlope> centred;
  // By equation (index e, 0 unused): the divisor of the user's column, 1 for an unscaled one.
  std::vector<double> equation;
  // By variance parameter (index k, 0 unused): user value = value in the fit x parameter[k].
  // A Cholesky off-diagonal factor maps by the ratio of its rows' scales, a variance by its
  // row's scale squared.
  std::vector<double> parameter;

  bool any() const { return !terms.empty(); }
  double of_equation(int64_t e) const {
    return e >= 1 && e < static_cast<int64_t>(equation.size()) ? equation[static_cast<std::size_t>(e)] : 1.0;
  }
  double of_parameter(int64_t k) const {
    return k >= 1 && k < static_cast<int64_t>(parameter.size()) ? parameter[static_cast<std::size_t>(k)] : 1.0;
  }
};
// ---- end of covariates ------------------------------------------------------------------------

struct Scales {
  Covariates covariates;
};

}  // namespace scales

#endif
