// Fixtures for the score tests: a small linear mixed model held densely (design, G, R), its
// mixed-model equations absorbed and inverted on the factor's pattern by the engine's own
// absorber and inverse-element pass, and a dense REML reference (V, P, traces, quadratic forms,
// log-likelihood) computed from V directly, independently of the equations.
#ifndef LUMEXA_TESTS_UNIT_SCORES_FIXTURE_H
#define LUMEXA_TESTS_UNIT_SCORES_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "absorber_fixture.h"
#include "inverse_pass_fixture.h"
#include "engine/ai/inverse_elements.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/update/scores_g.h"
#include "engine/update/scores_residual.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace scores_test {

// Dense matrix, 1-based, column-major.
struct Rect {
  int32_t r = 0, c = 0;
  std::vector<double> v;
  Rect(int32_t rows = 0, int32_t cols = 0) : r(rows), c(cols), v(static_cast<std::size_t>(rows) * cols, 0.0) {}
  double& operator()(int32_t i, int32_t j) { return v[static_cast<std::size_t>(j - 1) * r + (i - 1)]; }
  double operator()(int32_t i, int32_t j) const { return v[static_cast<std::size_t>(j - 1) * r + (i - 1)]; }
};

inline Rect mul(const Rect& a, const Rect& b) {
  Rect m(a.r, b.c);
  for (int32_t j = 1; j <= b.c; ++j)
    for (int32_t k = 1; k <= a.c; ++k) {
      const double x = b(k, j);
      if (x != 0.0)
        for (int32_t i = 1; i <= a.r; ++i) m(i, j) += a(i, k) * x;
    }
  return m;
}
inline Rect transpose(const Rect& a) {
  Rect t(a.c, a.r);
  for (int32_t i = 1; i <= a.r; ++i)
    for (int32_t j = 1; j <= a.c; ++j) t(j, i) = a(i, j);
  return t;
}
inline vsd::Mat to_mat(const Rect& a) {
  vsd::Mat m(a.r);
  m.v = a.v;
  return m;
}
inline Rect from_mat(const vsd::Mat& m) {
  Rect a(m.n, m.n);
  a.v = m.v;
  return a;
}
inline Rect inverse(const Rect& a) { return from_mat(vsd::inverse(to_mat(a))); }
inline double logdet(const Rect& a) { return vsd::logdet(to_mat(a)); }
inline double trace(const Rect& a) {
  double t = 0.0;
  for (int32_t i = 1; i <= std::min(a.r, a.c); ++i) t += a(i, i);
  return t;
}
// Kronecker product a (x) b.
inline Rect kron(const Rect& a, const Rect& b) {
  Rect k(a.r * b.r, a.c * b.c);
  for (int32_t i = 1; i <= a.r; ++i)
    for (int32_t j = 1; j <= a.c; ++j)
      for (int32_t p = 1; p <= b.r; ++p)
        for (int32_t q = 1; q <= b.c; ++q) k((i - 1) * b.r + p, (j - 1) * b.c + q) = a(i, j) * b(p, q);
  return k;
}
inline Rect identity(int32_t n) {
  Rect m(n, n);
  for (int32_t i = 1; i <= n; ++i) m(i, i) = 1.0;
  return m;
}

// A model over equations 1 (response) .. neq. The columns of W are the equations' design
// columns (column 1 unused); G (zero outside the random equations) and R are in the units of
// the equations, the scale sigma2 left out: the data's variance is sigma2 (W G W' + R).
struct Model {
  int32_t nrec = 0, neq = 0;
  std::vector<double> y;
  Rect W;
  Rect G;     // neq x neq
  Rect Ginv;  // neq x neq, what the equations add: G^-1 on the random block
  Rect R;     // nrec x nrec
  std::vector<int32_t> fixed;  // fixed equations of a full-rank X for the reference

