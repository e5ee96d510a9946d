#include "engine/equations/ginverse_insert.h"

#include <cstdlib>
#include <utility>
#include <ostream>

#include "engine/model/core_messages.h"
#include "engine/model/diagnostic_output.h"

namespace mme {

namespace {

// A component row: count entries (cols(k), vals(k)), columns ascending.
struct RowBuf {
  int32_t* cols = nullptr;
  double* vals = nullptr;
  int64_t count = 0;
  int64_t room = 0;
  bool push(int32_t c, double v) {
    if (count >= room) return false;
    cols[count] = c;
    vals[count] = v;
    ++count;
    return true;
  }
};

class Inserter {
 public:
  explicit Inserter(GinvArgs& a) : a_(a), s_(*a.store) {}

  void run() {
    int64_t o = 1;
    for (int32_t t = 1; t <= a_.nterms; ++t) {
      const int32_t size = a_.term_size(t);
      const int32_t link = a_.term_link(t);
      const int32_t group = a_.term_group(t);
      if (link > 0 && (group < 1 || group == a_.current_group)) {
        if (o + size > s_.n) return fail(kFaultRowEnd);
        if (link <= 10000 ? !scaled_identity(o, size, link) : !direct_product(o, size, link)) return;
      }
      o += size > 0 ? size : 0;
    }
  }

 private:
  void fail(int32_t code) { w6vflt(a_.status, code); }

  bool capacity_ok() {
    if (s_.count + s_.n > s_.capacity) {
      fail(kFaultCapacity);
      return false;
    }
    return true;
  }

  // Starts sparse row e with its diagonal holding v, then runs the capacity test.
  bool start_row(int32_t e, double v) {
    if (w6vlld(s_.vals, s_.links, s_.count, s_.head(e), e, v) != 0) {
      fail(kFaultCapacity);
      return false;
    }
    return capacity_ok();
  }

  // Adds v at (e, m), m <= e, walking row e from `cursor` (the head on a row's first call).
  bool add(int32_t e, int32_t m, double v, int32_t& cursor) {
    if (e <= s_.ndense) {
      s_.d(e, m) += v;
      return true;
    }
    const int32_t rc = w6vlli(s_.vals, s_.links, s_.count, cursor, m, v);
    if (rc == 0) return true;
    fail(rc == kNoRoom ? kFaultCapacity : kFaultRowEnd);
    return false;
  }

  bool add_diagonal(int32_t e, double v) {
    const int64_t pos = w6vxii(e, s_.links, s_.ndense, s_.dsize);
    if (pos < 1) {
      fail(kFaultRowEnd);
      return false;
    }
    s_.at(pos) += v;
    return true;
  }

  void make_null(int32_t e) {
    if (e <= s_.ndense) {
      if (a_.print) lumexa::diagnostic_output() << "Null equation in Dense!!!\n";
      return;
    }
    s_.links.set(s_.head(e), -1, -2);
  }

  bool scaled_identity(int64_t o, int32_t size, int32_t link) {
    if (link > a_.gamma.size()) {
      fail(kFaultRowsUnreadable);
      return false;
    }
    const double g = a_.gamma(link);
    if (g == 0.0) return true;
    const double v = 1.0 / g;
    for (int32_t k = 1; k <= size; ++k) {
      const int32_t e = static_cast<int32_t>(o + k);
      if (e > s_.ndense && s_.links.next(s_.head(e)) < 0) {
        if (!start_row(e, v)) return false;
      } else if (!add_diagonal(e, v)) {
        return false;
      }
    }
    return true;
  }

  // Scale of a component's inverse form when that form is a plain scale: false otherwise.
  bool plain_scale(int32_t sc, double& scale) const {
    const int64_t form = a_.srec(4, sc), sw = a_.srec(5, sc), dw = a_.srec(6, sc);
    if (form != 0 && !(form < 100 && form != -1 && dw == 0)) return false;
    if (sw > 1000) return false;
    scale = 1.0;
    if (dw != 0) {
      const int64_t p = std::llabs(dw);
      if (p > a_.work.size()) return false;
      scale = a_.work(p);
    }
    if (sw < 0) {
      if (-sw > a_.work.size()) return false;
      scale *= a_.work(-sw);
    }
    return true;
  }

