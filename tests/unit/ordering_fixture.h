// Fixtures for the equation-ordering tests: the ordering's working storage over plain vectors, a
// run of w6veorb on a store loaded from a full matrix, generators of model-shaped coefficient
// matrices, and independent measures of an order (symbolic fill, greedy minimum degree).
#ifndef LUMEXA_TESTS_UNIT_ORDERING_FIXTURE_H
#define LUMEXA_TESTS_UNIT_ORDERING_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "absorber_fixture.h"
#include "engine/equations/ordering_graph.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/numerics/thread_team.h"
#include "test_context.h"

namespace order_test {

using absorb_test::Full;
using absorb_test::RowKind;

struct Work {
  std::vector<double> pool_w, iw_w, isz_w, flag_w, bucket_w;
  mme::OrderingWork w;
  Work(int32_t n, int64_t capacity)
      : pool_w(static_cast<std::size_t>(capacity) + 1, 0.0), iw_w(static_cast<std::size_t>(n) + 1, 0.0),
        isz_w(static_cast<std::size_t>(n) + 1, 0.0), flag_w(static_cast<std::size_t>(n) + 1, 0.0),
        bucket_w(static_cast<std::size_t>(std::max<int32_t>(n, 500)) / 2 + 2, 0.0) {
    w.pool = mme::CellLinks(pool_w.data(), capacity);
    w.capacity = capacity;
    w.iw = mme::PairArray(iw_w.data(), n);
    w.isz = mme::PairArray(isz_w.data(), n);
    w.flags = mme::PairArray(flag_w.data(), n);
    w.buckets = lumexa::IntView1(bucket_w.data(), std::max<int32_t>(n, 500));
    w.err = &lumexa_test::context().einfo;
  }
};

struct Options {
  int32_t method = 1;
  std::vector<int32_t> last;
  int32_t e28 = 0, e29 = 0, e30 = 0;
  std::vector<int32_t> term_sizes, term_codes;
  std::vector<int32_t> struc;  // 16 x structures, column-major
  int64_t capacity = 0;        // 0: ten times the cells plus 4n
  int32_t fault_in = 0;
  bool diagnostic = false;
  int32_t threads = 1;  // merge threads, each given at least `grain` cells (0: any merge of two rows)
  int64_t grain = thread_team::kGrain;
  lumexa::InterruptPoller* interrupt = nullptr;  // the fit's interrupt watch (none: never)
};

struct Ordered {
  std::vector<int32_t> at;  // at[p], p = 1..n (at[0] unused)
  int32_t fault = 0;
  int64_t top = 0;
  bool inverse_ok = true;
};

// Loads m into a store and orders it.
inline Ordered run_order(const Full& m, int32_t nd, const Options& o, const std::vector<RowKind>& kinds = {}) {
  const int32_t n = m.n;
  int64_t cells = n;
  for (int32_t i = 2; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) cells += m(i, j) != 0.0;
  mme_test::StoreFixture f(n, nd, 4 * (cells + n) + 64);
  Ordered r;
  if (!absorb_test::load(f.s, m, kinds)) {
    r.fault = -1;
    return r;
  }
  const int64_t cap = o.capacity > 0 ? o.capacity : 10 * f.s.count + 4 * n + 100;
  Work w(n, cap);
  w.w.threads = o.threads;
  w.w.grain = o.grain;
  w.w.interrupt = o.interrupt;
  std::vector<double> order_w(static_cast<std::size_t>(n) + 1, 0.0);
  mme::OrderPairs order(order_w.data(), n);
  mme::OrderingInput in;
  in.vals = lumexa::View1<const double>(f.s.vals.data(), f.s.vals.size());
  in.links = f.s.links;
  in.cells = f.s.count;
  in.ndense = nd;
  in.n = n;
  in.terms.size = lumexa::View1<const int32_t>(o.term_sizes.data(), static_cast<int64_t>(o.term_sizes.size()));
  in.terms.code = lumexa::View1<const int32_t>(o.term_codes.data(), static_cast<int64_t>(o.term_codes.size()));
  in.struc = lumexa::View2<const int32_t>(o.struc.data(), 16, static_cast<int64_t>(o.struc.size() / 16));
  in.last_list = lumexa::View1<const int32_t>(o.last.data(), static_cast<int64_t>(o.last.size()));
  in.method = o.method;
  in.block_offset = o.e28;
  in.block_levels1 = o.e29;
  in.block_levels2 = o.e30;
  in.diagnostic = o.diagnostic;
  r.fault = o.fault_in;
  r.top = mme::w6veorb(in, w.w, order, r.fault);
  r.at.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t p = 1; p <= n; ++p) {
    r.at[static_cast<std::size_t>(p)] = order.second(p);
    const int32_t e = order.second(p);
    if (e < 1 || e > n || order.first(e) != p) r.inverse_ok = false;
  }
  return r;
}

