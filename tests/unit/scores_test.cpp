// Trace parts of the scores of the G and residual parameters, checked against the dense REML
// formula -1/2 tr(P dV/dtheta) on V = Z G Z' + R computed from V itself, and, once completed
// with the quadratic part 1/2 y'P dV P y / sigma2, against a central difference of the dense
// REML log-likelihood with sigma2 profiled out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"
#include "scores_fixture.h"
#include "test_context.h"

namespace {

using scores_test::Design;
using scores_test::Model;
using scores_test::Rect;
using scores_test::Reference;
using scores_test::Solved;
using scores_test::Work;

void expect_rel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// A factor of `levels` levels on equations first.., record r at level level(r).
void put_factor(Model& m, int32_t first, const std::vector<int32_t>& level) {
  for (int32_t r = 1; r <= m.nrec; ++r) m.W(r, first + level[static_cast<std::size_t>(r - 1)] - 1) = 1.0;
}

std::vector<int32_t> levels_of(int32_t nrec, int32_t levels, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> l(static_cast<std::size_t>(nrec));
  for (int32_t r = 0; r < nrec; ++r) l[static_cast<std::size_t>(r)] = r < levels ? r + 1 : static_cast<int32_t>(gen() % levels) + 1;
  return l;
}

// Response, mean, a three-level fixed factor (one level aliased with the mean), a covariate, then
// the random equations from equation 7.
struct FixedPart {
  static constexpr int32_t kRandom = 7;
  std::vector<int32_t> factor;
  std::vector<double> cov, y;
  FixedPart(int32_t nrec, unsigned seed) : factor(levels_of(nrec, 3, seed)) {
    std::mt19937 gen(seed + 1);
    std::normal_distribution<double> z(0.0, 1.0);
    for (int32_t r = 0; r < nrec; ++r) {
      cov.push_back(0.5 * r - 3.0 + z(gen));
      y.push_back(10.0 + 2.0 * z(gen));
    }
  }
  void apply(Model& m) const {
    for (int32_t r = 1; r <= m.nrec; ++r) {
      m.W(r, 2) = 1.0;
      m.W(r, 6) = cov[static_cast<std::size_t>(r - 1)];
      m.y[static_cast<std::size_t>(r - 1)] = y[static_cast<std::size_t>(r - 1)];
    }
    put_factor(m, 3, factor);
    m.fixed = {2, 4, 5, 6};
  }
};

// Term table in the layout of the fit: sizes, groups, codes.
struct Terms {
  std::vector<int32_t> size, group, code;
  void add(int32_t s, int32_t c, int32_t g = 0) {
    size.push_back(s);
    code.push_back(c);
    group.push_back(g);
  }
  int32_t count() const { return static_cast<int32_t>(size.size()); }
};

// Everything one scoring pass needs, wired to a solved model and the structures of a harness.
struct Pass {
  Solved& solved;
  vsd::Harness& h;
  Work work;
  Design design;
  std::vector<double> score;
  std::vector<int32_t> wvcol, sections;
  Terms terms;
  int32_t current_group = 0;
  int32_t nsect = 1;
  int32_t threads = 1;
  int64_t grain = thread_team::kGrain;

  Pass(Solved& s, vsd::Harness& harness, const Model& m, int32_t nwv)
      : solved(s), h(harness),
        work(lumexa::View2<const int32_t>(harness.struc.data(), 16, harness.nstruc), harness.nstruc, s),
        design(m), score(static_cast<std::size_t>(nwv), 0.0) {
    for (int32_t p = 1; p <= harness.ngamma; ++p) wvcol.push_back(p <= nwv ? p : 0);
  }
  scores::ScgArgs g_args() {
    scores::ScgArgs a;
    a.score = lumexa::View1<double>(score.data(), static_cast<int64_t>(score.size()));
    a.wvcol = lumexa::View1<const int32_t>(wvcol.data(), static_cast<int64_t>(wvcol.size()));
    a.terms.count = terms.count();
    a.terms.size = lumexa::View1<const int32_t>(terms.size.data(), terms.count());
    a.terms.group = lumexa::View1<const int32_t>(terms.group.data(), terms.count());
    a.terms.code = lumexa::View1<const int32_t>(terms.code.data(), terms.count());
    a.current_group = current_group;
    a.gamma = lumexa::View1<const double>(h.gamma.data(), h.ngamma);
    a.trace = lumexa::View1<const double>(h.gtrace.data(), h.ngamma);
    a.vsoln = solved.vsoln();
    a.neq = solved.n;
    a.st = scores_test::structures(h);
    a.ci = solved.ci();
    a.work = work.score_work();
    return a;
  }
  scores::ScrArgs r_args() {
    scores::ScrArgs a;
    a.score = lumexa::View1<double>(score.data(), static_cast<int64_t>(score.size()));
    a.wvcol = lumexa::View1<const int32_t>(wvcol.data(), static_cast<int64_t>(wvcol.size()));
    a.gamma = lumexa::View1<const double>(h.gamma.data(), h.ngamma);
    a.gtype = lumexa::View1<const int32_t>(h.gtype.data(), h.ngamma);
    a.trace = lumexa::View1<const double>(h.gtrace.data(), h.ngamma);
    a.x = lumexa::View1<const double>(design.x.data(), static_cast<int64_t>(design.x.size()));
    a.ix = lumexa::View1<const int32_t>(design.ix.data(), static_cast<int64_t>(design.ix.size()));
    a.start = lumexa::View1<const int64_t>(design.start.data(), static_cast<int64_t>(design.start.size()));
    a.nsect = nsect;
    a.sections = lumexa::View2<const int32_t>(sections.data(), 3, nsect);
    a.st = scores_test::structures(h);
    a.ci = solved.ci();
    a.neq = solved.n;
    a.md = lumexa::View1<double>(work.md.data(), static_cast<int64_t>(work.md.size()));
    a.ms = lumexa::View1<double>(work.ms.data(), static_cast<int64_t>(work.ms.size()));
    a.avec = lumexa::View1<double>(work.avec.data(), static_cast<int64_t>(work.avec.size()));
    a.elist = lumexa::View1<int32_t>(work.elist.data(), static_cast<int64_t>(work.elist.size()));
    a.flags = lumexa::View1<int32_t>(work.flags.data(), static_cast<int64_t>(work.flags.size()));
    a.threads = threads;
    a.grain = grain;
    return a;
  }
  // w6vscg then w6vscr, as the iteration calls them; the faults of both.
  std::pair<int32_t, int32_t> run() {
    scores::ScgArgs g = g_args();
    const int32_t rg = scores::w6vscg(g);
    EXPECT_EQ(rg != 0, g.fault != 0);
    scores::ScrArgs r = r_args();
    const int32_t rr = scores::w6vscr(r);
    EXPECT_EQ(rr != 0, r.fault != 0);
    return {g.fault, r.fault};
  }
};

// A parameter to check: its score position, dV/dtheta, and the model as a function of it (for
// the likelihood slope; empty to skip that check).
struct Param {
  const char* name;
  int32_t pos;
  Rect vdot;
  std::function<Model(double)> at;
  double value = 0.0;
};

void check_scores(const Model& m, const std::vector<double>& score, const std::vector<Param>& ps,
                  double rel = 1e-9) {
  const Reference ref = scores_test::reference(m);
  for (const Param& p : ps) {
    const double got = score[static_cast<std::size_t>(p.pos - 1)];
    expect_rel(got, ref.trace_part(p.vdot), rel, std::string("trace part of ") + p.name);
    if (p.at) {
      const double slope = scores_test::reml_derivative(p.at, p.value, 1e-5 * std::max(1e-3, std::fabs(p.value)));
      expect_rel(got + ref.quadratic(p.vdot), slope, 1e-6, std::string("completed score of ") + p.name);
    }
  }
}

// The d x d block of g from equation first, times scale.
Rect block(const Rect& g, int32_t first, int32_t d, double scale) {
  Rect b(d, d);
  for (int32_t i = 1; i <= d; ++i)
    for (int32_t j = 1; j <= d; ++j) b(i, j) = scale * g(first + i - 1, first + j - 1);
  return b;
}

// --- The main road: fixed factor and covariate, one random factor gamma I, R = phi I. ---------

Model main_road(double gamma, double phi, const FixedPart& fp, const std::vector<int32_t>& random, int32_t q) {
  const int32_t nrec = static_cast<int32_t>(random.size());
  Model m(nrec, FixedPart::kRandom + q - 1);
  fp.apply(m);
  put_factor(m, FixedPart::kRandom, random);
  Rect g = scores_test::identity(q);
  for (double& x : g.v) x *= gamma;
  m.set_g(FixedPart::kRandom, g);
  m.R = scores_test::identity(nrec);
  for (double& x : m.R.v) x *= phi;
  return m;
}

// The trace parts of main_road's gamma and phi as one scoring pass forms them, the equations up to
// nd dense (empty when the pass fails).
std::vector<double> main_road_trace_parts(const Model& m, int32_t nd, double gamma, double phi, int32_t q) {
  Solved s(m, nd);
  EXPECT_EQ(s.status, 0);
  vsd::Harness h(2, 1);
  h.describe(1, m.nrec, 0, 0, 0);
  h.gamma = {gamma, phi};
  h.run();
  EXPECT_EQ(h.a.ifault, 0);
  Pass pass(s, h, m, 2);
  pass.terms.add(1, 0);
  pass.terms.add(3, 0);
  pass.terms.add(1, 0);
  pass.terms.add(q, 1);
  pass.sections = {m.nrec, 2, 1};
  const auto faults = pass.run();
  EXPECT_EQ(faults.first, 0);
  EXPECT_EQ(faults.second, 0);
  if (s.status != 0 || h.a.ifault != 0 || faults.first != 0 || faults.second != 0) return {};
  return pass.score;
}

TEST(Scores, MainRoadEqualsTheDenseFormulaAndTheLikelihoodSlope) {
  const int32_t nrec = 30, q = 6;
  const FixedPart fp(nrec, 11);
  const std::vector<int32_t> random = levels_of(nrec, q, 12);
  struct Case {
    const char* name;
    double gamma, phi;
    int32_t nd;
  };
  const Case cases[] = {
      {"fixed dense, random sparse", 0.7, 1.0, 6},
      {"all sparse", 0.7, 1.0, 1},
      {"all dense", 0.7, 1.0, 12},
      {"scale away from 1", 2.5, 1.3, 6},
      {"small ratio", 0.05, 0.8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = main_road(c.gamma, c.phi, fp, random, q);
    const std::vector<double> score = main_road_trace_parts(m, c.nd, c.gamma, c.phi, q);
    ASSERT_EQ(score.size(), 2u);

    const Reference ref = scores_test::reference(m);
    const Rect vg = m.vdot_g(FixedPart::kRandom, scores_test::identity(q));
    const Rect vr = scores_test::identity(nrec);
    expect_rel(score[0], ref.trace_part(vg), 1e-9, "trace part of gamma");
    expect_rel(score[1], ref.trace_part(vr), 1e-9, "trace part of phi");

    // Completed as the iteration completes them: the derivative of the profiled likelihood.
    const double dg = scores_test::reml_derivative(
        [&](double x) { return main_road(x, c.phi, fp, random, q); }, c.gamma, 1e-5 * c.gamma);
    const double dp = scores_test::reml_derivative(
        [&](double x) { return main_road(c.gamma, x, fp, random, q); }, c.phi, 1e-5 * c.phi);
    expect_rel(score[0] + ref.quadratic(vg), dg, 1e-6, "completed score of gamma");
    expect_rel(score[1] + ref.quadratic(vr), dp, 1e-6, "completed score of phi");
  }
}

// --- Known relationship matrices: G = gamma A, A^-1 held in the known store. -----------------

// Numerator relationship matrix of a pedigree (parents 0 when unknown), by the tabular method.
Rect relationship(const std::vector<std::pair<int32_t, int32_t>>& ped) {
  const int32_t n = static_cast<int32_t>(ped.size());
  Rect a(n, n);
  for (int32_t i = 1; i <= n; ++i) {
    const auto [s, d] = ped[static_cast<std::size_t>(i - 1)];
    for (int32_t j = 1; j < i; ++j) {
      const double x = 0.5 * ((s > 0 ? a(j, s) : 0.0) + (d > 0 ? a(j, d) : 0.0));
      a(i, j) = a(j, i) = x;
    }
    a(i, i) = 1.0 + (s > 0 && d > 0 ? 0.5 * a(s, d) : 0.0);
  }
  return a;
}

// The known store holding `inv` in storage form 7 (lower rows with their columns), 9 (packed) or
// those plus 10 (values after as many leading words as the order). The stored log-determinant
// sits just before the values.
void store_known(vsd::Harness& h, const Rect& inv, int32_t form, int64_t r5 = 0) {
  const int32_t n = inv.r;
  const int32_t base = form % 10;
  // The matrix's area starts at word 2.
  h.ainv.assign(form > 10 ? static_cast<std::size_t>(n) + 1 : 1, 0.0);
  h.ainv.back() = -scores_test::logdet(inv);
  h.llainv.clear();
  if (base == 9) {
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) h.ainv.push_back(inv(i, j));
  } else {
    std::vector<int32_t> cols;
    for (int32_t i = 1; i <= n; ++i) {
      h.llainv.push_back(static_cast<int32_t>(cols.size()));
      for (int32_t j = 1; j <= i; ++j)
        if (inv(i, j) != 0.0 || j == i) {
          cols.push_back(j);
          h.ainv.push_back(inv(i, j));
        }
    }
    h.llainv.insert(h.llainv.end(), cols.begin(), cols.end());
  }
  h.known({{n, form, 2, base == 7 ? 1 : 0, r5}});
  h.a.vmiss = -1e37;
}

const std::vector<std::pair<int32_t, int32_t>> kPedigree = {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 2},
                                                            {3, 4}, {5, 6}, {3, 0}};

