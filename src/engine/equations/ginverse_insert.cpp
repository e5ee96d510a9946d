#include "engine/equations/ginverse_insert.h"

#include <cstdlib>
#include <utility>
#include <ostream>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"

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

// Columns of a row listed ascending (the values are held by column, so only the list moves).
void sort_columns(structure_rows::Row& row) {
  for (int32_t x = 2; x <= row.count; ++x) {
    const int32_t c = row.cols(x);
    int32_t y = x - 1;
    for (; y >= 1 && row.cols(y) > c; --y) row.cols(y + 1) = row.cols(y);
    row.cols(y + 1) = c;
  }
}

class Inserter {
 public:
  explicit Inserter(GinvArgs& a) : a_(a), s_(*a.store) {}

  void run() {
    int64_t o = 1;
    for (int32_t t = 1; t <= a_.terms.count; ++t) {
      const int32_t size = a_.terms.size(t);
      const int32_t link = a_.terms.code(t);
      const int32_t group = a_.terms.group(t);
      if (link > 0 && (group < 1 || group == a_.current_group)) {
        if (o + size > s_.n) return fail(fault_codes::kGinverseRowEnd);
        if (link <= 10000 ? !scaled_identity(o, size, link) : !direct_product(o, size, link)) return;
      }
      o += size > 0 ? size : 0;
    }
  }

 private:
  void fail(int32_t code) { w6vflt(a_.status, code); }

  bool capacity_ok() {
    if (s_.count + s_.n > s_.capacity) {
      fail(fault_codes::kSpace);
      return false;
    }
    return true;
  }

