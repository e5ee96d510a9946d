#include "engine/predict/prediction_driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/model/error_handler.h"
#include "engine/model/data_record.h"
#include "engine/model/model_record.h"
#include "engine/model/prediction_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"

namespace predict_arrays {

namespace {

using error_handler_type::add;
using error_handler_type::einfo;
using error_handler_type::Msg;

void not_available(const std::string& why) {
  add(einfo, Msg("Prediction tables are not available in this version of the engine " + why +
                 "; the fit goes on without them")
                 .type(error_handler_type::kNotice));
}

int32_t fixed_equations(const class_model::model& m) {
  int64_t nfix = 0;
  if (m.equations.allocated() && m.equations.cols() >= 3)
    for (int64_t t = 1; t <= m.equations.rows(); ++t)
      if (m.equations(t, 3) == 1) nfix += m.equations(t, 2) - m.equations(t, 1) + 1;
  return static_cast<int32_t>(std::max<int64_t>(nfix, 0));
}

// X'X of the fixed equations from the records' design rows.
std::vector<double> fixed_cross_products(const inference::design_rows_view& design, int32_t p) {
  std::vector<double> a(static_cast<std::size_t>(p) * p, 0.0);
  std::vector<std::pair<int32_t, double>> x;
  for (int32_t r = 1; r <= design.records; ++r) {
    const int64_t s = design.start(r);
    if (s < 0) continue;
    x.clear();
    for (int64_t q = design.next(s + 1); q != 0; q = design.next(q)) {
      const int32_t e = design.codes.get(q) - 2;
      if (e >= 0 && e < p) x.emplace_back(e, design.values(q));
    }
    for (const auto& [i, vi] : x)
      for (const auto& [j, vj] : x) a[static_cast<std::size_t>(j) * p + i] += vi * vj;
  }
  return a;
}

// Element (a, b) of the inverse when the store holds it.
bool held(const inference::inverse_view& ci, int32_t a, int32_t b, double& v) {
  if (a < b) std::swap(a, b);
  v = 0.0;
  if (b < 1 || a > ci.n()) return false;
  if (a <= ci.ndense()) {
    v = ci.store->d(a, b);
    return true;
  }
  int64_t lo = 0, hi = 0;
  ci.row(a, lo, hi);
  for (int64_t c = hi; c >= lo; --c) {
    const int32_t col = ci.store->links.col(c);
    if (col == b) {
      v = ci.store->vals(c);
      return true;
    }
    if (col > b) break;
  }
  return false;
}

// Request parts the table does not take yet.
std::string unsupported(const predictions::predict& p) {
  auto any = [](const auto& v) { return v.allocated() && v.size() > 0; };
  if (any(p.present) || any(p.presen2) || any(p.prwts)) return "with present tables";
  if (any(p.associate) || any(p.associat2)) return "with associated factors";
  if (p.parallel) return "with parallel classify factors";
  if (any(p.except) || any(p.only)) return "with except or only lists";
  if (p.design_points.elements.allocated() && p.design_points.elements.size() > 0) return "with design points";
  if (p.direct > 0) return "predicted directly";
  return {};
}

}  // namespace

bool prepare_predictions(const class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                         bool& wanted) {
  wanted = false;
  if (m.n_prd < 1 || !m.prd.allocated() || m.prd.size() < 1) return true;
  predict_s ps;
  if (prd_struc(ps, m.prd(m.prd.lbound()), t, d) != 0 || einfo.fatal) return false;
  wanted = !ps.classify.empty();
  return true;
}

void predict_after_fit(class_model::model& m, const inter_arrays::inter_s& t, const class_data::data& d,
                       double pworkspace, const inference::design_rows_view& design, const inference::inverse_view* cinv,
                       double scale) {
  if (m.n_prd < 1 || !m.prd.allocated() || m.prd.size() < 1) return;
  predictions::predict& p = m.prd(m.prd.lbound());
  p.npvals = 0;
  predict_s ps;
  if (prd_struc(ps, p, t, d) != 0 || einfo.fatal || ps.classify.empty()) return;
  if (const std::string why = unsupported(p); !why.empty()) {
    not_available(why);
    return;
  }
  const int64_t room = static_cast<int64_t>(0.5 * pworkspace);
  auto short_of_room = [] {
    add(einfo, Msg("Insufficient workspace for prediction").type(error_handler_type::kWarning).routine("TVK_WORK"));
    add(einfo, Msg("Please try increasing the amount available via the pworkspace option")
                   .type(error_handler_type::kContinuation));
  };
  if (ps.table_words() > room) {  // before any row is built
    short_of_room();
    return;
  }
  if (w6vprd(ps, t, d) != 0) {
    if (ps.unpredictable) not_available("for the term " + ps.unpredictable_name);
    return;
  }
  // A model of fixed terms with an iid residual keeps no inverse from its final pass (nothing in
  // its iteration needs one); its fixed block is the inverse of X'X.
  const bool fixed_only = m.vparameters.allocated() && m.vparameters.size() - m.nfrstg + 1 == 1 &&
                          fixed_equations(m) + 1 == t.neq &&
                          m.wt_col.trimmed().empty();
  const bool have_inverse = cinv != nullptr && cinv->store != nullptr && cinv->store->count > 0;
  if ((!have_inverse && !fixed_only) || !m.soln.allocated()) {
    not_available("without the inverse of the final pass");
    return;
  }
  const int32_t nfix = have_inverse ? std::min(fixed_equations(m), std::max(cinv->n() - 1, 0)) : fixed_equations(m);
  if (ps.words_needed(nfix) > room) {
    short_of_room();
    return;
  }
  const std::vector<double> xtx = fixed_cross_products(design, nfix);
  const estimability es = null_space(nfix, xtx);
  std::vector<double> ginv;
  if (!have_inverse) ginv = fixed_ginverse(es, xtx);
  auto element = [&](int32_t a, int32_t b, double& v) {
    if (have_inverse) return held(*cinv, a, b, v);
    v = 0.0;
    if (a < 2 || b < 2 || a > nfix + 1 || b > nfix + 1) return false;
    v = ginv[static_cast<std::size_t>(b - 2) * nfix + (a - 2)];
    return true;
  };
  if (w6vpra(ps, es, lumexa::View1<const double>(m.soln.data(), m.soln.rows()), element, scale) != 0) {
    not_available("for terms whose inverse elements the fit does not keep");
    return;
  }
  aipvals(ps, p, t, d);
}

}  // namespace predict_arrays
