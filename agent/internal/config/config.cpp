#include "agent/internal/config/config.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "agent/internal/base/duration.h"
#include "agent/internal/base/file.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/base/utf8.h"
#include "agent/internal/config/yaml_reader.h"
#include "agent/internal/config/yaml_scalar.h"

namespace agent::config {

namespace {

// ---------------------------------------------------------------------------
// Decoding the document tree onto the records.
//
// The rules are those of Go's yaml.v3 decoder, which the file format was
// written against: every mapping that is read is first checked for repeated
// keys (a mapping with repeats is reported and not read further); a value of
// the wrong form is a type error, collected, and the walk goes on; a few
// problems (a tag its text cannot satisfy, bad base64, a merge of a
// non-mapping, a self-containing alias, excessive aliasing) end the walk at
// once. Keys that name no field are skipped without looking at their values.

using Nanos = std::chrono::nanoseconds;

// Where a value goes: one field or record, typed.
using Target = std::variant<std::string*, Nanos*, std::uint16_t*, bool*, Config*, ControlPlane*,
                            TLS*, Device*, std::vector<Device>*, Alerting*, Telegram*, Buffer*,
                            SNMPv3*>;

// The type names that appear in type errors, in the target's order.
constexpr const char* kTypeNames[] = {
    "string",          "time.Duration",       "uint16",          "bool",
    "config.Config",   "config.ControlPlane", "config.TLS",      "config.Device",
    "[]config.Device", "config.Alerting",     "config.Telegram", "config.Buffer",
    "config.SNMPv3",
};
static_assert(std::size(kTypeNames) == std::variant_size_v<Target>);

const char* typeName(const Target& t) { return kTypeNames[t.index()]; }

// What a field's value is besides its type; a field is marked once, where
// its record lists it.
enum FieldMark : std::uint8_t {
  kPlain = 0,
  // A text that goes out in the protocol, which carries only UTF-8.
  kUTF8 = 1,
  // A password, token or community: no error shows any byte of its value.
  kSecret = 2,
};

struct FieldRef {
  const char* key;
  Target target;
  FieldMark mark = kPlain;
};

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The fields of a record in declaration order; empty for a target that is
// not a record.
std::vector<FieldRef> fieldsOf(const Target& t) {
  return std::visit(
      Overloaded{
          [](Config* c) -> std::vector<FieldRef> {
            return {{"tenant_id", &c->TenantID, kUTF8}, {"agent_id", &c->AgentID, kUTF8},
                    {"hostname", &c->Hostname, kUTF8},  {"poll_interval", &c->PollInterval},
                    {"control_plane", &c->ControlPlane}, {"devices", &c->Devices},
                    {"alerting", &c->Alerting},          {"buffer", &c->Buffer}};
          },
          [](ControlPlane* c) -> std::vector<FieldRef> {
            return {{"address", &c->Address}, {"tls", &c->TLS}};
          },
          [](TLS* c) -> std::vector<FieldRef> {
            return {{"ca_cert", &c->CACert},
                    {"client_cert", &c->ClientCert},
                    {"client_key", &c->ClientKey}};
          },
          [](Device* c) -> std::vector<FieldRef> {
            return {{"ip", &c->IP, kUTF8},
                    {"vendor", &c->Vendor},
                    {"snmp_community", &c->SNMPCommunity, kSecret},
                    {"snmp_port", &c->SNMPPort},
                    {"snmp_version", &c->SNMPVersion},
                    {"snmp_v3", &c->SNMPv3}};
          },
          [](SNMPv3* c) -> std::vector<FieldRef> {
            return {{"user", &c->User},
                    {"security_level", &c->SecurityLevel},
                    {"auth_protocol", &c->AuthProtocol},
                    {"auth_passphrase", &c->AuthPassphrase, kSecret},
                    {"priv_protocol", &c->PrivProtocol},
                    {"priv_passphrase", &c->PrivPassphrase, kSecret},
                    {"context_name", &c->ContextName}};
          },
          [](Alerting* c) -> std::vector<FieldRef> {
            return {{"telegram", &c->Telegram}};
          },
          [](Telegram* c) -> std::vector<FieldRef> {
            return {{"enabled", &c->Enabled},
                    {"bot_token", &c->BotToken, kSecret},
                    {"chat_id", &c->ChatID}};
          },
          [](Buffer* c) -> std::vector<FieldRef> {
            return {{"path", &c->Path}};
          },
          [](auto*) -> std::vector<FieldRef> { return {}; },
      },
      t);
}

bool isRecord(const Target& t) {
  return !std::holds_alternative<std::string*>(t) && !std::holds_alternative<Nanos*>(t) &&
         !std::holds_alternative<std::uint16_t*>(t) && !std::holds_alternative<bool*>(t) &&
         !std::holds_alternative<std::vector<Device>*>(t);
}

bool isMergeKey(const YamlNode& n) {
  return n.kind == YamlKind::kScalar && n.value == "<<" &&
         (n.tag.empty() || n.tag == "!" || n.tag == "!!merge");
}

// Each stores a resolved, non-null scalar in one kind of field, or returns
// false when the value does not fit it.

bool storeText(std::string& out, const YamlValue& v, const std::string& written, bool utf8) {
  // Any scalar is taken as written, numbers and dates included; only a
  // !!binary text differs from what was written. Where the text goes out in
  // the protocol (the identity, a device's address), which carries only
  // UTF-8, it must be UTF-8; elsewhere (a community, a path) any bytes do.
  const auto* text = std::get_if<std::string>(&v);
  if (utf8 && text != nullptr && !base::ValidUTF8(*text)) return false;
  out = text != nullptr ? *text : written;
  return true;
}

bool storeDuration(Nanos& out, const YamlValue& v) {
  const auto* text = std::get_if<std::string>(&v);
  if (text == nullptr) return false;  // a bare number has no unit
  const auto parsed = base::ParseDuration(*text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool storePort(std::uint16_t& out, const YamlValue& v) {
  constexpr std::uint64_t kMax = 65535;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i < 0 || static_cast<std::uint64_t>(*i) > kMax) return false;
    out = static_cast<std::uint16_t>(*i);
    return true;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u > kMax) return false;
    out = static_cast<std::uint16_t>(*u);
    return true;
  }
  if (const auto* f = std::get_if<double>(&v)) {
    // Truncated toward zero; NaN fails both comparisons.
    if (!(*f > -1.0 && *f < 65536.0)) return false;
    out = static_cast<std::uint16_t>(std::trunc(*f));
    return true;
  }
  return false;
}

bool storeFlag(bool& out, const YamlValue& v) {
  if (const auto* flag = std::get_if<bool>(&v)) {
    out = *flag;
    return true;
  }
  // The older spellings count only for a boolean field, quoted or not.
  const auto* text = std::get_if<std::string>(&v);
  if (text == nullptr) return false;
  static const std::unordered_set<std::string> kTrue{"y",   "Y",  "yes", "Yes",
                                                     "YES", "on", "On",  "ON"};
  static const std::unordered_set<std::string> kFalse{"n",  "N",   "no",  "No",
                                                      "NO", "off", "Off", "OFF"};
  if (kTrue.contains(*text)) {
    out = true;
    return true;
  }
  if (kFalse.contains(*text)) {
    out = false;
    return true;
  }
  return false;
}

// The share of decodes made inside aliases above which the document counts
// as an alias bomb; it tightens as the document grows.
double allowedAliasRatio(std::int64_t decodes) {
  constexpr double kLow = 400'000;
  constexpr double kHigh = 4'000'000;
  const auto d = static_cast<double>(decodes);
  if (d <= kLow) return 0.99;
  if (d >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((d - kLow) / (kHigh - kLow));
}

constexpr std::size_t kMaxProblems = 1000;  // beyond this the walk stops; the list is long enough
constexpr int kMaxDepth = 1000;             // only chains of aliases and merges nest this deep
constexpr const char* kExcessiveAliasing = "document contains excessive aliasing";

class Decoder {
 public:
  explicit Decoder(const YamlDocument& doc) : doc_(doc) {}

  base::Error Decode(Config& out) {
    if (!doc_.root) return {};
    ++decodes_;  // the document itself
    unmarshal(*doc_.root, &out);
    if (fatal_) return base::Error::New("yaml: " + *fatal_);
    if (problems_.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& p : problems_) msg += "\n  " + p;
    return base::Error::New(std::move(msg));
  }

 private:
  const YamlNode& node(std::size_t i) const { return doc_.nodes[i]; }
  bool stopped() const { return fatal_.has_value() || problems_.size() >= kMaxProblems; }
  void fail(std::string msg) {
    if (!fatal_) fatal_ = std::move(msg);
  }
  void problem(std::string msg) {
    if (problems_.size() < kMaxProblems) problems_.push_back(std::move(msg));
  }

  // Counts a decode step and stops an alias bomb before it goes off.
  bool countDecode() {
    ++decodes_;
    if (alias_depth_ > 0) ++alias_decodes_;
    if (alias_decodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(alias_decodes_) / static_cast<double>(decodes_) >
            allowedAliasRatio(decodes_)) {
      fail(kExcessiveAliasing);
      return false;
    }
    return true;
  }

  // Decodes node `n` into `out`; false when nothing was stored (a null, a
  // type error, repeated keys).
  bool unmarshal(std::size_t n, Target out) {
    if (stopped() || !countDecode()) return false;
    if (depth_ >= kMaxDepth) {
      fail(kExcessiveAliasing);
      return false;
    }
    ++depth_;
    bool good = false;
    switch (node(n).kind) {
      case YamlKind::kAlias:
        good = alias(n, out);
        break;
      case YamlKind::kScalar:
        good = scalar(node(n), out);
        break;
      case YamlKind::kMapping:
        good = mapping(n, out);
        break;
      case YamlKind::kSequence:
        good = sequence(n, out);
        break;
    }
    --depth_;
    return good;
  }

  // Runs `decode` on the node that alias `n` stands for, as work done
  // inside an alias; gives `none` without running it when the alias is
  // already being expanded, that is when its value contains itself.
  template <class R, class Decode>
  R expandAlias(std::size_t n, R none, Decode decode) {
    if (!aliases_in_use_.insert(n).second) {
      fail("anchor '" + node(n).value + "' value contains itself");
      return none;
    }
    ++alias_depth_;
    R result = decode(node(n).alias);
    --alias_depth_;
    aliases_in_use_.erase(n);
    return result;
  }

  bool alias(std::size_t n, Target out) {
    return expandAlias(n, false, [&](std::size_t target) { return unmarshal(target, out); });
  }

  void typeError(const YamlNode& n, const Target& out) {
    std::string value;
    if (n.tag != "!!seq" && n.tag != "!!map" && !secret_) {
      const std::string shown = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
      value = " `" + shown + "`";
    }
    problem("line " + std::to_string(n.line) + ": cannot unmarshal " + ShortTag(n.tag) + value +
            " into " + typeName(out));
  }

  // The scalar's value as the decoder sees it: quoted and block scalars and
  // !!str are text; others resolve by tag and form; !!binary is base64.
  std::optional<Resolved> resolved(const YamlNode& n) {
    if (n.tag == "!!str") return Resolved{"!!str", n.value};
    auto r = Resolve(n.tag, n.value, secret_ ? ShowText::kNone : ShowText::kWhole);
    if (!r) {
      fail(r.error().Message());
      return std::nullopt;
    }
    if (r->tag == "!!binary") {
      auto data = DecodeBinary(std::get<std::string>(r->value));
      if (!data) {
        fail("!!binary value contains invalid base64 data");
        return std::nullopt;
      }
      r->value = std::move(*data);
    }
    return std::move(*r);
  }

  bool scalar(const YamlNode& n, Target out) {
    auto r = resolved(n);
    if (!r) return false;
    const YamlValue& v = r->value;
    if (std::holds_alternative<std::monostate>(v)) {
      // A null leaves a field as it was; only the device list is reset.
      if (auto* list = std::get_if<std::vector<Device>*>(&out)) {
        (*list)->clear();
        return true;
      }
      return false;
    }
    bool stored = false;
    if (auto* text = std::get_if<std::string*>(&out)) {
      stored = storeText(**text, v, n.value, utf8_);
    } else if (auto* duration = std::get_if<Nanos*>(&out)) {
      stored = storeDuration(**duration, v);
    } else if (auto* port = std::get_if<std::uint16_t*>(&out)) {
      stored = storePort(**port, v);
    } else if (auto* flag = std::get_if<bool*>(&out)) {
      stored = storeFlag(**flag, v);
    }
    if (!stored) typeError(n, out);
    // The resolved text is a copy of what was written, which may be a secret.
    if (auto* copy = std::get_if<std::string>(&r->value)) base::WipeString(*copy);
    return stored;
  }

  // Reports every pair of keys with the same kind and text, in the order
  // (first occurrence, later occurrence). False when there was any.
  bool uniqueKeys(const YamlNode& n) {
    struct KeyId {
      YamlKind kind;
      const std::string* value;
      bool operator==(const KeyId& o) const { return kind == o.kind && *value == *o.value; }
    };
    struct KeyHash {
      std::size_t operator()(const KeyId& k) const {
        return std::hash<std::string>{}(*k.value) ^ static_cast<std::size_t>(k.kind);
      }
    };
    const std::size_t pairs = n.children.size() / 2;
    std::unordered_map<KeyId, std::vector<std::size_t>, KeyHash> groups;
    for (std::size_t i = 0; i < pairs; ++i) {
      const YamlNode& key = node(n.children[2 * i]);
      auto& group = groups[KeyId{key.kind, &key.value}];
      group.push_back(i);
    }
    bool repeated = false;
    for (std::size_t i = 0; i < pairs && !stopped(); ++i) {
      const YamlNode& first = node(n.children[2 * i]);
      const auto& group = groups.at(KeyId{first.kind, &first.value});
      for (auto it = std::upper_bound(group.begin(), group.end(), i);
           it != group.end() && !stopped(); ++it) {
        const YamlNode& later = node(n.children[2 * *it]);
        problem("line " + std::to_string(later.line) + ": mapping key " + base::Quote(later.value) +
                " already defined at line " + std::to_string(first.line));
        repeated = true;
      }
    }
    return !repeated;
  }

  bool mapping(std::size_t n, Target out) {
    if (!uniqueKeys(node(n))) return false;
    if (isRecord(out)) return record(n, out);
    typeError(node(n), out);
    return false;
  }

  bool record(std::size_t n, Target out) {
    // Keys already set by the mapping a merge works for; a merged key never
    // overrides one of them, and the first merged mapping to set a key wins.
    std::set<std::string>* const merged = merged_fields_;
    merged_fields_ = nullptr;
    const std::vector<FieldRef> fields = fieldsOf(out);
    std::vector<bool> done(fields.size(), false);
    std::optional<std::size_t> merge;
    const auto& children = node(n).children;
    for (std::size_t i = 0; i + 1 < children.size() && !stopped(); i += 2) {
      const YamlNode& key = node(children[i]);
      if (isMergeKey(key)) {
        merge = children[i + 1];
        continue;
      }
      std::string name;
      if (!unmarshal(children[i], &name)) continue;
      if (merged != nullptr && !merged->insert(name).second) continue;
      std::size_t f = 0;
      while (f < fields.size() && name != fields[f].key) ++f;
      if (f == fields.size()) continue;  // unknown key: its value is never looked at
      if (done[f]) {
        problem("line " + std::to_string(key.line) + ": field " + name + " already set in type " +
                typeName(out));
        continue;
      }
      done[f] = true;
      utf8_ = (fields[f].mark & kUTF8) != 0;
      secret_ = (fields[f].mark & kSecret) != 0;
      unmarshal(children[i + 1], fields[f].target);
      utf8_ = false;
      secret_ = false;
    }
    merged_fields_ = merged;
    if (merge && !stopped()) mergeInto(n, *merge, out);
    return true;
  }

  // A key as a text, for the merge bookkeeping: non-text keys give nothing.
  std::optional<std::string> keyText(std::size_t k) {
    if (stopped() || !countDecode()) return std::nullopt;
    const YamlNode& key = node(k);
    if (key.kind == YamlKind::kAlias) {
      return expandAlias(k, std::optional<std::string>(),
                         [&](std::size_t target) { return keyText(target); });
    }
    if (key.kind != YamlKind::kScalar) return std::nullopt;
    auto r = resolved(key);
    if (!r) return std::nullopt;
    if (r->tag == "!!timestamp") return key.value;
    if (auto* s = std::get_if<std::string>(&r->value)) return std::move(*s);
    return std::nullopt;
  }

  void mergeInto(std::size_t parent, std::size_t m, Target out) {
    std::set<std::string>* const saved = merged_fields_;
    std::set<std::string> own;
    if (saved == nullptr) {
      const auto& children = node(parent).children;
      for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
        if (auto t = keyText(children[i])) own.insert(std::move(*t));
      }
      if (stopped()) return;
      merged_fields_ = &own;
    }
    const auto wantMap = [&] { fail("map merge requires map or sequence of maps as the value"); };
    const YamlNode& mn = node(m);
    switch (mn.kind) {
      case YamlKind::kMapping:
        unmarshal(m, out);
        break;
      case YamlKind::kAlias:
        if (node(mn.alias).kind != YamlKind::kMapping) {
          wantMap();
          break;
        }
        unmarshal(m, out);
        break;
      case YamlKind::kSequence:
        for (const std::size_t item : mn.children) {
          const YamlNode& in = node(item);
          const YamlKind kind = in.kind == YamlKind::kAlias ? node(in.alias).kind : in.kind;
          if (kind != YamlKind::kMapping) {
            wantMap();
            break;
          }
          unmarshal(item, out);
          if (stopped()) break;
        }
        break;
      case YamlKind::kScalar:
        wantMap();
        break;
    }
    merged_fields_ = saved;
  }

  bool sequence(std::size_t n, Target out) {
    auto* list = std::get_if<std::vector<Device>*>(&out);
    if (list == nullptr) {
      typeError(node(n), out);
      return false;
    }
    std::vector<Device> devices;
    for (const std::size_t item : node(n).children) {
      Device d;
      // A null entry, or one of the wrong form, gives no device.
      if (unmarshal(item, &d)) devices.push_back(std::move(d));
      if (stopped()) return false;
    }
    **list = std::move(devices);
    return true;
  }

  const YamlDocument& doc_;
  std::optional<std::string> fatal_;
  std::vector<std::string> problems_;
  std::unordered_set<std::size_t> aliases_in_use_;  // alias nodes being expanded
  std::set<std::string>* merged_fields_ = nullptr;
  // Whether the text being decoded must be UTF-8, and whether it is a
  // secret: never for a key.
  bool utf8_ = false;
  bool secret_ = false;
  std::int64_t decodes_ = 0;
  std::int64_t alias_decodes_ = 0;
  int alias_depth_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Validating a device's SNMP settings.

constexpr std::size_t kMinPassphraseLength = 8;  // the least the USM key derivation takes

template <class E>
struct Word {
  const char* text;
  E value;
};

constexpr Word<SNMPAuthProtocol> kAuthWords[] = {
    {"SHA", SNMPAuthProtocol::kSHA1},         {"SHA-224", SNMPAuthProtocol::kSHA224},
    {"SHA-256", SNMPAuthProtocol::kSHA256},   {"SHA-384", SNMPAuthProtocol::kSHA384},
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

base::Error validateDevice(Device& d, std::size_t index) {
  const std::string at = "config: devices[" + std::to_string(index) + "].";
  if (d.SNMPVersion.empty() || d.SNMPVersion == "2c") return {};
  if (d.SNMPVersion != "3") {
    return base::Error::New(at + "snmp_version: unknown version " + base::Quote(d.SNMPVersion) +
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
    return base::Error::New(v3 + "security_level: unknown level " + base::Quote(level) +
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
    return base::Error::New(v3 + "auth_protocol: unknown protocol " + base::Quote(v.AuthProtocol) +
                            " (use SHA, SHA-224, SHA-256, SHA-384 or SHA-512)");
  }
  if (base::Error err = checkPassphrase(v3 + "auth_passphrase", v.AuthPassphrase, level)) {
    return err;
  }
  v.Auth = *a;
  if (!priv) return {};
  if (v.PrivProtocol.empty()) {
    return base::Error::New(v3 + "priv_protocol is required for " + level);
  }
  const auto p = lookupWord(kPrivWords, v.PrivProtocol);
  if (!p) {
    return base::Error::New(v3 + "priv_protocol: unknown protocol " + base::Quote(v.PrivProtocol) +
                            " (use AES, AES-192 or AES-256)");
  }
  if (base::Error err = checkPassphrase(v3 + "priv_passphrase", v.PrivPassphrase, level)) {
    return err;
  }
  v.Priv = *p;
  return {};
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  // A pipe is as good as a file ("-config <(generate)"): the load happens
  // before anything else the agent does, and the size cap keeps an endless
  // one from growing the memory.
  auto data = base::ReadRegularFileOrFIFO(path, kMaxConfigFileSize);
  if (!data) return base::Error::Wrap("reading config file " + base::Quote(path), data.error());
  // The text holds the bot token: wiped once it is parsed.
  const base::Secret text(std::move(*data));
  return LoadFromString(text.view(), path);
}

base::Result<Config> LoadFromString(std::string_view yaml, const std::string& path) {
  Config cfg;
  {
    auto doc = ParseFirstDocument(yaml);
    base::Error err = doc ? Decoder(*doc).Decode(cfg) : doc.error();
    if (err) return base::Error::Wrap("parsing config file " + base::Quote(path), std::move(err));
  }
  if (cfg.TenantID.empty()) return base::Error::New("config: tenant_id is required");
  if (cfg.AgentID.empty()) return base::Error::New("config: agent_id is required");
  if (cfg.ControlPlane.Address.empty()) {
    return base::Error::New("config: control_plane.address is required");
  }
  for (std::size_t i = 0; i < cfg.Devices.size(); ++i) {
    if (base::Error err = validateDevice(cfg.Devices[i], i)) return err;
  }
  if (cfg.PollInterval <= Nanos::zero()) cfg.PollInterval = kDefaultPollInterval;
  if (cfg.Buffer.Path.empty()) cfg.Buffer.Path = kDefaultBufferPath;
  return cfg;
}

}  // namespace agent::config
