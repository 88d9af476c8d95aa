// Poll-cycle CPU: CPU time (user + system, from wait4 of the child) of the
// agent binary per device and cycle over 100 devices (127.0.0.1, snmpd on
// loopback, cycles back to back), against the floor measured in the same run:
// the four autocommit inserts a device-cycle makes, alone, through the bare
// SQLite C API with the store's settings. The agent's start-up and idle cost
// is measured by a run with no devices and taken off. Also the ratio to a
// shell loop of ping -c1 and snmpget making the same probes.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

struct AgentRun {
  double cpu = 0;
  std::int64_t rows = 0;
  std::int64_t probe_failures = 0;    // "icmp poll failed", "snmp poll failed"
  std::int64_t enqueue_failures = 0;  // mostly the cycle's last enqueues, cancelled by the stop
};

AgentRun runAgent(const TlsFiles& certs, const Snmpd& snmpd, int devices,
                  const std::string& interval, std::chrono::milliseconds window) {
  const TempDir dir;
  // Nothing listens there; the first sync tick is 30 s away anyway.
  const std::vector<DeviceConfig> list(static_cast<std::size_t>(devices),
                                       Device("127.0.0.1", snmpd.port()));
  const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), "127.0.0.1:1", certs, list,
                                           interval, dir.File("buffer.db"));
  Process agent({AgentBinary(), "-config", cfg}, "", dir.File("agent.err"));
  std::this_thread::sleep_for(window);
  agent.Signal(SIGTERM);
  const int status = WaitOrKill(agent, std::chrono::seconds(30));
  const rusage usage = agent.usage();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("agent did not stop cleanly:\n" + ReadFile(dir.File("agent.err")));
  }
  AgentRun run;
  run.cpu = CpuSeconds(usage);
  run.probe_failures = CountText(dir.File("agent.err"), "poll failed");
  run.enqueue_failures = CountText(dir.File("agent.err"), "sample failed");
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(dir.File("buffer.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM pending_metrics", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    run.rows = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return run;
}

double runFloor(std::int64_t cycles) {
  const TempDir dir;
  Process floor({SelfBinary(), "insert-floor", std::to_string(cycles), dir.File("floor.db")},
              dir.File("floor.out"), dir.File("floor.err"));
  const int status = WaitOrKill(floor, std::chrono::minutes(5));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("insert-floor failed");
  return std::stod(ReadFile(dir.File("floor.out")));
}

double runShellLoop(const Snmpd& snmpd, int devices) {
  const std::string loop =
      "for i in $(seq " + std::to_string(devices) +
      "); do ping -c1 -n -q 127.0.0.1 >/dev/null; snmpget -v2c -c public -m '' -On "
      "127.0.0.1:" + std::to_string(snmpd.port()) +
      " 1.3.6.1.2.1.1.3.0 1.3.6.1.2.1.2.2.1.10.1 1.3.6.1.2.1.2.2.1.16.1 >/dev/null; done";
  Process shell({"bash", "-c", loop}, "", "");
  const int status = WaitOrKill(shell, std::chrono::minutes(5));
  const rusage usage = shell.usage();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("shell loop failed");
  return CpuSeconds(usage);
}

}  // namespace

// insert-floor CYCLES DB: the four inserts of CYCLES device-cycles; prints
// the CPU seconds they took.
int InsertFloor(const std::vector<std::string>& args) {
  if (args.size() != 2) Fail("usage: insert-floor CYCLES DB");
  const std::int64_t cycles = std::stoll(args[0]);
  BareStore store(args[1]);
  agent::buffer::Sample icmp;
  icmp.DeviceIP = "127.0.0.1";
  icmp.Type = agent::buffer::kMetricTypeICMP;
  icmp.MetricName = "icmp_rtt_ms";
  icmp.Unit = "ms";
  icmp.Value = 0.031;
  static const char* const kSNMP[][3] = {
      {"sysUpTime", "1.3.6.1.2.1.1.3.0", "ticks"},
      {"ifInOctets.1", "1.3.6.1.2.1.2.2.1.10.1", "bytes"},
      {"ifOutOctets.1", "1.3.6.1.2.1.2.2.1.16.1", "bytes"},
  };
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (std::int64_t c = 0; c < cycles; ++c) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
    icmp.CollectedAt = now;
    store.Insert(icmp);
    for (const auto& row : kSNMP) {
      agent::buffer::Sample s;
      s.DeviceIP = "127.0.0.1";
      s.CollectedAt = now;
      s.Type = agent::buffer::kMetricTypeSNMP;
      s.MetricName = row[0];
      s.OID = row[1];
      s.Unit = row[2];
      s.Value = static_cast<double>(c);
      store.Insert(s);
    }
  }
  getrusage(RUSAGE_SELF, &after);
  std::cout << CpuSeconds(after) - CpuSeconds(before) << std::endl;
  return 0;
}

