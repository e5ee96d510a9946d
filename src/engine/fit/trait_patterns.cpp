#include "engine/fit/trait_patterns.h"

#include <algorithm>
#include <cmath>

#include "engine/fit/banded_patterns.h"
#include "engine/fit/em_helpers.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/messages/core_messages.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"

namespace trait_patterns {

namespace {

constexpr int32_t kNotPositive = 1009;

int32_t set_fault(int32_t& fault, int32_t code) {
  if (fault == 0) fault = code;
  return 1;
}

// In-place inverse of the leading k x k block of the dense row-major matrix a (stride k) by its
// Cholesky factor; false when it is not positive definite. logdet receives log|a|.
bool invert_pd(std::vector<double>& a, int32_t k, double& logdet) {
  logdet = 0.0;
  std::vector<double> L(static_cast<std::size_t>(k) * k, 0.0);
  auto at = [k](int32_t i, int32_t j) { return static_cast<std::size_t>(i) * k + j; };
  for (int32_t j = 0; j < k; ++j) {
    double s = a[at(j, j)];
    for (int32_t q = 0; q < j; ++q) s -= L[at(j, q)] * L[at(j, q)];
    if (!(s > 0.0)) return false;
    L[at(j, j)] = std::sqrt(s);
    logdet += std::log(s);
    for (int32_t i = j + 1; i < k; ++i) {
      double v = a[at(i, j)];
      for (int32_t q = 0; q < j; ++q) v -= L[at(i, q)] * L[at(j, q)];
      L[at(i, j)] = v / L[at(j, j)];
    }
  }
  // inv(L) column by column, then inv(a) = inv(L)' inv(L).
  std::vector<double> Li(static_cast<std::size_t>(k) * k, 0.0);
  for (int32_t j = 0; j < k; ++j) {
    Li[at(j, j)] = 1.0 / L[at(j, j)];
    for (int32_t i = j + 1; i < k; ++i) {
      double v = 0.0;
      for (int32_t q = j; q < i; ++q) v -= L[at(i, q)] * Li[at(q, j)];
      Li[at(i, j)] = v / L[at(i, i)];
    }
  }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double v = 0.0;
      for (int32_t q = i; q < k; ++q) v += Li[at(q, i)] * Li[at(q, j)];
      a[at(i, j)] = a[at(j, i)] = v;
    }
  return true;
}

// The d x d matrix of structure column tc, row by row into the row-major dst, through the parameter
// record `rec` (given afresh to each row: the reader moves it on) and the derivative selector.
// rv, rc and cur hold d entries.
int32_t read_matrix(const Inputs& in, int64_t tc, const int64_t (&rec)[3], int32_t selector, std::vector<double>& rv,
                    std::vector<int32_t>& rc, std::vector<int32_t>& cur, double* dst, int32_t& fault) {
  const int32_t d = in.d;
  const auto column = structure(in.forms.struc, tc);
  const lumexa::View1<const int32_t> desc = column.entries();
  for (int32_t r = 1; r <= d; ++r) {
    int64_t triple[3] = {rec[0], rec[1], rec[2]};
    structure_rows::Row row{lumexa::View1<double>(rv.data(), d), lumexa::View1<int32_t>(rc.data(), d), 0};
    for (int32_t j = 1; j <= d; ++j) rv[static_cast<std::size_t>(j - 1)] = 0.0;
    int64_t prow = r - 1;
    if (structure_rows::w6vvrw(*in.forms.ctx, row, prow, desc, lumexa::View1<int64_t>(triple, 3), in.forms.work, selector, column.model(),
                               in.forms.known, lumexa::View1<int32_t>(cur.data(), d), fault) != 0)
      return 1;
    double* out = dst + static_cast<std::ptrdiff_t>(r - 1) * d;
    for (int32_t j = 1; j <= d; ++j) out[j - 1] = 0.0;
    for (int32_t x = 1; x <= row.count; ++x) out[row.cols(x) - 1] = row.values(row.cols(x));
  }
  return 0;
}

// dM/dtheta of every parameter of each section's trait structure, read row by row from the
// parameter records' first forms, as the G working variables read them: the variances of a
// heterogeneous or scaled correlation (those past descriptor entry 5) ask for their own
// derivative rows by their selector, the correlations and the factor elements of the Cholesky
// and antedependence forms for plain rows. Without records the parameters are taken as the
// elements (i, j) of an unstructured M in packed order.
int32_t derivatives(const Inputs& in, Store& out, int32_t& fault) {
  const int32_t d = in.d;
  const auto dd = static_cast<int64_t>(d) * d;
  out.deriv.clear();
  out.deriv_start.assign(static_cast<std::size_t>(std::max(in.nsect, 1)), 0);
  std::vector<double> rv(static_cast<std::size_t>(d), 0.0);
  std::vector<int32_t> rc(static_cast<std::size_t>(d), 0), cur(static_cast<std::size_t>(d), 0);
  for (int32_t s = 1; s <= in.nsect; ++s) {
    out.deriv_start[static_cast<std::size_t>(s - 1)] = static_cast<int64_t>(out.deriv.size());
    const int64_t tc = static_cast<int64_t>(in.sections(3, s)) + 1;
    if (tc < 1 || tc > in.forms.struc.cols()) return set_fault(fault, fault_codes::kRowsUnreadable);
    const auto column = structure(in.forms.struc, tc);
    const int32_t np = column.nparam(), e4 = column.first_param(), e5 = column.non_variance();
    const std::size_t base = out.deriv.size();
    out.deriv.resize(base + static_cast<std::size_t>(std::max(np, 0) * dd), 0.0);
    double* E = out.deriv.data() + base;
    for (int32_t k = 1; k <= np; ++k) {
      double* Ek = E + (k - 1) * dd;
      const int32_t theta = e4 + k - 1;
      if (in.forms.prec.cols() == 0) {
        int32_t i = 1;
        while (i * (i + 1) / 2 < k) ++i;
        const int32_t j = k - i * (i - 1) / 2;
        if (i > d) return set_fault(fault, fault_codes::kRowsUnreadable);
        Ek[(i - 1) * d + j - 1] = Ek[(j - 1) * d + i - 1] = 1.0;
        continue;
      }
      if (theta < 1 || theta > in.forms.prec.cols()) return set_fault(fault, fault_codes::kRowsUnreadable);
      const int64_t rec[3] = {in.forms.prec(1, theta), in.forms.prec(2, theta), in.forms.prec(3, theta)};
      if (read_matrix(in, tc, rec, std::max(k - e5, 0), rv, rc, cur, Ek, fault) != 0) return 1;
    }
  }
  return 0;
}

}  // namespace

