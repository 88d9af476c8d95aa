// Figures at full size, each from the agent binary watched from outside:
//   scale    many devices polled several at a time (poll_concurrency): a
//            cycle with silent devices, 100 at a time against one at a
//            time; 10,000 answering devices against 1,000: cycle, CPU per
//            device-cycle, resident memory, and where the time goes
//   backlog  a buffer of 1,000,000 rows drained over mutual TLS by the agent's
//            own sync loop: time, passes, memory during the drain, file size
//            per row before and after; against the bare floor of the same
//            statements and round trips
//   soak     100 devices at a 1 s interval against the reference control
//            plane for MINUTES: memory, descriptors and threads each minute,
//            drift after warm-up, and the loss accounting at the end
// Devices are addresses of 127.0.0.0/8 in a private network namespace, all
// answered by one snmpd listening on 0.0.0.0. The agent's buffer file is read
// only after the agent has exited: with no busy timeout, a reader's lock
// would make an insert fail and lose that sample.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/stored_samples.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kMiB = 1024.0;

std::vector<DeviceConfig> loopbackDevices(int n, int port) {
  std::vector<DeviceConfig> out;
  for (int i = 0; i < n; ++i) out.push_back(Device(LoopbackDevice(i), port));
  return out;
}

// Threads and open descriptors of a live process.
struct Handles {
  std::int64_t threads = 0;
  std::int64_t fds = 0;
};

Handles readHandles(pid_t pid) {
  Handles h;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) h.threads = std::atoll(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++h.fds;
  }
  return h;
}

// SQLite's own view of a database file, read with a private connection.
struct FileStats {
  std::int64_t bytes = 0;
  std::int64_t pages = 0;
  std::int64_t free_pages = 0;
  std::int64_t rows = 0;
};

std::int64_t scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    v = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return v;
}

// Only while no agent runs on the file.
FileStats readFileStats(const std::string& path) {
  FileStats s;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) s.bytes = st.st_size;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    s.pages = scalar(db, "PRAGMA page_count");
    s.free_pages = scalar(db, "PRAGMA freelist_count");
    s.rows = scalar(db, "SELECT count(*) FROM pending_metrics");
  }
  sqlite3_close(db);
  return s;
}

// Rows ever given an id (sqlite_sequence); only while no agent runs.
std::int64_t highestId(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t v = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    v = scalar(db, "SELECT seq FROM sqlite_sequence WHERE name = 'pending_metrics'");
  }
  sqlite3_close(db);
  return std::max<std::int64_t>(v, 0);
}

std::string mibText(double kib) { return Fixed(kib / kMiB, 1) + " MiB"; }

// Failure lines of an agent log: enqueues cancelled by the stop (the end of
// the last cycle, no loss of the running agent) apart, how many enqueues
// failed, and the first line of each kind of failure.
struct LogFailures {
  std::int64_t enqueue_failures = 0;
  std::int64_t stop_cancelled = 0;
  std::map<std::string, std::string> first;  // "WARN sync failed" -> its first line
};

LogFailures readFailures(const std::string& log_path) {
  LogFailures out;
  std::istringstream lines(ReadFile(log_path));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t kind_end = line.find(" failed");
    if (kind_end == std::string::npos) continue;
    const std::size_t level = line.find(' ', line.find(' ') + 1);
    if (level == std::string::npos || level > kind_end) continue;
    if (line.find("sample failed") != std::string::npos) {
      if (line.find("context canceled") != std::string::npos) {
        ++out.stop_cancelled;
        continue;
      }
      ++out.enqueue_failures;
    }
    out.first.emplace(line.substr(level + 1, kind_end + 7 - level - 1),
                      line.substr(level + 1, 240));
  }
  return out;
}

// ---- scale ----