// pollcpu [REPS] [WINDOW_SECONDS]
int PollCpu(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 5;
  const auto window = std::chrono::milliseconds(
      static_cast<std::int64_t>(1000 * (args.size() > 1 ? std::stod(args[1]) : 10.0)));
  constexpr int kDevices = 100;
  constexpr std::int64_t kFloorCycles = 300;
  EnterPrivateNetns();
  const Snmpd snmpd("", "127.0.0.1", 0);
  Require(snmpd);
  const TlsFiles certs;

  std::vector<double> agent_us, floor_us, shell_us, ratio, shell_ratio, cycles_per_s;
  std::int64_t probe_failures = 0, enqueue_failures = 0;
  for (int r = 0; r < reps; ++r) {
    // The kernel's share of an fsync-bound insert drifts with the disk's
    // state, so each repetition measures the floor right next to the agent,
    // half just before and half just after it.
    const double before = runFloor(kFloorCycles / 2);
    const AgentRun busy = runAgent(certs, snmpd, kDevices, "1ms", window);
    const double after = runFloor(kFloorCycles / 2);
    const std::int64_t device_cycles = busy.rows / 4;
    if (device_cycles < 20) Fail("agent polled only " + std::to_string(device_cycles) + " devices");
    const std::int64_t floor_cycles = 2 * (kFloorCycles / 2);
    const double floor_cpu = before + after;
    const AgentRun idle = runAgent(certs, snmpd, 0, "60s", window);
    probe_failures += busy.probe_failures;
    enqueue_failures += busy.enqueue_failures;
    const double a = (busy.cpu - idle.cpu) / static_cast<double>(device_cycles) * 1e6;
    const double f = floor_cpu / static_cast<double>(floor_cycles) * 1e6;
    const double s = runShellLoop(snmpd, kDevices) / kDevices * 1e6;
    agent_us.push_back(a);
    floor_us.push_back(f);
    shell_us.push_back(s);
    ratio.push_back(a / f);
    shell_ratio.push_back(a / s);
    cycles_per_s.push_back(static_cast<double>(device_cycles) /
                           std::chrono::duration<double>(window).count());
  }
  const double m = Median(ratio);
  Report("Poll-cycle CPU per device", Fixed(Median(agent_us), 0) + " us",
         Fixed(Median(floor_us), 0) + " us (4 bare inserts)", Fixed(m, 3), "<= 1.30", m <= 1.30);
  Report("Poll-cycle CPU vs ping+snmpget", Fixed(Median(agent_us), 0) + " us",
         Fixed(Median(shell_us), 0) + " us (shell loop)", Fixed(Median(shell_ratio), 3), "(info)",
         true);
  Note("Poll-cycle CPU: " + std::to_string(reps) + " runs of " +
       Fixed(std::chrono::duration<double>(window).count(), 0) + " s, ratios per run " + Spread(ratio, 3) + ", about " +
       Fixed(Median(cycles_per_s), 0) + " device-cycles/s; agent CPU less a run with no devices; " +
       std::to_string(probe_failures) + " failed probes and " + std::to_string(enqueue_failures) +
       " failed enqueues logged (those cancelled by the stop included); floor of " +
       std::to_string(kFloorCycles) + " device-cycles, half just before and half just after "
       "each agent run");
  return 0;
}

}  // namespace vbench
