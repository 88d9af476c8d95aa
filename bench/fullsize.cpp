// Figures at full size, each from the agent binary watched from outside:
//   scale    1,000 answering devices against 100 in the same run: wall time
//            and CPU per cycle and per device-cycle, resident memory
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

#include <atomic>
#include <climits>
#include <cmath>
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
  struct stat st {};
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
    out.first.emplace(line.substr(level + 1, kind_end + 7 - level - 1), line.substr(level + 1, 240));
  }
  return out;
}

// ---- scale ----

struct ScaleRun {
  double wall = 0;  // seconds the agent ran
  double cpu = 0;
  std::int64_t device_cycles = 0;
  std::int64_t probe_failures = 0;
  std::int64_t enqueue_failures = 0;
  std::map<std::string, std::string> first_failures;
  Memory end;             // read just before the stop
  std::int64_t max_rss = 0;
};

ScaleRun runScale(const TlsFiles& certs, const std::string& address, const Snmpd& snmpd, int n,
                  milliseconds window) {
  const TempDir dir;
  const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), address, certs,
                                           loopbackDevices(n, snmpd.port()), "1ms",
                                           dir.File("buffer.db"));
  ScaleRun run;
  const auto start = Clock::now();
  Process agent({AgentBinary(), "-config", cfg}, "", dir.File("agent.err"));
  while (Clock::now() - start < window) {
    std::this_thread::sleep_for(milliseconds(500));
    run.max_rss = std::max(run.max_rss, ReadMemory(agent.pid()).rss_kib);
  }
  run.end = ReadMemory(agent.pid());
  agent.Signal(SIGTERM);
  const int status = WaitOrKill(agent, seconds(30));
  const rusage usage = agent.usage();
  run.wall = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("agent did not stop cleanly:\n" + ReadFile(dir.File("agent.err")));
  }
  run.cpu = CpuSeconds(usage);
  run.device_cycles = highestId(dir.File("buffer.db")) / 4;
  run.probe_failures = CountText(dir.File("agent.err"), "poll failed");
  const LogFailures failures = readFailures(dir.File("agent.err"));
  run.enqueue_failures = failures.enqueue_failures;
  run.first_failures = failures.first;
  if (run.device_cycles < 10) {
    Fail("agent polled only " + std::to_string(run.device_cycles) + " devices of " +
         std::to_string(n) + ":\n" + ReadFile(dir.File("agent.err")).substr(0, 2000));
  }
  return run;
}

// ---- soak accounting ----

using SampleKey = std::tuple<std::string, std::int64_t, std::string, double>;

}  // namespace