// Random animal effects on equations 7.. with G = gamma blockdiag(A, I) (the identity for levels
// beyond the pedigree), R = phi I.
Model animal_model(double gamma, double phi, const FixedPart& fp, const std::vector<int32_t>& animal, int32_t d) {
  const int32_t nrec = static_cast<int32_t>(animal.size());
  Model m(nrec, FixedPart::kRandom + d - 1);
  fp.apply(m);
  put_factor(m, FixedPart::kRandom, animal);
  const Rect a = relationship(kPedigree);
  Rect g = scores_test::identity(d);
  for (int32_t i = 1; i <= a.r; ++i)
    for (int32_t j = 1; j <= a.r; ++j) g(i, j) = a(i, j);
  for (double& x : g.v) x *= gamma;
  m.set_g(FixedPart::kRandom, g);
  m.R = scores_test::identity(nrec);
  for (double& x : m.R.v) x *= phi;
  return m;
}

TEST(Scores, KnownRelationshipMatrixInEveryStorageForm) {
  const int32_t nrec = 30;
  const FixedPart fp(nrec, 21);
  const int32_t r1 = static_cast<int32_t>(kPedigree.size());
  const Rect ainv = scores_test::inverse(relationship(kPedigree));
  struct Case {
    const char* name;
    int32_t form, d, nd;
  };
  const Case cases[] = {
      {"packed", 9, r1, 6},        {"sparse rows", 7, r1, 6},          {"packed after the order", 19, r1, 6},
      {"rows after the order", 17, r1, 1}, {"in the dense block", 7, r1, 14}, {"levels beyond the pedigree", 9, r1 + 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double gamma = 0.6, phi = 1.0;
    const std::vector<int32_t> animal = levels_of(nrec, c.d, 22);
    const Model m = animal_model(gamma, phi, fp, animal, c.d);
    Solved s(m, c.nd);
    ASSERT_EQ(s.status, 0);
    vsd::Harness h(2, 2);
    h.describe(1, c.d, 1, -1, 1);
    h.describe(2, nrec, 0, 0, 0);
    h.gamma = {gamma, phi};
    store_known(h, ainv, c.form);
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Pass pass(s, h, m, 2);
    pass.terms.add(5, 0);
    pass.terms.add(c.d, 10001);
    pass.sections = {nrec, 2, 2};
    const auto faults = pass.run();
    ASSERT_EQ(faults.first, 0);
    ASSERT_EQ(faults.second, 0);
    check_scores(m, pass.score,
                 {{"gamma", 1, m.vdot_g(FixedPart::kRandom, block(m.G, FixedPart::kRandom, c.d, 1.0 / gamma)),
                   [&](double x) { return animal_model(x, phi, fp, animal, c.d); }, gamma},
                  {"phi", 2, scores_test::identity(nrec), [&](double x) { return animal_model(gamma, x, fp, animal, c.d); }, phi}});
  }
}

// A known inverse with a level that does not count (r5 = 1: a zero row, as for a group whose
// effect is left free): the level acts as a fixed effect and the scale's trace counts the others.
Model free_level_model(double gamma, const FixedPart& fp, const std::vector<int32_t>& animal, const Rect& a7) {
  const int32_t nrec = static_cast<int32_t>(animal.size()), d = a7.r + 1;
  Model m(nrec, FixedPart::kRandom + d - 1);
  fp.apply(m);
  put_factor(m, FixedPart::kRandom, animal);
  const Rect b = scores_test::inverse(a7);
  for (int32_t i = 1; i < d; ++i)
    for (int32_t j = 1; j < d; ++j) {
      m.G(FixedPart::kRandom + i - 1, FixedPart::kRandom + j - 1) = gamma * a7(i, j);
      m.Ginv(FixedPart::kRandom + i - 1, FixedPart::kRandom + j - 1) = b(i, j) / gamma;
    }
  m.fixed.push_back(FixedPart::kRandom + d - 1);
  m.R = scores_test::identity(nrec);
  return m;
}

TEST(Scores, KnownLevelsThatDoNotCountReduceTheCopies) {
  const int32_t nrec = 30, d = 8;
  const FixedPart fp(nrec, 26);
  const std::vector<int32_t> animal = levels_of(nrec, d, 27);
  Rect a7(7, 7);
  const Rect a = relationship(kPedigree);
  for (int32_t i = 1; i <= 7; ++i)
    for (int32_t j = 1; j <= 7; ++j) a7(i, j) = a(i, j);
  Rect inv(d, d);
  const Rect b = scores_test::inverse(a7);
  for (int32_t i = 1; i <= 7; ++i)
    for (int32_t j = 1; j <= 7; ++j) inv(i, j) = b(i, j);
  const double gamma = 0.8;
  const Model m = free_level_model(gamma, fp, animal, a7);
  Solved s(m, 6);
  ASSERT_EQ(s.status, 0);
  vsd::Harness h(2, 2);
  h.describe(1, d, 1, -1, 1);
  h.describe(2, nrec, 0, 0, 0);
  h.gamma = {gamma, 1.0};
  h.ainv.assign(1, 1.0);  // a stored log-determinant: the singular inverse is not refactored
  for (int32_t i = 1; i <= d; ++i)
    for (int32_t j = 1; j <= i; ++j) h.ainv.push_back(inv(i, j));
  h.known({{d, 9, 2, 0, 1}});
  h.a.vmiss = -1e37;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  Pass pass(s, h, m, 2);
  pass.terms.add(5, 0);
  pass.terms.add(d, 10001);
  pass.sections = {nrec, 2, 2};
  const auto faults = pass.run();
  ASSERT_EQ(faults.first, 0);
  ASSERT_EQ(faults.second, 0);
  check_scores(m, pass.score,
               {{"gamma", 1, m.vdot_g(FixedPart::kRandom, block(m.G, FixedPart::kRandom, d, 1.0 / gamma)),
                 [&](double x) { return free_level_model(x, fp, animal, a7); }, gamma},
                {"phi", 2, scores_test::identity(nrec), {}, 1.0}});
}

TEST(Scores, KnownMatrixLargerThanItsStructureIsFault3123) {
  const int32_t nrec = 30, d = 6;
  const FixedPart fp(nrec, 31);
  const Model m = main_road(0.5, 1.0, fp, levels_of(nrec, d, 32), d);
  Solved s(m, 6);
  ASSERT_EQ(s.status, 0);
  vsd::Harness h(2, 2);
  h.describe(1, d, 1, -1, 1);
  h.describe(2, nrec, 0, 0, 0);
  h.gamma = {0.5, 1.0};
  store_known(h, scores_test::inverse(relationship(kPedigree)), 9);  // order 8 > 6
  h.run();
  lumexa_test::context().einfo = error_handler_type::error_handler();
  Pass pass(s, h, m, 2);
  pass.terms.add(5, 0);
  pass.terms.add(d, 10001);
  scores::ScgArgs g = pass.g_args();
  EXPECT_EQ(scores::w6vscg(g), 1);
  EXPECT_EQ(g.fault, fault_codes::kKnownSize);
  EXPECT_EQ(mme_test::count_messages("GRM/NRM matrix does not match structure dimension!"), 1);
  EXPECT_EQ(pass.score[0], 0.0);
  lumexa_test::context().einfo = error_handler_type::error_handler();
}

// --- Several random terms: crossed factors, groups, continuations. ---------------------------

Model crossed(double g1, double g2, double phi, const FixedPart& fp, const std::vector<int32_t>& f1, int32_t q1,
              const std::vector<int32_t>& f2, int32_t q2) {
  const int32_t nrec = static_cast<int32_t>(f1.size());
  Model m(nrec, FixedPart::kRandom + q1 + q2 - 1);
  fp.apply(m);
  put_factor(m, FixedPart::kRandom, f1);
  put_factor(m, FixedPart::kRandom + q1, f2);
  Rect a = scores_test::identity(q1), b = scores_test::identity(q2);
  for (double& x : a.v) x *= g1;
  for (double& x : b.v) x *= g2;
  m.set_g(FixedPart::kRandom, a);
  m.set_g(FixedPart::kRandom + q1, b);
  m.R = scores_test::identity(nrec);
  for (double& x : m.R.v) x *= phi;
  return m;
}

TEST(Scores, AVarianceNearZeroOverManyEmptyLevelsKeepsItsScore) {
  // 370 of the term's 400 levels hold no record, and each Ci diagonal lies a hair below gamma:
  // formed as n - sum(Ci) / gamma the trace part kept the rounding of the two sums, about 1e-3
  // here and far more in larger terms nearer zero, where it freed a variance that belonged there.
  const int32_t nrec = 30, q = 400;
  const FixedPart fp(nrec, 11);
  const std::vector<int32_t> random = levels_of(nrec, q, 12);
  for (double gamma : {1e-6, 1e-8}) {
    SCOPED_TRACE(gamma);
    const Model m = main_road(gamma, 1.0, fp, random, q);
    const std::vector<double> score = main_road_trace_parts(m, 6, gamma, 1.0, q);
    ASSERT_EQ(score.size(), 2u);
    const Reference ref = scores_test::reference(m);
    expect_rel(score[0], ref.trace_part(m.vdot_g(FixedPart::kRandom, scores_test::identity(q))), 1e-7,
               "trace part of gamma");
  }
}

TEST(Scores, TwoCrossedRandomFactors) {
  const int32_t nrec = 36, q1 = 5, q2 = 4;
  const FixedPart fp(nrec, 41);
  const auto f1 = levels_of(nrec, q1, 42), f2 = levels_of(nrec, q2, 43);
  const double g1 = 0.8, g2 = 0.3, phi = 1.0;
  const Model m = crossed(g1, g2, phi, fp, f1, q1, f2, q2);
  for (int32_t nd : {6, 1}) {
    SCOPED_TRACE(nd);
    Solved s(m, nd);
    ASSERT_EQ(s.status, 0);
    vsd::Harness h(3, 1);
    h.describe(1, nrec, 0, 0, 0);
    h.gamma = {g1, g2, phi};
    h.run();
    Pass pass(s, h, m, 3);
    pass.terms.add(5, 0);
    pass.terms.add(q1, 1);
    pass.terms.add(q2, 2);
    pass.sections = {nrec, 3, 1};
    const auto faults = pass.run();
    ASSERT_EQ(faults.first, 0);
    ASSERT_EQ(faults.second, 0);
    check_scores(m, pass.score,
                 {{"gamma1", 1, m.vdot_g(FixedPart::kRandom, scores_test::identity(q1)),
                   [&](double x) { return crossed(x, g2, phi, fp, f1, q1, f2, q2); }, g1},
                  {"gamma2", 2, m.vdot_g(FixedPart::kRandom + q1, scores_test::identity(q2)),
                   [&](double x) { return crossed(g1, x, phi, fp, f1, q1, f2, q2); }, g2},
                  {"phi", 3, scores_test::identity(nrec), [&](double x) { return crossed(g1, g2, x, fp, f1, q1, f2, q2); }, phi}});
  }
}

TEST(Scores, TermLoopSkipsOtherGroupsAndCountsContinuations) {
  const int32_t nrec = 36, q1 = 5, q2 = 4;
  const FixedPart fp(nrec, 51);
  const auto f1 = levels_of(nrec, q1, 52), f2 = levels_of(nrec, q2, 53);
  const Model m = crossed(0.8, 0.3, 1.0, fp, f1, q1, f2, q2);
  Solved s(m, 6);
  ASSERT_EQ(s.status, 0);
  vsd::Harness h(3, 1);
  h.describe(1, nrec, 0, 0, 0);
  h.gamma = {0.8, 0.3, 1.0};
  h.run();
  const Reference ref = scores_test::reference(m);
  const double want1 = ref.trace_part(m.vdot_g(FixedPart::kRandom, scores_test::identity(q1)));
  const double want2 = ref.trace_part(m.vdot_g(FixedPart::kRandom + q1, scores_test::identity(q2)));
  {
    // The first random term belongs to group 2: skipped, while the second is still found.
    Pass pass(s, h, m, 3);
    pass.terms.add(5, 0);
    pass.terms.add(q1, 1, 2);
    pass.terms.add(q2, 2, 1);
    pass.current_group = 1;
    scores::ScgArgs g = pass.g_args();
    ASSERT_EQ(scores::w6vscg(g), 0);
    EXPECT_EQ(pass.score[0], 0.0);
    expect_rel(pass.score[1], want2, 1e-9, "term after a skipped one");
  }
  {
    // The first factor's equations as a term of 3 continued by a term of negative code.
    Pass pass(s, h, m, 3);
    pass.terms.add(5, 0);
    pass.terms.add(3, 1);
    pass.terms.add(q1 - 3, -1);
    pass.terms.add(q2, 2);
    scores::ScgArgs g = pass.g_args();
    ASSERT_EQ(scores::w6vscg(g), 0);
    expect_rel(pass.score[0], want1, 1e-9, "continued term");
    expect_rel(pass.score[1], want2, 1e-9, "term after a continued one");
  }
  {
    // A component whose value is exactly 0 adds nothing.
    vsd::Harness z = h;
    z.gamma[0] = 0.0;
    Pass pass(s, z, m, 3);
    pass.terms.add(5, 0);
    pass.terms.add(q1, 1);
    pass.terms.add(q2, 2);
    scores::ScgArgs g = pass.g_args();
    ASSERT_EQ(scores::w6vscg(g), 0);
    EXPECT_EQ(pass.score[0], 0.0);
    expect_rel(pass.score[1], want2, 1e-9, "the other component");
  }
}

// --- Structured terms: one structure, or a pair of one with a parameterless partner. ----------

// One structure of a term: its model code, dimension and parameters.
struct Struc {
  enum Kind { kIdentity, kScaledIdentity, kDiagonal, kKnown, kKnownFixed, kAr1, kAr1Correlation, kUnstructured, kCompound } kind;
  int32_t d;
  int32_t code() const {
    if (kind == kCompound) return 2;
    return kind == kDiagonal ? 8 : kind == kKnown || kind == kKnownFixed ? -1 : kind == kAr1 || kind == kAr1Correlation ? 1 : kind == kUnstructured ? 9 : 0;
  }
  int32_t np() const {
    if (kind == kCompound) return 2;
    return kind == kIdentity || kind == kKnownFixed ? 0 : kind == kDiagonal ? d : kind == kAr1 ? 2 : kind == kUnstructured ? d * (d + 1) / 2 : 1;
  }
  // The relationship matrix of a known structure: the pedigree's, the identity beyond it.
  Rect known() const {
    const Rect a = relationship(kPedigree);
    Rect k = scores_test::identity(d);
    for (int32_t i = 1; i <= std::min(d, a.r); ++i)
      for (int32_t j = 1; j <= std::min(d, a.r); ++j) k(i, j) = a(i, j);
    return k;
  }
  // AR1 correlations rho^|i-j| (times |i-j| / rho for their derivative in rho).
  Rect ar1(double rho, bool derivative) const {
    Rect a(d, d);
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j <= d; ++j) {
        const int32_t l = std::abs(i - j);
        a(i, j) = derivative ? (l == 0 ? 0.0 : l * std::pow(rho, l - 1)) : std::pow(rho, l);
      }
    return a;
  }
  Rect matrix(const double* theta) const {
    if (kind == kAr1 || kind == kAr1Correlation) {
      Rect g = ar1(theta[0], false);
      if (kind == kAr1)
        for (double& x : g.v) x *= theta[1];
      return g;
    }
    if (kind == kCompound) {
      Rect g(d, d);
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= d; ++j) g(i, j) = i == j ? theta[0] : theta[1];
      return g;
    }
    if (kind == kUnstructured) {
      Rect g(d, d);
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= i; ++j) g(i, j) = g(j, i) = theta[i * (i - 1) / 2 + j - 1];
      return g;
    }
    Rect g = kind == kKnown || kind == kKnownFixed ? known() : scores_test::identity(d);
    if (kind == kScaledIdentity || kind == kKnown)
      for (double& x : g.v) x *= theta[0];
    if (kind == kDiagonal)
      for (int32_t i = 1; i <= d; ++i) g(i, i) = theta[i - 1];
    return g;
  }
  Rect derivative(int32_t k, const double* theta) const {
    if (kind == kAr1 || kind == kAr1Correlation) {
      if (k == 2) return ar1(theta[0], false);
      Rect g = ar1(theta[0], true);
      if (kind == kAr1)
        for (double& x : g.v) x *= theta[1];
      return g;
    }
    if (kind == kKnown) return known();
    if (kind == kScaledIdentity) return scores_test::identity(d);
    if (kind == kCompound) {
      Rect e(d, d);
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= d; ++j) e(i, j) = (i == j) == (k == 1) ? 1.0 : 0.0;
      return e;
    }
    if (kind == kUnstructured) {
      Rect e(d, d);
      int32_t i = 1;
      while (i * (i + 1) / 2 < k) ++i;
      const int32_t j = k - i * (i - 1) / 2;
      e(i, j) = e(j, i) = 1.0;
      return e;
    }
    Rect e(d, d);
    e(k, k) = 1.0;
    return e;
  }
};

