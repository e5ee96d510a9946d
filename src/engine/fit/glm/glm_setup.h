// The GLM set-up report and starting values of a trait value (`initql`) and its older form
// (`initgl`), run on the first GLM iteration.
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_SETUP_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_SETUP_H

#include <cstdint>
#include <string>

#include "engine/model/messages/error_handler.h"

namespace glm {

struct InitqlArgs {
  int32_t family = 1;
  int32_t link = 1;          // in/out: the link the family supports
  int32_t weight_col = 0;    // data column of the weights, 0 for none
  int32_t hglm_terms = 0;
  int32_t hglm_dist = 1;
  int32_t hglm_link = 1;     // in/out
  double start_mean = 0.0;
  double weight_mean = 1.0;
  double eta0 = 0.0;         // out: starting linear predictor
  int32_t trait = 1;
  double overdispersion = 1.0;  // in/out
  double phi = 0.0;             // in/out
  int32_t quad_points = 0;
  bool counts = false;          // out: binomial data taken as counts
  bool exact = false;
  std::string family_text;      // out: family and link, blank-padded to 52
  std::string variance_text;    // out: the variance function, likewise
};

// Both report to `err`.
void initql(error_handler_type::error_handler& err, InitqlArgs& a);
void initgl(error_handler_type::error_handler& err, InitqlArgs& a);

}  // namespace glm

#endif
