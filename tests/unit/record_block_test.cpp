// Working variables of structured variance models, from the solutions to the AI matrix, checked
// against a dense computation: q_k = (dV/dtheta_k) P y (the reference column carries y), and the
// AI matrix after absorption and the driver's scaling equals 1/2 Q'PQ / sigma2 with
// V = R + Z G Z' and P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/ai/ai_matrix.h"
#include "engine/ai/record_working_variables.h"
#include "engine/ai/g_working_variables.h"
#include "engine/model/messages/error_handler.h"
#include "engine/fit/iteration_likelihood.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace {

namespace eh = error_handler_type;
namespace wv = working_variables;
using lumexa::View1;
using lumexa::View2;
using tylinklist::linklist_store;
using vsd::Mat;

// Rectangular, 1-based, column-major.
struct Rect {
  int r = 0, c = 0;
  std::vector<double> v;
  Rect(int rows = 0, int cols = 0) : r(rows), c(cols), v(static_cast<std::size_t>(rows) * cols, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j - 1) * r + (i - 1)]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j - 1) * r + (i - 1)]; }
};
Rect mul(const Rect& a, const Rect& b) {
  Rect m(a.r, b.c);
  for (int j = 1; j <= b.c; ++j)
    for (int k = 1; k <= a.c; ++k)
      for (int i = 1; i <= a.r; ++i) m(i, j) += a(i, k) * b(k, j);
  return m;
}
Rect tr(const Rect& a) {
  Rect t(a.c, a.r);
  for (int i = 1; i <= a.r; ++i)
    for (int j = 1; j <= a.c; ++j) t(j, i) = a(i, j);
  return t;
}
Rect rect(const Mat& m) {
  Rect a(m.n, m.n);
  a.v = m.v;
  return a;
}
Mat square(const Rect& a) {
  Mat m(a.r);
  m.v = a.v;
  return m;
}
Mat kron(const Mat& a, const Mat& b) {
  Mat m(a.n * b.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j)
      for (int k = 1; k <= b.n; ++k)
        for (int l = 1; l <= b.n; ++l) m((i - 1) * b.n + k, (j - 1) * b.n + l) = a(i, j) * b(k, l);
  return m;
}
Mat scaled(double x, const Mat& a) { return vsd::lin(x, a, 0.0, a); }
Mat ar1(int n, double rho) {
  std::vector<double> row;
  for (int k = 0; k < n; ++k) row.push_back(std::pow(rho, k));
  return vsd::toeplitz(row);
}
Mat ar1_deriv(int n, double rho) {
  std::vector<double> row{0.0};
  for (int k = 1; k < n; ++k) row.push_back(k * std::pow(rho, k - 1));
  return vsd::toeplitz(row);
}

// A model in dense form: records with fixed design X (intercept, covariate) and random design Z
// over the random equations in equation order; V = R + Z G Z'. dV[k] is dV/dtheta for the
// working-variable column k + 2 (column 1 carries y).
struct Dense {
  int nrec = 0;
  Rect X, Z;
  std::vector<double> y;
  Mat G, R;
  std::vector<Mat> dV;

  int p() const { return X.c; }
  int q() const { return Z.c; }
  int neq() const { return 1 + p() + q(); }
  // The augmented MME, response as equation 1.
  absorb_test::Full mme() const {
    Rect W(nrec, neq());
    for (int r = 1; r <= nrec; ++r) {
      W(r, 1) = y[static_cast<std::size_t>(r - 1)];
      for (int j = 1; j <= p(); ++j) W(r, 1 + j) = X(r, j);
      for (int j = 1; j <= q(); ++j) W(r, 1 + p() + j) = Z(r, j);
    }
    const Rect c = mul(mul(tr(W), rect(vsd::inverse(R))), W);
    const Mat gi = vsd::inverse(G);
    absorb_test::Full m(neq());
    for (int i = 1; i <= neq(); ++i)
      for (int j = 1; j <= neq(); ++j) m(i, j) = c(i, j);
    for (int i = 1; i <= q(); ++i)
      for (int j = 1; j <= q(); ++j) m(1 + p() + i, 1 + p() + j) += gi(i, j);
    return m;
  }
  Rect P() const {
    Mat V = square(mul(mul(Z, rect(G)), tr(Z)));
    V = vsd::lin(1.0, V, 1.0, R);
    const Rect Vi = rect(vsd::inverse(V));
    const Rect VX = mul(Vi, X);
    const Rect inner = rect(vsd::inverse(square(mul(tr(X), VX))));
    Rect P = mul(mul(VX, inner), tr(VX));
    for (std::size_t k = 0; k < P.v.size(); ++k) P.v[k] = Vi.v[k] - P.v[k];
    return P;
  }
  // Q: records x nwv, column 1 y, column k + 2 = dV[k] P y.
  Rect Q() const {
    Rect yv(nrec, 1);
    for (int r = 1; r <= nrec; ++r) yv(r, 1) = y[static_cast<std::size_t>(r - 1)];
    const Rect py = mul(P(), yv);
    Rect q(nrec, 1 + static_cast<int>(dV.size()));
    for (int r = 1; r <= nrec; ++r) q(r, 1) = yv(r, 1);
    for (std::size_t k = 0; k < dV.size(); ++k) {
      const Rect col = mul(rect(dV[k]), py);
      for (int r = 1; r <= nrec; ++r) q(r, static_cast<int>(k) + 2) = col(r, 1);
    }
    return q;
  }
};

// The model in the engine's form: parameters and structures through the variance-structure
// library, terms, and the working-variable column of each parameter.
struct Engine {
  vsd::Harness h;
  std::vector<int32_t> size, group, code, levels, wvcol;
  Engine(int32_t ng, int32_t ns) : h(ng, ns, 4000) {}
};

struct Fit {
  Dense d;
  int32_t nwv = 0;
  // Outputs.
  linklist_store cnv, rec, xdw;
  int32_t cin = 0, calloc = 0, rin = 0, ralloc = 0, xin = 0, xhead = 0, xfree = 0, xalloc = 0;
  std::vector<double> sol, cross, res, u, v;
  double logdet = 0.0;
  std::vector<double> X_;
  std::vector<int32_t> IX_;
  std::vector<int64_t> start_;
  std::vector<int32_t> eqo;

