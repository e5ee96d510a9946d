// The elimination graph of the equation ordering and the steps the ordering takes on it.
//
// The graph is a symmetric copy of the store's sparsity pattern. It is first linked in a cell pool
// of (column, next) pairs (cells 1..C copy the store's link array, new cells go above the pool's
// top), then each row is held as a contiguous array: a merge into a long row is a sequential
// pass instead of a walk of scattered cells. The pool stays the measure of the graph's size: the
// graph counts the cells the linked rows would hold (`top`, a free list reused first), so the
// capacity checks and the decisions made on the pool's fill stay as they were.
// Each sparse row holds, ascending, column 1, its dense columns and lower neighbours, its
// diagonal, then its upper neighbours; columns of eliminated equations may linger until a merge
// passes them. A row's first element stands for the store's head cell: it is removed only with
// the whole row.
//
// Positions of the order array during the ordering:
//   1 .. nd                   dense block, untouched
//   nd + 1 .. nebot - 1       bottom set (eliminated last)
//   nebot .. nemid            active candidates
//   nemid + 1 .. netop        middle set (held back: group members, displaced equations)
//   netop + 1 .. last         eliminated, the first at the highest position
//   above last                rows never started
// Per equation: iw = (weighted count, diagonal cell while building / scratch afterwards),
// isz = (group link, group size: members for a leader, -leader for a member), flags =
// (-1 once eliminated, second flag: -1 moved to the bottom as dense, 1 delayed, 3 zero diagonal).
#ifndef LUMEXA_ENGINE_EQUATIONS_ORDERING_GRAPH_H
#define LUMEXA_ENGINE_EQUATIONS_ORDERING_GRAPH_H

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/interrupt_poller.h"

namespace mme {

constexpr int32_t kAbsorbableStackMax = 500;

// The ordering's working storage, all handed in by the caller (the fit's workspace).
struct OrderingWork {
  CellLinks pool;         // the cell pool, `capacity` cells
  int64_t capacity = 0;
  PairArray iw;           // n pairs
  PairArray isz;          // n pairs
  PairArray flags;        // n pairs
  lumexa::IntView1 buckets;  // at least max(n, 500) integers
  error_handler_type::error_handler* err = nullptr;  // the fit's message record
  lumexa::InterruptPoller* interrupt = nullptr;       // the fit's interrupt watch (none: never)
  // The rows taking one elimination's fill are merged on up to `threads` threads, each given at
  // least `grain` work units (thread_team::for_work); the order is the same on any count.
  int32_t threads = 1;
  int64_t grain = thread_team::kGrain;
};

// What one merge did to the pool, in the order it did it: cells freed (eliminated columns
// passed), cells taken (new columns), and the most taken beyond those freed at any point.
struct MergeTally {
  int64_t frees = 0, takes = 0, peak = 0;
  int32_t count = 0;  // the row's weighted count after the merge
};

class OrderingGraph {
 public:
  OrderingGraph(OrderingWork& w, OrderPairs order, int32_t nd, int32_t n);

  // Initial per-equation values; `term_sizes` gives the equations of each model term from
  // equation 2 on.
  void init_pairs(lumexa::View1<const int32_t> term_sizes);
  // Copies the store's first `cells` cells and links the upper neighbours. False when the pool
  // cannot hold the copy and its new cells (nothing of the order changes then).
  bool build(CellLinks store_links, lumexa::View1<const double> store_vals, int64_t cells);

  // Accessors by equation.
  // The message record the work was handed.
  error_handler_type::error_handler& messages() const { return *w_.err; }
  // True when the fit is to stop; `work`: units done since the last call.
  bool interrupted(int64_t work) const { return lumexa::interrupted(w_.interrupt, work); }

  int32_t count(int32_t e) const { return w_.iw.first(e); }
  void set_count(int32_t e, int32_t c) const { w_.iw.set_first(e, c); }
  int32_t scratch(int32_t e) const { return w_.iw.second(e); }
  void set_scratch(int32_t e, int32_t v) const { w_.iw.set_second(e, v); }
  int32_t link(int32_t e) const { return w_.isz.first(e); }
  int32_t gsize(int32_t e) const { return w_.isz.second(e); }
  void set_group(int32_t e, int32_t link, int32_t size) const { w_.isz.set(e, link, size); }
  int32_t flag1(int32_t e) const { return w_.flags.first(e); }
  int32_t flag2(int32_t e) const { return w_.flags.second(e); }
  void set_flag1(int32_t e, int32_t v) const {
    w_.flags.set_first(e, v);
    if (e >= 1 && e <= n_) dead_[static_cast<std::size_t>(e)] = v == -1;
  }
  void set_flag2(int32_t e, int32_t v) const { w_.flags.set_second(e, v); }
  int32_t weight(int32_t e) const { return gsize(e) >= 1 ? gsize(e) + 1 : 1; }
  int32_t pos(int32_t e) const { return order_.first(e); }
  int32_t at(int32_t p) const { return order_.second(p); }
  // The store's head cell of sparse equation e (it locates the row's right-hand side).
  int32_t head(int32_t e) const { return e - nd_; }
  // The columns of sparse equation e's row, in row order.
  const std::vector<int32_t>& row(int32_t e) const {
    settle();
    return rows_[static_cast<std::size_t>(e - nd_ - 1)];
  }

