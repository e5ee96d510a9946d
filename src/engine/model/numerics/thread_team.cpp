#include "engine/model/numerics/thread_team.h"

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace thread_team {

namespace {

// Set in the child by fork(); the BLAS dispatch reads it on every call, so it must cost nothing.
std::atomic<bool> forked{false};
void mark_forked() { forked.store(true, std::memory_order_relaxed); }

// Fixed when the library is loaded: the fallback should the fork handler not be registered.
const pid_t loaded_in = getpid();
const bool watching = pthread_atfork(nullptr, nullptr, mark_forked) == 0;

}  // namespace

bool forked_child() { return forked.load(std::memory_order_relaxed) || (!watching && getpid() != loaded_in); }

int32_t available() {
  if (forked_child()) return 1;
  return std::max(1, omp_get_max_threads());
}

int32_t capped(int32_t option) {
  const int32_t n = available();
  return option > 0 ? std::min(n, option) : n;
}

int32_t for_work(int32_t threads, int64_t work, int64_t grain) {
  if (threads <= 1 || work <= 0 || forked_child()) return 1;
  if (grain <= 0) return threads;
  const int64_t k = std::min<int64_t>(threads, work / grain);
  if (k < 2) return 1;
  // Overflow-safe form of work - work / k < (threads - 1) * grain / 2.
  const int64_t saved = work - work / k;
  if (saved / (threads - 1) < grain / 2) return 1;
  return static_cast<int32_t>(k);
}

int32_t team(int32_t threads, int64_t pieces) {
  if (pieces < 2) return 1;
  return static_cast<int32_t>(std::max<int64_t>(threads, pieces));
}

scope::scope(int32_t threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(std::max(1, threads)); }

scope::~scope() { omp_set_num_threads(previous_); }

}  // namespace thread_team
