// Fixtures for the absorber tests: a coefficient-matrix store loaded from a full symmetric matrix
// through the store's own operations, the work arrays of one absorption laid over workspace
// words, and a dense long-double reference solve with chosen equations removed.
#ifndef LUMEXA_TESTS_UNIT_ABSORBER_FIXTURE_H
#define LUMEXA_TESTS_UNIT_ABSORBER_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/prediction_absorb.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace absorb_test {

using mme_test::Full;

// What a row of the store should look like apart from its values.
enum class RowKind { normal, never_started, null_equation };

// Loads the lower triangle of `m` into a freshly reset store: dense block for 1..nd, linked rows
// (head column 1, then the nonzero columns ascending, the diagonal last) for the others.
// False when the store cannot hold the rows.
inline bool load(mme::Store& s, const Full& m, const std::vector<RowKind>& kinds = {}) {
  const int32_t n = s.n, nd = s.ndense;
  mme::reset_store(s);
  for (int32_t i = 1; i <= std::min(nd, n); ++i)
    for (int32_t j = 1; j <= i; ++j) s.d(i, j) = m(i, j);
  for (int32_t e = nd + 1; e <= n; ++e) {
    const RowKind kind = kinds.empty() ? RowKind::normal : kinds[static_cast<std::size_t>(e)];
    if (kind == RowKind::never_started) continue;
    const int64_t h = s.head(e);
    if (mme::w6vlld(s.vals, s.links, s.count, h, e, 0.0) != 0) return false;
    int32_t cur = static_cast<int32_t>(h);
    for (int32_t j = 1; j <= e; ++j) {
      if (m(e, j) == 0.0 && j != 1 && j != e) continue;
      if (mme::w6vlli(s.vals, s.links, s.count, cur, j, m(e, j)) != 0) return false;
    }
    if (kind == RowKind::null_equation) s.links.set(h, -1, -2);
  }
  return true;
}

// Words holding `pairs` pairs of 32-bit integers.
struct PairWords {
  std::vector<double> w;
  explicit PairWords(int64_t pairs = 0) : w(static_cast<std::size_t>(pairs) + 1, 0.0) {}
  mme::PairArray view() { return mme::PairArray(w.data(), static_cast<int64_t>(w.size())); }
};

// One absorption's arrays. `terms`: equations per term (the response precedes the first term);
// the first parts of the order array get the term numbers as the iteration fills them.
struct Absorb {
  int32_t n = 0, nd = 0;
  mme_test::StoreFixture fx;
  PairWords order, invmap, posmap, iwork;
  std::vector<int64_t> keys, ends;
  std::vector<double> pivots, soln, scratch, term_ss;
  std::vector<int32_t> term_count, terms, wald;
  mme::Absorption a;

