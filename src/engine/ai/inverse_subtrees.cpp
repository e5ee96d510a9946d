#include "engine/ai/inverse_subtrees.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "engine/model/numerics/thread_team.h"

namespace ai {

namespace {

// Subtrees per thread the cut aims at: enough that the largest first, the rest dealt as threads
// come free, end together.
constexpr int64_t kSharesPerThread = 16;

// Each row's parent (0 for a root) and the work of forming it alone: its pairs of cells, each
// read by a walk along an earlier row.
void tree_parents_and_work(const InverseElements& x, std::vector<int32_t>& parent, std::vector<int64_t>& work,
                      int threads) {
  const mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int64_t lo = x.factor.ends(i - 1) + 1, top = x.factor.ends(i);
    int32_t p = 0;
    for (int64_t c = lo; c <= top; ++c) {
      const int32_t col = st.links.col(c);
      if (col > nd && col >= 2 && col < i && col > p) p = col;
    }
    parent[i] = p;
    const int64_t len = std::max<int64_t>(top - lo + 1, 1);
    work[i] = len * len / 2 * thread_team::kWalkCost + 1;
  }
}

// True when every sparse column of a row below the cut lies in the row's own subtree or above the
// cut: no thread then reads a row another thread writes.
bool subtrees_closed(const InverseElements& x, const std::vector<int32_t>& sub, int threads) {
  const mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  bool ok = true;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(&& : ok)
  for (int32_t i = nd + 1; i <= n; ++i) {
    const int32_t own = sub[i];
    if (own < 0) continue;
    for (int64_t c = x.factor.ends(i - 1) + 1, top = x.factor.ends(i); c <= top; ++c) {
      const int32_t col = st.links.col(c);
      if (col > nd && col >= 2 && col < i && sub[col] >= 0 && sub[col] != own) ok = false;
    }
  }
  return ok;
}

}  // namespace

bool plan_subtrees(const InverseElements& x, SubtreePlan& plan) {
  plan = SubtreePlan();
  const mme::Store& st = *x.factor.store;
  const int32_t n = st.n, nd = st.ndense;
  if (!x.subtrees || x.threads < 2 || n - nd < 2 || thread_team::forked_child()) return false;
  try {
    std::vector<int32_t> parent(static_cast<std::size_t>(n) + 1, 0);
    std::vector<int64_t> work(static_cast<std::size_t>(n) + 1, 0);
    // The scans below walk every cell once: worth a team only when the factor is large.
    const int scan = thread_team::team(
        x.threads, thread_team::for_work(x.threads, x.factor.ends(n) - x.factor.ends(nd), x.grain));
    tree_parents_and_work(x, parent, work, scan);
    int64_t total = 0;
    for (int32_t i = nd + 1; i <= n; ++i) total += work[i];
    // Children come after their parents: one falling sweep sums each subtree into its root.
    for (int32_t i = n; i > nd; --i)
      if (parent[i] > 0) work[parent[i]] += work[i];
    const int64_t limit = std::max<int64_t>(total / (x.threads * kSharesPerThread), 1);
    // A row is below the cut when its subtree is within the limit; it starts a subtree of its own
    // when its parent is not.
    std::vector<int32_t> sub(static_cast<std::size_t>(n) + 1, -1);
    int32_t subtrees = 0;
    int64_t below = 0;
    for (int32_t i = nd + 1; i <= n; ++i) {
      if (work[i] > limit) continue;
      const int32_t p = parent[i];
      if (p == 0 || sub[p] < 0) {
        sub[i] = subtrees++;
        below += work[i];
      } else {
        sub[i] = sub[p];
      }
    }
    if (subtrees < 2 || thread_team::for_work(x.threads, below, x.grain) < 2) return false;
    if (!subtrees_closed(x, sub, scan)) return false;
    plan.below.assign(static_cast<std::size_t>(n) + 1, 0);
    plan.starts.assign(static_cast<std::size_t>(subtrees) + 1, 0);
    std::vector<int64_t> root_work(static_cast<std::size_t>(subtrees), 0);
    for (int32_t i = nd + 1; i <= n; ++i) {
      if (sub[i] < 0) continue;
      plan.below[i] = 1;
      if (++plan.starts[sub[i] + 1] == 1) root_work[sub[i]] = work[i];
    }
    for (int32_t t = 0; t < subtrees; ++t) plan.starts[t + 1] += plan.starts[t];
    plan.rows.resize(static_cast<std::size_t>(plan.starts[subtrees]));
    std::vector<int64_t> fill(plan.starts.begin(), plan.starts.end() - 1);
    for (int32_t i = nd + 1; i <= n; ++i)
      if (sub[i] >= 0) plan.rows[fill[sub[i]]++] = i;
    plan.resume.assign(static_cast<std::size_t>(subtrees), -1);
    plan.order.resize(static_cast<std::size_t>(subtrees));
    std::iota(plan.order.begin(), plan.order.end(), 0);
    std::stable_sort(plan.order.begin(), plan.order.end(),
                     [&](int32_t a, int32_t b) { return root_work[a] > root_work[b]; });
    return true;
  } catch (const std::bad_alloc&) {
    plan = SubtreePlan();
    return false;
  }
}

}  // namespace ai
