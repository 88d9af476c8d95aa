// The decoder must take any bytes: a message or an error, never a crash. What
// decodes must encode again and decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/internal/collector/ber.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent::collector::DecodeMessage;
  using agent::collector::EncodeMessage;
  auto msg = DecodeMessage(std::span<const std::uint8_t>(data, size));
  if (!msg.ok()) {
    if (msg.error().Message().empty()) std::abort();
    return 0;
  }
  auto bytes = EncodeMessage(*msg);
  if (!bytes.ok()) std::abort();
  auto again = DecodeMessage(*bytes);
  if (!again.ok() || !(*again == *msg)) std::abort();
  // Canonical encodings are stable.
  auto bytes_again = EncodeMessage(*again);
  if (!bytes_again.ok() || *bytes_again != *bytes) std::abort();
  return 0;
}
