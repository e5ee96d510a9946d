// The units a fit works in where they differ from the user's, in one record made once at set-up:
// REML gives the same optimum in any units, but the absorption's pivots, the update's floors and
// tests and the start are read against fixed numbers, so the fit runs where those numbers mean
// what they should (each covariate column, trait and metric layout in its own size) and the
// results are mapped back beside them (fit/scales_back.h). The record lives in the fit's work
// record (`work_s::keep.scales`).
#ifndef LUMEXA_ENGINE_SETUP_SCALES_H
#define LUMEXA_ENGINE_SETUP_SCALES_H

#include <cstdint>
#include <vector>

#include "engine/model/iteration/iteration_buffers.h"

namespace lumexa {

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
  // By variance parameter (index k, 0 unused): user value = value in the fit x parameter[k],
  // each family's parameters by their own rule (setup/structure_units.h): a variance by its row's
  // scale squared, a Cholesky off-diagonal factor by the ratio of its rows' scales.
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

// A parameter of a metric structure whose value depends on the unit of distance.
struct DistanceParameter {
  int32_t k = 0;  // its position in the parameter vector
  // 0: a length (range, Matern phi), internal = user / h; p = 1 or 2: a correlation at distance 1
  // of rho^(d^p) (exponential, Gaussian), internal = user^(h^p).
  int32_t power = 0;
};

// The layout of one metric structure, its coordinates divided by h, the median spacing of its
// points to their nearest neighbours (within the blocks of a layout in blocks).
struct DistanceScale {
  int32_t structure = 0;  // descriptor column
  double h = 1.0;
  std::vector<DistanceParameter> parameters;
};

struct Scales {
  // Traits. The fit works on trait t's responses divided by traits[t - 1] (a power of two near
  // their spread, so that the division and the way back are exact); empty when no trait is scaled.
  std::vector<double> traits;
  // By equation (index e, entry 0 unused): the trait whose units its solution carries, 0 none.
  std::vector<int32_t> equation_trait;
  // By variance parameter (index k, entry 0 unused): the factor that takes the fit's value of a
  // parameter of a matrix across the traits to the user's (c_s c_t for an element (s, t) of us(),
  // the other families' by setup/structure_units.h); 1 for every other parameter.
  std::vector<double> parameter;
  // The results have been put back on the user's scale.
  bool mapped = false;

  bool traits_scaled() const { return !traits.empty(); }
  // The user's units of equation e's solution against the fit's, 1 when e carries no trait.
  double of_equation(int64_t e) const {
    return e >= 1 && e < static_cast<int64_t>(equation_trait.size()) && equation_trait[e] > 0
               ? traits[equation_trait[e] - 1]
               : 1.0;
  }
  double of_parameter(int64_t k) const {
    return k >= 1 && k < static_cast<int64_t>(parameter.size()) ? parameter[k] : 1.0;
  }

  // Distances: each metric layout and the parameters read in its spacing.
  std::vector<DistanceScale> distances;

  // Covariates: the scaled columns and the random slopes' frames.
  Covariates covariates;
};

}  // namespace lumexa

#endif
