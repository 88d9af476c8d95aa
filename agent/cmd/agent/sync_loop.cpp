/*
 * Ships buffered samples to the control plane on a ticker, keeping one client for as long as its
 * passes succeed. connect hands over a client only after registration, so between ticks
 * runSyncLoop holds either a registered client or none, and that pointer alone decides whether the
 * next tick must connect first. Failures are not retried within a tick, so the ticker also sets
 * the pace of retries.
 */
#include "agent/cmd/agent/sync_loop.h"

#include <memory>
#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/sync/client.h"

namespace agent::cmd {

using base::ErrAttr;
using base::IntAttr;

namespace {

// Dials and registers; returns the registered client, or none after logging
// the failure.
std::unique_ptr<sync::Client> connect(const base::Context& ctx, const config::Config& cfg,
                                      const sync::DialOptions& options) {
  auto dialed = sync::Client::Dial(cfg, options);
  if (!dialed.has_value()) {
    base::LogWarn("dialing control plane failed, will retry", {ErrAttr("error", dialed.error())});
    return nullptr;
  }
  std::unique_ptr<sync::Client> client = std::move(dialed).value();
  base::Error err;
  {
    // Derived from ctx, so a stop ends the registration as well as the timeout does.
    const base::ScopedContext registration(ctx, kRegisterTimeout);
    err = client->Register(registration);
  }
  if (!err.ok()) {
    base::LogWarn("registering with control plane failed, will retry", {ErrAttr("error", err)});
    client->Close();
    return nullptr;
  }
  base::LogInfo("registered with control plane");
  return client;
}

}  // namespace

void runSyncLoop(const base::Context& ctx, config::Config cfg, buffer::Buffer& buf,
                 const SyncLoopOptions& options, health::Health* health) {
  const auto step = [health](std::chrono::nanoseconds limit) {
    if (health != nullptr) health->sync_task().Step(limit);
  };
  const auto ended = [health](bool ok) {
    if (health != nullptr) health->SyncPassEnded(ok);
  };
  base::Ticker ticker(options.period, options.clock);
  std::unique_ptr<sync::Client> client;
  for (;;) {
    // The wait is reported as a step too, so that an idle loop is not measured against the limit
    // of the work before it.
    step(options.period);
    // A stop during a pass shows up as that pass's failure; the loop then comes back here and
    // ends.
    if (!ticker.Wait(ctx)) break;
    if (!client) {
      step(health::kRegisterLimit);
      client = connect(ctx, cfg, options.dial);
      if (!client) {
        ended(false);
        continue;
      }
    }
    step(health::kDrainLimit);
    std::int64_t count = 0;
    base::Error err;
    {
      // The limit starts afresh after registration, so a tick that does both may take 10 s + 20 s,
      // one whole default period.
      const base::ScopedContext pass(ctx, kDrainTimeout);
      std::tie(count, err) = client->DrainOnce(pass, buf);
    }
    if (!err.ok()) {
      base::LogWarn("sync failed, will retry",
                    {ErrAttr("error", err), IntAttr("samples_sent_before_failure", count)});
      client->Close();
      client.reset();
      ended(false);
      continue;
    }
    // An empty pass logs nothing but still counts as a success.
    if (count > 0) base::LogInfo("synced buffered samples", {IntAttr("count", count)});
    ended(true);
  }
  if (client) client->Close();
}

}  // namespace agent::cmd
