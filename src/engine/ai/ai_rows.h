// The design-by-working-variable rows that the AI matrix's back-solve carries through the factor,
// in either of two forms with the same arithmetic: the linked list the working variables were
// formed in, or (when the model's rows fit) a dense copy of it, which the solve reads and adds
// to without walking cells. An addition skips the values the list skips (|coef| < 1e-15, and
// each |coef v_k| <= 1e-15), so both forms give the same sums.
#ifndef LUMEXA_ENGINE_AI_AI_ROWS_H
#define LUMEXA_ENGINE_AI_AI_ROWS_H

#include <cmath>
#include <cstdint>

#include "engine/ai/ai_matrix.h"
#include "engine/ai/g_working_variables.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"

namespace ai {

// A pivot's share of the packed AI matrix: a.w(1..nwv) holds the row's values; they leave scaled
// by the pivot d, and the matrix loses w w' d.
inline void subtract_pivot_row(AiMatrix& a, int32_t nwv, double d) {
  for (int32_t m = 1; m <= nwv; ++m) {
    if (a.w(m) == 0.0) continue;
    const double t = a.w(m);
    a.w(m) = d * t;
    const int64_t base = static_cast<int64_t>(m) * (m - 1) / 2;
    for (int32_t l = 1; l <= m; ++l) a.ai(base + l) -= a.w(l) * t;
  }
}

struct ListRows {
  AiMatrix& a;
  tylinklist::linklist_store& list;
  explicit ListRows(AiMatrix& m) : a(m), list(*m.xdw.list) {}
  bool started(int32_t i) const { return list(i).column != 0; }
  // w(1..nwv) gains row i's values; w is zero on entry.
  void gather(int32_t i, double* w) const {
    for (int32_t c = i; c > 0; c = list(c).next) {
      const int32_t col = list(c).column;
      if (col >= 1 && col <= a.nwv) w[col - 1] = list(c).value;
    }
  }
  // Room for the next row's additions; false (fault set) when the list cannot grow.
  bool room() {
    if (*a.xdw.inuse + 10 * a.nwv <= *a.xdw.allocated) return true;
    if (growll(*a.xdw.err, "WVA_XWi", list, *a.xdw.inuse, *a.xdw.allocated, *a.xdw.allocated + 100 * a.nwv) == 0)
      return true;
    a.fault = fault_codes::kAiListGrowth;
    return false;
  }
  // Row `row` gains coef v(1..nwv); false when the call must end.
  bool add(int32_t row, double coef, const double* v) {
    working_variables::w6vwvv(a.ctx->einfo, list, *a.xdw.inuse, *a.xdw.free_head, *a.xdw.free_count, *a.xdw.allocated, row, coef,
                              lumexa::View1<const double>(v, a.nwv), a.nwv);
    if (a.ctx->einfo.fatal) return false;
    if (*a.xdw.free_count < 0) {
      a.fault = fault_codes::kAiListGrowth;
      return false;
    }
    return true;
  }
};

struct DenseRows {
  double* values;          // row e at (e - 1) nwv
  unsigned char* started_;  // by equation
  int32_t nwv;
  bool started(int32_t i) const { return started_[i - 1] != 0; }
  void gather(int32_t i, double* w) const {
    const double* r = values + static_cast<int64_t>(i - 1) * nwv;
    for (int32_t k = 0; k < nwv; ++k) w[k] = r[k];
  }
  bool room() { return true; }
  bool add(int32_t row, double coef, const double* v) {
    if (std::fabs(coef) < 1e-15) return true;
    double* r = values + static_cast<int64_t>(row - 1) * nwv;
    for (int32_t k = 0; k < nwv; ++k) {
      const double x = coef * v[k];
      if (std::fabs(x) <= 1e-15) continue;
      r[k] += x;
      started_[row - 1] = 1;
    }
    return true;
  }
};

}  // namespace ai

#endif
