// The prediction table's calls from the fit: the request checked and its design rows built before
// the iterations (`w`: the design set-up's tabulated points and bases), the rows reduced on the final pass (absorb_rows), and the table reported after
// the Wald table.
#ifndef LUMEXA_ENGINE_PREDICT_PREDICTION_DRIVER_H
#define LUMEXA_ENGINE_PREDICT_PREDICTION_DRIVER_H

#include <memory>

namespace lumexa {
struct FitContext;
}
namespace class_model {
struct model;
}
namespace inter_arrays {
struct inter_s;
}
namespace class_data {
struct data;
}
namespace work_arrays {
struct work_s;
}

namespace predict_arrays {

struct predict_s;

// False after a fatal message (a classify name the model does not hold). `table` receives the
// work record with one design row per cell when a table is asked for and can be formed; a request
// the engine does not take yet gets a notice, a prediction workspace (half of `pworkspace`, in
// words) too small for the table a warning, and the fit goes on without the table either way.
bool prepare_predictions(lumexa::FitContext& ctx, const class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                         const work_arrays::work_s& w, double pworkspace, std::shared_ptr<predict_s>& table);

// Fills the model's `predict` record from the rows the final pass reduced; `scale` multiplies the
// (co)variances. Rows that ran out of cells on the final pass give the workspace warning and no
// table; the fit's other results stay.
void predict_after_fit(lumexa::FitContext& ctx, class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                       predict_s* table, double scale);

}  // namespace predict_arrays

#endif
