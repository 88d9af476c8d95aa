/*
 * Builds matching settings for the two ends of a control-plane connection and starts the server
 * inside the test process. Both ends draw on the same TlsFiles, so the certificates fit together.
 * A test starts the server first, then passes the address it listens on to the client
 * configuration.
 */
#include "agent/internal/testutil/in_process_control_plane.h"

#include <gtest/gtest.h>

#include <utility>

namespace agent::testutil {

controlplane::Options ControlPlaneOptions(const TlsFiles& tls) {
  controlplane::Options options;
  options.listen = "127.0.0.1:0";
  options.ca_pem = tls.authority().cert_pem();
  options.cert_pem = tls.server().cert_pem;
  options.key_pem = tls.server().key_pem;
  options.keep_history = true;
  return options;
}

config::Config ClientConfig(const TlsFiles& tls, const std::string& address) {
  config::Config cfg;
  cfg.TenantID = "tenant-1";
  cfg.AgentID = "agent-1";
  cfg.Hostname = "edge-host";
  cfg.ControlPlane.Address = address;
  cfg.ControlPlane.TLS.CACert = tls.ca();
  cfg.ControlPlane.TLS.ClientCert = tls.client_cert();
  cfg.ControlPlane.TLS.ClientKey = tls.client_key();
  return cfg;
}

InProcessControlPlane::InProcessControlPlane() = default;

sync::DialOptions InProcessControlPlane::ClientOptions() const {
  sync::DialOptions options;
  // Both paths lie in the temporary folder, so the host's own identity files are not named;
  // SetMachineID() writes only the first.
  options.machine_id_paths = {dir_.File("machine-id"), dir_.File("dbus-machine-id")};
  return options;
}

void InProcessControlPlane::SetMachineID(const std::string& content) const {
  dir_.Write("machine-id", content);
}

std::unique_ptr<controlplane::Server> InProcessControlPlane::StartServer(
    controlplane::Options options) const {
  auto server = controlplane::Server::Start(std::move(options));
  if (!server.ok()) {
    // Records a test failure but lets the test run on, so the caller must check for null.
    ADD_FAILURE() << "control plane: " << server.error().Message();
    return nullptr;
  }
  return std::move(server).value();
}

}  // namespace agent::testutil
