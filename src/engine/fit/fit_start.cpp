/*
 * Puts the engine's module data and the stores beside it back to their values at load, one reset
 * call each, before a fit runs.
 */
#include "engine/fit/fit_start.h"

#include "engine/fit/glm_families.h"
#include "engine/model/listings.h"
#include "engine/model/module_data.h"
#include "engine/model/random_numbers.h"
#include "engine/setup/polynomial_bases.h"

namespace fit_start {

void reset_module_state() {
  module_data::reset();
  glmmcm::reset();
  bisqucom::reset();
  w6kcrn::reset();
  w6vcrv::reset();
  timecall::reset();
}

}  // namespace fit_start
