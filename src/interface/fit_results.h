// The fit call and its named R result list.
#ifndef LUMEXA_INTERFACE_FIT_RESULTS_H
#define LUMEXA_INTERFACE_FIT_RESULTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/api/lumexa_api.h"
#include "interface/message_routing.h"
#include "interface/r_helpers.h"
#include "interface/result_names.h"

namespace lumexa::rside {

struct Model;
class Known;

// Attaches the "terms" data frame (tname, n) to a coefficient element. Names and counts of
// different lengths add a fatal message and use the shorter length.
void add_terms_attribute(c_error_handler_type& err, SEXP coefficients, const std::vector<std::string>& names,
                         const std::vector<int32_t>& counts);
// Fits the handed-over model and builds the named result list (unprotected; R NULL when the fit
// failed). The engine's messages and the list's own go to `routed`.
SEXP zl_reml(Model& model, Known& known, SEXP data, RoutedMessages& routed);

}  // namespace lumexa::rside

#endif