  // Starts sparse row e with its diagonal holding v, then runs the capacity test.
  bool start_row(int32_t e, double v) {
    if (w6vlld(s_.vals, s_.links, s_.count, s_.head(e), e, v) != 0) {
      fail(fault_codes::kSpace);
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
    fail(rc == kNoRoom ? fault_codes::kSpace : fault_codes::kGinverseRowEnd);
    return false;
  }

  bool add_diagonal(int32_t e, double v) {
    const int64_t pos = w6vxii(e, s_.links, s_.ndense, s_.dsize);
    if (pos < 1) {
      fail(fault_codes::kGinverseRowEnd);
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
      fail(fault_codes::kRowsUnreadable);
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
    const int64_t form = a_.forms.srec(4, sc), sw = a_.forms.srec(5, sc), dw = a_.forms.srec(6, sc);
    if (form != 0 && !(form < 100 && form != -1 && dw == 0)) return false;
    if (sw > 1000) return false;
    scale = 1.0;
    if (dw != 0) {
      const int64_t p = std::llabs(dw);
      if (p > a_.forms.work.size()) return false;
      scale = a_.forms.work(p);
    }
    if (sw < 0) {
      if (-sw > a_.forms.work.size()) return false;
      scale *= a_.forms.work(-sw);
    }
    return true;
  }

  // Known matrix k: order, storage form and value start (a form above 10 starts one order later).
  bool known(int32_t k, int64_t& order, int64_t& form, int64_t& start) const {
    if (k < 1 || k > a_.forms.known.locainv.cols()) return false;
    const auto entry = known_arrays::entry(a_.forms.known.locainv, k);
    order = entry.size();
    form = entry.form();
    start = entry.first_value();
    if (form > 10 && form < 20) {
      form -= 10;
      start += order;
    }
    return order >= 0;
  }

  bool known_value(int64_t pos, double& v) const {
    if (pos < 1 || pos > a_.forms.known.ainv.size()) return false;
    v = a_.forms.known.ainv(pos);
    return true;
  }

  // Lower-triangle entries (j, K(i, j)), j <= i, of row i of known matrix k, columns ascending.
  bool known_lower_row(int32_t k, int64_t order, int64_t form, int64_t start, int32_t i, RowBuf& row) const {
    row.count = 0;
    double v = 0.0;
    switch (form) {
      case known_arrays::form::kPerRecord:
        if (!known_value(start + i - 1, v)) return false;
        if (v != 0.0 && !row.push(i, v)) return false;
        return true;
      case known_arrays::form::kDensePacked:
        for (int32_t j = 1; j <= i; ++j) {
          if (!known_value(start - 1 + static_cast<int64_t>(i) * (i - 1) / 2 + j, v)) return false;
          if (v != 0.0 && !row.push(j, v)) return false;
        }
        return true;
      case known_arrays::form::kSparseInverse: {
        const int64_t l = known_arrays::entry(a_.forms.known.locainv, k).words();
        if (l < 1 || l + order - 1 > a_.forms.known.llainv.size()) return false;
        const int64_t cbase = l + order - 1;
        for (int64_t q = static_cast<int64_t>(a_.forms.known.llainv(l + i - 1)) + 1;; ++q) {
          if (cbase + q > a_.forms.known.llainv.size() || !known_value(start + q - 1, v)) return false;
          const int32_t c = a_.forms.known.llainv(cbase + q);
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
    if (form == known_arrays::form::kDensePacked) return known_value(start - 1 + static_cast<int64_t>(j) * (j - 1) / 2 + r, v);
    if (form != known_arrays::form::kSparseInverse) return true;
    const int64_t l = known_arrays::entry(a_.forms.known.locainv, k).words();
    if (l < 1 || l + order - 1 > a_.forms.known.llainv.size()) return false;
    const int64_t cbase = l + order - 1;
    for (int64_t q = static_cast<int64_t>(a_.forms.known.llainv(l + j - 1)) + 1;; ++q) {
      if (cbase + q > a_.forms.known.llainv.size()) return false;
      const int32_t c = a_.forms.known.llainv(cbase + q);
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
    for (int32_t j = r + 1; j <= order && form != known_arrays::form::kPerRecord; ++j) {
      if (!known_below(k, order, form, start, j, r, v)) return false;
      if (v != 0.0 && !row.push(j, v * scale)) return false;
    }
    return true;
  }

  // Row r of the inverse of component structure sc, from its stored form, compacted into `row`
  // (columns ascending). Reads through the by-column area comp_ and the cursors cur_ that the
  // calling path laid out. False with a fault.
  bool component_row(int32_t sc, int32_t r, RowBuf& row) {
    row.count = 0;
    const auto component = structure(a_.forms.struc, sc);
    const int32_t d = component.order();
    if (d < 1 || comp_.values.size() < d || comp_.cols.size() < d) return fail(fault_codes::kSpace), false;
    int64_t triple_words[3] = {a_.forms.srec(4, sc), a_.forms.srec(5, sc), a_.forms.srec(6, sc)};
    int64_t prow = r - 1;
    int32_t fault = 0;
    if (structure_rows::w6vvrw(*a_.forms.ctx, comp_, prow, component.entries(), lumexa::View1<int64_t>(triple_words, 3),
                               a_.forms.work, 0, component.model(), known_data(), cur_, fault) != 0) {
      fail(fault);
      return false;
    }
    sort_columns(comp_);
    for (int32_t x = 1; x <= comp_.count; ++x)
      if (!row.push(comp_.cols(x), comp_.values(comp_.cols(x)))) return fail(fault_codes::kSpace), false;
    return true;
  }

  const structure_rows::KnownData& known_data() const { return a_.forms.known; }

  bool direct_product(int64_t o, int32_t size, int32_t link) {
    const int32_t ncomp = link / 10000;
    const int32_t s0 = link % 10000;
    if (s0 < 1 || s0 + ncomp - 1 > a_.forms.struc.cols() || s0 + ncomp - 1 > a_.forms.srec.cols()) {
      fail(fault_codes::kRowsUnreadable);
      return false;
    }
    int64_t P = 1;
    int32_t dmax = 1;
    for (int32_t k = 0; k < ncomp; ++k) {
      const int32_t d = structure(a_.forms.struc, s0 + k).order();
      if (d < 1) return fail(fault_codes::kRowsUnreadable), false;
      P *= d;
      if (d > dmax) dmax = d;
      if (P > s_.n) return fail(fault_codes::kGinverseRowEnd), false;
    }
    const int32_t last = s0 + ncomp - 1;
    const int32_t last_code = structure(a_.forms.struc, last).model();
    // The equations the known matrix really covers when its order differs from the structure's.
    int64_t korder = 0, kform = 0, kstart = 0;
    auto simple = [](int32_t code) { return code < model_code::kAr || code > model_code::kCor; };
    const bool fast = ncomp == 1 || (ncomp == 2 && simple(structure(a_.forms.struc, s0).model()) && simple(last_code));
    const bool known_last = fast && last_code < 0 && known(-last_code, korder, kform, kstart);
    int64_t rows = P;
    if (known_last && korder != structure(a_.forms.struc, last).order()) {
      w6verror(a_.forms.ctx->einfo, "nrm/grm matrix is not the expected size", 2);
      rows = P / structure(a_.forms.struc, last).order() * korder;
    }
    if (o + rows > s_.n) return fail(fault_codes::kGinverseRowEnd), false;
    for (int64_t i = 1; i <= rows; ++i) {
      const int32_t e = static_cast<int32_t>(o + i);
      if (e > s_.ndense && s_.links.next(s_.head(e)) == -1 && !start_row(e, 0.0)) return false;
    }
    (void)size;
    if (structure(a_.forms.struc, s0).is_xfa()) {
      if (!factor_equations(s0, o, P, 1)) return false;
    } else if (last_code == model_code::kFa) {
      if (!factor_equations(last, o, P, 2)) return false;
    }

    double scale = 1.0;
    if (fast && last_code == model_code::kIdentity && plain_scale(last, scale)) {
      if (ncomp == 1) {
        for (int64_t i = 1; i <= P; ++i)
          if (!add_diagonal(static_cast<int32_t>(o + i), scale)) return false;
        return true;
      }
      return identity_last(o, s0, structure(a_.forms.struc, last).order(), scale);
    }
    if (known_last && plain_scale(last, scale)) {
      if (ncomp == 1) return known_fast(-last_code, o, korder, kform, kstart, scale);
      return known_last_pair(-last_code, o, s0, korder, kform, kstart, scale);
    }
    return general(o, P, dmax, s0, ncomp);
  }

  // Lays the by-column area of one component row of order up to d (and, without the caller's
  // cursors, d cursors) at the tails of the scratch vectors; `reals`/`ints` words before them
  // stay the caller's. False with fault 6 when they do not fit.
  bool tail_area(int32_t d, int64_t reals, int64_t ints) {
    const bool own = a_.cursors.size() >= d;
    const int64_t ni = d + (own ? 0 : d);
    if (a_.scratch.size() < reals + d || a_.iscratch.size() < ints + ni) return fail(fault_codes::kSpace), false;
    int32_t* ic = a_.iscratch.data() + (a_.iscratch.size() - ni);
    comp_ = structure_rows::Row{lumexa::View1<double>(a_.scratch.data() + (a_.scratch.size() - d), d),
                                lumexa::View1<int32_t>(ic, d), 0};
    cur_ = own ? lumexa::View1<int32_t>(a_.cursors.data(), d) : lumexa::View1<int32_t>(ic + d, d);
    return true;
  }

  // The first component's inverse as a dense q x q matrix in scratch words [0, q*q); the rest of
  // the scratch from q*q on is free for the caller afterwards. False with a fault.
  bool first_component(int32_t sc, int32_t q, int64_t extra) {
    const int64_t qq = static_cast<int64_t>(q) * q;
    if (a_.scratch.size() < qq + q + extra || a_.iscratch.size() < q + extra) return fail(fault_codes::kSpace), false;
    if (!tail_area(q, qq + q, q)) return false;
    double* m = a_.scratch.data();
    for (int64_t x = 0; x < qq; ++x) m[x] = 0.0;
    RowBuf row{a_.iscratch.data(), m + qq, 0, q};
    for (int32_t r = 1; r <= q; ++r) {
      if (!component_row(sc, r, row)) return false;
      for (int64_t x = 0; x < row.count; ++x) m[static_cast<int64_t>(r - 1) * q + row.cols[x] - 1] = row.vals[x];
    }
    return true;
  }

  // First component's rows repeated along an identity of order L: element ((a-1)L + l, (b-1)L + l)
  // gets A(a, b) * scale.
  bool identity_last(int64_t o, int32_t s0, int32_t L, double scale) {
    const int32_t q = structure(a_.forms.struc, s0).order();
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
    const int32_t q = structure(a_.forms.struc, s0).order();
    if (!first_component(s0, q, d + 1)) return false;
    const double* m = a_.scratch.data();
    const int64_t qq = static_cast<int64_t>(q) * q;
    // Known rows with a non-zero entry anywhere (lower part or mirrored), in iscratch from q.
    int32_t* used = a_.iscratch.data() + q;
    for (int64_t i = 0; i <= d; ++i) used[i] = 0;
    // Rows of K come one at a time, their columns after `used`, their values after A.
    if (a_.iscratch.size() < q + 2 * (d + 1) || a_.scratch.size() < qq + q + d + 1)
      return fail(fault_codes::kSpace), false;
    RowBuf row{a_.iscratch.data() + q + d + 1, a_.scratch.data() + qq + q, 0, d + 1};
    for (int32_t i = 1; i <= d; ++i) {
      if (!known_lower_row(k, d, form, start, i, row)) return fail(fault_codes::kKnownStorage), false;
      const bool diag_zero = row.count == 0 || row.cols[row.count - 1] != i || row.vals[row.count - 1] == 0.0;
      if (diag_zero && a_.zero_diag_check == 1)
        for (int32_t a = 1; a <= q; ++a)
          if (store_diagonal(static_cast<int32_t>(o + static_cast<int64_t>(a - 1) * d + i)) != 0.0) {
            w6verror(a_.forms.ctx->einfo, " Unexpected data when GRM diagonal element is ZERO", 2);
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

  // Factor equations of extended factor-analytic component sc (position 1 first, 2 last).
  bool factor_equations(int32_t sc, int64_t o, int64_t P, int32_t position) {
    const auto fa = structure(a_.forms.struc, sc);
    const int32_t order = fa.order();
    const int32_t m = fa.factors();
    const int32_t p = fa.first_param();
    const int64_t nparams = static_cast<int64_t>(order - m) * (m + 1);
    if (m < 0 || m > order || p < 1 || p - 1 + nparams > a_.gamma.size()) return fail(fault_codes::kRowsUnreadable), false;
    int32_t q = 0, flag = a_.factor_flag != nullptr ? *a_.factor_flag : 0, fault = 0;
    const lumexa::View1<const double> params(a_.gamma.data() + (p - 1), nparams);
    if (a_.xfa_zero != nullptr && o + 1 > s_.ndense) {
      XfaZeroTerm zt;
      zt.o = o;
      zt.position = position;
      zt.q = order - m;
      zt.m = m;
      zt.L = static_cast<int32_t>(P / order);
      zt.p1 = p;
      zt.col = sc;
      if (!xfa_capture_term(s_, zt, a_.gamma, *a_.xfa_zero)) return fail(fault_codes::kSpace), false;
    }
    const int32_t rc =
        w6vxxf(a_.forms.ctx->einfo, s_, o, params, position, m, order, static_cast<int32_t>(P / order), q, flag, fault);
    if (a_.factor_flag != nullptr) *a_.factor_flag = flag;
    if (rc != 0) return fail(fault), false;
    return capacity_ok();
  }

  double store_diagonal(int32_t e) const {
    const int64_t pos = w6vxii(e, s_.links, s_.ndense, s_.dsize);
    return pos >= 1 ? s_.at(pos) : 0.0;
  }

  bool known_fast(int32_t k, int64_t o, int64_t order, int64_t form, int64_t start, double scale) {
    const int64_t need = order + 1;
    if (a_.iscratch.size() < need || a_.scratch.size() < need) return fail(fault_codes::kSpace), false;
    RowBuf row{a_.iscratch.data(), a_.scratch.data(), 0, need};
    for (int32_t i = 1; i <= order; ++i) {
      const int32_t e = static_cast<int32_t>(o + i);
      if (!known_lower_row(k, order, form, start, i, row)) return fail(fault_codes::kKnownStorage), false;
      const bool diag_zero = row.count == 0 || row.cols[row.count - 1] != i || row.vals[row.count - 1] == 0.0;
      if (diag_zero && a_.zero_diag_check == 1 && store_diagonal(e) != 0.0)
        w6verror(a_.forms.ctx->einfo, " Unexpected data when GRM diagonal element is ZERO", 2);
      if (form == known_arrays::form::kPerRecord && row.count == 0) {
        make_null(e);
        continue;
      }
      if (form == known_arrays::form::kDensePacked && row.count == 0 && diag_zero) {
        bool empty = true;
        double v = 0.0;
        for (int64_t j = i + 1; j <= order && empty; ++j) {
          if (!known_value(start - 1 + j * (j - 1) / 2 + i, v)) return fail(fault_codes::kKnownStorage), false;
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
    int64_t sum_orders = 0;
    for (int32_t k = 0; k < ncomp; ++k) sum_orders += structure(a_.forms.struc, s0 + k).order();
    const bool own = a_.cursors.size() >= sum_orders;
    if (a_.scratch.size() < P + dmax || a_.iscratch.size() < P + dmax + (own ? 0 : sum_orders))
      return fail(fault_codes::kSpace), false;
    structure_rows::Row out{lumexa::View1<double>(a_.scratch.data(), P), lumexa::View1<int32_t>(a_.iscratch.data(), P), 0};
    structure_rows::Row comp{lumexa::View1<double>(a_.scratch.data() + P, dmax),
                             lumexa::View1<int32_t>(a_.iscratch.data() + P, dmax), 0};
    const lumexa::View1<int32_t> cursors =
        own ? a_.cursors : lumexa::View1<int32_t>(a_.iscratch.data() + P + dmax, sum_orders);
    ProductForms forms{a_.forms.struc, a_.forms.srec, {}, a_.forms.work, known_data(), a_.forms.ctx};
    ProductRowSpec spec;
    spec.ncomp = ncomp;
    spec.first = s0;
    for (int64_t i = 1; i <= P; ++i) {
      spec.p = i;
      int32_t fault = 0;
      if (w6vxxr(spec, forms, out, comp, cursors, fault) != 0) return fail(fault), false;
      const int32_t e = static_cast<int32_t>(o + i);
      if (out.count == 0) {
        make_null(e);
        continue;
      }
      int32_t cursor = e > s_.ndense ? static_cast<int32_t>(s_.head(e)) : 0;
      for (int32_t x = 1; x <= out.count && out.cols(x) <= i; ++x) {
        const double v = out.values(out.cols(x));
        if (v != 0.0 && !add(e, static_cast<int32_t>(o + out.cols(x)), v, cursor)) return false;
      }
      if (!capacity_ok()) return false;
    }
    return true;
  }

 private:
  GinvArgs& a_;
  Store& s_;
  structure_rows::Row comp_;
  lumexa::View1<int32_t> cur_;
};

// Equation map of an extended factor-analytic term: trait a or factor f (index q + f) at level l.
struct XfaMap {
  int64_t o;
  int32_t position, q, m, L;
  int32_t eq(int32_t idx, int32_t l) const {
    return static_cast<int32_t>(position == 1 ? o + static_cast<int64_t>(idx - 1) * L + l
                                              : o + static_cast<int64_t>(l - 1) * (q + m) + idx);
  }
  // Trait index (1..q) and level of equation e of the term, 0 for factors and other equations.
  int32_t trait(int32_t e, int32_t& l) const {
    const int64_t k = static_cast<int64_t>(e) - o - 1;
    if (k < 0 || k >= static_cast<int64_t>(q + m) * L) return 0;
    const int32_t idx = static_cast<int32_t>(position == 1 ? k / L : k % (q + m)) + 1;
    l = static_cast<int32_t>(position == 1 ? k % L : k / (q + m)) + 1;
    return idx <= q ? idx : 0;
  }
};

}  // namespace

int32_t w6vxxr(const ProductRowSpec& spec, const ProductForms& f, structure_rows::Row& out, structure_rows::Row& comp,
               lumexa::View1<int32_t> cursors, int32_t& fault) {
  out.count = 0;
  const int32_t K = spec.ncomp;
  if (K < 1 || spec.first < 1 || spec.first + K - 1 > f.struc.cols() || spec.first + K - 1 > f.srec.cols())
    return w6vflt(fault, fault_codes::kRowsUnreadable);
  // Cursor stretch of component k starts after the orders of the components before it.
  int64_t P = 1, cursor_end = 0;
  for (int32_t k = 1; k <= K; ++k) {
    const int32_t d = structure(f.struc, spec.first + k - 1).order();
    if (d < 1) return w6vflt(fault, fault_codes::kRowsUnreadable);
    P *= d;
    cursor_end += d;
  }
  if (spec.p < 1 || spec.p > P || out.values.size() < P || out.cols.size() < P) return w6vflt(fault, fault_codes::kRowsUnreadable);
  int64_t prow = spec.p - 1;
  int64_t S = 1;
  for (int32_t k = K; k >= 1; --k) {
    const int32_t sc = spec.first + k - 1;
    const auto component = structure(f.struc, sc);
    const int32_t d = component.order();
    cursor_end -= d;
    const lumexa::View1<int32_t> cur = cursors.size() >= cursor_end + d
                                           ? lumexa::View1<int32_t>(cursors.data() + cursor_end, d)
                                           : lumexa::View1<int32_t>();
    const lumexa::View1<const int32_t> desc = component.entries();
    int64_t local[3] = {f.srec(4, sc), f.srec(5, sc), f.srec(6, sc)};
    lumexa::View1<int64_t> triple(local, 3);
    int32_t selector = 0;
    if (k == spec.deriv_comp && component.first_param() > 0) {
      const int64_t rec = static_cast<int64_t>(component.first_param()) + spec.param;
      if (rec < 1 || rec > f.prec.cols()) return w6vflt(fault, fault_codes::kRowsUnreadable);
      triple = lumexa::View1<int64_t>(&f.prec(4, rec), 3);
      const int32_t sel = spec.param - component.non_variance() + 1;
      selector = -(sel > 0 ? sel : 0);
    }
    structure_rows::Row& target = k == K ? out : comp;
    if (target.values.size() < d || target.cols.size() < d) return w6vflt(fault, fault_codes::kRowsUnreadable);
    if (structure_rows::w6vvrw(*f.ctx, target, prow, desc, triple, f.work, selector, component.model(), f.known, cur,
                               fault) != 0)
      return 1;
    sort_columns(target);
    if (k == K) {
      for (int32_t x = 1; x <= out.count; ++x) out.values(out.cols(x)) /= spec.divisor;
    } else {
      // Multiplied out in place: columns S(c-1) + j of the new row lie above S except for c = 1,
      // which comes last, so no old value is overwritten before it is read.
      const int32_t rc = out.count;
      for (int32_t x = comp.count; x >= 1; --x) {
        const int32_t c = comp.cols(x);
        const double a = comp.values(c);
        for (int32_t y = rc; y >= 1; --y) {
          const int32_t j = out.cols(y);
          const int64_t col = S * (c - 1) + j;
          out.values(col) = a * out.values(j);
          out.cols(static_cast<int64_t>(x - 1) * rc + y) = static_cast<int32_t>(col);
        }
      }
      out.count = comp.count * rc;
    }
    S *= d;
  }
  if (spec.weight_base >= 1) {
    auto weight = [&](int64_t i, double& w) {
      const int64_t pos = spec.weight_base + spec.weight_offset + i;
      if (pos < 1 || pos > f.work.size()) return false;
      w = f.work(pos);
      return true;
    };
    double wp = 0.0, wj = 0.0;
    if (!weight(spec.p, wp)) return w6vflt(fault, fault_codes::kRowsUnreadable);
    for (int32_t x = 1; x <= out.count; ++x) {
      const int32_t j = out.cols(x);
      if (!weight(j, wj)) return w6vflt(fault, fault_codes::kRowsUnreadable);
      if (wj <= 0.0) lumexa::diagnostic_output() << "XDWX_640 " << spec.p << ' ' << j << '\n';
      out.values(j) *= wp * wj;
    }
  }
  return 0;
}

int32_t w6vxxf(error_handler_type::error_handler& err, Store& s, int64_t o, lumexa::View1<const double> params,
               int32_t position, int32_t m, int32_t order, int32_t L, int32_t& q, int32_t& flag, int32_t& fault) {
  q = order - m;
  if (q < 0 || m < 0 || L < 1 || o < 0 || o + static_cast<int64_t>(order) * L > s.n ||
      params.size() < static_cast<int64_t>(q) * (m + 1))
    return w6vflt(fault, fault_codes::kXfaFactors);
  for (int64_t e = o + 1; e <= o + static_cast<int64_t>(order) * L; ++e) {
    const int32_t eq = static_cast<int32_t>(e);
    if (eq <= s.ndense) continue;
    if (s.links.next(s.head(eq)) == -1 && w6vlld(s.vals, s.links, s.count, s.head(eq), eq, 0.0) != 0)
      return w6vflt(fault, fault_codes::kSpace);
  }
  bool any_zero = false;
  for (int32_t a = 1; a <= q; ++a) any_zero = any_zero || params(a) == 0.0;
  if (!any_zero) return 0;
  if (m > 100) return w6vflt(fault, fault_codes::kXfaFactors);
  flag = -1;
  const XfaMap map{o, position, q, m, L};
  auto lambda = [&](int32_t a, int32_t f) { return params(q + static_cast<int64_t>(f - 1) * q + a); };
  auto zero_trait = [&](int32_t e, int32_t& l) {
    const int32_t a = map.trait(e, l);
    return a > 0 && params(a) == 0.0 ? a : 0;
  };
  // The substitution works on linked rows: a term reaching into the dense block cannot take it.
  if (o + 1 <= s.ndense) {
    w6verror(err,
             "A factor-analytic term with a specific variance of zero cannot be held in the dense equations; "
             "leave it out of the dense terms",
             3);
    return w6vflt(fault, fault_codes::kXfaFactors);
  }
  int32_t rc = 0;
  // Adds v to the element (i, j) of the full matrix as held in the lower triangle.
  auto put = [&](int32_t i, int32_t j, double v) {
    if (rc != 0 || v == 0.0) return;
    const int32_t r = i > j ? i : j, c = i > j ? j : i;
    if (r <= s.ndense) {
      s.d(r, c) += v;
      return;
    }
    int32_t cursor = static_cast<int32_t>(s.head(r));
    const int32_t k = w6vlli(s.vals, s.links, s.count, cursor, c, v);
    if (k != 0) rc = k;
  };
  // x_u = sum_f lambda(a, f) x_phi(f, l) turns the quadratic form's matrix C into T'CT. An
  // element stored once in the lower triangle stands for both (i, j) and (j, i); a product that
  // lands on a diagonal therefore counts twice.
  // Rows of the zero traits first: they add only to factor rows, which lie above every trait of
  // the same level, so the rows being read are never written.
  const int32_t first_zero_row = map.eq(1, 1);
  for (int32_t l = 1; l <= L && rc == 0; ++l) {
    for (int32_t a = 1; a <= q && rc == 0; ++a) {
      if (params(a) != 0.0) continue;
      const int32_t u = map.eq(a, l);
      for (int64_t c = s.head(u); c > 0 && rc == 0; c = s.links.next(c)) {
        const int32_t col = s.links.col(c);
        const double v = s.vals(c);
        int32_t l2 = 0;
        const int32_t b = col == u ? a : zero_trait(col, l2);
        if (col == u) l2 = l;
        for (int32_t f = 1; f <= m; ++f) {
          const int32_t pf = map.eq(q + f, l);
          if (b == 0) {
            put(pf, col, lambda(a, f) * v);
          } else {
            for (int32_t g = 1; g <= m; ++g) {
              const int32_t pg = map.eq(q + g, l2);
              if (col == u && pg < pf) continue;  // the diagonal: each unordered pair once
              put(pf, pg, lambda(a, f) * lambda(b, g) * v * (col != u && pf == pg ? 2.0 : 1.0));
            }
          }
        }
      }
    }
  }
  // Cells at zero-trait columns in every other row: (e, u) becomes (e, phi). New cells of the row
  // being walked lie at factor columns, above the cell in hand, and are passed over as such.
  for (int32_t e = first_zero_row + 1; e <= s.n && rc == 0; ++e) {
    int32_t l0 = 0;
    if (zero_trait(e, l0) != 0) continue;
    const int64_t h = s.head(e);
    if (s.links.next(h) < 0) continue;
    for (int64_t c = h; c > 0 && rc == 0; c = s.links.next(c)) {
      const int32_t col = s.links.col(c);
      if (col >= e) break;
      int32_t l2 = 0;
      const int32_t b = zero_trait(col, l2);
      if (b == 0) continue;
      const double v = s.vals(c);
      for (int32_t g = 1; g <= m; ++g) {
        const int32_t pg = map.eq(q + g, l2);
        put(e, pg, lambda(b, g) * v * (pg == e ? 2.0 : 1.0));
      }
    }
  }
  if (rc == kNoRoom) return w6vflt(fault, fault_codes::kSpace);
  if (rc != 0) return w6vflt(fault, fault_codes::kXfaFactors);
  for (int32_t l = 1; l <= L; ++l)
    for (int32_t a = 1; a <= q; ++a)
      if (params(a) == 0.0) s.links.set_col(s.head(map.eq(a, l)), 0);
  return 0;
}

void w6vxxg(GinvArgs& a) {
  a.status = 0;
  if (a.store == nullptr) return;
  const Store& s = *a.store;
  if (s.n > s.ndense && static_cast<int64_t>(s.n) - s.ndense + 1 > s.room()) {
    w6vflt(a.status, fault_codes::kSpace);
    return;
  }
  if (a.xfa_zero != nullptr) a.xfa_zero->clear();
  Inserter ins(a);
  ins.run();
}

}  // namespace mme
