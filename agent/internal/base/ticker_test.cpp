#include "agent/internal/base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsPhaseAndHoldsOnePendingTick) {
  const auto start = Ticker::Clock::now();
  Ticker ticker(100ms, start);
  EXPECT_EQ(ticker.next(), start + 100ms);
  // Busy past three due ticks (100, 200, 300 ms): one is pending, the rest dropped.
  std::this_thread::sleep_until(start + 350ms);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(ticker.next(), start + 400ms);  // phase kept
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_GE(Ticker::Clock::now(), start + 400ms);
  EXPECT_EQ(ticker.next(), start + 500ms);
}

TEST(TickerTest, StopEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ticker ticker(1h);
  std::thread t([&cancel = cancel] { cancel(); });
  EXPECT_FALSE(ticker.Wait(ctx));
  t.join();
}

// A period too long for the clock ("poll_interval: 2562047h") means one
// poll, then waiting: the next tick is held at the end of the clock's range
// instead of wrapping into the past and falling due at once, again and again.
TEST(TickerTest, PeriodBeyondTheClockRangeNeverFallsDue) {
  using Clock = Ticker::Clock;
  const auto far_start = Clock::time_point(Clock::duration::max() / 2);
  for (const Clock::duration period : {Clock::duration(std::chrono::hours(2562047)),
                                       Clock::duration::max()}) {
    EXPECT_EQ(Ticker(period, far_start).next(), Clock::time_point::max()) << period.count();
  }
  Ticker ticker(Clock::duration::max());
  ScopedContext soon(Context::Background(), 50ms);
  EXPECT_FALSE(ticker.Wait(soon));
  EXPECT_TRUE(soon.ctx().Err().Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace agent::base
