// Test-only: Debian's snmpd as a process of the test's own.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::testutil {

// snmpd answering `community` on address:port (UDP), inside the namespace
// `netns` when given. Port 0 picks a free loopback port (outside namespaces
// only). Address 0.0.0.0 answers on every local address (each address of
// 127.0.0.0/8 then is a device of its own). Its files go to a folder of its
// own under `dir`, or to a temporary folder when `dir` is empty. Interface 1
// is lo; no MIB files are loaded. `extra_config` is appended to its
// configuration file: createUser and rouser lines for SNMPv3 users, say,
// which it turns into keys in its own folder at start. In it, "%PORT%"
// stands for the port it listens on.
class Snmpd {
 public:
  Snmpd(const std::string& dir, const std::string& address, int port,
        const std::string& community = "public", const std::string& netns = "",
        const std::string& extra_config = "");
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;
  ~Snmpd();

  bool ok() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  std::string log() const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string home_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace agent::testutil
