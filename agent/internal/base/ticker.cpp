#include "agent/internal/base/ticker.h"

#include <utility>

namespace agent::base {

Ticker::Ticker(Clock::duration period, TickerClock clock)
    : clock_(std::move(clock)),
      period_(period),
      start_(clock_.now()),
      next_(AddSaturating(start_, period)) {}

Ticker::Ticker(Clock::duration period, Clock::time_point start, TickerClock clock)
    : clock_(std::move(clock)),
      period_(period),
      start_(start),
      next_(AddSaturating(start, period)) {}

bool Ticker::Wait(const Context& ctx) {
  // A wait that ends on the tick while the stop comes is still a stop.
  if (clock_.wait_until(ctx, next_) || !ctx.Err().ok()) return false;
  // Take the pending tick and drop every other one that fell due meanwhile:
  // the next tick is the first multiple of the period after now. The whole
  // periods so far end at or before now, so only the last step can leave
  // the clock's range.
  const auto elapsed = clock_.now() - start_;
  next_ = AddSaturating(start_ + (elapsed / period_) * period_, period_);
  return true;
}

}  // namespace agent::base
