// Pieces of the ICMP echo probe shared by icmp.cpp, its tests and its fuzz
// target.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"
#include "agent/internal/collector/exchange.h"

namespace agent::collector {

inline constexpr std::chrono::seconds kICMPReplyWait{3};
inline constexpr std::size_t kICMPReceiveBuffer = 1500;
inline constexpr std::string_view kICMPPayload = "vandrel";
inline constexpr std::uint16_t kICMPSequence = 1;
inline constexpr std::uint8_t kICMPTypeEchoReply = 0;
inline constexpr std::uint8_t kICMPTypeEcho = 8;

// The identifier of every request of this process: pid & 0xFFFF.
std::uint16_t echoIdentifier();

// The Internet checksum (RFC 1071); an odd last byte counts as if followed by
// a zero byte.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data);

// An echo request (type 8, code 0) with its checksum filled in.
base::Result<std::vector<std::uint8_t>> marshalEchoRequest(std::uint16_t identifier,
                                                           std::uint16_t sequence,
                                                           std::string_view payload);

// What a raw socket read gives, without the IPv4 header: when the datagram
// has at least 20 bytes, version 4, and a header length of at least 20 bytes
// that fits, that many bytes are dropped; otherwise it is returned unchanged.
std::span<const std::uint8_t> stripIPv4Header(std::span<const std::uint8_t> datagram);

// The name of an ICMPv4 type, "<nil>" for types without one.
std::string icmpTypeName(int type);

// What to do with one received ICMP message (IPv4 header already removed).
using ReplyVerdict = Verdict;

// Judges `message` from `sender` while waiting for the reply of `target`
// (both IPv4 addresses in network byte order) to a request carrying
// `identifier` and sequence 1. Accepts our echo reply. Fails with
// "parsing icmp reply from <ip>: <cause>" for a message from the target
// shorter than 4 bytes or an echo reply without identifier and sequence, and
// with "unexpected icmp reply type <name> from <ip>" for an ICMP error from
// the target (types 3, 4, 5, 11, 12 and 40) unless its quote shows that it
// is about another datagram: one that quotes our request (ICMP to the
// target, an echo request with our identifier and sequence), and one whose
// quote is too short or damaged to tell (cut before the sequence, a quoted
// header that is not IPv4 or does not fit, no quote at all). Skips
// everything else: other senders, echo replies to other requests, echo
// requests (the device's own, or ours looped back by a local target),
// errors whose quote names another datagram (a late port-unreachable about
// an SNMP request), and the types that are no error (timestamps, the
// unassigned type 7, advertisements).
ReplyVerdict judgeReply(std::span<const std::uint8_t> message, std::uint32_t sender,
                        std::uint32_t target, std::uint16_t identifier, const std::string& ip);

}  // namespace agent::collector
