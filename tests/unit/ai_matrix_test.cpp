// The AI matrix by absorbing the design-by-working-variable rows through the factor, checked
// after the driver's scaling against a dense 1/2 Q'PQ / sigma2 with
// P = I - W C^-1 W' (R = I; singular equations left out of C).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/ai/ai_matrix.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/fit/iteration_likelihood.h"
#include "engine/model/state/linked_lists.h"
#include "test_context.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

// A mixed model with R = I: records with a design row over equations 2..n (column 1 of the
// augmented design is the response) and working variables Q (records x nwv).
struct Model {
  int32_t n = 0, nd = 0, nwv = 0, nrec = 0;
  std::vector<std::vector<double>> wt;  // wt[r][e], e = 1..n (e = 1: y)
  std::vector<std::vector<double>> q;   // q[r][k], k = 1..nwv
  std::vector<double> ginv;             // added to the diagonal of equation e
  Full mme() const {
    Full m(n);
    for (int32_t r = 0; r < nrec; ++r)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= n; ++j) m(i, j) += wt[r][i] * wt[r][j];
    for (int32_t e = 2; e <= n; ++e) m(e, e) += ginv[e];
    return m;
  }
};

// Fixed part: intercept, a covariate and a three-level factor (aliased with the intercept when
// `aliased`) in the dense block; two crossed random factors in the sparse part.
Model make_model(int32_t nlev1, int32_t nlev2, int32_t nwv, bool aliased, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Model md;
  const int32_t nfix = aliased ? 5 : 2;  // intercept, covariate (+ three levels, one aliased)
  md.nd = 1 + nfix;
  md.n = md.nd + nlev1 + nlev2;
  md.nwv = nwv;
  md.nrec = 60;
  md.ginv.assign(static_cast<std::size_t>(md.n) + 1, 0.0);
  for (int32_t e = md.nd + 1; e <= md.n; ++e) md.ginv[e] = e <= md.nd + nlev1 ? 1.0 / 0.7 : 1.0 / 1.9;
  for (int32_t r = 0; r < md.nrec; ++r) {
    std::vector<double> row(static_cast<std::size_t>(md.n) + 1, 0.0);
    row[2] = 1.0;
    row[3] = 4.0 * u(gen) - 2.0;
    if (aliased) row[static_cast<std::size_t>(4 + r % 3)] = 1.0;
    const int32_t l1 = md.nd + 1 + static_cast<int32_t>(u(gen) * nlev1);
    const int32_t l2 = md.nd + nlev1 + 1 + static_cast<int32_t>(u(gen) * nlev2);
    row[l1] = 1.0;
    row[l2] = 1.0;
    row[1] = 1.0 + row[3] + u(gen);
    md.wt.push_back(row);
    std::vector<double> qr(static_cast<std::size_t>(nwv) + 1, 0.0);
    for (int32_t k = 1; k <= nwv; ++k) qr[k] = 2.0 * u(gen) - 1.0;
    qr[1] = row[1];  // the reference column carries y
    md.q.push_back(qr);
  }
  return md;
}

// The record loop's products in general form: the augmented MME m, T = rows 1..n of W'Q (row 1:
// y'Q) and Q'Q packed. Any symmetric m and T give an expected Q'Q - T'C^-1 T.
struct Products {
  Full m;
  int32_t nwv = 0;
  std::vector<std::vector<double>> t;  // t[e][k]
  std::vector<double> qq;              // packed
};

Products products(const Model& md) {
  Products pr{md.mme(), md.nwv, {}, {}};
  pr.t.assign(static_cast<std::size_t>(md.n) + 1, std::vector<double>(static_cast<std::size_t>(md.nwv) + 1, 0.0));
  for (int32_t e = 1; e <= md.n; ++e)
    for (int32_t k = 1; k <= md.nwv; ++k)
      for (int32_t r = 0; r < md.nrec; ++r) pr.t[e][k] += md.wt[r][e] * md.q[r][k];
  pr.qq.assign(static_cast<std::size_t>(md.nwv * (md.nwv + 1) / 2), 0.0);
  for (int32_t l2 = 1; l2 <= md.nwv; ++l2)
    for (int32_t l1 = 1; l1 <= l2; ++l1)
      for (int32_t r = 0; r < md.nrec; ++r) pr.qq[l2 * (l2 - 1) / 2 + l1 - 1] += md.q[r][l1] * md.q[r][l2];
  return pr;
}

