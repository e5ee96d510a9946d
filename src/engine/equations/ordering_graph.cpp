#include "engine/equations/ordering_graph.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ostream>

#include <omp.h>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"

namespace mme {

namespace {

// Work units of the ordering's steps, for thread_team::for_work, measured on randmate 100 000
// (bench/README.md): a cell of a merge, a sequential pass through the row and the list, takes
// about as long as a cell walked (~2 ns); a row's halving search in a move to the bottom as long
// as 100-150 of them (210-320 ns a row: the rows lie apart in memory, so its loads miss the cache).
constexpr int64_t kMergeCellCost = thread_team::kWalkCost;
constexpr int64_t kRowSearchCost = 128 * thread_team::kWalkCost;

}  // namespace

OrderingGraph::OrderingGraph(OrderingWork& w, OrderPairs order, int32_t nd, int32_t n)
    : w_(w), order_(order), nd_(nd), n_(n), dead_(static_cast<std::size_t>(std::max(n, 0)) + 1, 0) {}

void OrderingGraph::init_pairs(lumexa::View1<const int32_t> term_sizes) {
  for (int32_t e = 1; e <= n_; ++e) {
    w_.iw.set(e, 0, e - nd_);
    w_.flags.set(e, 0, 0);
    dead_[static_cast<std::size_t>(e)] = 0;
    w_.isz.set(e, 0, 0);
  }
  int32_t e = 2;
  for (int64_t t = 1; t <= term_sizes.size(); ++t) {
    const int32_t size = term_sizes(t);
    for (int32_t k = 0; k < size && e <= n_; ++k, ++e) w_.isz.set(e, size, 0);
  }
}

bool OrderingGraph::build(CellLinks store_links, lumexa::View1<const double> store_vals, int64_t cells) {
  if (cells < 0 || cells + 1 > w_.capacity) return false;
  CellLinks& pool = w_.pool;
  for (int64_t c = 1; c <= cells; ++c) {
    const int32_t j = store_links.col(c), nx = store_links.next(c);
    pool.set(c, j, nx);
    if (nx == 0 && j > nd_ && j <= n_) {
      set_scratch(j, static_cast<int32_t>(c));
      if (store_vals(c) == 0.0) set_flag2(j, 3);
    }
  }
  pool.set(cells + 1, 0, 0);
  top_ = cells + 1;
  free_cells_ = 0;
  for (int32_t e = n_; e > nd_; --e) {
    int64_t c = head(e);
    if (pool.next(c) < 0) {
      set_count(e, 1);
      continue;
    }
    int32_t ce = count(e);
    for (;;) {
      const int32_t j = pool.col(c);
      if (j > nd_ && j < e) {
        const int64_t d = scratch(j);
        // A column whose own row was never started has no diagonal to hang the upper cell on.
        if (d >= 1 && d <= top_ && pool.col(d) == j) {
          if (top_ + 1 > w_.capacity) return false;
          const int64_t nc = ++top_;
          pool.set(nc, e, pool.next(d));
          pool.set_next(d, static_cast<int32_t>(nc));
          set_count(j, count(j) + 1);
        }
      } else if (j >= 1 && j <= nd_) {
        set_count(j, count(j) + 1);
      }
      ++ce;
      const int32_t nx = pool.next(c);
      if (nx < 1 || pool.col(nx) > e) break;
      c = nx;
    }
    set_count(e, ce);
  }
  // The linked rows become arrays; a chain longer than the pool is not a row.
  rows_.assign(static_cast<std::size_t>(std::max(n_ - nd_, 0)), {});
  unstarted_.assign(rows_.size(), 0);
  for (int32_t e = nd_ + 1; e <= n_; ++e) {
    std::vector<int32_t>& r = row_of(e);
    int64_t c = head(e);
    r.push_back(pool.col(c));
    if (pool.next(c) < 0) {
      unstarted_[static_cast<std::size_t>(e - nd_ - 1)] = 1;
      continue;
    }
    for (int64_t steps = 0; pool.next(c) >= 1; ++steps) {
      if (steps > top_) return false;
      c = pool.next(c);
      r.push_back(pool.col(c));
    }
  }
  return true;
}

void OrderingGraph::swap_positions(int32_t p, int32_t q) const {
  if (p == q) return;
  const int32_t a = at(p), b = at(q);
  order_.set_second(p, b);
  order_.set_second(q, a);
  if (a >= 1 && a <= n_) order_.set_first(a, q);
  if (b >= 1 && b <= n_) order_.set_first(b, p);
}

int32_t OrderingGraph::eliminate(int32_t inn, int32_t target, int32_t wt, int32_t mid) {
  if (inn != target) swap_positions(inn, target);
  const int32_t e = at(target);
  if (count(e) < 2) return 0;
  set_count(e, count(e) - wt);
  const lumexa::IntView1 list = w_.buckets;
  const int64_t list_max = list.size();
  int32_t k = 0, sparse = 0, dense = 0, prev = 0;
  std::vector<int32_t>& re = row_of(e);
  for (const int32_t x : re) {
    if (x >= 1 && x <= n_ && x != e) {
      const int32_t p = x <= nd_ ? x : pos(x);
      const bool active = x <= nd_ || (p >= nebot && p <= mid);
      if (active) {
        if (x <= prev || k >= list_max) {
          w6verror(*w_.err, "Equation ordering aborted! Please report. VEAB ", 2);
          return 1;
        }
        if (x > nd_) {
          set_count(x, count(x) - wt);
          ++sparse;
        } else {
          ++dense;
        }
        list.set(++k, x);
        prev = x;
      }
    }
  }
  // The whole row goes to the free list.
  free_cells(static_cast<int64_t>(re.size()));
  std::vector<int32_t>().swap(re);

  for (int32_t i = 1; i <= k; ++i) {
    const int32_t x = list.get(i);
    if (x > nd_ && count(x) < k + 10) set_flag2(x, 0);
  }
  if (sparse <= 1) return 0;
  // Rows checked against the pool in list order; a row that does not take the fill stands as -x.
  targets_.clear();
  int64_t cells = 0;
  for (int32_t i = 1; i <= k; ++i) {
    const int32_t x = list.get(i);
    if (x <= nd_) continue;
    // A row that is already very long does not take the fill: it keeps the work bounded.
    const bool takes = dense >= 2 || count(x) < 10 * k + 1000;
    targets_.push_back(takes ? x : -x);
    if (takes) cells += static_cast<int64_t>(row_of(x).size());
  }
  if (!merge_targets(k, cells)) return 1;
  if (k < 2) {
    stack_count = 0;
    return 0;
  }
  int32_t stacked_weight = 0;
  for (int32_t i = k; i >= 2; --i) {
    const int32_t x = list.get(i);
    if (x <= nd_) break;
    if (count(x) > count(e)) {
      set_flag2(x, 0);
    } else if (stack_count < kAbsorbableStackMax) {
      stack[static_cast<std::size_t>(stack_count++)] = x;
      stacked_weight += weight(x);
    }
  }
  if (stacked_weight > 0)
    for (int32_t i = 1; i <= k; ++i) {
      const int32_t x = list.get(i);
      set_count(x, count(x) - stacked_weight);
    }
  return 0;
}

void OrderingGraph::merge(int32_t x, int32_t k) {
  take_list(k);
  merge_list(x);
}

// The list and its weights, read once per elimination instead of once per receiving row.
void OrderingGraph::take_list(int32_t k) {
  list_.resize(static_cast<std::size_t>(std::max(k, 0)));
  list_weights_.resize(list_.size());
  if (k > 0) w_.buckets.read(1, list_.data(), k);
  for (std::size_t q = 0; q < list_.size(); ++q) list_weights_[q] = weight(list_[q]);
}

void OrderingGraph::merge_list(int32_t x) {
  settle();
  account(x, merge_row(x, merged_));
}

// The merges touch only their own rows; the pool's cells are counted afterwards, row by row in
// list order, so the pool top and the capacity checks are those of merging one row after another.
bool OrderingGraph::merge_targets(int32_t k, int64_t cells) {
  int64_t merging = 0;
  for (const int32_t x : targets_) merging += x > 0;
  if (merging > 0) take_list(k);
  settle();
  const int64_t pieces = std::min<int64_t>(thread_team::for_work(w_.threads, cells * kMergeCellCost, w_.grain), merging);
  // One elimination late in a large ordering merges into thousands of long rows: the calling
  // thread looks for an interrupt between rows, the other threads skip theirs once it has.
  if (pieces < 2) {
    for (const int32_t x : targets_) {
      if (k + top_ >= w_.capacity) return false;
      if (x <= 0) continue;
      if (interrupted(static_cast<int64_t>(row_of(x).size()) + k)) return false;
      account(x, merge_row(x, merged_));
    }
    return true;
  }
  const int32_t members = thread_team::team(w_.threads, pieces);
  if (thread_merged_.size() < static_cast<std::size_t>(members)) thread_merged_.resize(static_cast<std::size_t>(members));
  tallies_.assign(targets_.size(), MergeTally{});
  const auto size = static_cast<std::ptrdiff_t>(targets_.size());
  std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(members)
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    const int32_t x = targets_[static_cast<std::size_t>(i)];
    if (x <= 0 || lumexa::stopped(w_.interrupt)) continue;
    if (omp_get_thread_num() == 0 && interrupted(static_cast<int64_t>(row_of(x).size()) + k)) continue;
    try {
      tallies_[static_cast<std::size_t>(i)] = merge_row(x, thread_merged_[static_cast<std::size_t>(omp_get_thread_num())]);
    } catch (...) {
#pragma omp critical(ordering_merge_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (lumexa::stopped(w_.interrupt)) return false;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (k + top_ >= w_.capacity) return false;
    if (targets_[i] > 0) account(targets_[i], tallies_[i]);
  }
  return true;
}

// A freed cell goes back to the free list, which a taken cell empties before the pool's top
// rises; so a row's merge raises the top by as much as its takes ran ahead of its frees and of
// the free list it found.
void OrderingGraph::account(int32_t x, const MergeTally& t) {
  const int64_t rise = std::max<int64_t>(0, t.peak - free_cells_);
  top_ += rise;
  free_cells_ += t.frees - t.takes + rise;
  if (rows_[static_cast<std::size_t>(x - nd_ - 1)].size() > 1) unstarted_[static_cast<std::size_t>(x - nd_ - 1)] = 0;
  set_count(x, t.count);
}

// The row is read once in order: `cur` is the column the linked walk would stand on, the columns
// before it are settled in `out`; columns of eliminated equations passed on the way give up
// their cells, and the part of the row beyond the last merged column stays as it is, moved only
// when the settled part changed length. Touches row x alone (the caller has settled the rows).
MergeTally OrderingGraph::merge_row(int32_t x, std::vector<int32_t>& out) {
  MergeTally t;
  t.count = count(x);
  std::vector<int32_t>& r = rows_[static_cast<std::size_t>(x - nd_ - 1)];
  const std::size_t size = r.size();
  if (size == 0) return t;
  int64_t run = 0;  // taken less freed so far
  const auto freed = [&] {
    ++t.frees;
    --run;
  };
  const auto taken = [&] {
    ++t.takes;
    if (++run > t.peak) t.peak = run;
  };
  out.clear();
  const int32_t* row = r.data();
  const char* dead = dead_.data();
  int32_t cur = row[0];
  std::size_t i = 1;  // next unread element
  int32_t cnt = t.count;
  for (std::size_t q = 0; q < list_.size(); ++q) {
    const int32_t l = list_[q];
    const int32_t wl = list_weights_[q];
    for (;;) {
      const int32_t m = cur;
      if (m < l) {
        if (m > nd_ && m <= n_ && dead[m]) {
          if (i < size) {
            cur = row[i++];
            freed();
            continue;
          }
          cur = l;
          cnt += wl;
          break;
        }
        out.push_back(m);
        if (i < size) {
          cur = row[i++];
          continue;
        }
        taken();
        cur = l;
        cnt += wl;
        break;
      }
      if (m == l) break;
      taken();
      out.push_back(l);
      cnt += wl;
      break;
    }
  }
  const std::size_t head = out.size(), tail = size - i, total = head + 1 + tail;
  if (total <= r.capacity()) {
    if (head + 1 != i) {
      if (total > size) r.resize(total);
      std::memmove(r.data() + head + 1, r.data() + i, tail * sizeof(int32_t));
      r.resize(total);
    }
    std::copy(out.begin(), out.end(), r.begin());
    r[head] = cur;
  } else {
    // Rows grow to twice what they need when they must, so a row taking fill step by step is
    // not copied to a new block at every merge.
    std::vector<int32_t> grown;
    grown.reserve(2 * total);
    grown.assign(out.begin(), out.end());
    grown.push_back(cur);
    grown.insert(grown.end(), r.begin() + static_cast<std::ptrdiff_t>(i), r.end());
    r.swap(grown);
  }
  t.count = cnt;
  return t;
}

void OrderingGraph::to_bottom(int32_t in, int32_t member_flag) {
  const int32_t e = at(in);
  const int32_t g = std::max(gsize(e), 0) + 1;
  if (in != nebot) swap_positions(in, nebot);
  ++nebot;
  if (count(e) > 1) {
    // Rows are sorted: a halving search finds e where the walk would stop. The cells are freed
    // and the counts lowered now; taking e out of the rows waits for the next reader of a row
    // (`settle`), so that a run of moves rewrites each long row once instead of once per move.
    // Where e stands in the row at p: 0 absent (or the row never started), 1 inside, 2 first.
    // Settling other rows' removals changes none of these, so on threads the rows are searched
    // first and the moves applied after, in position order.
    const auto place = [&](int32_t p) -> char {
      const int32_t x = at(p);
      if (unstarted_[static_cast<std::size_t>(x - nd_ - 1)]) return 0;
      const std::vector<int32_t>& r = rows_[static_cast<std::size_t>(x - nd_ - 1)];
      const auto it = std::lower_bound(r.begin(), r.end(), e);
      if (it == r.end() || *it != e) return 0;
      return it == r.begin() ? 2 : 1;
    };
    const int32_t lo = nebot, rows = nemid - nebot + 1;
    const int64_t walked = static_cast<int64_t>(std::max(rows, 0)) * kRowSearchCost;
    const int32_t pieces = thread_team::for_work(w_.threads, walked, w_.grain);
    const bool searched = pieces >= 2 && rows >= 2 * pieces;
    if (searched) {
      places_.assign(static_cast<std::size_t>(rows), 0);
#pragma omp parallel for schedule(static) num_threads(thread_team::team(w_.threads, pieces))
      for (int32_t q = 0; q < rows; ++q) places_[static_cast<std::size_t>(q)] = place(lo + q);
    }
    for (int32_t p = nebot; p <= nemid; ++p) {
      const char where = searched ? places_[static_cast<std::size_t>(p - lo)] : place(p);
      if (where == 0) continue;
      const int32_t x = at(p);
      std::vector<int32_t>& r = rows_[static_cast<std::size_t>(x - nd_ - 1)];
      set_count(x, count(x) - g);
      if (where == 1) {
        removals_.emplace_back(x, e);
        free_cells(1);
      } else {
        // The first element leaves only when another takes its place.
        settle();
        if (r.size() > 1) {
          r.erase(r.begin());
          free_cells(1);
        }
      }
    }
  }
  if (gsize(e) >= 1) {
    int32_t m = std::abs(link(e));
    while (m != e && m >= 1 && m <= n_ && gsize(e) > 0) {
      const int32_t following = std::abs(link(m));
      const int32_t pm = pos(m);
      if (pm > nemid && pm <= netop) {
        swap_positions(nemid + 1, pm);
        swap_positions(nebot, nemid + 1);
        ++nemid;
        ++nebot;
        --pending;
        if (member_flag != 0) set_flag2(m, member_flag);
      }
      set_group(e, link(e), gsize(e) - 1);
      set_group(m, m, 0);
      m = following;
    }
    set_group(e, e, 0);
  }
}

void OrderingGraph::release_tail(int32_t x) {
  std::vector<int32_t>& r = row_of(x);
  if (r.empty()) return;
  free_cells(static_cast<int64_t>(r.size()) - 1);
  r.resize(1);
  unstarted_[static_cast<std::size_t>(x - nd_ - 1)] = 0;
}

void OrderingGraph::drop_members(int32_t e) {
  std::vector<int32_t>& r = row_of(e);
  if (r.size() < 2) return;
  const auto member = [&](int32_t m) { return m > nd_ && m <= n_ && gsize(m) < 0; };
  const auto kept_end = std::remove_if(r.begin() + 1, r.end(), member);
  free_cells(r.end() - kept_end);
  r.erase(kept_end, r.end());
}

bool OrderingGraph::to_top(int32_t e) {
  const int32_t l = pos(e);
  if (l > netop || l < nebot) return false;
  set_flag1(e, -1);
  if (l > nemid) {
    if (l < netop) swap_positions(l, netop);
    --netop;
    return true;
  }
  if (l < nemid) {
    if (nemid >= netop) {
      swap_positions(l, nemid);
    } else {
      const int32_t a = at(netop), b = at(nemid);
      order_.set(netop, order_.first(netop), e);
      order_.set_first(e, netop);
      order_.set_second(nemid, a);
      order_.set_first(a, nemid);
      order_.set_second(l, b);
      order_.set_first(b, l);
    }
  } else if (nemid < netop) {
    swap_positions(l, netop);
  }
  --nemid;
  --netop;
  return true;
}

void OrderingGraph::members_to_top(int32_t e) {
  int32_t m = std::abs(link(e));
  int32_t guard = n_;
  while (m != e && m >= 1 && m <= n_ && guard-- > 0) {
    const int32_t following = std::abs(link(m));
    if (pos(m) <= netop) {
      to_top(m);
      --pending;
    } else if (diagnostic) {
      lumexa::diagnostic_output() << "SHORT GROUP err DONE " << m << ' ' << pos(m) << ' ' << netop << '\n';
    }
    set_group(m, m, 0);
    m = following;
  }
  set_group(e, e, 0);
}

void OrderingGraph::place_stack() {
  while (stack_count > 0) {
    const int32_t e = stack[static_cast<std::size_t>(--stack_count)];
    if (gsize(e) >= 1) members_to_top(e);
    // An equation eliminated or moved to the bottom since it was stacked is left where it is.
    if (!to_top(e) && diagnostic)
      lumexa::diagnostic_output() << "SHORT err DONE " << e << ' ' << pos(e) << ' ' << netop << '\n';
  }
}

// Takes the columns moved to the bottom out of the rows that held them. A row's removals are
// applied together in one pass; none of them is its first element (see `to_bottom`).
void OrderingGraph::settle() const {
  if (removals_.empty()) return;
  std::stable_sort(removals_.begin(), removals_.end(),
                   [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) {
                     return a.first < b.first;
                   });
  std::vector<int32_t>& gone = gone_;
  for (std::size_t i = 0; i < removals_.size();) {
    const int32_t x = removals_[i].first;
    gone.clear();
    for (; i < removals_.size() && removals_[i].first == x; ++i) gone.push_back(removals_[i].second);
    std::sort(gone.begin(), gone.end());
    std::vector<int32_t>& r = rows_[static_cast<std::size_t>(x - nd_ - 1)];
    const auto first = std::lower_bound(r.begin(), r.end(), gone.front());
    std::size_t w = static_cast<std::size_t>(first - r.begin()), k = 0;
    for (std::size_t j = w; j < r.size(); ++j) {
      const int32_t v = r[j];
      while (k < gone.size() && gone[k] < v) ++k;
      if (k < gone.size() && gone[k] == v) {
        ++k;
        continue;
      }
      r[w++] = v;
    }
    r.resize(w);
  }
  removals_.clear();
}

int32_t OrderingGraph::check() const {
  for (int32_t e = 1; e <= n_; ++e) w_.iw.set_second(e, 0);
  int32_t twice = 0;
  for (int32_t p = 1; p <= n_; ++p) {
    const int32_t e = at(p);
    if (e < 1 || e > n_ || w_.iw.second(e) > 0) {
      ++twice;
      continue;
    }
    w_.iw.set_second(e, p);
  }
  return twice;
}

}  // namespace mme
