#include "engine/inference/kr_work_matrix.h"

#include <algorithm>
#include <new>

#include "engine/ai/g_working_variables.h"
#include "engine/setup/codes.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"

namespace inference {

namespace {

int64_t at(int64_t i, int64_t j) { return i * (i - 1) / 2 + j; }

// The parameter of a term whose variance is one parameter times an identity: a single-parameter
// code, or a direct product of identity forms of which one carries exactly one parameter. 0 for
// a term without a structure of its own, -1 for one whose derivative is not an identity.
int32_t identity_parameter(const var_arrays::var_s& v, int32_t code) {
  if (code < 1) return 0;
  if (code <= 10000) return code;
  const int32_t m = code / 10000, first = code % 10000;
  int32_t p = 0, carriers = 0;
  for (int32_t s = first; s < first + m; ++s) {
    if (s < 1 || s > v.struc.cols()) return -1;
    if (structure(v.struc, s).model() != model_code::kIdentity) return -1;
    const int32_t np = structure(v.struc, s).nparam();
    if (np == 0) continue;
    if (np != 1) return -1;
    ++carriers;
    p = structure(v.struc, s).first_param();
  }
  return carriers == 1 ? p : -1;
}

}  // namespace

bool kr_residual_plain(const var_arrays::var_s& v) {
  if (v.nsect != 1) return false;
  for (int32_t s = 1; s <= v.nstruc && s <= v.struc.cols(); ++s) {
    const bool residual = v.struc_rg.allocated() && s <= v.struc_rg.size() && v.struc_rg(s) == 2;
    if (residual && structure(v.struc, s).nparam() != 0) return false;
  }
  return true;
}

int64_t kr_area_words(int64_t ngamma, int64_t f, int64_t d) {
  const int64_t blocks = ngamma - f + 3;
  const int64_t packed = d * (d + 1) / 2;
  if (blocks <= 0 || d <= 0) return std::max<int64_t>(2 * f, 0);
  // Beyond 2^62 the product is out of every workspace's reach: held there rather than overflowed.
  constexpr int64_t kHuge = int64_t{1} << 62;
  if (packed > kHuge / blocks) return kHuge;
  return 2 * f + blocks * packed;
}

int64_t kr_pass_words(int64_t neq, int64_t nd) {
  if (neq <= 0 || nd <= 0) return 0;
  return std::max<int64_t>(neq - nd, 0) * nd + nd * (nd + 1) / 2;
}

bool kr_within_workspace(int64_t words, int64_t lenx) { return words <= std::max<int64_t>(lenx, 0); }

void w6vkac(const mme::Store& s, kr_capture& kc) {
  kc.nd = s.ndense;
  kc.neq = s.n;
  kc.taken = false;
  const int64_t rows = static_cast<int64_t>(s.n) - s.ndense;
  if (s.ndense < 2 || rows < 0) return;
  // A work matrix that cannot be had leaves the capture untaken: the derivatives are then
  // reported short, and the fit goes on.
  try {
    kc.b.assign(static_cast<std::size_t>(rows * s.ndense), 0.0);
  } catch (const std::bad_alloc&) {
    std::vector<double>().swap(kc.b);
    return;
  }
  for (int32_t e = s.ndense + 1; e <= s.n; ++e) {
    double* row = kc.b.data() + static_cast<int64_t>(e - s.ndense - 1) * s.ndense;
    int64_t c = s.head(e);
    if (c < 1 || c > s.room() || s.links.next(c) < 0) continue;
    // The head holds column 1; the chain climbs through the dense columns first.
    for (int64_t guard = 0; c >= 1 && c <= s.room() && guard <= s.count; ++guard) {
      const int32_t col = s.links.col(c);
      if (col > s.ndense) break;
      if (col >= 1) row[col - 1] += s.vals(c);
      const int32_t next = s.links.next(c);
      if (next <= 0) break;
      c = next;
    }
  }
  kc.taken = true;
}

void w6vkaxp(lumexa::View1<double> block, const double* x, const double* y, int32_t nd, int32_t k) {
  if (nd < 2) return;
  for (int32_t r = 2; r <= nd; ++r) {
    for (int32_t j = 2; j <= r; ++j) {
      double sum = 0.0;
      for (int32_t i = 0; i < k; ++i) sum += x[static_cast<int64_t>(i) * nd + r - 1] * y[static_cast<int64_t>(i) * nd + j - 1];
      block(at(r, j)) = sum;
    }
  }
}

namespace {

int32_t derivative_array(const kr_capture& kc, const kr_factor& f, const kr_model& md, lumexa::View1<double> out);

// The blocks of a direct-product term (code >= 10001, first factor slowest) whose factors are
// identities, scaled identities, diagonal or unstructured matrices: `x` holds the term's rows of
// H^-1 B (equation i of the term at x[i], nd reals, null for an equation out of the order).
// Y = G_t^-1 x_t one factor at a time; for each parameter, Z = dG_t/dtheta Y, the factor of the
// parameter replaced by its derivative and every other by its values; P += Y'Z.
int32_t product_term(const kr_model& md, int32_t code, int64_t size, const std::vector<const double*>& x, int32_t nd,
                     int64_t a, lumexa::View1<double> out, int32_t shift) {
  const int32_t m = code / 10000, f0 = code % 10000;
  int64_t n = 1;
  int32_t dmax = 1;
  if (md.forms.struc.rows() < 15) return kKrUnsupported;
  for (int32_t f = f0; f < f0 + m; ++f) {
    if (f < 1 || f > md.forms.struc.cols() || f > md.forms.srec.cols()) return kKrUnsupported;
    const int32_t mc = structure(md.forms.struc, f).model(), np = structure(md.forms.struc, f).nparam();
    const int32_t dim = structure(md.forms.struc, f).order();
    // Doubled structures pair their factors in a way this step does not follow.
    if (structure(md.forms.struc, f).doubled() == 2 || dim < 1) return kKrUnsupported;
    if (mc == model_code::kIdentity ? np > 1 : (mc < 0 || mc == 10 || mc == 11 || mc == 13 || mc == 15))
      return kKrUnsupported;
    if (mc == model_code::kIdentity && np == 1) {
      const int32_t p = structure(md.forms.struc, f).first_param();
      if (p < 1 || p > md.gamma.size() || md.gamma(p) == 0.0) return 0;
    }
    n *= dim;
    dmax = std::max(dmax, dim);
  }
  if (n != size) return kKrUnsupported;

  const working_variables::Structures st{md.forms, md.gamma, md.wv_of};
  std::vector<double> rv(static_cast<std::size_t>(dmax)), tmp(static_cast<std::size_t>(n));
  std::vector<int32_t> rc(static_cast<std::size_t>(dmax)), cur(static_cast<std::size_t>(dmax));
  working_variables::RowScratch rs{lumexa::View1<double>(rv.data(), dmax), lumexa::View1<int32_t>(rc.data(), dmax),
                                   lumexa::View1<int32_t>(cur.data(), dmax)};
  // Factor q's place: inner (the later factors) x its order x outer (the earlier ones).
  auto place = [&](int32_t q, int64_t& inner, int32_t& d, int64_t& outer) {
    outer = 1;
    for (int32_t r = 0; r < q; ++r) outer *= structure(md.forms.struc, f0 + r).order();
    d = structure(md.forms.struc, f0 + q).order();
    inner = n / outer / d;
  };
  // values (inverse false) or inverse of factor q applied to y in place.
  auto apply = [&](std::vector<double>& y, int32_t q, bool inverse) {
    const int32_t f = f0 + q;
    const int32_t mc = structure(md.forms.struc, f).model(), np = structure(md.forms.struc, f).nparam();
    if (mc == model_code::kIdentity) {
      if (np == 0) return true;
      const double g = md.gamma(structure(md.forms.struc, f).first_param());
      for (double& e : y) e = inverse ? e / g : e * g;
      return true;
    }
    int64_t inner, outer;
    int32_t d;
    place(q, inner, d, outer);
    int32_t fault = 0;
    const int64_t* triple = inverse ? &md.forms.srec(4, f) : &md.forms.srec(1, f);
    if (working_variables::w6vwvp(lumexa::View1<const double>(y.data(), n), inner, d, outer,
                                  lumexa::View1<double>(tmp.data(), n), st, f, triple, 0, inverse ? 1.0 : 0.0, rs,
                                  fault) != 0)
      return false;
    y.swap(tmp);
    return true;
  };
  // The derivative of factor q for its parameter k (1-based): diagonal E_kk; unstructured, the
  // k-th element of the lower triangle by rows, E_ij + E_ji; scaled identity, I.
  auto derivative = [&](std::vector<double>& y, int32_t q, int32_t k) {
    const int32_t f = f0 + q;
    const int32_t mc = structure(md.forms.struc, f).model();
    if (mc == model_code::kIdentity) return true;
    int64_t inner, outer;
    int32_t d;
    place(q, inner, d, outer);
    if (mc != 8 && mc != 9) {
      // Other structures keep each parameter's derivative as a form of its own.
      const int32_t p = structure(md.forms.struc, f).first_param() + k - 1;
      if (p < 1 || p > md.forms.prec.cols()) return false;
      const int32_t sel = std::max(k - structure(md.forms.struc, f).non_variance(), 0);
      int32_t fault = 0;
      if (working_variables::w6vwvp(lumexa::View1<const double>(y.data(), n), inner, d, outer,
                                    lumexa::View1<double>(tmp.data(), n), st, f, &md.forms.prec(1, p), sel, 0.0, rs,
                                    fault) != 0)
        return false;
      y.swap(tmp);
      return true;
    }
    int32_t i = 1, j = k;
    if (mc == 8) {
      i = j = k;
    } else {
      while (j > i) j -= i++;
    }
    std::fill(tmp.begin(), tmp.end(), 0.0);
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t e = 0; e < inner; ++e) {
        const int64_t base = e + inner * d * o;
        tmp[static_cast<std::size_t>(base + inner * (i - 1))] = y[static_cast<std::size_t>(base + inner * (j - 1))];
        tmp[static_cast<std::size_t>(base + inner * (j - 1))] = y[static_cast<std::size_t>(base + inner * (i - 1))];
      }
    y.swap(tmp);
    return true;
  };

