// Footprint: VmRSS and VmHWM of the agent binary with 100 configured devices
// (127.0.0.1, snmpd on loopback) and a registered connection to the control
// plane, against a bare gRPC client holding one mutual-TLS channel after one
// call, in the same run. The agent is agent_fastsync_for_test (sync period
// 2 s instead of 30 s), so that it registers and drains within seconds.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <thread>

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

// footprint [REPS]
int Footprint(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 3;
  EnterPrivateNetns();
  const Snmpd snmpd;
  const Certs certs;
  std::atomic<int> batches{0};
  controlplane::Options options = certs.ServerOptions();
  options.output = [&](std::string_view line) {
    if (line.rfind("batch ", 0) == 0) ++batches;
  };
  auto server = controlplane::Server::Start(std::move(options));
  if (!server) Fail(server.error().Message());
  const std::string address = (*server)->address();

  std::vector<double> agent_rss, agent_hwm, bare_rss, bare_hwm;
  std::map<std::string, double> agent_maps, bare_maps;  // of the last run
  for (int r = 0; r < reps; ++r) {
    {
      const agent::testutil::TempDir dir;
      const std::vector<DeviceSpec> devices(100, DeviceSpec{"127.0.0.1", snmpd.port()});
      const std::string cfg = WriteAgentConfig(dir.File("agent.yaml"), address, certs, devices,
                                               "60s", dir.File("buffer.db"));
      const std::size_t streams_before = (*server)->Streams().size();
      const int batches_before = batches.load();
      Child agent({FastSyncAgentBinary(), "-config", cfg}, "", dir.File("agent.err"));
      // Registered and drained (the first cycle's 400 samples), then one more
      // tick: three sync ticks at 2, 4 and 6 s.
      if (!(*server)->WaitForStreams(streams_before + 3, std::chrono::seconds(60)) ||
          batches.load() == batches_before) {
        Fail("agent did not register and drain:\n" + ReadFile(dir.File("agent.err")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const Memory m = ReadMemory(agent.pid());
      keepSmaps(agent.pid(), "agent" + std::to_string(r));
      agent_maps = rssByMapping(agent.pid());
      agent_rss.push_back(static_cast<double>(m.rss_kib));
      agent_hwm.push_back(static_cast<double>(m.hwm_kib));
      agent.Signal(SIGTERM);
      (void)agent.Wait(std::chrono::seconds(20));
    }
    {
      const agent::testutil::TempDir dir;
      Child bare({BareClientBinary(), address, certs.ca_file(), certs.client_cert_file(),
                  certs.client_key_file()},
                 dir.File("bare.out"), dir.File("bare.err"));
      if (!WaitForText(dir.File("bare.out"), "ready", std::chrono::seconds(20))) {
        Fail("bare client did not connect:\n" + ReadFile(dir.File("bare.err")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const Memory m = ReadMemory(bare.pid());
      keepSmaps(bare.pid(), "bare" + std::to_string(r));
      bare_maps = rssByMapping(bare.pid());
      bare_rss.push_back(static_cast<double>(m.rss_kib));
      bare_hwm.push_back(static_cast<double>(m.hwm_kib));
      bare.Signal(SIGTERM);
      (void)bare.Wait(std::chrono::seconds(20));
    }
  }
  const auto mib = [](double kib) { return kib / 1024.0; };
  const double rss_diff = mib(Median(agent_rss) - Median(bare_rss));
  const double hwm_diff = mib(Median(agent_hwm) - Median(bare_hwm));
  Report("Footprint VmRSS", Fixed(mib(Median(agent_rss)), 1) + " MiB",
         Fixed(mib(Median(bare_rss)), 1) + " MiB (bare gRPC client)",
         "+" + Fixed(rss_diff, 2) + " MiB", "<= +2 MiB", rss_diff <= 2.0);
  Report("Footprint VmHWM", Fixed(mib(Median(agent_hwm)), 1) + " MiB",
         Fixed(mib(Median(bare_hwm)), 1) + " MiB (bare gRPC client)",
         "+" + Fixed(hwm_diff, 2) + " MiB", "<= +2 MiB", hwm_diff <= 2.0);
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
  Note("Footprint: libraries that only the agent loads, resident (MiB): libsqlite3 " +
       Fixed(sqlite / 1024, 2) + ", libyaml " + Fixed(yaml / 1024, 2) +
       ", all others (libcurl and its dependencies) " + Fixed(other_libs / 1024, 2));
  Note("Footprint: largest differences per mapping (MiB): " + top);
  Note("Footprint: agent_fastsync_for_test (2 s sync period) with 100 devices, read after "
       "registration and two drain ticks; medians of " + std::to_string(reps) + " runs each");
  return 0;
}

}  // namespace vbench