// Devices that never answer: addresses of 10.200.0.0/16, routed into one end
// of a veth pair whose other end drops every frame (the sending end has ARP
// off, so its frames carry its own MAC as destination, which the other end
// does not take). Neither an echo reply nor an ICMP error ever comes back.
void routeSilentDevices() {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "vsilent0", "type", "veth", "peer", "name", "vsilent1"},
      {"ip", "link", "set", "vsilent0", "arp", "off", "up"},
      {"ip", "link", "set", "vsilent1", "up"},
      {"ip", "route", "add", "10.200.0.0/16", "dev", "vsilent0"},
  };
  for (const auto& step : steps) {
    if (agent::testutil::RunCommand(step) != 0) Fail("cannot route silent devices");
  }
}

std::string silentDevice(int i) {
  return "10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// `n` devices of which `dead` never answer, spread evenly with the last one
// among them (so that its failure closes the cycle); the others are
// loopback addresses answered by snmpd.
std::vector<DeviceConfig> mixedDevices(int n, int dead, int port) {
  std::vector<DeviceConfig> out;
  int live = 0, silent = 0;
  for (int i = 0; i < n; ++i) {
    const bool is_dead = dead > 0 && (i + 1) % (n / dead) == 0 && silent < dead;
    out.push_back(Device(is_dead ? silentDevice(silent++) : LoopbackDevice(live++), port));
  }
  return out;
}

// user + system CPU seconds of a live process; 0 when it cannot be read.
double procCpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 on; utime and stime are fields 14 and 15.
  for (int f = 3; f <= 15 && in >> field; ++f) {
    if (f >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Milliseconds the block device holding `path` has spent doing I/O
// (io_ticks); -1 when it cannot be read.
std::int64_t diskBusyMs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::istringstream in(ReadFile("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                 std::to_string(minor(st.st_dev)) + "/stat"));
  std::int64_t v = -1;
  for (int f = 1; f <= 10 && in >> v; ++f) {
  }
  return v;
}

struct ScaleRun {
  double cycle = 0;                // seconds per cycle
  double wall = 0;                 // seconds watched
  double cpu = 0;                  // the agent's
  double snmpd_cpu = 0;            // the peer's, over the same time
  double disk_busy = -1;           // share of the time the disk was busy
  std::int64_t device_cycles = 0;  // of answering devices
  std::int64_t probe_failures = 0;
  std::int64_t enqueue_failures = 0;
  std::map<std::string, std::string> first_failures;
  Memory end;  // read just before the stop
  std::int64_t max_rss = 0;
};

// The agent binary polling `devices`, `concurrency` at a time (0: the key
// left out), with no control plane to ship to (its rows stay in the
// buffer). With silent devices (`dead` > 0): one cycle, from the start to
// the last silent device's "snmp poll failed". Without: cycles back to back
// for `window`, the cycle taken from the device-cycles done.
ScaleRun runScale(const TlsFiles& certs, pid_t snmpd_pid, const std::vector<DeviceConfig>& devices,
                  int concurrency, int dead, milliseconds window,
                  const std::string& binary = AgentBinary()) {
  const TempDir dir;
  const std::string cfg =
      WriteAgentConfig(dir.File("agent.yaml"), "127.0.0.1:1", certs, devices,
                       dead > 0 ? "1h" : "1ms", dir.File("buffer.db"), false, concurrency);
  ScaleRun run;
  const std::int64_t disk0 = diskBusyMs(dir.path());
  const double snmpd0 = procCpuSeconds(snmpd_pid);
  const auto start = Clock::now();
  Process agent({binary, "-config", cfg}, "", dir.File("agent.err"));
  const auto until = start + (dead > 0 ? milliseconds(900000) : window);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(dead > 0 ? 100 : 500));
    run.max_rss = std::max(run.max_rss, ReadMemory(agent.pid()).rss_kib);
    if (dead > 0 && CountText(dir.File("agent.err"), "snmp poll failed") >= dead) break;
  }
  run.wall = Seconds(Clock::now() - start);
  run.end = ReadMemory(agent.pid());
  const double snmpd1 = procCpuSeconds(snmpd_pid);
  const std::int64_t disk1 = diskBusyMs(dir.path());
  agent.Signal(SIGTERM);
  const int status = WaitOrKill(agent, seconds(60));
  const rusage usage = agent.usage();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("agent did not stop cleanly:\n" + ReadFile(dir.File("agent.err")).substr(0, 2000));
  }
  run.cpu = CpuSeconds(usage);
  run.snmpd_cpu = snmpd1 - snmpd0;
  if (disk0 >= 0 && disk1 >= disk0) {
    run.disk_busy = static_cast<double>(disk1 - disk0) / 1e3 / run.wall;
  }
  run.device_cycles = highestId(dir.File("buffer.db")) / 4;
  run.probe_failures = CountText(dir.File("agent.err"), "poll failed");
  const LogFailures failures = readFailures(dir.File("agent.err"));
  run.enqueue_failures = failures.enqueue_failures;
  run.first_failures = failures.first;
  const auto live = static_cast<std::int64_t>(devices.size()) - dead;
  if (dead > 0) {
    if (CountText(dir.File("agent.err"), "snmp poll failed") < dead) {
      Fail("the cycle did not end in 15 minutes:\n" +
           ReadFile(dir.File("agent.err")).substr(0, 2000));
    }
    run.cycle = run.wall;
  } else {
    // A cycle longer than the window still shows in the pace of the devices.
    if (run.device_cycles < 10) {
      Fail("agent polled only " + std::to_string(run.device_cycles) + " devices of " +
           std::to_string(live) + ":\n" + ReadFile(dir.File("agent.err")).substr(0, 2000));
    }
    run.cycle = run.wall * static_cast<double>(live) / static_cast<double>(run.device_cycles);
  }
  return run;
}

// Commits per second of single fsynced inserts on the disk of the buffers,
// for `span`: the rate at which one-at-a-time storing saturates the disk.
double diskCommitRate(milliseconds span) {
  const TempDir dir;
  BareStore store(dir.File("rate.db"));
  agent::buffer::Sample s;
  s.DeviceIP = "127.1.0.1";
  s.MetricName = "icmp_rtt_ms";
  s.Type = agent::buffer::kMetricTypeICMP;
  s.Unit = "ms";
  const auto start = Clock::now();
  std::int64_t n = 0;
  while (Clock::now() - start < span) {
    s.CollectedAt =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    store.Insert(s);
    ++n;
  }
  return static_cast<double>(n) / Seconds(Clock::now() - start);
}

// ---- soak accounting ----

using SampleKey = std::tuple<std::string, std::int64_t, std::string, double>;

}  // namespace