  std::vector<std::vector<double>> Y(static_cast<std::size_t>(nd), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (int32_t c = 2; c <= nd; ++c) {
    if (lumexa::interrupted(md.interrupt, n * m)) return kKrShort;
    std::vector<double>& y = Y[static_cast<std::size_t>(c - 1)];
    for (int64_t i = 0; i < n; ++i)
      y[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(i)] != nullptr ? x[static_cast<std::size_t>(i)][c - 1] : 0.0;
    for (int32_t q = 0; q < m; ++q)
      if (!apply(y, q, true)) return kKrShort;
  }
  std::vector<std::vector<double>> Z(static_cast<std::size_t>(nd));
  for (int32_t q = 0; q < m; ++q) {
    const int32_t f = f0 + q, np = structure(md.forms.struc, f).nparam(), e4 = structure(md.forms.struc, f).first_param();
    for (int32_t k = 1; k <= np; ++k) {
      const int32_t p = e4 + k - 1;
      if (p < 1 || p > md.gamma.size() || p > md.wv_of.size()) continue;
      const int32_t b = md.wv_of(p) - shift;
      if (b < 0 || b > md.nwv) continue;
      for (int32_t c = 2; c <= nd; ++c) {
        if (lumexa::interrupted(md.interrupt, n * m)) return kKrShort;
        std::vector<double>& z = Z[static_cast<std::size_t>(c - 1)];
        z = Y[static_cast<std::size_t>(c - 1)];
        for (int32_t q2 = 0; q2 < m; ++q2) {
          if (q2 == q ? !derivative(z, q2, k) : !apply(z, q2, false)) return kKrShort;
        }
      }
      for (int32_t r = 2; r <= nd; ++r) {
        if (lumexa::interrupted(md.interrupt, n * r)) return kKrShort;
        for (int32_t c = 2; c <= r; ++c) {
          const std::vector<double>& y = Y[static_cast<std::size_t>(r - 1)];
          const std::vector<double>& z = Z[static_cast<std::size_t>(c - 1)];
          double sum = 0.0;
          for (int64_t i = 0; i < n; ++i) sum += y[static_cast<std::size_t>(i)] * z[static_cast<std::size_t>(i)];
          out(b * a + at(r, c)) += sum;
        }
      }
    }
  }
  return 0;
}

}  // namespace

int32_t w6vkad(const kr_capture& kc, const kr_factor& f, const kr_model& md, lumexa::View1<double> out) {
  try {
    return derivative_array(kc, f, md, out);
  } catch (const std::bad_alloc&) {
    return kKrShort;
  }
}

namespace {

int32_t derivative_array(const kr_capture& kc, const kr_factor& f, const kr_model& md, lumexa::View1<double> out) {
  const mme::Store& s = *f.store;
  const inter_arrays::inter_s& t = *md.t;
  const var_arrays::var_s& v = *md.v;
  const int32_t nd = kc.nd, n = kc.neq;
  const int64_t a = at(nd, nd);
  if (!kc.taken || nd < 2 || n != s.n || nd != s.ndense) return kKrShort;
  if (out.size() < (md.nwv + 1) * a) return kKrShort;
  std::fill(out.data(), out.data() + (md.nwv + 1) * a, 0.0);
  if (!kr_residual_plain(v)) return kKrUnsupported;

  // Blocks follow the average-information order, one lower when the scale is parameter 1.
  const int32_t shift = md.scale == 1 ? 1 : 0;
  auto block_of = [&](int32_t p) {
    return p >= 1 && p <= md.wv_of.size() ? md.wv_of(p) - shift : -1;
  };

  // H^-1 B through the factor of the sparse equations, B the captured rows by position.
  const int64_t ns = static_cast<int64_t>(n) - nd;
  std::vector<double> x(static_cast<std::size_t>(ns * nd), 0.0);
  std::vector<int32_t> position(static_cast<std::size_t>(n) + 1, 0);
  auto row = [&](int64_t p) { return x.data() + (p - nd - 1) * nd; };
  for (int32_t p = nd + 1; p <= n; ++p) {
    const int32_t e = f.order.second(p);
    if (e <= nd || e > n) return kKrShort;
    position[static_cast<std::size_t>(e)] = p;
    std::copy_n(kc.b.data() + static_cast<int64_t>(e - nd - 1) * nd, nd, row(p));
  }
  auto cells = [&](int32_t p, int64_t& lo, int64_t& hi) {
    lo = f.ends(p - 1) + 2;
    hi = f.ends(p);
  };
  for (int32_t p = n; p > nd; --p) {
    const double dk = f.pivots(p);
    double* yp = row(p);
    if (dk == 0.0) {
      std::fill_n(yp, nd, 0.0);
      continue;
    }
    int64_t lo, hi;
    cells(p, lo, hi);
    if (lumexa::interrupted(md.interrupt, (hi - lo + 2) * nd)) return kKrShort;
    for (int64_t c = hi; c >= lo; --c) {
      const int32_t j = s.links.col(c);
      if (j <= nd || j >= p) continue;
      const double l = s.vals(c) * dk;
      double* yj = row(j);
      for (int32_t r = 0; r < nd; ++r) yj[r] -= l * yp[r];
    }
  }
  for (int32_t p = nd + 1; p <= n; ++p) {
    const double dk = f.pivots(p);
    double* xp = row(p);
    if (dk == 0.0) continue;
    int64_t lo, hi;
    cells(p, lo, hi);
    if (lumexa::interrupted(md.interrupt, (hi - lo + 2) * nd)) return kKrShort;
    for (int64_t c = hi; c >= lo; --c) {
      const int32_t j = s.links.col(c);
      if (j <= nd || j >= p) continue;
      const double l = s.vals(c);
      const double* xj = row(j);
      for (int32_t r = 0; r < nd; ++r) xp[r] -= l * xj[r];
    }
    for (int32_t r = 0; r < nd; ++r) xp[r] *= dk;
  }

  // Rows of each scaled-identity term: Z_t'V^-1 X = (H^-1 B)_t / gamma; P += S'S.
  std::vector<double> S;
  int64_t first = 2;
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    if (lumexa::interrupted(md.interrupt, 1)) return kKrShort;
    const int32_t size = t.flevp.allocated() && k <= t.flevp.size() ? std::max(t.flevp(k), 0) : 0;
    const int64_t from = first;
    first += size;
    const int32_t code = v.tyfact.allocated() && k <= v.tyfact.size() ? v.tyfact(k) : 0;
    const int32_t sub = t.submds.allocated() && k <= t.submds.size() ? t.submds(k) : 0;
    if (code < 1 || (sub >= 1 && sub != t.hidlim) || size == 0) continue;
    const int32_t p = identity_parameter(v, code);
    if (p < 0) {
      if (code <= 10000) return kKrUnsupported;
      std::vector<const double*> xt(static_cast<std::size_t>(size), nullptr);
      for (int32_t i = 0; i < size; ++i) {
        const int64_t e = from + i;
        if (e <= nd || e > n) return kKrShort;
        const int32_t q = position[static_cast<std::size_t>(e)];
        if (q != 0) xt[static_cast<std::size_t>(i)] = row(q);
      }
      const int32_t status = product_term(md, code, size, xt, nd, a, out, shift);
      if (status != 0) return status;
      continue;
    }
    if (p == 0 || p > md.gamma.size() || md.gamma(p) == 0.0) continue;
    const int32_t b = block_of(p);
    if (b < 0 || b > md.nwv) continue;
    S.assign(static_cast<std::size_t>(size) * nd, 0.0);
    for (int32_t i = 0; i < size; ++i) {
      const int64_t e = from + i;
      if (e <= nd || e > n) return kKrShort;
      const int32_t q = position[static_cast<std::size_t>(e)];
      if (q == 0) continue;
      const double* xq = row(q);
      for (int32_t r = 1; r < nd; ++r) S[static_cast<std::size_t>(i) * nd + r] = xq[r] / md.gamma(p);
    }
    std::vector<double> P(static_cast<std::size_t>(a) + 1, 0.0);
    lumexa::View1<double> pv(P.data() + 1, a);
    w6vkaxp(pv, S.data(), S.data(), nd, size);
    for (int64_t w = 1; w <= a; ++w) out(b * a + w) += pv(w);
  }
  return 0;
}

}  // namespace

}  // namespace inference
