// The fit's interrupt watch: how often it reads the clock and asks R, what it records when R says
// stop, and that only the fit's own thread ever asks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "doubles/r_callbacks_double.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/interrupt_poller.h"

namespace {

using namespace std::chrono_literals;
using error_handler_type::error_handler;

struct Watch {
  error_handler messages;
  lumexa::InterruptPoller poller{messages};
  int64_t answered = 0;  // R's answers so far
  int answer = 0;
  const char* said = "";

  explicit Watch(lumexa::InterruptPace pace) {
    poller.set_pace(pace);
    test_doubles::interrupt_hook() = [this](char* message, int size) {
      ++answered;
      std::snprintf(message, static_cast<std::size_t>(size), "%s", said);
      return answer;
    };
  }
};

TEST(InterruptPoller, AsksROnlyWhenEnoughWorkAndTimeHavePassed) {
  Watch w({1000, 40ms});
  // Within the first 40 ms no amount of work asks R.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(w.poller.poll(1 << 20));
  EXPECT_FALSE(w.poller.poll_now());
  EXPECT_EQ(w.answered, 0);
  std::this_thread::sleep_for(60ms);
  // Time has passed, but the clock is read only once 1000 units of work have gathered.
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(w.poller.poll(1));
  EXPECT_EQ(w.answered, 0);
  EXPECT_FALSE(w.poller.poll(1));
  EXPECT_EQ(w.answered, 1);
  // Asked just now: not again before another 40 ms, however much work follows.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(w.poller.poll(1 << 20));
  EXPECT_FALSE(w.poller.poll_now());
  EXPECT_EQ(w.answered, 1);
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(w.poller.poll_now());
  EXPECT_EQ(w.answered, 2);
  EXPECT_EQ(w.poller.asked(), 2);
  EXPECT_EQ(w.messages.count, 0);
  EXPECT_FALSE(w.messages.fatal);
}

TEST(InterruptPoller, AnInterruptStopsTheFitWithOneFatalMessage) {
  struct Case {
    int answer;
    const char* said;
    std::string text;
  };
  const Case cases[] = {
      {1, "", "The fit was interrupted by the user"},
      // R's message is not the user's interrupt: it is passed on as R gave it.
      {2, "reached elapsed time limit", "The fit was stopped by R: reached elapsed time limit"},
      {2, "", "The fit was stopped by R"},
  };
  for (const Case& c : cases) {
    Watch w({1, 0ns});
    w.answer = 0;
    EXPECT_FALSE(w.poller.poll(1));
    w.answer = c.answer;
    w.said = c.said;
    EXPECT_TRUE(w.poller.poll(1)) << c.text;
    EXPECT_TRUE(w.poller.stopped());
    // Stopped for good: later polls say so without asking R again.
    EXPECT_TRUE(w.poller.poll(1));
    EXPECT_TRUE(w.poller.poll(0));
    EXPECT_TRUE(w.poller.poll_now());
    EXPECT_EQ(w.answered, 2) << c.text;
    ASSERT_EQ(w.messages.count, 1) << c.text;
    EXPECT_TRUE(w.messages.fatal);
    EXPECT_EQ(w.messages.text(1), c.text);
    EXPECT_EQ(w.messages.type(1), error_handler_type::kError);
  }
}

TEST(InterruptPoller, OnlyTheFitsThreadAsksR) {
  Watch w({1, 0ns});
  w.answer = 1;
  bool other = false, stopped_seen = true;
  std::thread t([&] {
    other = w.poller.poll_now();
    stopped_seen = w.poller.stopped();
  });
  t.join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(stopped_seen);
  EXPECT_EQ(w.answered, 0);
  // The fit's thread asks, and the other threads see the stop.
  EXPECT_TRUE(w.poller.poll_now());
  std::thread u([&] { stopped_seen = w.poller.stopped() && w.poller.poll_now(); });
  u.join();
  EXPECT_TRUE(stopped_seen);
  EXPECT_EQ(w.answered, 1);
}

}  // namespace
