/*
 * Builds the record working variables and cross products of one multivariate section, one unit of
 * d trait records at a time. For each unit it computes every trait's residual and fills rows 1..d
 * of the shared record list with the present traits' working variables. It may copy those rows to
 * the kept store. Then, for each present trait, it forms that row of R_u^-1 applied to the unit's
 * rows, adds its product with the trait's row to the packed cross table, and passes the weighted
 * design row to the xdw lists. The record list is reused: its heads are cleared at the start of
 * each unit.
 */
#include "engine/ai/multivariate_working_variables.h"

#include <vector>

#include "engine/ai/g_working_variables.h"
#include "engine/ai/kept_working_variables.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/model/messages/core_messages.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"

namespace working_variables {

using tylinklist::linklist_store;

int32_t multivariate_section(MvSectionArgs& a) {
  const trait_patterns::Patterns* pt = a.patterns;
  // All extents the loops rely on are checked up front: records first..first+units*d-1, the packed
  // cross table of nwv(nwv+1)/2 entries, and, when there are parameters, nparam d-by-d derivative
  // blocks from deriv_start(section).
  if (pt == nullptr || pt->d < 1 || a.nwv < 1 || a.ref < 1 || a.ref > a.nwv || a.section_col < 1 ||
      a.section_col > a.nwv || a.cnv == nullptr || a.records == nullptr || a.u.size() < a.nwv || a.first < 1 ||
      a.unit0 + a.units > pt->unit.size() || a.first + a.units * pt->d - 1 > a.start.size() ||
      a.first + a.units * pt->d - 1 > a.residuals.size() || a.gamma_ps == 0.0 ||
      static_cast<int64_t>(a.nwv) * (a.nwv + 1) / 2 > a.cross.size() ||
      (a.nparam > 0 && (a.first_param < 1 || a.first_param + a.nparam - 1 > a.wvcol.size() || a.section < 1 ||
                        a.section > pt->deriv_start.size() ||
                        pt->deriv_start(a.section) + static_cast<int64_t>(a.nparam) * pt->d * pt->d > pt->deriv.size())))
    return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  const int32_t d = pt->d;
  linklist_store& rec = *a.records;
  // Cells wanted per unit: d row heads plus room for each trait's working-variable and parameter
  // columns. The count is computed in 64 bits because growll takes an int32 size.
  const int64_t need = static_cast<int64_t>(d) * (a.nwv + a.nparam + 3) + d + 1;
  if (need > INT32_MAX) return w6vflt(a.fault, fault_codes::kSpace);
  if (*a.rec_allocated < need &&
      growll(*a.xdw.err, "LBWVLL", rec, 0, *a.rec_allocated, static_cast<int32_t>(need)) != 0)
    return w6vflt(a.fault, fault_codes::kSpace);
  // ev holds each trait's residual (weighted when weights are given) and f holds the product B e;
  // both are rewritten for each unit.
  std::vector<double> ev(static_cast<std::size_t>(d), 0.0), f(ev.size(), 0.0);
  const lumexa::View1<const double> uc(a.u.data(), a.nwv);
  const bool weighted = a.weights.size() > 0;

  for (int64_t un = 1; un <= a.units; ++un) {
    // p is the unit's pattern; p == 0 sends every trait down the residual-only branch and skips
    // the rest of the unit.
    const int32_t p = pt->unit(a.unit0 + un);
    const int64_t r0 = a.first + (un - 1) * d - 1;  // record of trait t: r0 + t
    for (int32_t t = 1; t <= d; ++t) {
      const int64_t r = r0 + t;
      ev[static_cast<std::size_t>(t - 1)] = 0.0;
      const int64_t pos = a.start(r);
      if (p == 0 || !pt->present(p, t)) {
        // A record that its weight left out still has a residual; a missing trait has none.
        const bool response = pos >= 1 && pos <= a.x.size() && pos <= a.ix.size() && a.x(pos) != a.missing;
        a.residuals(r) = response ? a.x(pos) - w6vybr(a.x, a.ix, a.solutions, a.neq, pos) : a.missing;
        continue;
      }
      if (pos < 1 || pos > a.x.size() || pos > a.ix.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      const double e = a.x(pos) - w6vybr(a.x, a.ix, a.solutions, a.neq, pos);
      a.residuals(r) = e;
      // ev stays 0 for absent traits, so they add nothing to B e below.
      ev[static_cast<std::size_t>(t - 1)] = weighted ? e * a.weights(r) : e;
    }
    if (p == 0) continue;
    // Clearing heads 1..d and setting inuse to d makes this unit's cells append after the heads,
    // overwriting the previous unit's cells.
    for (int32_t j = 1; j <= d; ++j) rec(j) = tylinklist::linklist_cell{0, 0, 0.0};
    *a.rec_inuse = d;
    // The record rows: response, e / gamma and the G working variables, all on the weighted scale
    // of the records when weights are given.
    for (int32_t t = 1; t <= d; ++t) {
      if (!pt->present(p, t)) continue;
      const int64_t r = r0 + t;
      const int64_t pos = a.start(r);
      const double wr = weighted ? a.weights(r) : 1.0;
      int32_t hint = t;
      // hint starts at the row head and is carried through each insertion into the same row.
      w6vwvs(rec, *a.rec_inuse, hint, *a.rec_allocated, t, a.ref, wr * a.x(pos));
      if (a.section_col != a.ref)
        w6vwvs(rec, *a.rec_inuse, hint, *a.rec_allocated, t, a.section_col, ev[static_cast<std::size_t>(t - 1)] / a.gamma_ps);
      if (weighted) {
        // w6vwvz reads the design row as it stands; the weighted row is the same row times wr.
        if (w6vwvz(rec, t, hint, *a.rec_inuse, *a.rec_allocated, a.x, a.ix, *a.cnv, pos, a.fault) != 0) return 1;
        for (int32_t c = t; c != 0; c = rec(c).next) {
          auto& cell = rec(c);
          // Only design cells are scaled here; the response and e / gamma columns were inserted
          // already weighted.
          if (cell.column != a.ref && cell.column != a.section_col && cell.column != 0) cell.value *= wr;
        }
      } else if (w6vwvz(rec, t, hint, *a.rec_inuse, *a.rec_allocated, a.x, a.ix, *a.cnv, pos, a.fault) != 0) {
        return 1;
      }
    }
    // (dR/dtheta) R^-1 e for the trait structure's parameters: R = M / c on the present traits,
    // so that it is E B e, E = dM/dtheta, B the pattern's inverse block.
    for (int32_t i = 1; i <= d; ++i) {
      double s = 0.0;
      // Example with d = 2: f1 = b11 e1 + b12 e2 and f2 = b21 e1 + b22 e2.
      for (int32_t j = 1; j <= d; ++j) s += pt->b(p, i, j) * ev[static_cast<std::size_t>(j - 1)];
      f[static_cast<std::size_t>(i - 1)] = s;
    }
    for (int32_t k = 1; k <= a.nparam; ++k) {
      const int32_t col = a.wvcol(a.first_param + k - 1);
      // A parameter whose working-variable column is out of range contributes nothing.
      if (col < 1 || col > a.nwv) continue;
      for (int32_t t = 1; t <= d; ++t) {
        if (!pt->present(p, t)) continue;
        double v = 0.0;
        for (int32_t j = 1; j <= d; ++j) v += pt->e(a.section, k, t, j) * f[static_cast<std::size_t>(j - 1)];
        // A zero product makes no cell, so the row's chain stays short.
        if (v == 0.0) continue;
        int32_t hint = t;
        w6vwvs(rec, *a.rec_inuse, hint, *a.rec_allocated, t, col, v);
      }
    }
    // Insertions are checked against the allocated cells once per unit, after all its rows are
    // built.
    if (*a.rec_inuse > *a.rec_allocated) return w6vflt(a.fault, fault_codes::kSpace);
    // Row t is kept as record r0 + t.
    if (a.kept != nullptr) keep_rows(*a.kept, rec, 1, d, r0);

    for (int32_t t = 1; t <= d; ++t) {
      if (!pt->present(p, t)) continue;
      // u becomes row t of R_u^-1 = c B_p applied to the unit: the sum over t2 of c b(p,t,t2)
      // times row t2.
      for (int32_t k = 1; k <= a.nwv; ++k) a.u(k) = 0.0;
      for (int32_t t2 = 1; t2 <= d; ++t2) {
        const double w = a.c * pt->b(p, t, t2);
        if (w == 0.0) continue;
        if (!add_record_cells(rec, t2, w, a.u, a.nwv)) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      }
      // Adds u(k) times each cell of row t into the packed lower triangle of cross.
      add_record_cross(rec, t, lumexa::View1<const double>(a.u.data(), a.nwv), a.cross);
      const int64_t r = r0 + t;
      const int64_t pos = a.start(r);
      const double wr = weighted ? a.weights(r) : 1.0;
      // The design positions run from pos, the response's own position included. Equations with
      // eqorder(1,e) < 0 are skipped; each other one receives its weighted coefficient together
      // with u.
      const int64_t end = lumexa::design_row_end(a.ix, pos);
      for (int64_t i = pos; i < end; ++i) {
        const int32_t e = a.ix(i);
        if (e < 1 || e > a.eqorder.cols() || e > *a.xdw.allocated)
          return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
        if (a.eqorder(1, e) < 0) continue;
        w6vwvv(*a.xdw.err, *a.xdw.list, *a.xdw.inuse, *a.xdw.free_head, *a.xdw.free_count, *a.xdw.allocated, e,
               wr * a.x(i), uc, a.nwv);
        if (a.xdw.err->fatal) return 1;
        // A negative free count means the xdw list ran out of cells.
        if (*a.xdw.free_count < 0) return w6vflt(a.fault, fault_codes::kSpace);
      }
    }
  }
  return 0;
}

}  // namespace working_variables
