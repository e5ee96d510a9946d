#include "engine/model/state/interrupt_poller.h"

#include <string>

#include "engine/model/boundary/r_callbacks.h"

namespace lumexa {

namespace {

constexpr int kInterrupted = 1;
constexpr int kStoppedByR = 2;

}  // namespace

InterruptPoller::InterruptPoller(error_handler_type::error_handler& messages)
    : messages_(messages), last_ask_(std::chrono::steady_clock::now()), owner_(std::this_thread::get_id()) {}

void InterruptPoller::set_pace(const InterruptPace& pace) {
  pace_ = pace;
  work_ = 0;
  last_ask_ = std::chrono::steady_clock::now();
}

bool InterruptPoller::look() {
  work_ = 0;
  // A thread other than the fit's never calls R, whatever its caller forgot.
  if (std::this_thread::get_id() != owner_) return stopped();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ask_ < pace_.ask_every) return false;
  last_ask_ = now;
  ++asked_;
  char said[error_handler_type::kTextLen + 1] = {};
  const int answer = r_check_interrupt(said, static_cast<int>(sizeof said));
  if (answer != kInterrupted && answer != kStoppedByR) return false;
  using error_handler_type::Msg;
  said[sizeof said - 1] = '\0';
  std::string text = kInterruptedText;
  if (answer == kStoppedByR) text = said[0] == '\0' ? "The fit was stopped by R" : std::string("The fit was stopped by R: ") + said;
  error_handler_type::add(messages_, Msg(text).type(error_handler_type::kError).fatal(true).routine("VAROKA"));
  // The record may refuse the text (no memory for it): the fit stops all the same.
  messages_.fatal = true;
  stopped_.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace lumexa