  // Known matrix k: order, storage form and value start (a form above 10 starts one order later).
  bool known(int32_t k, int64_t& order, int64_t& form, int64_t& start) const {
    if (k < 1 || k > a_.locainv.cols()) return false;
    order = a_.locainv(1, k);
    form = a_.locainv(2, k);
    start = a_.locainv(3, k);
    if (form > 10 && form < 20) {
      form -= 10;
      start += order;
    }
    return order >= 0;
  }

  bool known_value(int64_t pos, double& v) const {
    if (pos < 1 || pos > a_.ainv.size()) return false;
    v = a_.ainv(pos);
    return true;
  }

  // Lower-triangle entries (j, K(i, j)), j <= i, of row i of known matrix k, columns ascending.
  bool known_lower_row(int32_t k, int64_t order, int64_t form, int64_t start, int32_t i, RowBuf& row) const {
    row.count = 0;
    double v = 0.0;
    switch (form) {
      case 8:
        if (!known_value(start + i - 1, v)) return false;
        if (v != 0.0 && !row.push(i, v)) return false;
        return true;
      case 9:
        for (int32_t j = 1; j <= i; ++j) {
          if (!known_value(start - 1 + static_cast<int64_t>(i) * (i - 1) / 2 + j, v)) return false;
          if (v != 0.0 && !row.push(j, v)) return false;
        }
        return true;
      case 7: {
        const int64_t l = a_.locainv(4, k);
        if (l < 1 || l + order - 1 > a_.llainv.size()) return false;
        const int64_t cbase = l + order - 1;
        for (int64_t q = static_cast<int64_t>(a_.llainv(l + i - 1)) + 1;; ++q) {
          if (cbase + q > a_.llainv.size() || !known_value(start + q - 1, v)) return false;
          const int32_t c = a_.llainv(cbase + q);
          if (c < 1 || c > i) return false;
          if (!row.push(c, v)) return false;
          if (c == i) return true;
        }
      }
      default:
        return false;
    }
  }

  // Element K(j, r), j > r, of known matrix k (0 when not stored).
  bool known_below(int32_t k, int64_t order, int64_t form, int64_t start, int32_t j, int32_t r, double& v) const {
    v = 0.0;
    if (form == 9) return known_value(start - 1 + static_cast<int64_t>(j) * (j - 1) / 2 + r, v);
    if (form != 7) return true;
    const int64_t l = a_.locainv(4, k);
    if (l < 1 || l + order - 1 > a_.llainv.size()) return false;
    const int64_t cbase = l + order - 1;
    for (int64_t q = static_cast<int64_t>(a_.llainv(l + j - 1)) + 1;; ++q) {
      if (cbase + q > a_.llainv.size()) return false;
      const int32_t c = a_.llainv(cbase + q);
      if (c < 1 || c > j) return false;
      if (c == r) return known_value(start + q - 1, v);
      if (c > r) return true;
    }
  }

  // Whole row r of known matrix k times scale, columns ascending.
  bool known_full_row(int32_t k, int64_t order, int64_t form, int64_t start, int32_t r, double scale,
                      RowBuf& row) const {
    if (!known_lower_row(k, order, form, start, r, row)) return false;
    for (int64_t q = 0; q < row.count; ++q) row.vals[q] *= scale;
    double v = 0.0;
    for (int32_t j = r + 1; j <= order && form != 8; ++j) {
      if (!known_below(k, order, form, start, j, r, v)) return false;
      if (v != 0.0 && !row.push(j, v * scale)) return false;
    }
    return true;
  }

