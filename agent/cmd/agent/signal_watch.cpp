#include "agent/cmd/agent/signal_watch.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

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
      // Judged by the state before the wait: a signal that was already on
      // its way while the agent was stopping changes nothing.
      const bool released = released_.load();
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!released) {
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
  const sigset_t pending_set = stopSignals();
  // Signals that arrived while the agent was stopping change nothing: take
  // them before the default action comes back.
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pending_set, nullptr, &no_wait) > 0) {
  }
  released_.store(true);
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace agent::cmd
