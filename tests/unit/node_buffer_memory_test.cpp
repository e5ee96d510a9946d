// The inverse pass under a memory budget: every allocation counts against it and fails with
// std::bad_alloc past it, as under an address-space limit. Short of memory, the pass gives up the
// last node's block, then gathers a node's block in panels of columns; the elements of Ci come
// out the same bits as with memory to spare. With no room for even a column it refuses with the
// workspace fault instead of forming the rows one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "inverse_pass_fixture.h"
#include "engine/ai/inverse_elements.h"
#include "engine/model/messages/fault_codes.h"

namespace {
// Bytes held through operator new, the most held since `peak` was last reset, and the budget
// (0: none). Each block carries its size in a header ahead of it.
std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};
std::atomic<int64_t> budget{0};
constexpr std::size_t kHeader = 16;
}  // namespace

void* operator new(std::size_t n) {
  const auto bytes = static_cast<int64_t>(n);
  const int64_t now = held.fetch_add(bytes) + bytes;
  const int64_t limit = budget.load();
  if (limit > 0 && now > limit) {
    held.fetch_sub(bytes);
    throw std::bad_alloc();
  }
  int64_t top = peak.load();
  while (now > top && !peak.compare_exchange_weak(top, now)) {
  }
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) {
    held.fetch_sub(bytes);
    throw std::bad_alloc();
  }
  *static_cast<std::size_t*>(p) = n;
  return static_cast<char*>(p) + kHeader;
}
// The replacement new above allocates with malloc, so free is the matching release; GCC cannot
// see that through inlined callers and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  held.fetch_sub(static_cast<int64_t>(*reinterpret_cast<std::size_t*>(block)));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The nothrow forms through the budget too: a sanitizer's own nothrow new would otherwise hand
// the replacement delete a block without the header.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using absorb_test::Absorb;
using absorb_test::Full;
using absorb_test::PassWork;

struct Outcome {
  int32_t fault = 0;
  std::vector<double> bits;   // the pivots (diag(Ci)), then the sparse rows' cells
  int64_t used = 0;           // most bytes the pass held beyond what was held before it
  int32_t panelled = 0;       // nodes gathered in panels
};

// One pass over a fresh absorption of m, under `extra` bytes beyond what is held when it starts
// (0: no budget).
Outcome run_pass(const Full& m, int32_t nd, int32_t threads, int64_t extra) {
  Absorb r(m.n, nd, 400000);
  EXPECT_EQ(r.absorb(m), 0);
  Outcome o;
  {
    PassWork pw(r, threads);
    const int64_t before = held.load();
    peak.store(before);
    if (extra > 0) budget.store(before + extra);
    o.fault = ai::w6vwva_inverse(pw.x);
    budget.store(0);
    o.used = peak.load() - before;
    o.panelled = pw.x.panelled;
  }
  if (o.fault != 0) return o;
  o.bits = r.pivots;
  for (int64_t cell = r.ends[static_cast<std::size_t>(nd - 1)] + 1; cell <= r.ends[static_cast<std::size_t>(m.n - 1)];
       ++cell)
    o.bits.push_back(r.fx.s.vals(cell));
  return o;
}