  void design() {
    for (int r = 1; r <= d.nrec; ++r) {
      start_.push_back(static_cast<int64_t>(X_.size()) + 1);
      X_.push_back(d.y[static_cast<std::size_t>(r - 1)]);
      IX_.push_back(1);
      for (int j = 1; j <= d.p(); ++j) {
        X_.push_back(d.X(r, j));
        IX_.push_back(1 + j);
      }
      for (int j = 1; j <= d.q(); ++j)
        if (d.Z(r, j) != 0.0) {
          X_.push_back(d.Z(r, j));
          IX_.push_back(1 + d.p() + j);
        }
    }
    X_.push_back(0.0);
    IX_.push_back(0);
  }

  // G working variables from the dense solutions.
  void g_step(Engine& e, const absorb_test::Full& m) {
    const int32_t neq = d.neq();
    sol = absorb_test::dense_reference(m, {}).x;
    sol.erase(sol.begin());  // by equation from 1
    calloc = neq + 4;  // short: the structure pass must grow it
    cnv.allocate(1, calloc);
    wv::WvgArgs a;
    a.list = &cnv;
    a.inuse = &cin;
    a.allocated = &calloc;
    a.neq = neq;
    a.wvcol = View1<const int32_t>(e.wvcol.data(), static_cast<int64_t>(e.wvcol.size()));
    a.terms.count = static_cast<int32_t>(e.size.size());
    a.terms.size = View1<const int32_t>(e.size.data(), a.terms.count);
    a.terms.group = View1<const int32_t>(e.group.data(), a.terms.count);
    a.terms.code = View1<const int32_t>(e.code.data(), a.terms.count);
    a.term_levels = View1<const int32_t>(e.levels.data(), a.terms.count);
    a.gamma = View1<const double>(e.h.gamma.data(), static_cast<int64_t>(e.h.gamma.size()));
    a.solutions = View1<const double>(sol.data(), static_cast<int64_t>(sol.size()));
    a.forms.struc = View2<const int32_t>(e.h.struc.data(), 16, e.h.nstruc);
    a.forms.ctx = &lumexa_test::context();
    a.forms.srec = View2<const int64_t>(e.h.srec.data(), 6, e.h.nstruc);
    a.forms.prec = View2<const int64_t>(e.h.prec.data(), 6, e.h.ngamma);
    a.forms.work = View1<const double>(e.h.wk.data(), static_cast<int64_t>(e.h.wk.size()));
    a.sldet = View1<const double>(e.h.sldet.data(), e.h.nstruc);
    a.forms.known = {View2<const int64_t>(e.h.locainv.data(), 5, static_cast<int64_t>(e.h.kldet.size())),
               View1<const double>(e.h.ainv.data(), static_cast<int64_t>(e.h.ainv.size())),
               View1<const int32_t>(e.h.llainv.data(), static_cast<int64_t>(e.h.llainv.size()))};
    a.logdet = &logdet;
    ASSERT_EQ(wv::w6vwvg(a), 0) << a.fault;
    ASSERT_LE(cin, calloc);
  }

  void prepare_records() {
    design();
    const int32_t neq = d.neq();
    xalloc = 2 * neq + 10;
    xdw.allocate(1, xalloc);
    xin = xhead = neq + 1;
    eqo.assign(static_cast<std::size_t>(2 * neq), 1);
    cross.assign(static_cast<std::size_t>(nwv * (nwv + 1) / 2), 0.0);
    res.assign(static_cast<std::size_t>(d.nrec), 0.0);
    u.assign(static_cast<std::size_t>(nwv), 0.0);
    v = u;
  }

  // Identity residual R = gamma_ps I, the reference section.
  void univariate(double gamma_ps) {
    prepare_records();
    wv::SectionArgs a;
    a.x = View1<const double>(X_.data(), static_cast<int64_t>(X_.size()));
    a.ix = View1<const int32_t>(IX_.data(), static_cast<int64_t>(IX_.size()));
    a.start = View1<const int64_t>(start_.data(), static_cast<int64_t>(start_.size()));
    a.count = d.nrec;
    a.solutions = View1<const double>(sol.data(), static_cast<int64_t>(sol.size()));
    a.neq = d.neq();
    a.nwv = nwv;
    a.ref = a.section_col = 1;
    a.gamma_ps = gamma_ps;
    a.scale = 1.0 / gamma_ps;
    a.cnv = &cnv;
    a.cross = View1<double>(cross.data(), static_cast<int64_t>(cross.size()));
    a.xdw = {&xdw, &xin, &xhead, &xfree, &xalloc, &lumexa_test::context().einfo};
    a.eqorder = View2<const int32_t>(eqo.data(), 2, d.neq());
    a.residuals = View1<double>(res.data(), d.nrec);
    a.v = View1<double>(v.data(), nwv);
    a.u = View1<double>(u.data(), nwv);
    ASSERT_EQ(wv::univariate_section(a), 0) << a.fault;
  }

  // Structured residual: structures f0 .. f0 + nspat - 1 of the engine, the reference section.
  void block(Engine& e, int32_t f0, int32_t nspat, double gamma_ps, bool last_block = true) {
    prepare_records();
    wv::BlockSectionArgs a;
    a.x = View1<const double>(X_.data(), static_cast<int64_t>(X_.size()));
    a.ix = View1<const int32_t>(IX_.data(), static_cast<int64_t>(IX_.size()));
    a.start = View1<const int64_t>(start_.data(), static_cast<int64_t>(start_.size()));
    a.count = d.nrec;
    a.solutions = View1<const double>(sol.data(), static_cast<int64_t>(sol.size()));
    a.neq = d.neq();
    a.nwv = nwv;
    a.ref = a.section_col = 1;
    a.gamma_ps = gamma_ps;
    a.cnv = &cnv;
    ralloc = 5;  // short: the section grows it
    rec.allocate(1, ralloc);
    a.records = &rec;
    a.rec_inuse = &rin;
    a.rec_allocated = &ralloc;
    a.f0 = f0;
    a.nspat = nspat;
    a.s.struc = View2<const int32_t>(e.h.struc.data(), 16, e.h.nstruc);
    a.s.ctx = &lumexa_test::context();
    a.s.srec = View2<const int64_t>(e.h.srec.data(), 6, e.h.nstruc);
    a.s.prec = View2<const int64_t>(e.h.prec.data(), 6, e.h.ngamma);
    a.s.work = View1<const double>(e.h.wk.data(), static_cast<int64_t>(e.h.wk.size()));
    a.s.gamma = View1<const double>(e.h.gamma.data(), static_cast<int64_t>(e.h.gamma.size()));
    a.s.wvcol = View1<const int32_t>(e.wvcol.data(), static_cast<int64_t>(e.wvcol.size()));
    a.cross = View1<double>(cross.data(), static_cast<int64_t>(cross.size()));
    a.xdw = {&xdw, &xin, &xhead, &xfree, &xalloc, &lumexa_test::context().einfo};
    a.eqorder = View2<const int32_t>(eqo.data(), 2, d.neq());
    a.residuals = View1<double>(res.data(), d.nrec);
    a.u = View1<double>(u.data(), nwv);
    a.last_block = last_block;
    ASSERT_EQ(wv::block_section(a), 0) << a.fault;
  }
};

