// The engine's thread count: held to the fit's for a scope, and one thread in a forked child, where
// the OpenMP run time's pool of the parent does not exist and a wider region would never end.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/records/control.h"
#include "engine/model/numerics/dense_inversion.h"
#include "engine/model/numerics/node_product.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/thread_team.h"
#include "test_context.h"

namespace {

int threads_of_this_process() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs `body` in a forked child that kills itself after 30 s; returns the child's exit code, or
// -1 when it did not exit by itself (a hang ends by the alarm).
template <class Body>
int in_forked_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The dense inversion of an order-300 matrix (its parallel updates start at order 100) and a
// product large enough for OpenBLAS to split it over a team of the run time's default size.
int dense_work() {
  lumexa_test::context().options.use_van_blas = false;
  const int32_t n = 300;
  std::vector<double> a(static_cast<std::size_t>(n) * (n + 1) / 2);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) a[static_cast<std::size_t>(i) * (i - 1) / 2 + j - 1] = i == j ? 2.0 * n : 1.0;
  std::vector<double> r(n), work(160 * static_cast<std::size_t>(n));
  std::vector<int32_t> mark(n);
  double logdet = 0.0;
  int32_t nzero = 0, nsing = 0, nneg = 0;
  smidense(lumexa_test::context(), a.data(), n, logdet, r.data(), mark.data(), work.data(), nzero, nsing, nneg, 0, 0);
  if (nsing != 0 || !std::isfinite(logdet)) return 3;

  const int32_t m = 500;
  std::vector<double> x(static_cast<std::size_t>(m) * m, 1.0), y(x), z(x.size(), 0.0);
  wrp_dgemm(lumexa_test::context(), 'N', 'N', m, m, m, 1.0, x.data(), m, y.data(), m, 0.0, z.data(), m);
  return z[0] == m && z.back() == m ? 0 : 4;
}

}  // namespace

TEST(ThreadTeam, ScopeHoldsTheDefaultAndRestoresIt) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(6);
  EXPECT_EQ(thread_team::capped(0), 6);
  EXPECT_EQ(thread_team::capped(-1), 6);
  EXPECT_EQ(thread_team::capped(2), 2);
  EXPECT_EQ(thread_team::capped(9), 6);
  {
    const thread_team::scope s(2);
    EXPECT_EQ(omp_get_max_threads(), 2);
    EXPECT_EQ(thread_team::available(), 2);
  }
  EXPECT_EQ(omp_get_max_threads(), 6);
  omp_set_num_threads(saved);
}