  // Row r of the inverse of component structure sc, from its stored form. False with a fault.
  bool component_row(int32_t sc, int32_t r, RowBuf& row) {
    row.count = 0;
    const int32_t d = a_.struc(1, sc);
    const int32_t code = a_.struc(3, sc);
    const int64_t form = a_.srec(4, sc), sw = a_.srec(5, sc), dw = a_.srec(6, sc);
    const int64_t p = std::llabs(dw);
    if (sw > 1000 || a_.struc(15, sc) > 1 || a_.struc(9, sc) < 0) {
      fail(kFaultRowsUnreadable);
      return false;
    }
    if (form == -1) return row.push(r, 0.0) || (fail(kFaultCapacity), false);
    double post = 1.0;
    if (sw < 0) {
      if (-sw > a_.work.size()) return fail(kFaultRowsUnreadable), false;
      post = a_.work(-sw);
    }
    bool ok = true;
    if (form < 100 && dw == 0) {
      ok = row.push(r, post);
    } else if (form == 0) {
      if (p > a_.work.size()) return fail(kFaultRowsUnreadable), false;
      const double s = a_.work(p) * post;
      if (code >= 0) {
        ok = row.push(r, s);
      } else {
        int64_t order = 0, kform = 0, start = 0;
        if (!known(-code, order, kform, start) || r > order ||
            !known_full_row(-code, order, kform, start, r, s, row)) {
          fail(kFaultUndefinedForm);
          return false;
        }
      }
    } else if (form == 8) {
      if (p + r - 1 > a_.work.size()) return fail(kFaultRowsUnreadable), false;
      ok = row.push(r, a_.work(p + r - 1) * post);
    } else if (form == 9) {
      for (int32_t j = 1; j <= d && ok; ++j) {
        const int64_t i1 = r >= j ? r : j, j1 = r >= j ? j : r;
        const int64_t pos = p - 1 + i1 * (i1 - 1) / 2 + j1;
        if (pos < 1 || pos > a_.work.size()) return fail(kFaultRowsUnreadable), false;
        const double v = a_.work(pos);
        if (v != 0.0) ok = row.push(j, v * post);
      }
    } else {
      fail(kFaultRowsUnreadable);
      return false;
    }
    if (!ok) fail(kFaultCapacity);
    return ok;
  }

  bool direct_product(int64_t o, int32_t size, int32_t link) {
    const int32_t ncomp = link / 10000;
    const int32_t s0 = link % 10000;
    if (s0 < 1 || s0 + ncomp - 1 > a_.struc.cols() || s0 + ncomp - 1 > a_.srec.cols()) {
      fail(kFaultRowsUnreadable);
      return false;
    }
    int64_t P = 1;
    int32_t dmax = 1;
    for (int32_t k = 0; k < ncomp; ++k) {
      const int32_t d = a_.struc(1, s0 + k);
      if (d < 1) return fail(kFaultRowsUnreadable), false;
      P *= d;
      if (d > dmax) dmax = d;
      if (P > s_.n) return fail(kFaultRowEnd), false;
    }
    const int32_t last = s0 + ncomp - 1;
    const int32_t last_code = a_.struc(3, last);
    // The equations the known matrix really covers when its order differs from the structure's.
    int64_t korder = 0, kform = 0, kstart = 0;
    auto simple = [](int32_t code) { return code < 1 || code > 5; };
    const bool fast = ncomp == 1 || (ncomp == 2 && simple(a_.struc(3, s0)) && simple(last_code));
    const bool known_last = fast && last_code < 0 && known(-last_code, korder, kform, kstart);
    int64_t rows = P;
    if (known_last && korder != a_.struc(1, last)) {
      w6verror("nrm/grm matrix is not the expected size", 2);
      rows = P / a_.struc(1, last) * korder;
    }
    if (o + rows > s_.n) return fail(kFaultRowEnd), false;
    for (int64_t i = 1; i <= rows; ++i) {
      const int32_t e = static_cast<int32_t>(o + i);
      if (e > s_.ndense && s_.links.next(s_.head(e)) == -1 && !start_row(e, 0.0)) return false;
    }
    (void)size;
    if (a_.struc(3, s0) == 15 && a_.struc(7, s0) > 0) {
      if (!factor_equations(s0, P)) return false;
    } else if (last_code == 15) {
      if (!factor_equations(last, P)) return false;
    }

    double scale = 1.0;
    if (fast && last_code == 0 && plain_scale(last, scale)) {
      if (ncomp == 1) {
        for (int64_t i = 1; i <= P; ++i)
          if (!add_diagonal(static_cast<int32_t>(o + i), scale)) return false;
        return true;
      }
      return identity_last(o, s0, a_.struc(1, last), scale);
    }
    if (known_last && plain_scale(last, scale)) {
      if (ncomp == 1) return known_fast(-last_code, o, korder, kform, kstart, scale);
      return known_last_pair(-last_code, o, s0, korder, kform, kstart, scale);
    }
    return general(o, P, dmax, s0, ncomp);
  }

