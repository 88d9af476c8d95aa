// Test-only: work that must run when a scope ends, also when an assertion
// returns early.
#pragma once

#include <functional>
#include <utility>

namespace agent::testutil {

// Runs `fn` when the scope ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace agent::testutil
