// Test peers on this machine: child processes, hosts in network namespaces
// joined to ours by a veth pair, and Debian's snmpd. Need root where noted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/testutil/temp_dir.h"

namespace agent::testutil {

// Runs a shell command quietly; returns its exit status (-1 if it could not run).
int Run(const std::string& command);

// A child process, killed (SIGKILL) and reaped when this goes out of scope.
class Subprocess {
 public:
  // Starts argv[0] (a path) with `env` added to a minimal environment;
  // stdout and stderr go to `log_path` (appended).
  Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_path);
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  bool running();
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
};

// A host in a network namespace of its own, reached from ours through a veth
// pair with a /30 that exists only between the two ends. Needs root; check
// Available() first. Removed, with its processes, when this goes out of scope.
class NetnsHost {
 public:
  // Whether namespaces can be made here (root and a working `ip netns`),
  // with the reason when not.
  static bool Available(std::string* why);

  // `tag` keeps names of one test apart from another's; the pid keeps
  // parallel runs apart.
  explicit NetnsHost(const std::string& tag);
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;
  ~NetnsHost();

  bool ok() const { return ok_; }
  const std::string& name() const { return ns_; }
  const std::string& address() const { return ns_ip_; }       // the host's address
  const std::string& peer_address() const { return host_ip_; }  // our end of the link

  // Takes the host's end of the link down or up.
  void SetLink(bool up);
  // Makes the host ignore (or answer again) ICMP echo requests.
  void SetSilent(bool silent);
  // "ip netns exec <name> " + command, quietly; returns the exit status.
  int Exec(const std::string& command) const;

 private:
  std::string ns_, host_if_, ns_if_, host_ip_, ns_ip_;
  bool ok_ = false;
};

// Debian's snmpd serving `address`:`port` (UDP) with the read community
// "public", inside `netns` when it is not empty. Interface 1 is lo.
class Snmpd {
 public:
  // Port 0 picks a free loopback port (only for 127.0.0.1 outside a namespace).
  Snmpd(const std::string& address, std::uint16_t port, const std::string& netns = "");
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;
  ~Snmpd();

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Subprocess> process_;
  bool ok_ = false;
};

// A free UDP or TCP port on 127.0.0.1 (free when asked; bind soon).
std::uint16_t FreeLoopbackPort(bool udp);

}  // namespace agent::testutil
