// Pieces of the SNMP poller shared by snmp.cpp and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/secret.h"
#include "agent/internal/buffer/sample.h"
#include "agent/internal/collector/ber.h"
#include "agent/internal/collector/snmp.h"

namespace agent::collector {

// One polled object: its OID (dotted, no leading dot), metric name and unit.
struct StandardOID {
  const char* OID;
  const char* Name;
  const char* Unit;
};
inline constexpr StandardOID standardOIDs[] = {
    {"1.3.6.1.2.1.1.3.0", "sysUpTime", "ticks"},
    {"1.3.6.1.2.1.2.2.1.10.1", "ifInOctets.1", "bytes"},
    {"1.3.6.1.2.1.2.2.1.16.1", "ifOutOctets.1", "bytes"},
};

// The value of a variable as a number, and whether it is numeric; decided by
// the type tag alone (INTEGER, Counter32, Gauge32, TimeTicks, Counter64,
// UInteger32). Not numeric gives 0.
std::pair<double, bool> toFloat64(const Variable& variable);

// The samples for the variables of one answer, in answer order: skips
// noSuchObject/noSuchInstance, names that match no standardOIDs row (with or
// without a leading dot) and values that are not numeric. OID keeps the name
// as reported.
std::vector<buffer::Sample> samplesFromAnswer(const std::string& ip,
                                              const std::vector<Variable>& variables,
                                              buffer::Instant collected_at);

// ---- SNMPv3 ----

// A message this poll sent: its msgID and the request-id of its PDU.
struct V3Sent {
  std::int64_t msg_id = 0;
  std::int64_t request_id = 0;
};

// What an answer is checked with: the request's security flags (kMsgFlagAuth,
// kMsgFlagPriv) and the keys localised to the engine (empty without one).
struct V3Keys {
  std::uint8_t level = 0;
  SnmpAuthProtocol auth = SnmpAuthProtocol::kNone;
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
std::string reportText(const ScopedPDU& report, const SnmpV3Credentials& credentials);

}  // namespace agent::collector