// scale [WINDOW_SECONDS]: the agent binary with poll_concurrency, no
// control plane (rows stay in the buffer), devices on loopback answered by
// one snmpd and silent devices behind a veth that drops everything:
//   1,000 devices of which 100 silent at 100 at a time, against 100 of which
//   10 silent one at a time (one cycle each, to the last silent device's
//   failure);
//   10,000 answering devices at 64 at a time against 1,000 at 64 (cycles
//   back to back for WINDOW_SECONDS, default 75): cycle, CPU and memory,
//   and where the time goes (agent CPU, snmpd CPU, disk busy).
int Scale(const std::vector<std::string>& args) {
  const auto window =
      milliseconds(static_cast<std::int64_t>(1000 * (args.size() > 0 ? std::stod(args[0]) : 75)));
  EnterPrivateNetns();
  routeSilentDevices();
  const Snmpd snmpd("", "0.0.0.0", 0);
  Require(snmpd);
  const TlsFiles certs;
  const int port = snmpd.port();

  const pid_t peer = snmpd.pid();
  const ScaleRun dead_wide = runScale(certs, peer, mixedDevices(1000, 100, port), 100, 100, window);
  const ScaleRun dead_one = runScale(certs, peer, mixedDevices(100, 10, port), 0, 10, window);
  Report("Scale: 1,000 devices, 100 silent, 100 at a time: cycle", Fixed(dead_wide.cycle, 1) + " s",
         Fixed(dead_one.cycle, 1) + " s (100 devices, 10 silent, one at a time)",
         Fixed(dead_wide.cycle / dead_one.cycle, 3), "<= 20 s", dead_wide.cycle <= 20);

  const ScaleRun large = runScale(certs, peer, mixedDevices(10000, 0, port), 64, 0, window);
  const ScaleRun small = runScale(certs, peer, mixedDevices(1000, 0, port), 64, 0, window / 2);
  Report("Scale: 10,000 devices, 64 at a time: cycle", Fixed(large.cycle, 1) + " s",
         "1,000 devices: " + Fixed(small.cycle, 2) + " s", Fixed(large.cycle / small.cycle, 2),
         "<= 30 s", large.cycle <= 30);
  const auto cpu_dc_us = [](const ScaleRun& r) {
    return 1e6 * r.cpu / static_cast<double>(r.device_cycles);
  };
  Report("Scale: 10,000 devices, CPU per device-cycle", Fixed(cpu_dc_us(large), 0) + " us",
         "1,000 devices: " + Fixed(cpu_dc_us(small), 0) + " us",
         Fixed(cpu_dc_us(large) / cpu_dc_us(small), 3), "(info)", true);
  const double diff = static_cast<double>(large.end.hwm_kib - small.end.hwm_kib) / kMiB;
  Report("Scale: 10,000 devices, VmRSS / VmHWM",
         mibText(static_cast<double>(large.end.rss_kib)) + " / " +
             mibText(static_cast<double>(large.end.hwm_kib)),
         "1,000 devices: " + mibText(static_cast<double>(small.end.rss_kib)) + " / " +
             mibText(static_cast<double>(small.end.hwm_kib)),
         (diff >= 0 ? "+" : "") + Fixed(diff, 2) + " MiB (VmHWM)", "(info)", true);
  const double rate = diskCommitRate(milliseconds(3000));
  const auto share = [](double part, double whole) { return Fixed(100 * part / whole, 0) + "%"; };
  const auto where = [&](const ScaleRun& r) {
    const double rows_s = 4.0 * static_cast<double>(r.device_cycles) / r.wall;
    return "agent CPU " + share(r.cpu, r.wall) + " of one core (" + share(r.cpu, 2 * r.wall) +
           " of the machine), snmpd " + share(r.snmpd_cpu, r.wall) + " of one core, disk busy " +
           (r.disk_busy < 0 ? std::string("unknown") : share(r.disk_busy, 1.0)) + "; " +
           Fixed(rows_s, 0) + " rows/s stored";
  };
  Report("Scale: 10,000 devices, where the time goes", where(large),
         "1,000 devices: " + where(small), "-", "(info)", true);
  Note("Scale: one fsynced autocommit insert at a time, alone, reaches " + Fixed(rate, 0) +
       " commits/s on this disk: storing 4 rows per device one by one would hold " +
       Fixed(rate / 4 * 30, 0) + " devices in a 30 s cycle");
  const auto runs = [](const ScaleRun& r) {
    return Fixed(r.wall, 1) + " s watched, " + std::to_string(r.device_cycles) +
           " device-cycles of answering devices, " + std::to_string(r.probe_failures) +
           " failed probes, " + std::to_string(r.enqueue_failures) + " failed enqueues";
  };
  Note("Scale: 1,000 with 100 silent at 100: " + runs(dead_wide) +
       "; 100 with 10 silent one at a "
       "time: " +
       runs(dead_one) + "; silent devices spread evenly, the last device silent");
  Note("Scale: 10,000 at 64: " + runs(large) + "; 1,000 at 64: " + runs(small) +
       "; cycles back to back, cycle = devices x time / device-cycles; devices 127.1.x.y, one "
       "snmpd, in a private namespace; disk busy from the block device's io_ticks (other work "
       "on the machine counts too)");
  for (const auto& [kind, text] : large.first_failures) {
    Note("Scale, 10,000 devices, first \"" + kind + "\": " + text);
  }
  // Another agent binary on the same 10,000 devices, for comparison (an
  // earlier build, say).
  if (const char* other = std::getenv("VBENCH_SCALE_COMPARE"); other != nullptr && *other != '\0') {
    const ScaleRun cmp = runScale(certs, peer, mixedDevices(10000, 0, port), 64, 0, window, other);
    Report("Scale: 10,000 devices, 64 at a time: cycle [" + std::string(other) + "]",
           Fixed(cmp.cycle, 1) + " s", "this agent: " + Fixed(large.cycle, 1) + " s",
           Fixed(cmp.cycle / large.cycle, 2), "(info)", true);
    Note("Scale, 10,000 devices [" + std::string(other) + "]: " + runs(cmp) + "; " + where(cmp));
  }
  return 0;
}

