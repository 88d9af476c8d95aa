#include "agent/internal/sync/test_env.h"

#include <gtest/gtest.h>

namespace agent::sync {

TestEnv::TestEnv()
    : server_(ca_.Issue("control plane", {"localhost"}, {"127.0.0.1"})),
      client_(ca_.Issue("agent", {}, {})),
      machine_id_({dir_.File("machine-id"), dir_.File("dbus-machine-id")}) {
  dir_.Write("ca.pem", ca_.cert_pem());
  dir_.Write("client.pem", client_.cert_pem);
  dir_.Write("client-key.pem", client_.key_pem);
}

void TestEnv::SetMachineID(const std::string& content) const { dir_.Write("machine-id", content); }

config::Config TestEnv::Config(const std::string& address) const {
  config::Config cfg;
  cfg.TenantID = "tenant-1";
  cfg.AgentID = "agent-1";
  cfg.Hostname = "edge-host";
  cfg.ControlPlane.Address = address;
  cfg.ControlPlane.TLS.CACert = dir_.File("ca.pem");
  cfg.ControlPlane.TLS.ClientCert = dir_.File("client.pem");
  cfg.ControlPlane.TLS.ClientKey = dir_.File("client-key.pem");
  return cfg;
}

controlplane::Options TestEnv::ServerOptions() const {
  controlplane::Options options;
  options.listen = "127.0.0.1:0";
  options.ca_pem = ca_.cert_pem();
  options.cert_pem = server_.cert_pem;
  options.key_pem = server_.key_pem;
  options.keep_history = true;
  return options;
}

std::unique_ptr<controlplane::Server> TestEnv::StartServer(controlplane::Options options) const {
  auto server = controlplane::Server::Start(std::move(options));
  if (!server) {
    ADD_FAILURE() << "control plane: " << server.error().Message();
    return nullptr;
  }
  return std::move(server).value();
}

}  // namespace agent::sync
