#include "agent/internal/base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/testutil/fake_clock.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsPhaseAndHoldsOnePendingTick) {
  testutil::FakeClock fake;
  const auto start = fake.now();
  Ticker ticker(100ms, fake.clock());
  EXPECT_EQ(ticker.next(), start + 100ms);
  // Busy past three due ticks (100, 200, 300 ms): one is pending and taken
  // at once, the rest dropped, the phase kept.
  fake.Advance(350ms);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(fake.now(), start + 350ms);
  EXPECT_EQ(ticker.next(), start + 400ms);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(fake.now(), start + 400ms);
  EXPECT_EQ(ticker.next(), start + 500ms);
  // Woken late: the next tick still keeps to the phase.
  fake.OnWait([&fake] { fake.Advance(30ms); });
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(ticker.next(), start + 600ms);
}

TEST(TickerTest, WhenATickAndTheStopAreBothReadyTheStopWins) {
  struct Case {
    const char* name;
    Ticker::Clock::duration busy;  // time passed before the wait
    bool stop_before_wait;
    bool stop_as_the_tick_comes;
    bool want_tick;
  };
  const Case cases[] = {
      {"a pending tick and a stop given before the wait", 150ms, true, false, false},
      {"the stop comes as the wait reaches the tick", 0ms, false, true, false},
      {"a pending tick without a stop", 150ms, false, false, true},
      {"a wait that reaches its tick without a stop", 0ms, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeClock fake;
    auto [ctx, cancel] = WithCancel(Context::Background());
    Ticker ticker(100ms, fake.clock());
    fake.Advance(c.busy);
    if (c.stop_before_wait) cancel();
    if (c.stop_as_the_tick_comes) fake.OnWait([&cancel = cancel] { cancel(); });
    EXPECT_EQ(ticker.Wait(ctx), c.want_tick);
  }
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
  for (const Clock::duration period :
       {Clock::duration(std::chrono::hours(2562047)), Clock::duration::max()}) {
    EXPECT_EQ(Ticker(period, far_start).next(), Clock::time_point::max()) << period.count();
  }
  testutil::FakeClock fake;
  Ticker ticker(Clock::duration::max(), fake.clock());
  ScopedContext soon(Context::WithClock(fake.clock()), 50ms);
  EXPECT_FALSE(ticker.Wait(soon));
  EXPECT_TRUE(soon.ctx().Err().Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace agent::base