// backlog [ROWS]: a buffer of ROWS rows (default 1,000,000) drained by the
// agent binary's sync loop (first tick 30 s after start, 20 s passes),
// against the bare floor of the same statements and round trips.
int Backlog(const std::vector<std::string>& args) {
  const std::int64_t rows = args.size() > 0 ? std::stoll(args[0]) : 1000000;
  EnterPrivateNetns();
  const TlsFiles certs;
  const TempDir dir;
  const std::string backlog = dir.File("backlog.db");
  MakeBacklog(backlog, rows);
  const FileStats before = readFileStats(backlog);
  if (before.rows != rows) Fail("backlog holds " + std::to_string(before.rows) + " rows");

  std::mutex mu;
  std::int64_t received = 0, passes = 0;
  Clock::time_point first{}, last{}, pass_first{};
  double sending = 0;  // seconds from first to last batch of each pass, summed
  controlplane::Options options = agent::testutil::ControlPlaneOptions(certs);
  options.keep_history = false;  // counted here instead
  options.ack_hook = [&](const telemetry::v1::MetricBatch& batch,
                         std::int64_t index) -> std::optional<telemetry::v1::StreamAck> {
    const std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (received == 0) first = now;
    if (index == 0) {
      ++passes;
      pass_first = now;
    } else {
      sending += Seconds(now - last);
    }
    received += batch.samples_size();
    last = now;
    return std::nullopt;
  };
  auto server = controlplane::Server::Start(std::move(options));
  if (!server.ok()) Fail(server.error().Message());

  const std::string buffer = dir.File("buffer.db");
  std::filesystem::copy_file(backlog, buffer);
  const std::string cfg =
      WriteAgentConfig(dir.File("agent.yaml"), (*server)->address(), certs, {}, "60s", buffer);
  const auto start = Clock::now();
  Process agent({AgentBinary(), "-config", cfg}, "", dir.File("agent.err"));
  Memory idle;
  std::int64_t max_rss = 0;
  bool done = false;
  // At most 10 minutes.
  for (int i = 0; i < 3000 && !done; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    const Memory m = ReadMemory(agent.pid());
    {
      const std::lock_guard lock(mu);
      if (received == 0) idle = m;  // before the first batch
    }
    max_rss = std::max(max_rss, m.rss_kib);
    done = CountText(dir.File("agent.err"), "synced buffered samples") > 0;
  }
  const Memory end = ReadMemory(agent.pid());
  agent.Signal(SIGTERM);
  (void)WaitOrKill(agent, seconds(30));
  if (!done) Fail("the backlog was not drained in 10 minutes:\n" + ReadFile(dir.File("agent.err")));
  const FileStats after = readFileStats(buffer);
  const std::int64_t failed_passes = CountText(dir.File("agent.err"), "sync failed");
  double drain_s = 0, span_s = 0;
  std::int64_t agent_passes = 0, agent_received = 0;
  {
    const std::lock_guard lock(mu);
    drain_s = sending;
    span_s = Seconds(last - first);
    agent_passes = passes;
    agent_received = received;
  }
  const double since_start = Seconds(last - start);

  // The floor: the same statements through bare SQLite and the same round
  // trips on a bare stream, measured here.
  const PeerControlPlane floor_server(certs);
  const double floor_s =
      DrainFloorSeconds(certs, floor_server.address(), backlog, dir.File("floor.db"), rows);
  Report("Backlog: " + std::to_string(rows) + " rows drained over mTLS",
         Fixed(drain_s, 1) + " s sending (" + Fixed(static_cast<double>(rows) / drain_s, 0) +
             " samples/s) in " + std::to_string(agent_passes) + " passes over " + Fixed(span_s, 1) +
             " s",
         Fixed(floor_s, 1) + " s (bare SQLite + bare stream)", Fixed(drain_s / floor_s, 3),
         "(info)", true);
  Report("Backlog: VmRSS during the drain",
         "max " + mibText(static_cast<double>(max_rss)) + ", VmHWM " +
             mibText(static_cast<double>(end.hwm_kib)),
         mibText(static_cast<double>(idle.rss_kib)) + " (same agent before the first batch)",
         "+" + Fixed(static_cast<double>(end.hwm_kib - idle.rss_kib) / kMiB, 2) + " MiB", "(info)",
         true);
  Report("Backlog: buffer file per row",
         Fixed(static_cast<double>(before.bytes) / static_cast<double>(rows), 1) + " bytes (" +
             Fixed(static_cast<double>(before.bytes) / (kMiB * kMiB), 1) + " MiB for " +
             std::to_string(rows) + " rows)",
         "after: " + Fixed(static_cast<double>(after.bytes) / (kMiB * kMiB), 1) + " MiB, " +
             std::to_string(after.rows) + " rows, " + std::to_string(after.free_pages) + " of " +
             std::to_string(after.pages) + " pages free",
         "-", "(info)", true);
  Note(
      "Backlog: agent binary with no devices, 30 s sync period and 20 s pass deadline; sending "
      "= first to last batch of each pass, summed; last batch " +
      Fixed(since_start, 1) + " s after the start (first tick at 30 s); " +
      std::to_string(failed_passes) + " passes ended by their deadline, " +
      std::to_string(agent_received - rows) +
      " samples sent twice; the file keeps its size after "
      "the drain, and new rows reuse the free pages");
  return 0;
}