// Dense Q'PQ = Q'Q - T'C^-1 T over the equations not removed (P = I - W C^-1 W').
std::vector<double> dense_qpq(const Products& pr, const std::set<int32_t>& removed) {
  std::vector<int32_t> k;
  for (int32_t e = 2; e <= pr.m.n; ++e)
    if (!removed.count(e)) k.push_back(e);
  const std::size_t p = k.size(), nw = static_cast<std::size_t>(pr.nwv);
  std::vector<long double> a(p * (p + nw), 0.0L);
  auto at = [&](std::size_t r, std::size_t c) -> long double& { return a[r * (p + nw) + c]; };
  std::vector<long double> t(p * nw);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) at(i, j) = pr.m(k[i], k[j]);
    for (std::size_t l = 0; l < nw; ++l) at(i, p + l) = t[i * nw + l] = pr.t[k[i]][l + 1];
  }
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < p; ++r)
      if (std::fabs(at(r, c)) > std::fabs(at(piv, c))) piv = r;
    for (std::size_t j = 0; j < p + nw; ++j) std::swap(at(c, j), at(piv, j));
    const long double d = at(c, c);
    for (std::size_t j = 0; j < p + nw; ++j) at(c, j) /= d;
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c) continue;
      const long double f = at(r, c);
      for (std::size_t j = 0; j < p + nw; ++j) at(r, j) -= f * at(c, j);
    }
  }
  std::vector<double> out(pr.qq.size());
  for (std::size_t l2 = 1; l2 <= nw; ++l2)
    for (std::size_t l1 = 1; l1 <= l2; ++l1) {
      long double s = pr.qq[l2 * (l2 - 1) / 2 + l1 - 1];
      for (std::size_t i = 0; i < p; ++i) s -= t[i * nw + l1 - 1] * at(i, p + l2 - 1);
      out[l2 * (l2 - 1) / 2 + l1 - 1] = static_cast<double>(s);
    }
  return out;
}

// The record loop's two products: Q'Q packed, and rows e = 1..n of W'Q (row 1: y'Q) in the
// design-by-working-variable list, as (column, value) cells in ascending column order.
struct AiInput {
  tylinklist::linklist_store list;
  int32_t inuse = 0, free_head = 0, free_count = 0, allocated = 0;
  std::vector<double> ai, w, pivots;
  std::vector<int32_t> marker, sig;
  ai::AiMatrix a;

  AiInput(const Products& pr, Absorb& r) {
    const int32_t n = pr.m.n, nwv = pr.nwv, nd = r.nd;
    ai = pr.qq;
    // Tight on purpose: the pass has to grow the list.
    allocated = n + n * nwv + 5;
    growll(lumexa_test::context().einfo, "XDWWLL", list, 0, allocated, allocated);
    inuse = n;
    for (int32_t e = 1; e <= n; ++e) {
      list(e) = {0, 0, 0.0};
      int32_t last = 0;
      for (int32_t k = 1; k <= nwv; ++k) {
        const double s = pr.t[e][k];
        if (s == 0.0) continue;
        if (last == 0) {
          list(e) = {k, 0, s};
          last = e;
        } else {
          list(++inuse) = {k, 0, s};
          list(last).next = inuse;
          last = inuse;
        }
      }
    }
    free_head = inuse + 1;
    w.assign(static_cast<std::size_t>(nwv), 0.0);
    marker.assign(static_cast<std::size_t>(n), 0);
    sig.assign(static_cast<std::size_t>(std::max(nd, 1)), 0);
    a.factor = r.a.factor();
    a.xdw = {&list, &inuse, &free_head, &free_count, &allocated, &lumexa_test::context().einfo};
    a.ctx = &lumexa_test::context();
    a.ai = lumexa::View1<double>(ai.data(), static_cast<int64_t>(ai.size()));
    a.nwv = nwv;
    a.w = lumexa::View1<double>(w.data(), nwv);
    a.marker = lumexa::View1<int32_t>(marker.data(), n);
    a.sig = lumexa::View1<int32_t>(sig.data(), static_cast<int64_t>(sig.size()));
  }
};

std::set<int32_t> removed_equations(Absorb& r) {
  std::set<int32_t> s;
  for (int32_t p = 2; p <= r.n; ++p)
    if (r.pivots[static_cast<std::size_t>(p - 1)] == 0.0) s.insert(r.at(p));
  return s;
}

struct Case {
  std::string name;
  int32_t nlev1, nlev2, nwv;
  bool aliased, reversed;
  unsigned seed;
};

class AiMatrix : public ::testing::Test {
 protected:
  void SetUp() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
};

TEST_F(AiMatrix, ScaledAiEqualsDenseHalfQPQOverSigma2) {
  const std::vector<Case> cases = {
      {"two random factors", 6, 4, 3, false, false, 71},
      {"reversed sparse order", 6, 4, 3, false, true, 72},
      {"aliased fixed level", 5, 5, 4, true, false, 73},
      {"many working variables", 12, 9, 12, false, true, 74},
  };
  // The rows held densely or in the list; the scale fixed or not.
  for (const auto& c : cases)
    for (int32_t form = 0; form < 4; ++form) {
      const bool fixed = form % 2 == 1, dense = form < 2;
      const std::string name = c.name + (fixed ? " (scale fixed)" : "") + (dense ? " dense rows" : " list rows");
      const Model md = make_model(c.nlev1, c.nlev2, c.nwv, c.aliased, c.seed);
      Absorb r(md.n, md.nd, 40000);
      if (c.reversed) {
        std::vector<int32_t> perm(static_cast<std::size_t>(md.n - md.nd));
        std::iota(perm.rbegin(), perm.rend(), md.nd + 1);
        r.set_order(perm);
      }
      const Products pr = products(md);
      ASSERT_EQ(r.absorb(pr.m), 0) << name;
      const auto removed = removed_equations(r);
      EXPECT_EQ(removed.size(), c.aliased ? 1u : 0u) << name;
      AiInput in(pr, r);
      in.a.dense_rows = dense;
      ASSERT_EQ(ai::w6vwva_ai(in.a), 0) << name;
      const double sigma2 = 1.7;
      iteration_likelihood::scale_ai(in.a.ai, md.nwv, fixed, sigma2);
      const auto qpq = dense_qpq(pr, removed);
      const double f = fixed ? 0.5 : 0.5 / sigma2;
      for (std::size_t k = 0; k < qpq.size(); ++k)
        EXPECT_NEAR(in.ai[k], f * qpq[k], 1e-8 * std::max(1.0, std::fabs(f * qpq[k]))) << name << " element " << k + 1;
    }
}