std::map<int32_t, double> read_row(const linklist_store& s, int32_t h) {
  std::map<int32_t, double> out;
  for (int32_t c = h; c != 0; c = s(c).next) {
    if (s(c).column == 0) break;
    out[s(c).column] += s(c).value;
  }
  return out;
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(1.0, std::fabs(want)); }

// The G working variables mapped to records (Z times the effect-space columns) equal the dense
// dV/dtheta P y of the G parameters; `gcols` names their columns.
void check_g_working_variables(const Fit& run, const Rect& Q, const std::vector<int32_t>& gcols) {
  for (int32_t k : gcols)
    for (int r = 1; r <= run.d.nrec; ++r) {
      double s = 0.0;
      for (int j = 1; j <= run.d.q(); ++j) {
        const auto row = read_row(run.cnv, 1 + run.d.p() + j);
        const auto it = row.find(k);
        if (it != row.end()) s += run.d.Z(r, j) * it->second;
      }
      EXPECT_LT(rel(s, Q(r, k)), 1e-9) << "column " << k << " record " << r << ": " << s << " vs " << Q(r, k);
    }
}

// Absorb the MME, absorb the design-by-working-variable rows, scale, and compare with the dense
// 1/2 Q'PQ / sigma2.
void check_ai(Fit& run, const absorb_test::Full& m, const Rect& Q, const Rect* qpq_given = nullptr) {
  const int32_t n = run.d.neq(), nd = 1 + run.d.p(), nwv = run.nwv;
  absorb_test::Absorb r(n, nd, 40000);
  ASSERT_EQ(r.absorb(m), 0);
  std::vector<double> w(static_cast<std::size_t>(nwv), 0.0);
  std::vector<int32_t> marker(static_cast<std::size_t>(n), 0), sig(static_cast<std::size_t>(nd), 0);
  ai::AiMatrix a;
  a.factor = r.a.factor();
  a.xdw = {&run.xdw, &run.xin, &run.xhead, &run.xfree, &run.xalloc, &lumexa_test::context().einfo};
  a.ctx = &lumexa_test::context();
  a.ai = View1<double>(run.cross.data(), static_cast<int64_t>(run.cross.size()));
  a.nwv = nwv;
  a.w = View1<double>(w.data(), nwv);
  a.marker = View1<int32_t>(marker.data(), n);
  a.sig = View1<int32_t>(sig.data(), nd);
  ASSERT_EQ(ai::w6vwva_ai(a), 0);
  const double sigma2 = 1.7;
  iteration_likelihood::scale_ai(a.ai, nwv, false, sigma2);
  const Rect qpq = qpq_given ? *qpq_given : mul(mul(tr(Q), run.d.P()), Q);
  for (int l = 1; l <= nwv; ++l)
    for (int k = 1; k <= l; ++k) {
      const double want = 0.5 * qpq(k, l) / sigma2;
      EXPECT_LT(rel(run.cross[static_cast<std::size_t>(l * (l - 1) / 2 + k - 1)], want), 1e-8)
          << "AI(" << k << "," << l << ") " << run.cross[static_cast<std::size_t>(l * (l - 1) / 2 + k - 1)] << " vs "
          << want;
    }
}

// Intercept, a covariate and y for n records.
void fixed_part(Dense& d, int n, unsigned salt) {
  d.nrec = n;
  d.X = Rect(n, 2);
  d.y.clear();
  for (int r = 1; r <= n; ++r) {
    const double x = std::fmod(0.37 * r * (salt + 3) + 0.11 * salt, 3.0);
    d.X(r, 1) = 1.0;
    d.X(r, 2) = x;
    d.y.push_back(2.0 + 0.5 * x + std::sin(1.7 * r + salt) + 0.3 * std::cos(0.9 * r * r));
  }
}

// Numerator relationship matrix of a pedigree (sire, dam; 0 unknown), by the tabular method.
Mat relationship(const std::vector<std::pair<int, int>>& ped) {
  const int n = static_cast<int>(ped.size());
  Mat a(n);
  for (int i = 1; i <= n; ++i) {
    const auto [s, dm] = ped[static_cast<std::size_t>(i - 1)];
    for (int j = 1; j < i; ++j) {
      double v = 0.0;
      if (s > 0) v += 0.5 * a(j, s);
      if (dm > 0) v += 0.5 * a(j, dm);
      a(i, j) = a(j, i) = v;
    }
    a(i, i) = 1.0 + (s > 0 && dm > 0 ? 0.5 * a(s, dm) : 0.0);
  }
  return a;
}

class StructuredWorkingVariables : public ::testing::Test {
 protected:
  void SetUp() override { eh::reset(lumexa_test::context().einfo, true); }
};

// G = gamma A with A from a pedigree, held as a packed inverse in the known store: the working
// variable is (dG/dgamma) G^-1 u = u / gamma (Z u / gamma = Z A Z' P y), not G^-1 u.
TEST_F(StructuredWorkingVariables, KnownRelationshipMatrixTerm) {
  const Mat A = relationship({{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}, {3, 2}});
  const double g = 0.8, gps = 1.25;
  Fit run;
  fixed_part(run.d, 18, 1);
  run.d.Z = Rect(18, 6);
  for (int r = 1; r <= 18; ++r) run.d.Z(r, (r * 5) % 6 + 1) = 1.0;
  run.d.G = vsd::lin(g, A, 0.0, A);
  run.d.R = vsd::lin(gps, vsd::identity(18), 0.0, vsd::identity(18));
  run.d.dV = {square(mul(mul(run.d.Z, rect(A)), tr(run.d.Z)))};
  run.nwv = 2;

  Engine e(2, 1);
  e.h.describe(1, 6, 1, -1, 1);
  e.h.gamma = {g, gps};
  const auto ainv = vsd::pack(vsd::inverse(A));
  e.h.ainv = {0.0, 0.0};
  e.h.ainv.insert(e.h.ainv.end(), ainv.begin(), ainv.end());
  e.h.known({{6, 9, 3, 0, 0}});
  e.h.a.kiter = 1;
  e.h.run();
  ASSERT_EQ(e.h.a.ifault, 0);
  e.size = {2, 6};
  e.group = {0, 0};
  e.code = {0, 10001};
  e.levels = {0, 6};
  e.wvcol = {2, 1};

  const auto m = run.d.mme();
  run.g_step(e, m);
  EXPECT_NEAR(run.logdet, 6 * std::log(g) + vsd::logdet(A), 1e-10);
  const Rect Q = run.d.Q();
  check_g_working_variables(run, Q, {2});
  run.univariate(gps);
  check_ai(run, m, Q);
}

