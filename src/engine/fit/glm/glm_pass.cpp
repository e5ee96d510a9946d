/*
 * Helpers shared by the GLM working-variate passes: binding the design store onto the workspace
 * and reading each record's response position and x'b from it, turning a trait value's response
 * column into its observation, and the offsets, column means and message texts the passes use.
 * end_pass is the last call of a pass. It reports bound hits from the context counters and stops
 * on invalid data. Otherwise it scales the deviance and records in the StepState how far the
 * predictors and deviance moved, so the next pass compares against this one.
 */
#include "engine/fit/glm/glm_pass.h"

#include <algorithm>
#include <cmath>

#include "engine/fit/glm/glm_families.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/column_codings.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace glm {

using error_handler_type::add;
using error_handler_type::Msg;

bool DesignStore::bind(work_arrays::work_s& w) {
  // Both checks here and below return before any member is assigned, so a failed bind leaves the
  // store as it was.
  if (!w.wspace.allocated() || w.kyxz < 0 || w.lyxz < 0 || w.kyxz + static_cast<int64_t>(w.lyxz) > w.wspace.size())
    return false;
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  // The equation codes need lyxz integers after kdcopy and the row starts need nrow_yxz integers
  // after key, all inside the lower integer view.
  if (w.kdcopy + static_cast<int64_t>(w.lyxz) > lower.size() || w.key + w.nrow_yxz > lower.size()) return false;
  values = w.wspace.data() + w.kyxz;
  codes = lower.shifted(w.kdcopy);
  starts = lower.shifted(w.key);
  entries = w.lyxz;
  records = w.nrow_yxz;
  return true;
}

int64_t DesignStore::start(int32_t r) const {
  // Record numbers are 1-based; a stored start that is negative or past the last entry also gives
  // -1, so callers test for -1 instead of reading outside the store.
  if (r < 1 || r > records) return -1;
  const int64_t s = starts.get(r);
  return s >= 0 && s + 1 <= entries ? s : -1;
}

double DesignStore::xb(int64_t s, const double* soln, int32_t neq) const {
  double sum = 0.0;
  // The response's code opens the record; later entries belong to it while codes keep rising. With
  // codes 1, 4, 9, 2 the entries coded 4 and 9 are summed and 2 starts the next record. Codes
  // above neq still advance prev but add nothing.
  int32_t prev = codes.get(s + 1);
  for (int64_t p = s + 2; p <= entries; ++p) {
    const int32_t c = codes.get(p);
    if (c <= prev) break;
    prev = c;
    if (c <= neq) sum += values[p - 1] * soln[c - 1];
  }
  return sum;
}

double CategoryCoding::code(double y, double mvi) const {
  // A missing value passes through unchanged for every kind, before the switch.
  if (y == mvi) return y;
  switch (kind) {
    case Kind::read:
      return y;
    case Kind::at:
      // Near 1 when the value is the level: the level's records keep their exact share.
      y = y + 1.0 - level;
      // With level 3, y = 3 gives 1 and y = 2 gives 0; only a match within 1e-8 keeps its value.
      return std::fabs(y - 1.0) > 1.0e-8 ? 0.0 : y;
    case Kind::grouped:
      return ::groupfac(y, groups, static_cast<int32_t>(groups.size())) == k ? 1.0 : 0.0;
    case Kind::shared:
      return y == static_cast<double>(k) ? 1.0 : 0.0;
  }
  return y;
}

CategoryCoding category_coding(iteration_seam::iteration_args& a, int32_t k, bool shared) {
  CategoryCoding c;
  c.k = k;
  const inter_arrays::inter_s& t = a.inter;
  const work_arrays::work_s& w = a.work;
  // Each lookup is range-checked; an index outside kplusf or the term table gives kind 0, which
  // reads the column as is unless `shared`.
  const int32_t f = w.kplusf.allocated() && k >= 1 && k <= w.kplusf.ubound() ? w.kplusf(k) : 0;
  const bool entry = f >= 1 && t.inter.allocated() && f <= t.inter.cols();
  const int32_t kind = entry ? inter_arrays::term(t, f).kind() : 0;
  if (kind == factor_kind::kAt) {
    c.kind = CategoryCoding::Kind::at;
    c.level = inter_arrays::term(t, f).level();
  } else if (kind == factor_kind::kGpf) {
    c.kind = CategoryCoding::Kind::grouped;
    const int64_t off = inter_arrays::term(t, f).start();
    const int32_t n = inter_arrays::term(t, f).count();
    // A span leaving the workspace leaves `groups` empty while the kind is still grouped.
    if (off >= 0 && n >= 1 && off + n <= a.work.wspace.size())
      c.groups = lumexa::View1<const double>(a.work.wspace.data() + off, n);
  } else if (shared) {
    c.kind = CategoryCoding::Kind::shared;
  }
  return c;
}

