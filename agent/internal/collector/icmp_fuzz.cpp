// Header stripping and reply judging take any bytes a raw socket may deliver.
// Input: one byte of flags (bit 0: the sender is the target), two bytes of
// our identifier, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/internal/collector/icmp_internal.h"

namespace {

// Written apart from the probe's own parser: an ICMP error (types 3, 4, 5,
// 11, 12, 40) that answers our echo request to 127.0.0.1 unless its quote
// shows it is about another datagram: a whole quoted IPv4 header with
// another protocol or destination, or a whole quoted ICMP header that is
// not an echo request with `identifier` and sequence 1.
bool answersOurRequest(std::span<const std::uint8_t> m, std::uint16_t identifier) {
  switch (m.size() >= 1 ? m[0] : 0) {
    case 3:
    case 4:
    case 5:
    case 11:
    case 12:
    case 40:
      break;
    default:
      return false;
  }
  if (m.size() < 28 || (m[8] >> 4) != 4) return true;
  const std::size_t ihl = static_cast<std::size_t>(m[8] & 0x0F) * 4;
  if (ihl < 20 || m.size() < 8 + ihl) return true;
  const std::uint8_t* q = m.data() + 8;
  if (q[9] != 1 || q[16] != 127 || q[17] != 0 || q[18] != 0 || q[19] != 1) return false;
  if (m.size() < 8 + ihl + 8) return true;
  const std::uint8_t* e = q + ihl;
  return e[0] == 8 && ((e[4] << 8) | e[5]) == identifier && e[6] == 0 && e[7] == 1;
}

}  // namespace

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
      // Only what cannot be parsed, or an error that answers our request.
      if (!from_target || v.err.ok()) std::abort();
      if (message.size() >= 4 && !(message[0] == 0 && message.size() < 8) &&
          !answersOurRequest(message, identifier)) {
        std::abort();
      }
      break;
    case ReplyVerdict::Kind::kSkip:
      if (!v.err.ok()) std::abort();
      if (from_target && answersOurRequest(message, identifier)) std::abort();
      break;
  }
  return 0;
}
