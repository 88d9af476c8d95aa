// Quote must accept any bytes, and its output must be valid UTF-8 that needs
// no further escaping inside the quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/base/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = agent::base::Quote(in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  for (std::size_t i = 0; i < out.size();) {
    const auto r = agent::base::DecodeRune(out, i);
    if (r.value == agent::base::kRuneError && r.size == 1) std::abort();
    if (r.value < 0x20) std::abort();
    i += r.size;
  }
  (void)agent::base::NeedsQuoting(in);
  return 0;
}
