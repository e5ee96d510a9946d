// Prediction rows carried through the absorber's factor: predicted values z'b and the profile of
// z C^- z' against a long-double dense solve of the same equations (singular ones removed), on
// the dense, sparse, pair, dense-node and exchange paths; aliasing marks; a pool too small; rows of
// an extended factor-analytic term whose zero specific variances dropped trait equations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/equations/prediction_absorb.h"
#include "engine/equations/prediction_fa.h"
#include "engine/model/messages/fault_codes.h"

namespace {

using absorb_test::Absorb;
using absorb_test::Full;

using Row = std::vector<std::pair<int32_t, double>>;

std::set<int32_t> removed_equations(Absorb& r) {
  std::set<int32_t> s;
  for (int32_t p = 2; p <= r.n; ++p)
    if (r.pivots[static_cast<std::size_t>(p - 1)] == 0.0) s.insert(r.at(p));
  return s;
}

// z'x and z_r' C^- z_q over the equations kept, by long-double elimination with partial pivoting.
struct DenseTable {
  std::vector<double> value;
  std::vector<std::vector<double>> cov;
};

DenseTable dense_table(const Full& m, const std::set<int32_t>& removed, const std::vector<Row>& rows) {
  std::vector<int32_t> k;
  std::vector<int32_t> at(static_cast<std::size_t>(m.n) + 1, -1);
  for (int32_t i = 2; i <= m.n; ++i)
    if (!removed.count(i)) {
      at[static_cast<std::size_t>(i)] = static_cast<int32_t>(k.size());
      k.push_back(i);
    }
  const std::size_t q = k.size(), nr = rows.size();
  // Right-hand sides: the response column, then one column per row.
  const std::size_t w = 1 + nr;
  std::vector<long double> a(q * q), b(q * w, 0.0L);
  for (std::size_t i = 0; i < q; ++i) {
    b[i * w] = m(k[i], 1);
    for (std::size_t j = 0; j < q; ++j) a[i * q + j] = m(k[i], k[j]);
  }
  for (std::size_t r = 0; r < nr; ++r)
    for (const auto& [e, v] : rows[r])
      if (at[static_cast<std::size_t>(e)] >= 0) b[static_cast<std::size_t>(at[static_cast<std::size_t>(e)]) * w + 1 + r] += v;
  const std::vector<long double> z = b;
  for (std::size_t c = 0; c < q; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < q; ++r)
      if (std::fabs(a[r * q + c]) > std::fabs(a[piv * q + c])) piv = r;
    if (piv != c) {
      for (std::size_t j = 0; j < q; ++j) std::swap(a[c * q + j], a[piv * q + j]);
      for (std::size_t j = 0; j < w; ++j) std::swap(b[c * w + j], b[piv * w + j]);
    }
    for (std::size_t r = c + 1; r < q; ++r) {
      const long double f = a[r * q + c] / a[c * q + c];
      if (f == 0.0L) continue;
      for (std::size_t j = c; j < q; ++j) a[r * q + j] -= f * a[c * q + j];
      for (std::size_t j = 0; j < w; ++j) b[r * w + j] -= f * b[c * w + j];
    }
  }
  for (std::size_t c = q; c-- > 0;)
    for (std::size_t j = 0; j < w; ++j) {
      long double s = b[c * w + j];
      for (std::size_t i = c + 1; i < q; ++i) s -= a[c * q + i] * b[i * w + j];
      b[c * w + j] = s / a[c * q + c];
    }
  DenseTable t;
  t.cov.assign(nr, std::vector<double>(nr, 0.0));
  for (std::size_t r = 0; r < nr; ++r) {
    long double v = 0.0L;
    for (std::size_t i = 0; i < q; ++i) v += z[i * w + 1 + r] * b[i * w];
    t.value.push_back(static_cast<double>(v));
    for (std::size_t s = 0; s < nr; ++s) {
      long double c = 0.0L;
      for (std::size_t i = 0; i < q; ++i) c += z[i * w + 1 + r] * b[i * w + 1 + s];
      t.cov[r][s] = static_cast<double>(c);
    }
  }
  return t;
}

