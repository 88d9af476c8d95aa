// The poll task: probes every configured device once at start and then on
// every tick of the poll interval, one device after the other, stores the
// samples, and alerts when a device goes up or down.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "agent/internal/alert/notifier.h"
#include "agent/internal/base/context.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"

namespace agent::scheduler {

// Used by the poll task alone; not thread-safe. The buffer is shared with
// the sync loop and serialises itself.
class Scheduler {
 public:
  Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
            std::shared_ptr<alert::Notifier> notifier);

  // Polls at once and then on every tick of PollInterval until `stop` is
  // done. A cycle that has begun runs to its end; the stop is looked at only
  // between cycles. Enqueues and alerts carry `stop`.
  void Run(const base::Context& stop);

 private:
  void pollAll(const base::Context& ctx);
  void pollDevice(const base::Context& ctx, const config::Device& device);
  void handleStateTransition(const base::Context& ctx, const std::string& ip, bool up);

  config::Config cfg_;
  std::shared_ptr<buffer::Buffer> buf_;
  std::shared_ptr<alert::Notifier> notifier_;
  // Outcome of each device's latest ICMP probe, keyed by its address text;
  // no entry until its first probe.
  std::unordered_map<std::string, bool> deviceUp_;
};

std::unique_ptr<Scheduler> New(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                               std::shared_ptr<alert::Notifier> notifier);

}  // namespace agent::scheduler
