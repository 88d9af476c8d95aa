#include "agent/internal/base/ticker.h"

namespace agent::base {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : period_(period), start_(start), next_(AddSaturating(start, period)) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  // Take the pending tick and drop every other one that fell due meanwhile:
  // the next tick is the first multiple of the period after now. The whole
  // periods so far end at or before now, so only the last step can leave
  // the clock's range.
  const auto elapsed = Clock::now() - start_;
  next_ = AddSaturating(start_ + (elapsed / period_) * period_, period_);
  return true;
}

}  // namespace agent::base
