#include "agent/cmd/agent/signal_watch.h"

#include <pthread.h>
#include <signal.h>

namespace agent::cmd {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

SignalWatch::SignalWatch() : ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The thread and its state live until the process exits.
  std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!released_.load()) {
        cancel_();  // the first signal stops the agent; repeats change nothing
        continue;
      }
      // Released: take the default action for this signal now.
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      return;
    }
  }).detach();
}

void SignalWatch::Release() {
  cancel_();
  released_.store(true);
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace agent::cmd
