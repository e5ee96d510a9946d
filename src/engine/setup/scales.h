// The units a fit works in where they differ from the user's, in one record made once at set-up:
// REML gives the same optimum in any units, but the absorption's pivots, the update's floors and
// tests and the start are read against fixed numbers, so the fit runs where those numbers mean
// what they should (each trait in its own spread, each metric layout in its own spacing) and the
// results are mapped back beside them (fit/scales_back.h). The record lives in the fit's work
// record (`work_s::keep.scales`).
#ifndef LUMEXA_ENGINE_SETUP_SCALES_H
#define LUMEXA_ENGINE_SETUP_SCALES_H

#include <cstdint>
#include <vector>

namespace lumexa {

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
  // By variance parameter (index k, entry 0 unused): the factor c_s c_t that takes the fit's value
  // of an element (s, t) of a matrix across the traits to the user's; 1 for every other parameter.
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

  // Covariates take their members here.
};

}  // namespace lumexa

#endif
