// Test-only: the text of an agent configuration file.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/testutil/test_certs.h"

namespace agent::testutil {

struct DeviceConfig {
  std::string ip;
  std::string community = "public";
  int port = 0;  // 0 leaves snmp_port out
};

struct AgentConfig {
  std::string tenant_id = "tenant-e2e";
  std::string agent_id = "agent-e2e";
  std::string hostname = "edge-gw-e2e";
  std::string poll_interval = "1s";
  std::string address = "127.0.0.1:1";
  std::string ca_cert, client_cert, client_key;
  std::vector<DeviceConfig> devices;
  bool telegram_enabled = false;
  std::string bot_token, chat_id;
  std::string buffer_path;
  std::string metrics_file;  // empty leaves metrics_file out
  int poll_concurrency = 0;  // 0 leaves the key out

  // The control plane at `address`, reached with the client certificate of
  // `tls`.
  void UseControlPlane(const TlsFiles& tls, const std::string& control_plane_address);
  std::string YAML() const;
};

// An agent that polls `devices` every `poll_interval`, buffers in
// `buffer_path` and syncs to the control plane at `address` with the client
// certificate of `tls`; the rest as AgentConfig has it.
AgentConfig MakeAgentConfig(const TlsFiles& tls, const std::string& address,
                            std::vector<DeviceConfig> devices, const std::string& poll_interval,
                            const std::string& buffer_path);

}  // namespace agent::testutil