// Records at random levels of each structure (the first outermost), G the direct product,
// R = phi I; theta holds the structures' parameters in order, then phi.
struct ProductModel {
  std::vector<Struc> s;
  FixedPart fp;
  std::vector<std::vector<int32_t>> levels;
  int32_t nrec;
  int32_t known_form = 9;  // storage form of a known matrix's inverse
  ProductModel(std::vector<Struc> structures, int32_t records, unsigned seed)
      : s(std::move(structures)), fp(records, seed), nrec(records) {
    for (std::size_t k = 0; k < s.size(); ++k) levels.push_back(levels_of(records, s[k].d, seed + 1 + static_cast<unsigned>(k)));
  }
  int32_t size() const {
    int32_t n = 1;
    for (const Struc& x : s) n *= x.d;
    return n;
  }
  int32_t nparams() const {
    int32_t n = 1;
    for (const Struc& x : s) n += x.np();
    return n;
  }
  Rect g(const std::vector<double>& theta, int32_t dparam = 0) const {
    Rect g(1, 1);
    g(1, 1) = 1.0;
    int32_t p = 0;
    for (const Struc& x : s) {
      Rect f = x.matrix(theta.data() + p);
      if (dparam > p && dparam <= p + x.np()) f = x.derivative(dparam - p, theta.data() + p);
      g = scores_test::kron(g, f);
      p += x.np();
    }
    return g;
  }
  Model model(const std::vector<double>& theta) const {
    Model m(nrec, FixedPart::kRandom + size() - 1);
    fp.apply(m);
    for (int32_t r = 1; r <= nrec; ++r) {
      int32_t e = 0;
      for (std::size_t k = 0; k < s.size(); ++k) e = e * s[k].d + levels[k][static_cast<std::size_t>(r - 1)] - 1;
      m.W(r, FixedPart::kRandom + e) = 1.0;
    }
    m.set_g(FixedPart::kRandom, g(theta));
    m.R = scores_test::identity(nrec);
    for (double& x : m.R.v) x *= theta.back();
    return m;
  }
  // Unstructured matrices as their family would leave them: G and G^-1 packed in free words at
  // the bottom of the work vector, form 9 records, traces tr(G^-1 dG/dtheta). A compound
  // structure (model code 2) the same, with packed derivative matrices in its parameters' first
  // triples and no second, so that it is scored against dG/dtheta.
  void form_unstructured(vsd::Harness& h, const std::vector<double>& theta) const {
    int32_t p = 1;
    int64_t w = 1;
    for (std::size_t j = 0; j < s.size(); ++j) {
      const Struc& x = s[j];
      if (x.kind == Struc::kUnstructured || x.kind == Struc::kCompound) {
        const int32_t col = static_cast<int32_t>(j) + 1;
        h.entry(2, col) = x.np();
        h.entry(3, col) = x.code();
        h.entry(4, col) = p;
        h.entry(5, col) = x.np();
        const Rect g = x.matrix(theta.data() + p - 1), gi = scores_test::inverse(g);
        const int64_t pg = w, pgi = w + x.d * (x.d + 1) / 2;
        for (int32_t i = 1; i <= x.d; ++i)
          for (int32_t k = 1; k <= i; ++k) {
            h.wk[static_cast<std::size_t>(pg + i * (i - 1) / 2 + k - 2)] = g(i, k);
            h.wk[static_cast<std::size_t>(pgi + i * (i - 1) / 2 + k - 2)] = gi(i, k);
          }
        const int64_t rec[6] = {9, 0, pg, 9, 0, pgi};
        for (int32_t k = 1; k <= 6; ++k) h.srec_w(k, col) = rec[k - 1];
        for (int32_t k = 1; k <= x.np(); ++k)
          h.gtrace[static_cast<std::size_t>(p + k - 2)] = scores_test::trace(scores_test::mul(gi, x.derivative(k, nullptr)));
        w = pgi + x.d * (x.d + 1) / 2;
        if (x.kind == Struc::kCompound)
          for (int32_t k = 1; k <= x.np(); ++k) {
            const Rect dg = x.derivative(k, nullptr);
            for (int32_t i = 1; i <= x.d; ++i)
              for (int32_t l = 1; l <= i; ++l) h.wk[static_cast<std::size_t>(w + i * (i - 1) / 2 + l - 2)] = dg(i, l);
            const int64_t prec[6] = {9, 0, w, 0, 0, 0};
            for (int32_t q = 1; q <= 6; ++q) h.prec_w(q, p + k - 1) = prec[q - 1];
            w += x.d * (x.d + 1) / 2;
          }
      }
      p += x.np();
    }
  }
  // Descriptor columns 1.. for the structures, then the residual's identity.
  void describe(vsd::Harness& h) const {
    int32_t p = 1, j = 1;
    for (const Struc& x : s) {
      if (x.kind == Struc::kAr1)
        h.describe(j++, x.d, 2, 1, p, 1, p + 1);  // the variance the structure's last parameter
      else if (x.kind == Struc::kAr1Correlation)
        h.describe(j++, x.d, 1, 1, p, 1, 0);
      else if (x.kind == Struc::kUnstructured || x.kind == Struc::kCompound)
        h.describe(j++, x.d, 0, 0, 0);  // formed by hand after the library's pass
      else
        h.describe(j++, x.d, x.np(), x.code(), x.np() > 0 ? p : 0);
      p += x.np();
      if (x.kind == Struc::kKnown || x.kind == Struc::kKnownFixed) store_known(h, scores_test::inverse(relationship(kPedigree)), known_form);
    }
    h.describe(j, nrec, 0, 0, 0);
  }
};

