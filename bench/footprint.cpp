// Footprint: VmRSS and VmHWM of the agent binary with 100 configured devices
// (127.0.0.1, snmpd) and a registered connection to the control plane,
// against a bare gRPC client holding one mutual-TLS channel after one call,
// in the same run. Three ways: alerting off; alerting on with no alert sent
// yet; and, for information, after one alert (a 101st device behind a veth
// link that is taken down, its DOWN message taken by a stand-in for the Bot
// API). Everything runs in a network namespace made here, the agent through
// `ip netns exec`, whose hosts file and CA bundle point api.telegram.org at
// the stand-in. The agent runs with a sync period of 2 s instead of 30 s
// (FastSyncAgentCommand), so that it registers and drains within seconds.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/internal/testutil/agent_config.h"
#include "agent/internal/testutil/bot_api_standin.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/wait.h"
#include "bench/bench.h"
#include "bench/common.h"
namespace vbench {

namespace {

// With VBENCH_SMAPS_DIR set, keeps /proc/PID/smaps of each measured process
// there, for finding where the difference lies.
void keepSmaps(pid_t pid, const std::string& name) {
  const char* dir = std::getenv("VBENCH_SMAPS_DIR");
  if (dir == nullptr) return;
  std::ofstream(std::string(dir) + "/" + name + ".smaps")
      << ReadFile("/proc/" + std::to_string(pid) + "/smaps");
}

// Resident KiB per mapping, named by the file's base name ("[heap]",
// "[anon]" for the unnamed ones).
std::map<std::string, double> rssByMapping(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, double> out;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      out[name] += std::atof(line.c_str() + 4);
      continue;
    }
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (range.find('-') == std::string::npos || perms.size() != 4) continue;
    name = path.empty() ? "[anon]" : path.substr(path.rfind('/') + 1);
  }
  return out;
}

}  // namespace

namespace {

struct Life {
  Memory mem;
  std::map<std::string, double> maps;
};

enum class Alerting { kOff, kOn, kAfterOneAlert };

// One agent life in the namespace, read after registration and two drain
// ticks (and, with kAfterOneAlert, after the alert and two more ticks).
Life runAgent(const agent::testutil::Netns& ns, const TlsFiles& certs, controlplane::Server& server,
              const std::atomic<int>& batches, const Snmpd& snmpd,
              const agent::testutil::VethLink& link, const agent::testutil::BotApiInNetns& bot,
              Alerting mode, const std::string& name) {
  const TempDir dir;
  std::vector<DeviceConfig> devices(100, Device("127.0.0.1", snmpd.port()));
  if (mode == Alerting::kAfterOneAlert) devices.push_back(Device(link.b_ip(), 0));
  const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), server.address(), certs, devices,
                                           mode == Alerting::kAfterOneAlert ? "3s" : "60s",
                                           dir.File("buffer.db"), mode != Alerting::kOff);
  const std::size_t streams_before = server.Streams().size();
  const int batches_before = batches.load();
  const std::size_t alerts_before = bot.Requests().size();
  if (mode == Alerting::kAfterOneAlert && !link.SetBUp(true)) Fail("cannot set the link up");
  std::vector<std::string> argv = FastSyncAgentCommand();
  argv.insert(argv.end(), {"-config", cfg});
  Process agent(ns.Exec(argv), "", dir.File("agent.err"));
  // Registered and drained (the first cycle's samples), then one more tick:
  // three sync ticks at 2, 4 and 6 s.
  if (!server.WaitForStreams(streams_before + 3, std::chrono::seconds(60)) ||
      batches.load() == batches_before) {
    Fail("agent did not register and drain:\n" + ReadFile(dir.File("agent.err")));
  }
  if (mode == Alerting::kAfterOneAlert) {
    if (!link.SetBUp(false)) Fail("cannot set the link down");
    if (!bot.WaitForRequests(alerts_before + 1, std::chrono::seconds(30))) {
      Fail("no alert reached the Bot API stand-in:\n" + ReadFile(dir.File("agent.err")));
    }
    const std::size_t after = server.Streams().size();
    if (!server.WaitForStreams(after + 2, std::chrono::seconds(30)))
      Fail("no sync after the alert");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Life run;
  run.mem = ReadMemory(agent.pid());
  keepSmaps(agent.pid(), name);
  run.maps = rssByMapping(agent.pid());
  agent.Signal(SIGTERM);
  (void)WaitOrKill(agent, std::chrono::seconds(20));
  return run;
}