// Adds the rows to p; with variances_only each row is its own variance block.
void add_rows(mme::PredictionRows& p, const std::vector<Row>& rows, bool variances_only) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::vector<int32_t> e;
    std::vector<double> v;
    for (const auto& [a, b] : rows[k]) {
      e.push_back(a);
      v.push_back(b);
    }
    p.add_row(e, v, variances_only ? static_cast<int32_t>(k + 1) : 1);
  }
}

// Runs the rows through the absorbed store of `r`.
mme::PredictionRows reduce(Absorb& r, const std::vector<Row>& rows, bool variances_only, int64_t capacity = 1 << 20) {
  mme::PredictionRows p = r.prediction_rows(capacity);
  add_rows(p, rows, variances_only);
  mme::w6vpra(p);
  return p;
}

std::vector<Row> random_rows(int32_t n, int32_t count, int32_t per_row, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> eq(2, n);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Row> rows;
  for (int32_t k = 0; k < count; ++k) {
    std::set<int32_t> used;
    Row row;
    for (int32_t j = 0; j < per_row; ++j) {
      const int32_t e = eq(gen);
      if (used.insert(e).second) row.emplace_back(e, u(gen));
    }
    rows.push_back(row);
  }
  return rows;
}

void expect_table(const mme::PredictionRows& p, const DenseTable& t, const std::vector<char>& check, bool variances_only,
                  const std::string& what) {
  const int32_t nr = p.rows();
  for (int32_t r = 1; r <= nr; ++r) {
    if (!check[static_cast<std::size_t>(r - 1)]) continue;
    const double want = t.value[static_cast<std::size_t>(r - 1)];
    EXPECT_NEAR(p.values[static_cast<std::size_t>(r - 1)], want, 1e-9 * (1 + std::fabs(want))) << what << " value " << r;
    for (int32_t q = variances_only ? r : 1; q <= r; ++q) {
      if (!check[static_cast<std::size_t>(q - 1)]) continue;
      const double c = t.cov[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(q - 1)];
      EXPECT_NEAR(p.block[static_cast<std::size_t>(p.word(r, q))], c, 1e-9 * (1 + std::fabs(c)))
          << what << " element " << r << "," << q;
    }
  }
}

struct Case {
  std::string name;
  int32_t n, nd;
  double density;
  unsigned seed;
  int32_t supernodes;  // control entry 61: 1 single pivots only
  bool permute;        // sparse positions in a shuffled order
};

TEST(PredictAbsorb, ValuesAndCovariancesEqualTheDenseInverse) {
  const std::vector<Case> cases = {
      {"dense only", 9, 9, 1.0, 101, 1, false},
      {"sparse only", 16, 1, 0.25, 102, 1, true},
      {"mixed", 24, 5, 0.2, 103, 1, true},
      {"pairs and supernodes", 180, 40, 0.3, 104, 2, false},
      {"dense nodes", 520, 520, 0.02, 105, 1, false},
  };
  for (const Case& c : cases) {
    const Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, c.density, c.seed), c.seed + 1);
    Absorb r(c.n, c.nd, 400000);
    r.a.supernode_switch = c.supernodes;
    if (c.permute) {
      std::vector<int32_t> perm;
      for (int32_t e = c.nd + 1; e <= c.n; ++e) perm.push_back(e);
      std::shuffle(perm.begin(), perm.end(), std::mt19937(c.seed));
      r.set_order(perm);
    }
    ASSERT_EQ(r.absorb(m), 0) << c.name;
    ASSERT_TRUE(removed_equations(r).empty()) << c.name;
    const std::vector<Row> rows = random_rows(c.n, 7, 6, c.seed + 2);
    const DenseTable t = dense_table(m, {}, rows);
    const std::vector<char> all(rows.size(), 1);
    for (bool variances_only : {false, true}) {
      const mme::PredictionRows p = reduce(r, rows, variances_only);
      ASSERT_EQ(p.fault, 0) << c.name;
      expect_table(p, t, all, variances_only, c.name + (variances_only ? " (variances)" : ""));
      for (char a : p.aliased) EXPECT_EQ(a, 0) << c.name;
    }
  }
}