  // Exchanges the equations at positions p and q, keeping both parts of the order consistent.
  void swap_positions(int32_t p, int32_t q) const;

  // Eliminates the equation at `inn` with weight `weight`, placing it at `target`; `nemid` bounds
  // the active range. 0 done, 1 failed (neighbour list out of order or pool full) or stopped
  // part-way by the interrupt watch.
  int32_t eliminate(int32_t inn, int32_t target, int32_t wt, int32_t mid);
  // Merges the ascending list buckets(1..k) into the row of x.
  void merge(int32_t x, int32_t k);
  // Moves the equation at position `in` to the bottom set with its group members; the members
  // take `member_flag` as their second flag when it is nonzero.
  void to_bottom(int32_t in, int32_t member_flag = 0);
  // Places equation e at the top; false (nothing done) when it already stands above netop.
  bool to_top(int32_t e);
  // Places the members of leader e at the top in chain order and clears the group.
  void members_to_top(int32_t e);
  // Places the absorbable stack at the top, each leader's members first.
  void place_stack();
  // Number of equations found at two positions (0 for a permutation); clobbers the scratch parts.
  int32_t check() const;

  // Keeps only the first element of x's row.
  void release_tail(int32_t x);
  // Removes from e's row, its first element excepted, the columns of group members.
  void drop_members(int32_t e);

  int32_t nd() const { return nd_; }
  int32_t n() const { return n_; }
  int64_t top() const { return top_; }
  int64_t capacity() const { return w_.capacity; }
  lumexa::IntView1 buckets() const { return w_.buckets; }
  OrderingWork& work() const { return w_; }

  int32_t nebot = 0, nemid = 0, netop = 0, last = 0;
  int32_t pending = 0;  // grouped equations waiting in the middle set
  int32_t stack_count = 0;
  std::array<int32_t, kAbsorbableStackMax> stack{};
  bool diagnostic = false;

 private:
  OrderingWork& w_;
  OrderPairs order_;
  int32_t nd_, n_;
  // A cell for a new column (the free list first) and cells back to the free list; the caller
  // has tested the capacity.
  void take_cell() {
    if (free_cells_ > 0) {
      --free_cells_;
    } else {
      ++top_;
    }
  }
  void free_cells(int64_t k) { free_cells_ += k; }
  std::vector<int32_t>& row_of(int32_t e) {
    settle();
    return rows_[static_cast<std::size_t>(e - nd_ - 1)];
  }
  void settle() const;
  void take_list(int32_t k);
  void merge_list(int32_t x);
  // Merges the list into each row of `targets_`, on threads when the rows are long enough.
  // False when the pool check before a row fails (the merges past it count for nothing).
  bool merge_targets(int32_t k, int64_t cells);
  MergeTally merge_row(int32_t x, std::vector<int32_t>& out);
  void account(int32_t x, const MergeTally& t);

  int64_t top_ = 0;
  int64_t free_cells_ = 0;
  // Sparse equations nd + 1 .. n; mutable for the removals that `settle` applies on a read.
  mutable std::vector<std::vector<int32_t>> rows_;
  mutable std::vector<std::pair<int32_t, int32_t>> removals_;  // (row, column) taken out, not yet applied
  mutable std::vector<int32_t> gone_;                          // scratch of settle
  std::vector<char> unstarted_;             // rows never started in the store and not since
  std::vector<int32_t> merged_;             // scratch of merge
  std::vector<int32_t> list_, list_weights_;  // the list being merged and its weights
  std::vector<int32_t> targets_;               // rows taking the fill of one elimination
  std::vector<MergeTally> tallies_;            // their merges' tallies
  std::vector<std::vector<int32_t>> thread_merged_;  // scratch of merge_row per thread
  std::vector<char> places_;                         // scratch of to_bottom
  // Whether an equation's first flag is -1: the merges test every column they pass, and this is
  // an eighth of the flags' size in cache.
  mutable std::vector<char> dead_;
};

}  // namespace mme

#endif