double row_offset(const class_data::data& d, int32_t ocol, int32_t row) {
  return ocol > 0 ? class_data::element(d, row, ocol) : d.mvi;
}

double column_mean(const class_data::data& d, int32_t col, bool* any) {
  double sum = 0.0;
  int64_t n = 0;
  for (int32_t i = 1; i <= d.nrow; ++i) {
    const double v = class_data::element(d, i, col);
    if (v == d.mvi) continue;
    sum += v;
    ++n;
  }
  if (any != nullptr) *any = n > 0;
  // All values missing, or no rows, gives 0 with `any` false.
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

std::string fixed3(double v) {
  const std::string t = lumexa::fortran::edit_f(v, 40, 3);
  const auto b = t.find_first_not_of(' ');
  // A result that is all blanks is returned unchanged.
  return b == std::string::npos ? t : t.substr(b);
}

void step_fatal(error_handler_type::error_handler& err, const std::string& text) {
  add(err, Msg(text).type(error_handler_type::kError).fatal(true).routine("AIGLMM"));
}

bool weights_fit(const iteration_seam::iteration_args& a, int64_t words) {
  return a.known.locwts >= 1 && a.known.ainv.allocated() &&
         static_cast<int64_t>(a.known.locwts) + words - 1 <= a.known.ainv.ubound();
}

int32_t end_pass(lumexa::FitContext& ctx, class_model::model& m, int32_t it, int32_t invalid, bool debug,
                 std::vector<double>&& etas, StepState& tab) {
  if (debug) {
    auto& out = lumexa::diagnostic_output();
    out << " GLM iteration " << it << " deviance " << -2.0 * m.deviance << '\n';
  }
  error_handler_type::error_handler& err = ctx.einfo;
  const lumexa::FitContext::Glmmcm& g = ctx.glmmcm;
  // Each average divides by max(count, 1), so a side with no hits prints 0 instead of dividing by
  // zero.
  if (g.nmin + g.nmax >= 1) {
    const std::string line = " Warning: GLM Bounds" + lumexa::fortran::edit_i(it, 4) +
                             lumexa::fortran::edit_i(g.nmin, 6) +
                             lumexa::fortran::edit_f(g.smin / std::max(g.nmin, 1), 12, 2) +
                             lumexa::fortran::edit_i(g.nmax, 6) +
                             lumexa::fortran::edit_f(g.smax / std::max(g.nmax, 1), 12, 2);
    add(err, Msg(line).type(error_handler_type::kWarning));
    if (it > 10) {
      add(err, Msg("Aborting GLM fit because predicted values are out of bounds").type(error_handler_type::kWarning));
      add(err, Msg("Try a more reasonable link function").type(error_handler_type::kContinuation));
      // Past iteration 10 a bound hit ends the fit here, before the invalid check, with the
      // deviance unscaled and `tab` not updated.
      return 1;
    }
  }
  if (invalid > 0) {
    step_fatal(err, std::to_string(invalid) + " INVALID data values for GLMM");
    add(err, Msg("NB. Express binomial data as proportions.").type(error_handler_type::kContinuation));
    // Invalid data returns 0 after the fatal message and also leaves `tab` as the previous pass
    // left it.
    return 0;
  }
  m.deviance *= -2.0;
  // The REML test sees only the working model's likelihood, which can be steady while the working
  // variates still drift: the loop also asks that neither they nor the deviance move any more.
  double moved = it == 1 || tab.eta.size() != etas.size() ? HUGE_VAL : 0.0;
  auto note = [&moved](double now, double before) {
    // The change is scaled by the current value. For example, now 2.0 and before 1.5 give 0.5 / 3
    // ≈ 0.167.
    const double step = std::fabs(now - before) / (1.0 + std::fabs(now));
    if (!(step <= moved)) moved = step;  // a NaN counts as moving
  };
  // Once `moved` is HUGE_VAL or NaN the test `moved < HUGE_VAL` fails and the scan stops early.
  for (std::size_t i = 0; i < etas.size() && moved < HUGE_VAL; ++i) note(etas[i], tab.eta[i]);
  if (moved < HUGE_VAL) note(m.deviance, tab.dev);
  tab.change = moved;
  // These predictors and the scaled deviance become the baseline for the next pass.
  tab.eta = std::move(etas);
  tab.dev = m.deviance;
  return 0;
}

}  // namespace glm
