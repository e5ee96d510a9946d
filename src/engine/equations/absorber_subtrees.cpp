#include "engine/equations/absorber_subtrees.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "engine/equations/elimination_kernels.h"
#include "engine/model/numerics/thread_team.h"

namespace mme {

bool pair_follows(const Absorption& a, int32_t i, int64_t f, int64_t end_i, double d) {
  const Store& st = *a.store;
  const int32_t k = i - 1;
  if (i < st.ndense + 2) return false;
  if (f + 2 > end_i || st.links.col(f + 2) != k) return false;
  const int32_t ek = a.order.second(k);
  if (ek < 1 || ek > st.n || a.order.first(ek) < 0) return false;
  const int64_t last = a.base + a.key(k) - 1;
  if (st.links.col(last) != k) return false;
  const double av = st.vals(f + 2);
  return a.pivots(k) <= std::fabs(st.vals(last) - av * av / d);
}

namespace {

// Rows this long stay above the cut: the serial path shares their updates among threads.
constexpr int64_t kLongRow = 256;
// Target ranges per thread of the second phase, for balance.
constexpr int32_t kRangesPerThread = 4;

// The schedule, from the reordered region's pattern alone. Vectors by position are indexed by
// the position itself.
struct Plan {
  int32_t cut = 0;
  std::vector<int64_t> len;      // factor row length (0: no equation there)
  std::vector<int64_t> top;      // the free position before the row: its last cell
  std::vector<int64_t> aligned;  // a pair's aligned values of the upper row in `al` (-1: none)
  std::vector<double> al;
  std::vector<int32_t> comp_first, comp_pos;    // each subtree's positions, descending
  std::vector<int32_t> range_lo;                // target rows range_lo[r] .. range_lo[r + 1] - 1
  std::vector<int32_t> range_first, range_pos;  // the positions with cells in each range
  int64_t free_after = 0;
  int64_t work = 0;
};

int64_t row_start(const Absorption& a, int32_t i) { return a.base + a.key(i - 1); }

// The length w6vxilbll gives row i's factor.
int64_t copy_length(const Absorption& a, int32_t i) {
  const int64_t s = row_start(a, i), slot = a.key(i) - a.key(i - 1);
  if (slot <= 1) return 1;
  int64_t len = 1;
  while (len < slot && a.store->links.col(s + len - 1) < i) ++len;
  return len;
}

// Whether the pair of i with k = i - 1 has the shape the plan lays out: row k starts with column
// 1, no supernode follows, and the merge of row k with row i's factor gives row k's own length.
bool pair_as_planned(const Absorption& a, const std::vector<int64_t>& len, int32_t i) {
  const Store& st = *a.store;
  const int32_t k = i - 1;
  const int64_t sk = row_start(a, k), slot_k = a.key(k) - a.key(k - 1);
  if (slot_k <= 1 || st.links.col(sk) != 1) return false;
  if (k > st.ndense + 100) {
    const int64_t below = a.base + a.key(k) - 2;
    if (below >= sk && st.links.col(below) == k - 1) return false;
  }
  const int64_t si = row_start(a, i), li = len[static_cast<std::size_t>(i)];
  int64_t ji = 0, jk = 0, merged = 0;
  for (;;) {
    if (jk >= slot_k) return false;
    const int32_t ci = ji <= li - 2 ? st.links.col(si + ji) : std::numeric_limits<int32_t>::max();
    const int32_t ck = st.links.col(sk + jk);
    int32_t col;
    if (ck == ci) {
      col = ck;
      ++ji;
      ++jk;
    } else if (ck < ci) {
      col = ck;
      ++jk;
    } else {
      col = ci;
      ++ji;
    }
    ++merged;
    if (col >= k) break;
  }
  return merged == len[static_cast<std::size_t>(k)];
}

// The cut: above it no long row and only pairs as planned; its lowest position is no pair's upper.
bool choose_cut(const Absorption& a, Plan& p, std::vector<int32_t>& parent) {
  const Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  const bool pairs = a.supernode_switch != 1;
  p.len.assign(static_cast<std::size_t>(n) + 1, 0);
  parent.assign(static_cast<std::size_t>(n) + 1, 0);
  int32_t cut = nd;
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int32_t e = a.order.second(i);
    if (e < 1 || e > n) continue;
    const int64_t len = copy_length(a, i);
    p.len[static_cast<std::size_t>(i)] = len;
    if (len >= 2 && a.key(i) - a.key(i - 1) > 1) parent[static_cast<std::size_t>(i)] = st.links.col(row_start(a, i) + len - 2);
    if (len >= kLongRow) cut = i;
  }
  // From the top down, so that the pairs below the highest long row are not looked at.
  for (int32_t i = n; pairs && i >= std::max(cut + 1, nd + 2); --i) {
    if (parent[static_cast<std::size_t>(i)] == i - 1 && !pair_as_planned(a, p.len, i)) {
      cut = i;
      break;
    }
  }
  while (pairs && cut + 1 <= n && cut + 1 >= nd + 2 && parent[static_cast<std::size_t>(cut + 1)] == cut) ++cut;
  if (cut >= n - 1) return false;
  p.cut = cut;
  p.aligned.assign(static_cast<std::size_t>(n) + 1, -1);
  int64_t al = 0;
  for (int32_t i = cut + 2; pairs && i <= n; ++i) {
    if (parent[static_cast<std::size_t>(i)] != i - 1) continue;
    p.aligned[static_cast<std::size_t>(i)] = al;
    al += p.len[static_cast<std::size_t>(i - 1)];
  }
  p.al.assign(static_cast<std::size_t>(std::max<int64_t>(al, 1)), 0.0);
  return true;
}

int32_t find_root(std::vector<int32_t>& uf, int32_t x) {
  while (uf[static_cast<std::size_t>(x)] != x) {
    uf[static_cast<std::size_t>(x)] = uf[static_cast<std::size_t>(uf[static_cast<std::size_t>(x)])];
    x = uf[static_cast<std::size_t>(x)];
  }
  return x;
}

// Subtrees: positions above the cut joined by every factor column above the cut.
void group_subtrees(const Absorption& a, Plan& p) {
  const int32_t n = a.store->n, cut = p.cut;
  const int32_t m = n - cut;
  std::vector<int32_t> uf(static_cast<std::size_t>(m));
  for (int32_t x = 0; x < m; ++x) uf[static_cast<std::size_t>(x)] = x;
  for (int32_t i = cut + 1; i <= n; ++i) {
    const int64_t len = p.len[static_cast<std::size_t>(i)], s = row_start(a, i);
    for (int64_t j = 0; j + 2 <= len; ++j) {
      const int32_t c = a.store->links.col(s + j);
      if (c <= cut) continue;
      const int32_t ra = find_root(uf, i - cut - 1), rb = find_root(uf, c - cut - 1);
      if (ra != rb) uf[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
    }
  }
  std::vector<int32_t> id(static_cast<std::size_t>(m), -1), count;
  for (int32_t i = n; i > cut; --i) {
    const int32_t r = find_root(uf, i - cut - 1);
    if (id[static_cast<std::size_t>(r)] < 0) {
      id[static_cast<std::size_t>(r)] = static_cast<int32_t>(count.size());
      count.push_back(0);
    }
    ++count[static_cast<std::size_t>(id[static_cast<std::size_t>(r)])];
  }
  p.comp_first.assign(count.size() + 1, 0);
  for (std::size_t c = 0; c < count.size(); ++c) p.comp_first[c + 1] = p.comp_first[c] + count[c];
  p.comp_pos.assign(static_cast<std::size_t>(m), 0);
  std::vector<int32_t> fill(p.comp_first.begin(), p.comp_first.end() - 1);
  for (int32_t i = n; i > cut; --i) {
    const int32_t c = id[static_cast<std::size_t>(find_root(uf, i - cut - 1))];
    p.comp_pos[static_cast<std::size_t>(fill[static_cast<std::size_t>(c)]++)] = i;
  }
}

// The rows up to the cut in ranges of about equal work, and the positions with cells in each.
void split_targets(const Absorption& a, Plan& p, int32_t threads) {
  const int32_t n = a.store->n, cut = p.cut;
  // A target cell's update walks the source cells up to its column.
  std::vector<int64_t> weight(static_cast<std::size_t>(cut) + 2, 0);
  int64_t total = 0, all = 0;
  for (int32_t i = cut + 1; i <= n; ++i) {
    const int64_t len = p.len[static_cast<std::size_t>(i)], s = row_start(a, i);
    for (int64_t j = 0; j + 2 <= len; ++j) {
      all += j + 1;
      const int32_t c = a.store->links.col(s + j);
      if (c > cut || c < 1) continue;
      weight[static_cast<std::size_t>(c)] += j + 1;
      total += j + 1;
    }
  }
  p.work = all * thread_team::kWalkCost;
  const int32_t ranges = std::max(1, std::min(cut, kRangesPerThread * std::max(1, threads)));
  p.range_lo.assign(1, 1);
  int64_t acc = 0;
  for (int32_t c = 1; c <= cut; ++c) {
    acc += weight[static_cast<std::size_t>(c)];
    const auto r = static_cast<int64_t>(p.range_lo.size());
    if (c < cut && r < ranges && acc * ranges >= r * std::max<int64_t>(total, 1)) p.range_lo.push_back(c + 1);
  }
  p.range_lo.push_back(cut + 1);
  const std::size_t nr = p.range_lo.size() - 1;
  // Two passes over the bottom's columns up to the cut: counts, then the lists in descending order.
  std::vector<int32_t> count(nr + 1, 0);
  auto visit = [&](auto&& take) {
    for (int32_t i = n; i > cut; --i) {
      const int64_t len = p.len[static_cast<std::size_t>(i)], s = row_start(a, i);
      std::size_t r = 0, last = nr;
      for (int64_t j = 0; j + 2 <= len; ++j) {
        const int32_t c = a.store->links.col(s + j);
        if (c > cut) break;
        if (c < 1) continue;
        while (c >= p.range_lo[r + 1]) ++r;
        if (r != last) take(r, i);
        last = r;
      }
    }
  };
  visit([&](std::size_t r, int32_t) { ++count[r + 1]; });
  p.range_first.assign(nr + 1, 0);
  for (std::size_t r = 0; r < nr; ++r) p.range_first[r + 1] = p.range_first[r] + count[r + 1];
  p.range_pos.assign(static_cast<std::size_t>(p.range_first[nr]), 0);
  std::vector<int32_t> fill(p.range_first.begin(), p.range_first.end() - 1);
  visit([&](std::size_t r, int32_t i) { p.range_pos[static_cast<std::size_t>(fill[r]++)] = i; });
}

class Bottom {
 public:
  Bottom(Absorption& a, Plan& p, BottomRun& run) : a_(a), st_(*a.store), p_(p), run_(run) {}

  // One subtree's positions in the serial loop's order; false at a step the plan cannot follow.
  bool subtree(int32_t c) {
    int32_t pending = 0;
    for (int32_t x = p_.comp_first[static_cast<std::size_t>(c)]; x < p_.comp_first[static_cast<std::size_t>(c) + 1];
         ++x) {
      const int32_t i = p_.comp_pos[static_cast<std::size_t>(x)];
      if (pending != 0) {
        if (i == pending) pending = 0;
        continue;
      }
      if (!position(i, pending)) return false;
    }
    return true;
  }

  // The updates of the rows up to the cut in target range r, pivot by pivot in descending order;
  // a target that lacks a column flags the pivot in `missed` (by position above the cut).
  void targets(std::size_t r, std::atomic<uint8_t>* missed) {
    const int32_t lo = p_.range_lo[r], hi = p_.range_lo[r + 1] - 1;
    for (int32_t x = p_.range_first[r]; x < p_.range_first[r + 1]; ++x) {
      const int32_t i = p_.range_pos[static_cast<std::size_t>(x)];
      BottomStep& s = step(i);
      const int64_t f1 = top(i), f0 = f1 - len(i);
      if (s.kind == BottomKind::single) {
        const double q = 1.0 / s.d;
        int64_t misses = 0;
        for (int64_t p = f1; p >= f0 + 2; --p) {
          const int32_t col = st_.links.col(p);
          if (col > hi) break;
          if (col < lo) continue;
          if (col == 1) {
            const double d11 = st_.d(1, 1);
            misses += sparse_cell_update(st_, a_.base, a_.key, p, f1, q);
            s.drop = d11 - st_.d(1, 1);
          } else {
            misses += sparse_cell_update(st_, a_.base, a_.key, p, f1, q);
          }
        }
        if (misses > 0) missed[i - p_.cut - 1].store(1, std::memory_order_relaxed);
      } else if (s.kind == BottomKind::pair_lower) {
        const BottomStep& u = step(i + 1);
        const int64_t w = f0 + 1;
        const double qk = 1.0 / u.pivot_k, qi = 1.0 / u.d;
        const double* al = &p_.al[static_cast<std::size_t>(p_.aligned[static_cast<std::size_t>(i + 1)])];
        int64_t misses = 0;
        for (int64_t x2 = f1; x2 >= w + 1; --x2) {
          const int32_t col = st_.links.col(x2);
          if (col > hi) break;
          if (col < lo) continue;
          if (x2 == f1) st_.d(1, 1) -= s.drop + u.drop;
          else misses += pair_update_target(st_, a_.base, a_.key, x2, f1, al, -w, qk, qi);
        }
        if (misses > 0) missed[i - p_.cut].store(1, std::memory_order_relaxed);
      }
    }
  }

 private:
  BottomStep& step(int32_t i) { return run_.steps[static_cast<std::size_t>(i - p_.cut - 1)]; }
  int64_t top(int32_t i) const { return p_.top[static_cast<std::size_t>(i)]; }
  int64_t len(int32_t i) const { return p_.len[static_cast<std::size_t>(i)]; }

  bool position(int32_t i, int32_t& pending) {
    const int32_t nd = st_.ndense, n = st_.n, cut = p_.cut;
    BottomStep& s = step(i);
    const int32_t e = a_.order.second(i);
    if (e < 1 || e > n) {
      s.kind = BottomKind::absent;
      return true;
    }
    int64_t f = top(i), end_i = 0;
    int32_t fault = 0;
    double d = w6vxilbll(st_.vals, st_.links, st_.count, a_.base, f, nd, n, a_.key, i, end_i, false, fault, a_.unit);
    if (fault != 0 || f != top(i) - len(i)) return false;
    a_.ends(i) = end_i;
    if (st_.links.col(end_i) == 0) {
      s.kind = BottomKind::empty_row;
      return true;
    }
    if (end_i <= f + 1 || a_.order.first(e) < 0) {
      s.kind = BottomKind::unusable;
      return true;
    }
    if (st_.links.col(row_start(a_, i)) > 1) {
      s.kind = BottomKind::no_response;
      return true;
    }
    // The constraint test reads the diagonals of rows the top has not yet updated.
    if (a_.lagrangian_test && std::fabs(d) < a_.t && end_i - f > 2) return false;
    s.d = d;
    if (!(std::fabs(d) > a_.t && std::fabs(d) > a_.pivots(i))) {
      s.kind = BottomKind::singular;
      return true;
    }
    if (a_.supernode_switch != 1 && pair_follows(a_, i, f, end_i, d)) {
      pending = i - 1;
      return pair(i, f, end_i);
    }
    s.kind = BottomKind::single;
    const double q = 1.0 / d;
    int64_t misses = 0;
    for (int64_t p = end_i; p >= f + 2; --p)
      if (st_.links.col(p) > cut) misses += sparse_cell_update(st_, a_.base, a_.key, p, end_i, q);
    s.missed = misses > 0;
    return true;
  }

  // w6vxilall's accepted path with the targets up to the cut left for later.
  bool pair(int32_t i, int64_t f, int64_t end_i) {
    const int32_t k = i - 1;
    const int64_t al_at = p_.aligned[static_cast<std::size_t>(i)];
    const int64_t below = a_.base + a_.key(k) - 2;
    if (al_at < 0 || k <= p_.cut || top(k) != f ||
        (k > st_.ndense + 100 && below >= a_.base + a_.key(k - 1) && st_.links.col(below) == k - 1))
      return false;
    const int64_t sk = row_start(a_, k);
    if (st_.links.col(sk) != 1 || sk + st_.n + k > f) return false;
    const double qi = 1.0 / st_.vals(f + 1);
    const double m = st_.links.col(f + 2) == k && f + 2 <= end_i ? -st_.vals(f + 2) * qi : 0.0;
    const int64_t w_planned = f - len(k) + 1;
    const int64_t w = merge_pair_row(st_.vals, st_.links, end_i, sk, f, f, k, m, w_planned);
    if (w != w_planned) return false;
    const double dk = st_.vals(w);
    // A rejected lower pivot gives it an empty factor row: not the planned layout.
    if (!(std::fabs(dk) >= a_.pivots(k))) return false;
    a_.ends(k) = f;
    const double qk = 1.0 / dk;
    const int64_t len_k = f - w + 1, len_i = end_i - f;
    double* al = &p_.al[static_cast<std::size_t>(al_at)];
    if (len_i == len_k + 1) {
      for (int64_t x = w; x <= f; ++x) al[x - w] = st_.vals(x + len_i);
    } else {
      int64_t p = end_i;
      for (int64_t x = f; x >= w; --x) {
        const int32_t col = st_.links.col(x);
        while (p >= f + 2 && st_.links.col(p) < col) --p;
        al[x - w] = p >= f + 2 && st_.links.col(p) == col ? st_.vals(p) : 0.0;
      }
    }
    const double vk1 = st_.vals(f), vi1 = st_.vals(end_i);
    BottomStep& u = step(i);
    BottomStep& l = step(k);
    u.kind = BottomKind::pair_upper;
    u.pivot_k = dk;
    u.drop = qi * vi1 * vi1;
    l.kind = BottomKind::pair_lower;
    l.drop = qk * vk1 * vk1;
    int64_t misses = 0;
    for (int64_t x = f - 1; x >= w + 1; --x)
      if (st_.links.col(x) > p_.cut) misses += pair_update_target(st_, a_.base, a_.key, x, f, al, -w, qk, qi);
    u.missed = misses > 0;
    return true;
  }

  Absorption& a_;
  Store& st_;
  Plan& p_;
  BottomRun& run_;
};

}  // namespace

namespace {

// Everything the schedule allocates, taken before any value changes: short of memory, the serial
// loop does the work.
struct Prepared {
  Plan p;
  std::vector<double> saved;  // the bottom's region values, to put back when a step leaves the plan
  std::vector<std::atomic<uint8_t>> missed;
  int32_t pieces = 0;
};

bool prepare(Absorption& a, Prepared& w) {
  Store& st = *a.store;
  const int32_t n = st.n;
  Plan& p = w.p;
  std::vector<int32_t> parent;
  if (!choose_cut(a, p, parent)) return false;
  const int32_t cut = p.cut;
  // The rows' places, as the serial loop lays them from the free position down.
  p.top.assign(static_cast<std::size_t>(n) + 1, 0);
  int64_t f = a.free_pos;
  for (int32_t i = n; i > cut; --i) {
    if (p.len[static_cast<std::size_t>(i)] == 0) continue;
    p.top[static_cast<std::size_t>(i)] = f;
    f -= p.len[static_cast<std::size_t>(i)];
  }
  p.free_after = f;
  // The factor rows must stay clear of the region (and of a pair's reach past it).
  const int64_t region_end = a.base + a.key(n);
  if (f <= region_end + 2 * static_cast<int64_t>(n) + 2) return false;
  split_targets(a, p, a.threads);
  const int32_t pieces = thread_team::for_work(a.threads, p.work, a.grain);
  if (pieces < 2) return false;
  group_subtrees(a, p);
  w.pieces = pieces;
  const int64_t lo = a.base + a.key(cut), hi = region_end - 1;
  w.saved.assign(static_cast<std::size_t>(std::max<int64_t>(hi - lo + 1, 0)), 0.0);
  if (hi >= lo) std::copy(&st.vals(lo), &st.vals(hi) + 1, w.saved.begin());
  w.missed = std::vector<std::atomic<uint8_t>>(static_cast<std::size_t>(n - cut));
  return true;
}

}  // namespace

bool absorb_bottom(Absorption& a, int64_t cap, BottomRun& run) {
  Store& st = *a.store;
  const int32_t n = st.n;
  if (a.threads < 2 || n <= st.ndense + 1 || st.count >= cap) return false;
  Prepared w;
  try {
    if (!prepare(a, w)) return false;
    run.steps.assign(static_cast<std::size_t>(n - w.p.cut), BottomStep{});
  } catch (const std::bad_alloc&) {
    run.steps.clear();
    return false;
  }
  Plan& p = w.p;
  const int32_t cut = p.cut, pieces = w.pieces;
  const int64_t lo = a.base + a.key(cut), hi = a.base + a.key(n) - 1;
  run.cut = cut;
  Bottom b(a, p, run);
  std::atomic<bool> off_plan{false};
  const auto comps = static_cast<int64_t>(p.comp_first.size()) - 1;
  const int32_t members = thread_team::team(a.threads, pieces);
  // The calling thread (R's) looks for an interrupt between its pieces; every thread skips what is
  // left once it has seen one.
  lumexa::InterruptPoller& watch = a.ctx->interrupt;
#pragma omp parallel for schedule(dynamic, 16) num_threads(members)
  for (int64_t c = 0; c < comps; ++c) {
    if (off_plan.load(std::memory_order_relaxed) || watch.stopped()) continue;
    if (omp_get_thread_num() == 0 && watch.poll_now()) continue;
    if (!b.subtree(static_cast<int32_t>(c))) off_plan.store(true, std::memory_order_relaxed);
  }
  // Looked at once more, should the calling thread have had no piece.
  if (watch.poll_now()) return false;
  if (off_plan.load()) {
    if (hi >= lo) std::copy(w.saved.begin(), w.saved.end(), &st.vals(lo));
    run.steps.clear();
    return false;
  }

  const auto ranges = static_cast<int64_t>(p.range_lo.size()) - 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(members)
  for (int64_t r = 0; r < ranges; ++r) {
    if (watch.stopped() || (omp_get_thread_num() == 0 && watch.poll_now())) continue;
    b.targets(static_cast<std::size_t>(r), w.missed.data());
  }
  if (watch.poll_now()) return false;
  for (int32_t x = 0; x < n - cut; ++x)
    if (w.missed[static_cast<std::size_t>(x)].load(std::memory_order_relaxed) != 0)
      run.steps[static_cast<std::size_t>(x)].missed = true;
  a.free_pos = p.free_after;
  return true;
}

}  // namespace mme
