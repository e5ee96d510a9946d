#include "engine/equations/ordering_graph.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "engine/model/core_messages.h"
#include "engine/model/diagnostic_output.h"

namespace mme {

OrderingGraph::OrderingGraph(OrderingWork& w, OrderPairs order, int32_t nd, int32_t n)
    : w_(w), order_(order), nd_(nd), n_(n) {}

void OrderingGraph::init_pairs(lumexa::View1<const int32_t> term_sizes) {
  for (int32_t e = 1; e <= n_; ++e) {
    w_.iw.set(e, 0, e - nd_);
    w_.flags.set(e, 0, 0);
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
  for (int64_t c = 1; c <= cells; ++c) {
    const int32_t j = store_links.col(c), nx = store_links.next(c);
    w_.pool.set(c, j, nx);
    if (nx == 0 && j > nd_ && j <= n_) {
      set_scratch(j, static_cast<int32_t>(c));
      if (store_vals(c) == 0.0) set_flag2(j, 3);
    }
  }
  w_.pool.set(cells + 1, 0, 0);
  top_ = cells + 1;
  free_head_ = cells + 1;
  for (int32_t e = n_; e > nd_; --e) {
    int64_t c = head(e);
    if (next(c) < 0) {
      set_count(e, 1);
      continue;
    }
    int32_t ce = count(e);
    for (;;) {
      const int32_t j = col(c);
      if (j > nd_ && j < e) {
        const int64_t d = scratch(j);
        // A column whose own row was never started has no diagonal to hang the upper cell on.
        if (d >= 1 && d <= top_ && col(d) == j) {
          if (top_ + 1 > w_.capacity) return false;
          const int64_t nc = ++top_;
          w_.pool.set(nc, e, next(d));
          w_.pool.set_next(d, static_cast<int32_t>(nc));
          set_count(j, count(j) + 1);
        }
      } else if (j >= 1 && j <= nd_) {
        set_count(j, count(j) + 1);
      }
      ++ce;
      const int32_t nx = next(c);
      if (nx < 1 || col(nx) > e) break;
      c = nx;
    }
    set_count(e, ce);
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

int64_t OrderingGraph::take_cell() {
  const int64_t c = free_head_;
  if (next(c) != 0) {
    free_head_ = next(c);
    return c;
  }
  return ++top_;
}

void OrderingGraph::free_cell(int64_t c) {
  w_.pool.set_next(c, static_cast<int32_t>(free_head_));
  free_head_ = c;
}

int32_t OrderingGraph::eliminate(int32_t inn, int32_t target, int32_t wt, int32_t mid) {
  if (inn != target) swap_positions(inn, target);
  const int32_t e = at(target);
  if (count(e) < 2) return 0;
  set_count(e, count(e) - wt);
  const lumexa::IntView1 list = w_.buckets;
  const int64_t list_max = list.size();
  int32_t k = 0, sparse = 0, dense = 0, prev = 0;
  int64_t c = head(e), last_cell = c;
  for (;;) {
    const int32_t x = col(c);
    if (x >= 1 && x <= n_ && x != e) {
      const int32_t p = x <= nd_ ? x : pos(x);
      const bool active = x <= nd_ || (p >= nebot && p <= mid);
      if (active) {
        if (x <= prev || k >= list_max) {
          w6verror("Equation ordering aborted! Please report. VEAB ", 2);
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
    last_cell = c;
    const int32_t nx = next(c);
    if (nx < 1) break;
    c = nx;
  }
  // The whole row goes to the front of the free list.
  w_.pool.set_next(last_cell, static_cast<int32_t>(free_head_));
  free_head_ = head(e);

  for (int32_t i = 1; i <= k; ++i) {
    const int32_t x = list.get(i);
    if (x > nd_ && count(x) < k + 10) set_flag2(x, 0);
  }
  if (sparse <= 1) return 0;
  for (int32_t i = 1; i <= k; ++i) {
    const int32_t x = list.get(i);
    if (x <= nd_) continue;
    if (k + top_ >= w_.capacity) return 1;
    // A row that is already very long does not take the fill: it keeps the work bounded.
    if (dense >= 2 || count(x) < 10 * k + 1000) merge(x, k);
  }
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
  const lumexa::IntView1 list = w_.buckets;
  int64_t cur = head(x), prev = 0;
  int32_t cnt = count(x);
  for (int32_t i = 1; i <= k; ++i) {
    const int32_t l = list.get(i);
    const int32_t wl = weight(l);
    for (;;) {
      const int32_t m = col(cur);
      if (m < l) {
        const int32_t nx = next(cur);
        if (m > nd_ && m <= n_ && flag1(m) == -1) {
          // Lazy reclaim of an eliminated column.
          if (nx >= 1) {
            w_.pool.set(cur, col(nx), next(nx));
            free_cell(nx);
            continue;
          }
          w_.pool.set_col(cur, l);
          cnt += wl;
          break;
        }
        if (nx >= 1) {
          prev = cur;
          cur = nx;
          continue;
        }
        const int64_t nc = take_cell();
        w_.pool.set(nc, l, 0);
        w_.pool.set_next(cur, static_cast<int32_t>(nc));
        prev = cur;
        cur = nc;
        cnt += wl;
        break;
      }
      if (m == l) break;
      const int64_t nc = take_cell();
      if (prev == 0) {
        // The head stays the row's anchor: it takes l and the new cell takes its column.
        w_.pool.set(nc, m, next(cur));
        w_.pool.set(cur, l, static_cast<int32_t>(nc));
        prev = cur;
        cur = nc;
      } else {
        w_.pool.set(nc, l, static_cast<int32_t>(cur));
        w_.pool.set_next(prev, static_cast<int32_t>(nc));
        prev = nc;
      }
      cnt += wl;
      break;
    }
  }
  set_count(x, cnt);
}

void OrderingGraph::to_bottom(int32_t in, int32_t member_flag) {
  const int32_t e = at(in);
  const int32_t g = std::max(gsize(e), 0) + 1;
  if (in != nebot) swap_positions(in, nebot);
  ++nebot;
  if (count(e) > 1) {
    for (int32_t p = nebot; p <= nemid; ++p) {
      const int32_t x = at(p);
      int64_t c = head(x), prev = 0;
      if (next(c) < 0) continue;
      for (;;) {
        const int32_t m = col(c);
        if (m >= e) {
          if (m == e) {
            set_count(x, count(x) - g);
            const int32_t nx = next(c);
            if (prev == 0) {
              if (nx >= 1) {
                w_.pool.set(c, col(nx), next(nx));
                free_cell(nx);
              }
            } else {
              w_.pool.set_next(prev, nx);
              free_cell(c);
            }
          }
          break;
        }
        const int32_t nx = next(c);
        if (nx < 1) break;
        prev = c;
        c = nx;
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
