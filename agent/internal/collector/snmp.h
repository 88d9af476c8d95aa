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
#include <utility>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/buffer/sample.h"
#include "agent/internal/collector/ber.h"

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

inline constexpr std::uint16_t kDefaultSNMPPort = 161;
inline constexpr std::chrono::seconds kSNMPAttemptTimeout{5};
inline constexpr int kSNMPRetries = 1;

// Polls `ip` (IPv4 or IPv6 literal or host name) at `port` (161 when 0) with
// `community`, in at most two attempts of 5 seconds each over one connected
// UDP socket, which is closed before the call returns. Thread-safe; keeps no
// state between calls.
//
// Returns zero to three samples (type SNMP, all with one CollectedAt taken
// right after the GET) for the numeric answers whose name is one of
// standardOIDs, with or without a leading dot; other answers are skipped.
// Errors:
//   "connecting to <ip>:<port>: error establishing connection to host: <cause>"
//   "snmp get on <ip>: request timeout (after 1 retries)"  (kind kTimeout)
//   "snmp get on <ip>: <cause>"  when a socket error or an undecodable answer
//                                ends the second attempt
base::Result<std::vector<buffer::Sample>> PollSNMP(const std::string& ip,
                                                   const std::string& community,
                                                   std::uint16_t port);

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

// Test seams: a shorter wait per attempt and a fixed request-id start value
// (the first attempt carries start + 1).
struct PollSNMPOptionsForTest {
  std::chrono::milliseconds attempt_timeout = kSNMPAttemptTimeout;
  std::optional<std::int32_t> request_id_start;
};
base::Result<std::vector<buffer::Sample>> PollSNMPForTest(const std::string& ip,
                                                          const std::string& community,
                                                          std::uint16_t port,
                                                          const PollSNMPOptionsForTest& options);

}  // namespace agent::collector