  // The first component's inverse as a dense q x q matrix in scratch words [0, q*q); the rest of
  // the scratch from q*q on is free for the caller. False with a fault.
  bool first_component(int32_t sc, int32_t q, int64_t extra) {
    const int64_t need = static_cast<int64_t>(q) * q + q + extra;
    if (a_.scratch.size() < need || a_.iscratch.size() < q + extra) return fail(kFaultCapacity), false;
    double* m = a_.scratch.data();
    for (int64_t x = 0; x < static_cast<int64_t>(q) * q; ++x) m[x] = 0.0;
    RowBuf row{a_.iscratch.data(), m + static_cast<int64_t>(q) * q, 0, q};
    for (int32_t r = 1; r <= q; ++r) {
      if (!component_row(sc, r, row)) return false;
      for (int64_t x = 0; x < row.count; ++x) m[static_cast<int64_t>(r - 1) * q + row.cols[x] - 1] = row.vals[x];
    }
    return true;
  }

  // First component's rows repeated along an identity of order L: element ((a-1)L + l, (b-1)L + l)
  // gets A(a, b) * scale.
  bool identity_last(int64_t o, int32_t s0, int32_t L, double scale) {
    const int32_t q = a_.struc(1, s0);
    if (!first_component(s0, q, 0)) return false;
    const double* m = a_.scratch.data();
    for (int32_t a = 1; a <= q; ++a) {
      bool empty = true;
      for (int32_t b = 1; b <= q; ++b) empty = empty && m[static_cast<int64_t>(a - 1) * q + b - 1] == 0.0;
      for (int32_t l = 1; l <= L; ++l) {
        const int32_t e = static_cast<int32_t>(o + static_cast<int64_t>(a - 1) * L + l);
        if (empty) {
          make_null(e);
          continue;
        }
        int32_t cursor = e > s_.ndense ? static_cast<int32_t>(s_.head(e)) : 0;
        for (int32_t b = 1; b <= a; ++b) {
          const double v = m[static_cast<int64_t>(a - 1) * q + b - 1];
          if (v != 0.0 && !add(e, static_cast<int32_t>(o + static_cast<int64_t>(b - 1) * L + l), v * scale, cursor))
            return false;
        }
        if (!capacity_ok()) return false;
      }
    }
    return true;
  }