// Two crossed factors: one a term of an identity structure with its scale parameter, the other a
// simple term; and a direct product AR1(rho) x gamma I of a parametric and an identity structure.
TEST_F(StructuredWorkingVariables, CrossedFactorsAndADirectProduct) {
  const double gps = 1.25;
  {
    SCOPED_TRACE("crossed factors");
    const double ga = 0.6, gb = 1.9;
    Fit run;
    fixed_part(run.d, 20, 2);
    run.d.Z = Rect(20, 7);
    Mat dva(20), dvb(20);
    for (int r = 1; r <= 20; ++r) {
      run.d.Z(r, (r * 3) % 4 + 1) = 1.0;
      run.d.Z(r, 4 + (r * 7) % 3 + 1) = 1.0;
    }
    run.d.G = Mat(7);
    for (int i = 1; i <= 7; ++i) run.d.G(i, i) = i <= 4 ? ga : gb;
    run.d.R = vsd::lin(gps, vsd::identity(20), 0.0, vsd::identity(20));
    Rect za(20, 4), zb(20, 3);
    for (int r = 1; r <= 20; ++r) {
      for (int j = 1; j <= 4; ++j) za(r, j) = run.d.Z(r, j);
      for (int j = 1; j <= 3; ++j) zb(r, j) = run.d.Z(r, 4 + j);
    }
    run.d.dV = {square(mul(za, tr(za))), square(mul(zb, tr(zb)))};
    run.nwv = 3;
    Engine e(3, 1);
    e.h.describe(1, 4, 1, 0, 1);
    e.h.gamma = {ga, gb, gps};
    e.h.run();
    ASSERT_EQ(e.h.a.ifault, 0);
    e.size = {2, 4, 3};
    e.group = {0, 0, 0};
    e.code = {0, 10001, 2};
    e.levels = {0, 4, 3};
    e.wvcol = {2, 3, 1};
    const auto m = run.d.mme();
    run.g_step(e, m);
    EXPECT_NEAR(run.logdet, 4 * std::log(ga) + 3 * std::log(gb), 1e-12);
    const Rect Q = run.d.Q();
    check_g_working_variables(run, Q, {2, 3});
    run.univariate(gps);
    check_ai(run, m, Q);
  }
  {
    SCOPED_TRACE("AR1 x scaled identity");
    const double rho = 0.45, g = 0.9;
    Fit run;
    fixed_part(run.d, 24, 3);
    run.d.Z = Rect(24, 12);
    for (int r = 1; r <= 24; ++r) {
      const int a = (r * 2) % 3 + 1, b = (r * 5) % 4 + 1;
      run.d.Z(r, (a - 1) * 4 + b) = 1.0;
    }
    const Mat I4 = vsd::identity(4);
    run.d.G = kron(ar1(3, rho), vsd::lin(g, I4, 0.0, I4));
    run.d.R = vsd::lin(gps, vsd::identity(24), 0.0, vsd::identity(24));
    run.d.dV = {square(mul(mul(run.d.Z, rect(kron(ar1_deriv(3, rho), vsd::lin(g, I4, 0.0, I4)))), tr(run.d.Z))),
                square(mul(mul(run.d.Z, rect(kron(ar1(3, rho), I4))), tr(run.d.Z)))};
    run.nwv = 3;
    Engine e(3, 2);
    e.h.describe(1, 3, 1, 1, 1, 1);
    e.h.describe(2, 4, 1, 0, 2);
    e.h.gamma = {rho, g, gps};
    e.h.run();
    ASSERT_EQ(e.h.a.ifault, 0);
    e.size = {2, 12};
    e.group = {0, 0};
    e.code = {0, 20001};
    e.levels = {0, 12};
    e.wvcol = {2, 3, 1};
    const auto m = run.d.mme();
    run.g_step(e, m);
    EXPECT_NEAR(run.logdet, vsd::logdet(run.d.G), 1e-10);
    const Rect Q = run.d.Q();
    check_g_working_variables(run, Q, {2, 3});
    run.univariate(gps);
    check_ai(run, m, Q);
  }
}

