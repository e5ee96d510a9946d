#include "engine/equations/assembly.h"

#include <cmath>
#include <ostream>

#include "engine/model/core_messages.h"
#include "engine/model/diagnostic_output.h"

namespace mme {

namespace {

bool excluded(const PairArray& ex, int32_t e) { return ex.pairs() >= e && ex.second(e) >= 1; }

// Store-full test of assembly: a third of the capacity keeps room for the G-inverses and fill.
bool full(const Store& s) { return s.count > s.capacity / 3; }

}  // namespace

int32_t add_design_products(Store& s, const DesignRows& rows, const PairArray& exclusion, int64_t first,
                            int64_t last, double mult, const char* full_message) {
  int32_t prev = 0;
  for (int64_t a = first; a <= last; ++a) {
    const int32_t e = rows.eq.get(a);
    if (e < 1 || e > s.n || e <= prev) return kStatusBadEquation;
    prev = e;
    if (excluded(exclusion, e)) continue;
    const double ve = mult * rows.val(a);
    if (e <= s.ndense) {
      const int64_t row = static_cast<int64_t>(e) * (e - 1) / 2;
      for (int64_t b = first; b <= a; ++b) {
        const int32_t m = rows.eq.get(b);
        if (excluded(exclusion, m)) continue;
        s.dense(row + m) += ve * rows.val(b);
      }
    } else {
      const int64_t h = s.head(e);
      int32_t rc = 0;
      if (s.links.next(h) == -1) rc = w6vlld(s.vals, s.links, s.count, h, e, 0.0);
      int32_t cursor = static_cast<int32_t>(h);
      for (int64_t b = first; b <= a && rc == 0; ++b) {
        const int32_t m = rows.eq.get(b);
        if (excluded(exclusion, m)) continue;
        rc = w6vlli(s.vals, s.links, s.count, cursor, m, ve * rows.val(b));
      }
      if (rc == 1) return kStatusRowEnd;
      if (rc == kNoRoom) {
        w6verror(full_message, 3);
        return kStatusFull;
      }
    }
    if (full(s)) {
      w6verror(full_message, 3);
      return kStatusFull;
    }
  }
  return 0;
}

void w6vxxs(AssemblyArgs& a) {
  a.skipped = 0;
  a.status = 0;
  if (a.store == nullptr) return;
  Store& s = *a.store;
  // Heads that the arrays cannot hold mean the store was never set up for these equations.
  if (s.n > s.ndense && static_cast<int64_t>(s.n) - s.ndense + 1 > s.room()) {
    w6verror("Out of Memory forming SSP", 3);
    a.status += kStatusFull;
    return;
  }
  if (a.ntraits > 0) {
    a.status = kStatusRowsUnreadable;
    return;
  }
  const int32_t sc = a.struc_col;
  if (sc < 1 || a.ncomp < 1 || sc + a.ncomp - 1 > a.struc.cols() || a.first_record < 1 ||
      static_cast<int64_t>(a.first_record) + a.nrec - 1 > a.rows.nrows) {
    a.status = kStatusRowsUnreadable;
    return;
  }
  const int32_t code = a.struc(3, sc);
  int32_t form = 0;  // 1 identity, 2 known diagonal, 0 general
  int64_t kstart = 0;
  if (a.ncomp == 1 && code == 0) {
    form = 1;
  } else if (a.ncomp == 1 && code < 0 && -code <= a.locainv.cols() && a.locainv(2, -code) == 8) {
    form = 2;
    kstart = a.locainv(3, -code);
  }
  if (form == 0) {
    a.status = kStatusRowsUnreadable;
    return;
  }
  double c = 1.0 / a.sigma2;
  const int32_t p = a.struc(4, sc);
  if (p != 0) {
    if (p < 1 || p > a.gamma.size()) {
      a.status = kStatusRowsUnreadable;
      return;
    }
    c /= a.gamma(p);
  }

  const double nrec = static_cast<double>(a.nrec);
  double scratch_logdet = 0.0;
  double& acc = a.logdet != nullptr ? *a.logdet : scratch_logdet;
  for (int32_t k = 0; k < a.ncomp; ++k) {
    const int32_t order = a.struc(1, sc + k);
    if (order > 0 && sc + k <= a.sldet.size()) acc += nrec * a.sldet(sc + k) / order;
  }
  if (a.sigma2 > kSigmaFloor) acc += nrec * std::log(a.sigma2);
  if (a.print && form == 2)
    lumexa::diagnostic_output() << "XXS known diagonal residual " << -code << " records " << a.nrec << '\n';

  const char* msg = "Out of Memory forming SSP";
  for (int32_t i = 1; i <= a.nrec; ++i) {
    const int32_t r = a.first_record + i - 1;
    double ci = c;
    if (form == 2) {
      const int64_t pos = kstart + i - 1;
      ci = (pos >= 1 && pos <= a.ainv.size()) ? c * a.ainv(pos) : 0.0;
      if (ci == 0.0) {
        ++a.skipped;
        continue;
      }
    }
    if (a.store_rows) {
      const int64_t q = a.rrs_offset + s.n + i;
      const int64_t pq = q * (q + 1) / 2;
      if (pq >= 1 && pq <= a.rrs.size()) a.rrs(pq) = ci;
    }
    const int64_t first = a.rows.first(r), last = a.rows.last(r);
    if (first < 1 || last > a.rows.val.size() || last > a.rows.eq.size()) {
      a.status = kStatusBadEquation;
      return;
    }
    const int32_t rc = add_design_products(s, a.rows, a.exclusion, first, last, ci, msg);
    if (rc == kStatusFull) {
      a.status += kStatusFull;
      return;
    }
    if (rc != 0) {
      a.status = rc;
      return;
    }
  }
}

}  // namespace mme
