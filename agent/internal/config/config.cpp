/*
 * Loads the agent's configuration from YAML and checks it. The YamlRecord specialisations map each
 * record's fields to keys, and that one schema drives decoding, validation, the key listing and
 * the writing of YAML. Load reads the file and hands the text to LoadFromString, which parses it,
 * decodes it into a Config and then validates it; the order matters, because the checks work on
 * decoded values and need the parsed document to know which texts are secret. Validation also
 * writes: it turns a device's SNMPv3 words into the Auth and Priv values.
 */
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
#include "agent/internal/config/yaml_encode.h"
#include "agent/internal/config/yaml_reader.h"

namespace agent::config {

namespace {

// ---------------------------------------------------------------------------
// Validating a device's SNMP settings.

constexpr std::size_t kMinPassphraseLength = 8;  // the least the USM key derivation takes

template <class E>
struct Word {
  const char* text;
  E value;
};

// Words match exactly, case included, so "sha-256" is unknown. A word added here also belongs in
// the list of choices in validateDevice's error text.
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

// The array's size is deduced from the argument, so a table can grow without a change here. No
// match gives nullopt, never kNone, which neither table holds.
template <class E, std::size_t N>
std::optional<E> lookupWord(const Word<E> (&words)[N], const std::string& text) {
  for (const auto& w : words) {
    if (text == w.text) return w.value;
  }
  return std::nullopt;
}

// `where` is the full key and `level` the security level that calls for the passphrase. The length
// counts bytes, as PasswordToKey does, so a passphrase it would refuse as too short is reported at
// load. The errors name the key but never the value.
base::Error checkPassphrase(const std::string& where, const std::string& passphrase,
                            const std::string& level) {
  if (passphrase.empty()) return base::Error::New(where + " is required for " + level);
  if (passphrase.size() < kMinPassphraseLength) {
    return base::Error::New(where + " is shorter than " + std::to_string(kMinPassphraseLength) +
                            " characters");
  }
  return {};
}

// Stops at the first problem, in the order version, user, level, authentication, privacy. Takes
// the device by reference to non-const because it fills in SNMPv3.Auth and SNMPv3.Priv.
base::Error validateDevice(Device& d, const YamlCheck& at) {
  // An empty version means 2c. The snmp_v3 block is then left unchecked, and Auth and Priv keep
  // their initial kNone.
  if (d.SNMPVersion.empty() || d.SNMPVersion == "2c") return {};
  if (d.SNMPVersion != "3") {
    return base::Error::New(at.Key("snmp_version") + ": unknown version" + at.Shown(d.SNMPVersion) +
                            " (use \"2c\" or 3)");
  }
  SNMPv3& v = d.SNMPv3;
  const YamlCheck v3 = at.Under("snmp_v3");
  if (v.User.empty()) return base::Error::New(v3.Key("user") + " is required");
  const std::string& level = v.SecurityLevel;
  if (level.empty()) return base::Error::New(v3.Key("security_level") + " is required");
  const bool auth = level == "authNoPriv" || level == "authPriv";
  const bool priv = level == "authPriv";
  // authPriv sets `auth` as well, so this one test covers all three levels: whatever is neither an
  // authenticating level nor noAuthNoPriv is unknown.
  if (!auth && level != "noAuthNoPriv") {
    return base::Error::New(v3.Key("security_level") + ": unknown level" + v3.Shown(level) +
                            " (use noAuthNoPriv, authNoPriv or authPriv)");
  }
  // Each value is set only once its word and passphrase have passed. Under authNoPriv the function
  // returns before the privacy part, so Priv stays kNone even if priv_protocol is written, and its
  // word is not checked.
  v.Auth = SNMPAuthProtocol::kNone;
  v.Priv = SNMPPrivProtocol::kNone;
  if (!auth) return {};
  if (v.AuthProtocol.empty()) {
    return base::Error::New(v3.Key("auth_protocol") + " is required for " + level);
  }
  const auto a = lookupWord(kAuthWords, v.AuthProtocol);
  if (!a) {
    return base::Error::New(v3.Key("auth_protocol") + ": unknown protocol" +
                            v3.Shown(v.AuthProtocol) +
                            " (use SHA, SHA-224, SHA-256, SHA-384 or SHA-512)");
  }
  if (base::Error err = checkPassphrase(v3.Key("auth_passphrase"), v.AuthPassphrase, level);
      !err.ok()) {
    return err;
  }
  v.Auth = *a;
  if (!priv) return {};
  if (v.PrivProtocol.empty()) {
    return base::Error::New(v3.Key("priv_protocol") + " is required for " + level);
  }
  const auto p = lookupWord(kPrivWords, v.PrivProtocol);
  if (!p) {
    return base::Error::New(v3.Key("priv_protocol") + ": unknown protocol" +
                            v3.Shown(v.PrivProtocol) + " (use AES, AES-192 or AES-256)");
  }
  if (base::Error err = checkPassphrase(v3.Key("priv_passphrase"), v.PrivPassphrase, level);
      !err.ok()) {
    return err;
  }
  v.Priv = *p;
  return {};
}

// The metrics file is replaced by a rename within its directory, which the
// agent never creates: a directory missing at start is a mistake to be
// told at once, not a WARN at every cycle.
base::Error checkMetricsFile(const std::string& path, const YamlCheck& at) {
  if (path.empty()) return {};
  // "/var/lib/a.prom" gives "/var/lib" and "a.prom" gives ".". A slash at position 0 needs its own
  // case, since the text before it is empty and stat would fail on that.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st{};
  int err = 0;
  // stat follows symbolic links, so a link to a directory passes. errno is saved at once, before
  // another call can change it.
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  }
  if (err == 0) return {};
  // An alias can make this path the same node as a secret, and then the error leaves the directory
  // out.
  const std::string named = at.Secret(path) ? "" : " " + base::Quote(dir);
  return base::Error::Wrap(at.Key("metrics_file") + ": directory" + named,
                           base::Error::New(base::ErrnoText(err)));
}

}  // namespace