// Two traits of six animals: G = G0 x I (unstructured G0, its rows read from a packed inverse)
// and G = D x A (diagonal variances crossed with a pedigree's relationship matrix).
TEST_F(StructuredWorkingVariables, TraitByLevelTerms) {
  const double gps = 0.9;
  const Mat A = relationship({{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}, {3, 2}});
  // Records: trait t of animal a in equation (t - 1) 6 + a of the term.
  auto records = [](Fit& run, int n) {
    run.d.Z = Rect(n, 12);
    for (int r = 1; r <= n; ++r) run.d.Z(r, ((r * 7) % 2) * 6 + (r * 5) % 6 + 1) = 1.0;
  };
  auto unit = [](int i, int j) {
    Mat e(2);
    e(i, j) = e(j, i) = 1.0;
    return e;
  };
  {
    SCOPED_TRACE("unstructured x identity");
    Mat g0(2);
    g0(1, 1) = 1.4;
    g0(1, 2) = g0(2, 1) = -0.5;
    g0(2, 2) = 0.8;
    const Mat I6 = vsd::identity(6);
    Fit run;
    fixed_part(run.d, 22, 5);
    records(run, 22);
    run.d.G = kron(g0, I6);
    run.d.R = vsd::lin(gps, vsd::identity(22), 0.0, vsd::identity(22));
    for (const auto& [i, j] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 2}})
      run.d.dV.push_back(square(mul(mul(run.d.Z, rect(kron(unit(i, j), I6))), tr(run.d.Z))));
    run.nwv = 4;
    // The library does not form unstructured matrices yet: the records are laid out by hand.
    Engine e(4, 2);
    e.h.describe(1, 2, 3, 9, 1);
    e.h.describe(2, 6, 0, 0, 0);
    e.h.entry(15, 1) = e.h.entry(15, 2) = 1;
    const auto gi = vsd::pack(vsd::inverse(g0));
    std::copy(gi.begin(), gi.end(), e.h.wk.begin() + 9);
    e.h.srec_w(4, 1) = 9;
    e.h.srec_w(6, 1) = 10;
    e.h.sldet = {vsd::logdet(g0), 0.0};
    e.h.gamma = {1.4, -0.5, 0.8, gps};
    e.size = {2, 12};
    e.group = {0, 0};
    e.code = {0, 20001};
    e.levels = {0, 12};
    e.wvcol = {2, 3, 4, 1};
    const auto m = run.d.mme();
    run.g_step(e, m);
    EXPECT_NEAR(run.logdet, 6 * vsd::logdet(g0), 1e-12);
    const Rect Q = run.d.Q();
    check_g_working_variables(run, Q, {2, 3, 4});
    run.univariate(gps);
    check_ai(run, m, Q);
  }
  {
    SCOPED_TRACE("diagonal x relationship matrix");
    const double v1 = 1.3, v2 = 0.6;
    Mat dg(2);
    dg(1, 1) = v1;
    dg(2, 2) = v2;
    Fit run;
    fixed_part(run.d, 22, 6);
    records(run, 22);
    run.d.G = kron(dg, A);
    run.d.R = vsd::lin(gps, vsd::identity(22), 0.0, vsd::identity(22));
    for (int k = 1; k <= 2; ++k) run.d.dV.push_back(square(mul(mul(run.d.Z, rect(kron(unit(k, k), A))), tr(run.d.Z))));
    run.nwv = 3;
    Engine e(3, 2);
    e.h.describe(1, 2, 2, 8, 1);
    e.h.describe(2, 6, 0, -1, 0);
    const auto ainv = vsd::pack(vsd::inverse(A));
    e.h.ainv = {0.0, 0.0};
    e.h.ainv.insert(e.h.ainv.end(), ainv.begin(), ainv.end());
    e.h.known({{6, 9, 3, 0, 0}});
    e.h.a.kiter = 1;
    e.h.gamma = {v1, v2, gps};
    e.h.run();
    ASSERT_EQ(e.h.a.ifault, 0);
    e.size = {2, 12};
    e.group = {0, 0};
    e.code = {0, 20001};
    e.levels = {0, 12};
    e.wvcol = {2, 3, 1};
    const auto m = run.d.mme();
    run.g_step(e, m);
    EXPECT_NEAR(run.logdet, vsd::logdet(run.d.G), 1e-10);
    const Rect Q = run.d.Q();
    check_g_working_variables(run, Q, {2, 3});
    run.univariate(gps);
    check_ai(run, m, Q);
  }
}

// R = gamma_ps (I_6 x AR1(rho)) over 6 units of 4 records, and a random factor: the record list
// holds y, the G working variables and (dR/drho) P y; the AI matrix follows from them.
TEST_F(StructuredWorkingVariables, Ar1ResidualSection) {
  const double rho = 0.55, gb = 0.7, gps = 1.3;
  Fit run;
  fixed_part(run.d, 24, 4);
  run.d.Z = Rect(24, 3);
  for (int r = 1; r <= 24; ++r) run.d.Z(r, (r * 7) % 3 + 1) = 1.0;
  run.d.G = vsd::lin(gb, vsd::identity(3), 0.0, vsd::identity(3));
  const Mat I6 = vsd::identity(6);
  run.d.R = scaled(gps, kron(I6, ar1(4, rho)));
  run.d.dV = {square(mul(run.d.Z, tr(run.d.Z))), scaled(gps, kron(I6, ar1_deriv(4, rho)))};
  run.nwv = 3;
  Engine e(3, 2);
  e.h.describe(1, 6, 0, 0, 0);
  e.h.describe(2, 4, 1, 1, 2, 1);
  e.h.gamma = {gb, rho, gps};
  e.h.run();
  ASSERT_EQ(e.h.a.ifault, 0);
  e.size = {2, 3};
  e.group = {0, 0};
  e.code = {0, 1};
  e.levels = {0, 3};
  e.wvcol = {2, 3, 1};
  const auto m = run.d.mme();
  run.g_step(e, m);
  run.block(e, 1, 2, gps);
  const Rect Q = run.d.Q();
  for (int r = 1; r <= 24; ++r) {
    const auto row = read_row(run.rec, r);
    for (int k = 1; k <= 3; ++k) {
      const auto it = row.find(k);
      const double got = it == row.end() ? 0.0 : it->second;
      EXPECT_LT(rel(got, Q(r, k)), 1e-9) << "record " << r << " column " << k << ": " << got << " vs " << Q(r, k);
    }
  }
  check_ai(run, m, Q);
}

// R = gamma_ps (AR1(rho1) x AR1(rho2)) over a 4 x 5 field: one block, both parameters' working
// variables (dR/drho_i) P y in the record list.
TEST_F(StructuredWorkingVariables, Ar1ByAr1ResidualSection) {
  const double r1 = 0.35, r2 = -0.5, gb = 0.7, gps = 0.8;
  Fit run;
  fixed_part(run.d, 20, 7);
  run.d.Z = Rect(20, 3);
  for (int r = 1; r <= 20; ++r) run.d.Z(r, (r * 2) % 3 + 1) = 1.0;
  run.d.G = vsd::lin(gb, vsd::identity(3), 0.0, vsd::identity(3));
  const Mat c1 = ar1(4, r1), c2 = ar1(5, r2);
  run.d.R = vsd::lin(gps, kron(c1, c2), 0.0, kron(c1, c2));
  run.d.dV = {square(mul(run.d.Z, tr(run.d.Z))), scaled(gps, kron(ar1_deriv(4, r1), c2)),
              scaled(gps, kron(c1, ar1_deriv(5, r2)))};
  run.nwv = 4;
  Engine e(4, 2);
  e.h.describe(1, 4, 1, 1, 2, 1);
  e.h.describe(2, 5, 1, 1, 3, 1);
  e.h.gamma = {gb, r1, r2, gps};
  e.h.run();
  ASSERT_EQ(e.h.a.ifault, 0);
  e.size = {2, 3};
  e.group = {0, 0};
  e.code = {0, 1};
  e.levels = {0, 3};
  e.wvcol = {2, 3, 4, 1};
  const auto m = run.d.mme();
  run.g_step(e, m);
  run.block(e, 1, 2, gps);
  const Rect Q = run.d.Q();
  for (int r = 1; r <= 20; ++r) {
    const auto row = read_row(run.rec, r);
    for (int k = 1; k <= 4; ++k) {
      const auto it = row.find(k);
      const double got = it == row.end() ? 0.0 : it->second;
      EXPECT_LT(rel(got, Q(r, k)), 1e-9) << "record " << r << " column " << k;
    }
  }
  check_ai(run, m, Q);
}

