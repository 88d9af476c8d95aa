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

}  // namespace
}  // namespace agent::base
