// Shared pieces of the benchmark programs: statistics, the result line that
// scripts/bench.sh collects, agent configurations, the resource usage of
// child processes, and the peers of testutil as benchmarks use them (failing
// the benchmark when one cannot be set up). Benchmark-only; never linked
// into the agent.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/internal/testutil/agent_config.h"
#include "agent/internal/testutil/control_plane_process.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "controlplane/server.h"

namespace vbench {

using Clock = std::chrono::steady_clock;

// The test environment's parts that the benchmarks use.
using agent::testutil::CountText;
using DeviceConfig = agent::config::Device;
using agent::testutil::Process;
using agent::testutil::ReadFile;
using agent::testutil::Snmpd;
using agent::testutil::TempDir;
using agent::testutil::TlsFiles;

double Median(std::vector<double> values);
// "min..max" of the values, for showing how much repetitions differ.
std::string Spread(const std::vector<double>& values, int decimals);
double Seconds(Clock::duration d);
// user + system CPU seconds of this process so far.
double ProcessCpuSeconds();

// Prints the line scripts/bench.sh turns into a row of its table:
//   FIGURE|<figure>|<measured>|<baseline>|<ratio>|<goal>|met or missed
void Report(const std::string& figure, const std::string& measured, const std::string& baseline,
            const std::string& ratio, const std::string& goal, bool met);
// Free text shown under the table.
void Note(const std::string& text);
std::string Fixed(double value, int decimals);

// Ends the benchmark with a message: a benchmark that cannot set up its parts
// has no figure to give. Throws BenchFailure, so that every owner on the way
// out (child processes, temp dirs, namespaces) cleans up; main catches it.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string& what);

// Writes an agent configuration file and returns its path. With `alerting`,
// Telegram alerts are on, with a made-up token and chat; a poll_concurrency
// of 0 leaves the key out.
std::string WriteAgentConfig(const std::string& path, const std::string& control_plane,
                             const TlsFiles& certs, const std::vector<DeviceConfig>& devices,
                             const std::string& poll_interval, const std::string& buffer_path,
                             bool alerting = false, int poll_concurrency = 0);
// A device answering SNMP with community "public" at `snmp_port` (0: the
// agent's default port).
DeviceConfig Device(const std::string& ip, int snmp_port);

// Waits at most `timeout` for the process to end, and kills it when it does
// not; returns the wait status (-1 when there is none).
int WaitOrKill(Process& process, std::chrono::milliseconds timeout);

// user + system CPU seconds of a rusage.
double CpuSeconds(const rusage& usage);
// VmRSS and VmHWM of a live process, in KiB.
struct Memory {
  std::int64_t rss_kib = 0;
  std::int64_t hwm_kib = 0;
};
Memory ReadMemory(pid_t pid);

// Moves this process (before it starts any thread) into a new, unnamed
// network namespace with only `lo`, up; fails the benchmark when it cannot.
void EnterPrivateNetns();
// Fails the benchmark unless snmpd is up.
void Require(const Snmpd& snmpd);

// The address of device `i` (0-based) of a list of many on loopback:
// 127.1.0.1, 127.1.0.2, ... 250 per third octet.
std::string LoopbackDevice(int i);

// The control plane program (vandrel-controlplane) as a process of its own
// on a kernel-chosen loopback port, storing nothing: a peer that shares no
// threads with the process under test. Its output (a line per batch) goes to
// memory (/dev/shm) where there is one, so that its appends do not join the
// file system journal commits that the buffer's fsyncs wait for; a real
// control plane runs on another machine.
class PeerControlPlane {
 public:
  explicit PeerControlPlane(const TlsFiles& certs);
  std::string address() const { return server_->address(); }

 private:
  TempDir dir_{std::filesystem::is_directory("/dev/shm")
                   ? "/dev/shm"
                   : std::filesystem::temp_directory_path().string()};
  std::unique_ptr<agent::testutil::ControlPlaneProcess> server_;
};

}  // namespace vbench
