// The agent's configuration: plain records read once from one YAML file.
//
// Why the loader is written by hand: the documented configuration errors
// fix the texts it returns ("parsing config file <quoted path>: <cause>"
// around "yaml: line N: ..." for a syntax error, or "yaml: unmarshal errors:" and one line per
// problem in the order found, such as "line N: cannot unmarshal !!str `abc`
// into uint16" or "line N: mapping key \"k\" already defined at line M") and
// which forms each field takes (0161 is octal, a quoted "161" is no port, yes
// is true only where a flag is read). No C++ YAML library has these rules, so
// they are the loader's own, in layers: libyaml only parses (yaml_reader.h),
// the scalar rules stand on their own (yaml_scalar.h), a generic walk puts
// the tree onto the records and words each problem as above, in the order
// found, then checks what is required and applies the defaults
// (yaml_decode.h), and config.cpp declares the records' schema and their
// checks.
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

// The records as config.cpp's schema reads them: it gives each field's key,
// kind, requirement and default, and the README's configuration reference
// says what each means.

struct TLS {
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
};

struct ControlPlane {
  std::string Address;
  config::TLS TLS;
};

using SNMPAuthProtocol = collector::SNMPAuthProtocol;
using SNMPPrivProtocol = collector::SNMPPrivProtocol;

// A device's SNMPv3 user. The texts are as written; Auth and Priv are what
// validation made of the level and protocol words (kNone where the level
// uses no such protocol).
struct SNMPv3 {
  std::string User;
  std::string SecurityLevel;
  std::string AuthProtocol;
  std::string AuthPassphrase;
  std::string PrivProtocol;
  std::string PrivPassphrase;
  std::string ContextName;
  SNMPAuthProtocol Auth = SNMPAuthProtocol::kNone;
  SNMPPrivProtocol Priv = SNMPPrivProtocol::kNone;
};

struct Device {
  std::string IP;
  std::string Vendor;
  std::string SNMPCommunity;   // unused with version 3
  std::uint16_t SNMPPort = 0;  // 0 stands for 161
  std::string SNMPVersion;     // "2c" (also when empty) or "3"
  config::SNMPv3 SNMPv3;       // checked and used with version 3 only

  bool V3() const { return SNMPVersion == "3"; }
};

struct Telegram {
  bool Enabled = false;
  std::string BotToken;
  std::string ChatID;
};

struct Alerting {
  config::Telegram Telegram;
};

struct Buffer {
  std::string Path;
};

struct Config {
  std::string TenantID;
  std::string AgentID;
  std::string Hostname;
  std::chrono::nanoseconds PollInterval{0};
  // How many devices are polled at once: 1 (one after the other) when the
  // concurrency is not given, else its value, 1 to kMaxPollConcurrency.
  int PollWorkers = 1;
  config::ControlPlane ControlPlane;
  std::vector<Device> Devices;
  config::Alerting Alerting;
  config::Buffer Buffer;
  // The agent's own metrics in the Prometheus text format; empty for none.
  // Its directory must exist.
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
// Errors: "reading config file <quoted path>: <cause>",
// "parsing config file <quoted path>: <cause>",
// "config: tenant_id is required", "config: agent_id is required",
// "config: control_plane.address is required",
// "config: poll_concurrency: <quoted value> is not a whole number from 1 to 256" (any
// scalar but one written as decimal digits without a leading zero, quoted or
// not, with a value in that range), and for a device N (from 0)
// "config: devices[N].snmp_version: unknown version <quoted value> (use \"2c\" or 3)",
// "config: devices[N].snmp_v3.user is required",
// "config: devices[N].snmp_v3.security_level is required",
// "config: devices[N].snmp_v3.security_level: unknown level <quoted value> (use noAuthNoPriv,
//  authNoPriv or authPriv)",
// "config: devices[N].snmp_v3.auth_protocol is required for <level>",
// "config: devices[N].snmp_v3.auth_protocol: unknown protocol <quoted value> (use SHA, SHA-224,
//  SHA-256, SHA-384 or SHA-512)",
// "config: devices[N].snmp_v3.priv_protocol is required for authPriv",
// "config: devices[N].snmp_v3.priv_protocol: unknown protocol <quoted value> (use AES, AES-192 or
//  AES-256)",
// "config: devices[N].snmp_v3.auth_passphrase is required for <level>",
// "config: devices[N].snmp_v3.auth_passphrase is shorter than 8 characters", and the
// same two for priv_passphrase, and "config: metrics_file: directory <quoted directory>: <cause>"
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

// The text of a configuration file that Load reads back as `cfg`, after the
// defaults: the keys whose values are not empty, one to a line, in the order
// the records declare them (yaml_encode.h says how each value is written).
std::string ToYAML(const Config& cfg);

}  // namespace agent::config
