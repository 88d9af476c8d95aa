// The poll task: probes every configured device once at start and then on
// every tick of the poll interval, stores the samples, and alerts when a
// device goes up or down. Devices are polled one after the other or, when
// the configuration asks for it, up to PollWorkers of them at once.
//
// What it talks to comes in from outside: the probes that ask a device for
// samples, the sink that sends alerts (probes.h has the agent's own), and
// the buffer. The scheduler has no default for any of them, so a test that
// leaves one out stops at once instead of reaching the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"
#include "agent/internal/base/ticker.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"

namespace agent::scheduler {

// The alert that one ICMP outcome of a device calls for.
enum class Alert : std::uint8_t { kNone, kUp, kDown };

// The alert rule: `previous` is the outcome of the device's latest probe
// before this one (none before its first), `up` this probe's. The first
// probe never alerts; after it, each change alerts once.
Alert AlertFor(std::optional<bool> previous, bool up);

// What a probe keeps for one device from one poll to the next, such as an
// SNMPv3 session's derived keys and the engine it learned.
class DeviceState {
 public:
  virtual ~DeviceState() = default;
};

// One way of asking a device for samples. A probe reads from the configured
// device whatever settings it needs, so a new per-device setting reaches it
// without passing through the scheduler.
class Probe {
 public:
  using Samples = base::Result<std::vector<buffer::Sample>>;

  virtual ~Probe() = default;

  // Called once for each configured device when the scheduler is made, on
  // the constructing thread; what it returns is handed to every Poll of that
  // device. Null (the default) when the probe keeps nothing.
  virtual std::unique_ptr<DeviceState> NewState(const config::Device& device);

  // Polls `device` once: its samples in the order they are to be stored, or
  // the error that kept it from answering. Called from several threads at
  // once for different devices, never twice at once with the same `state`.
  virtual Samples Poll(const config::Device& device, DeviceState* state) = 0;
};

// Where the alerts go (the agent's: alert::Notifier, see probes.h).
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // Sends one alert text; an empty error when it went out or alerting is
  // off. Called from several threads at once when devices are polled side by
  // side.
  virtual base::Error Notify(const base::Context& ctx, const std::string& text) = 0;
};

// How a scheduler polls. The two probes are required (the scheduler stops
// the process when one is missing); the clock is the steady clock unless a
// test gives its own.
struct SchedulerOptions {
  // Decides the device's state: up exactly when it returns no error; its
  // samples (the agent's probe gives one, "icmp_rtt_ms") are then stored.
  std::shared_ptr<Probe> icmp;
  // Runs after the ICMP probe whatever its outcome; never changes the state.
  std::shared_ptr<Probe> snmp;
  base::TickerClock clock;
};

// Run belongs to one thread, the poll task. A cycle polls each device once,
// handing the devices out in configuration order to at most
// cfg.PollWorkers threads: the poll task itself and, with more than one,
// worker threads started for the cycle and joined at its end. With one, the
// poll task polls every device itself, one after the other. The workers
// share the up/down states (atomic), the probes and the alert sink
// (thread-safe themselves); a device's probe states are touched only by the
// worker polling it. The buffer is shared with the sync loop and serialises
// itself.
class Scheduler {
 public:
  // A scheduler over `cfg` (copied), storing into `buf` and alerting through
  // `alerts`. Does no input or output. A null `alerts`, options.icmp or
  // options.snmp ends the process with a message naming it: a scheduler
  // without one could only fail every poll.
  Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
            std::shared_ptr<AlertSink> alerts, SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Polls at once and then on every tick of PollInterval until `stop` is
  // done. A cycle that has begun runs to its end, every device of it; the
  // stop is looked at only between cycles. Enqueues and alerts carry `stop`.
  void Run(const base::Context& stop);

  // Tells `health` of every probe, insert, alert and cycle, and of each step
  // the task begins. Before Run; without it nothing is reported.
  void ReportTo(std::shared_ptr<health::Health> health);

 private:
  // A configured device and what each probe keeps for it. Touched only by
  // the thread polling that device; cycles do not overlap, and a cycle's
  // workers are joined before the next begins.
  struct Slot {
    const config::Device* device;
    std::unique_ptr<DeviceState> icmp;
    std::unique_ptr<DeviceState> snmp;
    std::size_t state;                                    // its address's entry in states_
    std::size_t health_slot = health::Health::kNoDevice;  // its address's slot in health_
  };

  void pollAll(const base::Context& ctx);
  void pollDevices(const base::Context& ctx);
  void pollDevice(const base::Context& ctx, Slot& slot);
  void handleStateTransition(const base::Context& ctx, const Slot& slot, bool up);
  // Health reports: a step of the task begins; an insert, counted when it fails.
  void step(std::chrono::nanoseconds limit);
  base::Error enqueue(const base::Context& ctx, const buffer::Sample& sample);

  const config::Config cfg_;
  const std::shared_ptr<buffer::Buffer> buf_;
  const std::shared_ptr<AlertSink> alerts_;
  const SchedulerOptions options_;
  std::shared_ptr<health::Health> health_;
  std::vector<Slot> slots_;  // one per device of cfg_.Devices, in its order

  // Outcome of the latest ICMP probe of each distinct address: kUnknown
  // until its first probe, then kUp or kDown. Two configured devices with
  // one address share their entry and may be polled side by side: each
  // probe swaps its outcome in with one atomic exchange.
  enum : std::int8_t { kUnknown = -1, kDown = 0, kUp = 1 };
  std::unique_ptr<std::atomic<std::int8_t>[]> states_;
};

}  // namespace agent::scheduler
