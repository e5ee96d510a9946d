/*
 * Checks a prediction request and builds its design rows before the fit, then turns the reduced
 * rows into the model's `predict` record after it. prepare_predictions always clears `table`
 * first. It returns true with no table when there is no request, the classify list is empty, the
 * request form is refused or the workspace is too small. It returns a table marked abandoned when
 * its design rows cannot be built. predict_after_fit reads the same `predict_s` record, including
 * its `absorbed` and `pool_short` flags, which nothing in this file sets, before it scales the
 * variances and calls aipvals.
 */
#include "engine/model/state/fit_context.h"
#include "engine/predict/prediction_driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/prediction_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace predict_arrays {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// Adds a notice rather than an error, so the fit carries on and only the table is dropped.
void not_available(error_handler_type::error_handler& err, const std::string& why) {
  add(err, Msg("Prediction tables are not available in this version of the engine " + why +
                 "; the fit goes on without them")
                 .type(error_handler_type::kNotice));
}

// Request parts the table does not take yet.
std::string unsupported(const predictions::predict& p) {
  // A vector counts as given only when it is allocated and has at least one element.
  auto any = [](const auto& v) { return v.allocated() && v.size() > 0; };
  // The empty string returned below means the request is taken.
  if (any(p.prwts) && !any(p.present)) return "with present weights but no present factors";
  return {};
}

// The warning is followed by a continuation line that points the user at the pworkspace option.
void short_of_room(error_handler_type::error_handler& err, const std::string& what) {
  add(err, Msg(what).type(error_handler_type::kWarning).routine("TVK_WORK"));
  add(err, Msg("Please try increasing the amount available via the pworkspace option")
                 .type(error_handler_type::kContinuation));
}

}  // namespace

bool prepare_predictions(lumexa::FitContext& ctx, const class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                         const work_arrays::work_s& w, double pworkspace, std::shared_ptr<predict_s>& table) {
  // Clearing the table first means every early return leaves the caller with no stale table.
  table.reset();
  if (m.n_prd < 1 || !m.prd.allocated() || m.prd.size() < 1) return true;
  // Only the first predict record, at the array's lower bound, is used.
  const predictions::predict& p = m.prd(m.prd.lbound());
  auto ps = std::make_shared<predict_s>();
  // False comes only from a nonzero prd_struc status or a fatal message already raised.
  if (prd_struc(ctx, *ps, p, t, d, &w) != 0 || ctx.einfo.fatal) return false;
  if (ps->classify.empty()) return true;
  if (ps->abandoned) {  // reported after the fit, as the table would be
    table = std::move(ps);
    return true;
  }
  if (const std::string why = unsupported(p); !why.empty()) {
    not_available(ctx.einfo, why);
    return true;
  }
  // The room is half of pworkspace, truncated; for example, a pworkspace of 1000001 gives 500000
  // words.
  const int64_t room = static_cast<int64_t>(0.5 * pworkspace);
  if (ps->table_words() > room) {  // before any row is built
    short_of_room(ctx.einfo, "Insufficient workspace for prediction");
    return true;
  }
  // When the rows fail, the record is kept but marked abandoned with no rows, so predict_after_fit
  // reports "Prediction aborted" instead of a table.
  if (w6vprd(*ps, t, d, &w) != 0) {
    if (ps->unpredictable) {
      add(ctx.einfo, Msg(" Unable to predict " + ps->unpredictable_name).type(error_handler_type::kWarning));
      add(ctx.einfo, Msg(" Aborting PREDICT statement    1").type(error_handler_type::kContinuation));
    }
    ps->abandoned = true;
    ps->rows.clear();
  }
  // The pool is never smaller than 11*neq+3000; for example, neq 100 with room 2000 gives 4100
  // cells.
  ps->pool_cells = std::max<int64_t>(room, 11 * static_cast<int64_t>(t.neq) + 3000);
  // A link code that is not positive is taken as 1, which aipvals treats as needing no
  // back-transformation.
  ps->link = w.klnk[0] > 0 ? w.klnk[0] : 1;
  table = std::move(ps);
  return true;
}

void predict_after_fit(lumexa::FitContext& ctx, class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                       predict_s* table, double scale) {
  if (m.n_prd < 1 || !m.prd.allocated() || m.prd.size() < 1) return;
  predictions::predict& p = m.prd(m.prd.lbound());
  // npvals is zeroed before any return, so an absent or failed table leaves a record that reports
  // no values.
  p.npvals = 0;
  if (table == nullptr) return;
  if (table->abandoned) {
    add(ctx.einfo, Msg("Prediction aborted").type(error_handler_type::kError).fatal(true).routine("AIPVALS"));
    return;
  }
  if (table->pool_short) {
    short_of_room(ctx.einfo, "Insufficient workspace available when calculating predictions.");
    return;
  }
  // A table whose rows were never reduced yields no record and no message.
  if (!table->absorbed) return;
  // The variances are scaled in place in the table before aipvals reads them.
  for (double& v : table->vb) v *= scale;
  aipvals(*table, p, t, d);
}

}  // namespace predict_arrays