inline bool is_permutation(const std::vector<int32_t>& at, int32_t n) {
  std::vector<int32_t> seen(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t p = 1; p <= n; ++p) {
    const int32_t e = at[static_cast<std::size_t>(p)];
    if (e < 1 || e > n || seen[static_cast<std::size_t>(e)]++) return false;
  }
  return true;
}

// Factor cells of the sparse positions (fill included) for an order, by an independent symbolic
// elimination.
inline int64_t factor_cells(const Full& m, int32_t nd, const std::vector<int32_t>& at) {
  const auto rows = absorb_test::expected_patterns(m, nd, at);
  int64_t s = 0;
  for (int32_t p = nd + 1; p <= m.n; ++p) s += static_cast<int64_t>(rows[static_cast<std::size_t>(p)].size());
  return s;
}

// Greedy exact minimum degree on the sparse equations (ties to the lowest number); returns the
// position array in the engine's convention (first eliminated at the highest position).
inline std::vector<int32_t> min_degree_order(const Full& m, int32_t nd) {
  const int32_t n = m.n;
  std::vector<std::set<int32_t>> adj(static_cast<std::size_t>(n) + 1);
  for (int32_t i = nd + 1; i <= n; ++i)
    for (int32_t j = nd + 1; j < i; ++j)
      if (m(i, j) != 0.0) {
        adj[static_cast<std::size_t>(i)].insert(j);
        adj[static_cast<std::size_t>(j)].insert(i);
      }
  std::vector<bool> done(static_cast<std::size_t>(n) + 1, false);
  std::vector<int32_t> at(static_cast<std::size_t>(n) + 1);
  for (int32_t p = 1; p <= nd; ++p) at[static_cast<std::size_t>(p)] = p;
  for (int32_t p = n; p > nd; --p) {
    int32_t best = 0;
    for (int32_t e = nd + 1; e <= n; ++e)
      if (!done[static_cast<std::size_t>(e)] &&
          (best == 0 || adj[static_cast<std::size_t>(e)].size() < adj[static_cast<std::size_t>(best)].size()))
        best = e;
    done[static_cast<std::size_t>(best)] = true;
    at[static_cast<std::size_t>(p)] = best;
    const auto nb = adj[static_cast<std::size_t>(best)];
    for (int32_t a : nb) {
      adj[static_cast<std::size_t>(a)].erase(best);
      for (int32_t b : nb)
        if (a != b) adj[static_cast<std::size_t>(a)].insert(b);
    }
  }
  return at;
}

// Adds the outer product of a record's (equation, value) list.
inline void add_record(Full& m, const std::vector<std::pair<int32_t, double>>& w) {
  for (const auto& [i, a] : w)
    for (const auto& [j, b] : w) m(i, j) += a * b;
}

// 2-D grid of r x c random effects with a first-neighbour precision, an intercept (equation 2)
// and one record per cell.
inline Full grid_model(int32_t r, int32_t c, unsigned seed) {
  const int32_t n = 2 + r * c;
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Full m(n);
  auto id = [&](int32_t i, int32_t j) { return 3 + i * c + j; };
  for (int32_t i = 0; i < r; ++i)
    for (int32_t j = 0; j < c; ++j) {
      add_record(m, {{1, 1.0 + z(gen)}, {2, 1.0}, {id(i, j), 1.0}});
      m(id(i, j), id(i, j)) += 0.5;
      const int32_t nb[2][2] = {{i + 1, j}, {i, j + 1}};
      for (const auto& q : nb)
        if (q[0] < r && q[1] < c) {
          const int32_t a = id(i, j), b = id(q[0], q[1]);
          m(a, a) += 1.0;
          m(b, b) += 1.0;
          m(a, b) -= 1.0;
          m(b, a) -= 1.0;
        }
    }
  return m;
}