// Scores every parameter of the product term and checks them against the dense formula and the
// slope of the likelihood.
void check_product(const ProductModel& pm, const std::vector<double>& theta, int32_t nd) {
  const Model m = pm.model(theta);
  Solved s(m, nd);
  ASSERT_EQ(s.status, 0);
  const int32_t np = pm.nparams(), ns = static_cast<int32_t>(pm.s.size());
  vsd::Harness h(np, ns + 1);
  pm.describe(h);
  h.gamma = theta;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  pm.form_unstructured(h, theta);
  Pass pass(s, h, m, np);
  pass.terms.add(5, 0);
  pass.terms.add(pm.size(), ns * 10000 + 1);
  pass.sections = {pm.nrec, np, ns + 1};
  const auto faults = pass.run();
  ASSERT_EQ(faults.first, 0);
  ASSERT_EQ(faults.second, 0);
  std::vector<Param> ps;
  static const char* names[] = {"theta1", "theta2", "theta3", "theta4", "theta5", "theta6", "theta7", "theta8"};
  for (int32_t k = 1; k <= np; ++k) {
    const Rect vdot = k < np ? m.vdot_g(FixedPart::kRandom, pm.g(theta, k)) : scores_test::identity(pm.nrec);
    ps.push_back({names[k - 1], k, vdot,
                  [&pm, theta, k](double x) {
                    std::vector<double> t = theta;
                    t[static_cast<std::size_t>(k - 1)] = x;
                    return pm.model(t);
                  },
                  theta[static_cast<std::size_t>(k - 1)]});
  }
  check_scores(m, pass.score, ps);
}

TEST(Scores, SingleStructures) {
  SCOPED_TRACE("diagonal");
  check_product(ProductModel({{Struc::kDiagonal, 4}}, 36, 61), {0.4, 1.2, 0.7, 2.0, 1.0}, 6);
  SCOPED_TRACE("diagonal, all sparse");
  check_product(ProductModel({{Struc::kDiagonal, 3}}, 30, 62), {0.4, 1.2, 0.7, 1.3}, 1);
  SCOPED_TRACE("AR1 with its variance");
  check_product(ProductModel({{Struc::kAr1, 5}}, 36, 64), {0.45, 1.7, 1.0}, 6);
  SCOPED_TRACE("unstructured");
  check_product(ProductModel({{Struc::kUnstructured, 3}}, 40, 65), {1.2, 0.4, 0.8, -0.2, 0.3, 1.5, 1.0}, 6);
  SCOPED_TRACE("compound, scored against dG/dtheta");
  check_product(ProductModel({{Struc::kCompound, 3}}, 40, 66), {1.5, 0.4, 1.0}, 6);
  SCOPED_TRACE("identity with its scale");
  check_product(ProductModel({{Struc::kScaledIdentity, 5}}, 30, 63), {0.9, 1.0}, 6);
}

