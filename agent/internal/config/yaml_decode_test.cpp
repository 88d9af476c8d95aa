#include "agent/internal/config/yaml_decode.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace agent::config {
namespace {

struct Listed {
  std::string name;
};
struct Unlisted {
  std::string name;
};

}  // namespace

template <>
struct YamlRecord<Listed> {
  static constexpr const char* kTypeName = "test.Listed";
  static std::vector<YamlField> Fields(Listed& r) { return {{"name", &r.name}}; }
};

namespace {

// A field's type is one the walk knows positively, or the field does not
// build: a number type with no rule of its own, or a struct without a
// schema, is never taken for a record.
static_assert(YamlFieldType<std::string> && YamlFieldType<std::chrono::nanoseconds> &&
              YamlFieldType<std::uint16_t> && YamlFieldType<bool>);
static_assert(YamlFieldType<Listed> && YamlFieldType<std::vector<Listed>>);
static_assert(!YamlFieldType<int> && !YamlFieldType<std::uint32_t> && !YamlFieldType<double> &&
              !YamlFieldType<std::chrono::seconds> && !YamlFieldType<const char*>);
static_assert(!YamlFieldType<Unlisted> && !YamlFieldType<std::vector<Unlisted>> &&
              !YamlFieldType<std::vector<std::string>>);
static_assert(!std::is_constructible_v<YamlField, const char*, int*>);
static_assert(!std::is_constructible_v<YamlField, const char*, Unlisted*>);
static_assert(std::is_constructible_v<YamlField, const char*, Listed*, FieldMark>);

}  // namespace
}  // namespace agent::config
