/*
 * Builds agent configurations in memory and writes them out as YAML. MakeAgentConfig starts from
 * the defaults of AgentConfig, has UseControlPlane fill in the address and the three TLS paths,
 * then sets devices, poll interval and buffer path; WriteConfig turns such a record into a file.
 * Failed checks are gtest expectations, so a function that reports one still returns its value.
 */
#include "agent/internal/testutil/agent_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <utility>

namespace agent::testutil {

config::Device SNMPDevice(const std::string& ip, int port, const std::string& community) {
  config::Device d;
  d.IP = ip;
  d.Vendor = "e2e";
  d.SNMPCommunity = community;
  // Checked before the cast, which keeps only the low 16 bits: 65697 would quietly become port
  // 161.
  EXPECT_TRUE(port >= 0 && port <= 65535) << "SNMP port " << port;
  d.SNMPPort = static_cast<std::uint16_t>(port);
  return d;
}

config::Config AgentConfig() {
  config::Config cfg;
  cfg.TenantID = "tenant-e2e";
  cfg.AgentID = "agent-e2e";
  cfg.Hostname = "edge-gw-e2e";
  cfg.PollInterval = std::chrono::seconds(1);
  cfg.ControlPlane.Address = "127.0.0.1:1";
  return cfg;
}

void UseControlPlane(config::Config& cfg, const TlsFiles& tls, const std::string& address) {
  cfg.ControlPlane.Address = address;
  cfg.ControlPlane.TLS.CACert = tls.ca();
  cfg.ControlPlane.TLS.ClientCert = tls.client_cert();
  cfg.ControlPlane.TLS.ClientKey = tls.client_key();
}

config::Config MakeAgentConfig(const TlsFiles& tls, const std::string& address,
                               std::vector<config::Device> devices,
                               std::chrono::nanoseconds poll_interval,
                               const std::string& buffer_path) {
  config::Config cfg = AgentConfig();
  UseControlPlane(cfg, tls, address);
  cfg.Devices = std::move(devices);
  cfg.PollInterval = poll_interval;
  cfg.Buffer.Path = buffer_path;
  return cfg;
}

std::string WriteConfig(const config::Config& cfg, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  out << config::ToYAML(cfg);
  // Closing flushes, so an error that shows only at that point is already in the stream state
  // tested next, as is a failed open.
  out.close();
  EXPECT_TRUE(out) << "cannot write " << path;
  return path;
}

}  // namespace agent::testutil
