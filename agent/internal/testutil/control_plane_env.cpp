/*
 * Prepares a control plane server for tests and agent configurations that reach it.
 * ControlPlaneOptions takes the server's side of a TlsFiles and Config the client's side, so both
 * must come from the same authority for the two to accept each other.
 */
#include "agent/internal/testutil/control_plane_env.h"

#include <gtest/gtest.h>

#include <utility>

namespace agent::testutil {

controlplane::Options ControlPlaneOptions(const TlsFiles& tls) {
  controlplane::Options options;
  // Port 0 lets the kernel pick a free port, so the address for Config is known only after the
  // start.
  options.listen = "127.0.0.1:0";
  options.ca_pem = tls.authority().cert_pem();
  options.cert_pem = tls.server().cert_pem;
  options.key_pem = tls.server().key_pem;
  options.keep_history = true;
  return options;
}

ControlPlaneEnv::ControlPlaneEnv()
    : machine_id_({dir_.File("machine-id"), dir_.File("dbus-machine-id")}) {}

void ControlPlaneEnv::SetMachineID(const std::string& content) const {
  dir_.Write("machine-id", content);
}

config::Config ControlPlaneEnv::Config(const std::string& address) const {
  config::Config cfg;
  cfg.TenantID = "tenant-1";
  cfg.AgentID = "agent-1";
  cfg.Hostname = "edge-host";
  cfg.ControlPlane.Address = address;
  cfg.ControlPlane.TLS.CACert = tls_.ca();
  cfg.ControlPlane.TLS.ClientCert = tls_.client_cert();
  cfg.ControlPlane.TLS.ClientKey = tls_.client_key();
  return cfg;
}

std::unique_ptr<controlplane::Server> ControlPlaneEnv::StartServer(
    controlplane::Options options) const {
  auto server = controlplane::Server::Start(std::move(options));
  if (!server) {
    // Marks the test as failed without ending it, so callers must check for null before using the
    // server.
    ADD_FAILURE() << "control plane: " << server.error().Message();
    return nullptr;
  }
  return std::move(server).value();
}

}  // namespace agent::testutil
