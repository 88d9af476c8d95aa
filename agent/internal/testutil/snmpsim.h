// Test-only: Debian's SNMP simulator (snmpsimd, on pysnmp), an SNMPv3 engine
// written by others, as a process of the test's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::testutil {

// snmpsimd on 127.0.0.1 at a free port with one SNMPv3 user (SHA-256 and
// AES-128 with the passphrases given) serving, under context name
// kSnmpsimContext, sysUpTime.0 = 123456 ticks, ifInOctets.1 = 1000 and
// ifOutOctets.1 = 2000. Runs as nobody (it refuses root). ok() is false when
// it is not installed, cannot start (Installed() says which) or did not
// answer within about 15 s.
class Snmpsim {
 public:
  static constexpr const char* kContext = "device";

  Snmpsim(const std::string& user, const std::string& auth_passphrase,
          const std::string& priv_passphrase);
  Snmpsim(const Snmpsim&) = delete;
  Snmpsim& operator=(const Snmpsim&) = delete;
  ~Snmpsim();

  // Whether the simulator is installed and its program starts.
  static bool Installed();
  bool ok() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace agent::testutil