  Model(int32_t records, int32_t equations)
      : nrec(records), neq(equations), y(static_cast<std::size_t>(records), 0.0), W(records, equations),
        G(equations, equations), Ginv(equations, equations), R(records, records) {}
  // Puts the block g (and its inverse) on equations first .. first + g.r - 1.
  void set_g(int32_t first, const Rect& g) {
    const Rect gi = inverse(g);
    for (int32_t i = 1; i <= g.r; ++i)
      for (int32_t j = 1; j <= g.r; ++j) {
        G(first + i - 1, first + j - 1) = g(i, j);
        Ginv(first + i - 1, first + j - 1) = gi(i, j);
      }
  }
  // The derivative of V for a change dg of the G block at `first`.
  Rect vdot_g(int32_t first, const Rect& dg) const {
    Rect z(nrec, dg.r);
    for (int32_t i = 1; i <= nrec; ++i)
      for (int32_t j = 1; j <= dg.r; ++j) z(i, j) = W(i, first + j - 1);
    return mul(mul(z, dg), transpose(z));
  }
};

// Dense REML quantities from V = W G W' + R.
struct Reference {
  Rect P;
  Rect Py;
  double ypy = 0.0;
  int32_t nu = 0;
  double sigma2 = 0.0;
  double trace_part(const Rect& vdot) const { return -0.5 * trace(mul(P, vdot)); }
  // The quadratic part as the iteration adds it: 1/2 y'P Vdot P y / sigma2.
  double quadratic(const Rect& vdot) const { return 0.5 * mul(transpose(Py), mul(vdot, Py))(1, 1) / sigma2; }
};

inline Rect variance(const Model& m) {
  Rect v = mul(mul(m.W, m.G), transpose(m.W));
  for (std::size_t k = 0; k < v.v.size(); ++k) v.v[k] += m.R.v[k];
  return v;
}
inline Rect fixed_design(const Model& m) {
  Rect x(m.nrec, static_cast<int32_t>(m.fixed.size()));
  for (int32_t i = 1; i <= m.nrec; ++i)
    for (std::size_t k = 0; k < m.fixed.size(); ++k) x(i, static_cast<int32_t>(k) + 1) = m.W(i, m.fixed[k]);
  return x;
}
inline Reference reference(const Model& m) {
  Reference ref;
  const Rect vi = inverse(variance(m));
  const Rect x = fixed_design(m);
  const Rect vix = mul(vi, x);
  const Rect xvx_inv = inverse(mul(transpose(x), vix));
  ref.P = vi;
  const Rect corr = mul(mul(vix, xvx_inv), transpose(vix));
  for (std::size_t k = 0; k < ref.P.v.size(); ++k) ref.P.v[k] -= corr.v[k];
  Rect y(m.nrec, 1);
  for (int32_t i = 1; i <= m.nrec; ++i) y(i, 1) = m.y[static_cast<std::size_t>(i - 1)];
  ref.Py = mul(ref.P, y);
  ref.ypy = mul(transpose(y), ref.Py)(1, 1);
  ref.nu = m.nrec - static_cast<int32_t>(m.fixed.size());
  ref.sigma2 = ref.ypy / ref.nu;
  return ref;
}
// REML log-likelihood with sigma2 profiled out (constants dropped).
inline double profiled_reml(const Model& m) {
  const Rect v = variance(m);
  const Rect vi = inverse(v);
  const Rect x = fixed_design(m);
  const Reference ref = reference(m);
  return -0.5 * (logdet(v) + logdet(mul(transpose(x), mul(vi, x))) + ref.nu * std::log(ref.sigma2) + ref.nu);
}
// Central difference of the profiled REML log-likelihood in one parameter.
inline double reml_derivative(const std::function<Model(double)>& at, double x, double h) {
  return (profiled_reml(at(x + h)) - profiled_reml(at(x - h))) / (2.0 * h);
}

// The augmented equations of the model: response first, then W'R^-1 W + G^-1.
inline mme_test::Full equations(const Model& m) {
  const Rect ri = inverse(m.R);
  Rect wy = m.W;
  for (int32_t i = 1; i <= m.nrec; ++i) wy(i, 1) = m.y[static_cast<std::size_t>(i - 1)];
  const Rect c = mul(transpose(wy), mul(ri, wy));
  mme_test::Full f(m.neq);
  for (int32_t i = 1; i <= m.neq; ++i)
    for (int32_t j = 1; j <= m.neq; ++j) f(i, j) = c(i, j) + m.Ginv(i, j);
  return f;
}

