// The stop context: cancelled by the first SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <thread>

#include "agent/internal/base/context.h"

namespace agent::cmd {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it) and takes them on a thread of its own with sigwait; no
// work is done in a signal handler. The first signal cancels ctx(); later
// ones change nothing until Release(), after which both signals have their
// default effect again. Construct it before any other thread starts.
class SignalWatch {
 public:
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Leaves the watch thread behind on purpose: the process exits right after
  // Release() without waiting for anything.
  ~SignalWatch() = default;

  const base::Context& ctx() const { return ctx_; }

  // Cancels ctx() (a no-op after a signal) and gives SIGINT and SIGTERM their
  // default action back.
  void Release();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> released_{false};
};

}  // namespace agent::cmd