// Animal model: fixed factor of `groups` levels (dense), animals with a pedigree over
// generations (A-inverse pattern), a permanent-environment effect per recorded animal and two
// records per recorded animal. Equation numbers of the random effects are shuffled so that the
// natural order is poor.
inline Full animal_model(int32_t animals, int32_t groups, unsigned seed, int32_t& nd) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int32_t recorded = animals / 2;
  nd = 1 + groups;
  const int32_t n = nd + animals + recorded;
  std::vector<int32_t> perm(static_cast<std::size_t>(animals + recorded));
  for (std::size_t k = 0; k < perm.size(); ++k) perm[k] = nd + 1 + static_cast<int32_t>(k);
  std::shuffle(perm.begin(), perm.end(), gen);
  auto animal = [&](int32_t a) { return perm[static_cast<std::size_t>(a - 1)]; };
  auto pe = [&](int32_t a) { return perm[static_cast<std::size_t>(animals + a - 1)]; };
  Full m(n);
  const int32_t founders = std::max(4, animals / 5);
  for (int32_t a = 1; a <= animals; ++a) {
    int32_t s = 0, d = 0;
    if (a > founders) {
      s = 1 + static_cast<int32_t>(u(gen) * (a - 1));
      d = 1 + static_cast<int32_t>(u(gen) * (a - 1));
      if (d == s) d = 0;
    }
    const double k = (s && d) ? 2.0 : (s || d) ? 4.0 / 3.0 : 1.0;
    std::vector<std::pair<int32_t, double>> c = {{animal(a), 1.0}};
    if (s) c.push_back({animal(s), -0.5});
    if (d) c.push_back({animal(d), -0.5});
    for (const auto& [i, x] : c)
      for (const auto& [j, y] : c) m(i, j) += 2.0 * k * x * y;
  }
  for (int32_t a = 1; a <= recorded; ++a) {
    m(pe(a), pe(a)) += 3.0;
    for (int rec = 0; rec < 2; ++rec) {
      const int32_t g = 2 + static_cast<int32_t>(u(gen) * groups);
      add_record(m, {{1, 5.0 + u(gen)}, {g, 1.0}, {animal(a), 1.0}, {pe(a), 1.0}});
    }
  }
  return m;
}

// Two crossed random factors (levels a and b, the b-level varying fastest in one term of a x b
// interaction cells) with an intercept; records hit random cells.
inline Full crossed_model(int32_t a, int32_t b, int32_t records, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> ua(0, a - 1), ub(0, b - 1);
  std::normal_distribution<double> z(0.0, 1.0);
  const int32_t n = 2 + a + b;
  Full m(n);
  for (int32_t r = 0; r < records; ++r)
    add_record(m, {{1, z(gen)}, {2, 1.0}, {3 + ua(gen), 1.0}, {3 + a + ub(gen), 1.0}});
  for (int32_t i = 3; i <= n; ++i) m(i, i) += 1.5;
  return m;
}

// Interaction cells of an a x b crossing (b fastest) as one term, with the main effects before
// it: the crossed block of the ordering is the interaction term at offset 2 + a + b.
inline Full interaction_model(int32_t a, int32_t b, int32_t records, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> ua(0, a - 1), ub(0, b - 1);
  std::normal_distribution<double> z(0.0, 1.0);
  const int32_t n = 2 + a + b + a * b;
  Full m(n);
  for (int32_t r = 0; r < records; ++r) {
    const int32_t i = ua(gen), j = ub(gen);
    add_record(m, {{1, z(gen)}, {2, 1.0}, {3 + i, 1.0}, {3 + a + j, 1.0}, {3 + a + b + i * b + j, 1.0}});
  }
  for (int32_t i = 3; i <= n; ++i) m(i, i) += 1.5;
  return m;
}

// A system whose pattern is equation 1 joined to every other plus the given edges; the diagonal
// dominates, so any order factorises.
inline absorb_test::Full pattern_matrix(int32_t n, const std::vector<std::pair<int32_t, int32_t>>& edges) {
  absorb_test::Full m(n);
  for (int32_t i = 1; i <= n; ++i) m(i, i) = 10.0 + i;
  for (int32_t i = 2; i <= n; ++i) m(i, 1) = m(1, i) = 1.0;
  for (const auto& [i, j] : edges) m(i, j) = m(j, i) = -1.0;
  return m;
}

}  // namespace order_test

#endif
