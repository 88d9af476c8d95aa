// Test-only: the reference control plane in the test's own process, with
// certificates made by the test, machine-id files of the test's own and an
// agent configuration pointing at them.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/config/config.h"
#include "agent/internal/sync/client.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "controlplane/server.h"

namespace agent::testutil {

// Options for the control plane with the CA and server certificate of
// `tls`, listening on a kernel-chosen loopback port, keeping the history of
// calls.
controlplane::Options ControlPlaneOptions(const TlsFiles& tls);
// An agent configuration for the control plane at `address`, with the
// client certificate of `tls`.
config::Config ClientConfig(const TlsFiles& tls, const std::string& address);

// The certificate files of a TlsFiles in a temporary folder, beside which
// the machine-identity files live that ClientOptions() names.
class InProcessControlPlane {
 public:
  InProcessControlPlane();

  const TempDir& dir() const { return dir_; }
  const TlsFiles& tls() const { return tls_; }
  const TestCA& ca() const { return tls_.authority(); }
  const CertPair& server_pair() const { return tls_.server(); }

  // Writes the machine identity that a client dialled with ClientOptions()
  // reads.
  void SetMachineID(const std::string& content) const;
  // Dial options naming this folder's machine-identity files (absent until
  // SetMachineID) and the process environment.
  sync::DialOptions ClientOptions() const;

  // ClientConfig(tls(), address).
  config::Config Config(const std::string& address) const { return ClientConfig(tls_, address); }

  // ControlPlaneOptions(tls()).
  controlplane::Options ServerOptions() const { return ControlPlaneOptions(tls_); }
  // Starts the control plane; fails the test (not fatally) and returns null
  // if it cannot.
  std::unique_ptr<controlplane::Server> StartServer(controlplane::Options options) const;

 private:
  TempDir dir_;
  TlsFiles tls_{dir_.path()};
};

}  // namespace agent::testutil
