// Test-only: certificates, configuration and a scripted control plane on
// loopback for the tests of package sync.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/config/config.h"
#include "agent/internal/hostid/hostid.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "controlplane/server.h"

namespace agent::sync {

// A loopback port that is bound but not listening: connections to it are
// refused for as long as this lives.
using RefusingPort = testutil::RefusingTcpPort;

// A CA with a server certificate for localhost and 127.0.0.1 and a client
// certificate, written to a temp directory; machine-id files of the test's
// own; a configuration pointing at them.
class TestEnv {
 public:
  TestEnv();

  const testutil::TempDir& dir() const { return dir_; }
  const testutil::TestCA& ca() const { return ca_; }
  const testutil::CertPair& server_pair() const { return server_; }

  // Writes the machine identity that hostid::Get returns while this lives.
  void SetMachineID(const std::string& content) const;

  // A configuration for the control plane at `address`, with the client
  // certificate of this CA.
  config::Config Config(const std::string& address) const;

  // Options with this CA and the server certificate, listening on a
  // kernel-chosen loopback port, keeping the history of calls.
  controlplane::Options ServerOptions() const;
  // Starts the control plane; fails the test (fatally) if it cannot.
  std::unique_ptr<controlplane::Server> StartServer(controlplane::Options options) const;

 private:
  testutil::TempDir dir_;
  testutil::TestCA ca_;
  testutil::CertPair server_;
  testutil::CertPair client_;
  hostid::ScopedPathsForTest machine_id_;
};

}  // namespace agent::sync
