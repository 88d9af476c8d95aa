/*
 * Gives benchmarks their arithmetic, output lines, agent configuration and process measurements,
 * and sets up their surroundings. Results go from Median, Spread and Fixed as text into Report and
 * Note, which write to standard output. Setup problems go through Fail, which throws and so
 * unwinds the caller's objects. EnterPrivateNetns has to run before the process starts threads.
 */
#include "bench/common.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "agent/internal/base/duration.h"
#include "agent/internal/testutil/netns.h"

namespace vbench {

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3, 4 gives 2.5; no
// values give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "none";
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return Fixed(*lo, decimals) + ".." + Fixed(*hi, decimals);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
  // RUSAGE_SELF sums over all threads of this process but leaves out its children.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

void Report(const std::string& figure, const std::string& measured, const std::string& baseline,
            const std::string& ratio, const std::string& goal, bool met) {
  // Fields are joined unescaped, so a "|" inside one would shift the columns after it.
  std::cout << "FIGURE|" << figure << "|" << measured << "|" << baseline << "|" << ratio << "|"
            << goal << "|" << (met ? "met" : "missed") << std::endl;
}

void Note(const std::string& text) { std::cout << "NOTE|" << text << std::endl; }

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void Fail(const std::string& what) { throw BenchFailure(what); }

std::string WriteAgentConfig(const std::string& path, const std::string& control_plane,
                             const TlsFiles& certs, const std::vector<DeviceConfig>& devices,
                             const std::string& poll_interval, const std::string& buffer_path,
                             bool alerting, int poll_concurrency) {
  const auto interval = agent::base::ParseDuration(poll_interval);
  // Stops before a configuration is built from text that doesn't parse as a duration.
  if (!interval) Fail("not a duration: " + poll_interval);
  agent::config::Config cfg =
      agent::testutil::MakeAgentConfig(certs, control_plane, devices, *interval, buffer_path);
  if (poll_concurrency != 0) cfg.PollWorkers = poll_concurrency;
  cfg.TenantID = "bench-tenant";
  cfg.AgentID = "bench-agent";
  cfg.Hostname = "bench-host";
  if (alerting) {
    cfg.Alerting.Telegram = {true, "123456:bench-token", "4242"};
  }
  std::ofstream out(path, std::ios::trunc);
  out << agent::config::ToYAML(cfg);
  if (!out) Fail("cannot write " + path);
  return path;
}

DeviceConfig Device(const std::string& ip, int snmp_port) {
  return agent::testutil::SNMPDevice(ip, snmp_port);
}

int WaitOrKill(Process& process, std::chrono::milliseconds timeout) {
  std::optional<int> status = process.Wait(timeout);
  if (!status) {
    // SIGKILL can't be caught, so the second wait, bounded at 10 s, is there to collect the
    // status; -1 remains if even that yields none.
    process.Signal(SIGKILL);
    status = process.Wait(std::chrono::seconds(10));
  }
  return status.value_or(-1);
}

double CpuSeconds(const rusage& usage) {
  const auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

Memory ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    // The offset 6 skips the label; atoll then passes over the blanks and stops at the unit, so
    // "VmRSS:  2048 kB" gives 2048. If the process is gone, both fields stay 0.
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atoll(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atoll(line.c_str() + 6);
  }
  return m;
}

void EnterPrivateNetns() {
  // The qualified name matters: unqualified, this function would call itself.
  if (!agent::testutil::EnterPrivateNetns()) {
    Fail("cannot enter a network namespace of our own (needs root)");
  }
}

void Require(const Snmpd& snmpd) {
  if (!snmpd.ok()) Fail("snmpd did not answer:\n" + snmpd.log());
}

std::string LoopbackDevice(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// The initialiser uses dir_, which works because dir_ is declared before server_; for the same
// reason the process object is destroyed before its output directory.
PeerControlPlane::PeerControlPlane(const TlsFiles& certs)
    : server_(std::make_unique<agent::testutil::ControlPlaneProcess>(certs, "", dir_.File("out"))) {
  if (!server_->ok()) {
    Fail("the control plane program did not start:\n" + ReadFile(dir_.File("out.stderr")));
  }
}

}  // namespace vbench
