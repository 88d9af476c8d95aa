// Poll-cycle CPU: CPU time (user + system, from wait4 of the child) of the
// agent binary per device and cycle over 100 devices (127.0.0.1, snmpd on
// loopback, cycles back to back), against the floor measured in the same run:
// the four autocommit inserts a device-cycle makes, alone, through the bare
// SQLite C API with the store's settings. The agent's start-up and idle cost
// is measured by a run with no devices and taken off. Also the ratio to a
// shell loop of ping -c1 and snmpget making the same probes.
//
// VBENCH_POLLCPU_AGENTS="LABEL=PATH;LABEL=PATH..." measures several agent
// binaries in turn in each repetition, against the same floor (for
// instance this build, one without hardening, and the previous release);
// the first is the one whose figure is checked against the goal.
// pollcpu-ir counts instructions instead (callgrind, user space only): those
// of the agent inside Scheduler::pollDevice per device-cycle, against those
// of the floor's loop per cycle. Unlike CPU time, they do not depend on the
// machine's load. VBENCH_CALLGRIND_DIR=DIR keeps callgrind's output files
// there (callgrind.out.LABEL[.metrics_file]) for callgrind_annotate.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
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
  std::string log;
};

struct Agent {
  std::string label;
  std::string path;
};

std::vector<Agent> agentsToMeasure() {
  const char* list = std::getenv("VBENCH_POLLCPU_AGENTS");
  if (list == nullptr || *list == '\0') return {{"agent", AgentBinary()}};
  std::vector<Agent> out;
  std::string rest = list;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string item = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
      Fail("VBENCH_POLLCPU_AGENTS: expected LABEL=PATH, got \"" + item + "\"");
    }
    out.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return out;
}

AgentRun runAgent(const std::string& binary, const TlsFiles& certs, const Snmpd& snmpd, int devices,
                  const std::string& interval, std::chrono::milliseconds window,
                  const std::vector<std::string>& wrapper = {}, bool metrics_file = false) {
  const TempDir dir;
  // Nothing listens there; the first sync tick is 30 s away anyway.
  const std::vector<DeviceConfig> list(static_cast<std::size_t>(devices),
                                       Device("127.0.0.1", snmpd.port()));
  const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), "127.0.0.1:1", certs, list,
                                           interval, dir.File("buffer.db"));
  if (metrics_file) {
    std::ofstream(cfg, std::ios::app) << "metrics_file: " << dir.File("vandrel.prom") << "\n";
  }
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {binary, "-config", cfg});
  Process agent(argv, "", dir.File("agent.err"));
  std::this_thread::sleep_for(window);
  agent.Signal(SIGTERM);
  const int status = WaitOrKill(agent, std::chrono::seconds(30));
  const rusage usage = agent.usage();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("agent did not stop cleanly:\n" + ReadFile(dir.File("agent.err")));
  }
  AgentRun run;
  run.cpu = CpuSeconds(usage);
  run.log = ReadFile(dir.File("agent.err"));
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
      "127.0.0.1:" +
      std::to_string(snmpd.port()) +
      " 1.3.6.1.2.1.1.3.0 1.3.6.1.2.1.2.2.1.10.1 1.3.6.1.2.1.2.2.1.16.1 >/dev/null; done";
  Process shell({"bash", "-c", loop}, "", "");
  const int status = WaitOrKill(shell, std::chrono::minutes(5));
  const rusage usage = shell.usage();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("shell loop failed");
  return CpuSeconds(usage);
}

}  // namespace

namespace {

// The four inserts of CYCLES device-cycles (a function of its own, so that
// callgrind can count inside it alone).
[[gnu::noinline]] void RunFloorCycleInserts(BareStore& store, std::int64_t cycles) {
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
  for (std::int64_t c = 0; c < cycles; ++c) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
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
}

}  // namespace

