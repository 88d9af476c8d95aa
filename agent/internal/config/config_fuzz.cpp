// LoadFromString must take any bytes without crashing, and a record it
// returns must have passed the checks and carry its defaults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  } else if (cfg.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
