// The "predictions" element of a fit's result list: the table ("pvals" with its "heading"), the
// average SEDs and, on request, the variance matrix and the SEDs.
#ifndef LUMEXA_INTERFACE_PREDICTION_RESULTS_H
#define LUMEXA_INTERFACE_PREDICTION_RESULTS_H

#include <string>

#include "engine/api/lumexa_api.h"
#include "interface/r_helpers.h"

namespace lumexa::rside {

class Predictions;

// Name of a classify column: "(Intercept)" gives Intercept, a call such as at(Site, 1) its first
// argument, anything else itself.
std::string classify_column_name(const std::string& term);

// The element (unprotected), or R NULL when the engine formed no table. `terms` is the data
// frame's "model.terms" attribute.
SEXP prediction_element(const RESULTS& r, const Predictions& request, SEXP terms);

}  // namespace lumexa::rside

#endif
