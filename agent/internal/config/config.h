// The agent's configuration: plain records read once from one YAML file.
//
// Why the loader is written by hand: the documented configuration errors
// fix the texts it returns ("parsing config file %q: %w" around "yaml: line
// N: ..." for a syntax error, or "yaml: unmarshal errors:" and one line per
// problem in the order found, such as "line N: cannot unmarshal !!str `abc`
// into uint16" or "line N: mapping key \"k\" already defined at line M") and
// which forms each field takes (0161 is octal, a quoted "161" is no port, yes
// is true only where a flag is read). No C++ YAML library has these rules, so
// they are the loader's own, in layers: libyaml only parses (yaml_reader.h),
// the scalar rules stand on their own (yaml_scalar.h), a generic walk puts
// the tree onto the records and words each problem as above, in the order
// found (yaml_decode.h), and config.cpp declares the records' schema and
// checks the values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/collector/snmp_protocols.h"

namespace agent::config {

struct TLS {
  std::string CACert;      // ca_cert
  std::string ClientCert;  // client_cert
  std::string ClientKey;   // client_key
};

struct ControlPlane {
  std::string Address;  // address
  config::TLS TLS;      // tls
};

using SNMPAuthProtocol = collector::SNMPAuthProtocol;
using SNMPPrivProtocol = collector::SNMPPrivProtocol;

// A device's SNMPv3 user. The texts are as written; Auth and Priv are what
// validation made of the level and protocol words (kNone where the level
// uses no such protocol).
struct SNMPv3 {
  std::string User;            // user
  std::string SecurityLevel;   // security_level: noAuthNoPriv, authNoPriv or authPriv
  std::string AuthProtocol;    // auth_protocol: SHA, SHA-224, SHA-256, SHA-384, SHA-512
  std::string AuthPassphrase;  // auth_passphrase; a secret, never logged
  std::string PrivProtocol;    // priv_protocol: AES, AES-192, AES-256
  std::string PrivPassphrase;  // priv_passphrase; a secret, never logged
  std::string ContextName;     // context_name
  SNMPAuthProtocol Auth = SNMPAuthProtocol::kNone;
  SNMPPrivProtocol Priv = SNMPPrivProtocol::kNone;
};

struct Device {
  std::string IP;              // ip
  std::string Vendor;          // vendor
  std::string SNMPCommunity;   // snmp_community; unused with version 3
  std::uint16_t SNMPPort = 0;  // snmp_port; 0 stands for 161
  std::string SNMPVersion;     // snmp_version: "2c" (also when empty) or 3
  config::SNMPv3 SNMPv3;       // snmp_v3; decoded always, checked and used with version 3 only

  bool V3() const { return SNMPVersion == "3"; }
};

struct Telegram {
  bool Enabled = false;  // enabled
  std::string BotToken;  // bot_token; a secret, never logged
  std::string ChatID;    // chat_id
};

struct Alerting {
  config::Telegram Telegram;  // telegram
};

struct Buffer {
  std::string Path;  // path
};

struct Config {
  std::string TenantID;                      // tenant_id
  std::string AgentID;                       // agent_id
  std::string Hostname;                      // hostname
  std::chrono::nanoseconds PollInterval{0};  // poll_interval
  // poll_concurrency as written; what validation made of it is PollWorkers.
  std::string PollConcurrency;
  // How many devices are polled at once: 1 (one after the other) when
  // poll_concurrency is absent, else its value, 1 to kMaxPollConcurrency.
  int PollWorkers = 1;
  config::ControlPlane ControlPlane;  // control_plane
  std::vector<Device> Devices;        // devices
  config::Alerting Alerting;          // alerting
  config::Buffer Buffer;              // buffer
  // metrics_file: the agent's own metrics in the Prometheus text format;
  // empty for none. Its directory must exist.
  std::string MetricsFile;
};

inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(60);
inline constexpr int kMaxPollConcurrency = 256;
inline constexpr const char* kDefaultBufferPath = "vandrel-agent-buffer.db";
// The largest configuration file Load reads: a thousand devices take about
// 100 KiB.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{4} << 20;  // 4 MiB

// Reads, decodes and validates the file at `path` and applies the defaults.
// The file must be a regular file or a FIFO (a pipe) of at most
// kMaxConfigFileSize bytes; anything else (a device, a directory) is refused
// without blocking and is a read error, as base::ReadRegularFileOrFIFO
// describes. A named FIFO without a writer is waited for.
// Errors: "reading config file %q: %w", "parsing config file %q: %w",
// "config: tenant_id is required", "config: agent_id is required",
// "config: control_plane.address is required",
// "config: poll_concurrency: %q is not a whole number from 1 to 256" (any
// scalar but one written as decimal digits without a leading zero, quoted or
// not, with a value in that range), and for a device N (from 0)
// "config: devices[N].snmp_version: unknown version %q (use \"2c\" or 3)",
// "config: devices[N].snmp_v3.user is required",
// "config: devices[N].snmp_v3.security_level is required",
// "config: devices[N].snmp_v3.security_level: unknown level %q (use noAuthNoPriv,
//  authNoPriv or authPriv)",
// "config: devices[N].snmp_v3.auth_protocol is required for <level>",
// "config: devices[N].snmp_v3.auth_protocol: unknown protocol %q (use SHA, SHA-224,
//  SHA-256, SHA-384 or SHA-512)",
// "config: devices[N].snmp_v3.priv_protocol is required for authPriv",
// "config: devices[N].snmp_v3.priv_protocol: unknown protocol %q (use AES, AES-192 or
//  AES-256)",
// "config: devices[N].snmp_v3.auth_passphrase is required for <level>",
// "config: devices[N].snmp_v3.auth_passphrase is shorter than 8 characters", and the
// same two for priv_passphrase, and "config: metrics_file: directory %q: %w"
// when the directory of the metrics file cannot be found or is none. No
// error shows a byte of a secret field's value (bot_token, snmp_community,
// the two passphrases), nor of any node that is such a value anywhere in the
// document, whichever field an alias brings it to: where another value would
// appear (a tag its text cannot satisfy, a type error, an unknown version,
// level or protocol), a secret's is left out, as in "unknown version (use
// \"2c\" or 3)".
base::Result<Config> Load(const std::string& path);

// Load on a document already in memory; `path` only names it in errors.
base::Result<Config> LoadFromString(std::string_view yaml, const std::string& path);

// Every key the configuration reads, as a path from the top, in the order
// the records declare them: "tenant_id", "control_plane.tls.ca_cert",
// "devices[].snmp_v3.user" (a list's items under "[]"). A record's own key
// is not listed, only the leaves under it.
std::vector<std::string> KeyPaths();

}  // namespace agent::config
