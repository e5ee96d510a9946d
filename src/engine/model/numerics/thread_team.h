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
// loaded one, where the woken threads wait for cores, and every region wakes the whole count
// (team()). At 2^17 a 4 000-equation crossed model split regions of well under a millisecond and
// fitted slower on 8 threads than on 1; at 2^20 it costs about the CPU of one thread, and the
// large models' factor and inverse passes still split (bench/README.md).
constexpr int64_t kGrain = int64_t{1} << 20;

// A cell reached by a walk along a sparse row (a search by column, a dependent load) costs about
// this many work units.
constexpr int64_t kWalkCost = 8;

// Threads for `work` units: at most `threads`, each with at least `grain` units (any grain <= 0:
// `threads`); 1 (the calling thread alone) when the work is below two grains, and in a forked
// child.
int32_t for_work(int32_t threads, int64_t work, int64_t grain = kGrain);

// Threads to start a region with that shares `pieces` of work: 1 below two pieces, otherwise all
// `threads` (the fit's count), the members past `pieces` only joining. The run time ends the
// threads of its pool that a smaller team leaves out and starts new ones for the next larger team,
// so teams sized by their work would start threads over and over (hundreds per fit).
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
