#include "engine/inference/kr_work_matrix.h"

#include <algorithm>
#include <new>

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
    if (v.struc(struc_entry::kModel, s) != model_code::kIdentity) return -1;
    const int32_t np = v.struc(struc_entry::kNParam, s);
    if (np == 0) continue;
    if (np != 1) return -1;
    ++carriers;
    p = v.struc(struc_entry::kFirstParam, s);
  }
  return carriers == 1 ? p : -1;
}

}  // namespace

bool kr_residual_plain(const var_arrays::var_s& v) {
  if (v.nsect != 1) return false;
  for (int32_t s = 1; s <= v.nstruc && s <= v.struc.cols(); ++s) {
    const bool residual = v.struc_rg.allocated() && s <= v.struc_rg.size() && v.struc_rg(s) == 2;
    if (residual && v.struc(struc_entry::kNParam, s) != 0) return false;
  }
  return true;
}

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
    const int32_t size = t.flevp.allocated() && k <= t.flevp.size() ? std::max(t.flevp(k), 0) : 0;
    const int64_t from = first;
    first += size;
    const int32_t code = v.tyfact.allocated() && k <= v.tyfact.size() ? v.tyfact(k) : 0;
    const int32_t sub = t.submds.allocated() && k <= t.submds.size() ? t.submds(k) : 0;
    if (code < 1 || (sub >= 1 && sub != t.hidlim) || size == 0) continue;
    const int32_t p = identity_parameter(v, code);
    if (p < 0) return kKrUnsupported;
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
