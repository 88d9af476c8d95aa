#include "agent/internal/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "agent/internal/base/file.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/config/yaml_decode.h"
#include "agent/internal/config/yaml_reader.h"

namespace agent::config {

// ---------------------------------------------------------------------------
// The schema: each record's name in type errors and its fields with their
// keys, in declaration order (yaml_decode.h says which scalars each leaf
// takes). A new key is one line in its record's list, a new record one more
// YamlRecord, declared before the records that hold it: a holder's list
// checks that its fields' types are known.

template <>
struct YamlRecord<TLS> {
  static constexpr const char* kTypeName = "config.TLS";
  static std::vector<YamlField> Fields(TLS& r) {
    return {{"ca_cert", &r.CACert}, {"client_cert", &r.ClientCert}, {"client_key", &r.ClientKey}};
  }
};

template <>
struct YamlRecord<ControlPlane> {
  static constexpr const char* kTypeName = "config.ControlPlane";
  static std::vector<YamlField> Fields(ControlPlane& r) {
    return {{"address", &r.Address}, {"tls", &r.TLS}};
  }
};

template <>
struct YamlRecord<SNMPv3> {
  static constexpr const char* kTypeName = "config.SNMPv3";
  static std::vector<YamlField> Fields(SNMPv3& r) {
    return {{"user", &r.User},
            {"security_level", &r.SecurityLevel},
            {"auth_protocol", &r.AuthProtocol},
            {"auth_passphrase", &r.AuthPassphrase, kSecret},
            {"priv_protocol", &r.PrivProtocol},
            {"priv_passphrase", &r.PrivPassphrase, kSecret},
            {"context_name", &r.ContextName}};
  }
};

template <>
struct YamlRecord<Device> {
  static constexpr const char* kTypeName = "config.Device";
  static std::vector<YamlField> Fields(Device& r) {
    return {{"ip", &r.IP, kUTF8},
            {"vendor", &r.Vendor},
            {"snmp_community", &r.SNMPCommunity, kSecret},
            {"snmp_port", &r.SNMPPort},
            {"snmp_version", &r.SNMPVersion},
            {"snmp_v3", &r.SNMPv3}};
  }
};

template <>
struct YamlRecord<Telegram> {
  static constexpr const char* kTypeName = "config.Telegram";
  static std::vector<YamlField> Fields(Telegram& r) {
    return {{"enabled", &r.Enabled}, {"bot_token", &r.BotToken, kSecret}, {"chat_id", &r.ChatID}};
  }
};

template <>
struct YamlRecord<Alerting> {
  static constexpr const char* kTypeName = "config.Alerting";
  static std::vector<YamlField> Fields(Alerting& r) { return {{"telegram", &r.Telegram}}; }
};

template <>
struct YamlRecord<Buffer> {
  static constexpr const char* kTypeName = "config.Buffer";
  static std::vector<YamlField> Fields(Buffer& r) { return {{"path", &r.Path}}; }
};

template <>
struct YamlRecord<Config> {
  static constexpr const char* kTypeName = "config.Config";
  static std::vector<YamlField> Fields(Config& r) {
    return {{"tenant_id", &r.TenantID, kUTF8},
            {"agent_id", &r.AgentID, kUTF8},
            {"hostname", &r.Hostname, kUTF8},
            {"poll_interval", &r.PollInterval},
            {"poll_concurrency", &r.PollConcurrency},
            {"control_plane", &r.ControlPlane},
            {"devices", &r.Devices},
            {"alerting", &r.Alerting},
            {"buffer", &r.Buffer},
            {"metrics_file", &r.MetricsFile}};
  }
};

namespace {

// ---------------------------------------------------------------------------
// Validating a device's SNMP settings.

constexpr std::size_t kMinPassphraseLength = 8;  // the least the USM key derivation takes

template <class E>
struct Word {
  const char* text;
  E value;
};

constexpr Word<SNMPAuthProtocol> kAuthWords[] = {
    {"SHA", SNMPAuthProtocol::kSHA1},       {"SHA-224", SNMPAuthProtocol::kSHA224},
    {"SHA-256", SNMPAuthProtocol::kSHA256}, {"SHA-384", SNMPAuthProtocol::kSHA384},
    {"SHA-512", SNMPAuthProtocol::kSHA512},
};
constexpr Word<SNMPPrivProtocol> kPrivWords[] = {
    {"AES", SNMPPrivProtocol::kAES128},
    {"AES-192", SNMPPrivProtocol::kAES192},
    {"AES-256", SNMPPrivProtocol::kAES256},
};

template <class E, std::size_t N>
std::optional<E> lookupWord(const Word<E> (&words)[N], const std::string& text) {
  for (const auto& w : words) {
    if (text == w.text) return w.value;
  }
  return std::nullopt;
}

base::Error checkPassphrase(const std::string& where, const std::string& passphrase,
                            const std::string& level) {
  if (passphrase.empty()) return base::Error::New(where + " is required for " + level);
  if (passphrase.size() < kMinPassphraseLength) {
    return base::Error::New(where + " is shorter than " + std::to_string(kMinPassphraseLength) +
                            " characters");
  }
  return {};
}

// A word the settings do not know, quoted for an error, or nothing where an
// alias has brought a secret to it.
std::string shown(const std::string& word, const YamlSecrets& secrets) {
  return secrets.HoldsText(word) ? "" : " " + base::Quote(word);
}

base::Error validateDevice(Device& d, std::size_t index, const YamlSecrets& secrets) {
  const std::string at = "config: devices[" + std::to_string(index) + "].";
  if (d.SNMPVersion.empty() || d.SNMPVersion == "2c") return {};
  if (d.SNMPVersion != "3") {
    return base::Error::New(at + "snmp_version: unknown version" + shown(d.SNMPVersion, secrets) +
                            " (use \"2c\" or 3)");
  }
  SNMPv3& v = d.SNMPv3;
  const std::string v3 = at + "snmp_v3.";
  if (v.User.empty()) return base::Error::New(v3 + "user is required");
  const std::string& level = v.SecurityLevel;
  if (level.empty()) return base::Error::New(v3 + "security_level is required");
  const bool auth = level == "authNoPriv" || level == "authPriv";
  const bool priv = level == "authPriv";
  if (!auth && level != "noAuthNoPriv") {
    return base::Error::New(v3 + "security_level: unknown level" + shown(level, secrets) +
                            " (use noAuthNoPriv, authNoPriv or authPriv)");
  }
  v.Auth = SNMPAuthProtocol::kNone;
  v.Priv = SNMPPrivProtocol::kNone;
  if (!auth) return {};
  if (v.AuthProtocol.empty()) {
    return base::Error::New(v3 + "auth_protocol is required for " + level);
  }
  const auto a = lookupWord(kAuthWords, v.AuthProtocol);
  if (!a) {
    return base::Error::New(v3 + "auth_protocol: unknown protocol" +
                            shown(v.AuthProtocol, secrets) +
                            " (use SHA, SHA-224, SHA-256, SHA-384 or SHA-512)");
  }
  if (base::Error err = checkPassphrase(v3 + "auth_passphrase", v.AuthPassphrase, level);
      !err.ok()) {
    return err;
  }
  v.Auth = *a;
  if (!priv) return {};
  if (v.PrivProtocol.empty()) {
    return base::Error::New(v3 + "priv_protocol is required for " + level);
  }
  const auto p = lookupWord(kPrivWords, v.PrivProtocol);
  if (!p) {
    return base::Error::New(v3 + "priv_protocol: unknown protocol" +
                            shown(v.PrivProtocol, secrets) + " (use AES, AES-192 or AES-256)");
  }
  if (base::Error err = checkPassphrase(v3 + "priv_passphrase", v.PrivPassphrase, level);
      !err.ok()) {
    return err;
  }
  v.Priv = *p;
  return {};
}

// The number of devices polled at once. Taken as written, like any text
// field, and read here: only decimal digits, so that 2.5 is not taken as 2,
// 0x10 or 1e2 not as a count nobody wrote, and 010 neither as 8 nor 10.
base::Error validatePollConcurrency(Config& cfg, const YamlSecrets& secrets) {
  const std::string& text = cfg.PollConcurrency;
  if (text.empty()) return {};
  int n = 0;
  bool whole = text.size() <= 3 && text.front() != '0';
  for (const char c : text) {
    whole = whole && c >= '0' && c <= '9';
    if (whole) n = n * 10 + (c - '0');
  }
  if (!whole || n < 1 || n > kMaxPollConcurrency) {
    return base::Error::New("config: poll_concurrency:" + shown(text, secrets) +
                            " is not a whole number from 1 to " +
                            std::to_string(kMaxPollConcurrency));
  }
  cfg.PollWorkers = n;
  return {};
}

// The metrics file is replaced by a rename within its directory, which the
// agent never creates: a directory missing at start is a mistake to be
// told at once, not a WARN at every cycle.
base::Error checkMetricsFile(const std::string& path, const YamlSecrets& secrets) {
  if (path.empty()) return {};
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st{};
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  }
  if (err == 0) return {};
  const std::string named = secrets.HoldsText(path) ? "" : " " + base::Quote(dir);
  return base::Error::Wrap("config: metrics_file: directory" + named,
                           base::Error::New(base::ErrnoText(err)));
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  // A pipe is as good as a file ("-config <(generate)"): the load happens
  // before anything else the agent does, and the size cap keeps an endless
  // one from growing the memory.
  auto data = base::ReadRegularFileOrFIFO(path, kMaxConfigFileSize);
  if (!data.ok())
    return base::Error::Wrap("reading config file " + base::Quote(path), data.error());
  // The text holds the bot token: wiped once it is parsed.
  const base::Secret text(std::move(*data));
  return LoadFromString(text.view(), path);
}

base::Result<Config> LoadFromString(std::string_view yaml, const std::string& path) {
  Config cfg;
  // The document lives until the checks are done: it tells which texts
  // were secrets wherever an alias put them.
  auto doc = ParseFirstDocument(yaml);
  base::Error err = doc.ok() ? DecodeYaml(*doc, YamlTarget(&cfg)) : doc.error();
  if (!err.ok())
    return base::Error::Wrap("parsing config file " + base::Quote(path), std::move(err));
  const YamlSecrets secrets(*doc, YamlTarget(&cfg));
  if (cfg.TenantID.empty()) return base::Error::New("config: tenant_id is required");
  if (cfg.AgentID.empty()) return base::Error::New("config: agent_id is required");
  if (cfg.ControlPlane.Address.empty()) {
    return base::Error::New("config: control_plane.address is required");
  }
  if (base::Error e = validatePollConcurrency(cfg, secrets); !e.ok()) return e;
  for (std::size_t i = 0; i < cfg.Devices.size(); ++i) {
    if (base::Error e = validateDevice(cfg.Devices[i], i, secrets); !e.ok()) return e;
  }
  if (base::Error e = checkMetricsFile(cfg.MetricsFile, secrets); !e.ok()) return e;
  if (cfg.PollInterval <= std::chrono::nanoseconds::zero()) cfg.PollInterval = kDefaultPollInterval;
  if (cfg.Buffer.Path.empty()) cfg.Buffer.Path = kDefaultBufferPath;
  return cfg;
}

namespace {

void collectKeys(const YamlTarget& target, const std::string& path, std::vector<std::string>& out) {
  if (const auto* record = std::get_if<YamlRecordRef>(&target.ref())) {
    for (const YamlField& field : record->fields(record->record)) {
      collectKeys(field.target, path.empty() ? field.key : path + "." + field.key, out);
    }
  } else if (const auto* list = std::get_if<YamlListRef>(&target.ref())) {
    collectKeys(list->append(list->list), path + "[]", out);
  } else {
    out.push_back(path);
  }
}

}  // namespace

std::vector<std::string> KeyPaths() {
  Config cfg;
  std::vector<std::string> keys;
  collectKeys(YamlTarget(&cfg), "", keys);
  return keys;
}

}  // namespace agent::config
