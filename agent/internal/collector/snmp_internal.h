// Pieces of the SNMP poller that SNMPv2c and SNMPv3 share, and their tests
// see: the polled objects, the answer's samples, the start and the end of a
// poll.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"
#include "agent/internal/base/sys.h"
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

// The OIDs of standardOIDs, in their order.
std::vector<std::string> polledOIDs();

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

// Request-ids keep 31 bits.
inline constexpr std::int64_t kRequestIDMask = 0x7FFFFFFF;

// The first request-id of a poll, less one: options.request_id_start, or a
// random value from 0 to 2^31-2.
std::int64_t requestIDStart(const SNMPOptions& options);

// The start of a poll: a UDP socket connected to `ip` at `port` (161 when 0).
// Error: "connecting to <ip>:<port>: error establishing connection to host:
// <cause>".
base::Result<base::Fd> dialDevice(const std::string& ip, std::uint16_t port);

// The end of a poll that failed: "snmp get on <ip>: <cause>".
base::Error pollError(const std::string& ip, base::Error cause);

// The end of a poll that was answered: samplesFromAnswer, collected now.
std::vector<buffer::Sample> samplesNow(const std::string& ip,
                                       const std::vector<Variable>& variables);

// "request timeout (after 1 retries)" and `detail` after it, of kind
// kTimeout: a poll whose attempts all went unanswered.
base::Error retriesTimeout(const std::string& detail = "");

}  // namespace agent::collector
