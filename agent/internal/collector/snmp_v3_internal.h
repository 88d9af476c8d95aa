// Pieces of the SNMPv3 poller that its tests and its fuzz target see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/collector/ber.h"
#include "agent/internal/collector/snmp_internal.h"
#include "agent/internal/collector/snmp_protocols.h"
#include "agent/internal/collector/snmp_v3.h"

namespace agent::collector {

// A message this poll sent: its msgID and the request-id of its PDU.
struct V3Sent {
  std::int64_t msg_id = 0;
  std::int64_t request_id = 0;
};

// What an answer is checked with: the request's security flags (kMsgFlagAuth,
// kMsgFlagPriv) and the keys localised to the engine (empty without one).
struct V3Keys {
  std::uint8_t level = 0;
  SNMPAuthProtocol auth = SNMPAuthProtocol::kNone;
  const base::Secret* auth_key = nullptr;
  const base::Secret* priv_key = nullptr;
};

struct V3Answer {
  V3Message msg;
  ScopedPDU scoped;
  bool authenticated = false;  // its digest verified
};

// The bounds an answer's USM parameters must keep: an engine id of 5 to 32
// octets, boots and time from 0 to 2^31-1.
inline constexpr std::size_t kMinEngineIDLength = 5;
inline constexpr std::size_t kMaxEngineIDLength = 32;
inline constexpr std::int64_t kMaxEngineCounter = 2147483647;

// Whether one datagram answers one of the messages `sent`, decided from its
// bytes alone. An empty optional drops it: another msgID, a digest that does
// not verify, a Response at another security level or to another request-id,
// a PDU that is neither Response nor Report. A Report may come without
// authentication (the engine could not check our message), but for a
// notInTimeWindow Report to an authenticated request, which the engine
// authenticates. An error: the bytes are no SNMPv3 message, its engine id,
// boots or time is out of bounds, or it is authenticated ciphertext that does
// not decrypt to a scoped PDU. `unverified`, when given, is set when the
// datagram names one of our msgIDs and carries a digest that does not verify
// under our key (when there is one).
base::Result<std::optional<V3Answer>> judgeV3Answer(std::span<const std::uint8_t> data,
                                                    const V3Keys& keys,
                                                    const std::vector<V3Sent>& sent,
                                                    bool* unverified = nullptr);

// The bindings of a Response that answer `requested` (dotted OIDs without a
// leading dot): the first binding named after each requested OID (with or
// without a leading dot), in answer order; every other binding is left out.
std::vector<Variable> requestedOnce(const std::vector<Variable>& answer,
                                    const std::vector<std::string>& requested);

// The error text for a Report to the GET, from its first variable.
std::string reportText(const ScopedPDU& report, const SNMPv3Credentials& credentials);

}  // namespace agent::collector