// A long section, R = gamma_ps (I_501 x diag(v1, v2)), is taken in blocks of 1000 records and a
// final block of 2; P by the Woodbury identity (R diagonal, two random levels). Leaving out the
// final partial block leaves its records out of Q'R^-1 Q.
TEST_F(StructuredWorkingVariables, LongSectionInBlocks) {
  const int n = 1002;
  const double gb = 0.6, v1 = 1.2, v2 = 0.7, gps = 1.1;
  Fit run;
  fixed_part(run.d, n, 8);
  run.d.Z = Rect(n, 2);
  for (int r = 1; r <= n; ++r) run.d.Z(r, (r * 3 / 2) % 2 + 1) = 1.0;
  std::vector<double> rdiag(static_cast<std::size_t>(n));
  for (int r = 1; r <= n; ++r) rdiag[static_cast<std::size_t>(r - 1)] = gps * (r % 2 == 1 ? v1 : v2);
  // V^-1 x = R^-1 x - R^-1 Z (G^-1 + Z'R^-1 Z)^-1 Z'R^-1 x.
  Mat inner(2);
  for (int i = 1; i <= 2; ++i) {
    inner(i, i) += 1.0 / gb;
    for (int j = 1; j <= 2; ++j)
      for (int r = 1; r <= n; ++r) inner(i, j) += run.d.Z(r, i) * run.d.Z(r, j) / rdiag[static_cast<std::size_t>(r - 1)];
  }
  const Mat inner_i = vsd::inverse(inner);
  auto vinv = [&](const std::vector<double>& x) {
    std::vector<double> rx(x.size()), out(x.size());
    for (int r = 0; r < n; ++r) rx[static_cast<std::size_t>(r)] = x[static_cast<std::size_t>(r)] / rdiag[static_cast<std::size_t>(r)];
    double zt[2] = {0.0, 0.0};
    for (int r = 1; r <= n; ++r)
      for (int i = 1; i <= 2; ++i) zt[i - 1] += run.d.Z(r, i) * rx[static_cast<std::size_t>(r - 1)];
    for (int r = 1; r <= n; ++r) {
      double s = 0.0;
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) s += run.d.Z(r, i) * inner_i(i, j) * zt[j - 1];
      out[static_cast<std::size_t>(r - 1)] = rx[static_cast<std::size_t>(r - 1)] - s / rdiag[static_cast<std::size_t>(r - 1)];
    }
    return out;
  };
  std::vector<std::vector<double>> vx(2);
  for (int j = 1; j <= 2; ++j) {
    std::vector<double> xj(static_cast<std::size_t>(n));
    for (int r = 1; r <= n; ++r) xj[static_cast<std::size_t>(r - 1)] = run.d.X(r, j);
    vx[static_cast<std::size_t>(j - 1)] = vinv(xj);
  }
  Mat xvx(2);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j)
      for (int r = 1; r <= n; ++r) xvx(i, j) += run.d.X(r, i) * vx[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(r - 1)];
  const Mat xvx_i = vsd::inverse(xvx);
  auto papply = [&](const std::vector<double>& x) {
    std::vector<double> out = vinv(x);
    double t[2] = {0.0, 0.0};
    for (int j = 1; j <= 2; ++j)
      for (int r = 1; r <= n; ++r) t[j - 1] += vx[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(r - 1)] * x[static_cast<std::size_t>(r - 1)];
    for (int r = 1; r <= n; ++r)
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j)
          out[static_cast<std::size_t>(r - 1)] -= vx[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(r - 1)] * xvx_i(i, j) * t[j - 1];
    return out;
  };
  // Q: y, Z Z' P y, and (dR/dv_k) P y = gps P y on the records of trait k.
  const std::vector<double> py = papply(run.d.y);
  Rect Q(n, 4);
  double zpy[2] = {0.0, 0.0};
  for (int r = 1; r <= n; ++r)
    for (int i = 1; i <= 2; ++i) zpy[i - 1] += run.d.Z(r, i) * py[static_cast<std::size_t>(r - 1)];
  for (int r = 1; r <= n; ++r) {
    Q(r, 1) = run.d.y[static_cast<std::size_t>(r - 1)];
    Q(r, 2) = run.d.Z(r, 1) * zpy[0] + run.d.Z(r, 2) * zpy[1];
    Q(r, r % 2 == 1 ? 3 : 4) = gps * py[static_cast<std::size_t>(r - 1)];
  }
  Rect qpq(4, 4);
  for (int l = 1; l <= 4; ++l) {
    std::vector<double> ql(static_cast<std::size_t>(n));
    for (int r = 1; r <= n; ++r) ql[static_cast<std::size_t>(r - 1)] = Q(r, l);
    const std::vector<double> pq = papply(ql);
    for (int k = 1; k <= 4; ++k)
      for (int r = 1; r <= n; ++r) qpq(k, l) += Q(r, k) * pq[static_cast<std::size_t>(r - 1)];
  }
  // The augmented MME with R diagonal.
  absorb_test::Full m(5);
  for (int r = 1; r <= n; ++r) {
    const double w[5] = {run.d.y[static_cast<std::size_t>(r - 1)], run.d.X(r, 1), run.d.X(r, 2), run.d.Z(r, 1),
                         run.d.Z(r, 2)};
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 5; ++j) m(i + 1, j + 1) += w[i] * w[j] / rdiag[static_cast<std::size_t>(r - 1)];
  }
  m(4, 4) += 1.0 / gb;
  m(5, 5) += 1.0 / gb;
  run.nwv = 4;
  Engine e(4, 2);
  e.h.describe(1, n / 2, 0, 0, 0);
  e.h.describe(2, 2, 2, 8, 2);
  e.h.gamma = {gb, v1, v2, gps};
  e.h.run();
  ASSERT_EQ(e.h.a.ifault, 0);
  e.size = {2, 2};
  e.group = {0, 0};
  e.code = {0, 1};
  e.levels = {0, 2};
  e.wvcol = {2, 3, 4, 1};
  run.g_step(e, m);
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "every block" : "final block left out");
    Fit r2 = run;
    r2.block(e, 1, 2, gps, last);
    for (int r = 1; r <= n; ++r) {
      const auto row = read_row(r2.rec, r);
      for (int k = 1; k <= 4; ++k) {
        const auto it = row.find(k);
        const double got = it == row.end() ? 0.0 : it->second;
        const double want = !last && r > 1000 && k > 2 ? 0.0 : Q(r, k);
        ASSERT_LT(rel(got, want), 1e-9) << "record " << r << " column " << k;
      }
    }
    if (last) {
      check_ai(r2, m, Q, &qpq);
    } else {
      // Q'R^-1 Q over the first 1000 records.
      for (int l = 1; l <= 4; ++l)
        for (int k = 1; k <= l; ++k) {
          double want = 0.0;
          for (int r = 1; r <= 1000; ++r) want += Q(r, k) * Q(r, l) / rdiag[static_cast<std::size_t>(r - 1)];
          EXPECT_LT(rel(r2.cross[static_cast<std::size_t>(l * (l - 1) / 2 + k - 1)], want), 1e-8) << k << "," << l;
        }
    }
  }
}

