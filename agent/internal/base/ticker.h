// A periodic timer that keeps its phase and holds at most one pending tick.
#pragma once

#include <chrono>
#include <functional>

#include "agent/internal/base/context.h"

namespace agent::base {

// The time a Ticker reads and waits on is a TickerClock (context.h).

// Ticks fall due at start + k * period (k >= 1), whatever the caller does in
// between. A tick that fell due while the caller was busy is taken at once by
// the next Wait; any further ticks missed meanwhile are dropped. A tick
// beyond the clock's range is held at Clock::time_point::max() and never
// falls due. The period must be positive. Not thread-safe: one owner calls
// Wait.
class Ticker {
 public:
  using Clock = Context::Clock;

  // Starts now by `clock`.
  explicit Ticker(Clock::duration period, TickerClock clock = {});
  Ticker(Clock::duration period, Clock::time_point start, TickerClock clock = {});

  // Blocks until a tick is due (true) or `ctx` is done (false). When both are
  // ready, the stop wins.
  bool Wait(const Context& ctx);

  Clock::time_point next() const { return next_; }

 private:
  TickerClock clock_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;  // when the next (possibly pending) tick falls due
};

}  // namespace agent::base
