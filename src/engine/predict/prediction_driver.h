// The prediction table's two calls from the fit: the request checked before the iterations, and
// the table formed after the Wald table from the final pass's solutions and inverse.
#ifndef LUMEXA_ENGINE_PREDICT_PREDICTION_DRIVER_H
#define LUMEXA_ENGINE_PREDICT_PREDICTION_DRIVER_H

#include "engine/inference/fit_views.h"

namespace class_model {
struct model;
}
namespace inter_arrays {
struct inter_s;
}
namespace class_data {
struct data;
}

namespace predict_arrays {

// False after a fatal message (a classify name the model does not hold). `wanted`: a table is
// asked for (the fit then runs one more cycle after convergence, so the table is formed at the
// reported variance parameters).
bool prepare_predictions(const class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                         bool& wanted);

// Fills the model's `predict` record. A prediction workspace (half of `pworkspace`, in words)
// too small for the table gives a warning and no table; the fit's other results stay.
void predict_after_fit(class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                       double pworkspace, const inference::design_rows_view& design, const inference::inverse_view* cinv,
                       double scale);

}  // namespace predict_arrays

#endif
