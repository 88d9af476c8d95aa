// LoadFromString must take any bytes without crashing, and a record it
// returns must have passed the checks and carry its defaults; written back
// by ToYAML, it must load again into a record that ToYAML writes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cfg = agent::config::LoadFromString(in, "fuzz.yaml");
  if (cfg.ok()) {
    if (cfg->TenantID.empty() || cfg->AgentID.empty() || cfg->ControlPlane.Address.empty() ||
        cfg->PollInterval.count() <= 0 || cfg->Buffer.Path.empty()) {
      std::abort();
    }
    const std::string text = agent::config::ToYAML(*cfg);
    const auto again = agent::config::LoadFromString(text, "fuzz.yaml");
    if (!again.ok() || agent::config::ToYAML(*again) != text) std::abort();
  } else if (cfg.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
