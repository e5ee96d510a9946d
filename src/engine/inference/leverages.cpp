/*
 * Computes each record's leverage. The leverage is the quadratic form x'Cx of the record's design
 * row with the stored inverse of the equations, multiplied by `scale`. Missing or flagged records
 * get the missing-value code in `hat` and in residual column 1.
 */
#include "engine/inference/leverages.h"

#include <algorithm>

namespace inference {

void airhat(int32_t n, const design_rows_view& design, const lumexa::OwnedArray1<double>& vsoln,
            lumexa::OwnedArray2<double>& resid, lumexa::OwnedArray1<double>& hat, double scale, double mvi,
            const inverse_view& cinv, const lumexa::OwnedArray1<lumexa::Logical>* missing) {
  const mme::Store& st = *cinv.store;
  const int32_t nd = st.ndense, neq = st.n;
  // Equation 1 and any equation whose solution entry is 0 are left out of the form.
  auto in_model = [&](int32_t e) { return e >= 2 && e <= neq && e <= vsoln.ubound() && vsoln(e) != 0.0; };
  // Records beyond n, the design's count or the bound of `hat` are not touched.
  const int64_t records = std::min<int64_t>({n, design.records, hat.ubound()});
  for (int32_t i = 1; i <= records; ++i) {
    const int64_t s = design.start(i);
    if (s < 0) continue;
    const bool flagged = missing != nullptr && i >= missing->lbound() && i <= missing->ubound() && (*missing)(i);
    // A missing first value marks the whole record missing.
    if (flagged || design.values(s + 1) == mvi) {
      hat(i) = mvi;
      if (resid.allocated() && i <= resid.rows() && resid.cols() >= 1) resid(i, 1) = mvi;
      continue;
    }
    const int64_t first = design.next(s + 1);
    double h = 0.0;
    for (int64_t j = first; j != 0; j = design.next(j)) {
      const int32_t ej = design.codes.get(j);
      if (!in_model(ej)) continue;
      const double xj = design.values(j);
      // Dense equations read block d. Each earlier entry on an equation at or below ej counts
      // twice: for x1 on equation 2 and x2 on 3, h gains x2^2 d(3,3) + 2 x2 x1 d(3,2).
      if (ej <= nd) {
        double pairs = 0.0;
        for (int64_t l = first; l != j; l = design.next(l)) {
          const int32_t el = design.codes.get(l);
          if (el >= 1 && el <= ej) pairs += design.values(l) * st.d(ej, el);
        }
        h += xj * xj * st.d(ej, ej) + 2.0 * xj * pairs;
        continue;
      }
      int64_t lo = 0, p = 0;
      cinv.row(ej, lo, p);
      // The cell pointer only moves down, so entries up to j are matched in one pass. The diagonal
      // counts once, the others twice.
      for (int64_t l = first; l != 0 && p >= lo; l = l == j ? 0 : design.next(l)) {
        const int32_t el = design.codes.get(l);
        while (p >= lo && st.links.col(p) < el) --p;
        if (p >= lo && st.links.col(p) == el) h += (l == j ? 1.0 : 2.0) * xj * design.values(l) * st.vals(p);
      }
    }
    hat(i) = h * scale;
  }
}

}  // namespace inference