// scale [WINDOW_SECONDS]: the agent with 1,000 and with 100 answering
// devices, cycles back to back (1 ms interval), its control plane reachable
// (a window over 30 s holds the first sync tick).
int Scale(const std::vector<std::string>& args) {
  const auto window =
      milliseconds(static_cast<std::int64_t>(1000 * (args.size() > 0 ? std::stod(args[0]) : 45)));
  EnterPrivateNetns();
  const Snmpd snmpd("", "0.0.0.0", 0);
  Require(snmpd);
  const TlsFiles certs;
  controlplane::Options options = agent::testutil::ControlPlaneOptions(certs);
  options.keep_history = false;
  auto server = controlplane::Server::Start(std::move(options));
  if (!server) Fail(server.error().Message());
  const ScaleRun small = runScale(certs, (*server)->address(), snmpd, 100, window);
  const ScaleRun large = runScale(certs, (*server)->address(), snmpd, 1000, window);

  const auto per_dc_ms = [](const ScaleRun& r) {
    return 1e3 * r.wall / static_cast<double>(r.device_cycles);
  };
  const auto cpu_dc_us = [](const ScaleRun& r) {
    return 1e6 * r.cpu / static_cast<double>(r.device_cycles);
  };
  Report("Scale: 1,000 devices, wall per cycle",
         Fixed(per_dc_ms(large), 2) + " s (" + Fixed(per_dc_ms(large), 3) + " ms per device)",
         "100 devices: " + Fixed(per_dc_ms(small) / 10, 3) + " s (" + Fixed(per_dc_ms(small), 3) +
             " ms per device)",
         Fixed(per_dc_ms(large) / per_dc_ms(small), 3) + " per device", "(info)", true);
  Report("Scale: 1,000 devices, CPU per cycle",
         Fixed(cpu_dc_us(large) / 1e3, 2) + " s (" + Fixed(cpu_dc_us(large), 0) + " us per device)",
         "100 devices: " + Fixed(cpu_dc_us(small) / 1e4, 3) + " s (" + Fixed(cpu_dc_us(small), 0) +
             " us per device)",
         Fixed(cpu_dc_us(large) / cpu_dc_us(small), 3) + " per device", "(info)", true);
  const double diff = static_cast<double>(large.end.hwm_kib - small.end.hwm_kib) / kMiB;
  Report("Scale: 1,000 devices, VmRSS / VmHWM",
         mibText(static_cast<double>(large.end.rss_kib)) + " / " +
             mibText(static_cast<double>(large.end.hwm_kib)),
         "100 devices: " + mibText(static_cast<double>(small.end.rss_kib)) + " / " +
             mibText(static_cast<double>(small.end.hwm_kib)),
         (diff >= 0 ? "+" : "") + Fixed(diff, 2) + " MiB (VmHWM)", "(info)", true);
  Note("Scale: agent binary, cycles back to back for " +
       Fixed(std::chrono::duration<double>(window).count(), 0) + " s each; 1,000 devices: " +
       std::to_string(large.device_cycles) + " device-cycles (" +
       Fixed(static_cast<double>(large.device_cycles) / 1000, 1) + " cycles), " +
       std::to_string(large.probe_failures) + " failed probes, " +
       std::to_string(large.enqueue_failures) + " failed enqueues; 100 devices: " +
       std::to_string(small.device_cycles) + " device-cycles; CPU and wall include the start" +
       (window > seconds(30) ? " and the first sync tick (30 s after the start)" : "") +
       "; devices are 127.1.x.y, one snmpd, in a private namespace; enqueues cancelled by the "
       "stop not counted");
  for (const auto& [kind, text] : large.first_failures) {
    Note("Scale, 1,000 devices, first \"" + kind + "\": " + text);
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
  options.ack_hook = [&](const telemetry::v1::MetricBatch& batch, std::int64_t index)
      -> std::optional<telemetry::v1::StreamAck> {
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
  if (!server) Fail(server.error().Message());

  const std::string buffer = dir.File("buffer.db");
  std::filesystem::copy_file(backlog, buffer);
  const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), (*server)->address(), certs,
                                           {}, "60s", buffer);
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
  const double floor_s = DrainFloorSeconds(certs, floor_server.address(), backlog,
                                           dir.File("floor.db"), rows);
  Report("Backlog: " + std::to_string(rows) + " rows drained over mTLS",
         Fixed(drain_s, 1) + " s sending (" +
             Fixed(static_cast<double>(rows) / drain_s, 0) + " samples/s) in " +
             std::to_string(agent_passes) + " passes over " + Fixed(span_s, 1) + " s",
         Fixed(floor_s, 1) + " s (bare SQLite + bare stream)", Fixed(drain_s / floor_s, 3),
         "(info)", true);
  Report("Backlog: VmRSS during the drain", "max " + mibText(static_cast<double>(max_rss)) +
                                                ", VmHWM " + mibText(static_cast<double>(end.hwm_kib)),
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
  Note("Backlog: agent binary with no devices, 30 s sync period and 20 s pass deadline; sending "
       "= first to last batch of each pass, summed; last batch " + Fixed(since_start, 1) + " s after the start (first tick at 30 s); " +
       std::to_string(failed_passes) + " passes ended by their deadline, " +
       std::to_string(agent_received - rows) + " samples sent twice; the file keeps its size after "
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
  options.ack_hook = [&](const telemetry::v1::MetricBatch& batch, std::int64_t)
      -> std::optional<telemetry::v1::StreamAck> {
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
  if (!server) Fail(server.error().Message());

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
  Range early_rss, late_rss, early_fds, late_fds, early_threads, late_threads, all_fds,
      all_threads;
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
  const bool no_drift = rss_drift <= 0.25 && late_fds.lo <= early_fds.lo &&
                        late_threads.lo <= early_threads.lo;
  const auto range = [](const Range& r) {
    return r.lo == r.hi ? std::to_string(r.lo) : std::to_string(r.lo) + "-" + std::to_string(r.hi);
  };
  Report("Soak: drift after " + std::to_string(warm) + " min warm-up (" +
             std::to_string(minutes) + " min, 100 devices at 1 s)",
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
    } else if (it->second != SampleKey(row.device_ip, row.collected_at, row.metric_name, row.value)) {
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
       Fixed(static_cast<double>(committed) / ran, 0) + " committed/s; 400/s when a cycle fits "
       "in its second); " + std::to_string(received - distinct_n) + " received twice; " +
       std::to_string(enqueue_failures) + " failed enqueues, " + std::to_string(probe_failures) +
       " failed probes, " + std::to_string(sync_failures) +
       " failed syncs logged (" + std::to_string(stop_cancelled) +
       " enqueues cancelled by the stop not counted); agent binary, 30 s sync period; buffer "
       "read after the agent exited");
  for (const auto& [kind, text] : reasons) Note("Soak, first \"" + kind + "\": " + text);
  return 0;
}

}  // namespace vbench