// soak [MINUTES]: 100 devices at 1 s against the reference control plane.
int Soak(const std::vector<std::string>& args) {
  const int minutes = args.size() > 0 ? std::stoi(args[0]) : 10;
  if (minutes < 2) Fail("soak needs at least 2 minutes");
  constexpr int kDevices = 100;
  EnterPrivateNetns();
  const Snmpd snmpd("", "0.0.0.0", 0);
  Require(snmpd);
  const TlsFiles certs;
  const TempDir dir;

  std::mutex mu;
  // By row id: a batch carries the id of its last row, and its rows are the
  // oldest ones, whose ids follow each other, so each sample's id is known.
  std::map<std::int64_t, SampleKey> by_id;
  std::int64_t id_conflicts = 0;  // an id seen again with other contents
  std::int64_t received = 0;
  controlplane::Options options = agent::testutil::ControlPlaneOptions(certs);
  options.keep_history = false;  // counted here instead
  options.ack_hook = [&](const telemetry::v1::MetricBatch& batch,
                         std::int64_t) -> std::optional<telemetry::v1::StreamAck> {
    const std::lock_guard lock(mu);
    const std::int64_t first_id = batch.batch_id() - batch.samples_size() + 1;
    for (int j = 0; j < batch.samples_size(); ++j) {
      const auto& s = batch.samples(j);
      SampleKey key(s.device_ip(), s.collected_at().seconds(), s.metric_name(), s.value());
      const auto [it, added] = by_id.emplace(first_id + j, key);
      if (!added && it->second != key) ++id_conflicts;
    }
    received += batch.samples_size();
    return std::nullopt;
  };
  auto server = controlplane::Server::Start(std::move(options));
  if (!server.ok()) Fail(server.error().Message());

  const std::string buffer = dir.File("buffer.db");
  const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), (*server)->address(), certs,
                                           loopbackDevices(kDevices, snmpd.port()), "1s", buffer);
  const auto start = Clock::now();
  Process agent({AgentBinary(), "-config", cfg}, "", dir.File("agent.err"));
  struct Minute {
    Memory mem;
    Handles handles;
    std::int64_t received = 0;
  };
  std::vector<Minute> log;
  std::int64_t received_before = 0;
  for (int m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_until(start + std::chrono::minutes(m));
    Minute row;
    row.mem = ReadMemory(agent.pid());
    row.handles = readHandles(agent.pid());
    {
      const std::lock_guard lock(mu);
      row.received = received;
    }
    if (row.mem.rss_kib == 0) Fail("the agent is gone:\n" + ReadFile(dir.File("agent.err")));
    std::cout << "soak minute " << m << ": VmRSS " << mibText(static_cast<double>(row.mem.rss_kib))
              << ", VmHWM " << mibText(static_cast<double>(row.mem.hwm_kib)) << ", "
              << row.handles.fds << " descriptors, " << row.handles.threads << " threads, "
              << Fixed(static_cast<double>(row.received - received_before) / 60, 0)
              << " samples/s received" << std::endl;
    received_before = row.received;
    log.push_back(row);
  }
  agent.Signal(SIGTERM);
  const int status = WaitOrKill(agent, seconds(30));
  const double ran = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("agent did not stop cleanly:\n" + ReadFile(dir.File("agent.err")));
  }
  (*server)->Shutdown();

  // Drift: after warm-up (the first third of the run), the lowest reading of
  // the later half against the lowest of the earlier half. A leak lifts the
  // floor of the readings; a descriptor or thread that happens to be open at
  // one reading (SQLite's journal during an insert, a reconnection) does not.
  const std::size_t warm = static_cast<std::size_t>(std::max(1, minutes / 3));
  const std::size_t post = log.size() - warm;
  const std::size_t split = warm + std::max<std::size_t>(1, post / 2);
  struct Range {
    std::int64_t lo = INT64_MAX, hi = 0;
    void Add(std::int64_t v) { lo = std::min(lo, v), hi = std::max(hi, v); }
  };
  Range early_rss, late_rss, early_fds, late_fds, early_threads, late_threads, all_fds, all_threads;
  for (std::size_t i = warm; i < log.size(); ++i) {
    const Minute& r = log[i];
    (i < split ? early_rss : late_rss).Add(r.mem.rss_kib);
    (i < split ? early_fds : late_fds).Add(r.handles.fds);
    (i < split ? early_threads : late_threads).Add(r.handles.threads);
    all_fds.Add(r.handles.fds);
    all_threads.Add(r.handles.threads);
  }
  if (late_rss.hi == 0) late_rss = early_rss, late_fds = early_fds, late_threads = early_threads;
  const double rss_drift = static_cast<double>(late_rss.lo - early_rss.lo) / kMiB;
  // Allocator noise: a quarter MiB is no drift.
  const bool no_drift =
      rss_drift <= 0.25 && late_fds.lo <= early_fds.lo && late_threads.lo <= early_threads.lo;
  const auto range = [](const Range& r) {
    return r.lo == r.hi ? std::to_string(r.lo) : std::to_string(r.lo) + "-" + std::to_string(r.hi);
  };
  Report("Soak: drift after " + std::to_string(warm) + " min warm-up (" + std::to_string(minutes) +
             " min, 100 devices at 1 s)",
         "VmRSS " + std::string(rss_drift >= 0 ? "+" : "") + Fixed(rss_drift, 2) + " MiB (" +
             mibText(static_cast<double>(early_rss.lo)) + " to " +
             mibText(static_cast<double>(late_rss.lo)) + "), descriptors " +
             std::to_string(early_fds.lo) + " to " + std::to_string(late_fds.lo) + ", threads " +
             std::to_string(early_threads.lo) + " to " + std::to_string(late_threads.lo),
         "lowest reading of the later half against the earlier half; after warm-up " +
             range(all_fds) + " descriptors, " + range(all_threads) + " threads",
         "-", "none", no_drift);

  // Loss: every row the agent committed is at the control plane or still in
  // the buffer. Read only now that the agent has exited.
  const agent::testutil::BufferContents left = agent::testutil::ReadBuffer(buffer);
  if (!left.ok) Fail("reading the buffer: " + left.error);
  std::int64_t buffered_not_received = 0;
  std::set<std::int64_t> buffered_ids;
  for (const auto& row : left.rows) {
    buffered_ids.insert(row.id);
    const auto it = by_id.find(row.id);
    if (it == by_id.end()) {
      ++buffered_not_received;
    } else if (it->second !=
               SampleKey(row.device_ip, row.collected_at, row.metric_name, row.value)) {
      ++id_conflicts;
    }
  }
  const auto committed = left.highest_id;
  const auto distinct_n = static_cast<std::int64_t>(by_id.size());
  // Ids given out that are neither at the control plane nor in the buffer.
  std::int64_t lost = 0;
  std::string lost_ranges;
  for (std::int64_t id = 1; id <= committed; ++id) {
    if (by_id.count(id) != 0 || buffered_ids.count(id) != 0) continue;
    if (lost++ < 1000 && (lost == 1 || (by_id.count(id - 1) + buffered_ids.count(id - 1)) != 0)) {
      lost_ranges += (lost_ranges.empty() ? "" : ", ") + std::to_string(id);
    }
  }
  const LogFailures failures = readFailures(dir.File("agent.err"));
  const std::int64_t enqueue_failures = failures.enqueue_failures;
  const std::int64_t stop_cancelled = failures.stop_cancelled;
  const auto& reasons = failures.first;
  const std::int64_t probe_failures = CountText(dir.File("agent.err"), "poll failed");
  const std::int64_t sync_failures = CountText(dir.File("agent.err"), "sync failed");
  Report("Soak: samples lost",
         std::to_string(lost) + " of " + std::to_string(committed) + " committed",
         std::to_string(distinct_n) + " received (distinct), " +
             std::to_string(buffered_not_received) + " still buffered",
         "-", "0", lost == 0 && enqueue_failures == 0 && id_conflicts == 0);
  if (lost != 0) Note("Soak: first ids of the lost runs of rows: " + lost_ranges.substr(0, 300));
  if (id_conflicts != 0) {
    Note("Soak: " + std::to_string(id_conflicts) +
         " samples whose id came with other contents than before: the accounting by id is off");
  }
  Note("Soak: " + Fixed(static_cast<double>(received) / ran, 0) + " samples/s received (" +
       Fixed(static_cast<double>(committed) / ran, 0) +
       " committed/s; 400/s when a cycle fits "
       "in its second); " +
       std::to_string(received - distinct_n) + " received twice; " +
       std::to_string(enqueue_failures) + " failed enqueues, " + std::to_string(probe_failures) +
       " failed probes, " + std::to_string(sync_failures) + " failed syncs logged (" +
       std::to_string(stop_cancelled) +
       " enqueues cancelled by the stop not counted); agent binary, 30 s sync period; buffer "
       "read after the agent exited");
  for (const auto& [kind, text] : reasons) Note("Soak, first \"" + kind + "\": " + text);
  return 0;
}

}  // namespace vbench