// A residual known as a diagonal of weights (R^-1 = diag(k) / gamma_ps) on the block path: no
// residual parameters, rows of R^-1 from the known store.
TEST_F(StructuredWorkingVariables, KnownDiagonalResidualOnTheBlockPath) {
  const double gb = 0.8, gps = 1.4;
  const int n = 15;
  Fit run;
  fixed_part(run.d, n, 9);
  run.d.Z = Rect(n, 4);
  for (int r = 1; r <= n; ++r) run.d.Z(r, (r * 3) % 4 + 1) = 1.0;
  run.d.G = vsd::lin(gb, vsd::identity(4), 0.0, vsd::identity(4));
  run.d.R = Mat(n);
  Engine e(2, 1);
  e.h.ainv = {0.0, 0.0};
  for (int r = 1; r <= n; ++r) {
    const double k = 0.5 + 0.1 * r;
    e.h.ainv.push_back(k);
    run.d.R(r, r) = gps / k;
  }
  run.d.dV = {square(mul(run.d.Z, tr(run.d.Z)))};
  run.nwv = 2;
  e.h.describe(1, n, 0, -1, 0);
  e.h.known({{n, 8, 3, 0, 0}});
  e.h.gamma = {gb, gps};
  e.h.run();
  ASSERT_EQ(e.h.a.ifault, 0);
  e.size = {2, 4};
  e.group = {0, 0};
  e.code = {0, 1};
  e.levels = {0, 4};
  e.wvcol = {2, 1};
  const auto m = run.d.mme();
  run.g_step(e, m);
  run.prepare_records();
  wv::BlockSectionArgs a;
  a.x = View1<const double>(run.X_.data(), static_cast<int64_t>(run.X_.size()));
  a.ix = View1<const int32_t>(run.IX_.data(), static_cast<int64_t>(run.IX_.size()));
  a.start = View1<const int64_t>(run.start_.data(), static_cast<int64_t>(run.start_.size()));
  a.count = n;
  a.solutions = View1<const double>(run.sol.data(), static_cast<int64_t>(run.sol.size()));
  a.neq = run.d.neq();
  a.nwv = 2;
  a.ref = a.section_col = 1;
  a.gamma_ps = gps;
  a.cnv = &run.cnv;
  run.ralloc = 2 * n;
  run.rec.allocate(1, run.ralloc);
  a.records = &run.rec;
  a.rec_inuse = &run.rin;
  a.rec_allocated = &run.ralloc;
  a.f0 = 1;
  a.nspat = 1;
  a.s.struc = View2<const int32_t>(e.h.struc.data(), 16, 1);
  a.s.ctx = &lumexa_test::context();
  a.s.srec = View2<const int64_t>(e.h.srec.data(), 6, 1);
  a.s.prec = View2<const int64_t>(e.h.prec.data(), 6, 2);
  a.s.work = View1<const double>(e.h.wk.data(), static_cast<int64_t>(e.h.wk.size()));
  a.s.known = {View2<const int64_t>(e.h.locainv.data(), 5, 1),
               View1<const double>(e.h.ainv.data(), static_cast<int64_t>(e.h.ainv.size())), {}};
  a.s.gamma = View1<const double>(e.h.gamma.data(), 2);
  a.s.wvcol = View1<const int32_t>(e.wvcol.data(), 2);
  a.cross = View1<double>(run.cross.data(), static_cast<int64_t>(run.cross.size()));
  a.xdw = {&run.xdw, &run.xin, &run.xhead, &run.xfree, &run.xalloc, &lumexa_test::context().einfo};
  a.eqorder = View2<const int32_t>(run.eqo.data(), 2, run.d.neq());
  a.residuals = View1<double>(run.res.data(), n);
  a.u = View1<double>(run.u.data(), 2);
  ASSERT_EQ(wv::block_section(a), 0) << a.fault;
  check_ai(run, m, run.d.Q());

  // Faults: residual-inverse blocks by pattern are not built; a section that is not the product
  // of its structures' orders is refused.
  eh::reset(lumexa_test::context().einfo, true);
  a.patterns = 2;
  EXPECT_EQ(wv::block_section(a), 1);
  EXPECT_EQ(a.fault, fault_codes::kPathNotYet);
  EXPECT_EQ(vsd::messages().size(), 1u);
  a.patterns = 0;
  a.fault = 0;
  a.count = n - 1;
  EXPECT_EQ(wv::block_section(a), 1);
  EXPECT_EQ(a.fault, fault_codes::kWorkingVariableTables);
}

