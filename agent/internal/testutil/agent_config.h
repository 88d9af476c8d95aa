// Test-only: agent configurations, written as files by the configuration's
// own writer (config::ToYAML), so that a key added to the records reaches
// the tests' files without a change here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/internal/config/config.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::testutil {

// A device of vendor "e2e" polled with `community` at SNMP port `port` (0:
// the agent's default port).
config::Device SNMPDevice(const std::string& ip, int port = 0,
                          const std::string& community = "public");

// The configuration the tests start from: tenant "tenant-e2e", agent
// "agent-e2e", host name "edge-gw-e2e", a poll every second, no devices, a
// control plane address that leads nowhere (127.0.0.1:1) and no TLS files.
config::Config AgentConfig();

// Sets the control plane at `address`, reached with the client certificate
// of `tls`.
void UseControlPlane(config::Config& cfg, const TlsFiles& tls, const std::string& address);

// AgentConfig with `devices` polled every `poll_interval`, buffered in
// `buffer_path` and synced to the control plane at `address` with the
// client certificate of `tls`.
config::Config MakeAgentConfig(const TlsFiles& tls, const std::string& address,
                               std::vector<config::Device> devices,
                               std::chrono::nanoseconds poll_interval,
                               const std::string& buffer_path);

// Writes `cfg` as a configuration file at `path` and returns `path`; a file
// that cannot be written fails the test.
std::string WriteConfig(const config::Config& cfg, const std::string& path);

}  // namespace agent::testutil
