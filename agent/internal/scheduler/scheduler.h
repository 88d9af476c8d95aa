// The poll task: probes every configured device once at start and then on
// every tick of the poll interval, one device after the other, stores the
// samples, and alerts when a device goes up or down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/internal/alert/notifier.h"
#include "agent/internal/base/context.h"
#include "agent/internal/base/result.h"
#include "agent/internal/base/ticker.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/snmp.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"

namespace agent::scheduler {

// The alert that one ICMP outcome of a device calls for.
enum class Alert : std::uint8_t { kNone, kUp, kDown };

// The alert rule: `previous` is the outcome of the device's latest probe
// before this one (none before its first), `up` this probe's. The first
// probe never alerts; after it, each change alerts once.
Alert AlertFor(std::optional<bool> previous, bool up);

// The probes a scheduler runs, the collector's by default.
struct Probes {
  using Samples = base::Result<std::vector<buffer::Sample>>;
  std::function<base::Result<buffer::Sample>(const std::string& ip)> icmp =
      [](const std::string& ip) { return collector::PollICMP(ip); };
  std::function<Samples(const std::string& ip, const std::string& community, std::uint16_t port)>
      snmp = [](const std::string& ip, const std::string& community, std::uint16_t port) {
        return collector::PollSNMP(ip, community, port);
      };
  std::function<Samples(const std::string& ip, std::uint16_t port,
                        collector::SnmpV3Session& session)>
      snmp_v3 = [](const std::string& ip, std::uint16_t port, collector::SnmpV3Session& session) {
        return collector::PollSNMPv3(ip, port, session);
      };
};

// How a scheduler runs. The defaults are the agent's: the real probes and
// the steady clock.
struct SchedulerOptions {
  Probes probes;
  base::TickerClock clock;
};

// Used by the poll task alone; not thread-safe. The buffer is shared with
// the sync loop and serialises itself.
class Scheduler {
 public:
  Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
            std::shared_ptr<alert::Notifier> notifier, SchedulerOptions options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Polls at once and then on every tick of PollInterval until `stop` is
  // done. A cycle that has begun runs to its end; the stop is looked at only
  // between cycles. Enqueues and alerts carry `stop`.
  void Run(const base::Context& stop);

  // Tells `health` of every probe, insert, alert and cycle, and of each step
  // the task begins. Before Run; without it nothing is reported.
  void ReportTo(std::shared_ptr<health::Health> health) { health_ = std::move(health); }

 private:
  void pollAll(const base::Context& ctx);
  void pollDevice(const base::Context& ctx, const config::Device& device,
                  collector::SnmpV3Session* session);
  void handleStateTransition(const base::Context& ctx, const std::string& ip, bool up);
  // Health reports: a step of the task begins; an insert, counted when it fails.
  void step(std::chrono::nanoseconds limit);
  base::Error enqueue(const base::Context& ctx, const buffer::Sample& sample);

  config::Config cfg_;
  std::shared_ptr<buffer::Buffer> buf_;
  std::shared_ptr<alert::Notifier> notifier_;
  SchedulerOptions options_;
  std::shared_ptr<health::Health> health_;
  // Outcome of each device's latest ICMP probe, keyed by its address text;
  // no entry until its first probe.
  std::unordered_map<std::string, bool> device_up_;
  // One per device, in cfg_.Devices' order; null for an SNMPv2c device.
  // Each keeps its device's derived keys and engine between cycles.
  std::vector<std::unique_ptr<collector::SnmpV3Session>> v3_sessions_;
};

std::unique_ptr<Scheduler> New(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                               std::shared_ptr<alert::Notifier> notifier,
                               SchedulerOptions options = {});

}  // namespace agent::scheduler