// Two traits on each of 8 units, R = I_8 x R0 with R0 unstructured (its inverse laid out by
// hand): the working variables of R0's elements are (I x E_ij) R^-1 e = (dR/dtheta) P y.
TEST_F(StructuredWorkingVariables, UnstructuredTraitResidual) {
  const double gb = 0.5;
  Mat r0(2);
  r0(1, 1) = 1.6;
  r0(1, 2) = r0(2, 1) = 0.6;
  r0(2, 2) = 0.9;
  const Mat I8 = vsd::identity(8);
  Fit run;
  fixed_part(run.d, 16, 10);
  run.d.Z = Rect(16, 3);
  for (int r = 1; r <= 16; ++r) run.d.Z(r, ((r + 1) / 2 * 5) % 3 + 1) = 1.0;
  run.d.G = vsd::lin(gb, vsd::identity(3), 0.0, vsd::identity(3));
  run.d.R = kron(I8, r0);
  run.d.dV = {square(mul(run.d.Z, tr(run.d.Z)))};
  for (const auto& [i, j] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 2}}) {
    Mat e(2);
    e(i, j) = e(j, i) = 1.0;
    run.d.dV.push_back(kron(I8, e));
  }
  run.nwv = 5;
  Engine e(5, 2);
  e.h.describe(1, 8, 0, 0, 0);
  e.h.describe(2, 2, 3, 9, 2);
  e.h.entry(15, 1) = e.h.entry(15, 2) = 1;
  e.h.wk[0] = 1.0;  // the identity's inverse scale
  e.h.srec_w(6, 1) = 1;
  const auto ri = vsd::pack(vsd::inverse(r0));
  std::copy(ri.begin(), ri.end(), e.h.wk.begin() + 9);
  e.h.srec_w(4, 2) = 9;
  e.h.srec_w(6, 2) = 10;
  e.h.gamma = {gb, 1.6, 0.6, 0.9, 1.0};
  e.size = {2, 3};
  e.group = {0, 0};
  e.code = {0, 1};
  e.levels = {0, 3};
  e.wvcol = {2, 3, 4, 5, 1};
  const auto m = run.d.mme();
  run.g_step(e, m);
  run.block(e, 1, 2, 1.0);
  const Rect Q = run.d.Q();
  for (int r = 1; r <= 16; ++r) {
    const auto row = read_row(run.rec, r);
    for (int k = 1; k <= 5; ++k) {
      const auto it = row.find(k);
      const double got = it == row.end() ? 0.0 : it->second;
      EXPECT_LT(rel(got, Q(r, k)), 1e-9) << "record " << r << " column " << k;
    }
  }
  check_ai(run, m, Q);
}

// A doubled diagonal structure: the term's 2h equations are the effects alpha (in the design)
// and h companions beta, with the block [[0, I], [I, -D]] in place of G^-1, so that
// beta = D^-1 alpha = Z'P y. The working variable of D_k is -beta_k on beta_k's equation, which
// reaches the AI matrix through the terms' own rows; the result is 1/2 Q'PQ with q_k = Z e_k beta_k.
TEST_F(StructuredWorkingVariables, DoubledDiagonalTerm) {
  const int n = 18, h = 3;
  const double d[h] = {0.9, 0.4, 1.5};
  const double gps = 1.2;
  Fit run;
  fixed_part(run.d, n, 11);
  Rect za(n, h);
  for (int r = 1; r <= n; ++r) za(r, (r * 5) % h + 1) = 1.0;
  // Dense model: G = D on the alpha effects.
  run.d.Z = za;
  run.d.G = Mat(h);
  for (int k = 1; k <= h; ++k) run.d.G(k, k) = d[k - 1];
  run.d.R = scaled(gps, vsd::identity(n));
  for (int k = 1; k <= h; ++k) {
    Rect zk(n, 1);
    for (int r = 1; r <= n; ++r) zk(r, 1) = za(r, k);
    run.d.dV.push_back(square(mul(zk, tr(zk))));
  }
  const Rect Q = run.d.Q();
  const Rect qpq = mul(mul(tr(Q), run.d.P()), Q);
  Rect yv(n, 1);
  for (int r = 1; r <= n; ++r) yv(r, 1) = run.d.y[static_cast<std::size_t>(r - 1)];
  const Rect zpy = mul(tr(za), mul(run.d.P(), yv));
  // The doubled MME: equations 1 response, 2-3 fixed, 4-6 alpha, 7-9 beta.
  absorb_test::Full m(1 + 2 + 2 * h);
  {
    Dense alpha = run.d;
    alpha.G = vsd::identity(h);  // G^-1 added below instead
    const absorb_test::Full base = alpha.mme();
    for (int i = 1; i <= 3 + h; ++i)
      for (int j = 1; j <= 3 + h; ++j) m(i, j) = base(i, j);
    for (int k = 1; k <= h; ++k) {
      m(3 + k, 3 + k) -= 1.0;  // take the identity G^-1 back out
      m(3 + k, 3 + h + k) = m(3 + h + k, 3 + k) = 1.0;
      m(3 + h + k, 3 + h + k) = -d[k - 1];
    }
  }
  // The engine's equations: the companions have no design entries.
  run.d.Z = Rect(n, 2 * h);
  for (int r = 1; r <= n; ++r)
    for (int k = 1; k <= h; ++k) run.d.Z(r, k) = za(r, k);
  run.nwv = 1 + h;
  Engine e(h + 1, 1);
  e.h.describe(1, 2 * h, h, 8, 1);
  e.h.entry(15, 1) = 2;
  e.h.gamma = {d[0], d[1], d[2], gps};
  e.h.run();
  ASSERT_EQ(e.h.a.ifault, 0);
  e.size = {2, 2 * h};
  e.group = {0, 0};
  e.code = {0, 10001};
  e.levels = {0, 2 * h};
  e.wvcol = {2, 3, 4, 1};
  run.g_step(e, m);
  // beta = Z'P y, and its working variables -beta on the companion equations.
  for (int k = 1; k <= h; ++k) {
    EXPECT_LT(rel(run.sol[static_cast<std::size_t>(3 + h + k - 1)], zpy(k, 1)), 1e-10);
    const auto row = read_row(run.cnv, 3 + h + k);
    ASSERT_EQ(row.size(), 1u) << k;
    EXPECT_LT(rel(row.at(1 + k), -zpy(k, 1)), 1e-10);
    EXPECT_TRUE(read_row(run.cnv, 3 + k).empty());
  }
  run.univariate(gps);
  std::vector<double> work(static_cast<std::size_t>(run.nwv), 0.0);
  int32_t fault = 0;
  ASSERT_EQ(wv::w6vwvc(run.cnv, {&run.xdw, &run.xin, &run.xhead, &run.xfree, &run.xalloc, &lumexa_test::context().einfo},
                       run.nwv, 2,
                       View1<const int32_t>(e.size.data(), 2), View1<const int32_t>(e.group.data(), 2),
                       View1<const int32_t>(e.code.data(), 2), 0, View2<const int32_t>(e.h.struc.data(), 16, 1),
                       View1<double>(work.data(), run.nwv), fault),
            0);
  check_ai(run, m, Q, &qpq);
}

}  // namespace