TEST(NodeBufferMemory, ShortOfMemoryNodesComeInPanelsWithTheSameBits) {
  // Full patterns: nodes of up to 64 rows over S of up to ~n columns, the dense columns among
  // them; a singular equation leaves a row of S that holds no Ci. Budgets from the pass's own
  // need down to a few bytes: each either gives the unlimited pass's bits or is refused with
  // the workspace fault, the wide nodes are formed in panels somewhere on the way, and the
  // smallest is refused.
  struct MemCase {
    std::string name;
    int32_t n, nd;
    int32_t singular;  // equation that repeats the one before it, 0 for none
  };
  const std::vector<MemCase> cases = {
      {"full pattern, wide nodes", 200, 3, 0},
      {"full pattern, singular equation inside", 110, 2, 60},
  };
  for (const auto& c : cases) {
    Full m = absorb_test::random_spd(c.n, absorb_test::random_pattern(c.n, 1.0, 91), 92);
    if (c.singular > 0) {
      const int32_t e = c.singular, f = e - 1;
      for (int32_t j = 1; j <= c.n; ++j) m(e, j) = m(j, e) = m(f, j);
      m(e, e) = m(f, f);
      m(e, f) = m(f, e) = m(f, f);
    }
    for (const bool reference : {true, false})
    for (const int32_t threads : {1, 3}) {
      lumexa_test::context().options.use_van_blas = reference;  // the fits' default, or OpenBLAS
      const std::string name = c.name + (reference ? " reference BLAS" : " OpenBLAS") + " threads " + std::to_string(threads);
      const Outcome free = run_pass(m, c.nd, threads, 0);
      ASSERT_EQ(free.fault, 0) << name;
      ASSERT_EQ(free.panelled, 0) << name;
      bool panels = false;
      for (const double share : {0.9, 0.7, 0.5, 0.35, 0.25, 0.15, 0.1, 0.05}) {
        const auto extra = static_cast<int64_t>(share * static_cast<double>(free.used));
        const std::string what = name + " budget " + std::to_string(extra) + " of " + std::to_string(free.used);
        const Outcome got = run_pass(m, c.nd, threads, extra);
        if (got.fault != 0) {
          EXPECT_EQ(got.fault, fault_codes::kSpace) << what;
          continue;
        }
        if (reference) {
          EXPECT_TRUE(got.bits == free.bits) << what;
        } else {
          // OpenBLAS blocks a product by its shape, so a panel's sums may round otherwise.
          ASSERT_EQ(got.bits.size(), free.bits.size()) << what;
          double worst = 0.0;
          for (std::size_t e = 0; e < got.bits.size(); ++e)
            worst = std::max(worst, std::fabs(got.bits[e] - free.bits[e]) / std::max(1.0, std::fabs(free.bits[e])));
          EXPECT_LT(worst, 1e-13) << what;
        }
        panels = panels || got.panelled > 0;
      }
      EXPECT_TRUE(panels) << name << ": no budget took a node's block in panels";
      EXPECT_EQ(run_pass(m, c.nd, threads, 64).fault, fault_codes::kSpace) << name;
    }
  }
}

}  // namespace

namespace {

TEST(NodeBufferMemory, SubtreesShortOfMemoryAreFinishedOnTheCallingThread) {
  // Many small subtrees below the cut, dealt to three threads, each taking its own scratch and
  // node buffers as it goes. Under budgets down to a few bytes, a thread refused its memory leaves
  // the rest of its subtree to the calling thread: every budget gives the bits of the pass with
  // memory to spare (and of one thread), or the workspace fault.
  const absorb_test::Forest f = absorb_test::forest_pattern(3, 24, 100, 21);
  const Full m = absorb_test::random_spd(f.n, f.pattern, 121);
  lumexa_test::context().options.use_van_blas = true;
  const Outcome one = run_pass(m, 3, 1, 0);
  const Outcome free = run_pass(m, 3, 3, 0);
  ASSERT_EQ(free.fault, 0);
  EXPECT_TRUE(free.bits == one.bits);
  int32_t passed = 0;
  for (const double share : {0.9, 0.7, 0.5, 0.35, 0.25, 0.15, 0.1, 0.05, 0.02}) {
    const auto extra = static_cast<int64_t>(share * static_cast<double>(free.used));
    const std::string what = "budget " + std::to_string(extra) + " of " + std::to_string(free.used);
    const Outcome got = run_pass(m, 3, 3, extra);
    if (got.fault != 0) {
      EXPECT_EQ(got.fault, fault_codes::kSpace) << what;
      continue;
    }
    ++passed;
    EXPECT_TRUE(got.bits == free.bits) << what;
  }
  EXPECT_GT(passed, 0) << "no budget below the pass's own need was met";
  EXPECT_EQ(run_pass(m, 3, 3, 64).fault, fault_codes::kSpace);
}

}  // namespace