TEST_F(AiMatrix, DensePivotExchangeIsFollowed) {
  // As in the absorber's exchange case: dense equation 6 has a zero diagonal and is exchanged
  // with 5; sparse rows name 5 by its place before the exchange, and the list rows of 5 and 6
  // must meet their equations.
  const int32_t n = 10, nd = 6, nwv = 3;
  Products pr{absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.5, 31), 32), nwv, {}, {}};
  Full& m = pr.m;
  m(6, 6) = 0.0;
  m(6, 5) = m(5, 6) = 1.5;
  m(9, 5) = m(5, 9) = -0.4;
  for (int32_t j = nd + 1; j <= n; ++j) m(6, j) = m(j, 6) = 0.0;
  std::mt19937 gen(33);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  pr.t.assign(n + 1, std::vector<double>(nwv + 1, 0.0));
  for (int32_t e = 1; e <= n; ++e)
    for (int32_t k = 1; k <= nwv; ++k) pr.t[e][k] = u(gen);
  pr.qq = {40.0, 3.0, 50.0, -2.0, 1.0, 45.0};
  for (int32_t run = 0; run < 4; ++run) {
    const int32_t iteration = 1 + run % 2;
    Absorb r(n, nd, 4000);
    r.a.iteration = iteration;
    ASSERT_EQ(r.absorb(m), 0);
    ASSERT_EQ(r.a.exchanges, 1);
    AiInput in(pr, r);
    in.a.dense_rows = run < 2;
    ASSERT_EQ(ai::w6vwva_ai(in.a), 0);
    const auto qpq = dense_qpq(pr, removed_equations(r));
    for (std::size_t k = 0; k < qpq.size(); ++k)
      EXPECT_NEAR(in.ai[k], qpq[k], 1e-8 * std::max(1.0, std::fabs(qpq[k]))) << "element " << k + 1;
  }
}

// A dropped trait equation's row goes onto its factor equations, weighted by the loadings, and
// is emptied; the other rows stay.
TEST_F(AiMatrix, DroppedTraitRowsMoveOntoTheFactorEquations) {
  const Model md = make_model(3, 3, 2, false, 91);
  Absorb r(md.n, md.nd, 20000);
  const Products pr = products(md);
  ASSERT_EQ(r.absorb(pr.m), 0);
  AiInput in(pr, r);
  // One trait over one level (o = n - 2): trait equation n - 1, its factor equation n.
  mme::XfaZeroColumns z;
  mme::XfaZeroTerm t;
  t.o = md.n - 2;
  t.q = 1;
  t.m = 1;
  t.L = 1;
  t.p1 = 1;
  z.terms.push_back(t);
  mme::XfaZeroEquation e;
  e.eq = md.n - 1;
  e.term = 1;
  e.trait = 1;
  e.level = 1;
  z.eqs.push_back(e);
  const std::vector<double> gamma = {0.0, 0.7};
  in.a.xfa_zero = &z;
  in.a.gamma = lumexa::View1<const double>(gamma.data(), 2);
  auto row = [&](int32_t eq) {
    std::vector<double> v(static_cast<std::size_t>(pr.nwv) + 1, 0.0);
    for (int32_t c = eq; c > 0 && in.list(c).column != 0; c = in.list(c).next) v[static_cast<std::size_t>(in.list(c).column)] += in.list(c).value;
    return v;
  };
  const auto dropped = row(md.n - 1), factor = row(md.n), other = row(2);
  ASSERT_EQ(ai::w6vwvb(in.a), 0);
  const auto after = row(md.n), gone = row(md.n - 1), kept = row(2);
  for (int32_t k = 1; k <= pr.nwv; ++k) {
    EXPECT_NEAR(after[static_cast<std::size_t>(k)], factor[static_cast<std::size_t>(k)] + 0.7 * dropped[static_cast<std::size_t>(k)], 1e-14);
    EXPECT_EQ(gone[static_cast<std::size_t>(k)], 0.0);
    EXPECT_EQ(kept[static_cast<std::size_t>(k)], other[static_cast<std::size_t>(k)]);
  }
}

}  // namespace
