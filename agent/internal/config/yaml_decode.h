// The walk from a YAML document tree onto typed records, apart from the
// records themselves: a record names its fields once, in its YamlRecord
// specialisation, each with its key, its kind, whether it is required and
// its default, and this walk does the rest (aliases, merge keys, repeated
// keys, type errors, the alias-bomb guard), then the checks and the defaults
// (ValidateYaml).
//
// A field is a leaf of a kind named by what it means (a text, a port, a
// duration...), a record, or a list of records. A field of any other type
// does not compile: a new kind is added here, with its rule, never taken
// for a record or chosen by the C++ type alone.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/config/yaml_reader.h"

namespace agent::config {

// The kinds of leaf a field can be, by what its value means. Each keeps its
// value in one C++ type and takes its own scalars:
//   kText          std::string  any scalar, as written (a !!binary one decoded)
//   kProtocolText  std::string  the same, valid UTF-8: a text that goes out in
//                               the protocol, which carries only UTF-8
//   kSecretText    std::string  the same; a password, token or community: no
//                               error shows a byte of its value
//   kPort          std::uint16_t  an integer from 0 to 65535, or a float above
//                               -1 and below 65536, truncated
//   kDuration      std::chrono::nanoseconds  a duration text such as "90s" or
//                               "1h30m"
//   kFlag          bool         true or false, or y, yes, on, n, no, off in
//                               their lower, capitalised and upper-case forms
//   Count(min, max)  int        a number from min to max (0 <= min <= max)
//                               written in decimal digits without a leading
//                               zero, quoted or not; an empty text leaves the
//                               number as it was. Any other scalar is taken
//                               by the walk and refused by ValidateYaml, with
//                               its text as written
// Type errors name the texts and a count (read from its text) "string", a
// port "uint16", a duration "time.Duration" and a flag "bool".
struct TextKind {
  using Value = std::string;
};
struct ProtocolTextKind {
  using Value = std::string;
};
struct SecretTextKind {
  using Value = std::string;
};
struct PortKind {
  using Value = std::uint16_t;
};
struct DurationKind {
  using Value = std::chrono::nanoseconds;
};
struct FlagKind {
  using Value = bool;
};
struct CountKind {
  using Value = int;
  int min;
  int max;
};
inline constexpr TextKind kText;
inline constexpr ProtocolTextKind kProtocolText;
inline constexpr SecretTextKind kSecretText;
inline constexpr PortKind kPort;
inline constexpr DurationKind kDuration;
inline constexpr FlagKind kFlag;
inline constexpr CountKind Count(int min, int max) { return {min, max}; }

// A leaf field: where its value goes, and its kind.
template <class Kind>
struct YamlLeaf {
  typename Kind::Value* value;
  Kind kind;
};

template <class T>
inline constexpr bool kIsYamlKind =
    std::same_as<T, TextKind> || std::same_as<T, ProtocolTextKind> ||
    std::same_as<T, SecretTextKind> || std::same_as<T, PortKind> || std::same_as<T, DurationKind> ||
    std::same_as<T, FlagKind> || std::same_as<T, CountKind>;

struct YamlField;
class YamlTarget;
class YamlCheck;

// Specialised for each record type T, as
//   template <> struct YamlRecord<T> {
//     static constexpr const char* kTypeName = "config.T";  // as type errors show it
//     static std::vector<YamlField> Fields(T& r);           // in declaration order
//     // Optional: the checks that span fields, run after those of the fields.
//     static base::Error Validate(T& r, const YamlCheck& at);
//   };
template <class T>
struct YamlRecord;

template <class T>
concept YamlRecordType = requires(T& r) {
  { YamlRecord<T>::kTypeName } -> std::convertible_to<const char*>;
  { YamlRecord<T>::Fields(r) } -> std::same_as<std::vector<YamlField>>;
};

template <class T>
concept YamlValidated = requires(T& r, const YamlCheck& at) {
  { YamlRecord<T>::Validate(r, at) } -> std::same_as<base::Error>;
};

template <class T>
struct IsYamlList : std::false_type {};
template <YamlRecordType T>
struct IsYamlList<std::vector<T>> : std::true_type {};

// A record behind its schema.
struct YamlRecordRef {
  const char* type_name;
  void* record;
  std::vector<YamlField> (*fields)(void* record);
  base::Error (*validate)(void* record, const YamlCheck& at);  // null when it has none
};

// A list of records. Items are decoded in place at the end of the list.
struct YamlListRef {
  const char* item_type_name;
  void* list;
  void (*clear)(void* list);
  YamlTarget (*append)(void* list);  // a new default item at the end
  void (*drop_last)(void* list);
  std::size_t (*size)(const void* list);
  YamlTarget (*item)(void* list, std::size_t i);
  // A default item that is never written, for reading the item's schema.
  YamlTarget (*item_schema)();
};

// Where a value goes: one field or record, typed.
class YamlTarget {
 public:
  using Ref = std::variant<YamlLeaf<TextKind>, YamlLeaf<ProtocolTextKind>, YamlLeaf<SecretTextKind>,
                           YamlLeaf<PortKind>, YamlLeaf<DurationKind>, YamlLeaf<FlagKind>,
                           YamlLeaf<CountKind>, YamlRecordRef, YamlListRef>;

