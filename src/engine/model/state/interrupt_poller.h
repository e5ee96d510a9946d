// A fit's watch for the user's interrupt (Ctrl-C in R). The long passes call `poll` as they go,
// weighted by the work done since the last call; the poller reads the steady clock once every
// `clock_every` work units and asks R (the layer's `r_check_interrupt`) at most once every
// `ask_every`, so a pass that polls every few microseconds of work pays nothing measurable.
//
// Once R reports an interrupt (or stops the computation for another reason, such as a time
// limit) the poller stays stopped: it adds one fatal message to the fit's message record, and
// every later poll says so at once, so each pass leaves by its error path and the driver frees
// what the fit holds.
//
// Only the thread the fit runs on (R's, the one that made the poller) may poll, as only it may
// call R; a parallel region's other threads read `stopped()`, which the polling thread sets.
#ifndef LUMEXA_ENGINE_MODEL_STATE_INTERRUPT_POLLER_H
#define LUMEXA_ENGINE_MODEL_STATE_INTERRUPT_POLLER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/model/messages/error_handler.h"

namespace lumexa {

// How often the poller looks: the clock every `clock_every` work units (about one multiply-add
// or one cell walked each), R at most every `ask_every`.
struct InterruptPace {
  int64_t clock_every = int64_t{1} << 16;
  std::chrono::nanoseconds ask_every = std::chrono::milliseconds(100);
};

// The message of a fit that the user interrupted.
inline constexpr const char* kInterruptedText = "The fit was interrupted by the user";

class InterruptPoller {
 public:
  explicit InterruptPoller(error_handler_type::error_handler& messages);
  InterruptPoller(const InterruptPoller&) = delete;
  InterruptPoller& operator=(const InterruptPoller&) = delete;

  // Restarts the throttle with `pace` (the fit's own, set before it starts).
  void set_pace(const InterruptPace& pace);

  // The fit's thread only. True when the fit is to stop; `work`: units done since the last call.
  bool poll(int64_t work) {
    if (stopped()) return true;
    work_ += work;
    if (work_ < pace_.clock_every) return false;
    return look();
  }
  // The same at a point between steps: reads the clock now.
  bool poll_now() { return stopped() || look(); }

  // Any thread: true once the fit is to stop.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Calls to R so far (the throttle's tests read it).
  int64_t asked() const { return asked_; }

 private:
  bool look();

  error_handler_type::error_handler& messages_;
  InterruptPace pace_;
  int64_t work_ = 0;
  int64_t asked_ = 0;
  std::chrono::steady_clock::time_point last_ask_;
  std::thread::id owner_;  // the thread the fit runs on
  std::atomic<bool> stopped_{false};
};

// `poller` may be null (a pass run outside a fit): never stopped.
inline bool interrupted(InterruptPoller* poller, int64_t work) { return poller != nullptr && poller->poll(work); }
inline bool stopped(const InterruptPoller* poller) { return poller != nullptr && poller->stopped(); }

}  // namespace lumexa

#endif