// The equations absorbed by the engine and turned into Ci on the factor's pattern.
struct Solved {
  int32_t n = 0, nd = 0;
  std::unique_ptr<absorb_test::Absorb> ab;
  std::unique_ptr<absorb_test::PassWork> pass;
  int32_t status = -1;

  // As the iteration does: a constraint equation met before its partner moves, and the
  // equations are absorbed again while the moves fall.
  Solved(const Model& m, int32_t ndense, int64_t words = 200000) : n(m.neq), nd(ndense) {
    ab = std::make_unique<absorb_test::Absorb>(n, nd, words);
    ab->a.lagrangian_test = true;
    lumexa::DiagnosticCapture moves;  // the " Move" lines
    const mme_test::Full c = equations(m);
    status = ab->absorb(c);
    for (int32_t previous = -1; status == 0 && ab->a.lagrangian_swaps > 0;) {
      if (previous >= 0 && ab->a.lagrangian_swaps >= previous) {
        status = -2;
        return;
      }
      previous = ab->a.lagrangian_swaps;
      ab->keys[0] = -1;
      status = ab->absorb(c);
    }
    if (status != 0) return;
    pass = std::make_unique<absorb_test::PassWork>(*ab, 1);
    status = ai::w6vwva_inverse(pass->x);
  }
  scores::InverseStore ci() const {
    scores::InverseStore s;
    s.store = &ab->fx.s;
    s.ends = lumexa::View1<const int64_t>(ab->ends.data(), n);
    return s;
  }
  lumexa::View1<double> vsoln() { return lumexa::View1<double>(ab->pivots.data(), n); }
  // Ci(i, j) densely, for checks.
  double ci_element(int32_t i, int32_t j) const {
    int32_t f = 0;
    return ci().element(i, j, f);
  }
};

// The same Ci with its sparse rows moved so that `base` free cells lie below them.
struct Repacked {
  std::vector<double> real, pairs;
  std::vector<int64_t> ends;
  mme::Store st;
  Repacked(const Solved& s, int64_t base) {
    const mme::Store& o = s.ab->fx.s;
    const int32_t n = s.n, nd = s.nd;
    const int64_t lo = s.ab->ends[static_cast<std::size_t>(nd - 1)];
    const int64_t cells = s.ab->ends[static_cast<std::size_t>(n - 1)] - lo;
    const int64_t capacity = base + cells;
    real.assign(static_cast<std::size_t>(o.dsize + capacity), 0.0);
    pairs.assign(static_cast<std::size_t>(capacity) + 1, 0.0);
    st = mme::bind_store(real.data(), lumexa::IntView1(pairs.data(), 2 * capacity), nd, n, capacity);
    for (int64_t k = 1; k <= o.dsize; ++k) st.dense(k) = o.dense(k);
    for (int64_t c = 1; c <= cells; ++c) {
      st.vals(base + c) = o.vals(lo + c);
      st.links.set(base + c, o.links.col(lo + c), 0);
    }
    ends.assign(s.ab->ends.begin(), s.ab->ends.end());
    for (int32_t i = nd; i <= n; ++i) ends[static_cast<std::size_t>(i - 1)] += base - lo;
  }
  scores::InverseStore ci() const {
    scores::InverseStore c;
    c.store = &st;
    c.ends = lumexa::View1<const int64_t>(ends.data(), static_cast<int64_t>(ends.size()));
    return c;
  }
};

// Design rows of the records as the iteration keeps them: response, then the nonzero design
// entries in ascending equations.
struct Design {
  std::vector<double> x;
  std::vector<int32_t> ix;
  std::vector<int64_t> start;
  explicit Design(const Model& m) {
    for (int32_t r = 1; r <= m.nrec; ++r) {
      start.push_back(static_cast<int64_t>(x.size()) + 1);
      x.push_back(m.y[static_cast<std::size_t>(r - 1)]);
      ix.push_back(1);
      for (int32_t e = 2; e <= m.neq; ++e)
        if (m.W(r, e) != 0.0) {
          x.push_back(m.W(r, e));
          ix.push_back(e);
        }
    }
  }
};

