#include "agent/internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/internal/testutil/fake_clock.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsTheContextAndItsChildrenOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  ScopedContext child(parent, 1h);
  std::atomic<int> calls{0};
  auto cb = child.ctx().OnDone([&] { ++calls; });
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(child.ctx().Err().ok());

  std::thread t([&cancel = cancel] { cancel(); });
  child.ctx().Wait();
  t.join();
  cancel();  // again: no effect
  EXPECT_TRUE(parent.Err().Is(ErrorKind::kCanceled));
  EXPECT_EQ(child.ctx().Err().Message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(Context::Background().Err().ok());
}

TEST(ContextTest, DeadlineEndsTheChildButNotTheParent) {
  testutil::FakeClock fake;
  auto [parent, cancel] = WithCancel(Context::WithClock(fake.clock()));
  const auto start = fake.now();
  ScopedContext child(parent, 20ms);
  EXPECT_EQ(child.ctx().Deadline(), start + 20ms);
  std::atomic<bool> fired{false};
  auto cb = child.ctx().OnDone([&] { fired = true; });
  fake.Advance(19ms);
  EXPECT_TRUE(child.ctx().Err().ok());
  EXPECT_FALSE(fired.load());
  // The wait goes through the clock and ends at the deadline, not at its own end.
  EXPECT_TRUE(child.ctx().WaitFor(10s));
  EXPECT_EQ(fake.now(), start + 20ms);
  EXPECT_EQ(child.ctx().Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(parent.Err().ok());
  // A grandchild never outlives its parent's deadline, and sees it as its reason.
  ScopedContext grandchild(child.ctx(), 1h);
  EXPECT_TRUE(grandchild.ctx().Err().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ScopedChildIsCancelledWhenItLeavesScope) {
  Context kept = Context::Background();
  {
    ScopedContext child(Context::Background(), 1h);
    kept = child.ctx();
  }
  EXPECT_TRUE(kept.Err().Is(ErrorKind::kCanceled));
}

TEST(ContextTest, CallbackOnEndedContextRunsAtOnceAndUnregisteredOneNever) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int late = 0;
  int removed = 0;
  {
    auto cb = ctx.OnDone([&] { ++removed; });
  }
  cancel();
  auto cb = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(removed, 0);
}

// On the steady clock, and on a clock whose wait is the context's own (the
// default's): its wait must come back to the condition variable, not to the
// clock again.
TEST(ContextTest, WaitUntilReturnsFalseWhenTimeComesFirst) {
  const struct {
    const char* name;
    Context root;
  } kCases[] = {
      {"steady clock", Context::Background()},
      {"clock that waits on the context", Context::WithClock(TickerClock{})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(c.root);
    EXPECT_FALSE(ctx.WaitFor(5ms));
    ScopedContext soon(ctx, 5ms);
    EXPECT_TRUE(soon.ctx().WaitFor(1h));
    EXPECT_TRUE(soon.ctx().Err().Is(ErrorKind::kDeadlineExceeded));
    cancel();
    EXPECT_TRUE(ctx.WaitFor(1h));
  }
}

TEST(ContextTest, TimeArithmeticHoldsAtTheClockLimits) {
  using Clock = Context::Clock;
  const auto max = Clock::time_point::max();
  const auto min = Clock::time_point::min();
  const auto mid = Clock::time_point(Clock::duration::max() / 2);
  const struct {
    Clock::time_point t;
    Clock::duration d;
    Clock::time_point want;
  } kCases[] = {
      {mid, 1h, mid + 1h},
      {mid, -1h, mid - 1h},
      {mid, Clock::duration::max(), max},
      {mid, std::chrono::hours(2562047), max},
      {max, 1ns, max},
      {Clock::time_point(-(Clock::duration::max() / 2)), Clock::duration::min(), min},
      {min, -1ns, min},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AddSaturating(c.t, c.d), c.want)
        << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
}

// A timeout beyond the clock's range is one that never comes, not a time
// point that wrapped into the past.
TEST(ContextTest, HugeTimeoutsNeverExpire) {
  using Clock = Context::Clock;
  ScopedContext forever(Context::Background(), Clock::duration::max());
  EXPECT_EQ(forever.ctx().Deadline(), Clock::time_point::max());
  EXPECT_TRUE(forever.ctx().Err().ok());
  ScopedContext nearer(forever, 1h);
  ASSERT_TRUE(nearer.ctx().Deadline().has_value());
  EXPECT_LT(*nearer.ctx().Deadline(), Clock::now() + 2h);

  auto [ctx, cancel] = WithCancel(forever);
  EXPECT_FALSE(ctx.WaitFor(Clock::duration::min()));
  std::thread t([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(Clock::duration::max()));  // ended by the cancel
  t.join();
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(forever.ctx().Err().ok());
}

}  // namespace
}  // namespace agent::base
