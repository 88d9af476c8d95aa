#include "agent/internal/base/ticker.h"

namespace agent::base {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : period_(period), start_(start), next_(start + period) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  // Take the pending tick and drop every other one that fell due meanwhile:
  // the next tick is the first multiple of the period after now.
  const auto now = Clock::now();
  const auto elapsed = now - start_;
  const auto periods = elapsed / period_ + 1;
  next_ = start_ + periods * period_;
  return true;
}

}  // namespace agent::base
