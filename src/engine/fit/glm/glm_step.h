// The working-variate step of a GLM fit (`aiglmm`): before each AI-REML iteration every response
// value of the design is replaced by its working variate and every record weight by its iterative
// weight, formed from the current solutions (from starting values on the first GLM iteration).
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_STEP_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_STEP_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/model/iteration/iteration_args.h"

namespace glm {

// Checks the family and link codes of the fit before the first iteration; false (with a fatal
// message) for a name the code tables do not hold or a form this engine cannot fit.
bool check_codes(iteration_seam::iteration_args& a);

// What the step keeps from one GLM iteration of a fit for the next; one per fit.
struct StepState {
  double eta0 = 0.0;          // starting linear predictor
  std::vector<double> thresholds0;  // starting linear predictors of an ordinal fit's thresholds
                                    // (of the traits of a fit of several traits)
  std::vector<double> trait_phi;    // shapes of a fit's traits
  std::vector<int> trait_counts;    // its binomial traits given as counts
  std::vector<int32_t> trait_family;  // family and normalised link of each trait
  std::vector<int32_t> trait_link;
  double od = 1.0;            // overdispersion factor
  double phi = 1.0;           // shape
  bool counts = false;        // binomial data given as counts
  std::vector<double> eta;    // linear predictors of the last pass, to see how far the next moves
  double dev = 0.0;           // its deviance
  // The largest move of the last pass from the one before, over the linear predictors (each
  // relative to 1 + |eta|) and the deviance (relative to 1 + |deviance|); infinite after the first.
  double change = HUGE_VAL;
};

// One pass over the records with GLM iteration number `it`. Returns 1 when the fit must stop
// (predictors still out of bounds after the tenth GLM iteration); invalid data end with a fatal
// message in the bundle's context and a return of 0.
int32_t aiglmm(iteration_seam::iteration_args& a, int32_t it, bool debug, StepState& st);

// Adds the offset column to the linear predictors of a fit (records with a missing predictor
// stay missing), so that they are the predictors the family's mean is taken at, as glm gives them;
// a fit outside the GLM step took the offset off its response, so its predictors lack it too.
void predictors_with_offset(const iteration_seam::iteration_args& a, lumexa::OwnedArray1<double>& eta, double mvi);

// A GLM cycle counts as converged only when its pass moved less than this.
constexpr double kSettled = 1e-8;

}  // namespace glm

#endif