// insert-floor CYCLES DB: the four inserts of CYCLES device-cycles; prints
// the CPU seconds they took.
int InsertFloor(const std::vector<std::string>& args) {
  if (args.size() != 2) Fail("usage: insert-floor CYCLES DB");
  const std::int64_t cycles = std::stoll(args[0]);
  BareStore store(args[1]);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  RunFloorCycleInserts(store, cycles);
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
  const std::vector<Agent> agents = agentsToMeasure();
  const std::size_t n = agents.size();
  EnterPrivateNetns();
  const Snmpd snmpd("", "127.0.0.1", 0);
  Require(snmpd);
  const TlsFiles certs;

  struct Figures {
    std::vector<double> us, ratio, shell_ratio, cycles_per_s;
    std::int64_t probe_failures = 0, enqueue_failures = 0;
  };
  std::vector<Figures> figures(n);
  std::vector<double> floor_us, shell_us;
  for (int r = 0; r < reps; ++r) {
    // The kernel's share of an fsync-bound insert drifts with the disk's
    // state, so each repetition measures the floor right next to the
    // agents, half just before and half just after them; the agents take
    // turns at going first.
    const double before = runFloor(kFloorCycles / 2);
    std::vector<double> agent_us(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
      const AgentRun busy = runAgent(agents[i].path, certs, snmpd, kDevices, "1ms", window);
      const AgentRun idle = runAgent(agents[i].path, certs, snmpd, 0, "60s", window);
      const std::int64_t device_cycles = busy.rows / 4;
      if (device_cycles < 20) {
        Fail(agents[i].label + " polled only " + std::to_string(device_cycles) + " devices");
      }
      agent_us[i] = (busy.cpu - idle.cpu) / static_cast<double>(device_cycles) * 1e6;
      figures[i].probe_failures += busy.probe_failures;
      figures[i].enqueue_failures += busy.enqueue_failures;
      figures[i].cycles_per_s.push_back(static_cast<double>(device_cycles) /
                                        std::chrono::duration<double>(window).count());
    }
    const double after = runFloor(kFloorCycles / 2);
    const double f = (before + after) / static_cast<double>(2 * (kFloorCycles / 2)) * 1e6;
    const double s = runShellLoop(snmpd, kDevices) / kDevices * 1e6;
    floor_us.push_back(f);
    shell_us.push_back(s);
    for (std::size_t i = 0; i < n; ++i) {
      figures[i].us.push_back(agent_us[i]);
      figures[i].ratio.push_back(agent_us[i] / f);
      figures[i].shell_ratio.push_back(agent_us[i] / s);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Figures& fig = figures[i];
    const std::string which = n == 1 ? "" : " [" + agents[i].label + "]";
    const double m = Median(fig.ratio);
    // Only the first agent is held to the goal; the others are for comparison.
    Report("Poll-cycle CPU per device" + which, Fixed(Median(fig.us), 0) + " us",
           Fixed(Median(floor_us), 0) + " us (4 bare inserts)", Fixed(m, 3),
           i == 0 ? "<= 1.30" : "(info)", i != 0 || m <= 1.30);
    Report("Poll-cycle CPU vs ping+snmpget" + which, Fixed(Median(fig.us), 0) + " us",
           Fixed(Median(shell_us), 0) + " us (shell loop)", Fixed(Median(fig.shell_ratio), 3),
           "(info)", true);
    Note("Poll-cycle CPU" + which + ": " + std::to_string(reps) + " runs of " +
         Fixed(std::chrono::duration<double>(window).count(), 0) + " s, us per device-cycle " +
         Spread(fig.us, 0) + ", ratios per run " + Spread(fig.ratio, 3) + ", about " +
         Fixed(Median(fig.cycles_per_s), 0) +
         " device-cycles/s; agent CPU less a run with no "
         "devices; " +
         std::to_string(fig.probe_failures) + " failed probes and " +
         std::to_string(fig.enqueue_failures) +
         " failed enqueues logged (those cancelled by the stop included)");
  }
  Note("Poll-cycle CPU floor: " + Fixed(Median(floor_us), 0) + " us per device-cycle, per run " +
       Spread(floor_us, 0) + "; " + std::to_string(kFloorCycles) +
       " device-cycles, half just before and half just after each run's agents");
  return 0;
}

namespace {

// What callgrind counted ("Collected : N" in its summary on standard error).
std::int64_t collectedInstructions(const std::string& log) {
  const std::string key = "Collected : ";
  const std::size_t at = log.rfind(key);
  if (at == std::string::npos) Fail("no callgrind summary in:\n" + log.substr(0, 2000));
  return std::stoll(log.substr(at + key.size()));
}

}  // namespace

// pollcpu-ir [WINDOW_SECONDS] [FLOOR_CYCLES]: instructions per device-cycle
// under callgrind, each agent of VBENCH_POLLCPU_AGENTS against the floor.
int PollCpuInstructions(const std::vector<std::string>& args) {
  const auto window = std::chrono::milliseconds(
      static_cast<std::int64_t>(1000 * (args.size() > 0 ? std::stod(args[0]) : 30.0)));
  const std::int64_t floor_cycles = args.size() > 1 ? std::stoll(args[1]) : 200;
  constexpr int kDevices = 100;
  const std::vector<Agent> agents = agentsToMeasure();
  EnterPrivateNetns();
  const Snmpd snmpd("", "127.0.0.1", 0);
  Require(snmpd);
  const TlsFiles certs;

  double floor_ir = 0;
  {
    const TempDir dir;
    Process floor({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + dir.File("cg.out"),
                   "--collect-atstart=no", "--toggle-collect=*RunFloorCycleInserts*", SelfBinary(),
                   "insert-floor", std::to_string(floor_cycles), dir.File("floor.db")},
                  dir.File("floor.out"), dir.File("floor.err"));
    const int status = WaitOrKill(floor, std::chrono::minutes(10));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("insert-floor under callgrind failed");
    floor_ir = static_cast<double>(collectedInstructions(ReadFile(dir.File("floor.err")))) /
               static_cast<double>(floor_cycles);
  }
  for (const Agent& agent : agents) {
    // Without and with the metrics file, which is written once a cycle
    // (Health::Publish, after the cycle's last pollDevice).
    double without_file = 0;
    for (const bool metrics_file : {false, true}) {
      const TempDir dir;
      const std::string label = agent.label + (metrics_file ? ", metrics_file" : "");
      const char* keep = std::getenv("VBENCH_CALLGRIND_DIR");
      const std::string out = keep != nullptr && *keep != '\0'
                                  ? std::string(keep) + "/callgrind.out." + agent.label +
                                        (metrics_file ? ".metrics_file" : "")
                                  : dir.File("cg.out");
      const AgentRun run = runAgent(
          agent.path, certs, snmpd, kDevices, "1ms", window,
          {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
           "--toggle-collect=*Scheduler::pollDevice*", "--toggle-collect=*Health::Publish*"},
          metrics_file);
      const std::int64_t device_cycles = run.rows / 4;
      if (device_cycles < 20) {
        Fail(label + " polled only " + std::to_string(device_cycles) + " devices under callgrind");
      }
      const double ir =
          static_cast<double>(collectedInstructions(run.log)) / static_cast<double>(device_cycles);
      Report("Poll-cycle instructions per device [" + label + "]", Fixed(ir, 0) + " Ir",
             Fixed(floor_ir, 0) + " Ir (4 bare inserts)", Fixed(ir / floor_ir, 3), "(info)", true);
      Note("Poll-cycle instructions [" + label + "]: " + std::to_string(device_cycles) +
           " device-cycles in " + Fixed(std::chrono::duration<double>(window).count(), 0) +
           " s under callgrind, counted inside Scheduler::pollDevice and Health::Publish (user "
           "space only)");
      if (!metrics_file) {
        without_file = ir;
        continue;
      }
      Report("Metrics file's share of the poll cycle [" + agent.label + "]", Fixed(ir, 0) + " Ir",
             Fixed(without_file, 0) + " Ir (no metrics_file)", Fixed(ir / without_file, 4),
             "<= 1.01", ir <= without_file * 1.01);
    }
  }
  return 0;
}

}  // namespace vbench
