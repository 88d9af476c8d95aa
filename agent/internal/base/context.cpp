/*
 * Implements contexts as shared ContextState objects to which Context, CancelFunc and Callback are
 * handles. A state ends once, in cancel(), reached through a CancelFunc, through err() seeing the
 * deadline passed, or through the callback a child registered with its parent. Ending it wakes the
 * waiters and then runs the callbacks, which is how a cancel travels down to children. mu_ is
 * released before callbacks or the clock are called, so these may come back into the same state.
 */
#include "agent/internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace agent::base {

namespace {
// The state whose clock's wait runs on this thread: a clock that waits on the
// context itself (as the default wait_until does) comes back to the
// condition variable instead of to the clock.
thread_local const ContextState* t_clock_wait = nullptr;
}  // namespace

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  // A null `clock` is the steady clock.
  ContextState(std::optional<Context::Clock::time_point> deadline,
               std::shared_ptr<const TickerClock> clock)
      : deadline_(deadline), clock_(std::move(clock)) {}

  const std::optional<Context::Clock::time_point>& deadline() const { return deadline_; }
  const std::shared_ptr<const TickerClock>& clock() const { return clock_; }
  Context::Clock::time_point now() const { return clock_ ? clock_->now() : Context::Clock::now(); }

  // Notices a passed deadline and ends the context on the caller's thread, callbacks included. If
  // another thread cancels between the two locks, cancel() here does nothing and err_ is read
  // again, so the caller gets the reason that came first.
  Error err() {
    {
      std::lock_guard lock(mu_);
      if (done_) return err_;
    }
    if (deadline_ && now() >= *deadline_) {
      cancel(Error::DeadlineExceeded());
      std::lock_guard lock(mu_);
      return err_;
    }
    return {};
  }

  // Ends the context with `reason` unless it has ended already, then runs the
  // callbacks registered so far on this thread.
  void cancel(const Error& reason) {
    // Swapped out under the lock and run without it, so that a callback can call err() or drop its
    // own handle without deadlock.
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = reason;
      to_run.swap(callbacks_);
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    // Wakes the waits on done_ before the callbacks run; the second notify below is for remove(),
    // which waits for running_ to fall.
    cv_.notify_all();
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
  }

  // Returns 0 when the callback ran at once because the context was done.
  std::uint64_t add(std::function<void()> fn) {
    {
      std::unique_lock lock(mu_);
      if (!done_) {
        // Ids start at 1, which leaves 0 free to mean "ran at once"; OnDone() turns that into an
        // empty handle.
        const std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    // Already taken by cancel(): wait until it has run, unless this thread is
    // the one running it.
    if (running_ && runner_ != std::this_thread::get_id()) {
      // Waits for the whole batch that cancel() took, not just for this callback, so a slow
      // neighbour delays the caller too.
      cv_.wait(lock, [this] { return !running_; });
    }
  }

  bool waitUntil(Context::Clock::time_point until) {
    // Never waits past the context's own deadline: with a deadline in 20ms and `until` in 10s, the
    // limit is 20ms away, and the err() after the wait then ends the context and makes the result
    // true.
    const auto limit = deadline_ ? std::min(until, *deadline_) : until;
    if (clock_ && t_clock_wait != this) {
      {
        std::lock_guard lock(mu_);
        if (done_) return true;
      }
      // Saved and restored rather than cleared, since the clock's wait may itself be running
      // inside another context's clock wait on this thread.
      const ContextState* outer = t_clock_wait;
      t_clock_wait = this;
      // shared_from_this() needs the state to be owned by a shared_ptr, which is why states are
      // made with make_shared.
      const bool done = clock_->wait_until(Context(shared_from_this()), limit);
      t_clock_wait = outer;
      return done || !err().ok();
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, limit, [this] { return done_; });
      if (done_) return true;
    }
    return !err().ok();
  }

  void wait() {
    // With no deadline this waits in slices of 24 hours and starts again after each one that ends
    // with the context still running.
    while (!waitUntil(deadline_.value_or(AddSaturating(now(), std::chrono::hours(24))))) {
    }
  }

  void setParentLink(Context::Callback link) { parent_link_ = std::move(link); }

 private:
  const std::optional<Context::Clock::time_point> deadline_;
  const std::shared_ptr<const TickerClock> clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_id_ = 1;
  bool running_ = false;
  std::thread::id runner_;
  Context::Callback parent_link_;  // unregisters from the parent on destruction
};

std::chrono::steady_clock::time_point AddSaturating(std::chrono::steady_clock::time_point t,
                                                    std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  Clock::rep sum = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of d tells which
  // limit was crossed.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> kBackground =
      std::make_shared<ContextState>(std::nullopt, nullptr);
  return Context(kBackground);
}

Context Context::WithClock(TickerClock clock) {
  return Context(std::make_shared<ContextState>(
      std::nullopt, std::make_shared<const TickerClock>(std::move(clock))));
}

Error Context::Err() const { return state_->err(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline(); }

void Context::Wait() const { state_->wait(); }

bool Context::WaitUntil(Clock::time_point until) const { return state_->waitUntil(until); }

bool Context::WaitFor(Clock::duration d) const {
  return WaitUntil(AddSaturating(state_->now(), d));
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  const std::uint64_t id = state_->add(std::move(fn));
  if (id == 0) return {};
  return Callback(state_, id);
}

Context::Callback::Callback(Callback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far before taking over the other one; like the destructor,
    // this can block while that callback runs on another thread.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() { reset(); }

void Context::Callback::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(Error::Canceled());
}

std::shared_ptr<ContextState> Context::makeChild(const Context& parent,
                                                 std::optional<Clock::time_point> deadline) {
  auto parent_deadline = parent.Deadline();
  // The earlier deadline wins: a parent with 10s left gives a child asking for 1h those 10s. The
  // child can then notice the time by itself, without anyone calling Err() on the parent.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  auto child = std::make_shared<ContextState>(deadline, parent.state_->clock());
  // Weak in both directions: the parent's callback list must not keep the
  // parent (or the child) alive.
  std::weak_ptr<ContextState> weak_child = child;
  std::weak_ptr<ContextState> weak_parent = parent.state_;
  // If the parent has ended already, the callback runs inside this call and the child is returned
  // cancelled, with an empty link.
  auto link = parent.OnDone([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (c && p) c->cancel(p->err());
  });
  // The link holds the parent's state strongly, so a child keeps its parent alive; a strong
  // reference the other way would close a cycle.
  child->setParentLink(std::move(link));
  return child;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = Context::makeChild(parent, std::nullopt);
  return {Context(child), CancelFunc(child)};
}

ScopedContext::ScopedContext(const Context& parent, Context::Clock::duration timeout)
    : ctx_(Context::makeChild(parent, AddSaturating(parent.state_->now(), timeout))),
      cancel_(ctx_.state_) {}

}  // namespace agent::base
