/*
 * Collects what the poll task and the sync loop report and turns it into a metrics file and a
 * status line. Reports land in relaxed atomics, so reporting threads do not wait for each other;
 * the end of a cycle or of a sync pass then calls Publish, which renders the file under a mutex
 * and passes the status on after releasing it. Liveness runs apart from this: a task stores the
 * deadline of its current step, and Alive compares both deadlines with the steady clock.
 * PublishFinal writes the file one last time and turns later Publish calls into no-ops.
 */
#include "agent/internal/health/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/version/version.h"

namespace agent::health {

namespace {

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double.
void appendDouble(std::string& out, double v) {
  // The shortest form of a double needs at most 24 characters. It may use an exponent, 1700000000
  // becoming 1.7e+09, and does not depend on the locale, so the decimal point stays a point.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A label value in the text format: backslash, double quote and line feed
// escaped.
void appendLabelValue(std::string& out, std::string_view v) {
  // The quotes are added here; callers write only the label's name, the = and the braces.
  out += '"';
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

// The help text goes out unescaped, so it must hold no line feed or backslash; the callers pass
// literals.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendSeries(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::int64_t value) {
  appendHeader(out, name, type, help);
  out += name;
  out += ' ';
  appendInt(out, value);
  out += '\n';
}

// 1204 as "1,204".
std::string grouped(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 1204 at i = 1, with 3 left. The i
    // > 0 test keeps 204 from becoming ",204".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

// An age in its largest whole unit: "12 s", "4 min", "3 h", "2 d".
std::string age(std::int64_t seconds) {
  // The wall clock can be set back behind a recorded time; such an age shows as 0 s.
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  // Hours run on to two days: 90000 s is "25 h", 172800 s is "2 d".
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

base::Error errnoError(int err) { return base::Error::New(base::ErrnoText(err)); }

}  // namespace

namespace {
// Saturating: a poll interval of centuries waits past the clock's range.
Clock::rep deadlineOf(Clock::duration limit) {
  return base::AddSaturating(base::AddSaturating(Clock::now(), limit), kStepGrace)
      .time_since_epoch()
      .count();
}
}  // namespace

// A plain store, so a short step after a long one brings the deadline forward. That suits a task
// whose steps follow one another on one thread. Relaxed order is enough, as the deadline publishes
// no other data.
void Task::Step(Clock::duration limit) {
  deadline_.store(deadlineOf(limit), std::memory_order_relaxed);
}

void Task::StepAlongside(Clock::duration limit) {
  const Clock::rep next = deadlineOf(limit);
  // Before the first step the deadline is the clock's end; the first step
  // replaces it, any later one only moves it on.
  const Clock::rep none = Clock::time_point::max().time_since_epoch().count();
  Clock::rep current = deadline_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the test is made again against what another thread just
  // stored. With current at 30 and next at 25 the loop ends without a write; with current at 20 it
  // stores 25. Without the test for none, the first step could never replace the clock's end, and
  // the task would count as alive for good.
  while ((current == none || current < next) &&
         !deadline_.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
  }
}

bool Task::AliveAt(Clock::time_point now) const {
  return now.time_since_epoch().count() <= deadline_.load(std::memory_order_relaxed);
}

// devices_ counts the configured entries, while the slots count distinct addresses: three devices
// of which two share an address give 3 and 2.
Health::Health(const config::Config& cfg, std::shared_ptr<const buffer::Buffer> buf,
               Options options)
    : buf_(std::move(buf)),
      options_(std::move(options)),
      devices_(cfg.Devices.size()),
      alerting_(cfg.Alerting.Telegram.Enabled) {
  for (const config::Device& d : cfg.Devices) {
    // The slot number is taken before the push, so it is the index the address is about to get. A
    // repeated address fails to emplace and adds no slot.
    if (slot_of_.emplace(d.IP, device_ips_.size()).second) device_ips_.push_back(d.IP);
  }
  // Atomics cannot be moved, hence a fixed array instead of a vector. It starts zeroed, which
  // would read as down, so each slot is set to -1.
  device_up_ = std::make_unique<std::atomic<int>[]>(device_ips_.size());
  for (std::size_t i = 0; i < device_ips_.size(); ++i) device_up_[i].store(-1);
}

void Health::DeviceProbed(const std::string& ip, bool up) { DeviceProbedAt(DeviceSlot(ip), up); }

// The map does not change after construction, so the lookup needs no lock.
std::size_t Health::DeviceSlot(const std::string& ip) const {
  const auto it = slot_of_.find(ip);
  return it == slot_of_.end() ? kNoDevice : it->second;
}

void Health::DeviceProbedAt(std::size_t slot, bool up) {
  // The bounds check also drops kNoDevice, the largest size_t, which is how a report for an
  // unknown address comes to nothing.
  if (slot < device_ips_.size()) device_up_[slot].store(up ? 1 : 0, std::memory_order_relaxed);
}

void Health::EnqueueFailed() { enqueue_failures_.fetch_add(1, std::memory_order_relaxed); }

void Health::AlertEnded(const base::Error& err) {
  if (!alerting_) return;
  (!err.ok() ? alert_failures_ : alerts_sent_).fetch_add(1, std::memory_order_relaxed);
}

void Health::CycleCompleted(Clock::duration duration) {
  // Stored before Publish, so the file written by this call already shows this cycle.
  last_cycle_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count(),
                       std::memory_order_relaxed);
  poll_cycles_.fetch_add(1, std::memory_order_relaxed);
  Publish();
}

void Health::SyncPassEnded(bool ok) {
  if (ok) {
    // A failed pass leaves this time alone, so the age in the status line keeps growing until a
    // pass succeeds.
    last_sync_ns_.store(unixNanos(options_.now()), std::memory_order_relaxed);
  } else {
    sync_failures_.fetch_add(1, std::memory_order_relaxed);
  }
  Publish();
}

bool Health::Alive() const {
  // One reading serves both tasks. The clock is steady, so setting the wall clock neither kills
  // nor revives a task.
  const Clock::time_point now = Clock::now();
  return poll_.AliveAt(now) && sync_.AliveAt(now);
}

std::string Health::Exposition() const {
  // Taken once, so the buffer's series below come from the same reading. The atomics are loaded
  // one by one and may be slightly apart from it and from each other.
  const buffer::Buffer::Fill fill = buf_->CurrentFill();
  std::string out;
  // A device line with the longest dotted IPv4 address takes 46 characters, so 48 per device saves
  // regrowing the string.
  out.reserve(2048 + 48 * device_ips_.size());

  appendHeader(out, "vandrel_build_info", "gauge",
               "The agent's version and architecture; always 1.");
  out += "vandrel_build_info{version=";
  appendLabelValue(out, version::Version);
  out += ",arch=";
  appendLabelValue(out, version::Arch);
  out += "} 1\n";

  appendSeries(out, "vandrel_devices", "gauge", "Devices configured.",
               static_cast<std::int64_t>(devices_));

  appendHeader(out, "vandrel_device_up", "gauge",
               "1 when the device's latest ICMP probe was answered, 0 when not.");
  for (std::size_t i = 0; i < device_ips_.size(); ++i) {
    const int up = device_up_[i].load(std::memory_order_relaxed);
    // An address not yet probed gets no line, which keeps unknown distinct from down.
    if (up < 0) continue;
    out += "vandrel_device_up{device=";
    appendLabelValue(out, device_ips_[i]);
    out += up != 0 ? "} 1\n" : "} 0\n";
  }

  appendSeries(out, "vandrel_poll_cycles_total", "counter", "Poll cycles completed.",
               poll_cycles_.load(std::memory_order_relaxed));
  appendHeader(out, "vandrel_poll_cycle_duration_seconds", "gauge",
               "Duration of the last completed poll cycle.");
  out += "vandrel_poll_cycle_duration_seconds ";
  appendDouble(out, static_cast<double>(last_cycle_ns_.load(std::memory_order_relaxed)) / 1e9);
  out += '\n';
  appendSeries(out, "vandrel_samples_committed_total", "counter",
               "Samples this process committed to the buffer.", fill.committed);
  appendSeries(out, "vandrel_enqueue_failures_total", "counter",
               "Samples lost because their insert into the buffer failed.",
               enqueue_failures_.load(std::memory_order_relaxed));
  appendSeries(out, "vandrel_buffer_rows", "gauge", "Samples in the buffer now.", fill.rows);
  appendSeries(out, "vandrel_buffer_oldest_sample_timestamp_seconds", "gauge",
               "Collection time of the oldest sample in the buffer; 0 when it is empty.",
               fill.rows > 0 ? fill.oldest : 0);
  appendSeries(out, "vandrel_samples_shipped_total", "counter",
               "Samples acknowledged by the control plane and deleted from the buffer.",
               fill.deleted);
  appendSeries(out, "vandrel_sync_failures_total", "counter", "Sync passes that failed.",
               sync_failures_.load(std::memory_order_relaxed));
  appendHeader(out, "vandrel_last_successful_sync_timestamp_seconds", "gauge",
               "End of the last sync pass that succeeded; 0 before the first.");
  out += "vandrel_last_successful_sync_timestamp_seconds ";
  // Whole milliseconds first, since a present-day nanosecond count has more digits than a double
  // keeps: 1700000000123456789 becomes 1700000000123, then 1700000000.123.
  appendDouble(out,
               static_cast<double>(last_sync_ns_.load(std::memory_order_relaxed) / 1000000) / 1e3);
  out += '\n';
  appendSeries(out, "vandrel_alerts_sent_total", "counter", "Alerts sent.",
               alerts_sent_.load(std::memory_order_relaxed));
  appendSeries(out, "vandrel_alert_failures_total", "counter", "Alerts that failed.",
               alert_failures_.load(std::memory_order_relaxed));
  return out;
}

std::string Health::StatusLine() const {
  const buffer::Buffer::Fill fill = buf_->CurrentFill();
  const std::int64_t now_s = unixNanos(options_.now()) / 1000000000;
  std::int64_t down = 0;
  for (std::size_t i = 0; i < device_ips_.size(); ++i) {
    // Slots still at -1 are not counted as down.
    if (device_up_[i].load(std::memory_order_relaxed) == 0) ++down;
  }
  std::string line = grouped(static_cast<std::int64_t>(devices_));
  line += devices_ == 1 ? " device (" : " devices (";
  line += grouped(down) + " down), ";
  line += grouped(fill.rows);
  line += fill.rows == 1 ? " sample buffered" : " samples buffered";
  if (fill.rows > 0) line += " (oldest " + age(now_s - fill.oldest) + ")";
  const std::int64_t last_sync = last_sync_ns_.load(std::memory_order_relaxed);
  if (last_sync == 0) {
    line += ", no sync yet";
  } else {
    line += ", last sync " + age(now_s - last_sync / 1000000000) + " ago";
  }
  return line;
}

void Health::Publish() {
  {
    const std::lock_guard lock(write_mu_);
    // Leaves Publish altogether, so the status line is skipped too.
    if (final_) return;
    // The content is rendered under the lock as well, so an older rendering cannot replace a newer
    // file. The status callback runs without the lock and must bear calls from several threads at
    // once.
    writeFileLocked();
  }
  // Outside the lock: a slow reader of the status delays no other writer.
  if (options_.status) options_.status(StatusLine());
}

void Health::PublishFinal() {
  const std::lock_guard lock(write_mu_);
  if (final_) return;
  // Set whether or not the write succeeds; there is no second attempt.
  final_ = true;
  writeFileLocked();
}

// The caller holds write_mu_.
void Health::writeFileLocked() {
  if (options_.metrics_file.empty()) return;
  base::Error err = WriteFileAtomically(options_.metrics_file, Exposition());
  if (err.ok()) {
    // Forgetting the last failure lets the same cause be logged again if it returns after a
    // success.
    last_failure_.clear();
    return;
  }
  if (err.Message() == last_failure_) return;
  last_failure_ = err.Message();
  base::LogWarn("writing metrics file failed",
                {base::StrAttr("path", options_.metrics_file), base::ErrAttr("error", err)});
}

base::Error Health::WriteFileAtomically(const std::string& path, std::string_view content) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For /a/b.prom this is /a/.b.prom.tmp. It must sit in the same directory, as rename does not
  // work across file systems. The name is fixed, so two calls for one path must not overlap;
  // writeFileLocked's mutex keeps its own calls apart.
  const std::string tmp = dir + "." + base_name + ".tmp";

  // O_TRUNC clears what an interrupted run left behind, and O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Error::Wrap("creating " + base::Quote(tmp), errnoError(errno));
  // The mode as asked, whatever the process's umask.
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  // EIO stands in when errno is 0; otherwise a failed write would pass for success and be renamed
  // into place.
  if (err == 0 && !base::WriteAll(fd, content)) err = errno != 0 ? errno : EIO;
  // close can report a late write error, so it counts, but an earlier error is kept as the cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return base::Error::Wrap("writing " + base::Quote(tmp), errnoError(err));
  }
  // The rename swaps the file in one step: a reader opening the path gets the old content or the
  // new, not a part.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    err = errno;
    ::unlink(tmp.c_str());
    return base::Error::Wrap("renaming " + base::Quote(tmp) + " to " + base::Quote(path),
                             errnoError(err));
  }
  return {};
}

}  // namespace agent::health
