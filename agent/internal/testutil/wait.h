// Bounded polling for tests that watch another thread or process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace agent::testutil {

// Checks `pred` every 20 ms until it holds or `limit` has passed; returns
// its last result.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A flag that one thread sets once and others wait for, each wait bounded.
class Notification {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True once notified; false when `limit` passed first.
  bool WaitFor(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;  // guards set_
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace agent::testutil
