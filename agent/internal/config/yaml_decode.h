// The walk from a YAML document tree onto typed records, apart from the
// records themselves: a record names its fields once, in its YamlRecord
// specialisation, and this walk does the rest (aliases, merge keys, repeated
// keys, type errors, the alias-bomb guard).
//
// A field is one of four leaves (text, duration, port, flag), a record, or a
// list of records. A field of any other type does not compile: a new leaf
// kind is added here, with its rule, never taken for a record by default.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/config/yaml_reader.h"

namespace agent::config {

// What a field's value is besides its type.
enum FieldMark : std::uint8_t {
  kPlain = 0,
  // A text that goes out in the protocol, which carries only UTF-8.
  kUTF8 = 1,
  // A password, token or community: no error shows any byte of its value.
  kSecret = 2,
};

struct YamlField;
class YamlTarget;

// Specialised for each record type T, as
//   template <> struct YamlRecord<T> {
//     static constexpr const char* kTypeName = "config.T";  // as type errors show it
//     static std::vector<YamlField> Fields(T& r);           // in declaration order
//   };
template <class T>
struct YamlRecord;

template <class T>
concept YamlRecordType = requires(T& r) {
  { YamlRecord<T>::kTypeName } -> std::convertible_to<const char*>;
  { YamlRecord<T>::Fields(r) } -> std::same_as<std::vector<YamlField>>;
};

// The leaves, each with its own rule for the scalars it takes:
//   std::string               any scalar, as written (a !!binary one decoded);
//                             valid UTF-8 for a kUTF8 field
//   std::chrono::nanoseconds  a duration text such as "90s" or "1h30m"
//   std::uint16_t             an integer from 0 to 65535, or a float above -1
//                             and below 65536, truncated
//   bool                      true or false, or y, yes, on, n, no, off in
//                             their lower, capitalised and upper-case forms
template <class T>
concept YamlLeafType = std::same_as<T, std::string> || std::same_as<T, std::chrono::nanoseconds> ||
                       std::same_as<T, std::uint16_t> || std::same_as<T, bool>;

template <class T>
struct IsYamlList : std::false_type {};
template <YamlRecordType T>
struct IsYamlList<std::vector<T>> : std::true_type {};

// The types a field may have.
template <class T>
concept YamlFieldType = YamlLeafType<T> || YamlRecordType<T> || IsYamlList<T>::value;

// A record behind its schema.
struct YamlRecordRef {
  const char* type_name;
  void* record;
  std::vector<YamlField> (*fields)(void* record);
};

// A list of records. Items are decoded in place at the end of the list.
struct YamlListRef {
  const char* item_type_name;
  void* list;
  void (*clear)(void* list);
  YamlTarget (*append)(void* list);  // a new default item at the end
  void (*drop_last)(void* list);
  // A default item that is never written, for reading the item's schema.
  YamlTarget (*item_schema)();
};

// Where a value goes: one field or record, typed.
class YamlTarget {
 public:
  using Ref = std::variant<std::string*, std::chrono::nanoseconds*, std::uint16_t*, bool*,
                           YamlRecordRef, YamlListRef>;

  template <YamlFieldType T>
  explicit YamlTarget(T* value) : ref_(refOf(value)) {}

  const Ref& ref() const { return ref_; }

 private:
  template <class T>
  static Ref refOf(T* value) {
    if constexpr (YamlLeafType<T>) {
      return value;
    } else if constexpr (YamlRecordType<T>) {
      return YamlRecordRef{YamlRecord<T>::kTypeName, value,
                           [](void* r) { return YamlRecord<T>::Fields(*static_cast<T*>(r)); }};
    } else {
      using Item = typename T::value_type;
      return YamlListRef{YamlRecord<Item>::kTypeName,
                         value,
                         [](void* l) { static_cast<T*>(l)->clear(); },
                         [](void* l) { return YamlTarget(&static_cast<T*>(l)->emplace_back()); },
                         [](void* l) { static_cast<T*>(l)->pop_back(); },
                         [] {
                           static Item schema;
                           return YamlTarget(&schema);
                         }};
    }
  }

  Ref ref_;
};

struct YamlField {
  template <YamlFieldType T>
  YamlField(const char* field_key, T* value, FieldMark field_mark = kPlain)
      : key(field_key), target(value), mark(field_mark) {}

  const char* key;
  YamlTarget target;
  FieldMark mark;
};

// The nodes of a document that hold a secret: the value of every key that
// names a kSecret field anywhere in the schema under a root, wherever the
// key stands in the document (under a field, a merged mapping, an unknown
// key), with everything beneath that value and whatever its aliases stand
// for. Whichever field an alias later brings such a node to, no error shows
// its text. Holds `doc`, which must outlive it.
class YamlSecrets {
 public:
  YamlSecrets(const YamlDocument& doc, const YamlTarget& root);

  bool Holds(std::size_t node) const { return held_[node]; }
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

}  // namespace agent::config