  Absorb(int32_t n_, int32_t nd_, int64_t words, std::vector<int32_t> term_sizes = {})
      : n(n_), nd(nd_), fx(n_, nd_, words), order(n_), invmap(n_), posmap(n_), iwork(n_),
        keys(static_cast<std::size_t>(n_) + 1, 0), ends(static_cast<std::size_t>(n_), 0),
        pivots(static_cast<std::size_t>(n_), 0.0), soln(static_cast<std::size_t>(2 * n_), 0.0),
        scratch(static_cast<std::size_t>(n_), 0.0), terms(std::move(term_sizes)), wald(4, 0) {
    if (terms.empty()) terms.assign(static_cast<std::size_t>(n - 1), 1);
    term_ss.assign(terms.size(), 0.0);
    term_count.assign(terms.size(), 0);
    auto o = order.view();
    o.set(1, 0, 1);
    int32_t e = 1;
    for (std::size_t t = 0; t < terms.size(); ++t)
      for (int32_t k = 0; k < terms[t]; ++k) {
        ++e;
        o.set_first(e, static_cast<int32_t>(t) + 1);
      }
    for (int32_t p = 1; p <= n; ++p) o.set_second(p, p);
    keys[0] = -1;
    bind();
  }
  void bind() {
    a.ctx = &lumexa_test::context();
    a.store = &fx.s;
    a.term_sizes = lumexa::View1<const int32_t>(terms.data(), static_cast<int64_t>(terms.size()));
    a.order = order.view();
    a.invmap = invmap.view();
    a.posmap = posmap.view();
    a.iwork = iwork.view();
    a.key = mme::RowKeys(keys.data(), static_cast<int64_t>(keys.size()), 0);
    a.ends = lumexa::View1<int64_t>(ends.data(), n);
    a.pivots = lumexa::View1<double>(pivots.data(), n);
    a.soln = lumexa::View1<double>(soln.data(), n);
    a.scratch = lumexa::View1<double>(scratch.data(), n);
    a.term_ss = lumexa::View1<double>(term_ss.data(), static_cast<int64_t>(term_ss.size()));
    a.term_count = lumexa::View1<int32_t>(term_count.data(), static_cast<int64_t>(term_count.size()));
    a.wald = lumexa::View1<int32_t>(wald.data(), static_cast<int64_t>(wald.size()));
  }
  // Sparse positions nd+1..n take the equations of `perm` (a permutation of nd+1..n).
  void set_order(const std::vector<int32_t>& perm) {
    auto o = order.view();
    for (std::size_t k = 0; k < perm.size(); ++k) o.set_second(nd + 1 + static_cast<int32_t>(k), perm[k]);
  }
  int32_t term(int32_t e) { return order.view().first(e); }
  int32_t at(int32_t p) { return order.view().second(p); }
  // Prediction rows to be reduced through the factor this absorption formed.
  mme::PredictionRows prediction_rows(int64_t capacity) {
    mme::PredictionRows p;
    p.store = &fx.s;
    p.ends = lumexa::View1<const int64_t>(ends.data(), n);
    p.pivots = lumexa::View1<const double>(pivots.data(), n);
    p.order = a.order;
    p.exchanges = a.invmap;
    p.capacity = capacity;
    return p;
  }
  // -1 when the store cannot hold the matrix.
  int32_t absorb(const Full& m, const std::vector<RowKind>& kinds = {}) {
    if (!load(fx.s, m, kinds)) return -1;
    std::fill(soln.begin(), soln.end(), 0.0);
    a.fault = 0;
    return mme::w6vxxail(a);
  }
};

// Dense reference: C = m[K, K], r = m[K, 1] with K = 2..n minus `removed`; long-double Gaussian
// elimination with partial pivoting.
struct Reference {
  std::vector<double> x;  // 1..n, 0 for removed equations
  double logdet = 0.0;
  double rss = 0.0;
};

inline Reference dense_reference(const Full& m, const std::set<int32_t>& removed) {
  std::vector<int32_t> k;
  for (int32_t i = 2; i <= m.n; ++i)
    if (!removed.count(i)) k.push_back(i);
  const std::size_t q = k.size();
  std::vector<long double> a(q * q), b(q);
  for (std::size_t i = 0; i < q; ++i) {
    b[i] = m(k[i], 1);
    for (std::size_t j = 0; j < q; ++j) a[i * q + j] = m(k[i], k[j]);
  }
  long double logdet = 0.0L;
  for (std::size_t c = 0; c < q; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < q; ++r)
      if (std::fabs(a[r * q + c]) > std::fabs(a[piv * q + c])) piv = r;
    if (piv != c) {
      for (std::size_t j = 0; j < q; ++j) std::swap(a[c * q + j], a[piv * q + j]);
      std::swap(b[c], b[piv]);
    }
    logdet += std::log(std::fabs(a[c * q + c]));
    for (std::size_t r = c + 1; r < q; ++r) {
      const long double f = a[r * q + c] / a[c * q + c];
      for (std::size_t j = c; j < q; ++j) a[r * q + j] -= f * a[c * q + j];
      b[r] -= f * b[c];
    }
  }
  std::vector<long double> x(q);
  for (std::size_t c = q; c-- > 0;) {
    long double s = b[c];
    for (std::size_t j = c + 1; j < q; ++j) s -= a[c * q + j] * x[j];
    x[c] = s / a[c * q + c];
  }
  Reference ref;
  ref.x.assign(static_cast<std::size_t>(m.n) + 1, 0.0);
  long double fit = 0.0L;
  for (std::size_t i = 0; i < q; ++i) {
    ref.x[static_cast<std::size_t>(k[i])] = static_cast<double>(x[i]);
    fit += static_cast<long double>(m(k[i], 1)) * x[i];
  }
  ref.logdet = static_cast<double>(logdet);
  ref.rss = static_cast<double>(static_cast<long double>(m(1, 1)) - fit);
  return ref;
}

