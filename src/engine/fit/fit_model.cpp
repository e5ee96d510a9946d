/*
 * Runs a fit through a replaceable driver pointer that starts as `varoka`; `set_driver` swaps it,
 * and a null request falls back to `varoka`.
 */
#include "engine/fit/fit_model.h"

#include "engine/fit/fit_driver.h"

namespace {

fit_model_seam::driver current_driver = fit_driver::varoka;

}  // namespace

void fit_model(error_handler_type::error_handler& record, reml_struct::reml_s& rs) {
  error_handler_type::reset(record, true);
  current_driver(record, rs);
}

namespace fit_model_seam {

driver set_driver(driver d) {
  const driver previous = current_driver;
  current_driver = d != nullptr ? d : fit_driver::varoka;
  return previous;
}

}  // namespace fit_model_seam