Life runBare(const TlsFiles& certs, const std::string& address, const std::string& name) {
  const TempDir dir;
  Process bare({BareClientBinary(), address, certs.ca(), certs.client_cert(), certs.client_key()},
               dir.File("bare.out"), dir.File("bare.err"));
  if (!agent::testutil::WaitFor(
          [&] { return ReadFile(dir.File("bare.out")).find("ready") != std::string::npos; },
          std::chrono::seconds(20))) {
    Fail("bare client did not connect:\n" + ReadFile(dir.File("bare.err")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Life run;
  run.mem = ReadMemory(bare.pid());
  keepSmaps(bare.pid(), name);
  run.maps = rssByMapping(bare.pid());
  bare.Signal(SIGTERM);
  (void)WaitOrKill(bare, std::chrono::seconds(20));
  return run;
}

// Moves this thread into the namespace `name` for its life; the destructor
// brings it back, so that removing the namespace (which kills every process
// left in it) spares the benchmark itself.
class InNetns {
 public:
  explicit InNetns(const std::string& name)
      : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
      Fail("cannot enter namespace " + name);
    ::close(fd);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  ~InNetns() {
    if (::setns(home_, CLONE_NEWNET) != 0) Fail("cannot leave the namespace");
    ::close(home_);
  }

 private:
  int home_;
};

}  // namespace

// footprint [REPS]
int Footprint(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 3;
  const TempDir work;
  const agent::testutil::Netns ns("fp");
  const agent::testutil::Netns peer("fp-peer");
  if (!ns.ok() || !peer.ok()) Fail("cannot make network namespaces (needs root)");
  const agent::testutil::VethLink link(&ns, &peer, 0);
  if (!link.ok()) Fail("cannot link the namespaces");
  const agent::testutil::BotApiInNetns bot(ns, work.path());
  if (!bot.ok()) Fail("the Bot API stand-in did not start");
  // From here on this process and all it starts live in the namespace; no
  // thread runs yet. Everything below is gone before it leaves again.
  const InNetns inside(ns.name());
  const Snmpd snmpd("", "127.0.0.1", 0);
  Require(snmpd);
  const TlsFiles certs;
  std::atomic<int> batches{0};
  controlplane::Options options = agent::testutil::ControlPlaneOptions(certs);
  options.output = [&](std::string_view line) {
    if (line.rfind("batch ", 0) == 0) ++batches;
  };
  auto server = controlplane::Server::Start(std::move(options));
  if (!server.ok()) Fail(server.error().Message());
  const std::string address = (*server)->address();

  const Alerting modes[] = {Alerting::kOff, Alerting::kOn, Alerting::kAfterOneAlert};
  std::vector<double> rss[3], hwm[3], bare_rss, bare_hwm;
  std::map<std::string, double> agent_maps, bare_maps;  // of the last run
  for (int r = 0; r < reps; ++r) {
    for (int k = 0; k < 3; ++k) {
      const Life run = runAgent(ns, certs, **server, batches, snmpd, link, bot, modes[k],
                                "agent" + std::to_string(k) + "-" + std::to_string(r));
      rss[k].push_back(static_cast<double>(run.mem.rss_kib));
      hwm[k].push_back(static_cast<double>(run.mem.hwm_kib));
      if (k == 0) agent_maps = run.maps;
    }
    const Life bare = runBare(certs, address, "bare" + std::to_string(r));
    bare_rss.push_back(static_cast<double>(bare.mem.rss_kib));
    bare_hwm.push_back(static_cast<double>(bare.mem.hwm_kib));
    bare_maps = bare.maps;
  }
  const auto mib = [](double kib) { return kib / 1024.0; };
  const char* const names[] = {"alerting off", "alerting on, no alert sent", "after one alert"};
  for (int k = 0; k < 3; ++k) {
    for (int which = 0; which < 2; ++which) {
      const double agent_kib = Median(which == 0 ? rss[k] : hwm[k]);
      const double bare_kib = Median(which == 0 ? bare_rss : bare_hwm);
      const double diff = mib(agent_kib - bare_kib);
      const bool info = k == 2;
      Report(std::string(which == 0 ? "Footprint VmRSS, " : "Footprint VmHWM, ") + names[k],
             Fixed(mib(agent_kib), 1) + " MiB",
             Fixed(mib(bare_kib), 1) + " MiB (bare mTLS gRPC client)",
             (diff >= 0 ? "+" : "") + Fixed(diff, 2) + " MiB", info ? "(info)" : "<= +2 MiB",
             info || diff <= 2.0);
    }
  }
  // Where the difference lies: the largest per-mapping differences, and the
  // libraries the bare client does not load at all.
  std::vector<std::pair<double, std::string>> diffs;
  double sqlite = 0, yaml = 0, other_libs = 0;
  for (const auto& [name, kib] : agent_maps) {
    const auto it = bare_maps.find(name);
    diffs.emplace_back(kib - (it == bare_maps.end() ? 0 : it->second), name);
    if (it != bare_maps.end() || name.find(".so") == std::string::npos) continue;
    if (name.rfind("libsqlite3", 0) == 0) {
      sqlite += kib;
    } else if (name.rfind("libyaml", 0) == 0) {
      yaml += kib;
    } else {
      other_libs += kib;
    }
  }
  std::sort(diffs.rbegin(), diffs.rend());
  std::string top;
  for (std::size_t i = 0; i < diffs.size() && i < 8; ++i) {
    top += (i ? ", " : "") + diffs[i].second + " +" + Fixed(diffs[i].first / 1024, 2);
  }
  Note(
      "Footprint, alerting off: libraries that only the agent loads, resident (MiB): "
      "libsqlite3 " +
      Fixed(sqlite / 1024, 2) + ", libyaml " + Fixed(yaml / 1024, 2) + ", all others " +
      Fixed(other_libs / 1024, 2));
  Note("Footprint, alerting off: largest differences per mapping (MiB): " + top);
  Note(
      "Footprint: agent with a 2 s sync period with 100 devices, read after "
      "registration and two drain ticks (after one alert: 3 s poll interval, 101 devices, one "
      "taken down, read two ticks after its DOWN reached the Bot API stand-in); medians of " +
      std::to_string(reps) + " runs each");
  return 0;
}

}  // namespace vbench
