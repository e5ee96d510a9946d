/*
 * Turns a genomic term's predicted genotype effects into one effect per marker. meff visits each
 * random term whose factor carries a marker matrix and looks up its known structure, which must be
 * of form 9. It reads the term's solutions u, forms w = G u with the stored packed matrix G, and
 * writes gscale x M' w into new rows of m.mkrfx. On request, standard_errors builds sigma2 C^-1
 * for the term's diagonal block with getcrow and W = G S G row by row with getgivrow and formvc,
 * then computes a variance for each centred marker column. Packed triangles put entry (r, c), c <=
 * r, at r(r-1)/2 + c.
 */
#include "engine/inference/marker_effects.h"

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/codes.h"

namespace inference {

using error_handler_type::add;
using error_handler_type::kError;
using error_handler_type::kFatal;
using error_handler_type::Msg;

// Each stored entry is used twice, once for itself and once for its mirror. For q = 2 and P =
// (a11, a21, a22): v1 = a11 x1 + a21 x2 and v2 = a21 x1 + a22 x2.
void formvc(lumexa::View1<double> v, lumexa::View1<const double> x, lumexa::View1<const double> P, int32_t q,
            int32_t n) {
  for (int32_t i = 1; i <= n; ++i) v(i) = 0.0;
  for (int32_t r = 1; r <= q; ++r) {
    const int64_t base = static_cast<int64_t>(r) * (r - 1) / 2;
    for (int32_t c = 1; c <= r; ++c) {
      const double a = P(base + c);
      // Setting n < q limits the output to rows 1..n, but all q rows of P are still read, so x
      // must hold q values.
      if (r <= n) v(r) += a * x(c);
      if (c != r && c <= n) v(c) += a * x(r);
    }
  }
}

void getgivrow(lumexa::View1<const double> P, lumexa::View1<double> row, int32_t r, int32_t q) {
  const int64_t base = static_cast<int64_t>(r) * (r - 1) / 2;
  for (int32_t c = 1; c <= r; ++c) row(c) = P(base + c);
  // Columns past r are not stored in row r, so they are read by symmetry from row j, column r.
  for (int32_t j = r + 1; j <= q; ++j) row(j) = P(static_cast<int64_t>(j) * (j - 1) / 2 + r);
}

void getcrow(lumexa::View1<double> out, int32_t n, const inverse_view& cinv, int32_t offset, double scale) {
  const int32_t R = offset + n;
  // The block row lies fully inside the dense part, so it is read directly. For offset 10 and n 3,
  // row 13, columns 11..13 go to out(1..3).
  if (R <= cinv.ndense()) {
    for (int32_t j = 1; j <= n; ++j) out(j) = scale * cinv.store->d(R, offset + j);
    return;
  }
  for (int32_t j = 1; j <= n; ++j) out(j) = 0.0;
  int64_t lo = 0, hi = 0;
  cinv.row(R, lo, hi);
  // Only sparse entries with columns in offset + 1 .. R are kept; any block column that has no
  // entry stays 0.
  for (int64_t p = hi; p >= lo; --p) {
    const int32_t c = cinv.store->links.col(p);
    if (c > offset && c <= R) out(c - offset) = scale * cinv.store->vals(p);
  }
}

namespace {

using lumexa::View1;
template <class T>
using CView1 = lumexa::View1<const T>;

std::string num(int64_t v) { return std::to_string(v); }

// Rows r0 + 1 .. r0 + p added (zeros), the first r0 kept.
void grow_rows(lumexa::OwnedArray2<double>& a, int64_t r0, int64_t p) {
  lumexa::OwnedArray2<double> grown;
  // The result is zero-filled and has r0 + p rows and 2 columns. Rows of the old array past r0 are
  // dropped, not kept.
  grown.allocate(r0 + p, 2, 0.0);
  for (int64_t j = 1; j <= 2; ++j)
    for (int64_t i = 1; i <= r0 && a.allocated() && i <= a.rows() && j <= a.cols(); ++i) grown(i, j) = a(i, j);
  a = std::move(grown);
}

// Standard errors of one term's markers (rows r0 + 1 ..). False when the scale of the term is
// unknown.
bool standard_errors(error_handler_type::error_handler& err, class_model::model& m, const known_arrays::known_s& known, const var_arrays::var_s& var,
                     const inverse_view& cinv, int32_t kidx, CView1<double> G, int32_t n, int32_t offset,
                     const v_model::mkr_effects& mk, int64_t r0, double mvi, const std::string& term_name) {
  double s2g = 0.0;
  bool found = false;
  // The genetic variance is taken from the first variance structure whose model code is -kidx: its
  // first parameter times sigma2. A parameter index out of range gives 0, which is reported as
  // fatal.
  for (int32_t s = 1; s <= var.nstruc && !found; ++s) {
    if (structure(var.struc, s).model() != -kidx) continue;
    found = true;
    const int32_t ip = structure(var.struc, s).first_param();
    s2g = ip >= 1 && ip <= m.vparameters.size() ? m.vparameters(ip) * m.sigma2 : 0.0;
  }
  (void)known;
  if (!found || s2g == 0.0) {
    add(err, Msg("error locating sigma^2 for the meff term").type(kFatal).routine("MPEV"));
    return false;
  }
  const int32_t rows = mk.dims(1), p = mk.dims(2);
  const int64_t packed = static_cast<int64_t>(n) * (n + 1) / 2;
  std::vector<double> Sv(static_cast<std::size_t>(packed)), Wv(Sv.size()), g(static_cast<std::size_t>(n)),
      t(g.size()), d(g.size()), mean(static_cast<std::size_t>(p), 0.0);
  const View1<double> S(Sv.data(), packed), W(Wv.data(), packed), gr(g.data(), n), tv(t.data(), n), dv(d.data(), n);
  for (int32_t mk_i = 1; mk_i <= p; ++mk_i) {
    double sum = 0.0;
    for (int32_t v = 1; v <= rows; ++v) sum += mk.mkrmat(v, mk_i);
    // Each marker column is centred on its mean over the marker-matrix rows before the quadratic
    // forms are computed.
    mean[static_cast<std::size_t>(mk_i - 1)] = sum / rows;
  }
  // Row j of S is written at packed offset j(j-1)/2 with length j, giving the lower triangle of
  // sigma2 C^-1 for the term's block.
  for (int32_t j = 1; j <= n; ++j)
    getcrow(View1<double>(Sv.data() + static_cast<int64_t>(j) * (j - 1) / 2, j), j, cinv, offset, m.sigma2);
  // For each j, t = S g_j, where g_j is row j of G, and row j of W gets G(1:j, :) t. W therefore
  // holds the lower triangle of G S G.
  for (int32_t j = 1; j <= n; ++j) {
    getgivrow(G, gr, j, n);
    formvc(tv, CView1<double>(g.data(), n), CView1<double>(Sv.data(), packed), n, n);
    formvc(View1<double>(Wv.data() + static_cast<int64_t>(j) * (j - 1) / 2, j), CView1<double>(t.data(), n), G, n, j);
  }
  // Both quadratic forms walk the packed triangles row by row, each off-diagonal pair twice.
  auto quad = [&](CView1<double> P) {
    double q = 0.0;
    for (int32_t r = 1; r <= n; ++r) {
      const int64_t base = static_cast<int64_t>(r) * (r - 1) / 2;
      // Off-diagonal pairs are stored once but appear twice in d' P d, which is why they are
      // doubled.
      for (int32_t c = 1; c < r; ++c) q += 2.0 * dv(r) * P(base + c) * dv(c);
      q += dv(r) * P(base + r) * dv(r);
    }
    return q;
  };
  int64_t negative = 0;
  for (int32_t mk_i = 1; mk_i <= p; ++mk_i) {
    for (int32_t v = 1; v <= n; ++v) dv(v) = mk.mkrmat(v, mk_i) - mean[static_cast<std::size_t>(mk_i - 1)];
    const double a = quad(CView1<double>(Wv.data(), packed));
    const double b = quad(G);
    // A marker matrix (or its scale) that does not agree with the relationship matrix leaves a
    // negative variance: the standard error is missing and said so, not a NaN.
    const double pev = a + s2g * (1.0 / mk.gscale - b);
    if (pev >= 0.0) {
      m.mkrfx(r0 + mk_i, 2) = mk.gscale * std::sqrt(pev);
    } else {
      m.mkrfx(r0 + mk_i, 2) = mvi;
      ++negative;
    }
  }
  // One warning per term gives the number of markers whose standard error was set to mvi.
  if (negative > 0)
    add(err, Msg("Marker effect standard errors of " + term_name + " missing for " + num(negative) +
                 " markers: negative prediction error variance; check the marker matrix and its scale")
                 .type(error_handler_type::kWarning)
                 .routine("TVK_WORK:MEFF"));
  return true;
}

}  // namespace

void meff(reml_struct::reml_s& rs, const known_arrays::known_s& known, const inter_arrays::inter_s& inter,
          const var_arrays::var_s& var, const inverse_view* cinv) {
  // Without a random formula or a model record there are no terms to visit.
  if (rs.random == nullptr || rs.mres == nullptr) return;
  class_model::model& m = *rs.mres;
  error_handler_type::error_handler& err = rs.context().einfo;
  const class_formula::formula& f = *rs.random;
  const double mvi = rs.data != nullptr ? rs.data->mvi : 0.0;
  // New rows follow the existing ones only when mkrfx already has two columns. Otherwise r0 starts
  // at 0, and grow_rows drops the old contents.
  int64_t r0 = m.mkrfx.allocated() && m.mkrfx.cols() == 2 ? m.mkrfx.rows() : 0;
  const int64_t ngroups = std::min<int64_t>(f.ngroups, f.struc_group.size());
  for (int64_t gi = 1; gi <= ngroups; ++gi) {
    const auto& grp = f.struc_group(gi);
    const int64_t nterm = std::min<int64_t>(grp.nterm, grp.terms.size());
    for (int64_t ti = 1; ti <= nterm; ++ti) {
      const class_term::term& term = grp.terms(ti);
      if (term.mkr_factor < 1 || term.mkr_factor > term.fac.size()) continue;
      const class_factor::factor& F = term.fac(term.mkr_factor);
      const v_model::mkr_effects& mk = F.mkr_effects;
      if (!mk.dims.allocated() || mk.dims.size() < 2 || mk.mkrmat.data() == nullptr) continue;
      const int32_t n = F.flev;
      // A level count that differs from the marker rows stops the whole call, so later terms get
      // no effects.
      if (n != mk.dims(1)) {
        add(err,
            Msg("meff factor has " + num(n) + " levels but the marker matrix has " + num(mk.dims(1)) + " rows.")
                .type(kError));
        return;
      }
      const int32_t p = mk.dims(2);
      if (p < 1) continue;
      // Rows are added before the checks below, so a later return leaves this term's rows at 0.
      grow_rows(m.mkrfx, r0, p);
      int32_t kidx = 0;
      // The first known structure whose term name matches the factor name is used.
      for (int32_t k = 1; k <= known.nainv && k <= known.term.size() && kidx == 0; ++k)
        if (known.term(k).trimmed() == F.name.trimmed()) kidx = k;
      if (kidx == 0) {
        add(err, Msg("No ginverse found for " + F.name.trimmed_string()).type(kFatal).routine("TVK_WORK:MEFF"));
        return;
      }
      const int64_t form = known_arrays::entry(known.locainv, kidx).form();
      if (form != 9) {
        add(err, Msg("Not doing marker effects for giv type " + num(form)).type(kError).routine("TVK_WORK:MEFF"));
        return;
      }
      const int32_t fi = inter_arrays::which_facnam(inter, term.name.trimmed());
      if (fi == 0) {
        add(err,
            Msg(term.name.trimmed_string() + " not found in inter table").type(kFatal).routine("TVK_WORK:MEFF"));
        return;
      }
      // offset is the number of equations before the term's first solution.
      const int32_t offset = inter.equations(fi, 1) - 1;
      const int64_t packed = static_cast<int64_t>(n) * (n + 1) / 2;
      const int64_t start = known_arrays::entry(known.locainv, kidx).first_value();
      // All n(n+1)/2 packed values must lie inside ainv, and solutions offset + 1 .. offset + n
      // must exist.
      if (start < 1 || start + packed - 1 > known.ainv.ubound() || offset + n > m.soln.rows()) {
        add(err, Msg("Not doing marker effects for giv type " + num(form)).type(kError).routine("TVK_WORK:MEFF"));
        return;
      }
      const CView1<double> G(&known.ainv(start), packed);
      // A term of several factor combinations has more solutions than marker-matrix rows: one
      // set of effects would not describe it, so its rows stay 0.
      if (term.tlev != n) {
        add(err, Msg("meff term " + term.name.trimmed_string() + " has " + num(term.tlev) +
                       " levels but the marker matrix has " + num(n) + " rows.")
                       .type(kError)
                       .routine("TVK_WORK:MEFF"));
        // Skipping still advances r0, so the next term's rows follow this term's zero rows.
        r0 += p;
        continue;
      }
      std::vector<double> u(static_cast<std::size_t>(n)), w(u.size());
      for (int32_t k = 1; k <= n; ++k) u[static_cast<std::size_t>(k - 1)] = m.soln(offset + k, 1);
      formvc(View1<double>(w.data(), n), CView1<double>(u.data(), n), G, n, n);
      for (int32_t mk_i = 1; mk_i <= p; ++mk_i) {
        double e = 0.0;
        for (int32_t v = 1; v <= n; ++v) e += mk.mkrmat(v, mk_i) * w[static_cast<std::size_t>(v - 1)];
        e *= mk.gscale;
        // An effect that comes out NaN is stored as mvi.
        m.mkrfx(r0 + mk_i, 1) = std::isnan(e) ? mvi : e;
      }
      // Standard errors are computed only for single-factor terms. When the genetic variance
      // cannot be found, the effects are kept and column 2 stays 0, with a fatal message on einfo.
      if (mk.pev && term.nfac == 1 && cinv != nullptr)
        standard_errors(err, m, known, var, *cinv, kidx, G, n, offset, mk, r0, mvi, term.name.trimmed_string());
      r0 += p;
    }
  }
}

}  // namespace inference