// Random symmetric positive definite matrix of order n with the given off-diagonal pattern
// (pattern(i, j) true for a structural nonzero, i > j >= 2); column 1 (right-hand sides) full,
// element (1, 1) large enough to keep the augmented matrix positive definite.
inline Full random_spd(int32_t n, const std::vector<std::pair<int32_t, int32_t>>& pattern, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Full m(n);
  for (const auto& [i, j] : pattern) {
    const double v = u(gen);
    m(i, j) = m(j, i) = v;
  }
  for (int32_t i = 2; i <= n; ++i) {
    double s = 0.0;
    for (int32_t j = 2; j <= n; ++j)
      if (j != i) s += std::fabs(m(i, j));
    m(i, i) = s + 1.0 + 0.5 * (u(gen) + 1.0);
    m(i, 1) = m(1, i) = 2.0 * u(gen);
  }
  double y = 1.0;
  for (int32_t i = 2; i <= n; ++i) y += 4.0 * m(i, 1) * m(i, 1);
  m(1, 1) = 10.0 * y;
  return m;
}

// Pattern of a random sparse symmetric matrix over equations 2..n.
inline std::vector<std::pair<int32_t, int32_t>> random_pattern(int32_t n, double density, unsigned seed) {
  std::mt19937 gen(seed);
  std::bernoulli_distribution keep(density);
  std::vector<std::pair<int32_t, int32_t>> p;
  for (int32_t i = 3; i <= n; ++i)
    for (int32_t j = 2; j < i; ++j)
      if (keep(gen)) p.emplace_back(i, j);
  return p;
}

// Independent symbolic elimination of the reordered sparse rows: the columns (positions) of
// every sparse position p, column 1 first and p last, after all fill. `at`: position -> equation.
inline std::vector<std::vector<int32_t>> expected_patterns(const Full& m, int32_t nd, const std::vector<int32_t>& at) {
  const int32_t n = m.n;
  std::vector<int32_t> pos(static_cast<std::size_t>(n) + 1);
  for (int32_t p = 1; p <= n; ++p) pos[static_cast<std::size_t>(at[static_cast<std::size_t>(p)])] = p;
  std::vector<std::set<int32_t>> rows(static_cast<std::size_t>(n) + 1);
  for (int32_t e = nd + 1; e <= n; ++e) {
    const int32_t pe = pos[static_cast<std::size_t>(e)];
    rows[static_cast<std::size_t>(pe)].insert({1, pe});
    for (int32_t j = 2; j < e; ++j) {
      if (m(e, j) == 0.0) continue;
      const int32_t pj = j > nd ? pos[static_cast<std::size_t>(j)] : j;
      rows[static_cast<std::size_t>(std::max(pe, pj))].insert(std::min(pe, pj));
    }
  }
  for (int32_t p = n; p > nd; --p) {
    const auto& cols = rows[static_cast<std::size_t>(p)];
    for (int32_t b : cols) {
      if (b <= nd || b >= p) continue;
      for (int32_t a : cols)
        if (a < b) rows[static_cast<std::size_t>(b)].insert(a);
    }
  }
  std::vector<std::vector<int32_t>> out(static_cast<std::size_t>(n) + 1);
  for (int32_t p = nd + 1; p <= n; ++p) {
    const auto& row = rows[static_cast<std::size_t>(p)];
    out[static_cast<std::size_t>(p)].assign(row.begin(), row.end());
  }
  return out;
}

// Columns of the reordered region's row p.
inline std::vector<int32_t> region_row(const mme::Absorption& a, int32_t p) {
  std::vector<int32_t> cols;
  for (int64_t c = a.base + a.key(p - 1); c <= a.base + a.key(p) - 1; ++c) cols.push_back(a.store->links.col(c));
  return cols;
}

// Columns of the saved pattern's row p (next fields of the top cells).
inline std::vector<int32_t> saved_row(const mme::Absorption& a, int32_t p) {
  const int64_t cap = a.store->capacity;
  const int64_t r = a.key(a.store->n) - 1;
  std::vector<int32_t> cols;
  for (int64_t k = a.key(p - 1); k <= a.key(p) - 1; ++k) cols.push_back(a.store->links.next(cap - r + k));
  return cols;
}

}  // namespace absorb_test

#endif
