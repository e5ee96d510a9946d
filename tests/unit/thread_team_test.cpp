// The engine's thread count: held to the fit's for a scope, and one thread in a forked child, where
// the OpenMP run time's pool of the parent does not exist and a wider region would never end.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/records/control.h"
#include "engine/model/numerics/dense_inversion.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/thread_team.h"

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
  lumexa::fit_context().options.use_van_blas = false;
  const int32_t n = 300;
  std::vector<double> a(static_cast<std::size_t>(n) * (n + 1) / 2);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) a[static_cast<std::size_t>(i) * (i - 1) / 2 + j - 1] = i == j ? 2.0 * n : 1.0;
  std::vector<double> r(n), work(160 * static_cast<std::size_t>(n));
  std::vector<int32_t> mark(n);
  double logdet = 0.0;
  int32_t nzero = 0, nsing = 0, nneg = 0;
  smidense(a.data(), n, logdet, r.data(), mark.data(), work.data(), nzero, nsing, nneg, 0, 0);
  if (nsing != 0 || !std::isfinite(logdet)) return 3;

  const int32_t m = 500;
  std::vector<double> x(static_cast<std::size_t>(m) * m, 1.0), y(x), z(x.size(), 0.0);
  wrp_dgemm('N', 'N', m, m, m, 1.0, x.data(), m, y.data(), m, 0.0, z.data(), m);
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
    // Nothing started a thread, and the default is as it was.
    if (omp_get_max_threads() != 4) return 6;
    return threads_of_this_process() == 1 ? 0 : 5;
  });
  omp_set_num_threads(saved);
  EXPECT_EQ(code, 0) << "-1: the child hung; 3: inversion; 4: product; 5: threads started; 6: default changed";
}