TEST(PredictAbsorb, RowsFollowADensePivotExchange) {
  // The absorber's own exchange case: dense equation 6 has no diagonal and trades places with 5.
  const int32_t n = 10, nd = 6;
  Full m = absorb_test::random_spd(n, absorb_test::random_pattern(n, 0.5, 31), 32);
  m(6, 6) = 0.0;
  m(6, 5) = m(5, 6) = 1.5;
  m(9, 5) = m(5, 9) = -0.4;
  for (int32_t j = nd + 1; j <= n; ++j) m(6, j) = m(j, 6) = 0.0;
  Absorb r(n, nd, 4000);
  for (int pass = 1; pass <= 2; ++pass) {  // the exchange found, then re-applied from the order
    r.a.iteration = pass;
    ASSERT_EQ(r.absorb(m), 0);
    ASSERT_EQ(r.a.exchanges, 1);
    const std::vector<Row> rows = {{{5, 1.0}}, {{6, 1.0}}, {{5, 0.5}, {6, -2.0}, {9, 1.0}}, {{2, 1.0}, {6, 1.0}}};
    const mme::PredictionRows p = reduce(r, rows, false);
    expect_table(p, dense_table(m, {}, rows), std::vector<char>(rows.size(), 1), false,
                 "exchange pass " + std::to_string(pass));
  }
}

// Intercept (2), a three-level factor (3..5) that sums to it, a covariate (6) and two random
// factors, from records; the intercept is the singular equation.
Full aliased_model(unsigned seed) {
  const int32_t n = 1 + 5 + 5 + 4;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Full m(n);
  for (int rec = 0; rec < 40; ++rec) {
    const int32_t level = 3 + rec % 3;
    const int32_t r1 = 7 + static_cast<int32_t>(u(gen) * 5);
    const int32_t r2 = 12 + static_cast<int32_t>(u(gen) * 4);
    const double cov = u(gen) * 4.0 - 2.0;
    const double y = 1.0 + 0.5 * level + cov + u(gen);
    const Row w = {{1, y}, {2, 1.0}, {level, 1.0}, {6, cov}, {r1, 1.0}, {r2, 1.0}};
    for (const auto& [i, a] : w)
      for (const auto& [j, b] : w) m(i, j) += a * b;
  }
  for (int32_t i = 7; i <= n; ++i) m(i, i) += 2.5;
  return m;
}

// Also with every coefficient times 1e10, the equations of residual variances of 1e-10 (a response
// in small units): the same solutions and marks, the inverse pivots and covariances 1e10 times
// smaller.
TEST(PredictAbsorb, RowsOnTheNullSpaceAreMarkedAliased) {
  for (const auto& [nd, scale] : {std::pair<int32_t, double>{6, 1.0}, {1, 1.0}, {6, 1e10}, {1, 1e10}}) {
    Full m = aliased_model(21);
    for (double& x : m.v) x *= scale;
    Absorb r(m.n, nd, 4000);
    ASSERT_EQ(r.absorb(m), 0);
    ASSERT_EQ(removed_equations(r), std::set<int32_t>{2});
    // Estimable: a level with the intercept (plus covariate and random levels), a difference of
    // levels, a random level alone (a BLUP). Not: the intercept alone, a level alone, the
    // intercept with a tiny share of the null direction left over (1e-4, above the mark), and not
    // quite (1e-6, below it).
    const std::vector<Row> rows = {
        {{2, 1.0}, {4, 1.0}, {6, 0.3}},
        {{3, 1.0}, {5, -1.0}},
        {{2, 1.0}, {3, 1.0}, {9, 1.0}, {13, 1.0}},
        {{10, 1.0}},
        {{2, 1.0}},
        {{4, 1.0}},
        {{2, 1.0 + 1e-4}, {3, 1.0 / 3}, {4, 1.0 / 3}, {5, 1.0 / 3}},
        {{2, 1.0 + 1e-6}, {3, 1.0 / 3}, {4, 1.0 / 3}, {5, 1.0 / 3}},
        {},
    };
    const mme::PredictionRows p = reduce(r, rows, false);
    ASSERT_EQ(p.fault, 0);
    const std::string what = "aliased model, nd " + std::to_string(nd) + ", scale " + std::to_string(scale);
    EXPECT_EQ(p.aliased, (std::vector<char>{0, 0, 0, 0, 1, 1, 1, 0, 0})) << what;
    const std::vector<char> check = {1, 1, 1, 1, 0, 0, 0, 0, 1};
    expect_table(p, dense_table(m, {2}, rows), check, false, what);
    // The covariances relative to their size (the table's own check is absolute).
    const DenseTable t = dense_table(m, {2}, rows);
    for (int32_t r1 = 1; r1 <= 4; ++r1)
      EXPECT_NEAR(p.block[static_cast<std::size_t>(p.word(r1, r1))] * scale, t.cov[r1 - 1][r1 - 1] * scale,
                  1e-9 * t.cov[r1 - 1][r1 - 1] * scale) << what << " variance " << r1;
  }
}

