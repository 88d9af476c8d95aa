// The poll task: probes every configured device once at start and then on
// every tick of the poll interval, one device after the other, stores the
// samples, and alerts when a device goes up or down.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/internal/alert/notifier.h"
#include "agent/internal/base/context.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"

namespace agent::collector {
class SnmpV3Session;
}  // namespace agent::collector

namespace agent::scheduler {

// Used by the poll task alone; not thread-safe. The buffer is shared with
// the sync loop and serialises itself.
class Scheduler {
 public:
  Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
            std::shared_ptr<alert::Notifier> notifier);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Polls at once and then on every tick of PollInterval until `stop` is
  // done. A cycle that has begun runs to its end; the stop is looked at only
  // between cycles. Enqueues and alerts carry `stop`.
  void Run(const base::Context& stop);

 private:
  void pollAll(const base::Context& ctx);
  void pollDevice(const base::Context& ctx, const config::Device& device,
                  collector::SnmpV3Session* session);
  void handleStateTransition(const base::Context& ctx, const std::string& ip, bool up);

  config::Config cfg_;
  std::shared_ptr<buffer::Buffer> buf_;
  std::shared_ptr<alert::Notifier> notifier_;
  // Outcome of each device's latest ICMP probe, keyed by its address text;
  // no entry until its first probe.
  std::unordered_map<std::string, bool> deviceUp_;
  // One per device, in cfg_.Devices' order; null for an SNMPv2c device.
  // Each keeps its device's derived keys and engine between cycles.
  std::vector<std::unique_ptr<collector::SnmpV3Session>> v3_sessions_;
};

std::unique_ptr<Scheduler> New(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                               std::shared_ptr<alert::Notifier> notifier);

}  // namespace agent::scheduler
