// BER encoding and decoding of the one SNMPv2c message shape the poller
// speaks:
//
//   SEQUENCE { version INTEGER, community OCTET STRING,
//              PDU [tag] { request-id INTEGER, error-status INTEGER, error-index INTEGER,
//                          variable-bindings SEQUENCE OF SEQUENCE { name OID, value ANY } } }
//
// The decoder reads bytes from the network: it is total (any input gives a
// message or an error), never reads outside its input, allocates at most in
// proportion to the input and does not recurse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/result.h"

namespace agent::collector {

// BER tags of the values and PDUs we handle.
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagObjectIdentifier = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagIpAddress = 0x40;
inline constexpr std::uint8_t kTagCounter32 = 0x41;
inline constexpr std::uint8_t kTagGauge32 = 0x42;
inline constexpr std::uint8_t kTagTimeTicks = 0x43;
inline constexpr std::uint8_t kTagOpaque = 0x44;
inline constexpr std::uint8_t kTagCounter64 = 0x46;
inline constexpr std::uint8_t kTagUInteger32 = 0x47;
inline constexpr std::uint8_t kTagNoSuchObject = 0x80;
inline constexpr std::uint8_t kTagNoSuchInstance = 0x81;
inline constexpr std::uint8_t kTagEndOfMibView = 0x82;
inline constexpr std::uint8_t kTagGetRequest = 0xA0;
inline constexpr std::uint8_t kTagGetResponse = 0xA2;

inline constexpr std::int64_t kVersion2c = 1;

// One variable binding. Which value field is meaningful depends on Type:
//   INTEGER                                   -> Int
//   Counter32, Gauge32, TimeTicks, Counter64,
//   UInteger32                                -> Uint
//   OBJECT IDENTIFIER                         -> Text, dotted with a leading dot
//   any other tag                             -> Text, the raw content bytes
struct Variable {
  std::string Name;  // dotted OID; the decoder writes it with a leading dot
  std::uint8_t Type = kTagNull;
  std::int64_t Int = 0;
  std::uint64_t Uint = 0;
  std::string Text;

  bool operator==(const Variable&) const = default;
};

struct Message {
  std::int64_t Version = kVersion2c;
  std::string Community;
  std::uint8_t PDUType = kTagGetRequest;
  std::int64_t RequestID = 0;
  std::int64_t ErrorStatus = 0;
  std::int64_t ErrorIndex = 0;
  std::vector<Variable> Variables;

  bool operator==(const Message&) const = default;
};

// Encodes `msg`. Fails only for an OID text that is not a dotted OID of at
// least two arcs (a leading dot is allowed), or a PDU tag that is not a
// context-specific constructed tag.
base::Result<std::vector<std::uint8_t>> EncodeMessage(const Message& msg);

// A GetRequest for `oids`, each with a NULL value.
base::Result<std::vector<std::uint8_t>> EncodeGetRequest(std::string_view community,
                                                         std::int64_t request_id,
                                                         const std::vector<std::string>& oids);

// Decodes one message; bytes after it are an error. Any PDU tag from 0xA0
// to 0xA8 except 0xA4 (the SNMPv1 trap, which has another shape) is read.
base::Result<Message> DecodeMessage(std::span<const std::uint8_t> data);

// OID text <-> BER content octets, exposed for tests.
base::Result<std::vector<std::uint8_t>> EncodeOID(std::string_view dotted);
base::Result<std::string> DecodeOID(std::span<const std::uint8_t> content);

}  // namespace agent::collector
