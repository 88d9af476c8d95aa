#include "agent/internal/config/yaml_decode.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/internal/base/duration.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/base/utf8.h"
#include "agent/internal/config/yaml_scalar.h"

namespace agent::config {

namespace {

using Nanos = std::chrono::nanoseconds;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The type of a target as type errors name it.
std::string typeName(const YamlTarget& t) {
  return std::visit(
      Overloaded{
          [](const YamlLeaf<PortKind>&) -> std::string { return "uint16"; },
          [](const YamlLeaf<DurationKind>&) -> std::string { return "time.Duration"; },
          [](const YamlLeaf<FlagKind>&) -> std::string { return "bool"; },
          [](const YamlRecordRef& r) -> std::string { return r.type_name; },
          [](const YamlListRef& l) { return "[]" + std::string(l.item_type_name); },
          // The texts, and a count, which is kept as written.
          [](const auto&) -> std::string { return "string"; },
      },
      t.ref());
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

// The number a count's text gives: decimal digits only, so that 2.5 is not
// taken as 2, 0x10 or 1e2 not as a count nobody wrote, and 010 neither as 8
// nor 10.
std::optional<int> countOf(const std::string& text, const CountKind& kind) {
  const std::size_t digits = std::to_string(kind.max).size();
  long long n = 0;
  bool whole = !text.empty() && text.size() <= digits && text.front() != '0';
  for (const char c : text) {
    whole = whole && c >= '0' && c <= '9';
    if (whole) n = n * 10 + (c - '0');
  }
  if (!whole || n < kind.min || n > kind.max) return std::nullopt;
  return static_cast<int>(n);
}

// A count that its text does not give is marked for ValidateYaml, which
// refuses it in its turn: the number becomes -1 - the index of the node
// whose text it is (counts are never negative).
bool storeCount(const YamlLeaf<CountKind>& f, const YamlValue& v, const std::string& written,
                std::size_t node) {
  const auto* s = std::get_if<std::string>(&v);
  const std::string& text = s != nullptr ? *s : written;
  if (text.empty()) return true;
  const auto n = countOf(text, f.kind);
  // A document small enough to load has far fewer nodes than an int holds.
  *f.value = n ? *n : -1 - static_cast<int>(node);
  return true;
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

// The names of the kSecretText fields of the schema under `t`.
void collectSecretKeys(const YamlTarget& t, std::set<std::string>& keys,
                       std::set<std::string>& records_seen) {
  if (const auto* list = std::get_if<YamlListRef>(&t.ref())) {
    collectSecretKeys(list->item_schema(), keys, records_seen);
    return;
  }
  const auto* rec = std::get_if<YamlRecordRef>(&t.ref());
  if (rec == nullptr || !records_seen.insert(rec->type_name).second) return;
  for (const YamlField& f : rec->fields(rec->record)) {
    if (std::holds_alternative<YamlLeaf<SecretTextKind>>(f.target.ref())) keys.insert(f.key);
    collectSecretKeys(f.target, keys, records_seen);
  }
}

class Decoder {
 public:
  Decoder(const YamlDocument& doc, const YamlSecrets& secrets) : doc_(doc), secrets_(secrets) {}

  base::Error Decode(const YamlTarget& root) {
    if (!doc_.root) return {};
    ++decodes_;  // the document itself
    unmarshal(*doc_.root, root);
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
  bool unmarshal(std::size_t n, const YamlTarget& out) {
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
        good = scalar(n, out);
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

  bool alias(std::size_t n, const YamlTarget& out) {
    return expandAlias(n, false, [&](std::size_t target) { return unmarshal(target, out); });
  }

  // Whether the text of node `n` stays out of errors.
  bool hidden(std::size_t n) const { return secret_ || secrets_.Holds(n); }

  void typeError(std::size_t i, const YamlTarget& out) {
    const YamlNode& n = node(i);
    std::string value;
    if (n.tag != "!!seq" && n.tag != "!!map" && !hidden(i)) {
      const std::string shown = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
      value = " `" + shown + "`";
    }
    problem("line " + std::to_string(n.line) + ": cannot unmarshal " + ShortTag(n.tag) + value +
            " into " + typeName(out));
  }

  // The scalar's value as the decoder sees it: quoted and block scalars and
  // !!str are text; others resolve by tag and form; !!binary is base64.
  std::optional<Resolved> resolved(std::size_t i) {
    const YamlNode& n = node(i);
    if (n.tag == "!!str") return Resolved{"!!str", n.value};
    auto r = Resolve(n.tag, n.value, hidden(i) ? ShowText::kNone : ShowText::kWhole);
    if (!r.ok()) {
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

  bool scalar(std::size_t i, const YamlTarget& out) {
    const YamlNode& n = node(i);
    auto r = resolved(i);
    if (!r) return false;
    const YamlValue& v = r->value;
    if (std::holds_alternative<std::monostate>(v)) {
      // A null leaves a field as it was; only a list is reset.
      if (const auto* list = std::get_if<YamlListRef>(&out.ref())) {
        list->clear(list->list);
        return true;
      }
      return false;
    }
    const bool stored = std::visit(
        Overloaded{
            [&](const YamlLeaf<TextKind>& f) { return storeText(*f.value, v, n.value, false); },
            [&](const YamlLeaf<SecretTextKind>& f) {
              return storeText(*f.value, v, n.value, false);
            },
            [&](const YamlLeaf<CountKind>& f) { return storeCount(f, v, n.value, i); },
            [&](const YamlLeaf<ProtocolTextKind>& f) {
              return storeText(*f.value, v, n.value, true);
            },
            [&](const YamlLeaf<DurationKind>& f) { return storeDuration(*f.value, v); },
            [&](const YamlLeaf<PortKind>& f) { return storePort(*f.value, v); },
            [&](const YamlLeaf<FlagKind>& f) { return storeFlag(*f.value, v); },
            [](const YamlRecordRef&) { return false; },
            [](const YamlListRef&) { return false; },
        },
        out.ref());
    if (!stored) typeError(i, out);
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
        const std::size_t later_index = n.children[2 * *it];
        const YamlNode& later = node(later_index);
        const std::string shown = hidden(later_index) ? "" : " " + base::Quote(later.value);
        problem("line " + std::to_string(later.line) + ": mapping key" + shown +
                " already defined at line " + std::to_string(first.line));
        repeated = true;
      }
    }
    return !repeated;
  }

  bool mapping(std::size_t n, const YamlTarget& out) {
    if (!uniqueKeys(node(n))) return false;
    if (const auto* r = std::get_if<YamlRecordRef>(&out.ref())) return record(n, *r, out);
    typeError(n, out);
    return false;
  }

  bool record(std::size_t n, const YamlRecordRef& rec, const YamlTarget& out) {
    // Keys already set by the mapping a merge works for; a merged key never
    // overrides one of them, and the first merged mapping to set a key wins.
    std::set<std::string>* const merged = merged_fields_;
    merged_fields_ = nullptr;
    const std::vector<YamlField> fields = rec.fields(rec.record);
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
      if (!unmarshal(children[i], YamlTarget(kText, &name))) continue;
      if (merged != nullptr && !merged->insert(name).second) continue;
      std::size_t f = 0;
      while (f < fields.size() && name != fields[f].key) ++f;
      if (f == fields.size()) continue;  // unknown key: its value is never looked at
      if (done[f]) {
        problem("line " + std::to_string(key.line) + ": field " + name + " already set in type " +
                rec.type_name);
        continue;
      }
      done[f] = true;
      secret_ = std::holds_alternative<YamlLeaf<SecretTextKind>>(fields[f].target.ref());
      unmarshal(children[i + 1], fields[f].target);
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
    auto r = resolved(k);
    if (!r) return std::nullopt;
    if (r->tag == "!!timestamp") return key.value;
    if (auto* s = std::get_if<std::string>(&r->value)) return std::move(*s);
    return std::nullopt;
  }

  void mergeInto(std::size_t parent, std::size_t m, const YamlTarget& out) {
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

  bool sequence(std::size_t n, const YamlTarget& out) {
    const auto* list = std::get_if<YamlListRef>(&out.ref());
    if (list == nullptr) {
      typeError(n, out);
      return false;
    }
    list->clear(list->list);
    for (const std::size_t item : node(n).children) {
      // A null entry, or one of the wrong form, gives no item.
      if (!unmarshal(item, list->append(list->list))) list->drop_last(list->list);
      if (stopped()) return false;
    }
    return true;
  }

  const YamlDocument& doc_;
  const YamlSecrets& secrets_;
  std::optional<std::string> fatal_;
  std::vector<std::string> problems_;
  std::unordered_set<std::size_t> aliases_in_use_;  // alias nodes being expanded
  std::set<std::string>* merged_fields_ = nullptr;
  // Whether the text being decoded is the value of a kSecretText field:
  // never for a key.
  bool secret_ = false;
  std::int64_t decodes_ = 0;
  std::int64_t alias_decodes_ = 0;
  int alias_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

YamlSecrets::YamlSecrets(const YamlDocument& doc, const YamlTarget& root)
    : doc_(doc), held_(doc.nodes.size(), false) {
  std::set<std::string> keys;
  std::set<std::string> records_seen;
  collectSecretKeys(root, keys, records_seen);
  if (keys.empty()) return;
  // A key is matched by the text the walk would read from it, so that a
  // key spelt as an alias or in base64 counts as well.
  const auto namesSecret = [&](std::size_t k) {
    const YamlNode* key = &doc.nodes[k];
    if (key->kind == YamlKind::kAlias) key = &doc.nodes[key->alias];
    if (key->kind != YamlKind::kScalar) return false;
    if (key->tag != "!!binary") return keys.contains(key->value);
    auto data = DecodeBinary(key->value);
    const bool secret = data && keys.contains(*data);
    if (data) base::WipeString(*data);
    return secret;
  };
  std::vector<std::size_t> todo;
  for (const YamlNode& n : doc.nodes) {
    if (n.kind != YamlKind::kMapping) continue;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      if (namesSecret(n.children[i])) todo.push_back(n.children[i + 1]);
    }
  }
  // Each node is visited once, so an alias bomb costs no more than its size.
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    if (held_[i]) continue;
    held_[i] = true;
    const YamlNode& n = doc.nodes[i];
    if (n.kind == YamlKind::kAlias) todo.push_back(n.alias);
    todo.insert(todo.end(), n.children.begin(), n.children.end());
  }
}

bool YamlSecrets::HoldsText(std::string_view text) const {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const YamlNode& n = doc_.nodes[i];
    if (!held_[i] || n.kind != YamlKind::kScalar) continue;
    if (n.value == text) return true;
    if (n.tag != "!!binary") continue;
    auto data = DecodeBinary(n.value);
    const bool same = data && *data == text;
    if (data) base::WipeString(*data);
    if (same) return true;
  }
  return false;
}

base::Error DecodeYaml(const YamlDocument& doc, const YamlTarget& root) {
  const YamlSecrets secrets(doc, root);
  return Decoder(doc, secrets).Decode(root);
}

std::string YamlCheck::Shown(std::string_view text) const {
  return Secret(text) ? "" : " " + base::Quote(std::string(text));
}

YamlCheck YamlCheck::Under(std::string_view key) const {
  YamlCheck c = *this;
  c.at_ += std::string(key) + ".";
  return c;
}

YamlCheck YamlCheck::Under(std::string_view key, std::size_t index) const {
  return Under(std::string(key) + "[" + std::to_string(index) + "]");
}

namespace {

// Calls visit(field, at) for each field of the record behind `rec`, and
// walkRecord for the records and list items under it, depth first in
// declaration order, until one gives an error.
template <class Visit>
base::Error walkRecord(const YamlRecordRef& rec, const YamlCheck& at, Visit& visit) {
  for (const YamlField& f : rec.fields(rec.record)) {
    if (base::Error err = visit(f, at); !err.ok()) return err;
    if (const auto* sub = std::get_if<YamlRecordRef>(&f.target.ref())) {
      if (base::Error err = walkRecord(*sub, at.Under(f.key), visit); !err.ok()) return err;
    } else if (const auto* list = std::get_if<YamlListRef>(&f.target.ref())) {
      for (std::size_t i = 0; i < list->size(list->list); ++i) {
        const YamlTarget item = list->item(list->list, i);
        const auto& item_rec = std::get<YamlRecordRef>(item.ref());
        if (base::Error err = walkRecord(item_rec, at.Under(f.key, i), visit); !err.ok()) {
          return err;
        }
      }
    }
  }
  return visit.after(rec, at);
}

bool emptyLeaf(const YamlTarget& t) {
  return std::visit(Overloaded{
                        [](const YamlRecordRef&) { return false; },
                        [](const YamlListRef&) { return false; },
                        [](const auto& leaf) { return YamlEmpty(*leaf.value); },
                    },
                    t.ref());
}

struct RequiredFields {
  base::Error operator()(const YamlField& f, const YamlCheck& at) const {
    if (f.required && emptyLeaf(f.target)) return base::Error::New(at.Key(f.key) + " is required");
    return {};
  }
  base::Error after(const YamlRecordRef&, const YamlCheck&) const { return {}; }
};

// A count the walk marked as not given by its text (storeCount).
base::Error checkCount(const YamlLeaf<CountKind>& f, const std::string& key, const YamlCheck& at) {
  if (*f.value >= 0) return {};
  const YamlNode& node = at.doc().nodes[static_cast<std::size_t>(-1 - *f.value)];
  std::string text = node.value;
  if (node.tag == "!!binary") text = DecodeBinary(node.value).value_or("");
  base::Error err =
      base::Error::New(at.Key(key) + ":" + at.Shown(text) + " is not a whole number from " +
                       std::to_string(f.kind.min) + " to " + std::to_string(f.kind.max));
  base::WipeString(text);
  return err;
}

struct Checks {
  base::Error operator()(const YamlField& f, const YamlCheck& at) const {
    if (const auto* count = std::get_if<YamlLeaf<CountKind>>(&f.target.ref())) {
      return checkCount(*count, f.key, at);
    }
    return {};
  }
  base::Error after(const YamlRecordRef& rec, const YamlCheck& at) const {
    return rec.validate != nullptr ? rec.validate(rec.record, at) : base::Error{};
  }
};

struct Defaults {
  base::Error operator()(const YamlField& f, const YamlCheck&) const {
    if (f.fill_default) f.fill_default();
    return {};
  }
  base::Error after(const YamlRecordRef&, const YamlCheck&) const { return {}; }
};

}  // namespace

base::Error ValidateYaml(const YamlTarget& root, const YamlSecrets& secrets,
                         const std::string& prefix) {
  const auto& rec = std::get<YamlRecordRef>(root.ref());
  const YamlCheck at(prefix, secrets);
  RequiredFields required;
  if (base::Error err = walkRecord(rec, at, required); !err.ok()) return err;
  Checks checks;
  if (base::Error err = walkRecord(rec, at, checks); !err.ok()) return err;
  Defaults defaults;
  return walkRecord(rec, at, defaults);
}

}  // namespace agent::config