// Work areas of the G and R scores sized for a model and its structures.
struct Work {
  std::vector<double> p, wr, dense, dvec, rowv, md, ms, avec, pvals;
  std::vector<int32_t> rowc, cursors, elist, flags, pcols, pcursors;
  int64_t stride = 1;

  Work(lumexa::View2<const int32_t> struc, int32_t nstruc, const Solved& s) {
    const scores::ScoreWorkSizes z = scores::score_work_sizes(struc, nstruc);
    p.assign(static_cast<std::size_t>(z.p) + 1, 0.0);
    wr.assign(static_cast<std::size_t>(z.wr), 0.0);
    dense.assign(static_cast<std::size_t>(z.dense), 0.0);
    dvec.assign(static_cast<std::size_t>(z.dvec), 0.0);
    rowv.assign(static_cast<std::size_t>(z.row), 0.0);
    rowc.assign(static_cast<std::size_t>(z.row), 0);
    cursors.assign(static_cast<std::size_t>(z.row), 0);
    stride = z.row;
    pvals.assign(static_cast<std::size_t>(z.product), 0.0);
    pcols.assign(static_cast<std::size_t>(z.product), 0);
    pcursors.assign(static_cast<std::size_t>(z.product), 0);
    const int32_t n = s.n, nd = s.nd;
    md.assign(static_cast<std::size_t>(nd) * (nd + 1) / 2 + 1, 0.0);
    const int64_t sparse = n > nd ? s.ab->ends[static_cast<std::size_t>(n - 1)] - s.ab->ends[static_cast<std::size_t>(nd - 1)] : 0;
    ms.assign(static_cast<std::size_t>(sparse) + 1, 0.0);
    avec.assign(static_cast<std::size_t>(n), 0.0);
    elist.assign(static_cast<std::size_t>(n), 0);
    flags.assign(static_cast<std::size_t>(n), 0);
  }
  scores::ScoreWork score_work() {
    scores::ScoreWork w;
    w.p = lumexa::View1<double>(p.data(), static_cast<int64_t>(p.size()));
    w.wr = lumexa::View1<double>(wr.data(), static_cast<int64_t>(wr.size()));
    w.dense = lumexa::View1<double>(dense.data(), static_cast<int64_t>(dense.size()));
    w.dvec = lumexa::View1<double>(dvec.data(), static_cast<int64_t>(dvec.size()));
    w.rows = row_work();
    w.product.values = lumexa::View1<double>(pvals.data(), static_cast<int64_t>(pvals.size()));
    w.product.cols = lumexa::View1<int32_t>(pcols.data(), static_cast<int64_t>(pcols.size()));
    w.product.cursors = lumexa::View1<int32_t>(pcursors.data(), static_cast<int64_t>(pcursors.size()));
    w.product.stride = stride;
    return w;
  }
  scores::RowWork row_work() {
    scores::RowWork r;
    r.values = lumexa::View1<double>(rowv.data(), static_cast<int64_t>(rowv.size()));
    r.cols = lumexa::View1<int32_t>(rowc.data(), static_cast<int64_t>(rowc.size()));
    r.cursors = lumexa::View1<int32_t>(cursors.data(), static_cast<int64_t>(cursors.size()));
    return r;
  }
};

// The structures of a fit as the variance-structure library forms them.
inline scores::Structures structures(vsd::Harness& h) {
  scores::Structures st;
  st.struc = lumexa::View2<const int32_t>(h.struc.data(), 16, h.nstruc);
  st.ctx = &lumexa_test::context();
  st.srec = lumexa::View2<const int64_t>(h.srec.data(), 6, h.nstruc);
  st.prec = lumexa::View2<const int64_t>(h.prec.data(), 6, h.ngamma);
  st.work = lumexa::View1<const double>(h.wk.data(), static_cast<int64_t>(h.wk.size()));
  st.known.locainv = lumexa::View2<const int64_t>(h.locainv.data(), 5, static_cast<int64_t>(h.locainv.size() / 5));
  st.known.ainv = lumexa::View1<const double>(h.ainv.data(), static_cast<int64_t>(h.ainv.size()));
  st.known.llainv = lumexa::View1<const int32_t>(h.llainv.data(), static_cast<int64_t>(h.llainv.size()));
  return st;
}

}  // namespace scores_test

#endif
