// The scalar rules on any text under any core tag: no crash, and answers
// that agree with each other. A scalar without a tag always resolves, to one
// of the core tags; under !!str it keeps its text; a text that resolves by
// its form to a tag resolves again under that tag explicitly, to the same
// value; and only what reads as a timestamp resolves as one. !!binary either
// fails or gives three bytes for every four of base64, less the padding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "agent/internal/config/yaml_scalar.h"

namespace {

bool sameValue(const agent::config::YamlValue& a, const agent::config::YamlValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> ||
                      std::is_same_v<T, agent::config::YamlTimestamp>) {
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          const double y = std::get<double>(b);
          return x == y || (std::isnan(x) && std::isnan(y));
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent::config::Resolve;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto plain = Resolve("", text);
  if (!plain.ok()) std::abort();
  const std::string& tag = plain->tag;
  if (tag != "!!null" && tag != "!!bool" && tag != "!!int" && tag != "!!float" &&
      tag != "!!timestamp" && tag != "!!str" && tag != "!!merge") {
    std::abort();
  }
  if ((tag == "!!timestamp") != agent::config::IsTimestamp(text)) std::abort();
  if (tag != "!!merge") {
    const auto again = Resolve("tag:yaml.org,2002:" + tag.substr(2), text);
    if (!again.ok() || again->tag != tag || !sameValue(again->value, plain->value)) std::abort();
  }

  const auto as_str = Resolve("!!str", text);
  if (!as_str.ok() || as_str->tag != "!!str" || std::get<std::string>(as_str->value) != text) {
    std::abort();
  }
  for (const char* core : {"!!int", "!!float", "!!bool", "!!null", "!!timestamp"}) {
    const auto r = Resolve(core, text);
    if (r.ok() ? r->tag != core : r.error().Message().empty()) std::abort();
  }

  if (const auto bytes = agent::config::DecodeBinary(text)) {
    std::size_t digits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
      if (c == '\r' || c == '\n') continue;
      ++digits;
      if (c == '=') ++padding;
    }
    if (digits % 4 != 0 || padding > 2 || bytes->size() != digits / 4 * 3 - padding) std::abort();
  }
  return 0;
}