Patterns Store::view(int32_t d) const {
  Patterns p;
  p.d = d;
  p.count = static_cast<int32_t>(code.size());
  p.unit = lumexa::View1<const int32_t>(unit.data(), static_cast<int64_t>(unit.size()));
  p.code = lumexa::View1<const int32_t>(code.data(), static_cast<int64_t>(code.size()));
  p.units = lumexa::View1<const int64_t>(units.data(), static_cast<int64_t>(units.size()));
  p.inverse = lumexa::View1<const double>(inverse.data(), static_cast<int64_t>(inverse.size()));
  p.deriv = lumexa::View1<const double>(deriv.data(), static_cast<int64_t>(deriv.size()));
  p.deriv_start = lumexa::View1<const int64_t>(deriv_start.data(), static_cast<int64_t>(deriv_start.size()));
  return p;
}

int64_t most_patterns(int32_t d, int64_t units, int32_t sections) {
  const int64_t codes = d >= 1 && d < 31 ? ((int64_t{1} << d) - 1) * std::max(sections, 1) : units;
  return std::max<int64_t>(1, std::min(codes, units));
}

int32_t form_patterns(error_handler_type::error_handler& err, const Inputs& in, Store& out, int32_t& fault) {
  const int32_t d = in.d;
  int64_t nunits = 0;
  for (int32_t s = 1; s <= in.nsect; ++s) nunits += (in.sections(1, s) + d - 1) / d;
  // The coding reads the responses from a compact copy: its positions are 32-bit.
  std::vector<double> yv(static_cast<std::size_t>(std::max<int64_t>(nunits * d, 1)), 0.0);
  std::vector<int32_t> pv(yv.size(), 1);
  std::vector<int64_t> table(static_cast<std::size_t>(2 * std::max<int64_t>(nunits, 1)), 0);
  // A record without weight leaves the model as a missing trait would, so that its unit's residual
  // block is the trait structure on the other traits (a zero row of R^-1 would condition on it).
  out.dropped = 0;
  for (int64_t r = 1; r <= nunits * d; ++r) {
    double& y = yv[static_cast<std::size_t>(r - 1)];
    y = in.y(in.pos(r));
    if (r <= in.weights.size() && !(in.weights(r) > 0.0) && y != in.missing) {
      y = in.missing;
      ++out.dropped;
    }
    pv[static_cast<std::size_t>(r - 1)] = static_cast<int32_t>(r);
  }
  out.unit.assign(static_cast<std::size_t>(nunits), 0);
  int32_t count = 0;
  em_helpers::w6vemv(lumexa::View1<const double>(yv.data(), static_cast<int64_t>(yv.size())),
                     lumexa::View1<const int32_t>(pv.data(), static_cast<int64_t>(pv.size())), 0, d,
                     lumexa::View2<int64_t>(table.data(), 2, std::max<int64_t>(nunits, 1)), count,
                     lumexa::View1<int32_t>(out.unit.data(), nunits), in.missing, in.nsect, in.sections);
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  out.code.assign(static_cast<std::size_t>(count), 0);
  out.key.assign(static_cast<std::size_t>(count), 0);
  out.units.assign(static_cast<std::size_t>(count), 0);
  out.section.assign(static_cast<std::size_t>(count), 0);
  out.inverse.assign(static_cast<std::size_t>(count * m), 0.0);
  out.forms.assign(static_cast<std::size_t>(6 * count), 0);
  out.logdet = 0.0;
  out.weight_totals.clear();
  if (count > 0 && in.weights.size() >= nunits * d) {
    out.weight_totals.assign(static_cast<std::size_t>(count), 0.0);
    em_helpers::w6vemc(lumexa::View1<const int32_t>(out.unit.data(), nunits), static_cast<int32_t>(nunits), in.weights,
                       d, lumexa::View1<double>(out.weight_totals.data(), count), count);
  }
  if (count * m > in.area.size()) return set_fault(fault, fault_codes::kRowsUnreadable);
  // The units' structure enters the multivariate records as a scalar per unit: a known matrix
  // that correlates the units would be taken as an identity.
  for (int32_t s = 1; s <= in.nsect; ++s) {
    const int32_t sc = in.sections(3, s);
    const int32_t code = sc >= 1 && sc <= in.forms.struc.cols() ? structure(in.forms.struc, sc).model() : 0;
    if (code >= 0) continue;
    const int64_t k = -static_cast<int64_t>(code);
    const int64_t form = k <= in.forms.known.locainv.cols() ? known_arrays::entry(in.forms.known.locainv, k).form() : 0;
    if (form == known_arrays::form::kPerRecord) continue;
    // A banded block per unit, written afresh by the GLM step.
    if (form == known_arrays::form::kThresholds) return banded_patterns(err, in, k, out, fault);
    w6vrefuse(err,
              " Multivariate records with a known matrix that correlates the units are not yet available in this "
              "version of the engine");
    return set_fault(fault, fault_codes::kPathNotYet);
  }

  // The section of each pattern: keys name the section's structure plus one.
  std::vector<double> M(static_cast<std::size_t>(d) * d, 0.0), a;
  std::vector<double> rv(static_cast<std::size_t>(d), 0.0);
  std::vector<int32_t> rc(static_cast<std::size_t>(d), 0), cur(static_cast<std::size_t>(d), 0);
  int64_t matrix_col = 0;
  for (int32_t p = 1; p <= count; ++p) {
    const std::size_t q = static_cast<std::size_t>(p - 1);
    out.code[q] = static_cast<int32_t>(table[2 * q]);
    out.key[q] = table[2 * q + 1];
    out.units[q] = table[2 * q + 1] % em_helpers::kKeyBase;
    const int64_t tc = table[2 * q + 1] / em_helpers::kKeyBase;
    for (int32_t s = 1; s <= in.nsect; ++s)
      if (in.sections(3, s) + 1 == tc) out.section[q] = s;
    if (tc < 1 || tc > in.forms.struc.cols() || tc > in.forms.srec.cols() || structure(in.forms.struc, tc).order() != d)
      return set_fault(fault, fault_codes::kRowsUnreadable);
    if (tc != matrix_col) {
      // The trait structure's matrix, row by row.
      const int64_t rec[3] = {in.forms.srec(1, tc), in.forms.srec(2, tc), in.forms.srec(3, tc)};
      if (read_matrix(in, tc, rec, 0, rv, rc, cur, M.data(), fault) != 0) return 1;
      matrix_col = tc;
    }
    std::vector<int32_t> idx;
    for (int32_t t = 1; t <= d; ++t)
      if ((out.code[q] >> (d - t)) & 1) idx.push_back(t);
    const int32_t k = static_cast<int32_t>(idx.size());
    a.assign(static_cast<std::size_t>(k) * k, 0.0);
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j < k; ++j)
        a[static_cast<std::size_t>(i * k + j)] = M[static_cast<std::size_t>((idx[i] - 1) * d + idx[j] - 1)];
    double ld = 0.0;
    if (!invert_pd(a, k, ld)) {
      w6verror(err, " The residual structure across traits is not positive definite on a pattern of present traits", 3);
      return set_fault(fault, kNotPositive);
    }
    out.logdet += static_cast<double>(out.units[q]) * ld;
    const int64_t b0 = (p - 1) * m;
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        const double v = a[static_cast<std::size_t>(i * k + j)];
        out.inverse[static_cast<std::size_t>(b0 + lumexa::packed_index(idx[i], idx[j]) - 1)] = v;
      }
    for (int64_t w = 1; w <= m; ++w) in.area(b0 + w) = out.inverse[static_cast<std::size_t>(b0 + w - 1)];
    out.forms[6 * q + 3] = 9;
    out.forms[6 * q + 4] = 0;
    out.forms[6 * q + 5] = in.area_pos + b0;
  }
  return derivatives(in, out, fault);
}

}  // namespace trait_patterns
