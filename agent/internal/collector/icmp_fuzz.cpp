// Header stripping and reply judging take any bytes a raw socket may deliver.
// Input: one byte of flags (bit 0: the sender is the target), two bytes of
// our identifier, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/internal/collector/icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent::collector::ReplyVerdict;
  if (size < 3) return 0;
  const bool from_target = (data[0] & 1) != 0;
  const auto identifier = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  const std::span<const std::uint8_t> datagram(data + 3, size - 3);
  const auto message = agent::collector::stripIPv4Header(datagram);
  if (message.size() > datagram.size() ||
      message.data() + message.size() != datagram.data() + datagram.size()) {
    std::abort();
  }
  const std::uint32_t target = 0x0100007F;
  const ReplyVerdict v = agent::collector::judgeReply(message, from_target ? target : 0x0200007F,
                                                      target, identifier, "127.0.0.1");
  switch (v.kind) {
    case ReplyVerdict::Kind::kAccept:
      // Only a full echo reply to our identifier and sequence 1 is taken.
      if (!from_target || message.size() < 8 || message[0] != 0 ||
          ((message[4] << 8) | message[5]) != identifier || message[6] != 0 || message[7] != 1) {
        std::abort();
      }
      break;
    case ReplyVerdict::Kind::kFail:
      if (!from_target || !v.err) std::abort();
      break;
    case ReplyVerdict::Kind::kSkip:
      if (v.err) std::abort();
      break;
  }
  return 0;
}
