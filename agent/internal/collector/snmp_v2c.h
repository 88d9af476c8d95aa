// PollSNMP: the SNMP poller over SNMPv2c.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/buffer/sample.h"
#include "agent/internal/collector/snmp.h"

namespace agent::collector {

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
                                                   const std::string& community, std::uint16_t port,
                                                   const SNMPOptions& options = {});

}  // namespace agent::collector
