// Does not compile, on purpose: the build checks that a record declaring a
// field of a type no kind keeps stops with a message that lists the kinds
// (VANDREL_FIELD_WITHOUT_KIND), and that a field given a kind that keeps
// another type names each kind's type (VANDREL_FIELD_OF_WRONG_KIND).
#include <cstdint>
#include <vector>

#include "agent/internal/config/yaml_decode.h"

namespace agent::config {

struct Interface {
  std::uint32_t index = 0;
};

template <>
struct YamlRecord<Interface> {
  static constexpr const char* kTypeName = "test.Interface";
  static std::vector<YamlField> Fields(Interface& r) {
#if defined(VANDREL_FIELD_WITHOUT_KIND)
    return {Optional("index", &r.index)};
#elif defined(VANDREL_FIELD_OF_WRONG_KIND)
    return {Optional(kPort, "index", &r.index)};
#else
    return {};
#endif
  }
};

std::vector<YamlField> InterfaceFields(Interface& r) { return YamlRecord<Interface>::Fields(r); }

}  // namespace agent::config
