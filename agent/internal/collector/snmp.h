// The SNMP poller: one SNMPv2c GET of sysUpTime.0, ifInOctets.1 and
// ifOutOctets.1 per call, each numeric answer turned into a sample.
//
// Our own SNMPv2c client (ber.h): the exchange and its texts are pinned down to
// the request-id, and net-snmp's library brings global initialisation, MIB
// loading, its own timeouts and messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/buffer/sample.h"

namespace agent::collector {

inline constexpr std::uint16_t kDefaultSNMPPort = 161;
inline constexpr std::chrono::seconds kSNMPAttemptTimeout{5};
inline constexpr int kSNMPRetries = 1;

// How one poll runs. The defaults are the agent's; tests shorten the wait per
// attempt and fix the request-id start value (the first attempt carries
// start + 1), which is otherwise random for every call.
struct SnmpOptions {
  std::chrono::milliseconds attempt_timeout = kSNMPAttemptTimeout;
  std::optional<std::int32_t> request_id_start;
};

// Polls `ip` (IPv4 or IPv6 literal or host name) at `port` (161 when 0) with
// `community`, in at most two attempts of 5 seconds each (unless `options`
// say otherwise) over one connected UDP socket, which is closed before the
// call returns. Thread-safe; keeps no state between calls.
//
// Returns zero to three samples (type SNMP, all with one CollectedAt taken
// right after the GET) for the numeric answers whose name is one of the
// polled objects (standardOIDs, snmp_internal.h), with or without a leading
// dot; other answers are skipped.
// Errors:
//   "connecting to <ip>:<port>: error establishing connection to host: <cause>"
//   "snmp get on <ip>: request timeout (after 1 retries)"  (kind kTimeout)
//   "snmp get on <ip>: <cause>"  when a socket error or an undecodable answer
//                                ends the second attempt
base::Result<std::vector<buffer::Sample>> PollSNMP(const std::string& ip,
                                                   const std::string& community,
                                                   std::uint16_t port,
                                                   const SnmpOptions& options = {});

}  // namespace agent::collector