// ---------------------------------------------------------------------------
// The schema: each record's name in type errors, its fields in declaration
// order with their keys, kinds (yaml_decode.h says which scalars each takes),
// requirements and defaults, and the checks that span its fields. A new key
// is one line in its record's list, and its check in the record's Validate;
// a new record is one more YamlRecord, declared before the records that hold
// it.

template <>
struct YamlRecord<TLS> {
  static constexpr const char* kTypeName = "config.TLS";
  static std::vector<YamlField> Fields(TLS& r) {
    return {Optional(kText, "ca_cert", &r.CACert), Optional(kText, "client_cert", &r.ClientCert),
            Optional(kText, "client_key", &r.ClientKey)};
  }
};

template <>
struct YamlRecord<ControlPlane> {
  static constexpr const char* kTypeName = "config.ControlPlane";
  static std::vector<YamlField> Fields(ControlPlane& r) {
    return {Required(kText, "address", &r.Address), Optional("tls", &r.TLS)};
  }
};

// Every key is optional here because what is required depends on the device's version and security
// level; validateDevice decides that. Auth and Priv have no key, being derived from the level and
// protocol words. kSecretText marks the values that errors must not show.
template <>
struct YamlRecord<SNMPv3> {
  static constexpr const char* kTypeName = "config.SNMPv3";
  static std::vector<YamlField> Fields(SNMPv3& r) {
    return {Optional(kText, "user", &r.User),
            Optional(kText, "security_level", &r.SecurityLevel),
            Optional(kText, "auth_protocol", &r.AuthProtocol),
            Optional(kSecretText, "auth_passphrase", &r.AuthPassphrase),
            Optional(kText, "priv_protocol", &r.PrivProtocol),
            Optional(kSecretText, "priv_passphrase", &r.PrivPassphrase),
            Optional(kText, "context_name", &r.ContextName)};
  }
};

template <>
struct YamlRecord<Device> {
  static constexpr const char* kTypeName = "config.Device";
  static std::vector<YamlField> Fields(Device& r) {
    return {Optional(kProtocolText, "ip", &r.IP),
            Optional(kText, "vendor", &r.Vendor),
            Optional(kSecretText, "snmp_community", &r.SNMPCommunity),
            Optional(kPort, "snmp_port", &r.SNMPPort),
            Optional(kText, "snmp_version", &r.SNMPVersion),
            Optional("snmp_v3", &r.SNMPv3)};
  }
  // The check sits on the device and not on SNMPv3, because only the device knows the version that
  // decides whether the snmp_v3 block counts.
  static base::Error Validate(Device& r, const YamlCheck& at) { return validateDevice(r, at); }
};

template <>
struct YamlRecord<Telegram> {
  static constexpr const char* kTypeName = "config.Telegram";
  static std::vector<YamlField> Fields(Telegram& r) {
    return {Optional(kFlag, "enabled", &r.Enabled), Optional(kSecretText, "bot_token", &r.BotToken),
            Optional(kText, "chat_id", &r.ChatID)};
  }
};

