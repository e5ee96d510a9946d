#include "engine/ai/record_working_variables.h"

#include <algorithm>

#include "engine/ai/working_variables.h"
#include "engine/api/error_handler.h"
#include "engine/model/core_messages.h"

namespace working_variables {

using tylinklist::linklist_store;

double w6vybr(lumexa::View1<const double> x, lumexa::View1<const int32_t> ix, lumexa::View1<const double> s,
              int32_t limit, int64_t p) {
  double sum = 0.0;
  if (p < 1 || p > ix.size()) return sum;
  const int64_t lim = std::min<int64_t>(limit, s.size());
  int32_t prev = ix(p);
  for (int64_t i = p + 1; i <= ix.size() && i <= x.size() && ix(i) > prev; ++i) {
    prev = ix(i);
    if (prev <= lim) sum += x(i) * s(prev);
  }
  return sum;
}

namespace {

// One past the last position of the record's row starting at p.
int64_t row_end(lumexa::View1<const int32_t> ix, int64_t p) {
  int64_t i = p + 1;
  while (i <= ix.size() && ix(i) > ix(i - 1)) ++i;
  return i;
}

}  // namespace

int32_t w6vwv1(lumexa::View1<double> v, lumexa::View1<const double> x, lumexa::View1<const int32_t> ix,
               const linklist_store& cnv, int64_t p, int32_t nwv, lumexa::View1<double> cross, XdwList xdw,
               lumexa::View1<double> u, double weight, lumexa::View2<const int32_t> eqorder, int32_t& fault) {
  if (p < 1 || p > ix.size() || nwv > v.size() || nwv > u.size() ||
      static_cast<int64_t>(nwv) * (nwv + 1) / 2 > cross.size())
    return w6vflt(fault, kFaultTable);
  const int64_t end = row_end(ix, p);
  if (end - 1 > x.size()) return w6vflt(fault, kFaultTable);
  for (int64_t i = p + 1; i < end; ++i) {
    const int32_t e = ix(i);
    if (e > cnv.size()) return w6vflt(fault, kFaultTable);
    for (int32_t c = e; c != 0;) {
      const auto& cell = cnv(c);
      if (cell.column == 0) break;
      if (cell.column > nwv || cell.next < 0 || cell.next > cnv.size()) return w6vflt(fault, kFaultTable);
      v(cell.column) += x(i) * cell.value;
      c = cell.next;
    }
  }
  for (int32_t k = 1; k <= nwv; ++k) u(k) = weight * v(k);
  for (int32_t l = 1; l <= nwv; ++l) {
    const double vl = v(l);
    if (vl == 0.0) continue;  // a NaN goes on, so that it shows in the products
    const int64_t base = static_cast<int64_t>(l) * (l - 1) / 2;
    for (int32_t k = 1; k <= l; ++k) cross(base + k) += u(k) * vl;
  }
  const lumexa::View1<const double> uc(u.data(), nwv);
  for (int64_t i = p; i < end; ++i) {
    const int32_t e = ix(i);
    if (e < 1 || e > eqorder.cols() || e > *xdw.allocated) return w6vflt(fault, kFaultTable);
    if (eqorder(1, e) < 0) continue;
    w6vwvv(*xdw.list, *xdw.inuse, *xdw.free_head, *xdw.free_count, *xdw.allocated, e, x(i), uc, nwv);
    if (error_handler_type::einfo.fatal) return 1;
    if (*xdw.free_count < 0) return w6vflt(fault, kFaultGrowth);
  }
  return 0;
}

int32_t w6vwvc(const linklist_store& cnv, XdwList xdw, int32_t nwv, int32_t nterms,
               lumexa::View1<const int32_t> term_size, lumexa::View1<const int32_t> term_group,
               lumexa::View1<const int32_t> term_code, int32_t current_group, lumexa::View2<const int32_t> struc,
               lumexa::View1<double> work, int32_t& fault) {
  if (nwv > work.size() || struc.rows() < 15) return w6vflt(fault, kFaultTable);
  for (int32_t k = 1; k <= nwv; ++k) work(k) = 0.0;
  const lumexa::View1<const double> wc(work.data(), nwv);
  int64_t offset = 1;
  for (int32_t t = 1; t <= nterms; ++t) {
    const int32_t code = term_code(t);
    const int64_t first = offset;
    offset += term_size(t);
    if (code <= 10000 || (term_group(t) > 0 && term_group(t) != current_group)) continue;
    const int32_t nf = code / 10000, f0 = code % 10000;
    if (f0 < 1 || f0 + nf - 1 > struc.cols()) return w6vflt(fault, kFaultTable);
    int64_t tdoubled = 1;
    for (int32_t f = f0; f < f0 + nf; ++f) tdoubled *= struc(15, f);
    if (tdoubled == 1) continue;
    for (int64_t e = first + 1; e < offset; ++e) {
      if (e > cnv.size() || e > *xdw.allocated) return w6vflt(fault, kFaultTable);
      if (cnv(e).column == 0) continue;
      for (int64_t c = e; c != 0;) {
        const auto& cell = cnv(c);
        if (cell.column < 1 || cell.column > nwv || cell.next < 0 || cell.next > cnv.size())
          return w6vflt(fault, kFaultTable);
        work(cell.column) = cell.value;
        c = cell.next;
      }
      w6vwvv(*xdw.list, *xdw.inuse, *xdw.free_head, *xdw.free_count, *xdw.allocated, static_cast<int32_t>(e), 1.0,
             wc, nwv);
      for (int32_t k = 1; k <= nwv; ++k) work(k) = 0.0;
      if (error_handler_type::einfo.fatal) return 1;
      if (*xdw.free_count < 0) return w6vflt(fault, kFaultGrowth);
    }
  }
  return 0;
}

int32_t univariate_section(SectionArgs& a) {
  if (!a.univariate) {
    w6verror(" Record working variables of this residual section not yet available", 3);
    return w6vflt(a.fault, kFaultOtherPathNotYet);
  }
  if (a.nwv < 1 || a.ref < 1 || a.ref > a.nwv || a.section_col < 1 || a.section_col > a.nwv || a.cnv == nullptr ||
      a.v.size() < a.nwv || a.first < 1 || a.first + a.count - 1 > a.start.size() ||
      a.first + a.count - 1 > a.residuals.size() || (a.known_diag.size() > 0 && a.known_diag.size() < a.count))
    return w6vflt(a.fault, kFaultTable);
  for (int64_t j = 1; j <= a.count; ++j) {
    const int64_t r = a.first + j - 1;
    const int64_t p = a.start(r);
    if (p < 1 || p > a.x.size() || p > a.ix.size()) return w6vflt(a.fault, kFaultTable);
    const double y = a.x(p);
    const double e = y - w6vybr(a.x, a.ix, a.solutions, a.neq, p);
    a.residuals(r) = e;
    for (int32_t k = 1; k <= a.nwv; ++k) a.v(k) = 0.0;
    a.v(a.ref) = y;
    if (a.section_col != a.ref) a.v(a.section_col) = e / a.gamma_ps;
    double w = a.scale;
    if (a.known_diag.size() > 0) w *= a.known_diag(j);
    if (w6vwv1(a.v, a.x, a.ix, *a.cnv, p, a.nwv, a.cross, a.xdw, a.u, w, a.eqorder, a.fault) != 0) return 1;
  }
  return 0;
}

}  // namespace working_variables