TEST(Scores, PairsWithAParameterlessPartner) {
  struct Case {
    const char* name;
    std::vector<Struc> s;
    std::vector<double> theta;
    int32_t known_form = 9;
  };
  const std::vector<Case> cases = {
      {"diagonal x identity", {{Struc::kDiagonal, 3}, {Struc::kIdentity, 4}}, {0.5, 1.5, 0.9, 1.0}},
      {"identity x diagonal", {{Struc::kIdentity, 4}, {Struc::kDiagonal, 3}}, {0.5, 1.5, 0.9, 1.1}},
      {"scaled identity x identity", {{Struc::kScaledIdentity, 3}, {Struc::kIdentity, 4}}, {0.7, 1.0}},
      {"identity x scaled identity", {{Struc::kIdentity, 2}, {Struc::kScaledIdentity, 5}}, {0.7, 1.0}},
      {"AR1 x identity", {{Struc::kAr1, 4}, {Struc::kIdentity, 3}}, {0.3, 0.8, 1.0}},
      {"compound x identity", {{Struc::kCompound, 3}, {Struc::kIdentity, 4}}, {1.5, -0.3, 1.0}},
      {"unstructured x identity", {{Struc::kUnstructured, 3}, {Struc::kIdentity, 4}}, {1.2, 0.4, 0.8, -0.2, 0.3, 1.5, 1.0}},
      {"identity x unstructured", {{Struc::kIdentity, 4}, {Struc::kUnstructured, 2}}, {1.2, 0.4, 0.8, 1.0}},
      {"identity x AR1", {{Struc::kIdentity, 3}, {Struc::kAr1, 4}}, {-0.3, 0.8, 1.2}},
      {"known x identity", {{Struc::kKnown, 8}, {Struc::kIdentity, 2}}, {0.6, 1.0}},
      {"identity x known", {{Struc::kIdentity, 2}, {Struc::kKnown, 8}}, {0.6, 1.0}},
      {"large identity x known", {{Struc::kIdentity, 9}, {Struc::kKnown, 8}}, {0.6, 1.0}},
      {"known x scaled identity", {{Struc::kKnownFixed, 8}, {Struc::kScaledIdentity, 2}}, {0.6, 1.0}},
      {"large scaled identity x known", {{Struc::kScaledIdentity, 9}, {Struc::kKnownFixed, 8}}, {0.6, 1.0}},
      // The known inverse as sparse lower rows: each element below the diagonal stands for its
      // mirror in every pair of the other structure's levels.
      {"known rows x identity", {{Struc::kKnown, 8}, {Struc::kIdentity, 2}}, {0.6, 1.0}, 7},
      {"identity x known rows", {{Struc::kIdentity, 3}, {Struc::kKnown, 8}}, {0.6, 1.0}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductModel pm(c.s, 48, 71);
    pm.known_form = c.known_form;
    check_product(pm, c.theta, 6);
  }
}

// --- Residual sections. -----------------------------------------------------------------------

// One residual section: its records and its structure (an identity or a known diagonal, with or
// without a parameter of its own besides the section's scale).
struct Section {
  int32_t nrec;
  bool known;
  bool own_scale;
};

// Main-road G (gamma I on a random factor); R block-diagonal over the sections, section s being
// phi_s (own_s) K_s with K_s = I or a diagonal whose inverse holds per-record weights.
// theta: gamma, the section scales, then the own scales of the sections that have one.
struct SectionModel {
  std::vector<Section> sec;
  FixedPart fp;
  std::vector<int32_t> random;
  std::vector<double> weights;  // per record: the known inverse's diagonal
  int32_t nrec = 0, q = 5;
  SectionModel(std::vector<Section> sections, unsigned seed) : sec(std::move(sections)), fp(0, seed) {
    for (const Section& s : sec) nrec += s.nrec;
    fp = FixedPart(nrec, seed);
    random = levels_of(nrec, q, seed + 1);
    for (int32_t r = 0; r < nrec; ++r) weights.push_back(0.5 + 0.25 * (r % 5));
  }
  int32_t nparams() const {
    int32_t n = 1 + static_cast<int32_t>(sec.size());
    for (const Section& s : sec) n += s.own_scale ? 1 : 0;
    return n;
  }
  Rect dr(const std::vector<double>& theta, int32_t param) const {
    Rect R(nrec, nrec);
    int32_t r0 = 0, own = 1 + static_cast<int32_t>(sec.size());
    for (std::size_t k = 0; k < sec.size(); ++k) {
      const Section& s = sec[k];
      const int32_t ps = 2 + static_cast<int32_t>(k), pe = s.own_scale ? ++own : 0;
      for (int32_t i = 1; i <= s.nrec; ++i) {
        const int32_t r = r0 + i;
        const double kd = s.known ? 1.0 / weights[static_cast<std::size_t>(r - 1)] : 1.0;
        double f = theta[static_cast<std::size_t>(ps - 1)] * (pe > 0 ? theta[static_cast<std::size_t>(pe - 1)] : 1.0);
        if (param == ps) f = pe > 0 ? theta[static_cast<std::size_t>(pe - 1)] : 1.0;
        if (param > 0 && param == pe) f = theta[static_cast<std::size_t>(ps - 1)];
        if (param > 0 && param != ps && param != pe) f = 0.0;
        R(r, r) = f * kd;
      }
      r0 += s.nrec;
    }
    return R;
  }
  Model model(const std::vector<double>& theta) const {
    Model m(nrec, FixedPart::kRandom + q - 1);
    fp.apply(m);
    put_factor(m, FixedPart::kRandom, random);
    Rect g = scores_test::identity(q);
    for (double& x : g.v) x *= theta[0];
    m.set_g(FixedPart::kRandom, g);
    m.R = dr(theta, 0);
    return m;
  }
};

TEST(Scores, ResidualSections) {
  struct Case {
    const char* name;
    std::vector<Section> sec;
    std::vector<double> theta;
    int32_t nd;
  };
  const std::vector<Case> cases = {
      {"identity", {{30, false, false}}, {0.7, 1.4}, 6},
      {"identity, all sparse", {{30, false, false}}, {0.7, 1.4}, 1},
      {"identity with its own scale", {{30, false, true}}, {0.7, 1.4, 0.6}, 6},
      {"known diagonal", {{30, true, false}}, {0.7, 1.4}, 6},
      {"known diagonal with its own scale", {{30, true, true}}, {0.7, 1.4, 0.6}, 1},
      {"two sections", {{14, false, false}, {18, true, false}}, {0.7, 1.4, 0.5}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SectionModel sm(c.sec, 81);
    const Model m = sm.model(c.theta);
    Solved s(m, c.nd);
    ASSERT_EQ(s.status, 0);
    const int32_t np = sm.nparams(), ns = static_cast<int32_t>(c.sec.size());
    vsd::Harness h(np, ns);
    std::vector<int32_t> sections;
    int32_t own = 1 + ns;
    h.ainv.assign(1, 0.0);
    std::vector<std::vector<int64_t>> known;
    int32_t r0 = 0;
    for (int32_t k = 1; k <= ns; ++k) {
      const Section& x = c.sec[static_cast<std::size_t>(k - 1)];
      int32_t code = 0;
      if (x.known) {
        known.push_back({x.nrec, 8, static_cast<int64_t>(h.ainv.size()) + 1, 0, 0});
        for (int32_t i = 1; i <= x.nrec; ++i) h.ainv.push_back(sm.weights[static_cast<std::size_t>(r0 + i - 1)]);
        h.ainv.push_back(0.0);
        code = -static_cast<int32_t>(known.size());
      }
      h.describe(k, x.nrec, x.own_scale ? 1 : 0, code, x.own_scale ? ++own : 0);
      sections.insert(sections.end(), {x.nrec, 1 + k, k});
      r0 += x.nrec;
    }
    h.known(known);
    h.gamma = c.theta;
    h.a.vmiss = -1e37;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Pass pass(s, h, m, np);
    pass.terms.add(5, 0);
    pass.terms.add(sm.q, 1);
    pass.nsect = ns;
    pass.sections = sections;
    const auto faults = pass.run();
    ASSERT_EQ(faults.first, 0);
    ASSERT_EQ(faults.second, 0);
    std::vector<Param> ps;
    static const char* names[] = {"gamma", "scale 1", "scale 2"};
    for (int32_t k = 1; k <= 1 + ns; ++k) {
      const Rect vdot = k == 1 ? m.vdot_g(FixedPart::kRandom, scores_test::identity(sm.q)) : sm.dr(c.theta, k);
      ps.push_back({names[k - 1], k, vdot,
                    [&sm, &c, k](double x) {
                      std::vector<double> t = c.theta;
                      t[static_cast<std::size_t>(k - 1)] = x;
                      return sm.model(t);
                    },
                    c.theta[static_cast<std::size_t>(k - 1)]});
    }
    check_scores(m, pass.score, ps);
    // The sections' own scales are not scored here.
    for (int32_t k = ns + 2; k <= np; ++k) EXPECT_EQ(pass.score[static_cast<std::size_t>(k - 1)], 0.0);
    // The M cells start cleared whatever the buffer held, shared among threads (grain 0): the
    // same bits.
    const std::vector<double> one = pass.score;
    for (const int32_t threads : {3, 4}) {
      std::fill(pass.score.begin(), pass.score.end(), 0.0);
      std::fill(pass.work.ms.begin(), pass.work.ms.end(), std::nan(""));
      pass.threads = threads;
      pass.grain = 0;
      ASSERT_EQ(pass.run(), std::make_pair(0, 0)) << threads;
      EXPECT_EQ(pass.score, one) << threads;
    }
  }
}

// --- Correlated residual sections: R = gamma_ps (S_1 x ... x S_k), rows of R^-1 and of its
// derivatives read through the structures' forms. -------------------------------------------

// A residual structure: AR1 (rho), AR1 with its variance (rho, v), diagonal (v_1..v_d), identity
// or a known matrix K, without a parameter or with a scale v of its own (v K), its inverse held in
// storage form `form` (7 or 9).
struct RStruc {
  enum Kind { kIdentity, kAr1, kAr1Var, kDiag, kKnown, kKnownScaled } kind;
  int32_t d;
  int32_t form = 9;
  int32_t np() const {
    return kind == kIdentity || kind == kKnown ? 0 : kind == kAr1 || kind == kKnownScaled ? 1 : kind == kAr1Var ? 2 : d;
  }
  // A dense positive-definite K = B B' + I / 2, correlating every pair of levels.
  Rect known() const {
    Rect k(d, d);
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j <= d; ++j) {
        double x = i == j ? 0.5 : 0.0;
        for (int32_t l = 1; l <= d; ++l) x += 0.25 * std::sin(1.3 * i + 0.7 * l) * std::sin(1.3 * j + 0.7 * l);
        k(i, j) = x;
      }
    return k;
  }
  // The matrix (k = 0) or its derivative in parameter k at the parameters th.
  Rect at(const double* th, int32_t k) const {
    if (kind == kKnown) return known();
    if (kind == kKnownScaled) {
      Rect m = known();
      if (k == 0)
        for (double& x : m.v) x *= th[0];
      return m;
    }
    Rect m(d, d);
    for (int32_t i = 1; i <= d; ++i)
      for (int32_t j = 1; j <= d; ++j) {
        if (kind == kIdentity) {
          m(i, j) = i == j ? 1.0 : 0.0;
        } else if (kind == kDiag) {
          m(i, j) = i != j ? 0.0 : k == 0 ? th[i - 1] : k == i ? 1.0 : 0.0;
        } else {
          const int32_t lag = std::abs(i - j);
          const double v = kind == kAr1Var ? th[1] : 1.0;
          const double c = std::pow(th[0], lag);
          const double dc = lag == 0 ? 0.0 : lag * std::pow(th[0], lag - 1);
          m(i, j) = k == 0 ? v * c : k == 1 ? v * dc : c;
        }
      }
    return m;
  }
};

// Main-road fixed part and random factor (gamma I), the residual one section over the product
// of the structures. theta: gamma, gamma_ps, then the structures' parameters in order.
struct CorrelatedModel {
  std::vector<RStruc> s;
  FixedPart fp{0, 0};
  std::vector<int32_t> random;
  int32_t nrec = 1, q = 5;
  CorrelatedModel(std::vector<RStruc> structures, unsigned seed) : s(std::move(structures)) {
    for (const RStruc& x : s) nrec *= x.d;
    fp = FixedPart(nrec, seed);
    random = levels_of(nrec, q, seed + 1);
  }
  int32_t nparams() const {
    int32_t n = 2;
    for (const RStruc& x : s) n += x.np();
    return n;
  }
  // R (param 0) or dR/dtheta_param.
  Rect r(const std::vector<double>& theta, int32_t param) const {
    if (param == 1) return Rect(nrec, nrec);
    Rect m = scores_test::identity(1);
    int32_t p = 3;
    for (const RStruc& x : s) {
      const int32_t k = param >= p && param < p + x.np() ? param - p + 1 : 0;
      m = scores_test::kron(m, x.at(theta.data() + p - 1, k));
      p += x.np();
    }
    if (param == 2) return m;
    for (double& v : m.v) v *= theta[1];
    return m;
  }
  Model model(const std::vector<double>& theta) const {
    Model m(nrec, FixedPart::kRandom + q - 1);
    fp.apply(m);
    put_factor(m, FixedPart::kRandom, random);
    Rect g = scores_test::identity(q);
    for (double& x : g.v) x *= theta[0];
    m.set_g(FixedPart::kRandom, g);
    m.R = r(theta, 0);
    return m;
  }
  void describe(vsd::Harness& h) const {
    int32_t p = 3, j = 1;
    for (const RStruc& x : s) {
      if (x.kind == RStruc::kIdentity) h.describe(j, x.d, 0, 0, 0);
      if (x.kind == RStruc::kAr1) h.describe(j, x.d, 1, 1, p, 1);
      if (x.kind == RStruc::kAr1Var) h.describe(j, x.d, 2, 1, p, 1, p + 1);
      if (x.kind == RStruc::kDiag) h.describe(j, x.d, x.d, 8, p);
      if (x.kind == RStruc::kKnown || x.kind == RStruc::kKnownScaled) {
        h.describe(j, x.d, x.np(), -1, x.np() > 0 ? p : 0);
        store_known(h, scores_test::inverse(x.known()), x.form);
      }
      p += x.np();
      ++j;
    }
  }
};

TEST(Scores, CorrelatedResidualSections) {
  struct Case {
    const char* name;
    std::vector<RStruc> s;
    std::vector<double> theta;
    int32_t nd;
  };
  const std::vector<Case> cases = {
      {"AR1 over the records", {{RStruc::kAr1, 24}}, {0.7, 1.4, 0.55}, 6},
      {"AR1, all sparse", {{RStruc::kAr1, 24}}, {0.7, 1.4, -0.4}, 1},
      {"AR1 with its variance", {{RStruc::kAr1Var, 20}}, {0.7, 1.4, 0.3, 0.8}, 6},
      {"identity x AR1", {{RStruc::kIdentity, 6}, {RStruc::kAr1, 4}}, {0.7, 1.3, 0.6}, 6},
      {"identity x AR1, all sparse", {{RStruc::kIdentity, 6}, {RStruc::kAr1, 4}}, {0.7, 1.3, 0.6}, 1},
      {"AR1 x AR1", {{RStruc::kAr1, 4}, {RStruc::kAr1, 5}}, {0.7, 0.8, 0.35, -0.5}, 6},
      {"AR1 x AR1, all sparse", {{RStruc::kAr1, 4}, {RStruc::kAr1, 5}}, {0.7, 0.8, 0.35, -0.5}, 1},
      {"identity x diagonal", {{RStruc::kIdentity, 10}, {RStruc::kDiag, 2}}, {0.7, 1.1, 1.2, 0.7}, 6},
      {"known matrix over the records", {{RStruc::kKnown, 24}}, {0.7, 1.4}, 6},
      {"known matrix, all sparse", {{RStruc::kKnown, 24}}, {0.7, 1.4}, 1},
      {"known matrix held as sparse rows", {{RStruc::kKnown, 24, 7}}, {0.7, 1.4}, 6},
      {"identity x known matrix", {{RStruc::kIdentity, 4}, {RStruc::kKnown, 6}}, {0.7, 1.3}, 6},
      {"known matrix with its own scale", {{RStruc::kKnownScaled, 24}}, {0.7, 1.0, 1.6}, 6},
      {"identity x known matrix with its own scale", {{RStruc::kIdentity, 4}, {RStruc::kKnownScaled, 6}}, {0.7, 1.0, 1.6}, 6},
      {"known matrix with its own scale x AR1", {{RStruc::kKnownScaled, 6}, {RStruc::kAr1, 4}}, {0.7, 1.0, 1.6, 0.4}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CorrelatedModel cm(c.s, 93);
    const Model m = cm.model(c.theta);
    Solved s(m, c.nd);
    ASSERT_EQ(s.status, 0);
    const int32_t np = cm.nparams(), ns = static_cast<int32_t>(c.s.size());
    vsd::Harness h(np, ns);
    cm.describe(h);
    h.gamma = c.theta;
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Pass pass(s, h, m, np);
    pass.terms.add(5, 0);
    pass.terms.add(cm.q, 1);
    pass.sections = {cm.nrec, 2, 1};
    scores::ScgArgs g = pass.g_args();
    ASSERT_EQ(scores::w6vscg(g), 0);
    scores::ScrArgs r = pass.r_args();
    r.ndims = ns;
    ASSERT_EQ(scores::w6vscr(r), 0) << r.fault;
    std::vector<Param> ps;
    static const char* names[] = {"gamma", "section scale", "theta3", "theta4", "theta5"};
    for (int32_t k = 1; k <= np; ++k) {
      const Rect vdot = k == 1 ? m.vdot_g(FixedPart::kRandom, scores_test::identity(cm.q)) : cm.r(c.theta, k);
      ps.push_back({names[k - 1], k, vdot,
                    [&cm, &c, k](double x) {
                      std::vector<double> t = c.theta;
                      t[static_cast<std::size_t>(k - 1)] = x;
                      return cm.model(t);
                    },
                    c.theta[static_cast<std::size_t>(k - 1)]});
    }
    check_scores(m, pass.score, ps);
  }
}

TEST(Scores, CorrelatedSectionsSkipFixedParameters) {
  const CorrelatedModel cm({{RStruc::kIdentity, 6}, {RStruc::kAr1, 4}}, 94);
  const std::vector<double> theta = {0.7, 1.3, 0.6};
  const Model m = cm.model(theta);
  Solved s(m, 6);
  ASSERT_EQ(s.status, 0);
  vsd::Harness h(3, 2);
  cm.describe(h);
  h.gamma = theta;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  {
    // rho of type 4: no trace term; the section's scale is scored as before.
    vsd::Harness hf = h;
    hf.gtype[2] = 4;
    Pass pass(s, hf, m, 3);
    pass.sections = {cm.nrec, 2, 1};
    scores::ScrArgs r = pass.r_args();
    r.ndims = 2;
    ASSERT_EQ(scores::w6vscr(r), 0);
    EXPECT_EQ(pass.score[2], 0.0);
    expect_rel(pass.score[1], scores_test::reference(m).trace_part(cm.r(theta, 2)), 1e-9, "section scale");
  }
}

// --- Faults, skipped parameters and the kernels on their own. --------------------------------

struct MainRoadFit {
  static constexpr int32_t kNrec = 30, kQ = 6;
  FixedPart fp{kNrec, 91};
  std::vector<int32_t> random = levels_of(kNrec, kQ, 92);
  Model m = main_road(0.7, 1.2, fp, random, kQ);
  Solved s{m, 6};
  vsd::Harness h{2, 2};
  MainRoadFit() {
    h.describe(1, kQ, 1, 0, 1);      // the random factor as an identity structure with its scale
    h.describe(2, kNrec, 0, 0, 0);   // the residual
    h.gamma = {0.7, 1.2};
    h.run();
    lumexa_test::context().einfo = error_handler_type::error_handler();
  }
  ~MainRoadFit() { lumexa_test::context().einfo = error_handler_type::error_handler(); }
  Pass pass(int32_t term_code) {
    Pass p(s, h, m, 2);
    p.terms.add(5, 0);
    p.terms.add(kQ, term_code);
    p.sections = {kNrec, 2, 2};
    return p;
  }
};

TEST(Scores, IdentityStructureWithAndWithoutItsScale) {
  MainRoadFit f;
  const Reference ref = scores_test::reference(f.m);
  {
    Pass p = f.pass(10001);
    scores::ScgArgs g = p.g_args();
    ASSERT_EQ(scores::w6vscg(g), 0);
    expect_rel(p.score[0], ref.trace_part(f.m.vdot_g(FixedPart::kRandom, scores_test::identity(MainRoadFit::kQ))), 1e-9,
               "identity with its scale");
  }
  // Without a first parameter: a notice, nothing added, and the loop goes on.
  f.h.entry(2, 1) = 0;
  f.h.entry(4, 1) = 0;
  Pass p = f.pass(10001);
  p.terms.add(0, 10001);
  scores::ScgArgs g = p.g_args();
  EXPECT_EQ(scores::w6vscg(g), 0);
  EXPECT_EQ(g.fault, 0);
  EXPECT_EQ(p.score[0], 0.0);
  EXPECT_EQ(mme_test::count_messages("Scaling parameter is expected for Identity matrix"), 2);
}

TEST(Scores, TermFaultsStopTheLoop) {
  MainRoadFit f;
  {
    // A diagonal structure without a first parameter cannot be scored: 3000 + its term.
    vsd::Harness d(4, 2);
    d.describe(1, MainRoadFit::kQ, 3, 8, 1);
    d.describe(2, MainRoadFit::kNrec, 0, 0, 0);
    d.gamma = {0.5, 0.6, 0.7, 1.0};
    d.run();
    d.entry(4, 1) = 0;
    Pass p(f.s, d, f.m, 4);
    p.terms.add(5, 0);
    p.terms.add(MainRoadFit::kQ, 10001);
    scores::ScgArgs g = p.g_args();
    EXPECT_EQ(scores::w6vscg(g), 1);
    EXPECT_EQ(g.fault, fault_codes::kGScores + 2);
  }
  {
    // P smaller than the scored side: 3125 from the contraction.
    vsd::Harness d(7, 2);
    d.describe(1, MainRoadFit::kQ, 6, 8, 1);
    d.describe(2, MainRoadFit::kNrec, 0, 0, 0);
    d.gamma = {0.5, 0.6, 0.7, 0.8, 0.9, 1.1, 1.0};
    d.run();
    Pass p(f.s, d, f.m, 7);
    p.terms.add(5, 0);
    p.terms.add(MainRoadFit::kQ, 10001);
    p.work.p.resize(10);
    scores::ScgArgs g = p.g_args();
    EXPECT_EQ(scores::w6vscg(g), 1);
    EXPECT_EQ(g.fault, fault_codes::kContraction);
    for (double x : p.score) EXPECT_EQ(x, 0.0);
  }
  {
    // WR smaller than the structure: 3000 + its term.
    vsd::Harness d(7, 2);
    d.describe(1, MainRoadFit::kQ, 6, 8, 1);
    d.describe(2, MainRoadFit::kNrec, 0, 0, 0);
    d.gamma = {0.5, 0.6, 0.7, 0.8, 0.9, 1.1, 1.0};
    d.run();
    Pass p(f.s, d, f.m, 7);
    p.terms.add(5, 0);
    p.terms.add(MainRoadFit::kQ, 10001);
    p.work.wr.resize(10);
    scores::ScgArgs g = p.g_args();
    EXPECT_EQ(scores::w6vscg(g), 1);
    EXPECT_EQ(g.fault, fault_codes::kGScores + 2);
  }
  {
    // A term table reaching past the equations is refused before anything is read.
    Pass p = f.pass(1);
    p.terms.size[1] = 100;
    scores::ScgArgs g = p.g_args();
    EXPECT_EQ(scores::w6vscg(g), 1);
    EXPECT_EQ(g.fault, fault_codes::kScoreTables);
  }
}

TEST(Scores, ResidualFaultsAndSkippedParameters) {
  MainRoadFit f;
  const Reference ref = scores_test::reference(f.m);
  const double want = ref.trace_part(scores_test::identity(MainRoadFit::kNrec));
  {
    // Scale parameters of type 4 or 6 and above have no trace term.
    for (int32_t type : {4, 6, 7}) {
      vsd::Harness h = f.h;
      h.gtype[1] = type;
      Pass p(f.s, h, f.m, 2);
      p.sections = {MainRoadFit::kNrec, 2, 2};
      scores::ScrArgs r = p.r_args();
      EXPECT_EQ(scores::w6vscr(r), 0);
      EXPECT_EQ(p.score[1], 0.0) << type;
    }
  }
  {
    // The sums do not depend on where Ci's rows lie; with fewer free cells below them than
    // they have, the section does not fit: warning and fault 9.
    for (int64_t base : {int64_t{80}, int64_t{10}}) {
      SCOPED_TRACE(base);
      const scores_test::Repacked rp(f.s, base);
      Pass p = f.pass(1);
      scores::ScrArgs r = p.r_args();
      r.ci = rp.ci();
      const int32_t rc = scores::w6vscr(r);
      if (base >= rp.ends.back() - rp.ends[5]) {
        EXPECT_EQ(rc, 0);
        expect_rel(p.score[1], want, 1e-9, "repacked");
      } else {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(r.fault, fault_codes::kResidualSection);
        EXPECT_EQ(mme_test::count_messages("Rscore: Varoka prefers  I x US R structures for MultiVariate data"), 1);
        EXPECT_EQ(p.score[1], 0.0);
      }
    }
  }
  {
    // A pattern count without the units' patterns is an inconsistent table.
    lumexa_test::context().einfo = error_handler_type::error_handler();
    Pass p = f.pass(1);
    scores::ScrArgs r = p.r_args();
    r.npattern = 1;
    EXPECT_EQ(scores::w6vscr(r), 1);
    EXPECT_EQ(r.fault, fault_codes::kScoreTables);
    EXPECT_EQ(mme_test::count_messages("not yet available"), 0);
    // A known residual structure naming no entry of the known table.
    vsd::Harness h = f.h;
    h.entry(3, 2) = -2;
    h.locainv = {MainRoadFit::kNrec, 9, 1, 0, 0};
    Pass q(f.s, h, f.m, 2);
    q.sections = {MainRoadFit::kNrec, 2, 2};
    scores::ScrArgs r2 = q.r_args();
    EXPECT_EQ(scores::w6vscr(r2), 1);
    EXPECT_EQ(r2.fault, fault_codes::kScoreTables);
  }
  {
    // A correlated section whose structures do not cover its records reads nothing.
    vsd::Harness h = f.h;
    h.entry(3, 2) = 1;
    h.entry(1, 2) = MainRoadFit::kNrec - 1;
    Pass q(f.s, h, f.m, 2);
    q.sections = {MainRoadFit::kNrec, 2, 2};
    scores::ScrArgs r2 = q.r_args();
    EXPECT_EQ(scores::w6vscr(r2), 1);
    EXPECT_EQ(r2.fault, fault_codes::kScoreTables);
    EXPECT_EQ(q.score[1], 0.0);
  }
}

TEST(Scores, WrFormationKeepsRawElementsBelowAZeroDiagonal) {
  // M = diag(2, 0, 0.5) as the rows of a structure's inverse; P a full 3 x 3.
  std::vector<int32_t> struc(16, 0);
  struc[0] = 3;
  struc[2] = 8;
  struc[14] = 1;
  std::vector<int64_t> srec = {8, 0, 1, 8, 0, 1};
  std::vector<double> work = {2.0, 0.0, 0.5};
  scores::Structures st;
  st.struc = lumexa::View2<const int32_t>(struc.data(), 16, 1);
  st.ctx = &lumexa_test::context();
  st.srec = lumexa::View2<const int64_t>(srec.data(), 6, 1);
  st.work = lumexa::View1<const double>(work.data(), 3);
  std::vector<double> p = {4.0, 1.0, 3.0, 0.5, -2.0, 5.0}, wr(6, 0.0), dense(9), dvec(3), rv(3);
  std::vector<int32_t> rc(3), cur(3);
  scores::ScoreWork w;
  w.dense = lumexa::View1<double>(dense.data(), 9);
  w.dvec = lumexa::View1<double>(dvec.data(), 3);
  w.rows = {lumexa::View1<double>(rv.data(), 3), lumexa::View1<int32_t>(rc.data(), 3), lumexa::View1<int32_t>(cur.data(), 3)};
  double acc = 0.0;
  int32_t fault = 0;
  const int64_t t[3] = {8, 0, 1};
  ASSERT_EQ(scores::w6vscm(lumexa::View1<const double>(p.data(), 6), 3, st, 1, t, lumexa::View1<double>(wr.data(), 6), acc, w, fault), 0);
  const double m[3] = {2.0, 0.0, 0.5};
  auto P = [&](int i, int j) { return p[static_cast<std::size_t>(i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1)]; };
  auto W = [&](int i, int j) { return wr[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]; };
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) {
      const double want = (i == 3 && j == 2) ? P(3, 2) : m[i - 1] * P(i, j) * m[j - 1];
      EXPECT_DOUBLE_EQ(W(i, j), want) << i << "," << j;
    }
  EXPECT_DOUBLE_EQ(acc, 2.0 * P(1, 1) + 0.5 * P(3, 3));
}

TEST(Scores, SparseRowSearchAddsOnlyOnItsColumn) {
  // One row of columns 1, 3, 4, 7 (its diagonal) at cells 14 down to 11, base 10.
  std::vector<double> words(20, 0.0);
  mme::CellLinks links(lumexa::IntView1(words.data(), 40));
  const int32_t cols[] = {7, 4, 3, 1};
  for (int32_t c = 11; c <= 14; ++c) links.set(c, cols[c - 11], 0);
  std::vector<double> v(4, 0.0);
  const lumexa::View1<double> vals(v.data(), 4);
  int64_t pos = 14;
  scores::w6vscc(vals, links, 10, 11, pos, 3, 1.5);
  EXPECT_EQ(pos, 13);
  scores::w6vscc(vals, links, 10, 11, pos, 5, 9.0);  // not in the row
  EXPECT_EQ(pos, 11);
  scores::w6vscc(vals, links, 10, 11, pos, 7, 2.0);
  EXPECT_EQ(v, (std::vector<double>{2.0, 0.0, 1.5, 0.0}));
  pos = 10;
  scores::w6vscc(vals, links, 10, 11, pos, 7, 5.0);  // at the base: nothing
  EXPECT_EQ(v[0], 2.0);
}

TEST(Scores, SparseRowSearchStaysInsideItsRow) {
  // Row 100 at cells 21..60 (the diagonal at 21, then the even columns 98 down to 24, column 1
  // on top) above row 99 at cells 1..20 (99, the odd columns 97 down to 63, 1). A search of row
  // 100 for any column, from its top, adds on that row's cell of the column or nowhere: row 99's
  // odd columns lie within reach of a long stride.
  std::vector<double> words(61, 0.0);
  mme::CellLinks links(lumexa::IntView1(words.data(), 122));
  std::vector<int32_t> col(61, 0);
  col[21] = 100;
  for (int32_t c = 22; c <= 59; ++c) col[static_cast<std::size_t>(c)] = 100 - 2 * (c - 21);
  col[60] = 1;
  col[1] = 99;
  for (int32_t c = 2; c <= 19; ++c) col[static_cast<std::size_t>(c)] = 99 - 2 * (c - 1);
  col[20] = 1;
  for (int32_t c = 1; c <= 60; ++c) links.set(c, col[static_cast<std::size_t>(c)], 0);
  for (int32_t column = 1; column <= 101; ++column) {
    std::vector<double> v(60, 0.0);
    int64_t pos = 60;
    scores::w6vscc(lumexa::View1<double>(v.data(), 60), links, 0, 21, pos, column, 1.0);
    std::vector<double> want(60, 0.0);
    for (int32_t c = 21; c <= 60; ++c)
      if (col[static_cast<std::size_t>(c)] == column) want[static_cast<std::size_t>(c - 1)] = 1.0;
    EXPECT_EQ(v, want) << "column " << column;
    EXPECT_GE(pos, 21) << "column " << column;
  }
}

TEST(Scores, GeneralDirectProducts) {
  struct Case {
    const char* name;
    std::vector<Struc> s;
    std::vector<double> theta;
    int32_t nd;
  };
  const std::vector<Case> cases = {
      {"diagonal x AR1", {{Struc::kDiagonal, 3}, {Struc::kAr1, 4}}, {0.5, 1.5, 0.9, 0.4, 1.3, 1.0}, 6},
      {"AR1 x diagonal", {{Struc::kAr1, 4}, {Struc::kDiagonal, 3}}, {0.4, 1.3, 0.5, 1.5, 0.9, 1.1}, 1},
      {"scaled identity x AR1 correlation", {{Struc::kScaledIdentity, 3}, {Struc::kAr1Correlation, 4}}, {1.6, 0.35, 1.0}, 6},
      {"AR1 correlation x scaled identity", {{Struc::kAr1Correlation, 4}, {Struc::kScaledIdentity, 3}}, {0.35, 0.6, 1.0}, 6},
      {"known x AR1 correlation", {{Struc::kKnown, 8}, {Struc::kAr1Correlation, 3}}, {0.7, -0.3, 1.0}, 6},
      {"diagonal x identity x AR1", {{Struc::kDiagonal, 2}, {Struc::kIdentity, 3}, {Struc::kAr1, 3}}, {0.5, 1.5, 0.3, 1.2, 1.0}, 6},
      {"in the dense block", {{Struc::kDiagonal, 2}, {Struc::kAr1, 3}}, {0.5, 1.5, 0.3, 1.2, 1.0}, 11},
      {"compound x AR1", {{Struc::kCompound, 3}, {Struc::kAr1Correlation, 3}}, {1.5, 0.4, 0.3, 1.0}, 6},
      {"scaled identity x compound", {{Struc::kScaledIdentity, 3}, {Struc::kCompound, 3}}, {1.3, 1.5, 0.4, 1.0}, 6},
      {"unstructured x AR1", {{Struc::kUnstructured, 2}, {Struc::kAr1Correlation, 4}}, {1.2, 0.4, 0.8, 0.5, 1.0}, 6},
      {"AR1 x unstructured", {{Struc::kAr1Correlation, 4}, {Struc::kUnstructured, 2}}, {0.5, 1.2, 0.4, 0.8, 1.0}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_product(ProductModel(c.s, 60, 101), c.theta, c.nd);
  }
}

TEST(Scores, ProductFaultsRaiseTheScoreMessages) {
  const ProductModel pm({{Struc::kDiagonal, 3}, {Struc::kAr1, 4}}, 40, 111);
  const std::vector<double> theta = {0.5, 1.5, 0.9, 0.4, 1.3, 1.0};
  const Model m = pm.model(theta);
  Solved s(m, 6);
  ASSERT_EQ(s.status, 0);
  vsd::Harness h(6, 3);
  pm.describe(h);
  h.gamma = theta;
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  lumexa_test::context().einfo = error_handler_type::error_handler();
  {
    // P cannot hold the diagonal's contraction.
    Pass pass(s, h, m, 6);
    pass.terms.add(5, 0);
    pass.terms.add(12, 20001);
    pass.work.p.resize(3);
    scores::ScgArgs g = pass.g_args();
    EXPECT_EQ(scores::w6vscg(g), 1);
    EXPECT_EQ(g.fault, fault_codes::kContraction);
    EXPECT_EQ(mme_test::count_messages("Failed in New (June 2012) routine calculating Scores"), 1);
    EXPECT_EQ(mme_test::count_messages("Please advise "), 1);
  }
  {
    // A factor-analytic structure with a zero specific variance in a product needs the columns
    // the substitution kept of its dropped traits: without them the tables are inconsistent.
    vsd::Harness fa = h;
    fa.entry(3, 2) = 15;
    fa.entry(7, 2) = 1;
    Pass pass(s, fa, m, 6);
    pass.terms.add(5, 0);
    pass.terms.add(12, 20001);
    scores::ScgArgs g = pass.g_args();
    EXPECT_EQ(scores::w6vscg(g), 1);
    EXPECT_EQ(g.fault, fault_codes::kScoreTables);
    for (double x : pass.score) EXPECT_EQ(x, 0.0);
  }
  lumexa_test::context().einfo = error_handler_type::error_handler();
}

}  // namespace

// A doubled structure of order 2h: the equations of (a, b) take G^-1 = [0 I; I -M] and the
// records only a, so that V = Z M Z' + phi I with no inverse of M formed. The trailing block of
// Ci is then -Z'PZ, which alone gives the trace part of the scores of M: an unstructured M as the
// structure library forms it, and a compound-symmetric M of another model code scored against
// the rows of its own derivatives; alone in its term or in copies over an identity.
namespace doubled {

// q copies (the doubled structure outermost, an identity of order q inside it): the record's
// copy is cp, its level lv.
Model model(const Rect& M, double phi, const FixedPart& fp, const std::vector<int32_t>& lv,
            const std::vector<int32_t>& cp, int32_t q) {
  const int32_t h = M.r, nrec = static_cast<int32_t>(lv.size());
  Model m(nrec, FixedPart::kRandom + 2 * h * q - 1);
  fp.apply(m);
  for (int32_t r = 1; r <= nrec; ++r)
    m.W(r, FixedPart::kRandom + (lv[static_cast<std::size_t>(r - 1)] - 1) * q + cp[static_cast<std::size_t>(r - 1)] - 1) = 1.0;
  Rect g(2 * h, 2 * h);
  for (int32_t i = 1; i <= h; ++i) {
    for (int32_t j = 1; j <= h; ++j) g(i, j) = M(i, j);
    g(i, h + i) = g(h + i, i) = 1.0;
  }
  m.set_g(FixedPart::kRandom, scores_test::kron(g, scores_test::identity(q)));
  m.R = scores_test::identity(nrec);
  for (double& x : m.R.v) x *= phi;
  return m;
}

Rect unstructured(int32_t h, const double* t) {
  Rect M(h, h);
  for (int32_t i = 1; i <= h; ++i)
    for (int32_t j = 1; j <= i; ++j) M(i, j) = M(j, i) = t[i * (i - 1) / 2 + j - 1];
  return M;
}

Rect compound(int32_t h, const double* t) {
  Rect M(h, h);
  for (int32_t i = 1; i <= h; ++i)
    for (int32_t j = 1; j <= h; ++j) M(i, j) = i == j ? t[0] : t[1];
  return M;
}

}  // namespace doubled

TEST(Scores, DoubledStructuresAreScoredFromTheirTrailingBlock) {
  const int32_t nrec = 36, h = 3;
  const FixedPart fp(nrec, 71);
  const std::vector<int32_t> lv = levels_of(nrec, h, 72);
  struct Case {
    const char* name;
    bool us;
    int32_t q;                  // copies: 1 a term of the structure alone, else a pair with I_q
    std::vector<double> theta;  // M's parameters, then phi
  };
  const Case cases[] = {
      {"unstructured", true, 1, {1.2, 0.4, 0.8, -0.2, 0.3, 1.5, 1.0}},
      // M of rank one: the partner equations meet zero pivots unless their effects go first.
      {"unstructured, singular", true, 1, {1.0, 0.5, 0.25, -1.0, -0.5, 1.0, 1.0}},
      {"compound", false, 1, {1.5, 0.4, 0.9}},
      {"unstructured x identity", true, 3, {1.2, 0.4, 0.8, -0.2, 0.3, 1.5, 1.0}},
      {"compound x identity", false, 3, {1.5, 0.4, 0.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t np = static_cast<int32_t>(c.theta.size()), nm = np - 1;
    const std::vector<int32_t> cp = c.q == 1 ? std::vector<int32_t>(nrec, 1) : levels_of(nrec, c.q, 73);
    auto M_of = [&c, h](const std::vector<double>& t) {
      return c.us ? doubled::unstructured(h, t.data()) : doubled::compound(h, t.data());
    };
    const Model m = doubled::model(M_of(c.theta), c.theta.back(), fp, lv, cp, c.q);
    for (int32_t nd : {6, 1}) {
      SCOPED_TRACE(nd);
      Solved s(m, nd);
      ASSERT_EQ(s.status, 0);
      vsd::Harness hh(np, c.q == 1 ? 2 : 3);
      hh.gamma = c.theta;
      if (c.us) {
        hh.describe(1, 2 * h, nm, 9, 1);
        hh.entry(15, 1) = 2;
      } else {
        hh.describe(1, 2 * h, 0, 0, 0);
      }
      if (c.q > 1) hh.describe(2, c.q, 0, 0, 0);
      hh.describe(c.q == 1 ? 2 : 3, nrec, 0, 0, 0);
      hh.run();
      ASSERT_EQ(hh.a.ifault, 0);
      if (!c.us) {
        // By hand: the matrix packed for the doubled rows, each derivative a Toeplitz vector of
        // 2h values (dM/d diagonal = I, dM/d off-diagonal = J - I), no trace term.
        hh.entry(1, 1) = 2 * h;
        hh.entry(2, 1) = nm;
        hh.entry(3, 1) = 2;
        hh.entry(4, 1) = 1;
        hh.entry(5, 1) = nm;
        hh.entry(15, 1) = 2;
        const Rect M = M_of(c.theta);
        int64_t w = 1;
        for (int32_t i = 1; i <= h; ++i)
          for (int32_t j = 1; j <= i; ++j) hh.wk[static_cast<std::size_t>(w + i * (i - 1) / 2 + j - 2)] = M(i, j);
        const int64_t rec[6] = {0, 0, 0, 9, 0, w};
        for (int32_t k = 1; k <= 6; ++k) hh.srec_w(k, 1) = rec[k - 1];
        w += h * (h + 1) / 2;
        for (int32_t k = 1; k <= nm; ++k) {
          for (int32_t l = 0; l < 2 * h; ++l) hh.wk[static_cast<std::size_t>(w + l - 1)] = (l == 0) == (k == 1) ? 1.0 : 0.0;
          const int64_t prec[6] = {2, 0, w, 0, 0, 0};
          for (int32_t q = 1; q <= 6; ++q) hh.prec_w(q, k) = prec[q - 1];
          hh.gtrace[static_cast<std::size_t>(k - 1)] = 0.0;
          w += 2 * h;
        }
      }
      Pass pass(s, hh, m, np);
      pass.terms.add(5, 0);
      pass.terms.add(2 * h * c.q, c.q == 1 ? 10001 : 20001);
      pass.sections = {nrec, np, c.q == 1 ? 2 : 3};
      const auto faults = pass.run();
      ASSERT_EQ(faults.first, 0);
      ASSERT_EQ(faults.second, 0);
      std::vector<Param> ps;
      static const char* names[] = {"m1", "m2", "m3", "m4", "m5", "m6", "phi"};
      for (int32_t k = 1; k <= np; ++k) {
        Rect vdot = scores_test::identity(nrec);
        if (k < np) {
          std::vector<double> e(static_cast<std::size_t>(nm), 0.0);
          e[static_cast<std::size_t>(k - 1)] = 1.0;
          Rect dg(2 * h, 2 * h);
          const Rect dm = M_of(e);
          for (int32_t i = 1; i <= h; ++i)
            for (int32_t j = 1; j <= h; ++j) dg(i, j) = dm(i, j);
          vdot = m.vdot_g(FixedPart::kRandom, scores_test::kron(dg, scores_test::identity(c.q)));
        }
        ps.push_back({k < np ? names[k - 1] : "phi", k, vdot,
                      [&, k](double x) {
                        std::vector<double> t = c.theta;
                        t[static_cast<std::size_t>(k - 1)] = x;
                        return doubled::model(M_of(t), t.back(), fp, lv, cp, c.q);
                      },
                      c.theta[static_cast<std::size_t>(k - 1)]});
      }
      check_scores(m, pass.score, ps);
    }
  }
}
