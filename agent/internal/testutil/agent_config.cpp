#include "agent/internal/testutil/agent_config.h"

#include <sstream>
#include <utility>

namespace agent::testutil {

namespace {
std::string yamlQuote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

void AgentConfig::UseControlPlane(const TlsFiles& tls, const std::string& control_plane_address) {
  address = control_plane_address;
  ca_cert = tls.ca();
  client_cert = tls.client_cert();
  client_key = tls.client_key();
}

AgentConfig MakeAgentConfig(const TlsFiles& tls, const std::string& address,
                            std::vector<DeviceConfig> devices, const std::string& poll_interval,
                            const std::string& buffer_path) {
  AgentConfig cfg;
  cfg.UseControlPlane(tls, address);
  cfg.devices = std::move(devices);
  cfg.poll_interval = poll_interval;
  cfg.buffer_path = buffer_path;
  return cfg;
}

std::string AgentConfig::YAML() const {
  std::ostringstream y;
  y << "tenant_id: " << yamlQuote(tenant_id) << "\n"
    << "agent_id: " << yamlQuote(agent_id) << "\n"
    << "hostname: " << yamlQuote(hostname) << "\n"
    << "poll_interval: " << poll_interval << "\n";
  if (poll_concurrency != 0) y << "poll_concurrency: " << poll_concurrency << "\n";
  y << "control_plane:\n"
    << "  address: " << yamlQuote(address) << "\n"
    << "  tls:\n"
    << "    ca_cert: " << yamlQuote(ca_cert) << "\n"
    << "    client_cert: " << yamlQuote(client_cert) << "\n"
    << "    client_key: " << yamlQuote(client_key) << "\n";
  if (!devices.empty()) {
    y << "devices:\n";
    for (const DeviceConfig& d : devices) {
      y << "  - ip: " << yamlQuote(d.ip) << "\n"
        << "    vendor: \"e2e\"\n"
        << "    snmp_community: " << yamlQuote(d.community) << "\n";
      if (d.port != 0) y << "    snmp_port: " << d.port << "\n";
    }
  }
  y << "alerting:\n"
    << "  telegram:\n"
    << "    enabled: " << (telegram_enabled ? "true" : "false") << "\n"
    << "    bot_token: " << yamlQuote(bot_token) << "\n"
    << "    chat_id: " << yamlQuote(chat_id) << "\n"
    << "buffer:\n"
    << "  path: " << yamlQuote(buffer_path) << "\n";
  if (!metrics_file.empty()) y << "metrics_file: " << yamlQuote(metrics_file) << "\n";
  return y.str();
}

}  // namespace agent::testutil
