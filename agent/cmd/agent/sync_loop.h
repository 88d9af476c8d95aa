// The sync loop: keeps the agent registered with the control plane and
// empties the buffer into it every 30 seconds.
#pragma once

#include <chrono>

#include "agent/internal/base/context.h"
#include "agent/internal/base/ticker.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"
#include "agent/internal/sync/client.h"

namespace agent::cmd {

inline constexpr std::chrono::seconds kSyncPeriod{30};
inline constexpr std::chrono::seconds kRegisterTimeout{10};
inline constexpr std::chrono::seconds kDrainTimeout{20};

// How the loop runs. The defaults are the agent's; tests (and test harnesses
// through the binary's -sync-period-for-test) tick faster, and tests give the
// clients' dial options or the clock the ticks are waited on.
struct SyncLoopOptions {
  std::chrono::nanoseconds period = kSyncPeriod;
  sync::DialOptions dial;
  base::TickerClock clock;
};

// Runs until `ctx` is done, then closes its client and returns. Ticks fall
// due every options.period (kSyncPeriod) from the start, the first one
// period after it.
//
// States: without a client, a tick dials and registers (10 s limit) and,
// once registered, drains in the same tick; with a client, a tick drains
// (20 s limit). Any failure is logged at WARN, the client is closed and
// dropped, and the next tick starts again from a fresh dial.
//
// `health`, when given, is told of each step the loop begins and of each
// tick's outcome.
void runSyncLoop(const base::Context& ctx, config::Config cfg, buffer::Buffer& buf,
                 const SyncLoopOptions& options = {}, health::Health* health = nullptr);

}  // namespace agent::cmd