  // A leaf of kind `kind`.
  template <class Kind, class T>
  YamlTarget(Kind kind, T* value) : ref_(YamlLeaf<Kind>{value, kind}) {
    static_assert(kIsYamlKind<Kind>,
                  "not a field kind: use kText, kProtocolText, kSecretText, "
                  "kPort, kDuration, kFlag or Count(min, max)");
    static_assert(std::same_as<T, typename Kind::Value>,
                  "the field's type is not the one its kind keeps its value in: std::string "
                  "for kText, kProtocolText and kSecretText, std::uint16_t for kPort, "
                  "std::chrono::nanoseconds for kDuration, bool for kFlag, int for Count");
  }

  // A record, or a list of records.
  template <class T>
  explicit YamlTarget(T* value) : ref_(refOf(value)) {}

  const Ref& ref() const { return ref_; }

 private:
  template <class T>
  static Ref refOf(T* value) {
    static_assert(YamlRecordType<T> || IsYamlList<T>::value,
                  "a field is a leaf that names its kind, one of kText, kProtocolText, "
                  "kSecretText (all std::string), kPort (std::uint16_t), kDuration "
                  "(std::chrono::nanoseconds), kFlag (bool) or Count(min, max) (int); or a "
                  "record with a YamlRecord schema; or a std::vector of such records");
    if constexpr (YamlRecordType<T>) {
      base::Error (*validate)(void*, const YamlCheck&) = nullptr;
      if constexpr (YamlValidated<T>) {
        validate = [](void* r, const YamlCheck& at) {
          return YamlRecord<T>::Validate(*static_cast<T*>(r), at);
        };
      }
      return YamlRecordRef{YamlRecord<T>::kTypeName, value,
                           [](void* r) { return YamlRecord<T>::Fields(*static_cast<T*>(r)); },
                           validate};
    } else if constexpr (IsYamlList<T>::value) {
      using Item = typename T::value_type;
      return YamlListRef{
          YamlRecord<Item>::kTypeName,
          value,
          [](void* l) { static_cast<T*>(l)->clear(); },
          [](void* l) { return YamlTarget(&static_cast<T*>(l)->emplace_back()); },
          [](void* l) { static_cast<T*>(l)->pop_back(); },
          [](const void* l) { return static_cast<const T*>(l)->size(); },
          [](void* l, std::size_t i) { return YamlTarget(&(*static_cast<T*>(l))[i]); },
          [] {
            static Item schema;
            return YamlTarget(&schema);
          }};
    } else {
      return YamlRecordRef{};  // not reached: the assertion above stops the build
    }
  }

  Ref ref_;
};

// One key of a record: where its value goes, whether the key must be given
// a value (not empty, see below), and the value taken in its place when it
// is left empty.
struct YamlField {
  const char* key;
  YamlTarget target;
  bool required = false;
  // Sets the default when the value is empty; null when there is none.
  std::function<void()> fill_default;
};

// Empty values, which a required field may not keep and a default replaces:
// an empty text, a port or count of 0, a duration of zero or less; a flag
// is never empty.
template <class T>
bool YamlEmpty(const T& value) {
  if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    return value <= T::zero();
  } else if constexpr (std::same_as<T, bool>) {
    return false;
  } else {
    return value == T{};
  }
}