  // A (q x q, the first component) times known matrix k of order d: every stored lower entry
  // K(i, j) and its mirror K(j, i) meet every A(a, b); the products that fall in the lower
  // triangle are added. Cost follows the stored entries, never d^2.
  bool known_last_pair(int32_t k, int64_t o, int32_t s0, int64_t d, int64_t form, int64_t start, double scale) {
    const int32_t q = a_.struc(1, s0);
    if (!first_component(s0, q, d + 1)) return false;
    const double* m = a_.scratch.data();
    const int64_t qq = static_cast<int64_t>(q) * q;
    // Known rows with a non-zero entry anywhere (lower part or mirrored), in iscratch from q.
    int32_t* used = a_.iscratch.data() + q;
    for (int64_t i = 0; i <= d; ++i) used[i] = 0;
    // Rows of K come one at a time, their columns after `used`, their values after A.
    if (a_.iscratch.size() < q + 2 * (d + 1) || a_.scratch.size() < qq + q + d + 1)
      return fail(kFaultCapacity), false;
    RowBuf row{a_.iscratch.data() + q + d + 1, a_.scratch.data() + qq + q, 0, d + 1};
    for (int32_t i = 1; i <= d; ++i) {
      if (!known_lower_row(k, d, form, start, i, row)) return fail(kFaultUndefinedForm), false;
      const bool diag_zero = row.count == 0 || row.cols[row.count - 1] != i || row.vals[row.count - 1] == 0.0;
      if (diag_zero && a_.zero_diag_check == 1)
        for (int32_t a = 1; a <= q; ++a)
          if (store_diagonal(static_cast<int32_t>(o + static_cast<int64_t>(a - 1) * d + i)) != 0.0) {
            w6verror(" Unexpected data when GRM diagonal element is ZERO", 2);
            break;
          }
      for (int64_t x = 0; x < row.count; ++x) {
        const int32_t j = row.cols[x];
        const double v = row.vals[x] * scale;
        if (v == 0.0) continue;
        used[i] = used[j] = 1;
        for (int32_t a = 1; a <= q; ++a)
          for (int32_t b = 1; b <= q; ++b) {
            const double w = m[static_cast<int64_t>(a - 1) * q + b - 1];
            if (w == 0.0) continue;
            if (!add_product(o + static_cast<int64_t>(a - 1) * d + i, o + static_cast<int64_t>(b - 1) * d + j, w * v))
              return false;
            if (j != i &&
                !add_product(o + static_cast<int64_t>(a - 1) * d + j, o + static_cast<int64_t>(b - 1) * d + i, w * v))
              return false;
          }
      }
      if (!capacity_ok()) return false;
    }
    for (int32_t a = 1; a <= q; ++a) {
      bool empty = true;
      for (int32_t b = 1; b <= q; ++b) empty = empty && m[static_cast<int64_t>(a - 1) * q + b - 1] == 0.0;
      for (int32_t i = 1; i <= d; ++i)
        if (empty || used[i] == 0) make_null(static_cast<int32_t>(o + static_cast<int64_t>(a - 1) * d + i));
    }
    return true;
  }

  // Adds v at (r, c) when that is in the lower triangle (upper elements come as their mirrors).
  bool add_product(int64_t r, int64_t c, double v) {
    if (c > r) return true;
    const int32_t e = static_cast<int32_t>(r);
    int32_t cursor = e > s_.ndense ? static_cast<int32_t>(s_.head(e)) : 0;
    return add(e, static_cast<int32_t>(c), v, cursor);
  }

  // Factor equations of an extended factor-analytic component: nothing to do while every specific
  // variance is non-zero. Zero specific variances replace their traits by the loadings, which
  // needs the substitution into the factor rows; that is not available yet.
  bool factor_equations(int32_t sc, int64_t P) {
    (void)P;
    const int32_t m = a_.struc(6, sc);
    const int32_t q = a_.struc(1, sc) - m;
    const int32_t p = a_.struc(4, sc);
    if (p < 1 || q < 0 || p + q - 1 > a_.gamma.size()) return fail(kFaultRowsUnreadable), false;
    bool all_nonzero = true;
    for (int32_t t = 0; t < q; ++t) all_nonzero = all_nonzero && a_.gamma(p + t) != 0.0;
    if (all_nonzero) return true;
    if (m > 100) return fail(kFaultFactors), false;
    if (a_.factor_flag != nullptr) *a_.factor_flag = -1;
    return fail(kFaultRowsUnreadable), false;
  }

  double store_diagonal(int32_t e) const {
    const int64_t pos = w6vxii(e, s_.links, s_.ndense, s_.dsize);
    return pos >= 1 ? s_.at(pos) : 0.0;
  }

