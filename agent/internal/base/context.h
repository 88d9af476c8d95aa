// Cancellation contexts: a root that never ends, children that end with their
// parent, at their own deadline or when cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/internal/base/error.h"

namespace agent::base {

class ContextState;
class CancelFunc;
struct TickerClock;

// t + d held at the clock's limits instead of overflowing: a deadline beyond
// the range of the clock is one that never comes.
std::chrono::steady_clock::time_point AddSaturating(std::chrono::steady_clock::time_point t,
                                                    std::chrono::steady_clock::duration d);

// A copyable handle to shared state; all methods are thread-safe.
//
// A deadline is noticed without a timer thread: Err() and the waits compare
// it with the context's clock (the steady clock unless a root was made with
// another), and the first call that sees it passed ends the context
// (callbacks run then). Operations that must react at the deadline on their
// own (an SQLite progress handler, a gRPC deadline) check Err() or use
// Deadline().
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();
  // A context that is never done, like Background(), whose descendants read
  // their deadlines from `clock`: a timeout starts at clock.now(), Err()
  // compares with clock.now(), and the waits block in clock.wait_until (a
  // wait_until that waits on the context itself, as the default does, gets
  // the condition variable's wait). For tests that move time themselves; a
  // context on such a clock is not for code that hands Deadline() to a
  // library or a condition variable, which read the real clocks.
  static Context WithClock(TickerClock clock);

  // Empty while the context runs; Error::Canceled() or
  // Error::DeadlineExceeded() once it has ended (the first reason sticks).
  Error Err() const;
  // A time point on the context's clock.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `until` has come; true when done.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` once when the context ends, on the thread that ends it, or at
  // once on this thread when it has ended already. The callback must be short
  // and must not take locks that the cancelling thread may hold. Destroying
  // the returned handle unregisters the callback and waits for a run of it
  // that is in progress on another thread.
  class Callback;
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

 private:
  friend class ScopedContext;
  friend class ContextState;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::shared_ptr<ContextState> makeChild(const Context& parent,
                                                 std::optional<Clock::time_point> deadline);
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

class Context::Callback {
 public:
  Callback() = default;
  Callback(Callback&& other) noexcept;
  Callback& operator=(Callback&& other) noexcept;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback();

 private:
  friend class Context;
  Callback(std::shared_ptr<ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void reset();
  std::shared_ptr<ContextState> state_;
  std::uint64_t id_ = 0;
};

// The time a context or a Ticker reads and waits on. The default is the
// steady clock and the context's own wait; a test gives a clock whose time it
// moves itself.
struct TickerClock {
  using Clock = Context::Clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Blocks until `until` has come or `ctx` is done; true when done.
  std::function<bool(const Context& ctx, Clock::time_point until)> wait_until =
      [](const Context& ctx, Clock::time_point until) { return ctx.WaitUntil(until); };
};

// Cancels the context it was made with; copyable, calling it again is a no-op.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend class ScopedContext;
  explicit CancelFunc(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

// A child of `parent` that ends with it or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child of `parent` with a deadline that is cancelled when it goes out of
// scope: "cancelled as soon as its call returns". The timeout starts at the
// parent's clock's now. A timeout beyond the clock's range gives the
// deadline Clock::time_point::max(), never reached.
class ScopedContext {
 public:
  ScopedContext(const Context& parent, Context::Clock::duration timeout);
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { cancel_(); }

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT(google-explicit-constructor)
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace agent::base
