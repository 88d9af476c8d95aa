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
inline constexpr std::uint8_t kTagReport = 0xA8;

inline constexpr std::int64_t kVersion2c = 1;
inline constexpr std::int64_t kVersion3 = 3;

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

// ---- SNMPv3 ----
//
//   SEQUENCE { msgVersion INTEGER (3),
//              msgGlobalData SEQUENCE { msgID INTEGER, msgMaxSize INTEGER,
//                                       msgFlags OCTET STRING (1 byte), msgSecurityModel INTEGER },
//              msgSecurityParameters OCTET STRING containing
//                SEQUENCE { engineID OCTET STRING, engineBoots INTEGER, engineTime INTEGER,
//                           userName OCTET STRING, authParameters OCTET STRING,
//                           privParameters OCTET STRING },
//              msgData: a scoped PDU SEQUENCE { contextEngineID OCTET STRING,
//                                               contextName OCTET STRING, PDU }
//                       or, with privacy, an OCTET STRING holding its ciphertext }

inline constexpr std::uint8_t kMsgFlagAuth = 0x01;
inline constexpr std::uint8_t kMsgFlagPriv = 0x02;
inline constexpr std::uint8_t kMsgFlagReportable = 0x04;
inline constexpr std::int64_t kSecurityModelUSM = 3;

struct UsmSecurityParameters {
  std::string EngineID;
  std::int64_t EngineBoots = 0;
  std::int64_t EngineTime = 0;
  std::string UserName;
  std::string AuthParameters;
  std::string PrivParameters;

  bool operator==(const UsmSecurityParameters&) const = default;
};

struct V3Message {
  std::int64_t MsgID = 0;
  std::int64_t MaxSize = 65507;
  std::uint8_t Flags = 0;
  std::int64_t SecurityModel = kSecurityModelUSM;
  UsmSecurityParameters Usm;
  // With kMsgFlagPriv: msgData is the ciphertext in Encrypted. Without it:
  // msgData is the scoped PDU, in Scoped (which encodes it in full).
  std::string Encrypted;
  std::vector<std::uint8_t> Scoped;

  bool operator==(const V3Message&) const = default;
};

struct ScopedPDU {
  std::string ContextEngineID;
  std::string ContextName;
  Message PDU;  // Version and Community are not part of it

  bool operator==(const ScopedPDU&) const = default;
};

// An encoded message and where the content of its authParameters starts,
// so that the digest can be written in place or zeroed for checking.
struct EncodedV3 {
  std::vector<std::uint8_t> Bytes;
  std::size_t AuthOffset = 0;
};

// Encodes `msg`; Scoped must hold an encoded scoped PDU when there is no
// privacy flag.
base::Result<EncodedV3> EncodeV3Message(const V3Message& msg);
// Decodes one SNMPv3 message with the USM security model; bytes after it
// are an error. Scoped holds the scoped PDU's whole encoding.
base::Result<V3Message> DecodeV3Message(std::span<const std::uint8_t> data,
                                        std::size_t* auth_offset = nullptr);

base::Result<std::vector<std::uint8_t>> EncodeScopedPDU(const ScopedPDU& scoped);
// Decodes a scoped PDU; bytes after it are ignored (the padding a cipher
// may leave).
base::Result<ScopedPDU> DecodeScopedPDU(std::span<const std::uint8_t> data);

// Whether `data` starts as an SNMPv3 message (version 3), for telling the
// two versions apart before decoding.
bool LooksLikeV3(std::span<const std::uint8_t> data);

// OID text <-> BER content octets, exposed for tests.
base::Result<std::vector<std::uint8_t>> EncodeOID(std::string_view dotted);
base::Result<std::string> DecodeOID(std::span<const std::uint8_t> content);

}  // namespace agent::collector
