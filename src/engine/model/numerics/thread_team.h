// Thread count of the engine's OpenMP regions and of the OpenMP build of OpenBLAS.
//
// The OpenMP run time's thread pool does not survive fork(): in a child forked after the parent
// ran a team, a region of more than one thread waits for ever on threads that do not exist in the
// child (R's parallel::mclapply forks). So a forked child runs everything on its own thread, and a
// fit holds the run time's default thread count to the fit's own for its duration, so that the
// BLAS (which sizes its teams by that default) follows the "threads" option as well.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_THREAD_TEAM_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_THREAD_TEAM_H

#include <cstdint>

namespace thread_team {

// True in a process forked from the one that loaded the engine.
bool forked_child();

// The most threads a region may use here: the run time's default, 1 in a forked child.
int32_t available();

// available(), capped by a positive "threads" option.
int32_t capped(int32_t option);

// Work units (about one multiply-add, or one cell walked, each) a thread must be given before it
// is worth waking: a team's start and join cost microseconds on a quiet machine and far more on a
// loaded one, where the woken threads wait for cores. At 2^17, before for_work weighed the
// waking of the whole pool, a 4 000-equation crossed model split regions of well under a
// millisecond and fitted slower on 8 threads than on 1; with that weighing, 2^18 keeps such regions
// whole and lets the filled top's nodes and pivots split (bench/README.md).
constexpr int64_t kGrain = int64_t{1} << 18;

// A cell reached by a walk along a sparse row (a search by column, a dependent load) costs about
// this many work units.
constexpr int64_t kWalkCost = 8;

// Threads for `work` units: at most `threads`, each with at least `grain` units (any grain <= 0:
// `threads`); 1 (the calling thread alone) when the work is below two grains, when the threads
// it saves do not pay for waking the whole pool (below), and in a forked child.
//
// A region starts every thread of the pool, however few pieces it shares (team()), and waits for
// the last of them to join, so `work` split k ways must save more than waking `threads` - 1
// threads costs, taken as half a grain each: on 8 threads a region needs about 4.7 grains, on 2
// the two grains as before.
int32_t for_work(int32_t threads, int64_t work, int64_t grain = kGrain);

// Threads to start a region with that shares `pieces` of work: 1 below two pieces, otherwise all
// `threads` (the fit's count), the members past `pieces` only joining. The run time wakes every
// thread of its pool at a team's start, and ends those that a smaller team leaves out (starting
// new ones for the next larger team), so a team sized to its pieces wakes no fewer threads and
// starts threads over and over (hundreds per fit; about 2 ms a region on a loaded machine).
int32_t team(int32_t threads, int64_t pieces);

// Sets the run time's default thread count for the scope's lifetime and restores it afterwards.
class scope {
 public:
  explicit scope(int32_t threads);
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;

 private:
  int previous_;
};

}  // namespace thread_team

#endif
