#include "engine/fit/fit_model.h"

namespace {

// Until fit control lands, a fit ends at once with a fatal message, so the caller never reads an
// unfilled result.
void driver_not_available(error_handler_type::error_handler& record, reml_struct::reml_s&) {
  using namespace error_handler_type;
  reset(einfo, true);
  add(einfo, Msg("Model fitting is not available in this version of the engine").type(kFatal).routine("FIT_MODEL"));
  copy(einfo, record);
}

fit_model_seam::driver current_driver = driver_not_available;

}  // namespace

void fit_model(error_handler_type::error_handler& record, reml_struct::reml_s& rs) {
  error_handler_type::reset(record, true);
  current_driver(record, rs);
}

namespace fit_model_seam {

driver set_driver(driver d) {
  const driver previous = current_driver;
  current_driver = d != nullptr ? d : driver_not_available;
  return previous;
}

}  // namespace fit_model_seam