// The declarations a record's Fields list is made of, as in
//   return {Required(kProtocolText, "tenant_id", &r.TenantID),
//           Optional(kDuration, "poll_interval", &r.PollInterval, kDefaultPollInterval),
//           Optional("control_plane", &r.ControlPlane)};
// A record or a list of records is declared without a kind; a leaf field
// names its kind, and a field of a type with no kind stops the build with
// the list of kinds.
template <class Kind, class T>
YamlField Required(Kind kind, const char* key, T* value) {
  return {key, YamlTarget(kind, value), true, nullptr};
}
template <class Kind, class T>
YamlField Optional(Kind kind, const char* key, T* value) {
  return {key, YamlTarget(kind, value), false, nullptr};
}
template <class Kind, class T, class Default>
YamlField Optional(Kind kind, const char* key, T* value, Default fallback) {
  return {key, YamlTarget(kind, value), false, [value, fallback] {
            if (YamlEmpty(*value)) *value = fallback;
          }};
}
template <class T>
YamlField Optional(const char* key, T* value) {
  return {key, YamlTarget(value), false, nullptr};
}

// The nodes of a document that hold a secret: the value of every key that
// names a kSecretText field anywhere in the schema under a root, wherever the
// key stands in the document (under a field, a merged mapping, an unknown
// key), with everything beneath that value and whatever its aliases stand
// for. Whichever field an alias later brings such a node to, no error shows
// its text. Holds `doc`, which must outlive it.
class YamlSecrets {
 public:
  YamlSecrets(const YamlDocument& doc, const YamlTarget& root);

  bool Holds(std::size_t node) const { return held_[node]; }
  const YamlDocument& doc() const { return doc_; }
  // Whether `text` is the text of a node it holds, as written or as a
  // !!binary scalar decodes: for errors made from decoded values.
  bool HoldsText(std::string_view text) const;

 private:
  const YamlDocument& doc_;
  std::vector<bool> held_;
};

// Walks `doc` onto `root`. Every mapping that is read is first checked for
// repeated keys (a mapping with repeats is reported and not read further); a
// value of the wrong form is a type error, collected, and the walk goes on;
// a few problems (a tag its text cannot satisfy, bad base64, a merge of a
// non-mapping, a self-containing alias, excessive aliasing) end the walk at
// once. Keys that name no field are skipped without looking at their values.
// A null leaves a field as it was and empties a list; a list item that
// stores nothing (a null, a type error) is dropped. After an error `root`
// may hold part of the document.
// Errors: "yaml: <problem>" for a problem that ends the walk, else
// "yaml: unmarshal errors:" followed by one "\n  line N: ..." per problem in
// the order found. The texts the walk resolves are wiped when it drops them,
// and no error shows a byte of a node that YamlSecrets holds.
base::Error DecodeYaml(const YamlDocument& doc, const YamlTarget& root);

// Where a check stands, for the texts of its errors: the path of a record
// from the root ("devices[2].snmp_v3"), after a prefix, and the secrets to
// keep out.
class YamlCheck {
 public:
  YamlCheck(std::string prefix, const YamlSecrets& secrets)
      : at_(std::move(prefix)), secrets_(&secrets) {}

  // The key's path for an error: "config: devices[2].snmp_version".
  std::string Key(std::string_view key) const { return at_ + std::string(key); }
  // The text quoted for an error after a space, or nothing when it is (the
  // decoded text of) a secret.
  std::string Shown(std::string_view text) const;
  bool Secret(std::string_view text) const { return secrets_->HoldsText(text); }
  const YamlDocument& doc() const { return secrets_->doc(); }
  // The check of a record under key `key` (`index`: of an item of the list under it).
  YamlCheck Under(std::string_view key) const;
  YamlCheck Under(std::string_view key, std::size_t index) const;

 private:
  std::string at_;  // the prefix and the path, ending in "." below the root
  const YamlSecrets* secrets_;
};

// What follows a walk that succeeded: in declaration order, first every
// required field (under records and every item of lists) is checked to be
// non-empty, then each field of a kind with a rule of its own (a count) is
// checked and each record's Validate runs, a record's after those of its
// fields; at the first error the rest is left undone. Without an error, the
// defaults then replace empty values.
// Errors: "<prefix><path> is required", "<prefix><path>: %q is not a whole
// number from <min> to <max>" (the text left out when it is a secret's), and
// whatever a Validate returns; <path> as "devices[2].snmp_v3.user".
base::Error ValidateYaml(const YamlTarget& root, const YamlSecrets& secrets,
                         const std::string& prefix);

}  // namespace agent::config
