// A clock for base::Ticker and base::Context::WithClock whose time moves only
// when a test moves it or waits on it. Single-threaded: the code under test
// waits, and reads the time, on the test's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "agent/internal/base/ticker.h"

namespace agent::testutil {

class FakeClock {
 public:
  using Clock = base::TickerClock::Clock;

  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Clock::time_point now() const { return now_; }
  void Advance(Clock::duration d) { now_ += d; }

  // Runs in every wait that was not stopped, once the time has moved to the
  // wait's end: a test stops there, or moves the time on as a late wake-up.
  void OnWait(std::function<void()> fn) { on_wait_ = std::move(fn); }

  // A wait on a context that is done ends at once (true); any other jumps
  // to its end (false).
  base::TickerClock clock() {
    return {.now = [this] { return now_; },
            .wait_until =
                [this](const base::Context& ctx, Clock::time_point until) {
                  if (!ctx.Err().ok()) return true;
                  if (until > now_) now_ = until;
                  if (on_wait_) on_wait_();
                  return false;
                }};
  }

 private:
  // Far from the steady clock's epoch, so that a test may step back.
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(24));
  std::function<void()> on_wait_;
};

}  // namespace agent::testutil
