// Shared pieces of the benchmark programs: statistics, the result line that
// scripts/bench.sh collects, certificates and agent configurations, child
// processes with their resource usage, snmpd on loopback and network
// namespaces. Benchmark-only; never linked into the agent.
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

#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "controlplane/server.h"

namespace vbench {

using Clock = std::chrono::steady_clock;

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

// A CA with a server certificate for localhost/127.0.0.1 and a client
// certificate, written as ca.pem, client.pem and client-key.pem in a temp dir.
class Certs {
 public:
  Certs();
  const agent::testutil::TempDir& dir() const { return dir_; }
  std::string ca_file() const { return dir_.File("ca.pem"); }
  std::string client_cert_file() const { return dir_.File("client.pem"); }
  std::string client_key_file() const { return dir_.File("client-key.pem"); }
  const agent::testutil::CertPair& client() const { return client_; }
  const agent::testutil::TestCA& ca() const { return ca_; }
  // Control plane on a kernel-chosen loopback port, nothing stored.
  controlplane::Options ServerOptions() const;
  // The server's certificate and key as files, for the control plane program.
  std::string server_cert_file() const { return dir_.File("server.pem"); }
  std::string server_key_file() const { return dir_.File("server-key.pem"); }

 private:
  agent::testutil::TempDir dir_;
  agent::testutil::TestCA ca_;
  agent::testutil::CertPair server_;
  agent::testutil::CertPair client_;
};

struct DeviceSpec {
  std::string ip;
  std::uint16_t snmp_port = 0;
};

// Writes an agent configuration file and returns its path. With `alerting`,
// Telegram alerts are on, with a made-up token and chat.
std::string WriteAgentConfig(const std::string& path, const std::string& control_plane,
                             const Certs& certs, const std::vector<DeviceSpec>& devices,
                             const std::string& poll_interval, const std::string& buffer_path,
                             bool alerting = false);

// A child process; standard input is /dev/null, standard output and error go
// to files (or /dev/null). Killed and reaped in the destructor if still
// running, and killed by the kernel should this process die first (create
// children from the main thread: the signal follows the creating thread).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out_file,
        const std::string& err_file, const std::vector<std::string>& extra_env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits at most `timeout`; on time-out kills the child. Returns the wait
  // status; *usage gets the child's resource usage (its waited-for children
  // included).
  int Wait(std::chrono::milliseconds timeout, rusage* usage = nullptr);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// user + system CPU seconds of a rusage.
double CpuSeconds(const rusage& usage);
// VmRSS and VmHWM of a live process, in KiB.
struct Memory {
  std::int64_t rss_kib = 0;
  std::int64_t hwm_kib = 0;
};
Memory ReadMemory(pid_t pid);

std::string ReadFile(const std::string& path);
// Waits (bounded) until `path` contains `text`; true when it does.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout);
std::int64_t CountText(const std::string& path, const std::string& text);

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreeUdpPort();

// snmpd of our own on 127.0.0.1 (in the current network namespace), ready
// when constructed. With `every_address` it listens on 0.0.0.0 and answers
// the community "public" from anyone, so that each address of 127.0.0.0/8 is
// a device of its own: only inside a private namespace.
class Snmpd {
 public:
  explicit Snmpd(bool every_address = false);
  ~Snmpd();
  std::uint16_t port() const { return port_; }

 private:
  agent::testutil::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

// Moves this process (before it starts any thread) into a new, unnamed
// network namespace with only `lo`, up. Everything it starts inherits it;
// it goes away with the last process in it.
void EnterPrivateNetns();
// The same for tests: false (and nothing changed) when it cannot be done,
// for example without root.
bool TryEnterPrivateNetns();

// The address of device `i` (0-based) of a list of many on loopback:
// 127.1.0.1, 127.1.0.2, ... 250 per third octet.
std::string LoopbackDevice(int i);

// Two hosts on one veth link: this process moves into a new unnamed
// namespace (side A, address a_ip) and a named namespace `name` holds side B
// (address b_ip). B is deleted in the destructor. Call before any thread.
class VethPair {
 public:
  explicit VethPair(const std::string& name);
  ~VethPair();
  const std::string& a_ip() const { return a_ip_; }
  const std::string& b_ip() const { return b_ip_; }
  // A socket created inside namespace B.
  int SocketInB(int domain, int type, int protocol) const;
  // Runs a shell command inside B.
  int RunInB(const std::string& command) const;

 private:
  std::string name_;
  std::string a_ip_;
  std::string b_ip_;
  int self_ns_ = -1;
};

// The control plane program (vandrel-controlplane) as a process of its own
// on a kernel-chosen loopback port, storing nothing: a peer that shares no
// threads with the process under test. Its output (a line per batch) goes to
// memory (/dev/shm) where there is one, so that its appends do not join the
// file system journal commits that the buffer's fsyncs wait for; a real
// control plane runs on another machine.
class ControlPlaneProcess {
 public:
  ControlPlaneProcess(const std::string& binary, const Certs& certs);
  ~ControlPlaneProcess();
  const std::string& address() const { return address_; }

 private:
  agent::testutil::TempDir dir_{std::filesystem::is_directory("/dev/shm")
                                     ? "/dev/shm"
                                     : std::filesystem::temp_directory_path().string()};
  std::string address_;
  std::unique_ptr<Child> child_;
};

int Run(const std::string& command);

}  // namespace vbench