  bool known_fast(int32_t k, int64_t o, int64_t order, int64_t form, int64_t start, double scale) {
    const int64_t need = order + 1;
    if (a_.iscratch.size() < need || a_.scratch.size() < need) return fail(kFaultCapacity), false;
    RowBuf row{a_.iscratch.data(), a_.scratch.data(), 0, need};
    for (int32_t i = 1; i <= order; ++i) {
      const int32_t e = static_cast<int32_t>(o + i);
      if (!known_lower_row(k, order, form, start, i, row)) return fail(kFaultUndefinedForm), false;
      const bool diag_zero = row.count == 0 || row.cols[row.count - 1] != i || row.vals[row.count - 1] == 0.0;
      if (diag_zero && a_.zero_diag_check == 1 && store_diagonal(e) != 0.0)
        w6verror(" Unexpected data when GRM diagonal element is ZERO", 2);
      if (form == 8 && row.count == 0) {
        make_null(e);
        continue;
      }
      if (form == 9 && row.count == 0 && diag_zero) {
        bool empty = true;
        double v = 0.0;
        for (int64_t j = i + 1; j <= order && empty; ++j) {
          if (!known_value(start - 1 + j * (j - 1) / 2 + i, v)) return fail(kFaultUndefinedForm), false;
          empty = v == 0.0;
        }
        if (empty) {
          make_null(e);
          continue;
        }
      }
      int32_t cursor = e > s_.ndense ? static_cast<int32_t>(s_.head(e)) : 0;
      for (int64_t q = 0; q < row.count; ++q)
        if (!add(e, static_cast<int32_t>(o + row.cols[q]), row.vals[q] * scale, cursor)) return false;
      if (!capacity_ok()) return false;
    }
    return true;
  }

  bool general(int64_t o, int64_t P, int32_t dmax, int32_t s0, int32_t ncomp) {
    const int64_t need = 2 * P + dmax;
    if (a_.iscratch.size() < need || a_.scratch.size() < need) return fail(kFaultCapacity), false;
    int32_t* ic = a_.iscratch.data();
    double* rv = a_.scratch.data();
    for (int64_t i = 1; i <= P; ++i) {
      RowBuf cur{ic, rv, 0, P};
      RowBuf nxt{ic + P, rv + P, 0, P};
      RowBuf comp{ic + 2 * P, rv + 2 * P, 0, dmax};
      int64_t q = i - 1;
      int64_t S = 1;
      for (int32_t k = ncomp - 1; k >= 0; --k) {
        const int32_t sc = s0 + k;
        const int32_t d = a_.struc(1, sc);
        const int32_t r = static_cast<int32_t>(q % d) + 1;
        q /= d;
        if (k == ncomp - 1) {
          if (!component_row(sc, r, cur)) return false;
        } else {
          if (!component_row(sc, r, comp)) return false;
          nxt.count = 0;
          for (int64_t x = 0; x < comp.count; ++x)
            for (int64_t y = 0; y < cur.count; ++y)
              nxt.push(static_cast<int32_t>(S * (comp.cols[x] - 1) + cur.cols[y]), comp.vals[x] * cur.vals[y]);
          std::swap(cur, nxt);
        }
        S *= d;
      }
      const int32_t e = static_cast<int32_t>(o + i);
      if (cur.count == 0) {
        make_null(e);
        continue;
      }
      int32_t cursor = e > s_.ndense ? static_cast<int32_t>(s_.head(e)) : 0;
      for (int64_t x = 0; x < cur.count && cur.cols[x] <= i; ++x)
        if (cur.vals[x] != 0.0 && !add(e, static_cast<int32_t>(o + cur.cols[x]), cur.vals[x], cursor)) return false;
      if (!capacity_ok()) return false;
    }
    return true;
  }

 private:
  GinvArgs& a_;
  Store& s_;
};

}  // namespace

void w6vxxg(GinvArgs& a) {
  a.status = 0;
  if (a.store == nullptr) return;
  const Store& s = *a.store;
  if (s.n > s.ndense && static_cast<int64_t>(s.n) - s.ndense + 1 > s.room()) {
    w6vflt(a.status, kFaultCapacity);
    return;
  }
  Inserter ins(a);
  ins.run();
}

}  // namespace mme
