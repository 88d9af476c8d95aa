// The SNMP poller: one GET of sysUpTime.0, ifInOctets.1 and ifOutOctets.1
// per call, over SNMPv2c (PollSNMP, snmp_v2c.h) or SNMPv3 (PollSNMPv3,
// snmp_v3.h), each numeric answer turned into a sample. This header holds
// what the two share.
//
// Our own SNMP client (ber.h, usm.h): the exchange and its texts are pinned
// down to the request-id, and net-snmp's library brings global
// initialisation, MIB loading, its own timeouts and messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace agent::collector {

inline constexpr std::uint16_t kDefaultSNMPPort = 161;
inline constexpr std::chrono::seconds kSNMPAttemptTimeout{5};
inline constexpr int kSNMPRetries = 1;

// How one poll runs. The defaults are the agent's; tests shorten the wait per
// attempt and fix the request-id start value (the first attempt carries
// start + 1), which is otherwise random for every call.
struct SNMPOptions {
  std::chrono::milliseconds attempt_timeout = kSNMPAttemptTimeout;
  std::optional<std::int32_t> request_id_start;
};

}  // namespace agent::collector
