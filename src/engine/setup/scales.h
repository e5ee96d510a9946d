// The units a fit works in where they differ from the user's, in one record made once at set-up:
// REML gives the same optimum in any units, but the absorption's pivots, the update's floors and
// tests and the start are read against fixed numbers, so the fit runs where those numbers mean
// what they should and the results are mapped back beside them (fit/scales_back.h). The record
// lives in the fit's work record (`work_s::keep.scales`).
#ifndef LUMEXA_ENGINE_SETUP_SCALES_H
#define LUMEXA_ENGINE_SETUP_SCALES_H

#include <cstdint>
#include <vector>

namespace lumexa {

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

  // Covariates and distances take their members here.
};

}  // namespace lumexa

#endif