TEST(PredictAbsorb, TooFewRowCellsEndInTheFaultWithNothingWrittenPast) {
  const Full m = absorb_test::random_spd(30, absorb_test::random_pattern(30, 0.3, 61), 62);
  Absorb r(30, 4, 40000);
  ASSERT_EQ(r.absorb(m), 0);
  const std::vector<Row> rows = random_rows(30, 10, 5, 63);
  // The rows' own cells do not fit; then they fit but their fill does not.
  for (int64_t capacity : {int64_t{10}, int64_t{60}}) {
    const mme::PredictionRows p = reduce(r, rows, false, capacity);
    EXPECT_EQ(p.fault, fault_codes::kSpace) << capacity;
  }
  EXPECT_EQ(reduce(r, rows, false).fault, 0);
}

TEST(PredictAbsorb, CoefficientsOnDroppedTraitsMoveOntoTheFactors) {
  // Three traits (the second and third with psi = 0), two factors, four levels of the other
  // structure, at offset 3, first or last in the product. A row's value at any solution must
  // not change when the dropped traits take their factors' combination, and no row may still
  // name a dropped equation or one equation twice (rows below also load on the factors).
  for (int32_t position : {1, 2}) {
    mme::XfaZeroTerm t;
    t.o = 3;
    t.position = position;
    t.q = 3;
    t.m = 2;
    t.L = 4;
    t.p1 = 2;
    const std::vector<double> gamma = {9.0, 0.5, 0.0, 0.0, 0.8, -0.6, 1.3, 0.0, 0.4, -0.7};
    const lumexa::View1<const double> g(gamma.data(), static_cast<int64_t>(gamma.size()));
    const int32_t last = static_cast<int32_t>(t.o) + (t.q + t.m) * t.L + 2;
    std::vector<Row> rows = random_rows(last, 8, 9, 70 + static_cast<unsigned>(position));
    rows.push_back({{t.eq(2, 3), 1.0}, {t.factor_eq(1, 3), 0.25}, {t.eq(3, 3), -2.0}, {t.factor_eq(2, 3), 1.0}});
    rows.push_back({});
    mme::PredictionRows p;
    add_rows(p, rows, false);
    mme::w6vprb(p, t, g);
    ASSERT_EQ(p.rows(), static_cast<int32_t>(rows.size()));
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(last) + 1);
    for (double& xi : x) xi = u(gen);
    std::set<int32_t> dropped;
    for (int32_t l = 1; l <= t.L; ++l)
      for (int32_t a : {2, 3}) {
        double s = 0.0;
        for (int32_t f = 1; f <= t.m; ++f)
          s += g(t.lambda_index(a, f)) * x[static_cast<std::size_t>(t.factor_eq(f, l))];
        x[static_cast<std::size_t>(t.eq(a, l))] = s;
        dropped.insert(t.eq(a, l));
      }
    for (int32_t r = 1; r <= p.rows(); ++r) {
      double before = 0.0, after = 0.0;
      for (const auto& [e, v] : rows[static_cast<std::size_t>(r - 1)]) before += v * x[static_cast<std::size_t>(e)];
      std::set<int32_t> seen;
      for (int64_t i = p.start[static_cast<std::size_t>(r - 1)]; i < p.start[static_cast<std::size_t>(r)]; ++i) {
        const int32_t e = p.eq[static_cast<std::size_t>(i)];
        EXPECT_EQ(dropped.count(e), 0u) << position << " row " << r << " eq " << e;
        EXPECT_TRUE(seen.insert(e).second) << position << " row " << r << " eq " << e;
        after += p.val[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(e)];
      }
      EXPECT_NEAR(after, before, 1e-12) << position << " row " << r;
    }
    EXPECT_EQ(p.start.back(), p.start[p.start.size() - 2]);  // the empty row stays empty
  }
}

}  // namespace