template <>
struct YamlRecord<Alerting> {
  static constexpr const char* kTypeName = "config.Alerting";
  static std::vector<YamlField> Fields(Alerting& r) { return {Optional("telegram", &r.Telegram)}; }
};

template <>
struct YamlRecord<Buffer> {
  static constexpr const char* kTypeName = "config.Buffer";
  static std::vector<YamlField> Fields(Buffer& r) {
    return {Optional(kText, "path", &r.Path, kDefaultBufferPath)};
  }
};

template <>
struct YamlRecord<Config> {
  static constexpr const char* kTypeName = "config.Config";
  static std::vector<YamlField> Fields(Config& r) {
    return {Required(kProtocolText, "tenant_id", &r.TenantID),
            Required(kProtocolText, "agent_id", &r.AgentID),
            Optional(kProtocolText, "hostname", &r.Hostname),
            Optional(kDuration, "poll_interval", &r.PollInterval, kDefaultPollInterval),
            Optional(Count(1, kMaxPollConcurrency), "poll_concurrency", &r.PollWorkers),
            Optional("control_plane", &r.ControlPlane),
            Optional("devices", &r.Devices),
            Optional("alerting", &r.Alerting),
            Optional("buffer", &r.Buffer),
            Optional(kText, "metrics_file", &r.MetricsFile)};
  }
  static base::Error Validate(Config& r, const YamlCheck& at) {
    return checkMetricsFile(r.MetricsFile, at);
  }
};

base::Result<Config> Load(const std::string& path) {
  // A pipe is as good as a file ("-config <(generate)"): the load happens
  // before anything else the agent does, and the size cap keeps an endless
  // one from growing the memory.
  auto data = base::ReadRegularFileOrFIFO(path, kMaxConfigFileSize);
  if (!data.ok())
    return base::Error::Wrap("reading config file " + base::Quote(path), data.error());
  // The text holds the bot token: wiped once it is parsed.
  const base::Secret text(std::move(*data));
  // The view stays valid because `text` lives until the call returns; the Config keeps its strings
  // as its own copies.
  return LoadFromString(text.view(), path);
}

base::Result<Config> LoadFromString(std::string_view yaml, const std::string& path) {
  Config cfg;
  // The document lives until the checks are done: it tells which texts
  // were secrets wherever an alias put them.
  auto doc = ParseFirstDocument(yaml);
  // Syntax and decoding errors share the "parsing config file" prefix with the path. Errors from
  // validation further down start with "config: " and the key instead, without the path.
  base::Error err = doc.ok() ? DecodeYaml(*doc, YamlTarget(&cfg)) : doc.error();
  if (!err.ok()) {
    return base::Error::Wrap("parsing config file " + base::Quote(path), std::move(err));
  }
  // Built after decoding, from both the document and the schema over `cfg`, so that validation can
  // leave a secret's text out of its messages.
  const YamlSecrets secrets(*doc, YamlTarget(&cfg));
  if (base::Error e = ValidateYaml(YamlTarget(&cfg), secrets, "config: "); !e.ok()) return e;
  return cfg;
}

namespace {

// Walks the schema depth first and records a path at each leaf: "devices" is a list, so its item
// goes on as "devices[]", and the nested record leads to "devices[].snmp_v3.user".
void collectKeys(const YamlTarget& target, const std::string& path, std::vector<std::string>& out) {
  if (const auto* record = std::get_if<YamlRecordRef>(&target.ref())) {
    for (const YamlField& field : record->fields(record->record)) {
      collectKeys(field.target, path.empty() ? field.key : path + "." + field.key, out);
    }
  } else if (const auto* list = std::get_if<YamlListRef>(&target.ref())) {
    // An empty list has no item to describe, so one is appended to reach the item's schema. This
    // changes the Config behind `target`, which must therefore be a scratch one.
    collectKeys(list->append(list->list), path + "[]", out);
  } else {
    out.push_back(path);
  }
}

}  // namespace

std::vector<std::string> KeyPaths() {
  // A throwaway record: the walk needs real fields to point at and adds an item to each list, but
  // the values play no part.
  Config cfg;
  std::vector<std::string> keys;
  collectKeys(YamlTarget(&cfg), "", keys);
  return keys;
}

// Auth and Priv are not written, having no key; loading the text derives them again from the level
// and protocol words.
std::string ToYAML(const Config& cfg) {
  Config copy = cfg;  // the schema points into a record it may write
  return EncodeYaml(YamlTarget(&copy));
}

}  // namespace agent::config
