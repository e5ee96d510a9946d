// The work arrays of the inverse-element pass over an absorbed factor, sized from it.
#ifndef LUMEXA_TESTS_UNIT_INVERSE_PASS_FIXTURE_H
#define LUMEXA_TESTS_UNIT_INVERSE_PASS_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "absorber_fixture.h"
#include "engine/ai/inverse_elements.h"
#include "test_context.h"

namespace absorb_test {

// The pass's work arrays, sized from the absorbed factor.
struct PassWork {
  std::vector<double> w, work, scratch, rbuf;
  std::vector<int32_t> iwork, ibuf;
  ai::InverseElements x;

  PassWork(Absorb& r, int32_t threads) {
    const int32_t n = r.n, nd = r.nd;
    int64_t longest = 1;
    for (int32_t i = nd + 1; i <= n; ++i) longest = std::max(longest, r.ends[i - 1] - r.ends[i - 2]);
    const int64_t len = std::max<int64_t>({longest, n, nd}) + 1;
    const int64_t cols = 24;
    w.assign(static_cast<std::size_t>(len), 0.0);
    work.assign(static_cast<std::size_t>(len * cols), 0.0);
    scratch.assign(static_cast<std::size_t>(n), 0.0);
    rbuf.assign(static_cast<std::size_t>(len), 0.0);
    iwork.assign(static_cast<std::size_t>(3 * n), 0);
    ibuf.assign(static_cast<std::size_t>(2 * len), 0);
    x.factor = r.a.factor();
    x.clocks = &lumexa_test::context().timecall;
    x.ctx = &lumexa_test::context();
    x.threads = threads;
    x.grain = 0;  // every region that can split does, even on these small systems
    x.w = lumexa::View1<double>(w.data(), len);
    x.work = lumexa::View2<double>(work.data(), len, cols);
    x.scratch = lumexa::View1<double>(scratch.data(), n);
    x.iwork = lumexa::View1<int32_t>(iwork.data(), 3 * n);
    x.ibuf = lumexa::View1<int32_t>(ibuf.data(), 2 * len);
    x.rbuf = lumexa::View1<double>(rbuf.data(), len);
  }
};

// Dense inverse of C = m[2..n, 2..n] without the removed equations; 0 in their rows and columns.
inline Full dense_inverse(const Full& m, const std::set<int32_t>& removed) {
  std::vector<int32_t> k;
  for (int32_t i = 2; i <= m.n; ++i)
    if (!removed.count(i)) k.push_back(i);
  const std::size_t q = k.size();
  std::vector<long double> a(q * 2 * q, 0.0L);
  auto at = [&](std::size_t r, std::size_t c) -> long double& { return a[r * 2 * q + c]; };
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t j = 0; j < q; ++j) at(i, j) = m(k[i], k[j]);
    at(i, q + i) = 1.0L;
  }
  for (std::size_t c = 0; c < q; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < q; ++r)
      if (std::fabs(at(r, c)) > std::fabs(at(piv, c))) piv = r;
    for (std::size_t j = 0; j < 2 * q; ++j) std::swap(at(c, j), at(piv, j));
    const long double p = at(c, c);
    for (std::size_t j = 0; j < 2 * q; ++j) at(c, j) /= p;
    for (std::size_t r = 0; r < q; ++r) {
      if (r == c) continue;
      const long double f = at(r, c);
      if (f == 0.0L) continue;
      for (std::size_t j = 0; j < 2 * q; ++j) at(r, j) -= f * at(c, j);
    }
  }
  Full inv(m.n);
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < q; ++j) inv(k[i], k[j]) = static_cast<double>(at(i, q + j));
  return inv;
}

inline std::set<int32_t> removed_equations(Absorb& r) {
  std::set<int32_t> s;
  for (int32_t p = 2; p <= r.n; ++p)
    if (r.pivots[static_cast<std::size_t>(p - 1)] == 0.0) s.insert(r.at(p));
  return s;
}


// A forest hanging from a top: equations 2..nd dense, nd+1..nd+top a chain (each meets the three
// before it), then `subtrees` subtrees whose rows take interleaved positions after the top. Every
// fourth subtree is nested (each row meets all earlier rows of its subtree and the same 17 top or
// dense equations), so the pass forms it as a node; the others are small trees of short rows
// (each meets its parent, at times a second earlier row of its subtree, and one or two top or
// dense equations). No row meets another subtree, so elimination fills within a subtree and the
// top alone. `rows[t]` lists subtree t's equations, rising.
struct Forest {
  int32_t n = 0;
  std::vector<std::pair<int32_t, int32_t>> pattern;
  std::vector<std::vector<int32_t>> rows;
};

inline Forest forest_pattern(int32_t nd, int32_t top, int32_t subtrees, unsigned seed) {
  std::mt19937 gen(seed);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen); };
  Forest f;
  const int32_t high = nd + top;  // the last top equation
  for (int32_t i = nd + 1; i <= high; ++i)
    for (int32_t j = std::max(2, i - 3); j < i; ++j) f.pattern.emplace_back(i, j);
  std::vector<int32_t> sizes, owner;
  for (int32_t t = 0; t < subtrees; ++t) {
    sizes.push_back(t % 4 == 0 ? pick(3, 6) : pick(1, 5));
    owner.insert(owner.end(), static_cast<std::size_t>(sizes.back()), t);
  }
  std::shuffle(owner.begin(), owner.end(), gen);
  f.rows.assign(static_cast<std::size_t>(subtrees), {});
  for (std::size_t k = 0; k < owner.size(); ++k)
    f.rows[static_cast<std::size_t>(owner[k])].push_back(high + 1 + static_cast<int32_t>(k));
  f.n = high + static_cast<int32_t>(owner.size());
  for (int32_t t = 0; t < subtrees; ++t) {
    const auto& r = f.rows[static_cast<std::size_t>(t)];
    if (t % 4 == 0) {
      std::vector<int32_t> above(static_cast<std::size_t>(high - 1));
      std::iota(above.begin(), above.end(), 2);
      std::shuffle(above.begin(), above.end(), gen);
      for (std::size_t a = 0; a < r.size(); ++a) {
        for (std::size_t b = 0; b < a; ++b) f.pattern.emplace_back(r[a], r[b]);
        for (std::size_t q = 0; q < 17; ++q) f.pattern.emplace_back(r[a], above[q]);
      }
      continue;
    }
    for (std::size_t a = 0; a < r.size(); ++a) {
      std::set<int32_t> meets;
      if (a > 0) meets.insert(r[static_cast<std::size_t>(pick(0, static_cast<int32_t>(a) - 1))]);
      if (a > 1 && pick(0, 2) == 0) meets.insert(r[static_cast<std::size_t>(pick(0, static_cast<int32_t>(a) - 1))]);
      for (int32_t q = pick(1, 2); q > 0; --q) meets.insert(pick(2, high));
      for (const int32_t j : meets) f.pattern.emplace_back(r[a], j);
    }
  }
  return f;
}

}  // namespace absorb_test

#endif