TEST(ThreadTeam, WorkBelowAGrainPerThreadStaysOnTheCallingThread) {
  // A split into k pieces must save (work - work / k) more than half a grain for each of the
  // threads - 1 pooled threads that every region wakes.
  struct Case {
    int32_t threads;
    int64_t work, grain, want;
  };
  const std::vector<Case> cases = {
      {8, 0, 100, 1},       {8, 199, 100, 1},     {8, 799, 100, 7},     {8, 800, 100, 8},
      {8, 1 << 30, 100, 8}, {1, 1 << 30, 100, 1}, {0, 1 << 30, 100, 1}, {-3, 1 << 30, 100, 1},
      {8, 5, 0, 8},         {3, 5, -1, 3},        {8, -5, 0, 1},
      // Two threads: two grains split, as each member is given one.
      {2, 199, 100, 1},     {2, 200, 100, 2},     {2, 1 << 30, 100, 2},
      // Four threads: 150 must be saved; 2 pieces of 298 save 149, of 299 save 150.
      {4, 250, 100, 1},     {4, 298, 100, 1},     {4, 299, 100, 2},     {4, 300, 100, 3},
      // Eight threads: 350 must be saved; 4 pieces of 465 save 349, of 466 save 350.
      {8, 200, 100, 1},     {8, 399, 100, 1},     {8, 465, 100, 1},     {8, 466, 100, 4},
      {8, 500, 100, 5},
      {8, 2 * thread_team::kGrain - 1, thread_team::kGrain, 1}, {8, 3 * thread_team::kGrain, thread_team::kGrain, 1},
      {8, 5 * thread_team::kGrain, thread_team::kGrain, 5},     {2, 3 * thread_team::kGrain, thread_team::kGrain, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thread_team::for_work(c.threads, c.work, c.grain), c.want)
        << c.threads << " threads, work " << c.work << ", grain " << c.grain;
  EXPECT_EQ(thread_team::for_work(8, 5 * thread_team::kGrain), 5);
  EXPECT_EQ(thread_team::for_work(8, 3 * thread_team::kGrain), 1);
}

TEST(ThreadTeam, DefaultGrainKeepsASmallModelsRegionsOnOneThreadUnlessForced) {
  // Work of the regions a 4 000-equation crossed model starts every iteration: walks along rows
  // of a few hundred cells and multiply-adds of small nodes took longer on 8 threads than on 1, so
  // at the default grain they stay on the calling thread, while a grain of 0 (as the tests of the
  // parallel paths set it) still splits them. Its target updates and node passes of a few million
  // units gain on a quiet machine, and split; larger passes split at either grain.
  struct Case {
    const char* what;
    int64_t work;
    int32_t at_default, forced;
  };
  const int64_t walk = thread_team::kWalkCost;
  const std::vector<Case> cases = {
      {"row of 300 cells walked pairwise", 300 * 300 / 2 * walk, 1, 8},
      {"row of 500 cells walked pairwise", 500 * 500 / 2 * walk, 1, 8},
      {"node of 96 x 96 x 96 multiply-adds", 96 * 96 * 96, 1, 8},
      {"target update of 2.7 million units", 2746665, 8, 8},
      {"node pass of 3.4 million units", 3444736, 8, 8},
      {"node of 256 x 256 x 256 multiply-adds", 256 * 256 * 256, 8, 8},
      {"factor of 2 million cells walked three times", 3 * walk * 2000000, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_team::for_work(8, c.work), c.at_default) << c.what;
    EXPECT_EQ(thread_team::for_work(8, c.work, 0), c.forced) << c.what;
  }
}

TEST(ThreadTeam, RegionsOfLittleWorkKeepThePoolsThreads) {
  // The run time ends the pool's threads that a smaller team leaves out and starts new ones for
  // the next larger team: regions that share 2..8 pieces of work must all start with the whole
  // count, or each one starts threads afresh.
  EXPECT_EQ(thread_team::team(8, 0), 1);
  EXPECT_EQ(thread_team::team(8, 1), 1);
  EXPECT_EQ(thread_team::team(8, 2), 8);
  EXPECT_EQ(thread_team::team(8, 8), 8);
  EXPECT_EQ(thread_team::team(4, 6), 6);
  std::set<pid_t> seen;
  std::mutex guard;
  for (int round = 0; round < 20; ++round)
    for (const int64_t pieces : {int64_t{8}, int64_t{2}, int64_t{5}, int64_t{1}, int64_t{3}}) {
#pragma omp parallel num_threads(thread_team::team(8, pieces))
      {
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        const std::lock_guard<std::mutex> lock(guard);
        seen.insert(tid);
      }
    }
  EXPECT_LE(seen.size(), 8u);
}

TEST(ThreadTeam, ForkedChildAfterAParentTeamRunsOnItsOwnThread) {
  // The parent runs a team of 4 first, as a fit in the R session before parallel::mclapply does.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  int members = 0;
#pragma omp parallel num_threads(4) reduction(+ : members)
  members += 1;
  ASSERT_EQ(members, 4);
  EXPECT_FALSE(thread_team::forked_child());

  const int code = in_forked_child([] {
    if (!thread_team::forked_child() || thread_team::available() != 1 || thread_team::capped(4) != 1) return 2;
    // No scope here, as in a tool called in the child: the kernels and the BLAS dispatch see the
    // fork themselves, although the run time's default is still 4.
    if (omp_get_max_threads() != 4) return 6;
    const int status = dense_work();
    if (status != 0) return status;
    // A kernel asked for a team outright gets the calling thread.
    if (thread_team::for_work(4, int64_t{1} << 40, 0) != 1) return 7;
    const int32_t m = 40;
    std::vector<double> x(static_cast<std::size_t>(m) * m, 1.0), z(x.size(), 0.0);
    lumexa::node_product_shared(4, 0, m, m, m, x.data(), m, x.data(), 1, m, z.data(), m);
    if (z[0] != m || z.back() != m) return 4;
    // Nothing started a thread, and the default is as it was.
    if (omp_get_max_threads() != 4) return 6;
    return threads_of_this_process() == 1 ? 0 : 5;
  });
  omp_set_num_threads(saved);
  EXPECT_EQ(code, 0) << "-1: the child hung; 3: inversion; 4: product; 5: threads started; 6: default changed; "
                       "7: a team granted";
}
