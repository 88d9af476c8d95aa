// The agent's own health as its operator sees it: counters and states the
// poll task and the sync loop report, written out as a metrics file in the
// Prometheus text format and as a one-line status for the service manager,
// and the liveness of both tasks that the service manager's watchdog hears
// about.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"

namespace agent::health {

using Clock = std::chrono::steady_clock;

// How long each step of the two tasks may last before the task counts as
// stuck. A device's two probes: ICMP 3 s and SNMP two attempts of 5 s. An
// alert: the notifier's 10 s. An insert waits at most for the operation
// that holds the connection, which runs under a drain pass's 20 s. The
// sync loop: a registration's 10 s, a drain pass's 20 s. Every step gets
// kStepGrace on top, for the scheduling of a busy machine.
inline constexpr std::chrono::seconds kProbeLimit{13};
inline constexpr std::chrono::seconds kAlertLimit{10};
inline constexpr std::chrono::seconds kEnqueueLimit{20};
inline constexpr std::chrono::seconds kRegisterLimit{10};
inline constexpr std::chrono::seconds kDrainLimit{20};
inline constexpr std::chrono::seconds kStepGrace{2};

// One task's liveness: the deadline of the step it is in. A task is alive
// until it has spent longer in one step than that step's limit. Thread-safe
// and lock-free.
class Task {
 public:
  // Begins a step that ends within `limit` (plus kStepGrace) of now; taking
  // the next step is the task's progress.
  void Step(Clock::duration limit);
  // The same, for a task whose steps run on several threads at once (the
  // poll task's workers): a step never brings forward the deadline of one
  // that another thread may still be in, so the task lives until the
  // latest of them.
  void StepAlongside(Clock::duration limit);
  bool AliveAt(Clock::time_point now) const;

 private:
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

struct Options {
  // The metrics file; empty for none.
  std::string metrics_file;
  // Takes each status line (for the service manager); empty for none.
  std::function<void(const std::string& line)> status;
  // The wall clock the timestamps and ages are read from.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// Thread-safe. The counters are bumped by any thread without waiting; the
// buffer's fill is read from its own in-memory figures, never from the
// database. Publish serialises the writers of the file among themselves
// only.
class Health {
 public:
  Health(const config::Config& cfg, std::shared_ptr<const buffer::Buffer> buf,
         Options options = {});
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The poll task's reports. DeviceProbed of an address that is not
  // configured changes nothing.
  void DeviceProbed(const std::string& ip, bool up);
  // The same by the address's slot, which DeviceSlot gives once, so that a
  // probe's report need not look the address up.
  static constexpr std::size_t kNoDevice = static_cast<std::size_t>(-1);
  std::size_t DeviceSlot(const std::string& ip) const;  // kNoDevice when not configured
  void DeviceProbedAt(std::size_t slot, bool up);
  void EnqueueFailed();
  // The result of an alert; counted only when alerting is enabled.
  void AlertEnded(const base::Error& err);
  // Counts the cycle and publishes.
  void CycleCompleted(Clock::duration duration);

  // The sync loop's report for each tick's work (a registration that failed
  // is a failed pass); publishes.
  void SyncPassEnded(bool ok);

  Task& poll_task() { return poll_; }
  Task& sync_task() { return sync_; }
  // Both tasks alive now.
  bool Alive() const;

  // The metrics file's content: every series with its HELP and TYPE lines.
  std::string Exposition() const;
  // For example "100 devices (3 down), 1,204 samples buffered (oldest
  // 4 min), last sync 12 s ago".
  std::string StatusLine() const;

  // Replaces the metrics file (when there is one) and hands the status line
  // on. A write that fails is logged at WARN, once until the cause changes
  // or a write succeeds; nothing else comes of it.
  void Publish();
  // The last write of the file, for after the buffer has been closed: the
  // file then agrees with the database as left. Publish does nothing from
  // here on.
  void PublishFinal();

  // Writes `content` to `path` by way of a temporary file beside it whose
  // name starts with a dot and does not end in ".prom", renamed over `path`;
  // readable by all (0644), not synced. The temporary file is removed when
  // any step fails. Errors: "creating <quoted temporary path>: <cause>",
  // "writing <quoted temporary path>: <cause>", "renaming <quoted temporary
  // path> to <quoted path>: <cause>".
  static base::Error WriteFileAtomically(const std::string& path, std::string_view content);

 private:
  void writeFileLocked();

  const std::shared_ptr<const buffer::Buffer> buf_;
  const Options options_;
  const std::size_t devices_;
  const bool alerting_;
  // One slot per distinct device address, in the configuration's order:
  // -1 before its first probe, then 1 up or 0 down.
  std::vector<std::string> device_ips_;
  std::unique_ptr<std::atomic<int>[]> device_up_;
  std::unordered_map<std::string, std::size_t> slot_of_;

  std::atomic<std::int64_t> poll_cycles_{0};
  std::atomic<std::int64_t> last_cycle_ns_{0};
  std::atomic<std::int64_t> enqueue_failures_{0};
  std::atomic<std::int64_t> sync_failures_{0};
  std::atomic<std::int64_t> last_sync_ns_{0};  // Unix time; 0 before the first success
  std::atomic<std::int64_t> alerts_sent_{0};
  std::atomic<std::int64_t> alert_failures_{0};
  Task poll_;
  Task sync_;

  std::mutex write_mu_;  // guards the file, last_failure_, final_
  std::string last_failure_;
  bool final_ = false;
};

}  // namespace agent::health
