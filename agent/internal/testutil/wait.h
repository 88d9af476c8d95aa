// Bounded polling for tests that watch another thread or process.
#pragma once

#include <chrono>
#include <functional>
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

}  // namespace agent::testutil
